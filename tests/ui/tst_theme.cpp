/*
 * Checks the application's theme inside a running Qt application. initTestCase installs the style
 * once on qApp, and every later test relies on the style sheet, fonts and window icon set up
 * there. Each data-driven test pairs a _data slot that adds named rows with a test slot that
 * fetches one row per run. Colour checks build and show a small dialog, wait until it is exposed,
 * then read either a palette colour or one pixel of the grabbed widget and compare the red, green
 * and blue channels with near(). Other tests check that icon resources render something, the font
 * family fallbacks, the desktop entry files in the source tree, and the spacing of the dialog
 * header.
 */
#include "ui/DialogHeader.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

namespace {

// Names one spot whose colour is checked: makeSampleDialog turns each value into a widget, and
// hooksGiveTheirLook picks where to read that widget's colour.
enum class Sample {
    DialogBackground,
    HeadingText,
    SubtextText,
    ButtonFace,
    AccentButtonTop,
    AccentButtonBottom,
    DisabledAccentButtonFace,
    ReadOnlyLineEdit,
    PlateFace,
};

// Builds the widget a sample is taken from, styled and laid out inside a small dialog.
std::unique_ptr<QDialog> makeSampleDialog(Sample sample, QWidget** target) {
    auto dialog = std::make_unique<QDialog>();
    auto* layout = new QVBoxLayout(dialog.get());
    QWidget* widget = nullptr;
    // Each enumerator has a case here, so widget is set for every Sample. A new enumerator needs
    // its own case before the code below dereferences widget.
    switch (sample) {
    case Sample::DialogBackground:
        widget = dialog.get();
        break;
    case Sample::HeadingText:
    case Sample::SubtextText: {
        auto* label = new QLabel(QStringLiteral("Sample"), dialog.get());
        // Qt style sheets can match a dynamic property with an attribute selector, so this role is
        // what can give the two label kinds different looks.
        label->setProperty("role", sample == Sample::HeadingText ? "heading" : "subtext");
        widget = label;
        break;
    }
    case Sample::ButtonFace:
        widget = new QPushButton(QStringLiteral("Cancel"), dialog.get());
        break;
    case Sample::AccentButtonTop:
    case Sample::AccentButtonBottom:
    case Sample::DisabledAccentButtonFace: {
        auto* button = new QPushButton(QStringLiteral("OK"), dialog.get());
        button->setProperty("accent", true);
        // The top, bottom and disabled samples all use the same accent button, and only
        // DisabledAccentButtonFace turns it off.
        button->setEnabled(sample != Sample::DisabledAccentButtonFace);
        widget = button;
        break;
    }
    case Sample::ReadOnlyLineEdit: {
        auto* edit = new QLineEdit(dialog.get());
        edit->setReadOnly(true);
        widget = edit;
        break;
    }
    case Sample::PlateFace: {
        auto* plate = new QWidget(dialog.get());
        plate->setObjectName(QStringLiteral("plate"));
        // A plain QWidget paints no style-sheet background unless WA_StyledBackground is set, so
        // without it the grabbed pixels would not show the plate's look.
        plate->setAttribute(Qt::WA_StyledBackground);
        plate->setMinimumSize(200, 120);
        widget = plate;
        break;
    }
    }
    // DialogBackground samples the dialog itself, which must not be added to its own layout. Every
    // other widget gets a minimum width of 160 pixels.
    if (widget != dialog.get()) {
        widget->setMinimumWidth(160);
        layout->addWidget(widget);
    }
    *target = widget;
    // The dialog owns the sampled widget through Qt parenting, so the pointer written to *target
    // is valid only while the returned dialog lives.
    return dialog;
}

// Alpha is ignored and each channel is checked on its own. With a tolerance of 14 and an expected
// red of 0xF0 (240), any red from 226 to 254 passes. A tolerance of 0 demands an exact RGB match.
bool near(QColor actual, QColor expected, int tolerance) {
    return qAbs(actual.red() - expected.red()) <= tolerance &&
           qAbs(actual.green() - expected.green()) <= tolerance &&
           qAbs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace

// Registers Sample with the meta-type system so addColumn<Sample> and QFETCH can store and read it
// in a test row.
Q_DECLARE_METATYPE(Sample)

class TestTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void resourcesAreCompiledIn_data();
    void resourcesAreCompiledIn();
    void hooksGiveTheirLook_data();
    void hooksGiveTheirLook();
    void fontsFallBackFromSegoeUi();
    void checkBoxesShowWhetherTheyCanChange_data();
    void checkBoxesShowWhetherTheyCanChange();
    void windowsBelongToTheInstalledDesktopEntry();
    void dialogHeaderLaysOutIconHeadingAndSubtext();
};

// Runs once before every other test, so each later test sees the style installed here.
void TestTheme::initTestCase() {
    // A style sheet Qt cannot parse is dropped with a warning and no other sign.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("(?i)style ?sheet")));
    // The warning filter is registered first, so a style-sheet warning raised while the style is
    // applied fails the run. The sheet set on qApp must then equal loadStyleSheet() exactly.
    QVERIFY(korvex::ui::applyApplicationStyle(*qApp));
    QCOMPARE(qApp->styleSheet(), korvex::ui::loadStyleSheet());
    QVERIFY(!qApp->windowIcon().isNull());
}

void TestTheme::resourcesAreCompiledIn_data() {
    QTest::addColumn<QString>("path");
    // Each name becomes a row labelled with that name. For example, "lock" gives the path
    // :/icons/lock.svg.
    for (const char* name :
         {"key", "lock", "app", "copy", "import", "export", "remove", "user-plus", "check-shield",
          "sort-up", "sort-down", "check", "check-dimmed"})
        QTest::newRow(name) << QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name));
}

void TestTheme::resourcesAreCompiledIn() {
    QFETCH(QString, path);
    // The compared size is the device-independent one, so at a scale of 2.0 the check passes only
    // if the pixel size divided by the pixmap's device pixel ratio is 40 by 40.
    const QPixmap pixmap = korvex::ui::renderIcon(path, QSize(40, 40), 2.0);
    QVERIFY(!pixmap.isNull());
    QCOMPARE(pixmap.deviceIndependentSize(), QSizeF(40, 40));
    // Something is drawn: an icon that renders fully transparent is as good as missing.
    const QImage image = pixmap.toImage();
    bool drawn = false;
    // The loops stop at the first pixel with alpha above 128, so faint or half-covered pixels
    // alone do not count as drawn.
    for (int y = 0; y < image.height() && !drawn; ++y)
        for (int x = 0; x < image.width() && !drawn; ++x)
            drawn = qAlpha(image.pixel(x, y)) > 128;
    QVERIFY(drawn);
}

void TestTheme::hooksGiveTheirLook_data() {
    QTest::addColumn<Sample>("sample");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("tolerance");
    // Most rows demand exact colours. The accent button's top and bottom rows allow 14 per
    // channel, and the plate's centre allows 6.
    QTest::newRow("dialog background") << Sample::DialogBackground << QColor(0x0B1A2E) << 0;
    QTest::newRow("heading text") << Sample::HeadingText << QColor(0xF0D57A) << 0;
    QTest::newRow("subtext text") << Sample::SubtextText << QColor(0x8DA0BC) << 0;
    QTest::newRow("button face") << Sample::ButtonFace << QColor(0x16283F) << 0;
    QTest::newRow("accent button, top") << Sample::AccentButtonTop << QColor(0xF0D57A) << 14;
    QTest::newRow("accent button, bottom") << Sample::AccentButtonBottom << QColor(0xD4AF37) << 14;
    QTest::newRow("disabled accent button")
        << Sample::DisabledAccentButtonFace << QColor(0x46402A) << 0;
    QTest::newRow("read-only line edit") << Sample::ReadOnlyLineEdit << QColor(0x101E30) << 0;
    QTest::newRow("plate, middle") << Sample::PlateFace << QColor(0x132841) << 6;
}

void TestTheme::hooksGiveTheirLook() {
    QFETCH(Sample, sample);
    QFETCH(QColor, colour);
    QFETCH(int, tolerance);

    QWidget* widget = nullptr;
    const std::unique_ptr<QDialog> dialog = makeSampleDialog(sample, &widget);
    dialog->show();
    // If the wait fails, QVERIFY ends this row before anything is grabbed.
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));

    QColor actual;
    // Label colours are read from the palette's WindowText role rather than from glyph pixels.
    if (sample == Sample::HeadingText || sample == Sample::SubtextText) {
        actual = widget->palette().color(QPalette::WindowText);
    } else {
        // Away from borders and text: the left edge of the face, or its top or bottom row.
        const QImage image = widget->grab().toImage();
        // The default point is 8 pixels in from the left at mid-height. On a 160 by 30 face that
        // is (8, 15), the accent top row picks (80, 2) and the bottom row picks (80, 27).
        QPoint at(8, image.height() / 2);
        if (sample == Sample::AccentButtonTop)
            at = QPoint(image.width() / 2, 2);
        else if (sample == Sample::AccentButtonBottom)
            at = QPoint(image.width() / 2, image.height() - 3);
        else if (sample == Sample::PlateFace)
            at = QPoint(image.width() / 2, image.height() / 2);
        actual = image.pixelColor(at);
    }
    // On failure the message names both colours in #rrggbb form.
    QVERIFY2(near(actual, colour, tolerance),
             qPrintable(actual.name() + QStringLiteral(" instead of ") + colour.name()));

    // Font size and weight are checked only for the heading, the subtext and the dialog's own
    // font; the other samples stop after the colour check.
    if (sample == Sample::HeadingText) {
        QCOMPARE(widget->font().pointSizeF(), 15.0);
        QCOMPARE(widget->font().weight(), QFont::DemiBold);
    } else if (sample == Sample::SubtextText) {
        QCOMPARE(widget->font().pointSizeF(), 9.5);
    } else if (sample == Sample::DialogBackground) {
        QCOMPARE(widget->font().pointSizeF(), 10.5);
    }
}

void TestTheme::fontsFallBackFromSegoeUi() {
    QLabel label(QStringLiteral("Sample"));
    // ensurePolished applies the application style to a label that is never shown, so its font
    // reflects the style sheet.
    label.ensurePolished();
    const QStringList families = label.font().families();
    // The family list needs at least two entries, starting at Segoe UI and ending at the generic
    // sans-serif. The failure message joins the families with '|'.
    QVERIFY2(families.size() >= 2, qPrintable(families.join(QLatin1Char('|'))));
    QCOMPARE(families.first(), QStringLiteral("Segoe UI"));
    QCOMPARE(families.last(), QStringLiteral("sans-serif"));
    // Whatever the machine has, some real face is used.
    QVERIFY(!QFontInfo(label.font()).family().isEmpty());
}

void TestTheme::checkBoxesShowWhetherTheyCanChange_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QColor>("box");
    QTest::addColumn<QColor>("text");
    // Enabled rows share one text colour and disabled rows another. The box colour depends on both
    // flags.
    QTest::newRow("unchecked") << true << false << QColor(0x16283F) << QColor(0xEAF0F8);
    QTest::newRow("checked") << true << true << QColor(0xD4AF37) << QColor(0xEAF0F8);
    QTest::newRow("unchecked, disabled") << false << false << QColor(0x101E30) << QColor(0x56667E);
    QTest::newRow("checked, disabled") << false << true << QColor(0x46402A) << QColor(0x56667E);
}

void TestTheme::checkBoxesShowWhetherTheyCanChange() {
    QFETCH(bool, enabled);
    QFETCH(bool, checked);
    QFETCH(QColor, box);
    QFETCH(QColor, text);

    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* checkBox = new QCheckBox(QStringLiteral("Hide the vault file"), &dialog);
    checkBox->setChecked(checked);
    checkBox->setEnabled(enabled);
    layout->addWidget(checkBox);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // A disabled check box takes its text colour from the Disabled group and an enabled one from
    // Active.
    const QPalette::ColorGroup group = enabled ? QPalette::Active : QPalette::Disabled;
    QCOMPARE(checkBox->palette().color(group, QPalette::WindowText), text);

    QStyleOptionButton option;
    // initFrom copies the check box's rect, state and palette, so subElementRect returns the
    // indicator in the same coordinates as the grabbed image.
    option.initFrom(checkBox);
    const QRect indicator =
        checkBox->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, checkBox);
    QVERIFY(!indicator.isEmpty());
    const QImage image = checkBox->grab().toImage();
    // Inside the border, above the check mark.
    const QColor face = image.pixelColor(indicator.center().x(), indicator.top() + 2);
    QVERIFY2(near(face, box, 0),
             qPrintable(face.name() + QStringLiteral(" instead of ") + box.name()));

    // A checked box shows its mark, and only a checked one: inside the border, pixels that
    // stand out from the face.
    const QRect inside = indicator.adjusted(3, 3, -3, -3);
    int marked = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            marked += qAbs(qGray(image.pixel(x, y)) - qGray(box.rgb())) > 40 ? 1 : 0;
    if (checked)
        QVERIFY2(marked > 4, qPrintable(QString::number(marked)));
    else
        QCOMPARE(marked, 0);
}

// The desktop matches windows to their menu entry by this name: it must be the entry that is
// installed, and the software-centre description must launch that same entry.
void TestTheme::windowsBelongToTheInstalledDesktopEntry() {
    const QString name = QString::fromLatin1(korvex::ui::kDesktopFileName);
    QCOMPARE(QGuiApplication::desktopFileName(), name);

    // The entry files are read from the source tree, relative to this test's source directory.
    const QString folder = QStringLiteral(QT_TESTCASE_SOURCEDIR "/../../resources/desktop/");
    QFile entry(folder + name + QStringLiteral(".desktop"));
    QVERIFY2(entry.open(QIODevice::ReadOnly), qPrintable(entry.fileName()));
    const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
    QVERIFY(lines.contains(QStringLiteral("[Desktop Entry]")));
    // Lines are compared whole, so the icon line must be exactly Icon= followed by the name, with
    // no spaces around it.
    QVERIFY(lines.contains(QStringLiteral("Icon=") + name));

    QFile metainfo(folder + name + QStringLiteral(".metainfo.xml"));
    QVERIFY2(metainfo.open(QIODevice::ReadOnly), qPrintable(metainfo.fileName()));
    const QString description = QString::fromUtf8(metainfo.readAll());
    // Plain substring checks: the id element and the launchable element must appear with exactly
    // this spacing and quoting.
    QVERIFY(description.contains(QStringLiteral("<id>%1</id>").arg(name)));
    QVERIFY(description.contains(
        QStringLiteral("<launchable type=\"desktop-id\">%1.desktop</launchable>").arg(name)));
}

void TestTheme::dialogHeaderLaysOutIconHeadingAndSubtext() {
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(korvex::ui::makeDialogHeader(&dialog, QStringLiteral(":/icons/lock.svg"),
                                                   QStringLiteral("You've Been Idle"),
                                                   QStringLiteral("Enter your master password.")));
    // The stretch takes the dialog's extra height, so the header keeps its own size at the top.
    layout->addStretch();
    dialog.resize(420, 200);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // Labels are found by object name anywhere under the dialog. A missing name gives null, which
    // the next check catches.
    auto* icon = dialog.findChild<QLabel*>(QLatin1String(korvex::ui::kDialogHeaderIconName));
    auto* heading = dialog.findChild<QLabel*>(QLatin1String(korvex::ui::kDialogHeaderHeadingName));
    auto* subtext = dialog.findChild<QLabel*>(QLatin1String(korvex::ui::kDialogHeaderSubtextName));
    QVERIFY(icon != nullptr && heading != nullptr && subtext != nullptr);

    QCOMPARE(icon->size(), QSize(40, 40));
    QCOMPARE(icon->pixmap().deviceIndependentSize(), QSizeF(40, 40));
    QCOMPARE(heading->property("role").toString(), QStringLiteral("heading"));
    QCOMPARE(subtext->property("role").toString(), QStringLiteral("subtext"));
    QCOMPARE(heading->text(), QStringLiteral("You've Been Idle"));
    QVERIFY(subtext->wordWrap());

    // Icon, 10 pixels, then the texts, the heading 2 pixels above the subtext.
    const QRect iconRect = icon->geometry();
    const QRect headingRect = heading->geometry();
    const QRect subtextRect = subtext->geometry();
    // QRect::right() is left + width - 1, so the gap is measured as left minus right minus 1. For
    // example, an icon spanning x 9 to 48 and a heading starting at 59 gives 59 - 48 - 1 = 10.
    QCOMPARE(headingRect.left() - iconRect.right() - 1, 10);
    QCOMPARE(subtextRect.left(), headingRect.left());
    QCOMPARE(subtextRect.top() - headingRect.bottom() - 1, 2);
}

// Creates the application object that the tests reach through qApp, then runs the private slots in
// their declared order.
QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
