#include "doctext/TextStorage.h"

#include "crypto/SecureWipe.h"

#include <algorithm>

namespace korvex::doctext::detail {

namespace {

// How many of the first `wanted` characters of text can be kept without cutting a pair.
qsizetype wholeCharacters(QStringView text, qsizetype wanted) {
    if (wanted <= 0 || wanted >= text.size())
        return std::max<qsizetype>(0, std::min(wanted, text.size()));
    return text[wanted - 1].isHighSurrogate() && text[wanted].isLowSurrogate() ? wanted - 1
                                                                               : wanted;
}

} // namespace

void releaseText(QString& text) {
    if (text.isDetached())
        crypto::secureWipe(text);
    text = QString();
}

qsizetype appendBounded(QString& text, QStringView more, qsizetype limit) {
    const qsizetype take = wholeCharacters(more, limit - text.size());
    if (take <= 0)
        return 0;
    if (text.isDetached() && text.data_ptr().freeSpaceAtEnd() >= take) {
        text.append(more.data(), take);
        return take;
    }
    // Twice the size, so that a text built in many small pieces is copied a bounded number of
    // times over.
    const qsizetype needed = text.size() + take;
    QString grown;
    grown.reserve(std::min(limit, std::max(needed, 2 * text.size())));
    grown.append(text.constData(), text.size());
    grown.append(more.data(), take);
    releaseText(text);
    text = std::move(grown);
    return take;
}

void limitText(QString& text, qsizetype limit) {
    if (text.size() <= limit)
        return;
    const qsizetype keep = wholeCharacters(text, limit);
    if (text.isDetached()) {
        crypto::secureWipe(text.data() + keep,
                           static_cast<std::size_t>(text.size() - keep) * sizeof(QChar));
        text.truncate(keep);
        return;
    }
    text = QString(text.constData(), keep);
}

} // namespace korvex::doctext::detail
