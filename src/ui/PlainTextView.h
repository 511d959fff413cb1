#pragma once

#include <QAbstractScrollArea>
#include <QString>
#include <QStringView>
#include <QTextOption>
#include <vector>

class QTextLayout;

namespace korvex::ui {

// A read-only view of plain text of any size. The text stays in one string that the view owns,
// and only the lines in sight are ever laid out (each time they are painted), so that opening
// and overwriting a text of hundreds of megabytes costs one pass over it, never a layout of
// all of it. Nothing can be selected, copied or edited, and there is no context menu.
//
// Lines end at "\n", "\r\n", "\r" or U+2029; a line longer than kMaxLineLength is shown as
// several lines, so that no single layout grows with the text. Each line wraps at the width of
// the view and takes its direction from its own content, and every line keeps to the view's
// leading edge: the view is right-to-left exactly when the text is (its first strongly
// directional character is). The vertical scroll bar counts lines; the wheel and the arrow and
// page keys move by rows, so that a line taller than the view can still be read to its end.
class PlainTextView : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxLineLength = 4096;

    // Takes the text over; should building the view (indexing the text among it) run out of
    // memory, the text is zeroed before the exception leaves.
    explicit PlainTextView(QString&& text, QWidget* parent = nullptr);
    ~PlainTextView() override;

    PlainTextView(const PlainTextView&) = delete;
    PlainTextView& operator=(const PlainTextView&) = delete;

    // The text the view owns: its own storage, not a copy.
    const QString& text() const { return text_; }
    qsizetype lineCount() const { return lineCount_; }
    // Line index (0 <= index < lineCount()), without its line end.
    QStringView line(qsizetype index) const;
    // The line at the top of the view.
    qsizetype firstVisibleLine() const { return top_.line; }

    // Zeroes the text where it lies (its length and storage stay, every character now U+0000,
    // until the view is destroyed) and forgets its lines: the view shows nothing from then on.
    // Safe to call more than once.
    void overwriteContent();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // One line of the text: its characters are [start, end), the next line starts at next.
    struct Span {
        qsizetype start;
        qsizetype end;
        qsizetype next;
    };
    // A place in the text: a line, where it starts, and a row of its wrapped layout.
    struct Position {
        qsizetype line = 0;
        qsizetype start = 0;
        int row = 0;
    };

    void index();
    Span spanAt(qsizetype start) const;
    qsizetype startOfLine(qsizetype index) const;
    // Lays out the line at the view's width; returns its height.
    qreal layOut(QTextLayout& layout, const Span& span) const;
    qreal textWidth() const;
    qreal textHeight() const;
    int rowsPerPage() const;
    void updateTextOption();
    void updateScrollRange();
    void scrollByRows(int rows);
    void moveTo(const Position& position);
    bool isBefore(const Position& a, const Position& b) const;

    QString text_;
    // Where every kIndexStride-th line starts; the lines between are found by reading on.
    std::vector<qsizetype> checkpoints_;
    qsizetype lineCount_ = 0;
    QTextOption option_;
    Position top_;
    // The furthest the view scrolls: the last row of the text then touches the bottom edge.
    Position bottomMost_;
    bool movingScrollBar_ = false;
    // Wheel movement short of a whole notch, kept for the next event (high-resolution wheels).
    int wheelDelta_ = 0;
};

} // namespace korvex::ui
