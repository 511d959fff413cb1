/*
 * Turns byte counts into size texts in the user's locale, in units of 1024 with translatable unit
 * labels. dataSizeText picks the largest unit reached, sizeLimitText prefers whole megabytes, and
 * both end in the exact byte count for small values.
 */
#include "ui/DataSizeText.h"

#include <QCoreApplication>
#include <QLocale>

namespace korvex::ui {

namespace {

constexpr qint64 kKilobyte = 1024;
constexpr qint64 kMegabyte = kKilobyte * 1024;
constexpr qint64 kGigabyte = kMegabyte * 1024;

QString translated(const char* text) {
    return QCoreApplication::translate("DataSizeText", text);
}

} // namespace

// Checks units from largest down: 1,572,864 bytes gives "1.50 MB", while 1,023 bytes falls through
// to the exact count.
QString dataSizeText(qint64 bytes) {
    const QLocale locale;
    if (bytes >= kGigabyte)
        return translated("%1 GB").arg(locale.toString(double(bytes) / double(kGigabyte), 'f', 2));
    if (bytes >= kMegabyte)
        return translated("%1 MB").arg(locale.toString(double(bytes) / double(kMegabyte), 'f', 2));
    if (bytes >= kKilobyte)
        return translated("%1 KB").arg(locale.toString(double(bytes) / double(kKilobyte), 'f', 1));
    return exactByteCountText(bytes);
}

QString sizeLimitText(qint64 bytes) {
    // Zero, negative and fractional-MB counts fall through: 524,288,000 gives "500 MB", but
    // 1,572,864 gives "1.50 MB".
    if (bytes > 0 && bytes % kMegabyte == 0)
        return translated("%1 MB").arg(QLocale().toString(bytes / kMegabyte));
    return dataSizeText(bytes);
}

QString exactByteCountText(qint64 bytes) {
    return translated("%1 bytes").arg(QLocale().toString(bytes));
}

} // namespace korvex::ui
