#pragma once

#include <QString>
#include <QStringView>

namespace korvex::doctext {

// The format code of a built-in number format id, or a null string for an id this reader does
// not know (such a cell is shown as General). The built-in dates are written year-month-day,
// whatever the locale the workbook was written in.
QString builtInNumberFormat(int id);

// A stored number shown through a number format code, as a spreadsheet program displays it:
// digit placeholders (0 # ?), decimals, thousands separators and scaling commas, percent,
// scientific notation, literal text ("quoted", \x, _x, $ - + ( ) : space), up to four sections
// (positive; negative; zero; text), and dates and times (y m d h s, AM/PM, elapsed [h] [m] [s],
// fractions of a second) counted from 1900-01-00 (with the 1900 leap-year quirk) or, with
// date1904, from 1904-01-01. Colours and locale tags are dropped; a currency tag shows its
// symbol.
//
// A stored value that is not a number comes back as it is. A number the format cannot show (a
// date before the epoch or after 9999-12-31, a section with a condition such as [>100], a
// fraction such as # ?/?, a code longer than 255 characters) is shown as General: the number
// itself, to 15 significant digits.
//
// The intermediate texts hold the cell's value; they are zeroed before they are let go.
QString formatCellValue(QStringView storedValue, QStringView formatCode, bool date1904);

} // namespace korvex::doctext
