#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>

class QAbstractButton;
class QLabel;
class QScrollArea;

namespace korvex::ui {

class ImageCanvas;

// Zeroes an image's pixels where they lie and lets it go. The caller must hold the image
// alone (otherwise bits() would detach onto a copy and zero that).
void wipeImage(QImage& image);

// Shows a decoded image scaled to fit the space it has (never enlarged beyond its own size),
// with zoom out, zoom in and fit controls: the buttons above it, Ctrl+minus, Ctrl+plus (or
// Ctrl+=) and Ctrl+0 anywhere in its window, and Ctrl with the mouse wheel over the image.
// Zoomed in or out the image scrolls.
//
// The view holds the image and, at any zoom other than 100%, one scaled copy of it, both
// images of its own that nothing else shares; the copy is drawn as it is, so painting makes
// no copies either. Every scaled copy is zeroed when the next replaces it, and
// overwriteContent() zeroes both images and lets them go.
class ImageView : public QWidget {
    Q_OBJECT

public:
    static constexpr double kZoomStep = 1.25;
    static constexpr double kMaxZoom = 8.0;
    // The largest scaled copy made, in pixels and along either side.
    static constexpr qint64 kMaxScaledPixels = qint64(8192) * 8192;
    static constexpr int kMaxScaledSide = 16384;

    // Takes the decoded image over (the caller's is left null); it must not be null. Should
    // converting it for drawing run out of memory, it is zeroed before the exception leaves.
    explicit ImageView(QImage&& image, QWidget* parent = nullptr);
    ~ImageView() override;

    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    // The image's own size; empty once overwritten.
    QSize imageSize() const { return image_.size(); }
    // The size it is drawn at now.
    QSize shownSize() const;
    double zoom() const { return zoom_; }
    bool fitsWindow() const { return fitting_; }

    void zoomIn();
    void zoomOut();
    void fitToWindow();

    // Zeroes the image and its scaled copy and lets them go; the view shows nothing from then
    // on. Safe to call more than once.
    void overwriteContent();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setZoom(double zoom, bool fitting);
    double fittingZoom() const;
    double largestZoom() const;
    void rescale();
    void dropScaled();
    void updateControls();

    QImage image_;
    // The image at the current zoom; null at 100%, where the image itself is drawn.
    QImage scaled_;
    double zoom_ = 1.0;
    bool fitting_ = true;

    QScrollArea* area_ = nullptr;
    ImageCanvas* canvas_ = nullptr;
    QAbstractButton* zoomOutButton_ = nullptr;
    QAbstractButton* zoomInButton_ = nullptr;
    QAbstractButton* fitButton_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
};

} // namespace korvex::ui
