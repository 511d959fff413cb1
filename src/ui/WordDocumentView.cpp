#include "ui/WordDocumentView.h"

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QHash>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>
#include <algorithm>
#include <variant>

using korvex::doctext::ListMarker;
using korvex::doctext::WordDocument;
using korvex::doctext::WordParagraph;
using korvex::doctext::WordTable;

namespace {

QTextListFormat::Style listStyle(ListMarker marker) {
    switch (marker) {
    case ListMarker::Decimal:
        return QTextListFormat::ListDecimal;
    case ListMarker::LowerLetter:
        return QTextListFormat::ListLowerAlpha;
    case ListMarker::UpperLetter:
        return QTextListFormat::ListUpperAlpha;
    case ListMarker::LowerRoman:
        return QTextListFormat::ListLowerRoman;
    case ListMarker::UpperRoman:
        return QTextListFormat::ListUpperRoman;
    case ListMarker::Bullet:
        break;
    }
    return QTextListFormat::ListDisc;
}

// Writes paragraphs through one cursor. Items of one list (same id and level) share a
// QTextList, so that numbering runs on across the paragraphs between them; an item at one
// level starts its deeper levels afresh, as numbered outlines do.
class ParagraphWriter {
public:
    // `cursor` stands in an empty block, which the first paragraph takes.
    void write(QTextCursor& cursor, const WordParagraph& paragraph, bool& blockIsFree) {
        QTextBlockFormat block;
        QTextCharFormat text;
        const int heading = paragraph.title ? 1 : paragraph.headingLevel;
        if (heading > 0) {
            block.setHeadingLevel(heading);
            block.setTopMargin(12);
            block.setBottomMargin(6);
            text.setFontWeight(QFont::Bold);
            // As an HTML title and h1 to h6 would be sized.
            const int adjustment = paragraph.title ? 4 : std::max(-2, 3 - (heading - 1));
            text.setProperty(QTextFormat::FontSizeAdjustment, adjustment);
        }
        if (blockIsFree) {
            cursor.setBlockFormat(block);
            cursor.setBlockCharFormat(text);
            blockIsFree = false;
        } else {
            cursor.insertBlock(block, text);
        }
        if (paragraph.listLevel >= 0)
            addToList(cursor, paragraph);
        cursor.insertText(paragraph.text, text);
    }

private:
    static qint64 key(int listId, int level) { return qint64(listId) * 16 + level; }

    void addToList(QTextCursor& cursor, const WordParagraph& paragraph) {
        for (int deeper = paragraph.listLevel + 1; deeper < 16; ++deeper)
            lists_.remove(key(paragraph.listId, deeper));
        const qint64 k = key(paragraph.listId, paragraph.listLevel);
        if (QTextList* list = lists_.value(k); list != nullptr) {
            list->add(cursor.block());
            return;
        }
        QTextListFormat format;
        format.setStyle(listStyle(paragraph.marker));
        format.setIndent(paragraph.listLevel + 1);
        lists_.insert(k, cursor.createList(format));
    }

    QHash<qint64, QTextList*> lists_;
};

// A layout that lays nothing out: set on the document while its text is overwritten, so that
// writing over a long document does not lay all of it out again.
class NoLayout : public QAbstractTextDocumentLayout {
public:
    explicit NoLayout(QTextDocument* document) : QAbstractTextDocumentLayout(document) {}

    void draw(QPainter*, const PaintContext&) override {}
    int hitTest(const QPointF&, Qt::HitTestAccuracy) const override { return -1; }
    int pageCount() const override { return 0; }
    QSizeF documentSize() const override { return {}; }
    QRectF frameBoundingRect(QTextFrame*) const override { return {}; }
    QRectF blockBoundingRect(const QTextBlock&) const override { return {}; }

protected:
    void documentChanged(int, int, int) override {}
};

// Whether the first strongly directional character of the document is right-to-left.
bool startsRightToLeft(const WordDocument& document) {
    auto direction = [](const QString& text) -> int {
        for (const QChar ch : text) {
            switch (ch.direction()) {
            case QChar::DirL:
                return 1;
            case QChar::DirR:
            case QChar::DirAL:
                return -1;
            default:
                break;
            }
        }
        return 0;
    };
    for (const auto& block : document.blocks) {
        if (const auto* paragraph = std::get_if<WordParagraph>(&block)) {
            if (const int found = direction(paragraph->text); found != 0)
                return found < 0;
            continue;
        }
        for (const auto& row : std::get<WordTable>(block).rows)
            for (const auto& cell : row)
                for (const WordParagraph& paragraph : cell)
                    if (const int found = direction(paragraph.text); found != 0)
                        return found < 0;
    }
    return false;
}

} // namespace

WordDocumentView::WordDocumentView(WordDocument&& document, QWidget* parent) : QTextEdit(parent) {
    setObjectName(QStringLiteral("fileViewerDocumentView"));
    setAccessibleName(tr("Document content"));
    setReadOnly(true);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setContextMenuPolicy(Qt::NoContextMenu);
    setUndoRedoEnabled(false);
    setAcceptRichText(false);
    // The view is right-to-left exactly when the document is (its first strongly directional
    // character is); each paragraph still takes its own direction from its content. The option
    // is set after the layout direction, whose change event rewrites it.
    setLayoutDirection(startsRightToLeft(document) ? Qt::RightToLeft : Qt::LeftToRight);
    QTextOption option = this->document()->defaultTextOption();
    option.setTextDirection(Qt::LayoutDirectionAuto);
    this->document()->setDefaultTextOption(option);
    try {
        fill(document);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        korvex::doctext::wipeWordDocument(document);
        overwriteContent();
        throw;
    }
    korvex::doctext::wipeWordDocument(document);
}

WordDocumentView::~WordDocumentView() {
    overwriteContent();
}

void WordDocumentView::fill(const WordDocument& content) {
    QTextDocument* target = document();
    QTextCursor cursor(target);
    cursor.beginEditBlock();
    ParagraphWriter writer;
    bool blockIsFree = true;
    for (const auto& block : content.blocks) {
        if (const auto* paragraph = std::get_if<WordParagraph>(&block)) {
            writer.write(cursor, *paragraph, blockIsFree);
            continue;
        }
        const WordTable& table = std::get<WordTable>(block);
        qsizetype columns = 0;
        for (const auto& row : table.rows)
            columns = std::max(columns, row.size());
        if (columns == 0)
            continue;
        QTextTableFormat format;
        format.setBorder(1);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderCollapse(true);
        format.setCellPadding(4);
        format.setCellSpacing(0);
        QTextTable* shown = cursor.insertTable(static_cast<int>(table.rows.size()),
                                               static_cast<int>(columns), format);
        for (qsizetype r = 0; r < table.rows.size(); ++r) {
            const auto& row = table.rows.at(r);
            for (qsizetype c = 0; c < row.size(); ++c) {
                QTextCursor cell =
                    shown->cellAt(static_cast<int>(r), static_cast<int>(c)).firstCursorPosition();
                bool cellIsFree = true;
                for (const WordParagraph& paragraph : row.at(c))
                    writer.write(cell, paragraph, cellIsFree);
            }
        }
        // After the table there is always a block of its own: the next paragraph goes there.
        cursor.movePosition(QTextCursor::End);
        blockIsFree = true;
    }
    if (content.truncated) {
        WordParagraph notice;
        notice.text = tr("This document is longer than the viewer shows: the rest of it is left "
                         "out. Use Export to open all of it in another application.");
        writer.write(cursor, notice, blockIsFree);
        QTextCharFormat italic;
        italic.setFontItalic(true);
        cursor.select(QTextCursor::BlockUnderCursor);
        cursor.mergeCharFormat(italic);
    }
    cursor.endEditBlock();
}

void WordDocumentView::overwriteContent() {
    QTextDocument* target = document();
    if (target->isEmpty())
        return;
    // No layout while the text is overwritten: the '0's are never shown, and laying a long
    // document out again would cost as much as showing it did.
    target->setDocumentLayout(new NoLayout(target));
    QTextCursor cursor(target);
    cursor.beginEditBlock();
    for (QTextBlock block = target->begin(); block.isValid(); block = block.next()) {
        const int length = block.length() - 1; // without the block's separator
        if (length <= 0)
            continue;
        cursor.setPosition(block.position());
        cursor.setPosition(block.position() + length, QTextCursor::KeepAnchor);
        cursor.insertText(QString(length, QLatin1Char('0')));
    }
    cursor.endEditBlock();
    clear();
    // The view lays its (now empty) document out as before: without a layout of its own, the
    // document makes its standard one when the view asks for it.
    target->setDocumentLayout(nullptr);
}
