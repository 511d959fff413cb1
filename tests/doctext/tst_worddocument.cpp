/*
 * Tests extractWordDocument by building small .docx archives in memory from hand-written
 * WordprocessingML, running the extractor and comparing a flattened text description of its blocks
 * with expected strings. The XML helpers compose paragraphs, styled paragraphs, list items and
 * tables, and docx() packs them with a fixed styles part and numbering part. describe() turns each
 * paragraph or table block into one "kind:text" string, so a whole document compares as a
 * QStringList. Data-driven rows cover heading, list and table recognition, text assembly, length
 * splitting and size bounds. A last test reads a file written by python-docx and is skipped when
 * that file cannot be produced.
 */
#include "ZipFixture.h"
#include "doctext/WordDocument.h"

#include <QtTest>

using namespace korvex::doctext;
using namespace korvex::test;

namespace {

// Shared by the document, styles and numbering roots, so that every w: and mc: prefix in the
// fragments resolves.
const QByteArray kNamespaces =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";

// The closing sectPr is section properties; no expected list contains a block for it, so the
// extractor must not turn it into a paragraph.
QByteArray bodyXml(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document " + kNamespaces + "><w:body>" +
           body + "<w:sectPr/></w:body></w:document>";
}

// xml:space="preserve" keeps leading and trailing spaces in the text; with no properties the pPr
// element is omitted entirely.
QByteArray para(const QByteArray& text, const QByteArray& properties = {}) {
    return "<w:p>" + (properties.isEmpty() ? QByteArray() : "<w:pPr>" + properties + "</w:pPr>") +
           "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

QByteArray styled(const QByteArray& text, const QByteArray& style) {
    return para(text, "<w:pStyle w:val=\"" + style + "\"/>");
}

// A numId of 0 or one that numbering.xml does not define goes through this same path; the
// "numbered and bulleted lists" row shows the results for both.
QByteArray listItem(const QByteArray& text, int numId, int level) {
    return para(text, "<w:numPr><w:ilvl w:val=\"" + QByteArray::number(level) +
                          "\"/><w:numId w:val=\"" + QByteArray::number(numId) + "\"/></w:numPr>");
}

// Each cell gets an empty tcPr followed by the raw XML given, so a cell can hold several
// paragraphs or a nested table.
QByteArray table(const QList<QList<QByteArray>>& rows) {
    QByteArray xml = "<w:tbl><w:tblPr/><w:tblGrid/>";
    for (const auto& row : rows) {
        xml += "<w:tr>";
        for (const QByteArray& cell : row)
            xml += "<w:tc><w:tcPr/>" + cell + "</w:tc>";
        xml += "</w:tr>";
    }
    return xml + "</w:tbl>";
}

// The heading chain resolves by name through basedOn: Custom → berschrift1 → name "heading 1", so
// "Based" is expected as h1. Outlined's outlineLvl 7 would mean level 8, and the expected
// "h6:Outline" shows that levels are capped at 6. ListBullet carries numId 2 in its own
// properties.
const QByteArray kStyles =
    "<?xml version=\"1.0\"?><w:styles " + kNamespaces +
    "><w:style w:type=\"paragraph\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
    // A heading known by its name only, as a localised Word writes it.
    "<w:style w:type=\"paragraph\" w:styleId=\"berschrift1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Custom\"><w:name w:val=\"Custom\"/>"
    "<w:basedOn w:val=\"berschrift1\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Outlined\"><w:name w:val=\"Outlined\"/>"
    "<w:pPr><w:outlineLvl w:val=\"7\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/>"
    "<w:pPr><w:numPr><w:numId w:val=\"2\"/></w:numPr></w:pPr></w:style>"
    // A loop of basedOn links ends.
    "<w:style w:type=\"paragraph\" w:styleId=\"LoopA\"><w:basedOn w:val=\"LoopB\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"LoopB\"><w:basedOn w:val=\"LoopA\"/></w:style>"
    "</w:styles>";

// numId 1 maps to abstractNum 0, with decimal, lowerLetter and upperRoman at levels 0 to 2. numId
// 2 maps to abstractNum 1, which defines only a bullet at level 0.
const QByteArray kNumbering =
    "<?xml version=\"1.0\"?><w:numbering " + kNamespaces +
    "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/>"
    "</w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"lowerLetter\"/></w:lvl><w:lvl w:ilvl=\"2\">"
    "<w:numFmt w:val=\"upperRoman\"/></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
    "</w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>";

// Each member is deflated. Without styles, only the document and content types are present, so
// name and basedOn lookups and numbering formats are unavailable.
QByteArray docx(const QByteArray& body, bool withStyles = true) {
    std::vector<ZipEntry> members{deflated("[Content_Types].xml", "<Types/>"),
                                  deflated("word/document.xml", bodyXml(body))};
    if (withStyles) {
        members.push_back(deflated("word/styles.xml", kStyles));
        members.push_back(deflated("word/numbering.xml", kNumbering));
    }
    return buildZip(members);
}

// Letter and roman markers are shown by their first symbol. The return after the switch covers a
// value that matches no enumerator.
QString markerName(ListMarker marker) {
    switch (marker) {
    case ListMarker::Bullet:
        return QStringLiteral("bullet");
    case ListMarker::Decimal:
        return QStringLiteral("decimal");
    case ListMarker::LowerLetter:
        return QStringLiteral("a");
    case ListMarker::UpperLetter:
        return QStringLiteral("A");
    case ListMarker::LowerRoman:
        return QStringLiteral("i");
    case ListMarker::UpperRoman:
        return QStringLiteral("I");
    }
    return {};
}

// "title:x", "h2:x", "list 1/0 decimal:x" (list id / level), "p:x", and tables as
// "table[a|b][c|d]" with a cell's paragraphs joined by '+'.
QString describe(const WordParagraph& p) {
    // A title takes precedence over any heading level. The list suffix is appended independently,
    // so a heading could also be shown as a list item, for example "h1 list 1/0 decimal:x".
    QString kind = QStringLiteral("p");
    if (p.title)
        kind = QStringLiteral("title");
    else if (p.headingLevel > 0)
        kind = QStringLiteral("h%1").arg(p.headingLevel);
    if (p.listLevel >= 0)
        kind += QStringLiteral(" list %1/%2 %3")
                    .arg(p.listId)
                    .arg(p.listLevel)
                    .arg(markerName(p.marker));
    return kind + u':' + p.text;
}

// Produces one entry per block. In a table cell, plain paragraphs contribute only their text,
// while headings and list items keep their full description, so "item" appears as "p list 1/0
// decimal:item".
QStringList describe(const WordDocument& document) {
    QStringList out;
    for (const WordBlock& block : document.blocks) {
        if (const auto* p = std::get_if<WordParagraph>(&block)) {
            out << describe(*p);
            continue;
        }
        QString text = QStringLiteral("table");
        // Any block that is not a paragraph is taken to be a table. std::get would throw
        // bad_variant_access if another alternative appeared.
        for (const auto& row : std::get<WordTable>(block).rows) {
            QStringList cells;
            for (const auto& cell : row) {
                QStringList paragraphs;
                for (const WordParagraph& p : cell)
                    paragraphs << (p.listLevel >= 0 || p.headingLevel > 0 ? describe(p) : p.text);
                cells << paragraphs.join(u'+');
            }
            text += u'[' + cells.join(u'|') + u']';
        }
        out << text;
    }
    return out;
}

} // namespace

class TestWordDocument : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void structure_data();
    void structure();
    void withoutStylesOrNumbering();
    void notWellFormedIsNoValue();
    void boundsCutTheDocumentShort_data();
    void boundsCutTheDocumentShort();
    void documentWrittenByPythonDocx();
};

void TestWordDocument::structure_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("expected");

    // "Six" uses the id "heading 6", which has no entry in styles.xml, yet it is expected as h6.
    // An outlineLvl of 9 means body text. The LoopA/LoopB cycle must terminate and yields a plain
    // paragraph, as does an unknown style.
    QTest::newRow("headings by style id, name, basedOn and outline level")
        << QByteArray(
               styled("T", "Title") + styled("One", "Heading1") + styled("Zwei", "berschrift1") +
               styled("Based", "Custom") + styled("Six", "heading 6") + styled("Nine", "Heading9") +
               styled("Outline", "Outlined") + para("Direct", "<w:outlineLvl w:val=\"1\"/>") +
               para("Body text outline", "<w:outlineLvl w:val=\"9\"/>") + styled("Loop", "LoopA") +
               styled("Unknown", "NoSuchStyle") + para("Plain"))
        << QStringList{"title:T",    "h1:One",    "h1:Zwei",
                       "h1:Based",   "h6:Six",    "h6:Nine",
                       "h6:Outline", "h2:Direct", "p:Body text outline",
                       "p:Loop",     "p:Unknown", "p:Plain"};
    // "by style" takes numId 2 from the ListBullet style. Unknown numId 7 falls back to a bullet,
    // and numId 0 means no list. Level 12 is clamped to 8, and abstractNum 1 has no level 8, so
    // that item is also a bullet.
    QTest::newRow("numbered and bulleted lists")
        << QByteArray(listItem("first", 1, 0) + listItem("nested", 1, 1) +
                      listItem("deeper", 1, 2) + listItem("second", 1, 0) +
                      styled("by style", "ListBullet") + listItem("unknown list", 7, 0) +
                      listItem("no list", 0, 0) + listItem("level clamped", 2, 12))
        << QStringList{"p list 1/0 decimal:first",
                       "p list 1/1 a:nested",
                       "p list 1/2 I:deeper",
                       "p list 1/0 decimal:second",
                       "p list 2/0 bullet:by style",
                       "p list 7/0 bullet:unknown list",
                       "p:no list",
                       "p list 2/8 bullet:level clamped"};
    QTest::newRow("a 2x2 table between paragraphs")
        << QByteArray(para("before") +
                      table({{para("a"), para("b")}, {para("c") + para("c2"), para("d")}}) +
                      para("after"))
        << QStringList{"p:before", "table[a|b][c+c2|d]", "p:after"};
    QTest::newRow("short rows, a list in a cell, a nested table flattened")
        << QByteArray(table({{para("a"), para("b"), para("c")},
                             {listItem("item", 1, 0) + table({{para("inner1"), para("inner2")}})}}))
        << QStringList{"table[a|b|c][p list 1/0 decimal:item+inner1+inner2]"};
    QTest::newRow("runs, tabs, breaks; tab stops are not tabs")
        << QByteArray("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                      "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r>"
                      "<w:r><w:t xml:space=\"preserve\"> d</w:t></w:r></w:p>")
        << QStringList{"p:a\tb\u2028c d"};
    // Only the current pStyle counts, not the one inside pPrChange. delText, instrText and
    // moveFrom content are dropped. From AlternateContent only Choice is read, and the text box
    // paragraph is appended after U+2028.
    QTest::newRow("deleted text, field codes, fallbacks and old properties left out")
        << QByteArray("<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/><w:pPrChange><w:pPr>"
                      "<w:pStyle w:val=\"Title\"/></w:pPr></w:pPrChange></w:pPr>"
                      "<w:r><w:t>kept</w:t></w:r><w:del><w:r><w:delText>gone</w:delText></w:r>"
                      "</w:del><w:r><w:instrText>PAGE</w:instrText></w:r><w:moveFrom><w:r>"
                      "<w:t>moved away</w:t></w:r></w:moveFrom><mc:AlternateContent><mc:Choice>"
                      "<w:r><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent>"
                      "</w:r></mc:Choice><mc:Fallback><w:r><w:t>box again</w:t></w:r>"
                      "</mc:Fallback></mc:AlternateContent></w:p>")
        << QStringList{"h2:kept\u2028box"};
    // Long paragraphs come in parts of kMaxWordParagraphLength characters, of the same kind.
    const qsizetype limit = kMaxWordParagraphLength;
    // Splitting example: a heading of 2 × limit + 2 characters becomes three h1 parts of limit,
    // limit and 2 characters.
    const QByteArray a(limit, 'a');
    const QString as(limit, u'a');
    QTest::newRow("a long heading in parts")
        << styled(a + QByteArray(limit, 'b') + "cc", "Heading1")
        << QStringList{"h1:" + as, "h1:" + QString(limit, u'b'), "h1:cc"};
    QTest::newRow("exactly the limit: one paragraph") << para(a) << QStringList{"p:" + as};
    // The first part is limit − 2 a's plus the first two b's. The remaining "bb" and the tab from
    // the third run form the second part.
    QTest::newRow("parts across runs") << QByteArray("<w:p><w:r><w:t>" + a.first(limit - 2) +
                                                     "</w:t></w:r><w:r><w:t>bbbb</w:t>"
                                                     "</w:r><w:r><w:tab/></w:r></w:p>")
                                       << QStringList{"p:" + as.first(limit - 2) + "bb", "p:bb\t"};
    // U+1F600 as its surrogate pair would straddle the limit: it starts the next part.
    QTest::newRow("a surrogate pair is not split")
        << para(a.first(limit - 1) + "\xF0\x9F\x98\x80z")
        << QStringList{"p:" + as.first(limit - 1), QStringLiteral("p:\U0001F600z")};
    // Only the first part keeps list membership. The overflow "b" is a plain paragraph, and the
    // following item is unaffected.
    QTest::newRow("a list item's rest is no item")
        << listItem(a + "b", 1, 0) + listItem("next", 1, 0)
        << QStringList{"p list 1/0 decimal:" + as, "p:b", "p list 1/0 decimal:next"};
    QTest::newRow("in a table cell")
        << table({{para(a + "b")}}) << QStringList{"table[" + as + "+b]"};
    // Element names without a prefix are still recognised, and an empty <p/> still yields a
    // paragraph with empty text.
    QTest::newRow("no prefix, empty paragraphs kept")
        << QByteArray("<p><pPr><pStyle val=\"Heading3\"/></pPr><r><t>x</t></r></p><p/>")
        << QStringList{"h3:x", "p:"};
}

// Every structure row must also leave the document unmarked as truncated.
void TestWordDocument::structure() {
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);
    const auto document = extractWordDocument(docx(body));
    QVERIFY(document);
    QVERIFY(!document->truncated);
    QCOMPARE(describe(*document), expected);
}

// Without styles.xml, "Zwei" loses its heading because only the id is known and the id is not a
// recognised heading id.
void TestWordDocument::withoutStylesOrNumbering() {
    // Style ids still tell headings; list items without numbering definitions are bulleted.
    const auto document = extractWordDocument(
        docx(styled("Head", "Heading2") + styled("Zwei", "berschrift1") + listItem("item", 1, 0),
             false));
    QVERIFY(document);
    QCOMPARE(describe(*document), QStringList({"h2:Head", "p:Zwei", "p list 1/0 bullet:item"}));
}

// Three failure cases are expected to yield no value: XML cut just after "<w:" inside the last
// text tag, bytes that are not an archive, and an archive without word/document.xml.
void TestWordDocument::notWellFormedIsNoValue() {
    const QByteArray whole = bodyXml(para("a") + para("b"));
    QVERIFY(!extractWordDocument(
        buildZip({deflated("word/document.xml", whole.left(whole.lastIndexOf("<w:t") + 3))})));
    QVERIFY(!extractWordDocument(QByteArray("not an archive")));
    QVERIFY(!extractWordDocument(buildZip({deflated("word/other.xml", whole)})));
}

void TestWordDocument::boundsCutTheDocumentShort_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qsizetype>("blocks");
    QTest::addColumn<bool>("truncated");
    // Empty paragraphs count toward kMaxWordParagraphs. The next two rows show that exactly the
    // limit is accepted and one more sets truncated and drops the excess.
    QTest::addColumn<QList<qsizetype>>("lastTable"); // rows, widest row; empty: no table

    const QByteArray empty = "<w:p/>";
    QTest::newRow("paragraphs at the limit")
        << empty.repeated(kMaxWordParagraphs) << qsizetype(kMaxWordParagraphs) << false
        << QList<qsizetype>();
    QTest::newRow("one paragraph beyond")
        << empty.repeated(kMaxWordParagraphs + 1) << qsizetype(kMaxWordParagraphs) << true
        << QList<qsizetype>();
    const QByteArray cell = "<w:tc><w:p/></w:tc>";
    // The oversized row is cut to kMaxWordTableCells cells, the table ends there, and the
    // paragraph after it is never read, so only one block remains.
    QTest::newRow("a row of one cell too many: the table ends before it")
        << "<w:tbl><w:tr>" + cell.repeated(kMaxWordTableCells + 1) + "</w:tr></w:tbl><w:p/>"
        << qsizetype(1) << true << QList<qsizetype>{1, kMaxWordTableCells};
    // 1000 rows of one cell and one row of 200: 200,200 positions, so only the rows that fit
    // at 200 wide are kept, and nothing after the table is read.
    QTest::newRow("a table charged as rows x widest row")
        << "<w:tbl>" + ("<w:tr>" + cell + "</w:tr>").repeated(1000) + "<w:tr>" +
               cell.repeated(200) + "</w:tr></w:tbl><w:p/>"
        << qsizetype(1) << true << QList<qsizetype>{kMaxWordTableCells / 200, 1};
    // Two tables of 5000 rows × 10 empty cells, followed by a paragraph, are expected to produce
    // three blocks with nothing truncated.
    QTest::newRow("tables within the limit together")
        << ("<w:tbl>" + ("<w:tr>" + QByteArray("<w:tc/>").repeated(10) + "</w:tr>").repeated(5000) +
            "</w:tbl>")
                   .repeated(2) +
               empty
        << qsizetype(3) << false << QList<qsizetype>();
}

// For each row, checks the block count and the truncated flag. When lastTable is given, it also
// checks that final table's row count and widest row.
void TestWordDocument::boundsCutTheDocumentShort() {
    QFETCH(QByteArray, body);
    QFETCH(qsizetype, blocks);
    QFETCH(bool, truncated);
    QFETCH(QList<qsizetype>, lastTable);
    // Stored: deflated, the repetition would compress beyond what an archive may claim.
    const auto document =
        extractWordDocument(buildZip({stored("word/document.xml", bodyXml(body))}));
    QVERIFY(document);
    QCOMPARE(document->blocks.size(), blocks);
    QCOMPARE(document->truncated, truncated);
    if (!lastTable.isEmpty()) {
        // lastTable is only given when the last block is a table, so std::get cannot throw here.
        const auto& rows = std::get<WordTable>(document->blocks.last()).rows;
        qsizetype widest = 0;
        for (const auto& row : rows)
            widest = std::max(widest, row.size());
        QCOMPARE((QList<qsizetype>{rows.size(), widest}), lastTable);
    }
}

// Builds a title (heading level 0), a level-1 heading, a body paragraph, two "List Number" items,
// one "List Bullet" item and a 2×2 table, then saves the document to sys.argv[1].
const char kRealDocument[] = R"(
import sys, docx
d = docx.Document()
d.add_heading('Report', 0)
d.add_heading('Findings', level=1)
d.add_paragraph('Intro text')
d.add_paragraph('first point', style='List Number')
d.add_paragraph('second point', style='List Number')
d.add_paragraph('a bullet', style='List Bullet')
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = 'k1'
t.cell(0, 1).text = 'v1'
t.cell(1, 0).text = 'k2'
t.cell(1, 1).text = 'v2'
d.save(sys.argv[1])
)";

// whyNot carries the reason the bytes could not be produced, and it becomes the skip message.
void TestWordDocument::documentWrittenByPythonDocx() {
    QString whyNot;
    const auto bytes =
        writtenByPython(QStringLiteral("docx"), QString::fromUtf8(kRealDocument), whyNot);
    if (!bytes)
        QSKIP(qPrintable(whyNot));
    const auto document = extractWordDocument(*bytes);
    QVERIFY(document);
    const QStringList seen = describe(*document);
    // Expects seven blocks: six paragraphs and one table. The list lines are only checked with
    // contains because their list ids depend on python-docx's template.
    QCOMPARE(seen.size(), 7);
    QCOMPARE(seen.at(0), QStringLiteral("title:Report"));
    QCOMPARE(seen.at(1), QStringLiteral("h1:Findings"));
    QCOMPARE(seen.at(2), QStringLiteral("p:Intro text"));
    // The list styles carry their numbering; python-docx's template numbers one list and
    // bullets the other.
    QVERIFY2(seen.at(3).contains(QLatin1String("decimal:first point")), qPrintable(seen.at(3)));
    QVERIFY2(seen.at(4).contains(QLatin1String("decimal:second point")), qPrintable(seen.at(4)));
    QVERIFY2(seen.at(5).contains(QLatin1String("bullet:a bullet")), qPrintable(seen.at(5)));
    QCOMPARE(seen.at(6), QStringLiteral("table[k1|v1][k2|v2]"));
}

QTEST_GUILESS_MAIN(TestWordDocument)
#include "tst_worddocument.moc"
