/*
 * Reads three parts of a spreadsheet archive: the workbook's sheet list, the workbook
 * relationships that map a sheet's relationship id to an archive member, and the styles part that
 * maps a cell style index to a number format code. readWorkbook gives each sheet's name and
 * relationship id, and readWorksheetTargets gives, by the same id, a lower-cased member key built
 * by resolveTarget, so a caller joins the two on the id. readCellStyles collects the style list
 * that formatCodeFor indexes to pick a custom or built-in format code.
 */
#include "doctext/WorkbookParts.h"

#include "doctext/CellFormat.h"

#include <QXmlStreamReader>

namespace korvex::doctext::detail {

namespace {

// The relationship id of a <sheet>: the attribute `id` in the relationships namespace, however
// it is prefixed.
QString relationshipId(const QXmlStreamAttributes& attributes) {
    for (const QXmlStreamAttribute& attribute : attributes) {
        // Requiring a namespace tells the relationship id apart from a plain unprefixed id
        // attribute.
        if (attribute.name() == u"id" && !attribute.namespaceUri().isEmpty())
            return attribute.value().toString();
    }
    return {};
}

bool isTrue(QStringView value) {
    // Case-sensitive: "TRUE" or "yes" count as false.
    return value == u"1" || value == u"true";
}

} // namespace

std::optional<WorkbookInfo> readWorkbook(const QByteArray& xml) {
    WorkbookInfo info;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = reader.name();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (name == u"sheet") {
            // A sheet without a name or relationship id is still listed, with an empty string in
            // its place.
            info.sheets.append(WorkbookSheet{attributes.value(QLatin1StringView("name")).toString(),
                                             relationshipId(attributes)});
        } else if (name == u"workbookPr") {
            info.date1904 = isTrue(attributes.value(QLatin1StringView("date1904")));
        }
    }
    // An XML error discards everything read, unlike readCellStyles, which keeps what it got.
    if (reader.hasError())
        return std::nullopt;
    return info;
}

QByteArray memberKey(QByteArrayView path) {
    QByteArray key = path.toByteArray();
    // ASCII letters only, e.g. "XL/Worksheets/Sheet1.xml" becomes "xl/worksheets/sheet1.xml";
    // bytes of multi-byte UTF-8 sequences stay as they are.
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return key;
}

// A target starting with '/' is taken from the archive root, any other from xl/; empty and "."
// segments are dropped and ".." removes the previous one, never going above the root. Example:
// "worksheets/../worksheets/Sheet2.xml" gives "xl/worksheets/sheet2.xml"; "../../a.xml" gives
// "a.xml".
QByteArray resolveTarget(QStringView target) {
    const QString path = target.startsWith(u'/') ? target.mid(1).toString()
                                                 : QStringLiteral("xl/") + target.toString();
    QStringList parts;
    for (const QString& part : path.split(u'/')) {
        if (part.isEmpty() || part == u".")
            continue;
        if (part == u"..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return memberKey(parts.join(u'/').toUtf8());
}

std::optional<QHash<QString, QByteArray>> readWorksheetTargets(const QByteArray& xml) {
    QHash<QString, QByteArray> targets;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement || reader.name() != u"Relationship")
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        // Transitional and strict documents name the type in different namespaces.
        if (!attributes.value(QLatin1StringView("Type")).endsWith(u"/worksheet"))
            continue;
        if (attributes.value(QLatin1StringView("TargetMode")) == u"External")
            continue;
        const QString id = attributes.value(QLatin1StringView("Id")).toString();
        // The first relationship with a given id is kept; external targets and non-worksheet types
        // never get here.
        if (!id.isEmpty() && !targets.contains(id))
            targets.insert(id, resolveTarget(attributes.value(QLatin1StringView("Target"))));
    }
    if (reader.hasError())
        return std::nullopt;
    return targets;
}

// Only xf elements that are direct children of cellXfs are collected, so list position equals the
// cell style index; xf entries of other lists are not. numFmt entries count only inside numFmts.
// An XML error just ends the loop.
CellStyles readCellStyles(const QByteArray& xml) {
    CellStyles styles;
    QXmlStreamReader reader(xml);
    int cellXfsDepth = 0;   // > 0 inside <cellXfs>
    bool inNumFmts = false; // differential formats carry numFmt elements of their own
    int depth = 0;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::EndElement) {
            if (reader.name() == u"cellXfs")
                cellXfsDepth = 0;
            else if (reader.name() == u"numFmts")
                inNumFmts = false;
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        const QStringView name = reader.name();
        if (name == u"cellXfs") {
            cellXfsDepth = depth;
        } else if (name == u"numFmts") {
            inNumFmts = true;
        } else if (name == u"xf" && cellXfsDepth > 0 && depth == cellXfsDepth + 1) {
            if (styles.numberFormatIds.size() < kMaxCellStyles) {
                bool ok = false;
                const int id = reader.attributes().value(QLatin1StringView("numFmtId")).toInt(&ok);
                // A missing or non-numeric numFmtId still takes a slot, as 0, so later indexes
                // stay aligned.
                styles.numberFormatIds.append(ok ? id : 0);
            }
        } else if (name == u"numFmt" && inNumFmts) {
            const QXmlStreamAttributes attributes = reader.attributes();
            bool ok = false;
            const int id = attributes.value(QLatin1StringView("numFmtId")).toInt(&ok);
            // A repeated id replaces the earlier code.
            if (ok && styles.customFormats.size() < kMaxCellStyles)
                styles.customFormats.insert(
                    id, attributes.value(QLatin1StringView("formatCode")).toString());
        }
    }
    return styles;
}

// A custom code beats a built-in one with the same id; an out-of-range index or an id known to
// neither gives "General". Example: index 2 holding id 164 returns customFormats[164].
QString formatCodeFor(const CellStyles& styles, qsizetype styleIndex) {
    if (styleIndex >= 0 && styleIndex < styles.numberFormatIds.size()) {
        const int id = styles.numberFormatIds.at(styleIndex);
        const auto custom = styles.customFormats.constFind(id);
        if (custom != styles.customFormats.cend())
            return *custom;
        QString builtIn = builtInNumberFormat(id);
        // A null result is taken as no built-in format for that id.
        if (!builtIn.isNull())
            return builtIn;
    }
    return QStringLiteral("General");
}

} // namespace korvex::doctext::detail
