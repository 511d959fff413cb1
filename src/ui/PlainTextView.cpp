#include "ui/PlainTextView.h"

#include "crypto/SecureWipe.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <climits>

namespace korvex::ui {

namespace {

// Every this many lines the index notes where a line starts.
constexpr qsizetype kIndexStride = 64;
// Room between the text and the edges of the view.
constexpr qreal kMargin = 4;

} // namespace

PlainTextView::PlainTextView(QString&& text, QWidget* parent)
    : QAbstractScrollArea(parent), text_(std::move(text)) {
    try {
        setAccessibleName(tr("File text"));
        setFocusPolicy(Qt::StrongFocus);
        setContextMenuPolicy(Qt::NoContextMenu);
        viewport()->setContextMenuPolicy(Qt::NoContextMenu);
        // A scroll bar that came and went with the range would change the width the lines
        // wrap at, and so the range.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLayoutDirection(text_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        updateTextOption();
        index();
        updateScrollRange();
    } catch (...) {
        // The destructor does not run for a constructor that throws, and the text is the
        // view's from the first line on.
        crypto::secureWipe(text_);
        text_ = QString();
        throw;
    }
}

PlainTextView::~PlainTextView() {
    overwriteContent();
}

void PlainTextView::index() {
    checkpoints_.clear();
    lineCount_ = 0;
    qsizetype start = 0;
    for (;;) {
        if (lineCount_ % kIndexStride == 0)
            checkpoints_.push_back(start);
        ++lineCount_;
        const Span span = spanAt(start);
        // Only the last line ends at the end of the text without a line end after it.
        if (span.end == text_.size())
            break;
        start = span.next;
    }
}

PlainTextView::Span PlainTextView::spanAt(qsizetype start) const {
    const auto* text = reinterpret_cast<const char16_t*>(text_.constData());
    const qsizetype size = text_.size();
    const qsizetype cap = start + kMaxLineLength;
    for (qsizetype i = start; i < size; ++i) {
        const char16_t c = text[i];
        if (c > u'\r' && c != u'\x2029') {
            if (i == cap) {
                // Too long: broken here, though never inside a surrogate pair.
                const qsizetype end = QChar::isHighSurrogate(text[i - 1]) ? i - 1 : i;
                return {start, end, end};
            }
            continue;
        }
        if (c == u'\n' || c == u'\x2029')
            return {start, i, i + 1};
        if (c == u'\r')
            return {start, i, i + 1 < size && text[i + 1] == u'\n' ? i + 2 : i + 1};
        if (i == cap)
            return {start, i, i};
    }
    return {start, size, size};
}

qsizetype PlainTextView::startOfLine(qsizetype index) const {
    qsizetype start = checkpoints_[std::size_t(index / kIndexStride)];
    for (qsizetype line = index - index % kIndexStride; line < index; ++line)
        start = spanAt(start).next;
    return start;
}

QStringView PlainTextView::line(qsizetype index) const {
    if (index < 0 || index >= lineCount_)
        return {};
    const Span span = spanAt(startOfLine(index));
    return QStringView(text_).sliced(span.start, span.end - span.start);
}

qreal PlainTextView::textWidth() const {
    return std::max<qreal>(1, viewport()->width() - 2 * kMargin);
}

qreal PlainTextView::textHeight() const {
    return std::max<qreal>(1, viewport()->height() - 2 * kMargin);
}

int PlainTextView::rowsPerPage() const {
    return std::max(1, int(textHeight() / std::max(1, fontMetrics().lineSpacing())) - 1);
}

qreal PlainTextView::layOut(QTextLayout& layout, const Span& span) const {
    // The layout reads the characters where they lie: no copy of the text is made for it.
    layout.setText(QString::fromRawData(text_.constData() + span.start, span.end - span.start));
    layout.setFont(font());
    layout.setTextOption(option_);
    const qreal width = textWidth();
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLineWidth(width);
        row.setPosition(QPointF(0, height));
        height += row.height();
    }
    layout.endLayout();
    return height;
}

void PlainTextView::updateTextOption() {
    // Each line takes its direction from its own content; all of them keep to the view's
    // leading edge, which a plain layout only does when the alignment says so explicitly.
    option_.setTextDirection(Qt::LayoutDirectionAuto);
    option_.setAlignment(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft));
    option_.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
}

void PlainTextView::updateScrollRange() {
    bottomMost_ = Position{};
    if (lineCount_ > 0) {
        // No line is less than half a row high, so these last lines fill the view at least.
        const qsizetype wanted =
            qsizetype(textHeight() / std::max(1, fontMetrics().height() / 2)) + 2;
        const qsizetype first = std::max<qsizetype>(0, lineCount_ - wanted);
        std::vector<qsizetype> starts;
        starts.reserve(std::size_t(lineCount_ - first));
        for (qsizetype line = first, start = startOfLine(first); line < lineCount_; ++line) {
            starts.push_back(start);
            start = spanAt(start).next;
        }
        // From the last line up, as much as fits in the view.
        qreal room = textHeight();
        bottomMost_ = Position{lineCount_ - 1, starts.back(), 0};
        for (qsizetype line = lineCount_ - 1; line >= first; --line) {
            const qsizetype start = starts[std::size_t(line - first)];
            QTextLayout layout(QString(), font(), viewport());
            const qreal height = layOut(layout, spanAt(start));
            if (height <= room) {
                room -= height;
                bottomMost_ = Position{line, start, 0};
                continue;
            }
            // Partly in sight: the first of its rows from which the rest fits (for a last line
            // whose last row alone is taller than the view, that row).
            const int rows = layout.lineCount();
            int row = 1;
            while (row < rows && height - layout.lineAt(row).y() > room)
                ++row;
            if (row < rows)
                bottomMost_ = Position{line, start, row};
            else if (line == lineCount_ - 1)
                bottomMost_ = Position{line, start, std::max(0, rows - 1)};
            break;
        }
    }

    movingScrollBar_ = true;
    verticalScrollBar()->setRange(0, int(std::min<qsizetype>(bottomMost_.line, INT_MAX)));
    verticalScrollBar()->setPageStep(std::max(1, int(textHeight() / fontMetrics().lineSpacing())));
    verticalScrollBar()->setSingleStep(1);
    movingScrollBar_ = false;
    moveTo(isBefore(bottomMost_, top_) ? bottomMost_ : top_);
}

bool PlainTextView::isBefore(const Position& a, const Position& b) const {
    return a.line < b.line || (a.line == b.line && a.row < b.row);
}

void PlainTextView::moveTo(const Position& position) {
    top_ = isBefore(bottomMost_, position) ? bottomMost_ : position;
    movingScrollBar_ = true;
    verticalScrollBar()->setValue(int(std::min<qsizetype>(top_.line, INT_MAX)));
    movingScrollBar_ = false;
    viewport()->update();
}

void PlainTextView::scrollByRows(int rows) {
    Position at = top_;
    while (rows > 0 && isBefore(at, bottomMost_)) {
        QTextLayout layout(QString(), font(), viewport());
        const Span span = spanAt(at.start);
        layOut(layout, span);
        const int left = layout.lineCount() - at.row;
        if (rows < left) {
            at.row += rows;
            break;
        }
        rows -= left;
        if (at.line + 1 >= lineCount_)
            break;
        at = Position{at.line + 1, span.next, 0};
    }
    while (rows < 0) {
        if (at.row >= -rows) {
            at.row += rows;
            break;
        }
        rows += at.row;
        at.row = 0;
        if (at.line == 0)
            break;
        // Onto the last row of the line before.
        const qsizetype start = startOfLine(at.line - 1);
        QTextLayout layout(QString(), font(), viewport());
        layOut(layout, spanAt(start));
        at = Position{at.line - 1, start, std::max(0, layout.lineCount() - 1)};
        ++rows;
    }
    moveTo(at);
}

void PlainTextView::overwriteContent() {
    if (lineCount_ == 0)
        return;
    // In place: the view is the text's only holder, so this reaches its storage, not a copy.
    crypto::secureWipe(text_);
    checkpoints_ = {};
    lineCount_ = 0;
    top_ = Position{};
    bottomMost_ = Position{};
    movingScrollBar_ = true;
    verticalScrollBar()->setRange(0, 0);
    movingScrollBar_ = false;
    viewport()->update();
}

void PlainTextView::paintEvent(QPaintEvent* event) {
    Q_UNUSED(event);
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const qreal bottom = viewport()->height();
    // The rows of the top line above the one in sight stay above the margin, out of view.
    painter.setClipRect(QRectF(0, kMargin, viewport()->width(), bottom));
    qreal y = kMargin;
    qsizetype start = top_.start;
    int skip = top_.row;
    for (qsizetype line = top_.line; line < lineCount_ && y < bottom; ++line) {
        const Span span = spanAt(start);
        QTextLayout layout(QString(), font(), viewport());
        const qreal height = layOut(layout, span);
        const qreal above = skip > 0 && skip < layout.lineCount() ? layout.lineAt(skip).y() : 0;
        skip = 0;
        layout.draw(&painter, QPointF(kMargin, y - above));
        y += height - above;
        start = span.next;
    }
}

void PlainTextView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
}

void PlainTextView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    switch (event->type()) {
    case QEvent::LayoutDirectionChange:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        updateTextOption();
        updateScrollRange();
        break;
    default:
        break;
    }
}

void PlainTextView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Down:
        scrollByRows(1);
        break;
    case Qt::Key_Up:
        scrollByRows(-1);
        break;
    case Qt::Key_PageDown:
        scrollByRows(rowsPerPage());
        break;
    case Qt::Key_PageUp:
        scrollByRows(-rowsPerPage());
        break;
    case Qt::Key_Home:
        moveTo(Position{});
        break;
    case Qt::Key_End:
        moveTo(bottomMost_);
        break;
    default:
        // Everything else (Escape for the dialog among it) goes on to the parent.
        event->ignore();
        return;
    }
    event->accept();
}

void PlainTextView::wheelEvent(QWheelEvent* event) {
    wheelDelta_ += event->angleDelta().y();
    const int notches = wheelDelta_ / 120;
    wheelDelta_ -= notches * 120;
    if (notches != 0)
        scrollByRows(-notches * QApplication::wheelScrollLines());
    event->accept();
}

void PlainTextView::scrollContentsBy(int dx, int dy) {
    Q_UNUSED(dx);
    Q_UNUSED(dy);
    // The scroll bar was moved by the user: its value is the line at the top.
    if (movingScrollBar_)
        return;
    const qsizetype line = verticalScrollBar()->value();
    top_ = line >= bottomMost_.line ? bottomMost_ : Position{line, startOfLine(line), 0};
    viewport()->update();
}

} // namespace korvex::ui
