/*
 * Tests the file viewer dialog end to end. The tests cover how a file's name and bytes choose a
 * viewer kind, how each kind shows its content or a message instead, and that every way of closing
 * or overwriting leaves nothing readable in the widgets. Fixtures build images, hand-written PDFs
 * and stored ZIP archives. Helpers grab widgets to find drawn pixels and check that text storage
 * is zeroed where it lies. One test reruns this executable as a child under an address-space
 * limit, and main sends that child to viewLargeTextUnderLimit instead of the tests when the
 * headroom variable is set.
 */
#include "ViewerFixtures.h"
#include "crypto/PlaintextBuffer.h"
#include "platform/CaptureExclusion.h"
#include "ui/FileViewerDialog.h"
#include "ui/ImageView.h"
#include "ui/PlainTextView.h"
#include "ui/SpreadsheetView.h"
#include "ui/WordDocumentView.h"

#ifdef ZELVORA_HAVE_DOCTEXT
#include "doctext/OfficeText.h"
#endif

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QNetworkReply>
#include <QPdfPageRenderer>
#include <QPdfView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using korvex::test::encodedImage;
using korvex::test::handWrittenPdf;
using korvex::ui::ImageView;
using korvex::ui::PlainTextView;
using korvex::ui::ViewerKind;

// Lets ViewerKind be used in QTest data columns and in QCOMPARE, both of which go through
// QVariant.
Q_DECLARE_METATYPE(ViewerKind)

namespace {

// The expected texts are compared whole, so any change of wording in the dialog must be repeated
// here.
const QString kUnsupported = QStringLiteral(
    "Zelvora's built-in viewer doesn't support this file type yet. Use Export if you need to "
    "open it in another application.");
const QString kCouldNotDecodeDocument = QStringLiteral("Could not decode this document.");
const QString kPasswordProtected =
    QStringLiteral("This PDF is password-protected or uses an encryption scheme Zelvora's "
                   "viewer doesn't support.");
// Expected only where captureExclusionAvailable reports false.
const QString kNoticeOnLinux = QStringLiteral(
    "Copying out of this viewer is disabled. On Linux, screenshot and screen-recording tools are "
    "not blocked: the desktop offers no way to leave a window out of screen capture. Nothing "
    "prevents someone from photographing the screen.");

// The message shown in place of the content, or a null string when there is none.
QString messageOf(const FileViewerDialog& dialog) {
    // Tests check isNull on the result to tell a dialog showing content from one showing a
    // message.
    const auto* label = dialog.findChild<QLabel*>(QStringLiteral("fileViewerMessage"));
    return label != nullptr ? label->text() : QString();
}

// A reply that announces a length and never delivers a byte: a document loaded from it stays
// in the Loading state until the reply fails.
class StalledReply : public QNetworkReply {
public:
    // Announcing a Content-Length and opening read-only makes the reply look like a download in
    // progress. Because readData always returns 0, no byte ever arrives.
    explicit StalledReply(qint64 announcedLength) {
        setHeader(QNetworkRequest::ContentLengthHeader, announcedLength);
        setOpenMode(QIODevice::ReadOnly);
    }
    void failAfter(int milliseconds) {
        // Runs from the event loop after the delay. It sets the error and the finished flag and
        // emits finished(), which ends the document's Loading status.
        QTimer::singleShot(milliseconds, this, [this] {
            setError(QNetworkReply::OperationCanceledError, QStringLiteral("cancelled"));
            setFinished(true);
            Q_EMIT finished();
        });
    }
    // Does nothing, so the reply stays unfinished unless failAfter is called.
    void abort() override {}

protected:
    // Reports zero bytes read on every call.
    qint64 readData(char*, qint64) override { return 0; }
};

// Each string becomes one paragraph with one run, UTF-8 encoded. The archive holds no numbering or
// styles part.
QByteArray wordDocument(const QStringList& paragraphs) {
    QByteArray body;
    for (const QString& paragraph : paragraphs)
        body += "<w:p><w:r><w:t>" + paragraph.toUtf8() + "</w:t></w:r></w:p>";
    return korvex::test::storedZip(
        {{"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                               "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                               "wordprocessingml/2006/main\"><w:body>" +
                                   body + "</w:body></w:document>"}});
}

// A worksheet member whose rows hold inline strings, cell references given.
QByteArray worksheet(const QList<QList<QPair<QByteArray, QByteArray>>>& rows) {
    // No namespace and no row numbers. Each cell is placed by its r reference, so C1 lands in the
    // third column.
    QByteArray xml = "<worksheet><sheetData>";
    for (const auto& row : rows) {
        xml += "<row>";
        for (const auto& [reference, text] : row)
            xml += "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
        xml += "</row>";
    }
    return xml + "</sheetData></worksheet>";
}

// Whether every character of text's storage is zero: its first `size` characters, read where
// they lie.
bool zeroed(const QChar* storage, qsizetype size) {
    // Reads the characters at the given address rather than through a QString, so a test can check
    // the very buffer it recorded before a close.
    return std::all_of(storage, storage + size, [](QChar c) { return c.unicode() == 0; });
}

// The horizontal extent of what is drawn on widget: the columns holding a pixel other than
// the background's (taken at the top left corner).
QPair<int, int> inkedColumns(QWidget* widget) {
    // The top-left pixel is taken as the background, so that corner must be unpainted. With
    // nothing drawn, left stays at the width and right at -1, so right < left marks an empty grab.
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = image.pixel(0, 0);
    int left = image.width();
    int right = -1;
    for (int y = 0; y < image.height(); ++y) {
        // Format_RGB32 makes each scan line an array of QRgb, which is read directly.
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] != background) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    return {left, right};
}

// Whether any pixel is clearly red (the colour of the test images; the theme has none).
bool containsRed(const QImage& image) {
    // A pixel counts as red when red is above 200 while green and blue are below 60.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if (qRed(line[x]) > 200 && qGreen(line[x]) < 60 && qBlue(line[x]) < 60)
                return true;
    }
    return false;
}

// Set in the environment of a copy of this test that runs the dialog under an address-space
// limit: the headroom in bytes above what the process had mapped before.
constexpr char kHeadroomVariable[] = "ZELVORA_VIEWER_TEST_HEADROOM";
// 256 << 20 = 268,435,456 bytes, that is 256 MiB.
constexpr std::size_t kLargeTextBytes = std::size_t{256} << 20;
const QString kNotEnoughMemory = QStringLiteral("There is not enough memory to open this file.");
// The child's exit code when the hard limit leaves no room for the one it wants to set.
constexpr int kNoLimitHere = 5;

// The child's side: a 256 MiB text file, decrypted into a buffer as the vault browser holds
// one, before the limit, so that only what the dialog allocates counts against the headroom.
// Exits 0 when the dialog reported running out of memory and shows nothing but its message.
int viewLargeTextUnderLimit(qint64 headroom) {
    // Allocated and filled before the limit is set, as are the warm-up dialog's resources, so the
    // headroom measures only what the viewed dialog allocates.
    korvex::crypto::PlaintextBuffer text(kLargeTextBytes);
    std::memset(text.data(), 'a', text.size());
    {
        // Fonts, style and plugins are loaded by the first dialog, before the limit.
        FileViewerDialog warmUp(QByteArray("warm"), QStringLiteral("warm.txt"));
    }

    // The first field of /proc/self/statm is the process's total program size in pages. A value of
    // 0 means it could not be read, and the child then exits with 4.
    unsigned long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    rlimit saved{};
    if (pages == 0 || ::getrlimit(RLIMIT_AS, &saved) != 0)
        return 4;
    // The soft limit is what is mapped now plus the headroom, for example 100,000 pages of 4,096
    // bytes plus 32 MiB. The hard limit is left unchanged, so the saved soft limit can be restored
    // below.
    const rlimit lowered{static_cast<rlim_t>(pages) * static_cast<rlim_t>(::getpagesize()) +
                             static_cast<rlim_t>(headroom),
                         saved.rlim_max};
    // The parent turns this exit code into a skip rather than a failure.
    if (::setrlimit(RLIMIT_AS, &lowered) != 0)
        return kNoLimitHere;

    bool outOfMemory = false;
    bool textShown = true;
    QString message;
    {
        // The dialog is destroyed at the end of this block, so its allocations are released before
        // the limit is lifted.
        FileViewerDialog dialog(text.bytes(), QStringLiteral("large.txt"));
        outOfMemory = dialog.ranOutOfMemory();
        textShown = dialog.findChild<PlainTextView*>() != nullptr;
        message = messageOf(dialog);
    }
    // The leak check at exit needs memory of its own.
    ::setrlimit(RLIMIT_AS, &saved);

    // Printed so the parent can show the outcome in its failure message.
    std::printf("ranOutOfMemory=%d textShown=%d message=%s\n", int(outOfMemory), int(textShown),
                qPrintable(message));
    // Success needs all three: the out-of-memory flag, no text view, and exactly the
    // not-enough-memory message.
    return outOfMemory && !textShown && message == kNotEnoughMemory ? 0 : 1;
}

// A worksheet with one cell at XFD, then 100,000 empty rows: 600 KB asking for a table of
// 1.6 billion cells.
QByteArray sparseWideWorkbook() {
    // XFD is column 16,384, and the row it sits in plus 100,000 empty rows make 100,001 rows. A
    // table covering them all would need 16,384 * 100,001 cells.
    return korvex::test::storedZip(
        {{"xl/worksheets/sheet1.xml",
          "<worksheet><sheetData><row><c r=\"XFD1\"><v>x</v></c></row>" +
              QByteArray("<row/>").repeated(100000) + "</sheetData></worksheet>"}});
}

} // namespace

class TestFileViewerDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void kindFollowsLowerCasedExtension_data();
    void kindFollowsLowerCasedExtension();
    void withoutAnExtensionTheContentDecides_data();
    void withoutAnExtensionTheContentDecides();
    void imagesDecodeWithTheirFormatHint_data();
    void imagesDecodeWithTheirFormatHint();
    void imagesFitTheWindowAndZoom();
    void failuresBecomeMessagesAndTheDialogStillOpens_data();
    void failuresBecomeMessagesAndTheDialogStillOpens();
    void pdfPageLimit_data();
    void pdfPageLimit();
    void pdfSizeLimit_data();
    void pdfSizeLimit();
    void pdfStillLoadingAfterTheWaitIsUndecodable();
    void pdfWaitEndsWhenTheStatusChanges();
    void textDirectionFollowsTheText_data();
    void textDirectionFollowsTheText();
    void textViewOffersNoSelectionCopyOrContextMenu();
    void textLinesEndAtLineEndsAndLongOnesAreBroken_data();
    void textLinesEndAtLineEndsAndLongOnesAreBroken();
    void textScrollsByRowsAndLines();
    void aLargeLogOpensClosesAndIsZeroed();
    void overwriteLeavesNothingInTheWidgets_data();
    void overwriteLeavesNothingInTheWidgets();
    void spreadsheetViewShowsSheetsAndForgetsThemOnOverwrite();
    void officeDocumentsShowTheirText();
    void aSparseWideSheetMakesABoundedTable();
    void runningOutOfMemoryIsAMessage_data();
    void runningOutOfMemoryIsAMessage();
};

// The extension after the last dot decides, compared without case, so report.pdf.txt is text and
// backup.tar.gz is judged by gz alone. No extension, or a trailing dot, gives no kind by name. For
// such names the content decides, as the next test shows.
void TestFileViewerDialog::kindFollowsLowerCasedExtension_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<ViewerKind>("kind");
    QTest::newRow("Photo.JPG") << "Photo.JPG" << ViewerKind::Image;
    QTest::newRow("scan.Jpeg") << "scan.Jpeg" << ViewerKind::Image;
    QTest::newRow("no extension") << "notes" << ViewerKind::Unsupported;
    QTest::newRow("trailing dot") << "notes." << ViewerKind::Unsupported;
    QTest::newRow("last dot decides") << "report.pdf.txt" << ViewerKind::Text;
    QTest::newRow("two-part extension") << "backup.tar.gz" << ViewerKind::Unsupported;
    QTest::newRow("YAML") << "config.YML" << ViewerKind::Text;
    QTest::newRow("PDF") << "Statement.PDF" << ViewerKind::Pdf;
    QTest::newRow("Word") << "letter.DocX" << ViewerKind::WordDocument;
    QTest::newRow("old Word") << "letter.doc" << ViewerKind::Unsupported;
    QTest::newRow("spreadsheet") << "budget.xlsx" << ViewerKind::Spreadsheet;
    QTest::newRow("svg is not an image here") << "logo.svg" << ViewerKind::Unsupported;
}

void TestFileViewerDialog::kindFollowsLowerCasedExtension() {
    QFETCH(QString, name);
    QFETCH(ViewerKind, kind);
    QCOMPARE(korvex::ui::viewerKindForFileName(name), kind);
}

// Accepted as text: valid UTF-8 with tab, CR, LF and form feed. Rejected: empty content, NUL,
// escape, DEL, C1 controls such as U+0085, bytes that are not UTF-8, and UTF-8 cut in the middle
// of a character.
void TestFileViewerDialog::withoutAnExtensionTheContentDecides_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ViewerKind>("kind");
    // kTextSniffBytes plus 1,000 ASCII letters, long enough to put a byte beyond the closely read
    // prefix.
    const QByteArray longText(int(korvex::ui::kTextSniffBytes) + 1000, 'a');
    QTest::newRow("words") << "notes" << QByteArray("plain words\n") << ViewerKind::Text;
    QTest::newRow("UTF-8, tab, CRLF, form feed")
        << "README" << QStringLiteral("Grüße\tשלום\r\n\fnext page").toUtf8() << ViewerKind::Text;
    QTest::newRow("trailing dot") << "notes." << QByteArray("text") << ViewerKind::Text;
    QTest::newRow("empty") << "notes" << QByteArray() << ViewerKind::Unsupported;
    QTest::newRow("NUL") << "blob" << QByteArray("text\0more", 9) << ViewerKind::Unsupported;
    QTest::newRow("escape") << "blob" << QByteArray("\x1b[31mred") << ViewerKind::Unsupported;
    QTest::newRow("DEL") << "blob" << QByteArray("a\x7f") << ViewerKind::Unsupported;
    QTest::newRow("C1 control") << "blob"
                                << QByteArray("a\xc2\x85"
                                              "b")
                                << ViewerKind::Unsupported;
    QTest::newRow("Latin-1") << "blob" << QByteArray("caf\xe9") << ViewerKind::Unsupported;
    QTest::newRow("cut UTF-8") << "blob" << QByteArray("caf\xc3") << ViewerKind::Unsupported;
    QTest::newRow("invalid after what is read closely")
        << "blob" << longText + "\xff" << ViewerKind::Unsupported;
    QTest::newRow("long text") << "blob" << longText << ViewerKind::Text;
    // PNG bytes start with a signature holding control bytes, so sniffing does not take them for
    // text. Without an extension, the image is not recognised.
    QTest::newRow("an image") << "photo" << encodedImage(Qt::red, QSize(8, 8), "PNG")
                              << ViewerKind::Unsupported;
    // A name with an extension goes by it, whatever the content.
    QTest::newRow("text named .bin") << "data.bin" << QByteArray("text") << ViewerKind::Unsupported;
    QTest::newRow("text named .png") << "a.png" << QByteArray("text") << ViewerKind::Image;
    QTest::newRow("binary named .txt") << "a.txt" << QByteArray("\0\1\2", 3) << ViewerKind::Text;
}

void TestFileViewerDialog::withoutAnExtensionTheContentDecides() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(ViewerKind, kind);
    QCOMPARE(korvex::ui::viewerKindFor(name, bytes), kind);
    // Rows over 1,000 bytes skip the dialog part and are covered by viewerKindFor alone.
    if (bytes.size() > 1000)
        return;
    // The dialog decides the same way, and shows such text as text.
    FileViewerDialog dialog(bytes, name);
    QCOMPARE(dialog.kind(), kind);
    // Only text without an extension is compared with its UTF-8 decoding here.
    if (kind == ViewerKind::Text && name.indexOf(u'.') < 0) {
        auto* view = dialog.findChild<PlainTextView*>(QStringLiteral("fileViewerTextView"));
        QVERIFY(view != nullptr);
        QCOMPARE(view->text(), QString::fromUtf8(bytes));
    }
}

void TestFileViewerDialog::imagesDecodeWithTheirFormatHint_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size"); // empty: the image does not decode
    const QSize size(64, 48);
    // Qt writes no GIF: a 1 x 1 one, byte by byte.
    const QByteArray gif = QByteArray::fromHex("4749463839610100010080000"
                                               "0ff0000000000"
                                               "2c00000000010001000002024401003b");
    // Each encoded image must come back at the size it was written with.
    QTest::newRow("Photo.JPG") << "Photo.JPG" << encodedImage(Qt::red, size, "JPEG") << size;
    QTest::newRow("chart.png") << "chart.png" << encodedImage(Qt::red, size, "PNG") << size;
    QTest::newRow("icon.BMP") << "icon.BMP" << encodedImage(Qt::red, size, "BMP") << size;
    QTest::newRow("dot.Gif") << "dot.Gif" << gif << QSize(1, 1);
    // The extension picks the decoder; content in another format does not decode.
    QTest::newRow("PNG named .jpg")
        << "mislabelled.jpg" << encodedImage(Qt::red, size, "PNG") << QSize();
    // A PNG signature start followed by plain text does not decode.
    QTest::newRow("garbage") << "broken.png" << QByteArray("\x89PNG but no more") << QSize();
    QTest::newRow("empty") << "empty.bmp" << QByteArray() << QSize();
}

void TestFileViewerDialog::imagesDecodeWithTheirFormatHint() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);

    FileViewerDialog dialog(bytes, name);
    // The kind is Image in every row, chosen by extension, even when decoding then fails.
    QCOMPARE(dialog.kind(), ViewerKind::Image);
    auto* view = dialog.findChild<ImageView*>(QStringLiteral("fileViewerImageView"));
    if (!size.isEmpty()) {
        QVERIFY(view != nullptr);
        QCOMPARE(view->imageSize(), size);
        // The scroll area inside the view must offer no context menu.
        QCOMPARE(view->findChild<QScrollArea*>()->contextMenuPolicy(), Qt::NoContextMenu);
        QVERIFY(messageOf(dialog).isNull());
    } else {
        QVERIFY(view == nullptr);
        QCOMPARE(messageOf(dialog), QStringLiteral("Could not decode this image."));
    }
}

void TestFileViewerDialog::imagesFitTheWindowAndZoom() {
    // Larger than the viewer: shown whole, smaller, in its own proportions.
    FileViewerDialog dialog(encodedImage(Qt::red, QSize(2000, 1000), "PNG"),
                            QStringLiteral("wide.png"));
    auto* view = dialog.findChild<ImageView*>(QStringLiteral("fileViewerImageView"));
    QVERIFY(view != nullptr);
    auto* area = view->findChild<QScrollArea*>();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Fitted means that fit mode is on and the picture lies within the viewport, touching it on at
    // least one side. It must also keep the 2:1 proportion of 2000 by 1000, within 2 pixels of
    // rounding.
    const auto fits = [&] {
        const QSize shown = view->shownSize();
        const QSize room = area->viewport()->size();
        return view->fitsWindow() && shown.width() <= room.width() &&
               shown.height() <= room.height() &&
               (shown.width() == room.width() || shown.height() == room.height()) &&
               qAbs(shown.width() - 2 * shown.height()) <= 2;
    };
    QVERIFY2(fits(), qPrintable(QStringLiteral("%1 x %2 in %3 x %4")
                                    .arg(view->shownSize().width())
                                    .arg(view->shownSize().height())
                                    .arg(area->viewport()->width())
                                    .arg(area->viewport()->height())));
    // Fitting a picture 2,000 pixels wide into the dialog's viewport must scale it down.
    QVERIFY(view->zoom() < 1.0);
    QVERIFY(!area->horizontalScrollBar()->isVisible() && !area->verticalScrollBar()->isVisible());
    const QSize fitted = view->shownSize();

    // A larger window, a larger picture, still fitted.
    dialog.resize(dialog.width() + 200, dialog.height() + 100);
    // QTRY_VERIFY retries while the event loop processes the resize.
    QTRY_VERIFY(view->shownSize().width() > fitted.width());
    QVERIFY(fits());

    auto* zoomIn = view->findChild<QPushButton*>(QStringLiteral("imageZoomInButton"));
    auto* zoomOut = view->findChild<QPushButton*>(QStringLiteral("imageZoomOutButton"));
    auto* fit = view->findChild<QPushButton*>(QStringLiteral("imageFitButton"));
    QVERIFY(zoomIn && zoomOut && fit);
    for (const QWidget* control :
         {static_cast<const QWidget*>(zoomIn), static_cast<const QWidget*>(zoomOut),
          static_cast<const QWidget*>(fit)})
        QVERIFY(!control->accessibleName().isEmpty());
    // Fit is disabled while the picture is already fitted.
    QVERIFY(!fit->isEnabled());

    // The buttons, the keys and Ctrl with the wheel.
    const double fitting = view->zoom();
    zoomIn->click();
    QVERIFY(!view->fitsWindow() && fit->isEnabled());
    // One step multiplies the zoom by kZoomStep and leaves fit mode. The shown size is the picture
    // scaled by the zoom and rounded.
    QCOMPARE(view->zoom(), fitting * ImageView::kZoomStep);
    QCOMPARE(view->shownSize(), QSize(qRound(2000 * view->zoom()), qRound(1000 * view->zoom())));
    QTest::keyClick(&dialog, Qt::Key_Minus, Qt::ControlModifier);
    QCOMPARE(view->zoom(), fitting);
    // Ctrl+Plus and Ctrl+= both zoom in, so two steps put the zoom above a single step.
    QTest::keyClick(&dialog, Qt::Key_Plus, Qt::ControlModifier);
    QTest::keyClick(&dialog, Qt::Key_Equal, Qt::ControlModifier);
    QVERIFY(view->zoom() > fitting * ImageView::kZoomStep);
    // Ctrl+0 returns to fitting.
    QTest::keyClick(&dialog, Qt::Key_0, Qt::ControlModifier);
    QTRY_VERIFY(fits()); // once the scroll bars of the larger picture are gone
    const QPoint centre = area->viewport()->rect().center();
    // One wheel notch of 120 with Ctrl held zooms in by exactly one step.
    QWheelEvent up(QPointF(centre), QPointF(area->viewport()->mapToGlobal(centre)), QPoint(),
                   QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(area->viewport(), &up);
    QCOMPARE(view->zoom(), fitting * ImageView::kZoomStep);

    // Zooming in stops at 100% on its way: the picture as it is, scrolled.
    while (view->zoom() < 1.0)
        zoomIn->click();
    // The steps stop exactly at 1.0 instead of passing over it.
    QCOMPARE(view->zoom(), 1.0);
    QCOMPARE(view->shownSize(), QSize(2000, 1000));
    // At 100% the 2,000-pixel width exceeds the viewport, so a horizontal scroll bar appears.
    QTRY_VERIFY(area->horizontalScrollBar()->isVisible());
    fit->click();
    QTRY_VERIFY(fits());

    // Smaller than the viewer: never enlarged to fit.
    FileViewerDialog small(encodedImage(Qt::red, QSize(64, 48), "PNG"),
                           QStringLiteral("small.png"));
    small.show();
    QVERIFY(QTest::qWaitForWindowExposed(&small));
    auto* smallView = small.findChild<ImageView*>();
    QVERIFY(smallView->fitsWindow());
    // A picture smaller than the viewport stays at 1.0 while fitted.
    QCOMPARE(smallView->zoom(), 1.0);
    QCOMPARE(smallView->shownSize(), QSize(64, 48));
    // Enlarged on request, up to the largest zoom.
    auto* smallZoomIn = smallView->findChild<QPushButton*>(QStringLiteral("imageZoomInButton"));
    // The zoom-in button is disabled once the largest zoom is reached.
    while (smallZoomIn->isEnabled())
        smallZoomIn->click();
    QCOMPARE(smallView->zoom(), ImageView::kMaxZoom);
    // 64 x 48 shown as 512 x 384 means kMaxZoom is eight times.
    QCOMPARE(smallView->shownSize(), QSize(512, 384));
}

// Every row must end in a message instead of content: unsupported kinds, broken or empty PDFs,
// PDFs naming a security handler whether it is known or not, and broken Word and spreadsheet
// archives.
void TestFileViewerDialog::failuresBecomeMessagesAndTheDialogStillOpens_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const QByteArray garbage("this is not what the name says it is");
    QTest::newRow("no extension, not text")
        << "notes" << QByteArray("binary\0words", 12) << kUnsupported;
    QTest::newRow("unknown extension") << "setup.exe" << garbage << kUnsupported;
    QTest::newRow("broken PDF") << "broken.pdf" << garbage << kCouldNotDecodeDocument;
    QTest::newRow("empty PDF") << "empty.pdf" << QByteArray() << kCouldNotDecodeDocument;
    // The fixture's third argument names a security handler. The Standard one and an unknown one
    // both give the password message.
    QTest::newRow("PDF with a password")
        << "locked.pdf" << handWrittenPdf(1, 0, "Standard") << kPasswordProtected;
    QTest::newRow("PDF with an unknown security handler")
        << "odd.pdf" << handWrittenPdf(1, 0, "NoSuchHandler") << kPasswordProtected;
    QTest::newRow("broken Word document") << "letter.docx" << garbage << kCouldNotDecodeDocument;
    QTest::newRow("broken spreadsheet")
        << "budget.xlsx" << garbage << QStringLiteral("Could not decode this spreadsheet.");
}

void TestFileViewerDialog::failuresBecomeMessagesAndTheDialogStillOpens() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    // The dialog is built even when its content fails. The message, the notice, the Close button
    // and the name label must all be there.
    FileViewerDialog dialog(bytes, name);
    QCOMPARE(messageOf(dialog), message);
    QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("fileViewerNoticeLabel")) != nullptr);
    auto* close = dialog.findChild<QPushButton*>(QStringLiteral("fileViewerCloseButton"));
    QVERIFY(close != nullptr);
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("fileViewerNameLabel"))->text(), name);

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The notice claims no protection the window did not get.
    if (!korvex::platform::captureExclusionAvailable())
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("fileViewerNoticeLabel"))->text(),
                 kNoticeOnLinux);
    // Close accepts the dialog and hides it.
    close->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
}

// 10,000 pages is the largest count that opens. One page more gives the too-many-pages message.
void TestFileViewerDialog::pdfPageLimit_data() {
    QTest::addColumn<int>("pages");
    QTest::addColumn<bool>("opens");
    QTest::newRow("1 page") << 1 << true;
    QTest::newRow("10,000 pages") << 10000 << true;
    QTest::newRow("10,001 pages") << 10001 << false;
}

void TestFileViewerDialog::pdfPageLimit() {
    QFETCH(int, pages);
    QFETCH(bool, opens);

    FileViewerDialog dialog(handWrittenPdf(pages), QStringLiteral("book.pdf"));
    auto* view = dialog.findChild<QPdfView*>(QStringLiteral("fileViewerPdfView"));
    if (opens) {
        QVERIFY(view != nullptr);
        QCOMPARE(view->document()->pageCount(), pages);
        // MultiPage mode shows every page in one scrolling view.
        QCOMPARE(view->pageMode(), QPdfView::PageMode::MultiPage);
        QCOMPARE(view->contextMenuPolicy(), Qt::NoContextMenu);
        // Pages are drawn on the GUI thread, never concurrently with the overwrite.
        auto* renderer = view->findChild<QPdfPageRenderer*>();
        QVERIFY(renderer != nullptr);
        QCOMPARE(renderer->renderMode(), QPdfPageRenderer::RenderMode::SingleThreaded);
    } else {
        QVERIFY(view == nullptr);
        QCOMPARE(messageOf(dialog), QStringLiteral("This PDF has too many pages to open safely."));
    }
}

// The limit is inclusive: exactly kMaxPdfBytes opens, and one byte more does not.
void TestFileViewerDialog::pdfSizeLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("opens");
    QTest::newRow("exactly 200 MiB") << korvex::ui::kMaxPdfBytes << true;
    QTest::newRow("200 MiB and one byte") << korvex::ui::kMaxPdfBytes + 1 << false;
}

void TestFileViewerDialog::pdfSizeLimit() {
    QFETCH(qint64, size);
    QFETCH(bool, opens);

    // The fixture pads the PDF to the requested size, checked on the next line, so the limit is
    // probed to the byte.
    QByteArray pdf = handWrittenPdf(2, size);
    QCOMPARE(pdf.size(), size);
    FileViewerDialog dialog(pdf, QStringLiteral("scan.pdf"));
    // Drops the test's reference to the large array before the checks below.
    pdf.clear();
    auto* view = dialog.findChild<QPdfView*>(QStringLiteral("fileViewerPdfView"));
    if (opens) {
        QVERIFY2(view != nullptr, qPrintable(messageOf(dialog)));
        QCOMPARE(view->document()->pageCount(), 2);
    } else {
        QVERIFY(view == nullptr);
        QCOMPARE(messageOf(dialog), QStringLiteral("This PDF is too large to open safely."));
    }
}

// The stalled reply keeps the document Loading. waitForPdfLoad is expected to give up after about
// two seconds, allowing 1,990 to 4,000 ms for timer slack, and to return Loading. judgeLoadedPdf
// treats that status as undecodable.
void TestFileViewerDialog::pdfStillLoadingAfterTheWaitIsUndecodable() {
    StalledReply reply(4096);
    QPdfDocument document;
    document.load(&reply);
    QCOMPARE(document.status(), QPdfDocument::Status::Loading);

    QElapsedTimer clock;
    clock.start();
    const QPdfDocument::Status status = korvex::ui::waitForPdfLoad(document);
    const qint64 waited = clock.elapsed();

    QCOMPARE(status, QPdfDocument::Status::Loading);
    QVERIFY2(waited >= 1990 && waited < 4000, qPrintable(QString::number(waited)));
    QCOMPARE(korvex::ui::judgeLoadedPdf(document), korvex::ui::PdfVerdict::Undecodable);
}

// The reply fails after 50 ms, so the wait must end with Error well within its two-second limit.
void TestFileViewerDialog::pdfWaitEndsWhenTheStatusChanges() {
    StalledReply reply(4096);
    QPdfDocument document;
    document.load(&reply);
    reply.failAfter(50);

    QElapsedTimer clock;
    clock.start();
    const QPdfDocument::Status status = korvex::ui::waitForPdfLoad(document);
    QCOMPARE(status, QPdfDocument::Status::Error);
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));

    // A document that is not loading is not waited for at all.
    clock.restart();
    // The document is now in Error rather than Loading, so the call returns at once.
    korvex::ui::waitForPdfLoad(document);
    QVERIFY(clock.elapsed() < 100);
}

// The first strongly directional character decides. Digits are neutral, so 2024 followed by Hebrew
// is right-to-left, while Latin before Hebrew makes the text left-to-right.
void TestFileViewerDialog::textDirectionFollowsTheText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("Arabic") << QStringLiteral("مرحبا بالعالم") << true;
    QTest::newRow("Hebrew") << QStringLiteral("שלום עולם") << true;
    QTest::newRow("digits before Hebrew") << QStringLiteral("2024 שלום") << true;
    QTest::newRow("Hebrew after English") << QStringLiteral("Hi שלום") << false;
    QTest::newRow("English") << QStringLiteral("Hello") << false;
}

void TestFileViewerDialog::textDirectionFollowsTheText() {
    QFETCH(QString, text);
    QFETCH(bool, rightToLeft);

    FileViewerDialog dialog(text.toUtf8(), QStringLiteral("note.txt"));
    auto* view = dialog.findChild<PlainTextView*>(QStringLiteral("fileViewerTextView"));
    QVERIFY(view != nullptr);
    QCOMPARE(view->text(), text);
    QCOMPARE(view->layoutDirection(), rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    QVERIFY(!view->accessibleName().isEmpty());

    // What the user sees: right-to-left text hugs the right edge of the view.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Right-to-left text must start its ink right of the middle, and left-to-right text must end
    // it left of the middle.
    const auto [left, right] = inkedColumns(view->viewport());
    const int width = view->viewport()->width();
    // At least one pixel must differ from the background. Otherwise both checks would pass on an
    // empty grab.
    QVERIFY(right >= left);
    if (rightToLeft)
        QVERIFY2(left > width / 2, qPrintable(QString::number(left)));
    else
        QVERIFY2(right < width / 2, qPrintable(QString::number(right)));
}

void TestFileViewerDialog::textViewOffersNoSelectionCopyOrContextMenu() {
    const QString secret = QStringLiteral("account 4711 / PIN 0815");
    FileViewerDialog dialog(secret.toUtf8(), QStringLiteral("pins.md"));
    auto* view = dialog.findChild<PlainTextView*>(QStringLiteral("fileViewerTextView"));
    QVERIFY(view != nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // A context menu may run its own event loop; close any that appears and remember it.
    bool menuAppeared = false;
    QTimer closer;
    connect(&closer, &QTimer::timeout, &closer, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            menuAppeared = true;
            popup->close();
        }
    });
    // Polls every 20 ms, so the 60 ms wait below gives it a few chances to see a popup.
    closer.start(20);
    QWidget* viewport = view->viewport();
    // Both the mouse and the keyboard kinds of context-menu request are tried. The mouse one goes
    // to the viewport, where clicks land.
    QContextMenuEvent byMouse(QContextMenuEvent::Mouse, QPoint(10, 6),
                              viewport->mapToGlobal(QPoint(10, 6)));
    QApplication::sendEvent(viewport, &byMouse);
    QContextMenuEvent byKeyboard(QContextMenuEvent::Keyboard, QPoint(10, 6),
                                 view->mapToGlobal(QPoint(10, 6)));
    QApplication::sendEvent(view, &byKeyboard);
    QTest::qWait(60);
    QVERIFY(!menuAppeared);
    // No QMenu child may exist either, hidden or shown.
    QVERIFY(dialog.findChildren<QMenu*>().isEmpty());

    // If the clipboard still reads before after every select and copy gesture, nothing was copied.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_End, Qt::ShiftModifier);
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(4, 6));
    QTest::mouseMove(viewport, QPoint(viewport->width() - 4, 6));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(viewport->width() - 4, 6));
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, QPoint(12, 6));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    // Ctrl+Insert is the other common copy shortcut.
    QTest::keyClick(view, Qt::Key_Insert, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));

    // Typing changes nothing: there is nothing to edit, and so nothing to undo.
    QTest::keyClicks(view, QStringLiteral("typed"));
    QTest::keyClick(view, Qt::Key_Backspace);
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(view->text(), secret);
    // Still one line: typing added nothing and Backspace removed nothing.
    QCOMPARE(view->lineCount(), 1);
}

// Line ends are LF, CRLF, a lone CR and U+2029, and a CR followed by CRLF counts as two ends. A
// final line end leaves an empty last line, and empty text is one empty line. Lines longer than
// kMaxLineLength are broken at that length. A line of exactly that length followed by its end is
// not broken again.
void TestFileViewerDialog::textLinesEndAtLineEndsAndLongOnesAreBroken_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    const qsizetype most = PlainTextView::kMaxLineLength;
    const QString full(most, u'x');
    const QString smile = QStringLiteral("\U0001F600");
    QTest::newRow("empty") << QString() << QStringList{QString()};
    QTest::newRow("every line end")
        << QStringLiteral("a\nb\r\nc\rd\u2029e") << QStringList{"a", "b", "c", "d", "e"};
    QTest::newRow("CR then CRLF") << QStringLiteral("a\r\r\nb") << QStringList{"a", "", "b"};
    QTest::newRow("final line end") << QStringLiteral("a\n") << QStringList{"a", ""};
    QTest::newRow("tab and form feed stay") << QStringLiteral("a\tb\fc") << QStringList{"a\tb\fc"};
    QTest::newRow("too long") << full + full + "yz" << QStringList{full, full, "yz"};
    QTest::newRow("longest, then its line end") << full + "\r\n" + "y" << QStringList{full, "y"};
    // A surrogate pair is never split.
    const QString beforePair(most - 1, u'x');
    QTest::newRow("pair at the break")
        << beforePair + smile + "y" << QStringList{beforePair, smile + "y"};
}

void TestFileViewerDialog::textLinesEndAtLineEndsAndLongOnesAreBroken() {
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    PlainTextView view{QString(text)};
    QCOMPARE(view.lineCount(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(view.line(i).toString(), lines.at(i));
    // Asking for the line one past the last returns a null line.
    QVERIFY(view.line(lines.size()).isNull());
}

void TestFileViewerDialog::textScrollsByRowsAndLines() {
    // A first line that wraps into many rows, then short numbered lines.
    QString text = QStringLiteral("word ").repeated(400) + u'\n';
    for (int i = 1; i <= 300; ++i)
        text += QStringLiteral("line %1\n").arg(i);
    PlainTextView view{QString(text)};
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // 1 wrapped line, 300 numbered lines and the empty line after the final line end make 302.
    QCOMPARE(view.lineCount(), 302);
    QScrollBar* bar = view.verticalScrollBar();

    // Rows of the wrapped line first; the scroll bar, counting lines, stays on it.
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.firstVisibleLine(), 0);
    QCOMPARE(bar->value(), 0);
    for (int i = 0; i < 200 && view.firstVisibleLine() == 0; ++i)
        QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.firstVisibleLine(), 1);
    QCOMPARE(bar->value(), 1);
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.firstVisibleLine(), 2);
    // PageDown moves by a viewport of rows, which is several short lines.
    QTest::keyClick(&view, Qt::Key_PageDown);
    QVERIFY(view.firstVisibleLine() > 5);

    // The end: the last line touches the bottom, and no further.
    QTest::keyClick(&view, Qt::Key_End);
    const qsizetype last = view.firstVisibleLine();
    QVERIFY(last > 250 && last < 300);
    QCOMPARE(bar->value(), bar->maximum());
    // Down at the end stays put: there is no scrolling past the last line.
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.firstVisibleLine(), last);
    const auto [left, right] = inkedColumns(view.viewport());
    QVERIFY(right > left);

    // The wheel moves three rows a notch; the scroll bar moves by lines.
    bar->setValue(100);
    QCOMPARE(view.firstVisibleLine(), 100);
    const QPoint centre = view.viewport()->rect().center();
    QWheelEvent down(QPointF(centre), QPointF(view.viewport()->mapToGlobal(centre)), QPoint(),
                     QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &down);
    QCOMPARE(view.firstVisibleLine(), 100 + QApplication::wheelScrollLines());
    // Home returns both the view and the bar to the first line.
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(view.firstVisibleLine(), 0);
    QCOMPARE(bar->value(), 0);
}

// A 20 MB log through the whole dialog: the view is built, the end shown, and the close zeroes
// the text where it lies without laying it out again (which once took the program minutes).
void TestFileViewerDialog::aLargeLogOpensClosesAndIsZeroed() {
    const QByteArray log = korvex::test::logText(20 * 1000 * 1000);
    const qsizetype lines = log.count('\n');
    FileViewerDialog dialog(log, QStringLiteral("server.log"));
    auto* view = dialog.findChild<PlainTextView*>(QStringLiteral("fileViewerTextView"));
    QVERIFY(view != nullptr);
    QCOMPARE(view->text().size(), log.size());
    QCOMPARE(view->lineCount(), lines + 1); // and the empty one after the last line end
    // lastIndexOf from size - 2 skips the final line end and finds the one before it. For ab\ncd\n
    // that is index 2, the slice is cd\n, and chopped(1) leaves cd, which is the line at index
    // lines - 1 = 1.
    QCOMPARE(view->line(lines - 1).toString(),
             QString::fromLatin1(log.sliced(log.lastIndexOf('\n', log.size() - 2) + 1).chopped(1)));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    view->setFocus();
    QTest::keyClick(view, Qt::Key_End);
    // End must bring the last hundred lines into view, and something must be drawn there.
    QVERIFY(view->firstVisibleLine() > lines - 100);
    QVERIFY(inkedColumns(view->viewport()).second >= 0);

    // Address and length are taken before closing, so the check below reads the buffer the view
    // displayed.
    const QChar* storage = view->text().constData();
    const qsizetype size = view->text().size();
    dialog.findChild<QPushButton*>(QStringLiteral("fileViewerCloseButton"))->click();
    QVERIFY(!dialog.isVisible());
    // The view still points at the same buffer after closing, so it was zeroed in place rather
    // than replaced.
    QCOMPARE(view->text().constData(), storage);
    QVERIFY(zeroed(storage, size));
    // After the wipe the view reports no lines at all, not even the empty one.
    QCOMPARE(view->lineCount(), 0);
    QVERIFY(view->line(0).isNull());
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        QVERIFY(!label->text().contains(QLatin1String("secret-")));
}

// Twelve rows: each of the four ways of ending the view, for text, for an image and for a PDF.
void TestFileViewerDialog::overwriteLeavesNothingInTheWidgets_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("how");

    const QByteArray image = encodedImage(Qt::red, QSize(120, 90), "PNG");
    const QByteArray text = QByteArrayLiteral("first line of a secret\nsecond line\n");
    const QByteArray pdf = handWrittenPdf(3);
    for (const char* how : {"on demand", "Close button", "Escape", "window closed"}) {
        QTest::addRow("text, %s", how) << "secret.txt" << text << how;
        QTest::addRow("image, %s", how) << "secret.png" << image << how;
        QTest::addRow("PDF, %s", how) << "secret.pdf" << pdf << how;
    }
}

void TestFileViewerDialog::overwriteLeavesNothingInTheWidgets() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, how);

    FileViewerDialog dialog(bytes, name);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    auto* imageView = dialog.findChild<ImageView*>(QStringLiteral("fileViewerImageView"));
    auto* textView = dialog.findChild<PlainTextView*>(QStringLiteral("fileViewerTextView"));
    auto* pdfView = dialog.findChild<QPdfView*>(QStringLiteral("fileViewerPdfView"));
    QPdfDocument* document = pdfView != nullptr ? pdfView->document() : nullptr;
    switch (dialog.kind()) {
    case ViewerKind::Image:
        QVERIFY(imageView != nullptr && imageView->imageSize() == QSize(120, 90));
        // Scaled, so that a copy is shown besides the image.
        imageView->zoomIn();
        QVERIFY(containsRed(dialog.grab().toImage()));
        break;
    case ViewerKind::Text:
        QVERIFY(textView != nullptr && textView->text() == QString::fromUtf8(bytes));
        break;
    case ViewerKind::Pdf:
        QVERIFY(document != nullptr && document->pageCount() == 3);
        break;
    default:
        QFAIL("unexpected kind");
    }

    // Recorded before the overwrite. It is null for the image and PDF rows.
    const QChar* textStorage = textView != nullptr ? textView->text().constData() : nullptr;
    if (how == QLatin1String("on demand")) {
        dialog.overwriteContent();
    } else if (how == QLatin1String("Close button")) {
        dialog.findChild<QPushButton*>(QStringLiteral("fileViewerCloseButton"))->click();
    } else if (how == QLatin1String("Escape")) {
        QTest::keyClick(&dialog, Qt::Key_Escape);
    } else {
        // close() delivers a close event, as closing the window does.
        dialog.close();
    }

    // No label may hold a pixmap, which would keep the picture, or the text's opening line.
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        QVERIFY2(label->pixmap().isNull(), qPrintable(label->objectName()));
        QVERIFY(!label->text().contains(QLatin1String("secret\n")));
    }
    if (textView != nullptr) {
        QCOMPARE(textView->text().constData(), textStorage);
        // bytes.size() equals the text length here because the sample text is ASCII.
        QVERIFY(zeroed(textStorage, bytes.size()));
        QCOMPARE(textView->lineCount(), 0);
    }
    // Every PDF view must have dropped its document.
    for (const QPdfView* view : dialog.findChildren<QPdfView*>())
        QVERIFY(view->document() == nullptr);
    // The document the view showed is unloaded, with status Null and no pages.
    if (document != nullptr) {
        QCOMPARE(document->status(), QPdfDocument::Status::Null);
        QCOMPARE(document->pageCount(), 0);
    }
    if (imageView != nullptr) {
        QVERIFY(imageView->imageSize().isEmpty());
        // A new grab shows no red, so no scaled copy of the picture is still drawn.
        QVERIFY(!containsRed(dialog.grab().toImage()));
    }

    // A second overwrite, as the session wipe may add after a close, finds nothing to do.
    dialog.overwriteContent();
}

void TestFileViewerDialog::spreadsheetViewShowsSheetsAndForgetsThemOnOverwrite() {
    using korvex::ui::SheetContent;
    {
        SpreadsheetView single(
            {SheetContent{QStringLiteral("Sheet 1"), {{QStringLiteral("only")}}}});
        // With a single sheet, no chooser is made at all.
        QVERIFY(single.sheetChooser() == nullptr);
        QVERIFY(single.findChild<QComboBox*>() == nullptr);
        QCOMPARE(single.table()->item(0, 0)->text(), QStringLiteral("only"));
    }

    // The chooser keeps the given order: Sheet 2 first, then Sheet 10.
    SpreadsheetView view({
        SheetContent{QStringLiteral("Sheet 2"),
                     {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
                      {QStringLiteral("d")},
                      {}}},
        SheetContent{QStringLiteral("Sheet 10"), {{QString(), QString(), QStringLiteral("x")}}},
    });
    QTableWidget* table = view.table();
    QComboBox* chooser = view.sheetChooser();
    QVERIFY(chooser != nullptr);
    QCOMPARE(chooser->count(), 2);
    QCOMPARE(chooser->itemText(0), QStringLiteral("Sheet 2"));
    QCOMPARE(chooser->itemText(1), QStringLiteral("Sheet 10"));
    // No editing, no selection and no context menu leave nothing to change or copy.
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionMode(), QAbstractItemView::NoSelection);
    QCOMPARE(table->contextMenuPolicy(), Qt::NoContextMenu);

    // The first sheet first: as many columns as the longest row, short rows left empty.
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(table->columnCount(), 3);
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("c"));
    QCOMPARE(table->item(1, 0)->text(), QStringLiteral("d"));
    // Cells past a short row's end, and the whole empty third row, get no item.
    QVERIFY(table->item(1, 1) == nullptr);
    QVERIFY(table->item(2, 0) == nullptr);

    chooser->setCurrentIndex(1);
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("x"));
    // Padding gets no item.
    QVERIFY(table->item(0, 0) == nullptr);
    view.showSheet(7); // outside the list: ignored
    view.showSheet(-1);
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("x"));

    // After the overwrite the table is empty, and neither the chooser nor showSheet can refill it.
    view.overwriteContent();
    QCOMPARE(table->rowCount(), 0);
    // The sheets kept for the chooser are gone as well: choosing brings nothing back.
    chooser->setCurrentIndex(0);
    view.showSheet(0);
    QCOMPARE(table->rowCount(), 0);
}

void TestFileViewerDialog::officeDocumentsShowTheirText() {
#ifndef ZELVORA_HAVE_DOCTEXT
    QSKIP("built without the document-text layer");
#else
    using korvex::test::storedZip;

    {
        // Each block builds its own dialog, which is destroyed at the closing brace before the
        // next is made.
        FileViewerDialog dialog(wordDocument({QStringLiteral("שלום"), QStringLiteral("Zweite")}),
                                QStringLiteral("Brief.DOCX"));
        // Structure and wipe in detail: tst_documentviews.
        auto* view = dialog.findChild<WordDocumentView*>(QStringLiteral("fileViewerDocumentView"));
        QVERIFY(view != nullptr);
        // The paragraphs are joined by a newline. The first one is Hebrew, so the view is
        // right-to-left.
        QCOMPARE(view->toPlainText(), QStringLiteral("שלום\nZweite"));
        QCOMPARE(view->layoutDirection(), Qt::RightToLeft);
        dialog.overwriteContent();
        QVERIFY(view->document()->isEmpty());
    }
    {
        // The archive has only a worksheet member: no workbook part, one sheet, and so no chooser.
        FileViewerDialog dialog(
            storedZip({{"xl/worksheets/sheet1.xml", worksheet({{{"A1", "solo"}}})}}),
            QStringLiteral("one.xlsx"));
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("fileViewerSheetTable"));
        QVERIFY(table != nullptr);
        QVERIFY(dialog.findChild<QComboBox*>() == nullptr);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("solo"));
    }
    {
        // Without a workbook part, sheets are ordered by the number in their member name, 2 before
        // 10, though sheet10.xml sorts first as text. They are named Sheet 2 and Sheet 10. Sheet 2
        // gives two rows and, through C1, three columns.
        FileViewerDialog dialog(
            storedZip({{"xl/worksheets/sheet10.xml", worksheet({{{"B1", "ten"}}})},
                       {"xl/worksheets/sheet2.xml",
                        worksheet({{{"A1", "two"}, {"C1", "x"}}, {{"A2", "y"}}})}}),
            QStringLiteral("two.xlsx"));
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("fileViewerSheetTable"));
        auto* chooser = dialog.findChild<QComboBox*>(QStringLiteral("fileViewerSheetChooser"));
        QVERIFY(table != nullptr && chooser != nullptr);
        QCOMPARE(chooser->itemText(0), QStringLiteral("Sheet 2"));
        QCOMPARE(chooser->itemText(1), QStringLiteral("Sheet 10"));
        QCOMPARE(table->rowCount(), 2);
        QCOMPARE(table->columnCount(), 3);
        QCOMPARE(table->item(0, 2)->text(), QStringLiteral("x"));
        chooser->setCurrentIndex(1);
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("ten"));

        // Closing wipes the sheets, so choosing the other sheet afterward shows nothing.
        dialog.findChild<QPushButton*>(QStringLiteral("fileViewerCloseButton"))->click();
        QCOMPARE(table->rowCount(), 0);
        chooser->setCurrentIndex(0);
        QCOMPARE(table->rowCount(), 0);
    }
    {
        // An archive without any worksheet member.
        FileViewerDialog dialog(storedZip({{"xl/workbook.xml", "<workbook/>"}}),
                                QStringLiteral("empty.xlsx"));
        QCOMPARE(messageOf(dialog), QStringLiteral("Could not decode this spreadsheet."));
    }
#endif
}

void TestFileViewerDialog::aSparseWideSheetMakesABoundedTable() {
#ifndef ZELVORA_HAVE_DOCTEXT
    QSKIP("built without the document-text layer");
#else
    // Columns are capped at kMaxColumnIndex + 1, and rows are limited so that rows times columns
    // stays within kMaxWorkbookCells.
    FileViewerDialog dialog(sparseWideWorkbook(), QStringLiteral("wide.xlsx"));
    auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("fileViewerSheetTable"));
    QVERIFY2(table != nullptr, qPrintable(messageOf(dialog)));
    QCOMPARE(table->columnCount(), korvex::doctext::kMaxColumnIndex + 1);
    QVERIFY(table->rowCount() > 1);
    QVERIFY(qint64(table->rowCount()) * table->columnCount() <= korvex::doctext::kMaxWorkbookCells);
    // The lone x stays in the last column, while empty places get no item.
    QCOMPARE(table->item(0, korvex::doctext::kMaxColumnIndex)->text(), QStringLiteral("x"));
    // The padding before the cell, and the empty rows, have no items.
    QVERIFY(table->item(0, 0) == nullptr);
    QVERIFY(table->item(1, korvex::doctext::kMaxColumnIndex) == nullptr);
#endif
}

void TestFileViewerDialog::runningOutOfMemoryIsAMessage_data() {
    QTest::addColumn<qint64>("headroom");
    // Too little for the working copy; enough for it, but not for its UTF-16 decoding (twice
    // its size), so that the copy made first must be zeroed as well.
    QTest::newRow("working copy") << qint64(32) * 1024 * 1024;
    // 256 MiB plus 32 MiB holds the copy but not the 512 MiB its UTF-16 text needs.
    QTest::newRow("decoding") << qint64(kLargeTextBytes) + 32 * 1024 * 1024;
}

void TestFileViewerDialog::runningOutOfMemoryIsAMessage() {
    // The parent only starts the child and judges its exit code; the child does the allocating and
    // measuring.
    QFETCH(qint64, headroom);

    // A copy of this test, under an address-space limit. Containers report a failed allocation
    // as std::bad_alloc; a sanitizer build returns null from malloc only when told to.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        sanitizer += u':';
    // Appended after a colon to any options already set, so those are kept.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizer + QStringLiteral("allocator_may_return_null=1"));
    environment.insert(QString::fromLatin1(kHeadroomVariable), QString::number(headroom));
    // The offscreen platform lets the child build its dialogs without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    // Allows up to two minutes for the child to allocate, fill and decode 256 MiB.
    QVERIFY(child.waitForFinished(120000));
    // Both streams are kept to show in a failure message.
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, output.constData());
    if (child.exitCode() == kNoLimitHere)
        QSKIP("the address-space limit cannot be lowered here");
    QVERIFY2(child.exitCode() == 0, output.constData());
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Fonts are sized at 96 DPI whatever the screen, which keeps pixel checks such as inkedColumns
    // steady.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Set only in the child started by runningOutOfMemoryIsAMessage. That process then runs the
    // limited dialog and exits with its result instead of running the tests.
    const QByteArray headroom = qgetenv(kHeadroomVariable);
    if (!headroom.isEmpty())
        return viewLargeTextUnderLimit(headroom.toLongLong());
    TestFileViewerDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fileviewerdialog.moc"
