/*
 * Shows a decoded image in a scroll area at a zoom factor, holding at most one smoothly scaled
 * copy beside it and zeroing each pixel buffer before it is released. The constructor converts the
 * image to one of two 32-bit formats, then builds the buttons, shortcuts and canvas, and only then
 * computes the fitting zoom, scales and sets the controls. Every zoom change goes through setZoom,
 * which records whether fitting is on, rescales only when the factor differs, and refreshes the
 * buttons and the percentage label. The canvas only points at the image to draw, so dropScaled
 * clears that pointer before any copy is wiped. The scroll area's viewport is filtered so that
 * resizes refit the image while fitting and Ctrl with the wheel zooms.
 */
#include "ui/ImageView.h"

#include "crypto/SecureWipe.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <new>

namespace korvex::ui {

namespace {

// The lower bound on the zoom factor: zoomOut and fittingZoom never go below it, and Zoom Out is
// disabled once it is reached.
constexpr double kMinZoom = 0.01;

// The action is parented to the widget and added to it; adding it is what makes its shortcuts
// live.
QAction* addZoomAction(QWidget* owner, const QList<QKeySequence>& keys) {
    auto* action = new QAction(owner);
    action->setShortcuts(keys);
    // Anywhere in the viewer's window, whichever of its widgets has the focus.
    action->setShortcutContext(Qt::WindowShortcut);
    owner->addAction(action);
    return action;
}

} // namespace

// The pixels are zeroed before the buffer is released, so the freed memory holds no image.
void wipeImage(QImage& image) {
    if (image.isNull())
        return;
    crypto::secureWipe(image.bits(), static_cast<std::size_t>(image.sizeInBytes()));
    image = QImage();
}

// Draws the image it is pointed at, unscaled, at its top left corner.
class ImageCanvas : public QWidget {
public:
    using QWidget::QWidget;
    // Points into the view's image_ or scaled_ and owns neither; it must be cleared before either
    // is wiped or replaced.
    const QImage* shown = nullptr;

protected:
    // Nothing is painted while the pointer is cleared or the image is null, as after
    // overwriteContent.
    void paintEvent(QPaintEvent*) override {
        if (shown == nullptr || shown->isNull())
            return;
        QPainter painter(this);
        painter.drawImage(QPoint(0, 0), *shown);
    }
};

ImageView::ImageView(QImage&& image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
    try {
        // The smooth scaling works on these two formats directly; any other would be converted
        // into an unwiped copy at every zoom.
        if (image_.format() != QImage::Format_RGB32 &&
            image_.format() != QImage::Format_ARGB32_Premultiplied) {
            // The converted copy is made before the original is wiped, and the original is wiped
            // even when conversion fails, so a null result leaves no unwiped pixels behind the
            // thrown exception.
            QImage converted = image_.convertToFormat(image_.hasAlphaChannel()
                                                          ? QImage::Format_ARGB32_Premultiplied
                                                          : QImage::Format_RGB32);
            wipeImage(image_);
            if (converted.isNull())
                throw std::bad_alloc();
            image_ = std::move(converted);
        }

        zoomOutButton_ = new QPushButton(tr("Zoom Out"), this);
        zoomOutButton_->setObjectName(QStringLiteral("imageZoomOutButton"));
        zoomOutButton_->setAccessibleName(tr("Zoom out"));
        zoomOutButton_->setToolTip(tr("Zoom out (Ctrl+-)"));
        zoomInButton_ = new QPushButton(tr("Zoom In"), this);
        zoomInButton_->setObjectName(QStringLiteral("imageZoomInButton"));
        zoomInButton_->setAccessibleName(tr("Zoom in"));
        zoomInButton_->setToolTip(tr("Zoom in (Ctrl++)"));
        fitButton_ = new QPushButton(tr("Fit to Window"), this);
        fitButton_->setObjectName(QStringLiteral("imageFitButton"));
        fitButton_->setAccessibleName(tr("Fit image to window"));
        fitButton_->setToolTip(tr("Fit to window (Ctrl+0)"));
        zoomLabel_ = new QLabel(this);
        zoomLabel_->setObjectName(QStringLiteral("imageZoomLabel"));
        zoomLabel_->setAccessibleName(tr("Zoom level"));
        // The buttons take focus by Tab only, not when clicked.
        for (QAbstractButton* button : {zoomOutButton_, zoomInButton_, fitButton_})
            button->setFocusPolicy(Qt::TabFocus);
        connect(zoomOutButton_, &QAbstractButton::clicked, this, &ImageView::zoomOut);
        connect(zoomInButton_, &QAbstractButton::clicked, this, &ImageView::zoomIn);
        connect(fitButton_, &QAbstractButton::clicked, this, &ImageView::fitToWindow);

        connect(addZoomAction(this, {QKeySequence(Qt::CTRL | Qt::Key_Plus),
                                     QKeySequence(Qt::CTRL | Qt::Key_Equal)}),
                &QAction::triggered, this, &ImageView::zoomIn);
        connect(addZoomAction(this, {QKeySequence(Qt::CTRL | Qt::Key_Minus)}), &QAction::triggered,
                this, &ImageView::zoomOut);
        connect(addZoomAction(this, {QKeySequence(Qt::CTRL | Qt::Key_0)}), &QAction::triggered,
                this, &ImageView::fitToWindow);

        canvas_ = new ImageCanvas(this);
        canvas_->setObjectName(QStringLiteral("fileViewerImage"));
        canvas_->setAccessibleName(tr("Image"));
        canvas_->setContextMenuPolicy(Qt::NoContextMenu);
        area_ = new QScrollArea(this);
        area_->setObjectName(QStringLiteral("fileViewerImageArea"));
        area_->setContextMenuPolicy(Qt::NoContextMenu);
        area_->setAlignment(Qt::AlignCenter);
        area_->setWidget(canvas_);
        // Viewport events reach eventFilter for the refit on resize and for Ctrl with the wheel.
        area_->viewport()->installEventFilter(this);

        auto* controls = new QHBoxLayout;
        controls->addWidget(zoomOutButton_);
        controls->addWidget(zoomInButton_);
        controls->addWidget(fitButton_);
        controls->addWidget(zoomLabel_);
        controls->addStretch(1);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addLayout(controls);
        layout->addWidget(area_, 1);

        // Only now that area_ exists can fittingZoom measure the viewport; before that it returns
        // 1.0.
        zoom_ = fittingZoom();
        rescale();
        updateControls();
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        overwriteContent();
        throw;
    }
}

ImageView::~ImageView() {
    overwriteContent();
}

QSize ImageView::shownSize() const {
    if (image_.isNull())
        return {};
    // An exact 100% returns the image's own size, so rescale makes no copy.
    if (zoom_ == 1.0)
        return image_.size();
    // Each side is rounded and kept at least 1 pixel: 1000x3 at 0.1 gives 100 by lround(0.3)=0,
    // raised to 1.
    return QSize(std::max(1, int(std::lround(image_.width() * zoom_))),
                 std::max(1, int(std::lround(image_.height() * zoom_))));
}

double ImageView::fittingZoom() const {
    if (image_.isNull() || area_ == nullptr)
        return 1.0;
    // The room there is without scroll bars, which a fitting image never needs.
    const QSize room = area_->maximumViewportSize();
    // The smaller ratio makes both sides fit: 2000x1000 in a room of 800x600 gives min(0.4, 0.6) =
    // 0.4, and the clamp then stops it enlarging a small image.
    const double zoom =
        std::min(double(room.width()) / image_.width(), double(room.height()) / image_.height());
    return std::clamp(zoom, kMinZoom, 1.0);
}

double ImageView::largestZoom() const {
    if (image_.isNull())
        return 1.0;
    const double width = image_.width();
    const double height = image_.height();
    // Allowing for the rounding of the sides up to whole pixels.
    const double zoom =
        std::min({kMaxZoom, (kMaxScaledSide - 1) / std::max(width, height),
                  std::sqrt(double(kMaxScaledPixels) / ((width + 1) * (height + 1)))});
    // At 100% no copy is made: the image itself is drawn, however large it is.
    return std::max(1.0, zoom);
}

void ImageView::zoomIn() {
    // A step that crosses 100% stops there: 0.9 × 1.25 = 1.125 becomes 1.0.
    double next = zoom_ * kZoomStep;
    if (zoom_ < 1.0 && next > 1.0)
        next = 1.0;
    setZoom(std::min(next, largestZoom()), false);
}

void ImageView::zoomOut() {
    // Likewise downward: 1.1 / 1.25 = 0.88 becomes 1.0.
    double next = zoom_ / kZoomStep;
    if (zoom_ > 1.0 && next < 1.0)
        next = 1.0;
    setZoom(std::max(next, kMinZoom), false);
}

void ImageView::fitToWindow() {
    setZoom(fittingZoom(), true);
}

// Zooming in or out clears fitting, so resizes stop refitting until Fit is chosen again.
void ImageView::setZoom(double zoom, bool fitting) {
    fitting_ = fitting;
    if (zoom != zoom_) {
        zoom_ = zoom;
        rescale();
    }
    updateControls();
}

void ImageView::rescale() {
    // The old copy is zeroed before the new one is allocated, so no more than one copy exists at a
    // time.
    dropScaled();
    if (image_.isNull())
        return;
    const QSize size = shownSize();
    // When rounding gives the image's own size, scaled_ stays null and the image itself is drawn.
    if (size != image_.size()) {
        // Both formats the image can have are scaled in one pass into the new image, with no
        // copy in between.
        scaled_ = image_.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (scaled_.isNull()) {
            // No memory for the copy: the image is shown as it is.
            zoom_ = 1.0;
            // With zoom at 1.0 and fitting off, the label reads 100% and Fit stays enabled to try
            // again.
            fitting_ = false;
        }
    }
    canvas_->shown = scaled_.isNull() ? &image_ : &scaled_;
    canvas_->resize(scaled_.isNull() ? image_.size() : scaled_.size());
    canvas_->update();
}

void ImageView::dropScaled() {
    // Null while the constructor has not yet built the canvas and overwriteContent runs from its
    // catch.
    if (canvas_ != nullptr)
        canvas_->shown = nullptr;
    wipeImage(scaled_);
}

void ImageView::updateControls() {
    const bool shown = !image_.isNull();
    zoomOutButton_->setEnabled(shown && zoom_ > kMinZoom);
    // Zoom In stays enabled until largestZoom is reached; once the image is overwritten every
    // control is off and the label empty.
    zoomInButton_->setEnabled(shown && zoom_ < largestZoom());
    fitButton_->setEnabled(shown && !fitting_);
    zoomLabel_->setText(shown ? tr("%1%").arg(std::lround(zoom_ * 100)) : QString());
}

void ImageView::overwriteContent() {
    dropScaled();
    wipeImage(image_);
    if (canvas_ != nullptr) {
        canvas_->resize(0, 0);
        canvas_->update();
    }
    // The buttons are created before the label, so a non-null label means updateControls can reach
    // all three.
    if (zoomLabel_ != nullptr)
        updateControls();
}

bool ImageView::eventFilter(QObject* watched, QEvent* event) {
    if (area_ != nullptr && watched == area_->viewport()) {
        // Resizes refit only while fitting, so a zoom the user chose survives a window resize.
        if (event->type() == QEvent::Resize && fitting_ && !image_.isNull()) {
            setZoom(fittingZoom(), true);
        } else if (event->type() == QEvent::Wheel) {
            auto* wheel = static_cast<QWheelEvent*>(event);
            if (wheel->modifiers() & Qt::ControlModifier) {
                // A purely horizontal wheel gives 0 and zooms nothing, but any Ctrl wheel event is
                // consumed so the scroll area does not scroll.
                const int delta = wheel->angleDelta().y();
                if (delta > 0)
                    zoomIn();
                else if (delta < 0)
                    zoomOut();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace korvex::ui
