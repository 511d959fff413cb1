#include "ui/SpreadsheetView.h"

#include "crypto/SecureWipe.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr qsizetype kFittedColumns = 256;
constexpr int kFittedRows = 100;

// Zeroes a text in place when this is the last holder of its buffer, and keeps it (all zeros);
// a buffer still shared is only let go, for its last holder to zero.
void zeroOrLetGo(QString& text) {
    if (text.isDetached())
        korvex::crypto::secureWipe(text);
    else
        text = QString();
}

// The same, then lets go in either case.
void release(QString& text) {
    zeroOrLetGo(text);
    text = QString();
}

// Releases a text when it goes out of scope, however that happens.
class ReleasedAtEnd {
public:
    explicit ReleasedAtEnd(QString& text) : text_(text) {}
    ~ReleasedAtEnd() { release(text_); }
    ReleasedAtEnd(const ReleasedAtEnd&) = delete;
    ReleasedAtEnd& operator=(const ReleasedAtEnd&) = delete;

private:
    QString& text_;
};

} // namespace

namespace korvex::ui {

void wipeRows(QList<QStringList>& rows) {
    for (QStringList& row : rows) {
        // Each cell is let go as soon as it is handled, so that the last holder of a shared
        // buffer finds itself alone.
        for (QString& cell : row)
            release(cell);
        row.clear();
    }
    rows.clear();
}

void wipeSheets(QList<SheetContent>& sheets) {
    for (SheetContent& sheet : sheets) {
        release(sheet.title);
        wipeRows(sheet.rows);
    }
}

QString columnName(int index) {
    QString name;
    for (int n = index + 1; n > 0; n = (n - 1) / 26)
        name.prepend(QChar(u'A' + static_cast<char16_t>((n - 1) % 26)));
    return name;
}

} // namespace korvex::ui

using korvex::ui::SheetContent;

SpreadsheetView::SpreadsheetView(QList<SheetContent>&& sheets, QWidget* parent)
    : QWidget(parent), sheets_(std::move(sheets)) {
    setObjectName(QStringLiteral("fileViewerSpreadsheet"));
    try {
        build();
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        overwriteContent();
        throw;
    }
}

void SpreadsheetView::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    if (sheets_.size() >= 2) {
        chooser_ = new QComboBox(this);
        chooser_->setObjectName(QStringLiteral("fileViewerSheetChooser"));
        chooser_->setAccessibleName(tr("Sheet"));
        for (const SheetContent& sheet : std::as_const(sheets_))
            chooser_->addItem(sheet.title);
        // A linked label names the chooser for a screen reader, which announces a drop-down's
        // current item rather than its own name.
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(tr("&Sheet:"), this);
        label->setBuddy(chooser_);
        row->addWidget(label);
        row->addWidget(chooser_);
        row->addStretch(1);
        layout->addLayout(row);
    }

    table_ = new QTableWidget(this);
    table_->setObjectName(QStringLiteral("fileViewerSheetTable"));
    table_->setAccessibleName(tr("Sheet cells"));
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setContextMenuPolicy(Qt::NoContextMenu);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    layout->addWidget(table_, 1);

    if (chooser_ != nullptr)
        connect(chooser_, &QComboBox::currentIndexChanged, this, &SpreadsheetView::showSheet);
    showSheet(0);
}

SpreadsheetView::~SpreadsheetView() {
    overwriteContent();
}

void SpreadsheetView::showSheet(int index) {
    if (overwritten_ || index < 0 || index >= sheets_.size())
        return;
    // The table's old texts are as secret as the new ones: overwrite them before refilling.
    overwriteTable();
    fillTable(sheets_.at(index));
}

void SpreadsheetView::fillTable(const SheetContent& sheet) {
    table_->clear();
    qsizetype columns = 0;
    for (const QStringList& row : sheet.rows)
        columns = std::max(columns, row.size());
    // Columns first: rows added to a table that has its columns already extend the model's
    // cell list in one step, where columns added to existing rows are inserted row by row.
    table_->setColumnCount(static_cast<int>(columns));
    // Columns are lettered as in the workbook. Rows keep the table's own numbering: row i of
    // a sheet is the workbook's row i + 1, rows the file leaves out included.
    QStringList letters;
    letters.reserve(columns);
    for (qsizetype c = 0; c < columns; ++c)
        letters.append(korvex::ui::columnName(static_cast<int>(c)));
    table_->setHorizontalHeaderLabels(letters);
    table_->setRowCount(static_cast<int>(sheet.rows.size()));
    for (qsizetype r = 0; r < sheet.rows.size(); ++r) {
        const QStringList& row = sheet.rows.at(r);
        for (qsizetype c = 0; c < row.size(); ++c) {
            // Padding gets no item: what bounds a sheet is the positions of its table, and an
            // item per position would cost many times more.
            const QString& cell = row.at(c);
            if (cell.isEmpty())
                continue;
            if (cell.size() <= kShownCellLength) {
                // The item shares the kept cell's buffer.
                table_->setItem(static_cast<int>(r), static_cast<int>(c),
                                new QTableWidgetItem(cell));
                continue;
            }
            // The beginning, in a buffer of its own (never cutting a surrogate pair). Once the
            // item holds it, it is let go here; zeroed too, should the item have made a copy.
            qsizetype shownLength = kShownCellLength;
            if (cell.at(shownLength - 1).isHighSurrogate())
                --shownLength;
            QString shown;
            const ReleasedAtEnd releaseShown(shown);
            shown.reserve(shownLength + 1);
            shown.append(cell.constData(), shownLength);
            shown.append(QChar(u'\u2026'));
            table_->setItem(static_cast<int>(r), static_cast<int>(c), new QTableWidgetItem(shown));
        }
    }
    // Columns as wide as what the first rows hold, so that dates and long texts show whole. A
    // wide sheet keeps the default width: measuring it would cost more than it helps.
    if (columns <= kFittedColumns) {
        table_->horizontalHeader()->setResizeContentsPrecision(kFittedRows);
        table_->resizeColumnsToContents();
    }
}

void SpreadsheetView::overwriteTable() {
    if (table_ == nullptr)
        return;
    for (int r = 0; r < table_->rowCount(); ++r) {
        for (int c = 0; c < table_->columnCount(); ++c) {
            // Positions without text have no item.
            if (table_->item(r, c) == nullptr)
                continue;
            // The copy shares the item's buffer. Once the item is gone, the copy is either the
            // last holder (a long cell's beginning, held by the item alone), which it zeroes,
            // or shares the buffer with a kept cell, which zeroes it with the kept sheets.
            QString taken = table_->item(r, c)->text();
            delete table_->takeItem(r, c);
            release(taken);
        }
    }
    table_->clearContents();
    table_->setRowCount(0);
}

void SpreadsheetView::overwriteContent() {
    if (overwritten_)
        return;
    overwriteTable();
    if (chooser_ != nullptr) {
        // The sheet names are the workbook's own. Blocked: the chooser emptying itself would
        // ask for a sheet. Each name is taken out before its item goes: should the chooser
        // have held a copy of its own, the taken text is then its last holder.
        const QSignalBlocker blocker(chooser_);
        for (int i = chooser_->count() - 1; i >= 0; --i) {
            QString taken = chooser_->itemText(i);
            chooser_->removeItem(i);
            release(taken);
        }
    }
    // Each text is handled in turn, so that of the cells sharing a buffer the last one finds
    // itself alone and zeroes it.
    for (SheetContent& sheet : sheets_) {
        zeroOrLetGo(sheet.title);
        for (QStringList& row : sheet.rows) {
            for (QString& cell : row)
                zeroOrLetGo(cell);
        }
    }
    overwritten_ = true;
}
