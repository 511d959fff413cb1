/*
 * Loads the compiled-in style sheet and icons and applies them at start-up. applyApplicationStyle
 * names the desktop entry, sets a window icon built by loadIcon and installs the text from
 * loadStyleSheet. loadIcon renders one resource through renderIcon at nine square sizes.
 * renderIcon draws SVGs with QSvgRenderer onto a transparent pixmap sized in device pixels, and
 * scales any other image.
 */
#include "ui/Theme.h"

#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace korvex::ui {

QString loadStyleSheet() {
    QFile file(QString::fromLatin1(kStyleSheetResource));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool applyApplicationStyle(QApplication& app) {
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
    const QIcon icon = loadIcon(QString::fromLatin1(kAppIconResource));
    if (!icon.isNull())
        app.setWindowIcon(icon);
    const QString sheet = loadStyleSheet();
    // The desktop name and window icon set above stay in place even when this returns false.
    if (sheet.isEmpty())
        return false;
    app.setStyleSheet(sheet);
    return true;
}

QPixmap renderIcon(const QString& resourcePath, QSize size, qreal devicePixelRatio) {
    if (size.isEmpty())
        return {};
    // A ratio of zero or below is taken as 1.0, so the device size never collapses to nothing.
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // Rounded up so no device pixel is lost: 24 logical pixels give 30 at ratio 1.25 and 36 at
    // 1.5.
    const QSize device(static_cast<int>(std::ceil(size.width() * ratio)),
                       static_cast<int>(std::ceil(size.height() * ratio)));

    if (resourcePath.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(resourcePath);
        if (!renderer.isValid())
            return {};
        QPixmap pixmap(device);
        pixmap.fill(Qt::transparent);
        {
            // The painter lives in its own scope, so its painting ends before the pixmap is marked
            // and returned.
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(device)));
        }
        // The device-sized pixmap carries the ratio, so it lays out at the requested logical size.
        pixmap.setDevicePixelRatio(ratio);
        return pixmap;
    }

    QPixmap source(resourcePath);
    if (source.isNull())
        return {};
    // With KeepAspectRatio, a non-square image fits inside the device size and comes out smaller
    // on one side.
    QPixmap scaled = source.scaled(device, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    return scaled;
}

QIcon loadIcon(const QString& resourcePath) {
    QIcon icon;
    for (int side : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
        const QPixmap pixmap = renderIcon(resourcePath, QSize(side, side));
        // If any one size fails, the whole icon is null, and applyApplicationStyle then leaves the
        // window icon unset.
        if (pixmap.isNull())
            return {};
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace korvex::ui
