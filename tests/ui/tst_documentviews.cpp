/*
 * Tests the spreadsheet view and the Word document view, both through the file viewer dialog and
 * built straight from extracted content. Helpers build small stored ZIP archives in Office Open
 * XML form: a two-sheet workbook with styles, and a Word body with a heading, two lists and a
 * table. Other helpers read back header labels, row texts and text tables. Each test builds a view
 * and checks what it shows. Most then call overwriteContent and check that the kept data is zeroed
 * or released and the widgets are emptied.
 */
#include "ViewerFixtures.h"
#include "ui/FileViewerDialog.h"
#include "ui/SpreadsheetView.h"
#include "ui/WordDocumentView.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QtTest>
#include <algorithm>

using korvex::test::storedZip;
using korvex::ui::SheetContent;

namespace {

// The SpreadsheetML main namespace, declared as the default namespace of the workbook, styles and
// worksheet roots below.
const QByteArray kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const QByteArray kRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Kept as a whole attribute, w prefix included, so it can be spliced into any opening tag.
const QByteArray kWordNamespace =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Two sheets named by the workbook, listed in the other order than their members. The first
// leaves row 2 out; its cells show a date (built-in format 14), a date-time (a custom format),
// a percentage and a boolean.
QByteArray workbook() {
    // Sheet order comes from this list, not from member names. Budget 2027 is bound through rId2,
    // which the relationships map to sheet2.xml, so the chooser is expected to list it first.
    const QByteArray workbookXml =
        "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRelationships +
        "\"><sheets><sheet name=\"Budget 2027\" sheetId=\"1\" r:id=\"rId2\"/>"
        "<sheet name=\"Notes\" sheetId=\"2\" r:id=\"rId1\"/></sheets></workbook>";
    // Targets are relative to xl/, so rId1 resolves to xl/worksheets/sheet1.xml, the Notes sheet,
    // and rId2 to sheet2.xml, the Budget sheet.
    const QByteArray rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        kRelationships +
        "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"" +
        kRelationships + "/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>";
    // cellXfs is indexed by a cell's s attribute. s=1 picks built-in format 14, s=2 the custom
    // format 164 declared above, and s=3 built-in 9. Index 0 is the general format.
    const QByteArray styles =
        "<styleSheet xmlns=\"" + kMain +
        "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm\"/></numFmts>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/>"
        "<xf numFmtId=\"9\"/></cellXfs></styleSheet>";
    // The test expects serial 45000 under format 14 as 2023-03-15, and 45000.75 under the custom
    // format as 18:00 on that day, since 0.75 of a day is 18 hours. D3, typed e, keeps its error
    // text. Its column makes the sheet four columns wide.
    const QByteArray budget =
        "<worksheet xmlns=\"" + kMain +
        "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>secret item</t></is></c>"
        "<c r=\"B1\" s=\"1\"><v>45000</v></c><c r=\"C1\" s=\"2\"><v>45000.75</v></c></row>"
        "<row r=\"3\"><c r=\"A3\" s=\"3\"><v>0.25</v></c><c r=\"B3\" t=\"b\"><v>1</v></c>"
        "<c r=\"D3\" t=\"e\"><v>#N/A</v></c></row></sheetData></worksheet>";
    // Stored as member sheet1.xml, yet reached through rId1, which the workbook lists second.
    const QByteArray notes = "<worksheet xmlns=\"" + kMain +
                             "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is>"
                             "<t>note</t></is></c></row></sheetData></worksheet>";
    // The member paths must match the relationship targets resolved against xl/, or the workbook's
    // sheets would not be found.
    return storedZip({{"xl/workbook.xml", workbookXml},
                      {"xl/_rels/workbook.xml.rels", rels},
                      {"xl/styles.xml", styles},
                      {"xl/worksheets/sheet1.xml", notes},
                      {"xl/worksheets/sheet2.xml", budget}});
}

// One paragraph with a single run. pPr is written even when properties is empty.
QByteArray wordParagraph(const QByteArray& text, const QByteArray& properties = {}) {
    return "<w:p><w:pPr>" + properties + "</w:pPr><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// Level 0 of numbering instance numId. The numbering part below maps 1 to a decimal definition and
// 2 to a bullet one.
QByteArray wordListItem(const QByteArray& text, int numId) {
    return wordParagraph(text, "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" +
                                   QByteArray::number(numId) + "\"/></w:numPr>");
}

// A heading, a numbered list of two, a bulleted item, a 2x2 table, a closing paragraph.
QByteArray wordDocument() {
    // Each cell holds one plain paragraph, so the table is 2 by 2 with k1 and v1 on its first row.
    QByteArray table = "<w:tbl>";
    for (const auto& row : {QList<QByteArray>{"k1", "v1"}, QList<QByteArray>{"k2", "v2"}}) {
        table += "<w:tr>";
        for (const QByteArray& cell : row)
            table += "<w:tc>" + wordParagraph(cell) + "</w:tc>";
        table += "</w:tr>";
    }
    table += "</w:tbl>";
    // Two items share numId 1 and one uses numId 2, so the view must split them into two lists.
    const QByteArray body = wordParagraph("Secret plan", "<w:pStyle w:val=\"Heading1\"/>") +
                            wordListItem("one", 1) + wordListItem("two", 1) +
                            wordListItem("dot", 2) + table + wordParagraph("closing");
    // numId 1 points at abstractNum 0 (decimal) and numId 2 at abstractNum 1 (bullet). The view is
    // expected to turn these into ListDecimal and ListDisc.
    const QByteArray numbering =
        "<w:numbering " + kWordNamespace +
        "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/>"
        "</w:lvl></w:abstractNum><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\">"
        "<w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\">"
        "<w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/>"
        "</w:num></w:numbering>";
    return storedZip({{"word/document.xml", "<w:document " + kWordNamespace + "><w:body>" + body +
                                                "</w:body></w:document>"},
                      {"word/numbering.xml", numbering}});
}

// Reads labels through the model's headerData, so derived labels such as column letters and row
// numbers are seen as the header shows them.
QStringList headerLabels(const QTableWidget& table, Qt::Orientation orientation) {
    QStringList labels;
    const int count = orientation == Qt::Horizontal ? table.columnCount() : table.rowCount();
    for (int i = 0; i < count; ++i)
        labels << table.model()->headerData(i, orientation).toString();
    return labels;
}

// An absent item reads as an empty string, so padding cells and cells a sheet leaves out compare
// equal to QString().
QStringList rowTexts(const QTableWidget& table, int row) {
    QStringList texts;
    for (int c = 0; c < table.columnCount(); ++c)
        texts << (table.item(row, c) != nullptr ? table.item(row, c)->text() : QString());
    return texts;
}

// Whether every character of a text is zero.
bool allZero(const QString& text) {
    // An empty text counts as all zero, because all_of over an empty range is true.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() == 0; });
}

// Only direct children of the root frame are examined. A table nested inside another frame is not
// returned.
QList<QTextTable*> tablesOf(QTextDocument* document) {
    QList<QTextTable*> tables;
    for (QTextFrame* frame : document->rootFrame()->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(frame))
            tables << table;
    }
    return tables;
}

} // namespace

// QTest::qExec runs the private slots in declaration order, and each X_data slot supplies the rows
// for X.
class TestDocumentViews : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void spreadsheetShowsNamesLettersRowNumbersAndFormats();
    void spreadsheetOverwriteEmptiesTableAndChooser();
    void spreadsheetWipeZeroesASharedTextOnceWhereItLies();
    void spreadsheetShowsTheBeginningOfLongCells_data();
    void spreadsheetShowsTheBeginningOfLongCells();
    void columnNames_data();
    void columnNames();
    void wordDocumentShowsItsStructure();
    void wordDocumentOverwriteLeavesNoText();
    void wordDocumentOverwriteDoesNotLayItOutAgain();
    void wordDocumentTextIsNeverMarkup();
    void aDocumentCutShortSaysSo();
};

void TestDocumentViews::spreadsheetShowsNamesLettersRowNumbersAndFormats() {
    // The .xlsx extension makes the dialog choose the spreadsheet view.
    FileViewerDialog dialog(workbook(), QStringLiteral("budget.xlsx"));
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("fileViewerSheetTable"));
    auto* chooser = dialog.findChild<QComboBox*>(QStringLiteral("fileViewerSheetChooser"));
    QVERIFY(table != nullptr && chooser != nullptr);
    // Both controls must carry a non-empty accessible name.
    QVERIFY(!table->accessibleName().isEmpty());
    QVERIFY(!chooser->accessibleName().isEmpty());

    // The workbook's own names, in its order.
    QCOMPARE(chooser->count(), 2);
    QCOMPARE(chooser->itemText(0), QStringLiteral("Budget 2027"));
    QCOMPARE(chooser->itemText(1), QStringLiteral("Notes"));

    // Row 2 is not in the file and is kept empty, so the row numbers are the workbook's.
    QCOMPARE(headerLabels(*table, Qt::Horizontal), QStringList({"A", "B", "C", "D"}));
    // Vertical labels come from the sheet's own row numbers, so the missing row 2 is still
    // labelled.
    QCOMPARE(headerLabels(*table, Qt::Vertical), QStringList({"1", "2", "3"}));
    // Format 14 shows the date only, while the custom format adds hours and minutes. C1 is absent
    // from nothing here; the fourth column is empty only because row 1 has no D cell.
    QCOMPARE(rowTexts(*table, 0),
             QStringList({"secret item", "2023-03-15", "2023-03-15 18:00", QString()}));
    // The row absent from the file is four empty cells, one for each column of the sheet.
    QCOMPARE(rowTexts(*table, 1), QStringList(4, QString()));
    // The percentage format gives 0.25 as 25%, the boolean 1 shows as TRUE, and C3 is absent.
    QCOMPARE(rowTexts(*table, 2), QStringList({"25%", "TRUE", QString(), "#N/A"}));

    // Choosing the second entry reloads the table with the Notes sheet, which has a single column.
    chooser->setCurrentIndex(1);
    QCOMPARE(headerLabels(*table, Qt::Horizontal), QStringList({"A"}));
    QCOMPARE(rowTexts(*table, 0), QStringList({"note"}));
}

void TestDocumentViews::spreadsheetOverwriteEmptiesTableAndChooser() {
    FileViewerDialog dialog(workbook(), QStringLiteral("budget.xlsx"));
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("fileViewerSheetTable"));
    auto* chooser = dialog.findChild<QComboBox*>(QStringLiteral("fileViewerSheetChooser"));
    QVERIFY(table != nullptr && chooser != nullptr);
    auto* view = dialog.findChild<SpreadsheetView*>();
    QVERIFY(view != nullptr);
    QVERIFY(table->rowCount() > 0);
    // The overwrite empties the table and the chooser at once.
    dialog.overwriteContent();
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(chooser->count(), 0);
    // What the view keeps of the sheets, names included, is all zeros or let go.
    QCOMPARE(view->sheets().size(), 2);
    for (const SheetContent& sheet : view->sheets()) {
        QVERIFY(allZero(sheet.title));
        for (const QStringList& row : sheet.rows) {
            for (const QString& cell : row)
                QVERIFY2(allZero(cell), qPrintable(cell));
        }
    }
    // Nothing comes back.
    view->showSheet(0);
    view->showSheet(1);
    QCOMPARE(table->rowCount(), 0);
}

// Cells taken from one shared string hold one buffer between them. The wipe zeroes it once,
// where it lies: the last holder keeps it, all zeros, and no cell ever took a copy of it.
void TestDocumentViews::spreadsheetWipeZeroesASharedTextOnceWhereItLies() {
    // At 50,000 characters the cell is far above kShownCellLength, so the table shows only a cut
    // copy. The full text stays in the kept rows.
    QString shared(50000, u's');
    // Recorded so the surviving holder can be shown later to point at this buffer, zeroed in
    // place.
    const QChar* storage = shared.constData();
    QList<QStringList> rows;
    for (int r = 0; r < 10; ++r) {
        QStringList row;
        for (int c = 0; c < 100; ++c)
            row.append(shared);
        rows.append(row);
    }
    // Drops the test's own reference, so the 1,000 cells are the only holders of the buffer.
    shared = QString();
    SpreadsheetView view({SheetContent{QStringLiteral("Sheet 1"), std::move(rows)}});
    // The last cell shows kShownCellLength characters plus one ellipsis.
    QCOMPARE(view.table()->item(9, 99)->text().size(), SpreadsheetView::kShownCellLength + 1);

    view.overwriteContent();
    QCOMPARE(view.table()->rowCount(), 0);
    qsizetype holders = 0;
    for (const QStringList& row : view.sheets().first().rows) {
        for (const QString& cell : row) {
            // Cells the wipe released read as empty. Only the one still holding the buffer is
            // counted.
            if (cell.isEmpty())
                continue;
            ++holders;
            QCOMPARE(cell.constData(), storage);
            QCOMPARE(cell.size(), 50000);
            QVERIFY(allZero(cell));
        }
    }
    QCOMPARE(holders, 1);
}

void TestDocumentViews::spreadsheetShowsTheBeginningOfLongCells_data() {
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("shown");
    // Rows probe the cut below, at and above the limit.
    const qsizetype limit = SpreadsheetView::kShownCellLength;
    const QString ellipsis(QChar(u'\u2026'));
    QTest::newRow("short: whole") << QStringLiteral("short") << QStringLiteral("short");
    // Exactly kShownCellLength characters are shown whole, with no ellipsis.
    QTest::newRow("at the limit: whole") << QString(limit, u'x') << QString(limit, u'x');
    QTest::newRow("beyond: its beginning and an ellipsis")
        << QString(limit * 30, u'x') << QString(limit, u'x') + ellipsis;
    // U+1F600 as its surrogate pair would straddle the cut: it is left out whole.
    QTest::newRow("a surrogate pair is not cut")
        << QString(limit - 1, u'x') + QStringLiteral("\U0001F600y")
        << QString(limit - 1, u'x') + ellipsis;
}

void TestDocumentViews::spreadsheetShowsTheBeginningOfLongCells() {
    QFETCH(QString, cell);
    QFETCH(QString, shown);
    // Copied before the move, so the whole text can be compared with what the view kept.
    const QString whole = cell;
    SpreadsheetView view({SheetContent{QStringLiteral("Sheet 1"), {{std::move(cell)}}}});
    QCOMPARE(view.table()->item(0, 0)->text(), shown);
    // The view keeps the whole text; only what it shows is cut.
    QCOMPARE(view.sheets().first().rows.first().first(), whole);
}

// Indexes are zero-based in bijective base 26: 0 to 25 are A to Z, and 26 starts AA. Since 26 + 26
// * 26 = 702 names use up two letters, 701 is ZZ and 702 is AAA. XFD is 24 * 676 + 6 * 26 + 4 =
// 16384, so its index is 16383.
void TestDocumentViews::columnNames_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    QTest::newRow("A") << 0 << "A";
    QTest::newRow("Z") << 25 << "Z";
    QTest::newRow("AA") << 26 << "AA";
    QTest::newRow("AZ") << 51 << "AZ";
    QTest::newRow("BA") << 52 << "BA";
    QTest::newRow("ZZ") << 701 << "ZZ";
    QTest::newRow("AAA") << 702 << "AAA";
    QTest::newRow("XFD") << 16383 << "XFD";
}

void TestDocumentViews::columnNames() {
    QFETCH(int, index);
    QFETCH(QString, name);
    QCOMPARE(korvex::ui::columnName(index), name);
}

void TestDocumentViews::wordDocumentShowsItsStructure() {
    FileViewerDialog dialog(wordDocument(), QStringLiteral("plan.docx"));
    auto* view = dialog.findChild<WordDocumentView*>();
    QVERIFY(view != nullptr);
    QVERIFY(!view->accessibleName().isEmpty());
    // Read-only, no text interaction, no context menu and no undo together leave nothing to
    // select, copy or restore.
    QVERIFY(view->isReadOnly());
    QCOMPARE(view->textInteractionFlags(), Qt::NoTextInteraction);
    QCOMPARE(view->contextMenuPolicy(), Qt::NoContextMenu);
    QVERIFY(!view->isUndoRedoEnabled());

    QTextDocument* document = view->document();
    QTextBlock block = document->begin();
    QCOMPARE(block.text(), QStringLiteral("Secret plan"));
    // Heading1 is expected as heading level 1, drawn bold.
    QCOMPARE(block.blockFormat().headingLevel(), 1);
    QCOMPARE(block.charFormat().fontWeight(), int(QFont::Bold));

    // Numbered items share one list; the bullet is a list of its own.
    block = block.next();
    QCOMPARE(block.text(), QStringLiteral("one"));
    QTextList* numbered = block.textList();
    QVERIFY(numbered != nullptr);
    QCOMPARE(numbered->format().style(), QTextListFormat::ListDecimal);
    block = block.next();
    QCOMPARE(block.text(), QStringLiteral("two"));
    QCOMPARE(block.textList(), numbered);
    // itemText gives the marker the list draws for this block, so the second decimal item is
    // numbered 2.
    QCOMPARE(numbered->itemText(block), QStringLiteral("2."));
    block = block.next();
    QCOMPARE(block.text(), QStringLiteral("dot"));
    // numId 2 maps to the bullet definition, so dot gets a list of its own with disc bullets.
    QVERIFY(block.textList() != nullptr && block.textList() != numbered);
    QCOMPARE(block.textList()->format().style(), QTextListFormat::ListDisc);

    const QList<QTextTable*> tables = tablesOf(document);
    QCOMPARE(tables.size(), 1);
    QTextTable* table = tables.first();
    QCOMPARE(table->rows(), 2);
    QCOMPARE(table->columns(), 2);
    QStringList cells;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const QTextTableCell cell = table->cellAt(r, c);
            // Each cell's first block holds its single paragraph.
            cells << cell.firstCursorPosition().block().text();
        }
    }
    QCOMPARE(cells, QStringList({"k1", "v1", "k2", "v2"}));
    QCOMPARE(document->lastBlock().text(), QStringLiteral("closing"));
    // The paragraph after the table must not join the bulleted list.
    QVERIFY(document->lastBlock().textList() == nullptr);
}

void TestDocumentViews::wordDocumentOverwriteLeavesNoText() {
    // Each pass builds a new dialog. One calls overwriteContent, the other ends the dialog with
    // done(Accepted), and both must leave the same empty document.
    for (const char* how : {"on demand", "Close button"}) {
        FileViewerDialog dialog(wordDocument(), QStringLiteral("plan.docx"));
        auto* view = dialog.findChild<WordDocumentView*>();
        QVERIFY(view != nullptr);
        QVERIFY(view->toPlainText().contains(QLatin1String("Secret plan")));
        if (qstrcmp(how, "on demand") == 0)
            dialog.overwriteContent();
        else
            dialog.done(QDialog::Accepted);
        QTextDocument* document = view->document();
        QVERIFY2(document->isEmpty(), how);
        // An empty QTextDocument still holds one block with one character, its paragraph
        // separator, so 1 and 1 mean nothing else is left.
        QCOMPARE(document->characterCount(), 1);
        QCOMPARE(document->blockCount(), 1);
        QVERIFY(tablesOf(document).isEmpty());
        // A second call on an already emptied view must do no harm.
        dialog.overwriteContent(); // again: nothing to do
    }

    // The overwrite itself writes '0's over every block, table cells included, before the
    // view is emptied.
    auto extracted = korvex::doctext::extractWordDocument(wordDocument());
    QVERIFY(extracted);
    WordDocumentView view(std::move(*extracted));
    QVERIFY(extracted->blocks.isEmpty()); // taken over and zeroed
    QStringList seen;
    // Records the document's text at each change while it still has content. The last record is
    // the zero-filled state just before the view is emptied.
    connect(view.document(), &QTextDocument::contentsChange, &view, [&](int, int, int) {
        if (!view.document()->isEmpty())
            seen = view.document()->toPlainText().split(u'\n');
    });
    view.overwriteContent();
    QVERIFY(!seen.isEmpty());
    // The heading Secret plan has 11 characters, so its block reads as eleven zeros: the length is
    // kept while each character is replaced.
    QCOMPARE(seen.first(), QStringLiteral("00000000000"));
    // After splitting and joining, only zeros may remain, so no block, table cells included, kept
    // any character of its own.
    QVERIFY(!seen.join(QString()).contains(QRegularExpression(QStringLiteral("[^0\\n]"))));
}

// Overwriting a long document once cost as much as laying it out again: the layout that showed
// the document must hear of no change while the '0's are in place.
void TestDocumentViews::wordDocumentOverwriteDoesNotLayItOutAgain() {
    auto extracted = korvex::doctext::extractWordDocument(wordDocument());
    QVERIFY(extracted);
    WordDocumentView view(std::move(*extracted));
    view.resize(400, 300);
    view.show();
    // The view must be shown and exposed, so the document is really laid out before the overwrite.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QAbstractTextDocumentLayout* layout = view.document()->documentLayout();
    QVERIFY(view.document()->documentLayout()->documentSize().height() > 0);
    bool laidOutAgain = false;
    // A layout signal that arrives while the document still has content counts as a new layout.
    // Signals that come once it is empty are allowed.
    auto note = [&] { laidOutAgain = laidOutAgain || !view.document()->isEmpty(); };
    connect(layout, &QAbstractTextDocumentLayout::update, &view, note);
    connect(layout, &QAbstractTextDocumentLayout::updateBlock, &view, note);
    connect(layout, &QAbstractTextDocumentLayout::documentSizeChanged, &view, note);

    view.overwriteContent();
    QVERIFY(!laidOutAgain);
    QVERIFY(view.document()->isEmpty());
    // Emptied, the view lays its document out as before.
    QVERIFY(view.document()->documentLayout()->pageCount() >= 1);
}

void TestDocumentViews::wordDocumentTextIsNeverMarkup() {
    // Markup in the document's text stays text: no element, link or image is made of it.
    korvex::doctext::WordDocument content;
    korvex::doctext::WordParagraph paragraph;
    // Tags, an image element and an entity, all given as the paragraph's plain text.
    paragraph.text = QStringLiteral("<b>bold?</b> <img src=\"x\"> &amp;");
    content.blocks.append(paragraph);
    WordDocumentView view(std::move(content));
    QCOMPARE(view.toPlainText(), QStringLiteral("<b>bold?</b> <img src=\"x\"> &amp;"));
    // A bold first character would mean the b tags had been parsed as rich text.
    QVERIFY(view.document()->begin().charFormat().fontWeight() != int(QFont::Bold));
}

void TestDocumentViews::aDocumentCutShortSaysSo() {
    for (const bool truncated : {false, true}) {
        korvex::doctext::WordDocument content;
        korvex::doctext::WordParagraph paragraph;
        paragraph.text = QStringLiteral("first");
        content.blocks.append(paragraph);
        content.truncated = truncated;
        WordDocumentView view(std::move(content));
        // A truncated document gets one block after its content, telling the reader that part was
        // left out.
        QCOMPARE(view.document()->blockCount(), truncated ? 2 : 1);
        if (truncated)
            QVERIFY(view.document()->lastBlock().text().contains(QLatin1String("left out")));
    }
}

int main(int argc, char** argv) {
    // Widget tests need a QApplication, not a QCoreApplication, before any view is made.
    QApplication app(argc, argv);
    TestDocumentViews test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_documentviews.moc"
