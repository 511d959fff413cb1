/*
 * Renders a spreadsheet cell's stored value through a number format code, the way a spreadsheet
 * would show it. formatCellValue parses the stored text as a double and splits the code at ';'
 * with splitSections. It tokenizes each part with parseSection (parseBracket handles the [..]
 * parts), picks a section by the value's sign, and hands it to the text, date (appendDate with
 * calendarDay) or number (appendNumber with roundedDigits and appendGeneral) renderer. If a
 * renderer returns false, if any section carries a condition, or if the code is too long, the
 * value falls back to General. Digit strings that hold the value live in Scratch or are wiped with
 * secureWipe once used.
 */
#include "doctext/CellFormat.h"

#include "crypto/SecureWipe.h"

#include <QDate>
#include <QList>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace korvex::doctext {

namespace {

// Codes longer than this are never split or parsed; formatCellValue then shows the value as
// General.
constexpr qsizetype kMaxFormatCodeLength = 255;

// A scratch text holding (part of) a cell's value, zeroed when it goes.
class Scratch {
public:
    // Reserving up front lets a typical digit string grow without reallocating, which would leave
    // an earlier buffer holding the value behind, unzeroed.
    Scratch() { text.reserve(64); }
    ~Scratch() { crypto::secureWipe(text); }
    // Each Scratch wipes only its own text, so a copy would be one more holder of the value;
    // copying is therefore deleted.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string text;
};

// Token kinds made by parseSection. Month tokens are turned into Minute later, by appendDate, once
// the neighbouring tokens are known.
enum class Kind {
    Literal,
    Digit,    // 0 # ?
    Point,    // .
    Comma,    // ,
    Percent,  // %
    Exponent, // E+ E-
    General,  // General
    At,       // @
    Year,
    Month, // becomes Minute when it follows an hour or precedes a second
    Minute,
    Day,
    Hour,
    Second,
    AmPm,
    Elapsed, // [h] [m] [s]
};

// One lexical unit of a section. For AmPm, count is 5 or 3 (the length of "AM/PM" or "A/P"). For
// Elapsed, count is the number of letters inside the brackets, which sets the padding width.
struct Token {
    Kind kind = Kind::Literal;
    QString text;      // Literal: the text; AmPm: as written; Elapsed: "h", "m" or "s"
    int count = 1;     // letters in a date or time token
    char16_t mark = 0; // Digit: '0', '#' or '?'; Exponent: '+' or '-'
};

// One ';'-separated part of a format code, as tokens, plus two flags that make the renderers step
// aside.
struct Section {
    QList<Token> tokens;
    bool condition = false; // [>100] and the like: not shown by this reader
    bool slash = false;     // a '/' that would make a fraction with digits
};

// A single token of any of these kinds makes the whole section a date section. appendDate's minute
// detection also uses this set to skip over literals.
bool isDateKind(Kind kind) {
    return kind == Kind::Year || kind == Kind::Month || kind == Kind::Minute || kind == Kind::Day ||
           kind == Kind::Hour || kind == Kind::Second || kind == Kind::AmPm ||
           kind == Kind::Elapsed;
}

// ASCII-only case folding: any other character comes back unchanged, so only the ASCII format
// letters compare case-insensitively.
char16_t lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// Splits at ';' outside quotes, brackets and escapes.
QList<QStringView> splitSections(QStringView code) {
    // A '\\', '_' or '*' skips the character after it, so an escaped ';' stays inside its section.
    // Inside quotes or brackets, a ';' does not split either. Example: 0;"a;b" gives the sections
    // 0 and "a;b".
    QList<QStringView> sections;
    qsizetype start = 0;
    bool quoted = false;
    bool bracket = false;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const char16_t c = code[i].unicode();
        if (quoted) {
            quoted = c != u'"';
        } else if (bracket) {
            bracket = c != u']';
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u'[') {
            bracket = true;
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            ++i;
        } else if (c == u';') {
            sections.append(code.mid(start, i - start));
            start = i + 1;
        }
    }
    // The tail is appended even when it is empty. The result is never empty: an empty code gives
    // one empty section, and a trailing ';' gives an empty last section.
    sections.append(code.mid(start));
    return sections;
}

// Adjacent literal characters merge into one token, so "abc" written as three escapes becomes a
// single Literal.
void appendLiteral(Section& section, QStringView text) {
    if (!section.tokens.isEmpty() && section.tokens.last().kind == Kind::Literal)
        section.tokens.last().text += text;
    else
        section.tokens.append(Token{Kind::Literal, text.toString(), 1, 0});
}

// A run of one letter (case ignored) starting at i; its length.
int runLength(QStringView code, qsizetype i) {
    // Example: at index 0 of "yyyy-mm" the run is 4. Case is ignored, so "YyY" counts 3.
    const char16_t c = lower(code[i].unicode());
    int n = 1;
    while (i + n < code.size() && lower(code[i + n].unicode()) == c)
        ++n;
    return n;
}

// inside is the text between '[' and ']', without the brackets. Parts this function does not
// recognise add nothing to the section.
void parseBracket(Section& section, QStringView inside) {
    if (inside.isEmpty())
        return;
    const char16_t first = inside[0].unicode();
    if (first == u'$') {
        // [$€-407]: the symbol before the locale; [$-409]: a locale alone.
        const qsizetype dash = inside.indexOf(u'-');
        // For "$€-407", dash is 2 and the literal is "€". For "$-409", dash is 1 and the literal
        // is empty. With no dash, mid(1, -1) takes the whole rest.
        appendLiteral(section, inside.mid(1, dash < 0 ? -1 : dash - 1));
        return;
    }
    // Any comparison marks the section as conditional. formatCellValue then ignores every section
    // and shows General.
    if (first == u'<' || first == u'>' || first == u'=') {
        section.condition = true;
        return;
    }
    const char16_t unit = lower(first);
    // Only brackets made entirely of one of h, m or s are elapsed-time tokens, e.g. [h] or [mm].
    // Mixed contents such as [hm], or a colour such as [Magenta], fall through and are dropped.
    if (unit == u'h' || unit == u'm' || unit == u's') {
        bool same = true;
        for (const QChar ch : inside)
            same = same && lower(ch.unicode()) == unit;
        if (same) {
            section.tokens.append(
                Token{Kind::Elapsed, QString(QChar(unit)), static_cast<int>(inside.size()), 0});
            return;
        }
    }
    // A colour, or something this reader does not know: not shown.
}

// Scans left to right; the order of the checks decides ambiguous letters. "General" is matched
// before its 'e' could be read as a year. "AM/PM" is matched before its 'M' could be read as a
// month. "E+" or "E-" becomes an exponent before a bare 'e' is taken as a year.
Section parseSection(QStringView code) {
    Section section;
    qsizetype i = 0;
    while (i < code.size()) {
        const char16_t c = code[i].unicode();
        const char16_t l = lower(c);
        if (c == u'"') {
            // An unclosed quote makes the rest of the code literal text.
            const qsizetype end = code.indexOf(u'"', i + 1);
            appendLiteral(section, code.mid(i + 1, (end < 0 ? code.size() : end) - i - 1));
            i = end < 0 ? code.size() : end + 1;
        } else if (c == u'\\') {
            // A trailing backslash adds nothing. Stepping i by 2 may pass the end, which just ends
            // the loop.
            if (i + 1 < code.size())
                appendLiteral(section, code.mid(i + 1, 1));
            i += 2;
        } else if (c == u'_') {
            // An underscore and the character after it become a single space.
            appendLiteral(section, u" ");
            i += 2;
        } else if (c == u'*') {
            i += 2;
        } else if (c == u'[') {
            const qsizetype end = code.indexOf(u']', i + 1);
            parseBracket(section, code.mid(i + 1, (end < 0 ? code.size() : end) - i - 1));
            i = end < 0 ? code.size() : end + 1;
        } else if (code.mid(i, 7).compare(u"General", Qt::CaseInsensitive) == 0) {
            section.tokens.append(Token{Kind::General, {}, 1, 0});
            i += 7;
        } else if (code.mid(i, 5).compare(u"AM/PM", Qt::CaseInsensitive) == 0) {
            section.tokens.append(Token{Kind::AmPm, code.mid(i, 5).toString(), 5, 0});
            i += 5;
        } else if (code.mid(i, 3).compare(u"A/P", Qt::CaseInsensitive) == 0) {
            section.tokens.append(Token{Kind::AmPm, code.mid(i, 3).toString(), 3, 0});
            i += 3;
        } else if (c == u'0' || c == u'#' || c == u'?') {
            section.tokens.append(Token{Kind::Digit, {}, 1, c});
            ++i;
        } else if (c == u'.') {
            section.tokens.append(Token{Kind::Point, {}, 1, 0});
            ++i;
        } else if (c == u',') {
            section.tokens.append(Token{Kind::Comma, {}, 1, 0});
            ++i;
        } else if (c == u'%') {
            section.tokens.append(Token{Kind::Percent, {}, 1, 0});
            ++i;
        } else if (c == u'@') {
            section.tokens.append(Token{Kind::At, {}, 1, 0});
            ++i;
        } else if (l == u'e' && i + 1 < code.size() &&
                   (code[i + 1] == u'+' || code[i + 1] == u'-')) {
            section.tokens.append(Token{Kind::Exponent, {}, 1, code[i + 1].unicode()});
            i += 2;
        } else if (l == u'y' || l == u'e' || l == u'm' || l == u'd' || l == u'h' || l == u's') {
            const int n = runLength(code, i);
            const Kind kind = l == u'y' || l == u'e' ? Kind::Year
                              : l == u'm'            ? Kind::Month
                              : l == u'd'            ? Kind::Day
                              : l == u'h'            ? Kind::Hour
                                                     : Kind::Second;
            // An 'e' run always counts as a four-letter year, whatever its length. Other letters
            // keep their run length, which later picks the width or the name form.
            section.tokens.append(Token{kind, {}, l == u'e' ? 4 : n, 0});
            i += n;
        } else {
            // The slash is still written as literal text. The flag only lets appendNumber refuse a
            // section that also has digit placeholders.
            if (c == u'/')
                section.slash = true;
            appendLiteral(section, code.mid(i, 1));
            ++i;
        }
    }
    return section;
}

// Digits of |value| rounded half up to `decimals` places, from its 15 significant digits (so
// that binary noise such as 0.30000000000000004 does not show). `integer` has no leading
// zeros (empty for a value below one); `fraction` has exactly `decimals` digits.
void roundedDigits(double value, int decimals, std::string& integer, std::string& fraction) {
    integer.clear();
    fraction.clear();
    value = std::fabs(value);
    if (!std::isfinite(value))
        value = 0; // callers check; this only keeps the digits well-formed
    std::array<char, 32> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::scientific, 14);
    // Zero, or a failed conversion, gives an empty integer and a fraction of zeros only.
    if (error != std::errc() || value == 0) {
        fraction.assign(static_cast<std::size_t>(decimals), '0');
        crypto::secureWipe(buffer.data(), buffer.size());
        return;
    }
    // d.ddddddddddddddde±x
    Scratch digits;
    digits.text.push_back(buffer[0]);
    const char* p = buffer.data() + 2;
    for (; p < end && *p != 'e'; ++p)
        digits.text.push_back(*p);
    int exponent = 0;
    // p is at the 'e'. from_chars accepts a leading '-' but not a '+', so a '+' is stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
    crypto::secureWipe(buffer.data(), buffer.size());

    // The digits before the point, then all of those after it.
    const int before = exponent + 1;
    // Example: 0.05 has exponent -2, so before is -1. fraction gets one '0' in front of the
    // digits: 05000…
    if (before <= 0) {
        fraction.assign(static_cast<std::size_t>(-before), '0');
        fraction += digits.text;
    } else if (static_cast<std::size_t>(before) >= digits.text.size()) {
        integer = digits.text;
        integer.append(static_cast<std::size_t>(before) - digits.text.size(), '0');
    } else {
        integer = digits.text.substr(0, static_cast<std::size_t>(before));
        fraction = digits.text.substr(static_cast<std::size_t>(before));
    }
    const auto keep = static_cast<std::size_t>(decimals);
    // Rounds half up on the first dropped digit. Example: 9.996 with 2 decimals keeps "99" and
    // drops a '6'. The carry turns "99" into "00" and the integer "9" into "0", and the leading
    // '1' gives "10.00".
    const bool roundUp = fraction.size() > keep && fraction[keep] >= '5';
    fraction.resize(keep, '0');
    if (roundUp) {
        bool carry = true;
        for (auto it = fraction.rbegin(); carry && it != fraction.rend(); ++it) {
            carry = *it == '9';
            *it = carry ? '0' : char(*it + 1);
        }
        for (auto it = integer.rbegin(); carry && it != integer.rend(); ++it) {
            carry = *it == '9';
            *it = carry ? '0' : char(*it + 1);
        }
        if (carry)
            integer.insert(integer.begin(), '1');
    }
    // Strips any leading zeros; an all-zero integer part becomes empty.
    const std::size_t nonZero = integer.find_first_not_of('0');
    integer.erase(0, nonZero == std::string::npos ? integer.size() : nonZero);
}

// Each byte is appended as one Latin-1 character. The strings passed here hold digits, commas and
// spaces.
void appendAscii(QString& out, const std::string& text) {
    for (const char c : text)
        out.append(QLatin1Char(c));
}

// The number as General shows it: up to 15 significant digits, scientific outside 1e-9 to 1e15.
void appendGeneral(QString& out, double value) {
    value = std::fabs(value);
    Scratch integer;
    Scratch fraction;
    if (value != 0 && (value < 1e-9 || value >= 1e15)) {
        // d.dddddddddddddde±x: the digits and the power of ten as they are, subnormals too.
        std::array<char, 32> buffer{};
        const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                                std::chars_format::scientific, 14);
        const char* e = std::find(buffer.data(), end, 'e');
        if (error != std::errc() || e == end) {
            crypto::secureWipe(buffer.data(), buffer.size());
            out.append(u'0');
            return;
        }
        // Trailing zeros of the mantissa go, and then a bare point, but the first digit stays.
        // Example: 1.50000000000000e+20 becomes 1.5E+20.
        const char* last = e;
        while (last > buffer.data() + 1 && (last[-1] == '0' || last[-1] == '.'))
            --last;
        for (const char* c = buffer.data(); c < last; ++c)
            out.append(QLatin1Char(*c));
        out.append(e[1] == '-' ? u"E-" : u"E+");
        // Leading zeros of the exponent are dropped while more than two digits remain, so e+20
        // stays 20 and e-300 stays 300.
        const char* digits = e + 2;
        while (end - digits > 2 && *digits == '0')
            ++digits;
        for (const char* c = digits; c < end; ++c)
            out.append(QLatin1Char(*c));
        crypto::secureWipe(buffer.data(), buffer.size());
        return;
    }
    // 15 significant digits: as many decimals as the integer part leaves.
    const int integerDigits = value >= 1 ? static_cast<int>(std::floor(std::log10(value))) + 1 : 0;
    const int leadingZeros =
        value > 0 && value < 1 ? -static_cast<int>(std::floor(std::log10(value))) - 1 : 0;
    roundedDigits(value, std::max(0, 15 - integerDigits) + leadingZeros, integer.text,
                  fraction.text);
    while (!fraction.text.empty() && fraction.text.back() == '0')
        fraction.text.pop_back();
    // A value below one has an empty integer part, shown as 0.
    appendAscii(out, integer.text.empty() ? std::string("0") : integer.text);
    if (!fraction.text.empty()) {
        out.append(u'.');
        appendAscii(out, fraction.text);
    }
}

bool hasDigits(const Section& section) {
    for (const Token& token : section.tokens)
        if (token.kind == Kind::Digit)
            return true;
    return false;
}

// A single date or time token sends the whole section to appendDate; its digit placeholders then
// print as literal characters.
bool isDateSection(const Section& section) {
    for (const Token& token : section.tokens)
        if (isDateKind(token.kind))
            return true;
    return false;
}

// A number through a section of digit placeholders; false when the section cannot show it.
bool appendNumber(QString& out, const Section& section, double value) {
    const QList<Token>& tokens = section.tokens;
    // Fractions such as "# ?/?" are not rendered, so such a section shows as General.
    if (section.slash && hasDigits(section))
        return false; // fractions
    // Where the integer part ends and the exponent begins.
    qsizetype point = -1;
    qsizetype exponent = -1;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind == Kind::Point && point < 0 && exponent < 0)
            point = i;
        else if (tokens[i].kind == Kind::Exponent && exponent < 0)
            exponent = i;
    }
    const qsizetype integerEnd = point >= 0 ? point : exponent >= 0 ? exponent : tokens.size();
    const qsizetype fractionEnd = exponent >= 0 ? exponent : tokens.size();

    QList<qsizetype> integerDigits;
    QList<qsizetype> fractionDigits;
    int exponentZeros = 0;
    int percents = 0;
    // Percent signs count anywhere in the section, and each one multiplies by 100. Digit
    // placeholders after the exponent count only when they are '0'; that count sets the minimum
    // exponent width.
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind == Kind::Percent)
            ++percents;
        if (tokens[i].kind != Kind::Digit)
            continue;
        if (i < integerEnd)
            integerDigits.append(i);
        else if (i < fractionEnd)
            fractionDigits.append(i);
        else if (tokens[i].mark == u'0')
            ++exponentZeros;
    }
    // A comma between two integer digits groups thousands; commas right after the last digit
    // (before any exponent) scale by a thousand each.
    bool grouping = false;
    // Example: in "#,##0" the digits sit at 0, 2, 3 and 4. The comma at 1 lies between the first
    // and the last digit, so grouping is on.
    if (!integerDigits.isEmpty()) {
        for (qsizetype i = integerDigits.first() + 1; i < integerDigits.last(); ++i)
            grouping = grouping || tokens[i].kind == Kind::Comma;
    }
    qsizetype lastDigit = -1;
    for (qsizetype i = 0; i < fractionEnd; ++i) {
        if (tokens[i].kind == Kind::Digit)
            lastDigit = i;
    }
    // Example: "0.0,," has its last digit at index 2, followed by two commas. scaling is 2, so
    // 1234567 shows as 1.2.
    int scaling = 0;
    if (lastDigit >= 0) {
        for (qsizetype i = lastDigit + 1; i < fractionEnd && tokens[i].kind == Kind::Comma; ++i)
            ++scaling;
    }
    // Grouping and scaling commas print nothing where they stand; grouping separators come from
    // the integer pieces instead. Any other comma prints as a literal.
    auto silentComma = [&](qsizetype i) {
        const bool groupingComma =
            !integerDigits.isEmpty() && i > integerDigits.first() && i < integerDigits.last();
        const bool scalingComma = lastDigit >= 0 && i > lastDigit && i <= lastDigit + scaling;
        return groupingComma || scalingComma;
    };

    double x = std::fabs(value);
    for (int i = 0; i < percents; ++i)
        x *= 100;
    for (int i = 0; i < scaling; ++i)
        x /= 1000;
    if (!std::isfinite(x))
        return false; // scaled beyond what a double holds
    const auto decimals = static_cast<int>(fractionDigits.size());

    // Scientific: the power of ten shown, and the value divided by it. Engineering notation
    // (a # among several integer places) keeps the power a multiple of the places.
    const int places = std::max<int>(1, static_cast<int>(integerDigits.size()));
    bool engineering = false;
    for (const qsizetype i : integerDigits)
        engineering = engineering || tokens[i].mark == u'#';
    engineering = engineering && places > 1;
    const double unscaled = x;
    int power = 0;
    auto powerFor = [&](int magnitude) {
        return engineering ? static_cast<int>(std::floor(double(magnitude) / places)) * places
                           : magnitude - (places - 1);
    };
    int magnitude = 0;
    if (exponent >= 0 && x != 0) {
        magnitude = static_cast<int>(std::floor(std::log10(x)));
        power = powerFor(magnitude);
        // For a tiny x, 10 to the power underflows to zero, and the quotient is then infinite.
        x = unscaled / std::pow(10.0, power);
        if (!std::isfinite(x))
            return false; // a subnormal whose power of ten is no double
    }

    Scratch integer;
    Scratch fraction;
    roundedDigits(x, decimals, integer.text, fraction.text);
    // After rounding, the mantissa may need one more integer digit than there are places; the
    // power is then redone one magnitude up.
    if (exponent >= 0 && unscaled != 0 && integer.text.size() > static_cast<std::size_t>(places)) {
        // Rounding carried into one more digit: 9.995E+00 is 1.00E+01, and in engineering
        // notation 999.96 is 1.0E+3, not 100.0E+1.
        power = powerFor(magnitude + 1);
        x = unscaled / std::pow(10.0, power);
        if (!std::isfinite(x))
            return false;
        roundedDigits(x, decimals, integer.text, fraction.text);
    }

    // Integer digits fill their placeholders from the right; the leftmost takes whatever is
    // left. Grouping commas fall every three digits.
    QList<std::string> pieces(integerDigits.size());
    {
        // Example: 1234567 under "#,##0". The three rightmost placeholders take 7, 6 and 5. The
        // leftmost '#' loops and takes 4, 3, 2 and 1, inserting ',' every third written digit, to
        // give 1,234,567. A '0' with no digit left shows 0, and a '?' shows a space.
        qsizetype remaining = static_cast<qsizetype>(integer.text.size());
        int written = 0;
        auto put = [&](std::string& piece, char digit) {
            if (grouping && written > 0 && written % 3 == 0)
                piece.insert(piece.begin(), ',');
            piece.insert(piece.begin(), digit);
            ++written;
        };
        for (qsizetype k = integerDigits.size() - 1; k >= 0; --k) {
            std::string& piece = pieces[k];
            const char16_t mark = tokens[integerDigits[k]].mark;
            do {
                if (remaining > 0)
                    put(piece, integer.text[static_cast<std::size_t>(--remaining)]);
                else if (mark == u'0')
                    put(piece, '0');
                else if (mark == u'?')
                    piece.insert(piece.begin(), ' ');
            } while (k == 0 && remaining > 0);
        }
    }
    // Trailing zeros of the decimals vanish under # and turn to spaces under ?.
    std::string fractionShown = fraction.text;
    // From the right, each trailing zero under '#' becomes '\0' and is skipped when printed, and
    // each under '?' becomes a space. The walk stops at a '0' placeholder or a nonzero digit.
    // Example: "0.0#" shows 1.5 as 1.5.
    for (qsizetype k = fractionDigits.size() - 1; k >= 0; --k) {
        const char16_t mark = tokens[fractionDigits[k]].mark;
        if (mark == u'0' || fractionShown[static_cast<std::size_t>(k)] != '0')
            break;
        fractionShown[static_cast<std::size_t>(k)] = mark == u'?' ? ' ' : '\0';
    }

    qsizetype integerIndex = 0;
    qsizetype fractionIndex = 0;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        switch (token.kind) {
        case Kind::Digit:
            if (i < integerEnd) {
                appendAscii(out, pieces[integerIndex++]);
            } else if (i < fractionEnd) {
                const char c = fractionShown[static_cast<std::size_t>(fractionIndex++)];
                if (c != '\0')
                    out.append(QLatin1Char(c));
            }
            break;
        case Kind::Point:
            // Without an integer placeholder the integer digits still show, before the point
            // (".00" shows 12.5 as 12.50, 0.5 as .50).
            if (integerDigits.isEmpty() && i == point)
                appendAscii(out, integer.text);
            out.append(u'.');
            break;
        case Kind::Comma:
            if (!silentComma(i))
                out.append(u',');
            break;
        case Kind::Percent:
            out.append(u'%');
            break;
        case Kind::Exponent:
            out.append(u'E');
            // A negative power always shows '-'. A '+' is shown only for E+, so E- leaves positive
            // powers unsigned. The width comes from the exponent's '0' placeholders: "0.00E+00"
            // shows 12345 as 1.23E+04.
            if (power < 0)
                out.append(u'-');
            else if (token.mark == u'+')
                out.append(u'+');
            out.append(QString::number(std::abs(power)).rightJustified(exponentZeros, u'0'));
            break;
        // General inside a numeric section shows the value after percent, scaling and exponent
        // changes.
        case Kind::General:
            appendGeneral(out, x);
            break;
        // '@' shows nothing in a numeric section.
        case Kind::At:
            break;
        default:
            out.append(token.text);
            break;
        }
    }
    // The pieces and the shown decimals hold the value's digits, so they are wiped before they go.
    for (std::string& piece : pieces)
        crypto::secureWipe(piece);
    crypto::secureWipe(fractionShown);
    return true;
}

// English names. "mmm" takes the first three letters, "mmmm" the full name, and five or more m's
// the first letter.
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// The defaults are the 1900 system's day 0, which shows as 1900-01-00.
struct CalendarDay {
    int year = 1900;
    int month = 1;
    int day = 0;
    int weekday = 0; // 0 is Sunday
};

// Serial day numbers as spreadsheets count them. In the 1900 system day 1 is 1900-01-01 and
// day 60 is 1900-02-29, a day that never was, kept for compatibility; day 0 shows as
// 1900-01-00.
std::optional<CalendarDay> calendarDay(std::int64_t serial, bool date1904) {
    CalendarDay result;
    if (date1904) {
        const QDate date = QDate(1904, 1, 1).addDays(serial);
        if (!date.isValid() || date.year() > 9999)
            return std::nullopt;
        return CalendarDay{date.year(), date.month(), date.day(), date.dayOfWeek() % 7};
    }
    // Computed before the special cases so that days 0 and 60 get a weekday too. Serial 1 gives 0
    // (Sunday), and serial 0 gives 6.
    result.weekday = static_cast<int>((serial + 6) % 7);
    if (serial == 0)
        return result;
    if (serial == 60) {
        result.month = 2;
        result.day = 29;
        return result;
    }
    // Below 60, counting from 1899-12-31 makes serial 1 into 1900-01-01. From 61 on, counting from
    // 1899-12-30 absorbs day 60, so 61 is 1900-03-01.
    const QDate date =
        serial < 60 ? QDate(1899, 12, 31).addDays(serial) : QDate(1899, 12, 30).addDays(serial);
    if (!date.isValid() || date.year() > 9999)
        return std::nullopt;
    result.year = date.year();
    result.month = date.month();
    result.day = date.day();
    return result;
}

// Pads on the left to width but never cuts: padded(2024, 2) is "2024".
QString padded(std::int64_t value, int width) {
    return QString::number(value).rightJustified(width, u'0');
}

// A date or time through a section; false when the value is outside the calendar.
bool appendDate(QString& out, Section section, double value, bool date1904) {
    // !(value >= 0) also rejects NaN. Negative values go to the General fallback.
    if (!(value >= 0) || value >= 2958466.0)
        return false;
    QList<Token>& tokens = section.tokens;
    // m and mm after an hour or before a second are minutes.
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind != Kind::Month || tokens[i].count > 2)
            continue;
        bool minute = false;
        for (qsizetype j = i - 1; j >= 0; --j) {
            if (!isDateKind(tokens[j].kind))
                continue;
            minute = tokens[j].kind == Kind::Hour ||
                     (tokens[j].kind == Kind::Elapsed && tokens[j].text == u"h");
            break;
        }
        for (qsizetype j = i + 1; !minute && j < tokens.size(); ++j) {
            if (!isDateKind(tokens[j].kind))
                continue;
            minute = tokens[j].kind == Kind::Second ||
                     (tokens[j].kind == Kind::Elapsed && tokens[j].text == u"s");
            break;
        }
        if (minute)
            tokens[i].kind = Kind::Minute;
    }
    // Decimals of a second: a point right after the seconds, then zeros.
    int subsecondDigits = 0;
    bool twelveHour = false;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        twelveHour = twelveHour || tokens[i].kind == Kind::AmPm;
        if (tokens[i].kind == Kind::Point && i > 0 &&
            (tokens[i - 1].kind == Kind::Second || tokens[i - 1].kind == Kind::Elapsed)) {
            int n = 0;
            while (i + 1 + n < tokens.size() && tokens[i + 1 + n].kind == Kind::Digit &&
                   tokens[i + 1 + n].mark == u'0')
                ++n;
            subsecondDigits = std::max(subsecondDigits, std::min(n, 3));
        }
    }
    std::int64_t scale = 1;
    for (int i = 0; i < subsecondDigits; ++i)
        scale *= 10;
    // Rounded to what the format shows, so that 0.9999999 is the next day at midnight.
    const auto units = static_cast<std::int64_t>(std::llround(value * 86400.0 * double(scale)));
    const std::int64_t totalSeconds = units / scale;
    const std::int64_t subseconds = units % scale;
    const std::int64_t days = totalSeconds / 86400;
    const std::int64_t secondOfDay = totalSeconds % 86400;
    const auto day = calendarDay(days, date1904);
    if (!day)
        return false;
    // hour is 0 to 23. The AM/PM tokens read this value, while Hour tokens may convert it to a
    // 12-hour clock.
    const std::int64_t hour = secondOfDay / 3600;
    const std::int64_t minute = secondOfDay / 60 % 60;
    const std::int64_t second = secondOfDay % 60;

    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        switch (token.kind) {
        case Kind::Year:
            // y and yy show the year modulo 100 in two digits; any longer run, and 'e', shows four
            // digits.
            out.append(token.count <= 2 ? padded(day->year % 100, 2) : padded(day->year, 4));
            break;
        case Kind::Month:
            if (token.count <= 2)
                out.append(padded(day->month, token.count));
            else if (token.count == 3)
                out.append(QLatin1StringView(kMonths[day->month - 1]).left(3));
            else if (token.count == 4)
                out.append(QLatin1StringView(kMonths[day->month - 1]));
            else
                out.append(QLatin1StringView(kMonths[day->month - 1]).left(1));
            break;
        case Kind::Day:
            if (token.count <= 2)
                out.append(padded(day->day, token.count));
            else if (token.count == 3)
                out.append(QLatin1StringView(kWeekdays[day->weekday]).left(3));
            else
                out.append(QLatin1StringView(kWeekdays[day->weekday]));
            break;
        case Kind::Hour: {
            // On a 12-hour clock, 0 and 12 show as 12 and 13 shows as 1.
            const std::int64_t shown = twelveHour ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
            // h shows unpadded and hh pads to two; longer runs are capped at two.
            out.append(padded(shown, std::min(token.count, 2)));
            break;
        }
        case Kind::Minute:
            out.append(padded(minute, std::min(token.count, 2)));
            break;
        case Kind::Second:
            out.append(padded(second, std::min(token.count, 2)));
            break;
        // Elapsed tokens count whole days as well: 1.5 days under [h] shows 36.
        case Kind::Elapsed: {
            const std::int64_t elapsed = token.text == u"h"   ? totalSeconds / 3600
                                         : token.text == u"m" ? totalSeconds / 60
                                                              : totalSeconds;
            out.append(padded(elapsed, token.count));
            break;
        }
        case Kind::AmPm: {
            const bool pm = hour >= 12;
            // The case of the first letter as written sets the output case: "am/pm" gives "pm",
            // "A/P" gives "P".
            const bool small = token.text.at(0).isLower();
            const char* mark = token.count == 5 ? (pm ? "PM" : "AM") : (pm ? "P" : "A");
            const QString shown = QLatin1StringView(mark);
            out.append(small ? shown.toLower() : shown);
            break;
        }
        case Kind::Point:
            // Example: "ss.00" with half a second. subsecondDigits is 2, scale is 100 and
            // subseconds is 50, so the digits are 50/10%10 = 5 and then 0, giving ".50".
            // Placeholders beyond the count are consumed without output.
            if (i > 0 && subsecondDigits > 0 &&
                (tokens[i - 1].kind == Kind::Second || tokens[i - 1].kind == Kind::Elapsed)) {
                out.append(u'.');
                int n = 0;
                while (i + 1 < tokens.size() && tokens[i + 1].kind == Kind::Digit &&
                       tokens[i + 1].mark == u'0') {
                    ++i;
                    if (n < subsecondDigits) {
                        std::int64_t divisor = 1;
                        for (int k = n + 1; k < subsecondDigits; ++k)
                            divisor *= 10;
                        out.append(QChar(u'0' + static_cast<char16_t>(subseconds / divisor % 10)));
                    }
                    ++n;
                }
            } else {
                out.append(u'.');
            }
            break;
        // Outside a sub-second group, a digit placeholder prints its own mark character.
        case Kind::Digit:
            out.append(QChar(token.mark));
            break;
        case Kind::Comma:
            out.append(u',');
            break;
        case Kind::Percent:
            out.append(u'%');
            break;
        case Kind::Literal:
            out.append(token.text);
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

// Maps a built-in number format id to its code. Any id without a case here gives an empty string.
QString builtInNumberFormat(int id) {
    switch (id) {
    case 0:
        return QStringLiteral("General");
    case 1:
        return QStringLiteral("0");
    case 2:
        return QStringLiteral("0.00");
    case 3:
        return QStringLiteral("#,##0");
    case 4:
        return QStringLiteral("#,##0.00");
    case 9:
        return QStringLiteral("0%");
    case 10:
        return QStringLiteral("0.00%");
    case 11:
        return QStringLiteral("0.00E+00");
    case 14:
        return QStringLiteral("yyyy-mm-dd");
    case 15:
        return QStringLiteral("d-mmm-yy");
    case 16:
        return QStringLiteral("d-mmm");
    case 17:
        return QStringLiteral("mmm-yy");
    case 18:
        return QStringLiteral("h:mm AM/PM");
    case 19:
        return QStringLiteral("h:mm:ss AM/PM");
    case 20:
        return QStringLiteral("h:mm");
    case 21:
        return QStringLiteral("h:mm:ss");
    case 22:
        return QStringLiteral("yyyy-mm-dd h:mm");
    case 37:
        return QStringLiteral("#,##0 ;(#,##0)");
    case 38:
        return QStringLiteral("#,##0 ;[Red](#,##0)");
    case 39:
        return QStringLiteral("#,##0.00;(#,##0.00)");
    case 40:
        return QStringLiteral("#,##0.00;[Red](#,##0.00)");
    case 45:
        return QStringLiteral("mm:ss");
    case 46:
        return QStringLiteral("[h]:mm:ss");
    case 47:
        return QStringLiteral("mm:ss.0");
    case 48:
        return QStringLiteral("##0.0E+0");
    case 49:
        return QStringLiteral("@");
    default:
        return {};
    }
}

// A value that does not parse as a finite number is returned as stored. Surrounding spaces are
// trimmed before parsing, so " 12 " is formatted as 12.
QString formatCellValue(QStringView storedValue, QStringView formatCode, bool date1904) {
    bool ok = false;
    const double value = storedValue.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return storedValue.toString();

    QString out;
    out.reserve(64 + std::min<qsizetype>(formatCode.size(), kMaxFormatCodeLength));
    // Longer codes are not ones a spreadsheet program writes; they would only make every cell
    // that uses them as long.
    const QList<QStringView> codes = formatCode.size() <= kMaxFormatCodeLength
                                         ? splitSections(formatCode)
                                         : QList<QStringView>();
    QList<Section> sections;
    // A condition in any section turns off every section, not just that one.
    bool condition = false;
    for (const QStringView code : codes) {
        sections.append(parseSection(code));
        condition = condition || sections.last().condition;
    }

    bool shown = false;
    if (!condition && !sections.isEmpty()) {
        // One section serves every number (a negative one gets a minus sign); with two, the
        // second is for negatives; with three, the third is for zero. A fourth is for text.
        const qsizetype count = std::min<qsizetype>(sections.size(), 3);
        qsizetype chosen = 0;
        if (value < 0 && count >= 2)
            chosen = 1;
        else if (value == 0 && count >= 3)
            chosen = 2;
        // Example: -5 under "0;(0)" picks section 1 and shows (5) with no minus sign. A fourth or
        // later section is never chosen for a number.
        const Section& section = sections[chosen];
        bool onlyText = !section.tokens.isEmpty();
        for (const Token& token : section.tokens)
            onlyText = onlyText && (token.kind == Kind::At || token.kind == Kind::Literal);
        bool textPlaceholder = false;
        for (const Token& token : section.tokens)
            textPlaceholder = textPlaceholder || token.kind == Kind::At;
        // A section made only of '@' and literal text shows the stored value exactly as stored;
        // its literals are not added.
        if (onlyText && textPlaceholder) {
            out.append(storedValue);
            shown = true;
        } else if (isDateSection(section)) {
            // A date section with a negative value, or with one beyond the calendar range, returns
            // false and falls back to General.
            shown = appendDate(out, section, value, date1904);
        } else {
            // Only the first section gets a minus sign; the sections for negatives show the
            // absolute value as written.
            const bool minus = value < 0 && chosen == 0;
            if (minus)
                out.append(u'-');
            shown = appendNumber(out, section, value);
            // No minus sign before a number that rounds to nothing.
            if (shown && minus) {
                bool nonZero = false;
                for (const QChar ch : QStringView(out).mid(1))
                    nonZero = nonZero || (ch >= u'1' && ch <= u'9');
                if (!nonZero)
                    out.remove(0, 1);
            }
        }
    }
    // Any partial output is wiped before it is discarded. General then shows the absolute value,
    // with a leading minus for negatives.
    if (!shown) {
        crypto::secureWipe(out);
        out.clear();
        if (value < 0)
            out.append(u'-');
        appendGeneral(out, value);
    }
    return out;
}

} // namespace korvex::doctext
