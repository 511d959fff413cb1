#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QTableWidget;

namespace korvex::ui {

// One worksheet as the viewer shows it: a title for the sheet chooser and the cell texts,
// row by row (position i of a row is column i).
struct SheetContent {
    QString title;
    QList<QStringList> rows;
};

// Lets go of every cell text of the rows and empties them. Cells taken from one shared string
// hold one buffer between them: the last of them to let go zeroes it in place, the others only
// let go (zeroing through a shared buffer would copy it first).
void wipeRows(QList<QStringList>& rows);
// The same for every sheet, its title included.
void wipeSheets(QList<SheetContent>& sheets);

// A column's letters: 0 is "A", 25 "Z", 26 "AA", 16383 "XFD".
QString columnName(int index);

} // namespace korvex::ui

// Read-only table of a workbook's sheets, columns lettered A, B, C and rows numbered as in the
// workbook. With two or more sheets a chooser above the table switches between them; with one,
// only the table is shown. The table cannot be edited or selected and has no context menu, so
// nothing can be copied out of it.
//
// The view keeps the sheets so that the chooser can refill the table; overwriteContent()
// empties the table and zeroes the kept sheets. Only cells with text get an item: the table is
// as wide as the widest row, and most of a sparse sheet's positions stay empty. A cell longer
// than kShownCellLength shows its beginning and an ellipsis, so that fitting and painting the
// columns lays out a bounded text per cell.
class SpreadsheetView : public QWidget {
    Q_OBJECT

public:
    static constexpr qsizetype kShownCellLength = 1000;

    // Takes the sheets over (the caller's list is left empty) and shows the first one. Filling
    // the table may throw std::bad_alloc; the table and the sheets are overwritten before the
    // exception leaves. Should the widget itself fail to be created, the sheets stay in the
    // caller's list, for the caller to wipe.
    explicit SpreadsheetView(QList<korvex::ui::SheetContent>&& sheets, QWidget* parent = nullptr);
    ~SpreadsheetView() override;

    QTableWidget* table() const { return table_; }
    // Null with fewer than two sheets.
    QComboBox* sheetChooser() const { return chooser_; }

    // The sheets the view keeps: its own storage, not a copy.
    const QList<korvex::ui::SheetContent>& sheets() const { return sheets_; }

    // Refills the table with the sheet at index; an index outside the list, or any index once
    // the content is overwritten, is ignored.
    void showSheet(int index);

    // Empties the table and the chooser (a text an item holds alone, a long cell's beginning,
    // is zeroed first) and zeroes the kept sheets: each buffer where it lies, by its last
    // holder, which keeps it (all zeros) until the view is destroyed; the other holders let go.
    // Safe to call more than once.
    void overwriteContent();

private:
    void build();
    void fillTable(const korvex::ui::SheetContent& sheet);
    void overwriteTable();

    QList<korvex::ui::SheetContent> sheets_;
    bool overwritten_ = false;
    QTableWidget* table_ = nullptr;
    QComboBox* chooser_ = nullptr;
};
