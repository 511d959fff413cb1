#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

// What a workbook says about itself besides its cells: its sheets (names and the members that
// hold them, in the workbook's order), whether dates count from 1904, and the number format of
// each cell style. Used by the spreadsheet extractor only.
namespace korvex::doctext::detail {

// Cell styles and custom number formats kept from one workbook; more are ignored (such cells
// show as General).
inline constexpr qsizetype kMaxCellStyles = 65536;

struct WorkbookSheet {
    QString name;
    QString relationshipId; // looked up in the workbook's relationships
};

struct WorkbookInfo {
    QList<WorkbookSheet> sheets;
    bool date1904 = false;
};

// xl/workbook.xml: the sheets in order (name and relationship id) and the date1904 flag. No
// value when the XML is not well-formed.
std::optional<WorkbookInfo> readWorkbook(const QByteArray& xml);

// xl/_rels/workbook.xml.rels: worksheet relationship id -> member key (see resolveTarget).
// Relationships of other types (chart sheets, styles) are left out. No value when
// the XML is not well-formed.
std::optional<QHash<QString, QByteArray>> readWorksheetTargets(const QByteArray& xml);

struct CellStyles {
    QList<int> numberFormatIds;        // by style index (a cell's s attribute)
    QHash<int, QString> customFormats; // numFmtId -> format code
};

// xl/styles.xml. An XML error ends the reading; what was read before stays.
CellStyles readCellStyles(const QByteArray& xml);

// The format code for a cell's style index: its custom format, else its built-in one, else
// General.
QString formatCodeFor(const CellStyles& styles, qsizetype styleIndex);

// A member name lower-cased (ASCII), for a lookup that ignores case as member lookups do.
QByteArray memberKey(QByteArrayView path);
// The key of "xl/" + target with "." and ".." segments resolved; a target starting with '/' is
// taken from the archive's root.
QByteArray resolveTarget(QStringView target);

} // namespace korvex::doctext::detail
