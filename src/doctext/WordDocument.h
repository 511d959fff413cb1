#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>
#include <variant>

namespace korvex::doctext {

// How a list item is marked, as the document's numbering definitions say; Bullet when they
// cannot be read.
enum class ListMarker { Bullet, Decimal, LowerLetter, UpperLetter, LowerRoman, UpperRoman };

struct WordParagraph {
    // Text of the paragraph's runs: tabs as '\t', line breaks as U+2028 (a break inside the
    // paragraph, not a new one).
    QString text;
    bool title = false;
    int headingLevel = 0; // 1 to 6; 0 for body text
    // List items: the level (0 is the outermost), the list's numbering id (items of one list
    // share it) and the marker. listLevel is -1 for a paragraph that is not a list item.
    int listLevel = -1;
    int listId = 0;
    ListMarker marker = ListMarker::Bullet;
};

// A table: rows of cells, each cell its paragraphs (a table nested in a cell is flattened into
// that cell's paragraphs). Rows may have different numbers of cells.
struct WordTable {
    QList<QList<QList<WordParagraph>>> rows;
};

using WordBlock = std::variant<WordParagraph, WordTable>;

struct WordDocument {
    QList<WordBlock> blocks;
    // The document went on beyond kMaxWordParagraphs or kMaxWordTableCells; what came after
    // is left out.
    bool truncated = false;
};

// Bounds on what one document may ask the view to lay out. Paragraphs count everywhere
// (cells included); a table counts as rows x its widest row, however many cells it stores.
inline constexpr qsizetype kMaxWordParagraphs = 100000;
inline constexpr qsizetype kMaxWordTableCells = 100000;
// A paragraph longer than this is stored as several of at most this many characters (a surrogate
// pair is never split), so that no paragraph the view lays out grows with the document.
inline constexpr qsizetype kMaxWordParagraphLength = 4096;

// The body of a Word document (word/document.xml) with its structure: paragraphs with their
// heading level (from the paragraph style: Title, Heading1 to Heading6 or a style whose name
// is "heading N", or an outline level), list items (a numbering reference on the paragraph or
// its style; bullet or number from word/numbering.xml) and tables. Deleted text, field
// instructions and the fallback copies of drawings are left out. No value when the bytes are
// not a readable archive, the body is missing or refused, or the body is not well-formed XML.
// word/styles.xml and word/numbering.xml are optional: without them, headings are known by
// their style ids and list items are bulleted.
//
// May throw std::bad_alloc; whatever document text was held by then is zeroed first.
std::optional<WordDocument> extractWordDocument(QByteArrayView bytes);

// Zeroes every text of the document in place and empties it.
void wipeWordDocument(WordDocument& document);

} // namespace korvex::doctext
