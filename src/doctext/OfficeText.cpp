#include "doctext/OfficeText.h"

#include "crypto/SecureWipe.h"
#include "doctext/CellFormat.h"
#include "doctext/TextStorage.h"
#include "doctext/WorkbookParts.h"
#include "doctext/ZipArchive.h"

#include <QHash>
#include <QSet>
#include <QXmlStreamReader>
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace korvex::doctext {

namespace {

constexpr char kWordBodyMember[] = "word/document.xml";
constexpr char kSharedStringsMember[] = "xl/sharedStrings.xml";
constexpr char kWorkbookMember[] = "xl/workbook.xml";
constexpr char kWorkbookRelsMember[] = "xl/_rels/workbook.xml.rels";
constexpr char kStylesMember[] = "xl/styles.xml";
constexpr QByteArrayView kSheetPrefix = "xl/worksheets/sheet";
constexpr QByteArrayView kSheetSuffix = ".xml";

using detail::releaseText;

void releaseRows(QList<QStringList>& rows) {
    for (QStringList& row : rows) {
        for (QString& cell : row)
            releaseText(cell);
        row.clear();
    }
    rows.clear();
}

bool readWordBody(const QByteArray& xml, QString& text) {
    // Grown through a buffer of its own each time, the old one zeroed.
    auto add = [&text](QStringView more) {
        detail::appendBounded(text, more, std::numeric_limits<qsizetype>::max());
    };
    QXmlStreamReader reader(xml);
    bool inText = false;
    bool seenParagraph = false;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            const QStringView name = reader.name();
            if (name == u"p") {
                if (seenParagraph)
                    add(u"\n");
                seenParagraph = true;
            } else if (name == u"t") {
                inText = true;
            } else if (name == u"tab") {
                add(u"\t");
            } else if (name == u"br" || name == u"cr") {
                add(u"\n");
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            if (reader.name() == u"t")
                inText = false;
            break;
        case QXmlStreamReader::Characters:
            if (inText)
                add(reader.text());
            break;
        default:
            break;
        }
    }
    return !reader.hasError();
}

// Each item is the concatenation of every `t` inside its `si`, so rich-text and phonetic runs
// both count. An XML error, or an item beyond kMaxSharedStrings, ends the list. Items go into
// the caller's list, so that on running out of memory the caller still holds (and wipes) those
// read before.
void readSharedStrings(const QByteArray& xml, QStringList& items) {
    QString current;
    bool inItem = false;
    bool inText = false;
    QXmlStreamReader reader(xml);
    try {
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            if (token == QXmlStreamReader::StartElement) {
                const QStringView name = reader.name();
                if (name == u"si") {
                    inItem = true;
                    releaseText(current);
                } else if (name == u"t" && inItem) {
                    inText = true;
                }
            } else if (token == QXmlStreamReader::EndElement) {
                const QStringView name = reader.name();
                if (name == u"si") {
                    if (items.size() >= kMaxSharedStrings)
                        break;
                    items.append(current);
                    releaseText(current);
                    inItem = false;
                } else if (name == u"t") {
                    inText = false;
                }
            } else if (token == QXmlStreamReader::Characters && inText) {
                // A cell shows no more than kMaxCellLength characters of it.
                detail::appendBounded(current, reader.text(), kMaxCellLength);
            }
        }
    } catch (...) {
        releaseText(current);
        throw;
    }
    releaseText(current);
}

// The column index of a cell reference such as "AB12": letters up to the first digit, other
// characters skipped. -1 when the cell is to be dropped: no letter (an empty reference
// included), more than three, or a column beyond XFD.
int columnIndex(QStringView reference) {
    int letters = 0;
    int column = 0;
    for (const QChar ch : reference) {
        const char16_t c = ch.unicode();
        if (c >= u'0' && c <= u'9')
            break;
        const bool upper = c >= u'A' && c <= u'Z';
        const bool lower = c >= u'a' && c <= u'z';
        if (!upper && !lower)
            continue;
        if (++letters > kMaxReferenceLetters)
            return -1;
        column = column * 26 + ((upper ? c : c - (u'a' - u'A')) - 64);
    }
    const int index = column - 1;
    return index < 0 || index > kMaxColumnIndex ? -1 : index;
}

// The viewer shows a sheet as a table as wide as its widest row, so what a sheet costs is that
// rectangle: rows x width, the width being the widest row read so far and at least one. A new
// row costs the current width; a cell beyond it widens every row read so far, the new one
// included.
static_assert(kMaxWorkbookCells <= std::numeric_limits<std::int64_t>::max() / (kMaxColumnIndex + 1),
              "rows x width must fit: a row costs at least one, a width is at most XFD");

class SheetReader {
public:
    SheetReader(const QStringList& sharedStrings, const detail::CellStyles& styles, bool date1904,
                std::int64_t& cellAllowance)
        : sharedStrings_(sharedStrings), styles_(styles), date1904_(date1904),
          allowance_(cellAllowance) {}
    ~SheetReader() { releaseText(valueText_); }
    SheetReader(const SheetReader&) = delete;
    SheetReader& operator=(const SheetReader&) = delete;

    // Reads rows into `sheet` until the end, an XML error, or the cell allowance running out;
    // false in the last case.
    bool read(const QByteArray& xml, SheetData& sheet) {
        QXmlStreamReader reader(xml);
        bool withinAllowance = true;
        while (withinAllowance && !reader.atEnd()) {
            switch (reader.readNext()) {
            case QXmlStreamReader::StartElement:
                withinAllowance = startElement(reader, sheet);
                break;
            case QXmlStreamReader::EndElement: {
                const QStringView name = reader.name();
                if (name == u"v")
                    inValue_ = false;
                else if (name == u"t")
                    inInlineText_ = false;
                else if (name == u"c" && currentRow_ >= 0)
                    withinAllowance = storeCell(sheet.rows);
                break;
            }
            case QXmlStreamReader::Characters:
                if (inValue_ || inInlineText_)
                    detail::appendBounded(valueText_, reader.text(), kMaxCellLength);
                break;
            default:
                break;
            }
        }
        return withinAllowance;
    }

private:
    bool startElement(const QXmlStreamReader& reader, SheetData& sheet) {
        const QStringView name = reader.name();
        if (name == u"row") {
            // Row i of the list is the sheet's row i + 1: the rows the file leaves out become
            // empty rows. A row without a number follows the one before; a row numbered again
            // (or out of order) adds its cells to the row already there. The row is an index,
            // not a pointer, because appending rows moves them. A number is clamped to one
            // below the first row and one beyond the last: both are dropped all the same, and
            // the rows without a number after it count on from there without overflowing.
            bool ok = false;
            const qlonglong number =
                reader.attributes().value(QLatin1StringView("r")).toLongLong(&ok, 10);
            lastRowNumber_ = ok ? std::clamp<qlonglong>(number, 0, qlonglong{kMaxRowNumber} + 1)
                                : lastRowNumber_ + 1;
            lastColumn_ = -1;
            if (lastRowNumber_ < 1 || lastRowNumber_ > kMaxRowNumber) {
                currentRow_ = -1;
                return true;
            }
            const qsizetype index = static_cast<qsizetype>(lastRowNumber_ - 1);
            if (index >= sheet.rows.size()) {
                // At most kMaxRowNumber rows, each of at most kMaxColumnIndex + 1: no overflow.
                const std::int64_t added = std::int64_t{index + 1 - sheet.rows.size()} * width_;
                if (added > allowance_)
                    return false;
                allowance_ -= added;
                sheet.rows.resize(index + 1);
            }
            currentRow_ = index;
        } else if (name == u"c") {
            const QXmlStreamAttributes attributes = reader.attributes();
            cellType_ = attributes.value(QLatin1StringView("t")).toString();
            bool ok = false;
            styleIndex_ = attributes.value(QLatin1StringView("s")).toLongLong(&ok, 10);
            if (!ok)
                styleIndex_ = -1;
            // The reference is optional: a cell without one follows the cell before it in its
            // row, the first one of a row being in column A. A cell whose reference cannot be
            // read is dropped and leaves the position where it was.
            if (attributes.hasAttribute(QLatin1StringView("r")))
                cellColumn_ = columnIndex(attributes.value(QLatin1StringView("r")));
            else
                cellColumn_ = lastColumn_ < kMaxColumnIndex ? lastColumn_ + 1 : -1;
            if (cellColumn_ >= 0)
                lastColumn_ = cellColumn_;
            releaseText(valueText_);
        } else if (name == u"v") {
            inValue_ = true;
        } else if (name == u"t" && cellType_ == u"inlineStr") {
            inInlineText_ = true;
        }
        return true;
    }

    // The cell's text as the workbook shows it.
    QString cellValue() const {
        if (cellType_ == u"s") {
            bool ok = false;
            const qlonglong index = valueText_.toLongLong(&ok, 10);
            if (ok && index >= 0 && index < sharedStrings_.size())
                return sharedStrings_.at(static_cast<qsizetype>(index));
            return {};
        }
        if (valueText_.isEmpty())
            return {};
        if (cellType_ == u"b") {
            if (valueText_ == u"1")
                return QStringLiteral("TRUE");
            if (valueText_ == u"0")
                return QStringLiteral("FALSE");
            return valueText_;
        }
        // Numbers (no type, or "n") go through the style's number format; texts ("str",
        // "inlineStr"), errors ("e") and ISO dates ("d") are shown as stored.
        if (cellType_.isEmpty() || cellType_ == u"n")
            return formatCellValue(valueText_, detail::formatCodeFor(styles_, styleIndex_),
                                   date1904_);
        return valueText_;
    }

    bool storeCell(QList<QStringList>& rows) {
        const int column = cellColumn_;
        if (column < 0)
            return true;
        QString value = cellValue();
        if (value.isEmpty())
            return true;
        // As long as spreadsheet programs let a cell be; a number format can make a value
        // longer than what was stored.
        detail::limitText(value, kMaxCellLength);
        if (!widenTo(column + 1, rows.size())) {
            releaseText(value);
            return false;
        }
        QStringList& row = rows[currentRow_];
        if (row.size() <= column)
            row.resize(column + 1);
        releaseText(row[column]);
        row[column] = std::move(value);
        return true;
    }

    bool widenTo(qsizetype width, qsizetype rowCount) {
        if (width <= width_)
            return true;
        // rowCount <= kMaxWorkbookCells, width - width_ <= kMaxColumnIndex: see the assertion.
        const std::int64_t added = std::int64_t{rowCount} * (width - width_);
        if (added > allowance_)
            return false;
        allowance_ -= added;
        width_ = width;
        return true;
    }

    const QStringList& sharedStrings_;
    const detail::CellStyles& styles_;
    bool date1904_ = false;
    std::int64_t& allowance_;
    qsizetype width_ = 1;
    QString cellType_;
    int cellColumn_ = -1;
    int lastColumn_ = -1; // of the cell before in the current row
    QString valueText_;
    qlonglong styleIndex_ = -1;
    qlonglong lastRowNumber_ = 0;
    bool inValue_ = false;
    bool inInlineText_ = false;
    qsizetype currentRow_ = -1;
};

struct SheetMember {
    int number = 0;
    QByteArray name;
    std::uint64_t index = 0;
    QString title;
};

std::optional<SheetMember> sheetMember(const ZipMemberInfo& info, std::uint64_t index) {
    const QByteArray& name = info.name;
    if (name.size() < kSheetPrefix.size() + kSheetSuffix.size() || !name.startsWith(kSheetPrefix) ||
        !name.endsWith(kSheetSuffix))
        return std::nullopt;
    const QByteArray digits =
        name.mid(kSheetPrefix.size(), name.size() - kSheetPrefix.size() - kSheetSuffix.size());
    bool ok = false;
    const int number = digits.toInt(&ok, 10);
    return SheetMember{ok ? number : 0, name, index, {}};
}

// What the workbook's own parts say: its sheets in order (empty when the list cannot be read
// or names no worksheet that is there), the date system and the cell styles.
struct WorkbookLayout {
    std::vector<SheetMember> sheets;
    bool date1904 = false;
    detail::CellStyles styles;
};

// Extracts a part against the budget and hands it to parse; the part is zeroed afterwards,
// also when parsing runs out of memory.
template <typename Parse>
void readPart(ZipArchive& archive, const char* name, std::uint64_t& budget, Parse parse) {
    std::optional<QByteArray> xml = extractZipMember(archive, name, &budget);
    if (!xml)
        return;
    try {
        parse(*xml);
    } catch (...) {
        crypto::secureWipe(*xml);
        throw;
    }
    crypto::secureWipe(*xml);
}

void releaseNames(std::vector<SheetMember>& members) {
    for (SheetMember& member : members)
        releaseText(member.title);
}

// The sheet names are document content: every part is zeroed once read, and so is every name
// not handed on in the result.
WorkbookLayout readWorkbookLayout(ZipArchive& archive,
                                  const QHash<QByteArray, std::uint64_t>& memberByKey,
                                  std::uint64_t& budget) {
    WorkbookLayout layout;
    std::optional<detail::WorkbookInfo> workbook;
    std::optional<QHash<QString, QByteArray>> targets;
    auto releaseWorkbook = [&] {
        if (workbook) {
            for (detail::WorkbookSheet& sheet : workbook->sheets)
                releaseText(sheet.name);
        }
    };
    try {
        readPart(archive, kWorkbookMember, budget,
                 [&](const QByteArray& xml) { workbook = detail::readWorkbook(xml); });
        readPart(archive, kWorkbookRelsMember, budget,
                 [&](const QByteArray& xml) { targets = detail::readWorksheetTargets(xml); });
        readPart(archive, kStylesMember, budget,
                 [&](const QByteArray& xml) { layout.styles = detail::readCellStyles(xml); });
        if (workbook && targets) {
            QSet<std::uint64_t> taken;
            for (detail::WorkbookSheet& sheet : workbook->sheets) {
                const auto target = targets->constFind(sheet.relationshipId);
                if (target == targets->cend())
                    continue;
                const auto member = memberByKey.constFind(*target);
                if (member == memberByKey.cend() || taken.contains(*member))
                    continue;
                taken.insert(*member);
                layout.sheets.push_back(SheetMember{0, *target, *member, sheet.name});
            }
        }
    } catch (...) {
        releaseWorkbook();
        releaseNames(layout.sheets);
        throw;
    }
    // The names in the result share their text with those in the workbook's list: letting go
    // of the list leaves the result the only holder, so that its wipe reaches the text.
    releaseWorkbook();
    if (workbook)
        layout.date1904 = workbook->date1904;
    return layout;
}

} // namespace

std::optional<QString> extractWordText(QByteArrayView bytes) {
    std::optional<QByteArray> body;
    {
        auto archive = ZipArchive::open(bytes);
        if (!archive)
            return std::nullopt;
        body = extractZipMember(*archive, kWordBodyMember, nullptr);
    }
    if (!body)
        return std::nullopt;
    QString text;
    bool wellFormed = false;
    try {
        wellFormed = readWordBody(*body, text);
    } catch (...) {
        // Out of memory part way: the text read so far is as secret as the whole.
        crypto::secureWipe(*body);
        crypto::secureWipe(text);
        throw;
    }
    crypto::secureWipe(*body);
    if (!wellFormed) {
        crypto::secureWipe(text);
        return std::nullopt;
    }
    return text;
}

std::optional<QList<SheetData>> extractSpreadsheet(QByteArrayView bytes) {
    auto archive = ZipArchive::open(bytes);
    if (!archive)
        return std::nullopt;
    // Counted first: an archive refused for its size is not inflated at all.
    const std::uint64_t memberCount = archive->memberCount();
    if (memberCount > kMaxWorkbookMembers)
        return std::nullopt;

    // One pass over the members: every name for the workbook's sheet list to find its members
    // by (ignoring case, as member lookups do; the first of equal names wins), and the members
    // named like worksheets in case that list cannot be read.
    QHash<QByteArray, std::uint64_t> memberByKey;
    std::vector<SheetMember> numbered;
    for (std::uint64_t index = 0; index < memberCount; ++index) {
        if (const auto info = archive->memberInfo(index)) {
            QByteArray key = detail::memberKey(info->name);
            if (!memberByKey.contains(key))
                memberByKey.insert(std::move(key), index);
            if (auto member = sheetMember(*info, index))
                numbered.push_back(std::move(*member));
        }
    }

    std::uint64_t partsBudget = kWorkbookPartsBudget;
    WorkbookLayout layout = readWorkbookLayout(*archive, memberByKey, partsBudget);
    std::vector<SheetMember> members = std::move(layout.sheets);
    if (members.empty()) {
        std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
            return a.number != b.number ? a.number < b.number : a.name < b.name;
        });
        members = std::move(numbered);
        for (SheetMember& member : members)
            member.title = QStringLiteral("Sheet %1").arg(member.number);
    }
    if (static_cast<qsizetype>(members.size()) > kMaxWorkbookSheets)
        members.resize(static_cast<std::size_t>(kMaxWorkbookSheets));

    std::uint64_t budget = kWorkbookBudget;
    QStringList sharedStrings;
    QList<SheetData> sheets;
    std::optional<QByteArray> xml;
    try {
        xml = extractZipMember(*archive, kSharedStringsMember, &budget);
        if (xml) {
            readSharedStrings(*xml, sharedStrings);
            crypto::secureWipe(*xml);
        }

        // Sheets are extracted by index rather than looked up by name again: a name lookup that
        // ignores case scans every member, which for many sheets would cost quadratic time, and
        // an index also reads exactly the member that was listed when names repeat. Each sheet
        // is read in place at the end of the list, so that running out of memory part way
        // leaves every cell read so far where the wipe below finds it.
        std::int64_t cellAllowance = kMaxWorkbookCells;
        for (SheetMember& member : members) {
            xml = extractZipMember(*archive, member.index, &budget);
            if (!xml)
                continue;
            sheets.append(SheetData{std::move(member.title), {}});
            const bool withinAllowance =
                SheetReader(sharedStrings, layout.styles, layout.date1904, cellAllowance)
                    .read(*xml, sheets.last());
            crypto::secureWipe(*xml);
            if (!withinAllowance)
                break;
        }
    } catch (...) {
        if (xml)
            crypto::secureWipe(*xml);
        for (SheetData& sheet : sheets) {
            releaseText(sheet.title);
            releaseRows(sheet.rows);
        }
        for (QString& text : sharedStrings)
            releaseText(text);
        releaseNames(members);
        throw;
    }
    archive->close();
    for (QString& text : sharedStrings)
        releaseText(text);
    releaseNames(members);

    if (sheets.isEmpty())
        return std::nullopt;
    return sheets;
}

} // namespace korvex::doctext
