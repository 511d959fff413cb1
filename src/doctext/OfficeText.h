#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace korvex::doctext {

// One worksheet of a workbook. Row i is the sheet's row i + 1 (rows the file leaves out are
// kept as empty rows, so that the numbering matches), position i of a row is column i (column
// A is 0), and positions without a value hold empty strings. Each cell holds its value as the
// workbook displays it: numbers, dates and times through the cell's number format, booleans as
// TRUE or FALSE, errors and texts as stored.
struct SheetData {
    // The name the workbook gives the sheet; "Sheet N" (N taken from the member name) when the
    // workbook's sheet list cannot be read.
    QString title;
    QList<QStringList> rows;
};

inline constexpr std::uint64_t kMaxWorkbookMembers = 100000;
// Shared strings and all worksheets of one workbook together, uncompressed.
inline constexpr std::uint64_t kWorkbookBudget = 67108864;
inline constexpr int kMaxColumnIndex = 16383; // XFD
inline constexpr int kMaxReferenceLetters = 3;
inline constexpr int kMaxRowNumber = 1048576; // a row numbered beyond is dropped
// Characters kept of one cell's text, as many as spreadsheet programs let a cell hold; the rest
// is left out. Shared strings are kept to the same length.
inline constexpr qsizetype kMaxCellLength = 32767;
// Sheets shown from one workbook; later ones are not read.
inline constexpr qsizetype kMaxWorkbookSheets = 4096;
// The workbook's own parts (its sheet list, their relationships and the styles) together,
// uncompressed. Apart from kWorkbookBudget, which bounds the cells.
inline constexpr std::uint64_t kWorkbookPartsBudget = 16777216;
// A row is padded with empty strings up to its highest column, and the viewer shows a sheet as
// a table as wide as its widest row. A few bytes of XML (one cell at XFD, then a hundred thousand
// empty rows) would therefore ask for billions of table cells. The cells of a workbook are
// bounded by what its tables will hold: each sheet is charged rows x widest row (at least one
// per row, empty rows kept for the numbering included), whatever it actually stores. Once the
// allowance is spent, the sheet being read ends where it is, as at an XML error (rows and cells
// read before stay), and later sheets are not read. A row costs at least one, so the rows of a
// workbook never exceed the allowance and the product cannot overflow. The shared-string table is
// bounded by its number of items.
inline constexpr std::int64_t kMaxWorkbookCells = 4194304;
inline constexpr std::int64_t kMaxSharedStrings = 4194304;

// The body text of a Word document (word/document.xml): paragraphs separated by one line feed,
// tabs and breaks kept. Plain text only; the viewer shows the document's structure through
// extractWordDocument (WordDocument.h). No value when the bytes are not a readable archive, the
// body is missing or refused, or the body is not well-formed XML.
std::optional<QString> extractWordText(QByteArrayView bytes);

// Every worksheet of a workbook, with shared strings resolved and values formatted. The sheets
// come in the workbook's order (xl/workbook.xml, each sheet's relationship id mapped through
// xl/_rels/workbook.xml.rels to its member); when that list cannot be read or names no
// worksheet that is there, every member named xl/worksheets/sheetN.xml is taken instead,
// ordered by N, then member name. No value when the bytes are not a readable archive, the
// archive has more than kMaxWorkbookMembers members, or no worksheet could be extracted.
//
// Both extractors may throw std::bad_alloc; whatever document text they held by then is zeroed
// first.
std::optional<QList<SheetData>> extractSpreadsheet(QByteArrayView bytes);

} // namespace korvex::doctext
