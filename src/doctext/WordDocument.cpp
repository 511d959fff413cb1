/*
 * Turns a Word archive into a list of paragraph and table blocks for display. extractWordDocument
 * takes the body, styles and numbering members from the archive, builds a style map with
 * readStyles and a list-marker lookup with Numbering, then hands both to a BodyReader that walks
 * the body as a stream of start, end and text tokens. BodyReader keeps one paragraph and one
 * outermost table in progress, uses nesting counters to know where it is, and charges paragraphs
 * and table cells against the header's limits; reaching a limit sets truncated and ends the walk.
 * The extracted member bytes are zeroed once parsing is done or throws, and the document too when
 * it fails.
 */
#include "doctext/WordDocument.h"

#include "crypto/SecureWipe.h"
#include "doctext/TextStorage.h"
#include "doctext/ZipArchive.h"

#include <QHash>
#include <QXmlStreamReader>
#include <algorithm>

namespace korvex::doctext {

namespace {

// Member paths looked up in the archive; only the body is required, the other two may be absent.
constexpr char kBodyMember[] = "word/document.xml";
constexpr char kStylesMember[] = "word/styles.xml";
constexpr char kNumberingMember[] = "word/numbering.xml";
// Bounds the basedOn walk in applyStyle, so a cycle such as A based on B based on A stops after 16
// steps.
constexpr int kMaxStyleChain = 16;  // basedOn links followed
// Used both to ignore numFmt entries for deeper levels and to clamp a paragraph's list level.
constexpr int kMaxListLevel = 8;    // ilvl 0 to 8
constexpr int kMaxHeadingLevel = 6; // deeper outline levels show as level 6
// Styles and numbering definitions kept; more are ignored.
constexpr qsizetype kMaxDefinitions = 65536;

// Kept as a named constant so QStringView(&kLineBreak, 1) can point at it for breaks and nested
// paragraphs.
constexpr char16_t kLineBreak = u'\u2028';

// An attribute by its local name, whatever its prefix (w:val, val).
QStringView attribute(const QXmlStreamAttributes& attributes, QStringView name) {
    for (const QXmlStreamAttribute& a : attributes) {
        // Only the local name is compared and the first match wins, so the attribute's namespace
        // is never checked.
        if (a.name() == name)
            return a.value();
    }
    // A null view: toString gives an empty string and toInt reports failure, so a missing
    // attribute reads as empty or as the caller's fallback.
    return {};
}

int intAttribute(const QXmlStreamAttributes& attributes, QStringView name, int fallback) {
    bool ok = false;
    const int value = attribute(attributes, name).toInt(&ok);
    // The fallback covers both a missing attribute and a value that is not a decimal integer, e.g.
    // val="abc" gives -1 for every caller here.
    return ok ? value : fallback;
}

void wipeParagraphs(QList<WordParagraph>& paragraphs) {
    for (WordParagraph& paragraph : paragraphs)
        crypto::secureWipe(paragraph.text);
    paragraphs.clear();
}

void wipeTable(WordTable& table) {
    for (auto& row : table.rows) {
        for (auto& cell : row)
            wipeParagraphs(cell);
        row.clear();
    }
    table.rows.clear();
}

// Paragraph properties as written on a paragraph or in a style; -1 where not given.
struct ParagraphProperties {
    QString styleId;
    int outlineLevel = -1;
    int numId = -1;
    int listLevel = -1;
};

struct StyleDefinition {
    QString name;
    QString basedOn;
    ParagraphProperties properties;
};

// Reads paragraph properties from inside a pPr element; the caller has the reader there.
void readPropertyElement(QStringView name, const QXmlStreamAttributes& attributes,
                         ParagraphProperties& properties) {
    // Any other element is ignored; a missing or non-numeric val leaves the numeric fields at -1
    // and pStyle empty.
    if (name == u"pStyle")
        properties.styleId = attribute(attributes, u"val").toString();
    else if (name == u"outlineLvl")
        properties.outlineLevel = intAttribute(attributes, u"val", -1);
    else if (name == u"numId")
        properties.numId = intAttribute(attributes, u"val", -1);
    else if (name == u"ilvl")
        properties.listLevel = intAttribute(attributes, u"val", -1);
}

// One pass over styles.xml: a definition is built up between a style's start and end tags and
// stored on the end tag under its styleId. Styles without an id are dropped, a repeated id
// replaces the earlier one, and after kMaxDefinitions entries no more are stored. An XML error
// just ends the loop; styles finished before it are kept.
QHash<QString, StyleDefinition> readStyles(const QByteArray& xml) {
    QHash<QString, StyleDefinition> styles;
    QXmlStreamReader reader(xml);
    QString current; // the styleId being read
    StyleDefinition definition;
    bool inStyle = false;
    bool inProperties = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QStringView name = reader.name();
            const QXmlStreamAttributes attributes = reader.attributes();
            if (name == u"style") {
                inStyle = true;
                current = attribute(attributes, u"styleId").toString();
                // Reset so a property missing from this style is not taken from the previous one.
                definition = StyleDefinition{};
            } else if (!inStyle) {
                // Elements outside any style, such as the document defaults, are never read,
                // including their pPr.
                continue;
            } else if (name == u"name") {
                definition.name = attribute(attributes, u"val").toString();
            } else if (name == u"basedOn") {
                definition.basedOn = attribute(attributes, u"val").toString();
            } else if (name == u"pPr") {
                inProperties = true;
            } else if (inProperties) {
                readPropertyElement(name, attributes, definition.properties);
            }
        } else if (token == QXmlStreamReader::EndElement) {
            const QStringView name = reader.name();
            if (name == u"pPr") {
                inProperties = false;
            } else if (name == u"style" && inStyle) {
                inStyle = false;
                // Only paragraph-level children of pPr reach readPropertyElement; run properties
                // and other children of style are passed over because they match no branch.
                if (!current.isEmpty() && styles.size() < kMaxDefinitions)
                    styles.insert(current, definition);
            }
        }
    }
    return styles;
}

// Bullet for bullet, none and a missing format; the four letter and Roman forms map to their own
// markers; any other format, e.g. decimalZero, shows as Decimal.
ListMarker markerFor(QStringView format) {
    if (format == u"bullet" || format == u"none" || format.isEmpty())
        return ListMarker::Bullet;
    if (format == u"lowerLetter")
        return ListMarker::LowerLetter;
    if (format == u"upperLetter")
        return ListMarker::UpperLetter;
    if (format == u"lowerRoman")
        return ListMarker::LowerRoman;
    if (format == u"upperRoman")
        return ListMarker::UpperRoman;
    return ListMarker::Decimal;
}

// word/numbering.xml: each list (numId) points at an abstract definition, which gives a format
// per level.
class Numbering {
public:
    // Tracks the abstractNum, lvl and num being read; each end tag resets its id so a numFmt or
    // abstractNumId element found outside its parent is not recorded. formats_ maps (abstract id,
    // level) to a marker and lists_ maps a list's numId to its abstract id; marker joins the two.
    void read(const QByteArray& xml) {
        QXmlStreamReader reader(xml);
        int abstractId = -1;
        int level = -1;
        int numId = -1;
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            if (token == QXmlStreamReader::EndElement) {
                const QStringView name = reader.name();
                if (name == u"abstractNum")
                    abstractId = -1;
                else if (name == u"lvl")
                    level = -1;
                else if (name == u"num")
                    numId = -1;
                continue;
            }
            if (token != QXmlStreamReader::StartElement)
                continue;
            const QStringView name = reader.name();
            const QXmlStreamAttributes attributes = reader.attributes();
            if (name == u"abstractNum") {
                abstractId = intAttribute(attributes, u"abstractNumId", -1);
            } else if (name == u"lvl" && abstractId >= 0) {
                level = intAttribute(attributes, u"ilvl", -1);
            } else if (name == u"numFmt" && abstractId >= 0 && level >= 0 &&
                       level <= kMaxListLevel && formats_.size() < kMaxDefinitions) {
                formats_.insert(key(abstractId, level), markerFor(attribute(attributes, u"val")));
            } else if (name == u"num") {
                numId = intAttribute(attributes, u"numId", -1);
            } else if (name == u"abstractNumId" && numId >= 0 && lists_.size() < kMaxDefinitions) {
                lists_.insert(numId, intAttribute(attributes, u"val", -1));
            }
        }
    }

    // An unknown numId or a level without a numFmt falls back to Bullet. Example: numId 3 mapped
    // to abstract 1 at level 2 looks up key 18.
    ListMarker marker(int numId, int level) const {
        const auto list = lists_.constFind(numId);
        if (list == lists_.cend())
            return ListMarker::Bullet;
        return formats_.value(key(*list, level), ListMarker::Bullet);
    }

private:
    // Levels 0 to 8 stay below 16, so distinct pairs give distinct keys, e.g. (2, 3) gives 35;
    // qint64 keeps a large abstract id from overflowing int.
    static qint64 key(int abstractId, int level) { return qint64(abstractId) * 16 + level; }

    QHash<int, int> lists_;
    QHash<qint64, ListMarker> formats_;
};

// Heading level from a style id or name: "Heading3", "heading 3".
int headingFromName(QStringView name) {
    // Lower-casing and removing spaces lets "Heading 3", "heading3" and "Heading3" all reach
    // "heading3"; the digits start after the seven letters of "heading".
    QString folded = name.toString().toLower();
    folded.remove(u' ');
    if (!folded.startsWith(u"heading"))
        return 0;
    bool ok = false;
    const int level = QStringView(folded).mid(7).toInt(&ok);
    // Levels 7 to 9 show as 6; "heading10" or a bare "heading" gives 0, i.e. no heading.
    return ok && level >= 1 && level <= 9 ? std::min(level, kMaxHeadingLevel) : 0;
}

// Reads the body once; the style map and Numbering are held by reference and must outlive the
// reader.
class BodyReader {
public:
    BodyReader(const QHash<QString, StyleDefinition>& styles, const Numbering& numbering)
        : styles_(styles), numbering_(numbering) {}
    // Zeroes an open paragraph and table not yet moved into the document, as after an XML error or
    // a cut-short read.
    ~BodyReader() {
        detail::releaseText(paragraph_.text);
        wipeTable(table_);
    }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    // False on an XML error. The caller wipes `document` whatever the outcome.
    bool read(const QByteArray& xml, WordDocument& document) {
        QXmlStreamReader reader(xml);
        // Once a limit sets truncated, the rest of the body is never read.
        while (!reader.atEnd() && !document.truncated) {
            switch (reader.readNext()) {
            case QXmlStreamReader::StartElement:
                start(reader, document);
                break;
            case QXmlStreamReader::EndElement:
                end(reader.name(), document);
                break;
            case QXmlStreamReader::Characters:
                // Text counts only inside a t element of a paragraph, so deleted text and field
                // instructions, which use other elements, never reach the paragraph.
                if (inText_ && skipDepth_ == 0 && paragraphDepth_ > 0)
                    appendText(reader.text(), document);
                break;
            default:
                break;
            }
        }
        if (reader.hasError())
            return false; // what is held is wiped by the destructor
        // Cut short: what was read of an open table still shows; an open paragraph does not.
        if (tableDepth_ > 0)
            finishTable(document);
        return true;
    }

private:
    void start(const QXmlStreamReader& reader, WordDocument& document) {
        const QStringView name = reader.name();
        // Fallback copies of drawings repeat their text boxes; tracked changes carry the
        // properties and text as they were before.
        if (skipDepth_ > 0 || name == u"Fallback" || name == u"pPrChange" || name == u"moveFrom") {
            // While skipping, every nested start adds one and every end removes one, so skipping
            // stops exactly at the skipped element's own end tag.
            ++skipDepth_;
            return;
        }
        if (name == u"p") {
            // Depth 1 is an outer paragraph and starts afresh; deeper ones are text-box paragraphs
            // inside it.
            if (++paragraphDepth_ == 1) {
                paragraph_ = WordParagraph{};
                properties_ = ParagraphProperties{};
                continuation_ = false;
            } else if (!paragraph_.text.isEmpty()) {
                // A paragraph inside one (a text box) continues it on a new line.
                appendText(QStringView(&kLineBreak, 1), document);
            }
            return;
        }
        // Outside paragraphs only table structure matters; all other elements there are passed
        // over.
        if (paragraphDepth_ == 0) {
            tableStart(name, document);
            return;
        }
        if (name == u"pPr") {
            ++propertiesDepth_;
        } else if (propertiesDepth_ > 0) {
            // A nested paragraph's pPr is walked but ignored, so only the outer paragraph's own
            // properties apply.
            if (paragraphDepth_ == 1)
                readPropertyElement(name, reader.attributes(), properties_);
        } else if (name == u"t") {
            inText_ = true;
        } else if (name == u"tab" || name == u"ptab") {
            appendText(u"\t", document);
        } else if (name == u"br" || name == u"cr") {
            appendText(QStringView(&kLineBreak, 1), document);
        } else if (name == u"noBreakHyphen") {
            appendText(u"\u2011", document);
        }
    }

    void end(QStringView name, WordDocument& document) {
        if (skipDepth_ > 0) {
            --skipDepth_;
            return;
        }
        if (name == u"t") {
            inText_ = false;
        } else if (name == u"pPr" && propertiesDepth_ > 0) {
            --propertiesDepth_;
        } else if (name == u"p" && paragraphDepth_ > 0) {
            if (--paragraphDepth_ == 0)
                finishParagraph(document);
        } else if (name == u"tbl" && paragraphDepth_ == 0 && tableDepth_ > 0) {
            if (--tableDepth_ == 0)
                finishTable(document);
        }
    }

    // Only the outermost table has rows and cells of its own; a nested one adds its
    // paragraphs to the cell it sits in.
    void tableStart(QStringView name, WordDocument& document) {
        if (name == u"tbl") {
            ++tableDepth_;
            return;
        }
        // Rows and cells of nested tables are not stored, so their paragraphs land in the outer
        // table's last cell.
        if (tableDepth_ != 1)
            return;
        if (name == u"tr") {
            table_.rows.append(QList<QList<WordParagraph>>());
        } else if (name == u"tc") {
            if (table_.rows.isEmpty())
                table_.rows.append(QList<QList<WordParagraph>>());
            // Each cell stored is charged now; the padding of short rows when the table ends.
            if (cellsUsed_ + tableCellsStored_ + 1 > kMaxWordTableCells) {
                document.truncated = true;
                return;
            }
            ++tableCellsStored_;
            table_.rows.last().append(QList<WordParagraph>());
        }
    }

    // Adds text to the paragraph being read. A paragraph longer than kMaxWordParagraphLength
    // is stored as several, each full but the last, so that no block the view lays out grows
    // with the document.
    void appendText(QStringView text, WordDocument& document) {
        // appendBounded takes what fits; the rest starts a new part after the full one is stored.
        // Example: with 4000 characters held and 200 arriving, 96 are taken, the 4096-character
        // part is stored and the other 104 begin the next part. A take of 0 (a full part, or a
        // surrogate pair one short of the end) still stores and empties the part, so every round
        // makes progress.
        while (!text.isEmpty() && !document.truncated) {
            text =
                text.sliced(detail::appendBounded(paragraph_.text, text, kMaxWordParagraphLength));
            if (text.isEmpty())
                break;
            storeParagraph(document);
            continuation_ = true;
        }
    }

    void finishParagraph(WordDocument& document) {
        storeParagraph(document);
        continuation_ = false;
    }

    // Stores the paragraph read so far and starts paragraph_ afresh.
    void storeParagraph(WordDocument& document) {
        // Past the paragraph limit the text is zeroed and dropped and truncated stops the read.
        if (paragraphs_ >= kMaxWordParagraphs) {
            detail::releaseText(paragraph_.text);
            document.truncated = true;
            return;
        }
        ++paragraphs_;
        // properties_ stays unchanged across all parts of a long paragraph, so each part gets the
        // same heading and list settings.
        applyStyle();
        // The rest of a long paragraph is of the same kind, but a list item's rest is no item of
        // its own.
        if (continuation_)
            paragraph_.listLevel = -1;
        if (tableDepth_ > 0) {
            // A paragraph with no row or cell opened yet, as in a nested table before the outer
            // cell, gets a fresh cell charged against the cell limit like any other.
            if (table_.rows.isEmpty())
                table_.rows.append(QList<QList<WordParagraph>>());
            if (table_.rows.last().isEmpty()) {
                if (cellsUsed_ + tableCellsStored_ + 1 > kMaxWordTableCells) {
                    crypto::secureWipe(paragraph_.text);
                    document.truncated = true;
                    return;
                }
                ++tableCellsStored_;
                table_.rows.last().append(QList<WordParagraph>());
            }
            table_.rows.last().last().append(std::move(paragraph_));
        } else {
            document.blocks.append(std::move(paragraph_));
        }
        paragraph_ = WordParagraph{};
    }

    // A table is charged rows times its widest row, so short rows count as padded. Example: 3
    // rows, widest 4, and 99995 cells already used: 99995 + 12 exceeds 100000, so rows becomes 5 /
    // 4 = 1, the last two rows are zeroed and removed, and 4 cells are charged.
    void finishTable(WordDocument& document) {
        // The view lays a table out as rows x its widest row.
        qsizetype widest = 0;
        for (const auto& row : table_.rows)
            widest = std::max(widest, row.size());
        qsizetype rows = table_.rows.size();
        if (widest > 0 && cellsUsed_ + rows * widest > kMaxWordTableCells) {
            rows = (kMaxWordTableCells - cellsUsed_) / widest;
            while (table_.rows.size() > rows) {
                for (auto& cell : table_.rows.last())
                    wipeParagraphs(cell);
                table_.rows.removeLast();
            }
            document.truncated = true;
        }
        // Charged with the kept rows; a table with no cells in any row charges nothing and is
        // dropped below.
        cellsUsed_ += rows * widest;
        tableCellsStored_ = 0;
        // Also closes any nested levels still open when called from read after the walk was cut
        // short.
        tableDepth_ = 0;
        if (!table_.rows.isEmpty() && widest > 0)
            document.blocks.append(std::move(table_));
        else
            wipeTable(table_);
        // Resets the moved-from member so the next table starts empty.
        table_ = WordTable{};
    }

    // Heading and list from the paragraph's own properties, then from its style and the styles
    // that one is based on.
    void applyStyle() {
        int outline = properties_.outlineLevel;
        int numId = properties_.numId;
        int level = properties_.listLevel;
        int heading = 0;
        bool title = false;
        QString id = properties_.styleId;
        auto known = [&](QStringView name) {
            // Heading and title come from the first name in the chain that matches either.
            if (heading != 0 || title)
                return;
            title = name.compare(u"Title", Qt::CaseInsensitive) == 0;
            heading = headingFromName(name);
        };
        for (int depth = 0; depth < kMaxStyleChain && !id.isEmpty(); ++depth) {
            known(id);
            const auto style = styles_.constFind(id);
            if (style == styles_.cend())
                break;
            known(style->name);
            if (outline < 0)
                outline = style->properties.outlineLevel;
            if (numId < 0)
                numId = style->properties.numId;
            if (level < 0)
                level = style->properties.listLevel;
            id = style->basedOn;
        }
        paragraph_.title = title;
        // Outline levels 0 to 8 become headings 1 to 6: 0 gives 1, 4 gives 5, 7 gives 6; larger
        // values give no heading.
        if (heading == 0 && !title && outline >= 0 && outline <= 8)
            heading = std::min(outline + 1, kMaxHeadingLevel);
        // A title never also carries a heading level.
        paragraph_.headingLevel = title ? 0 : heading;
        // Only a positive numId makes a list item, so numId 0 means none; a missing ilvl (-1)
        // clamps to level 0.
        if (numId > 0) {
            paragraph_.listLevel = std::clamp(level, 0, kMaxListLevel);
            paragraph_.listId = numId;
            paragraph_.marker = numbering_.marker(numId, paragraph_.listLevel);
        }
    }

    const QHash<QString, StyleDefinition>& styles_;
    const Numbering& numbering_;
    WordParagraph paragraph_;
    ParagraphProperties properties_;
    WordTable table_;
    // Open elements inside a skipped Fallback, pPrChange or moveFrom, that one included.
    int skipDepth_ = 0;
    // Open p elements; above 1 inside a text box.
    int paragraphDepth_ = 0;
    int propertiesDepth_ = 0;
    // Open tbl elements outside paragraphs; 1 is the outermost table.
    int tableDepth_ = 0;
    bool inText_ = false;
    bool continuation_ = false; // paragraph_ goes on from a part already stored
    // Stored paragraph parts across the whole document, cells included.
    qsizetype paragraphs_ = 0;
    qsizetype cellsUsed_ = 0;        // by the tables finished
    qsizetype tableCellsStored_ = 0; // by the table being read
};

} // namespace

void wipeWordDocument(WordDocument& document) {
    for (WordBlock& block : document.blocks) {
        if (auto* paragraph = std::get_if<WordParagraph>(&block))
            crypto::secureWipe(paragraph->text);
        else
            wipeTable(std::get<WordTable>(block));
    }
    document.blocks.clear();
}

std::optional<WordDocument> extractWordDocument(QByteArrayView bytes) {
    std::optional<QByteArray> body;
    std::optional<QByteArray> stylesXml;
    std::optional<QByteArray> numberingXml;
    // Zeroes whichever members were extracted; members never found stay empty optionals and are
    // skipped.
    auto wipeParts = [&] {
        for (std::optional<QByteArray>* part : {&body, &stylesXml, &numberingXml}) {
            if (*part)
                crypto::secureWipe(**part);
        }
    };
    WordDocument document;
    bool wellFormed = false;
    try {
        {
            auto archive = ZipArchive::open(bytes);
            if (!archive)
                return std::nullopt;
            body = extractZipMember(*archive, kBodyMember, nullptr);
            if (!body)
                return std::nullopt;
            stylesXml = extractZipMember(*archive, kStylesMember, nullptr);
            // Either member may be missing; parsing then goes on with empty styles or numbering.
            numberingXml = extractZipMember(*archive, kNumberingMember, nullptr);
        }
        QHash<QString, StyleDefinition> styles;
        if (stylesXml)
            styles = readStyles(*stylesXml);
        Numbering numbering;
        if (numberingXml)
            numbering.read(*numberingXml);
        BodyReader reader(styles, numbering);
        // A truncated read still counts as well-formed; only an XML error in the body makes it
        // fail.
        wellFormed = reader.read(*body, document);
    } catch (...) {
        // Out of memory part way: the parts and the text read so far are as secret as the whole.
        wipeParts();
        wipeWordDocument(document);
        throw;
    }
    // The raw XML is zeroed on success as well, since only the parsed document is returned.
    wipeParts();
    if (!wellFormed) {
        wipeWordDocument(document);
        return std::nullopt;
    }
    return document;
}

} // namespace korvex::doctext
