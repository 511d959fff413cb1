#include "doctext/CellFormat.h"

#include <QtTest>

using namespace korvex::doctext;

class TestCellFormat : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formats_data();
    void formats();
    void builtInFormats_data();
    void builtInFormats();
};

void TestCellFormat::formats_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("date1904");
    QTest::addColumn<QString>("expected");

    auto row = [](const char* name, const char* value, const char* code, const char* expected,
                  bool date1904 = false) {
        QTest::newRow(name) << QString::fromUtf8(value) << QString::fromUtf8(code) << date1904
                            << QString::fromUtf8(expected);
    };
    // General: 15 significant digits, binary noise gone, scientific at the extremes.
    row("general integer", "44927", "General", "44927");
    row("general noise", "0.30000000000000004", "General", "0.3");
    row("general negative", "-2.5", "General", "-2.5");
    row("general small", "0.000123", "General", "0.000123");
    row("general large", "1.5E+20", "General", "1.5E+20");
    row("general tiny", "1.25E-12", "General", "1.25E-12");
    row("not a number stays", "abc", "0.00", "abc");

    // Digits, decimals, grouping, scaling, percent, scientific.
    row("0", "2.5", "0", "3");
    row("0.00", "3.14159", "0.00", "3.14");
    row("half up at 15 digits", "2.675", "0.00", "2.68");
    row("#,##0", "1234567.4", "#,##0", "1,234,567");
    row("#,##0.00 negative", "-1234.5", "#,##0.00", "-1,234.50");
    row("rounds to zero: no minus", "-0.001", "0.00", "0.00");
    row("leading zeros", "5", "0000", "0005");
    row("optional digits", "0.5", "#.##", ".5");
    row("question marks pad", "1.5", "0.0??", "1.5  ");
    row("scaling comma", "1234567", "#,##0.0,,\"M\"", "1.2M");
    row("0%", "0.125", "0%", "13%");
    row("0.00%", "0.1234", "0.00%", "12.34%");
    row("0.00E+00", "12345", "0.00E+00", "1.23E+04");
    row("small exponent", "0.00012", "0.00E+00", "1.20E-04");
    row("engineering", "12345", "##0.0E+0", "12.3E+3");
    row("engineering after a rounding carry", "999.96", "##0.0E+0", "1.0E+3");
    row("scientific after a rounding carry", "9.996", "0.00E+00", "1.00E+01");
    row("no integer placeholder: the integer still shows", "12.5", ".00", "12.50");
    row("no integer placeholder, below one", "0.5", ".00", ".50");
    row("phone number literals", "5551234", "000-0000", "555-1234");

    // Sections, literals, colours, currency tags.
    row("negative section", "-1234", "#,##0 ;(#,##0)", "(1,234)");
    row("zero section", "0", "0.00;-0.00;\"nil\"", "nil");
    row("empty zero section", "0", "0;-0;", "");
    row("colour dropped", "-5", "0;[Red]-0", "-5");
    row("currency tag", "1234.5", "[$\u20AC-407] #,##0.00", "\u20AC 1,234.50");
    row("quoted and escaped", "3", "0\" items\"\\!", "3 items!");
    row("underscore is a space", "7", "0_)", "7 ");
    row("text placeholder", "42", "@", "42");
    row("condition shows General", "150", "[>100]0.0;0", "150");
    row("fraction shows General", "1.5", "# ?/?", "1.5");
    row("a code beyond 255 characters shows General", "1.5", qPrintable(QString(256, u'0')), "1.5");
    row("a code of 255 characters is used", "1.5", qPrintable(QString(255, u'0')),
        qPrintable(QString(253, u'0') + QStringLiteral("02")));
    row("percent beyond a double shows General", "1E+300", "0%%%%%%", "1E+300");
    row("the smallest subnormal shows General", "4.9406564584124654E-324", "0.00E+00",
        "4.94065645841247E-324");
    row("infinity is not a number", "inf", "0.00", "inf");

    // Dates and times in the 1900 system.
    row("1900-01-01", "1", "yyyy-mm-dd", "1900-01-01");
    row("day 0", "0", "yyyy-mm-dd", "1900-01-00");
    row("the day that never was", "60", "yyyy-mm-dd", "1900-02-29");
    row("the day after it", "61", "yyyy-mm-dd", "1900-03-01");
    row("2023", "45000", "d mmmm yyyy", "15 March 2023");
    row("names", "45000", "ddd dddd mmm mmmmm yy", "Wed Wednesday Mar M 23");
    row("date and time", "45000.75", "yyyy-mm-dd hh:mm", "2023-03-15 18:00");
    row("upper case tokens", "45000.75", "YYYY-MM-DD HH:MM", "2023-03-15 18:00");
    row("m before s is minutes", "0.0430555555555556", "mm:ss", "02:00");
    row("m between h and s", "0.5423611111", "h:m:s", "13:1:0");
    row("AM/PM", "0.75", "h:mm AM/PM", "6:00 PM");
    row("am/pm keeps case", "0.25", "h:mm am/pm", "6:00 am");
    row("midnight is 12 AM", "0", "h AM/PM", "12 AM");
    row("rounds up to the next day", "44999.999999999", "yyyy-mm-dd hh:mm:ss",
        "2023-03-15 00:00:00");
    row("fractions of a second", "0.000011574", "ss.00", "01.00");
    row("elapsed hours", "1.5", "[h]:mm:ss", "36:00:00");
    row("elapsed minutes", "0.5", "[mm]", "720");
    row("negative date shows General", "-1", "yyyy-mm-dd", "-1");
    row("beyond 9999 shows General", "2958466", "yyyy-mm-dd", "2958466");
    row("9999-12-31", "2958465", "yyyy-mm-dd", "9999-12-31");
    row("1904 system", "0", "yyyy-mm-dd", "1904-01-01", true);
    row("1904 system later", "43538", "yyyy-mm-dd", "2023-03-15", true);
}

void TestCellFormat::formats() {
    QFETCH(QString, value);
    QFETCH(QString, code);
    QFETCH(bool, date1904);
    QFETCH(QString, expected);
    QCOMPARE(formatCellValue(value, code, date1904), expected);
}

void TestCellFormat::builtInFormats_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << 0 << "0.5"
                       << "0.5";
    QTest::newRow("1") << 1 << "0.5"
                       << "1";
    QTest::newRow("2") << 2 << "0.5"
                       << "0.50";
    QTest::newRow("3") << 3 << "1234"
                       << "1,234";
    QTest::newRow("4") << 4 << "1234"
                       << "1,234.00";
    QTest::newRow("9") << 9 << "0.5"
                       << "50%";
    QTest::newRow("10") << 10 << "0.5"
                        << "50.00%";
    QTest::newRow("11") << 11 << "1234"
                        << "1.23E+03";
    QTest::newRow("14") << 14 << "45000"
                        << "2023-03-15";
    QTest::newRow("15") << 15 << "45000"
                        << "15-Mar-23";
    QTest::newRow("16") << 16 << "45000"
                        << "15-Mar";
    QTest::newRow("17") << 17 << "45000"
                        << "Mar-23";
    QTest::newRow("18") << 18 << "0.75"
                        << "6:00 PM";
    QTest::newRow("19") << 19 << "0.75"
                        << "6:00:00 PM";
    QTest::newRow("20") << 20 << "0.75"
                        << "18:00";
    QTest::newRow("21") << 21 << "0.75"
                        << "18:00:00";
    QTest::newRow("22") << 22 << "45000.75"
                        << "2023-03-15 18:00";
    QTest::newRow("49") << 49 << "45000.75"
                        << "45000.75";
}

void TestCellFormat::builtInFormats() {
    QFETCH(int, id);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(formatCellValue(value, builtInNumberFormat(id), false), expected);
}

QTEST_GUILESS_MAIN(TestCellFormat)
#include "tst_cellformat.moc"
