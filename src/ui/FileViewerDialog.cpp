#include "ui/FileViewerDialog.h"

#include "crypto/SecureWipe.h"
#include "platform/CaptureExclusion.h"
#include "ui/ImageView.h"
#include "ui/PlainTextView.h"
#include "ui/SpreadsheetView.h"

#ifdef ZELVORA_HAVE_DOCTEXT
#include "doctext/OfficeText.h"
#include "doctext/WordDocument.h"
#include "ui/WordDocumentView.h"
#endif

#include <QBuffer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPdfPageRenderer>
#include <QPdfView>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace korvex::ui {

namespace {

const QSet<QString>& imageExtensions() {
    static const QSet<QString> set{QStringLiteral("png"), QStringLiteral("jpg"),
                                   QStringLiteral("jpeg"), QStringLiteral("bmp"),
                                   QStringLiteral("gif")};
    return set;
}

const QSet<QString>& textExtensions() {
    static const QSet<QString> set{
        QStringLiteral("txt"), QStringLiteral("md"),   QStringLiteral("log"),
        QStringLiteral("csv"), QStringLiteral("json"), QStringLiteral("xml"),
        QStringLiteral("ini"), QStringLiteral("yaml"), QStringLiteral("yml")};
    return set;
}

QString extensionOf(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    return fileName.mid(dot + 1).toLower();
}

std::optional<QList<SheetContent>> extractSheets(const QByteArray& bytes) {
#ifdef ZELVORA_HAVE_DOCTEXT
    std::optional<QList<doctext::SheetData>> extracted = doctext::extractSpreadsheet(bytes);
    if (!extracted)
        return std::nullopt;
    // Moving the rows keeps their buffers: no copy of a cell is left behind unzeroed. Once the
    // list has its room, the moves below allocate nothing.
    QList<SheetContent> sheets;
    try {
        sheets.reserve(extracted->size());
    } catch (...) {
        for (doctext::SheetData& sheet : *extracted)
            wipeRows(sheet.rows);
        throw;
    }
    for (doctext::SheetData& sheet : *extracted)
        sheets.append(SheetContent{std::move(sheet.title), std::move(sheet.rows)});
    return sheets;
#else
    Q_UNUSED(bytes);
    return std::nullopt;
#endif
}

} // namespace

ViewerKind viewerKindForFileName(const QString& fileName) {
    const QString extension = extensionOf(fileName);
    if (extension.isEmpty())
        return ViewerKind::Unsupported;
    if (imageExtensions().contains(extension))
        return ViewerKind::Image;
    if (textExtensions().contains(extension))
        return ViewerKind::Text;
    if (extension == QLatin1String("pdf"))
        return ViewerKind::Pdf;
    if (extension == QLatin1String("docx"))
        return ViewerKind::WordDocument;
    if (extension == QLatin1String("xlsx"))
        return ViewerKind::Spreadsheet;
    return ViewerKind::Unsupported;
}

ViewerKind viewerKindFor(const QString& fileName, QByteArrayView bytes) {
    if (!extensionOf(fileName).isEmpty())
        return viewerKindForFileName(fileName);
    return looksLikeText(bytes) ? ViewerKind::Text : ViewerKind::Unsupported;
}

bool looksLikeText(QByteArrayView bytes) {
    // Nothing to tell by: an empty file is not taken for text.
    if (bytes.isEmpty())
        return false;
    const qsizetype head = std::min(bytes.size(), kTextSniffBytes);
    for (qsizetype i = 0; i < head; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20) {
            if (c != '\t' && c != '\n' && c != '\f' && c != '\r')
                return false;
        } else if (c == 0x7f) {
            return false;
        } else if (c == 0xc2 && i + 1 < bytes.size()) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            const auto next = static_cast<unsigned char>(bytes[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return false;
        }
    }
    return bytes.isValidUtf8();
}

QByteArray imageFormatHint(const QString& extension) {
    if (extension == QLatin1String("png"))
        return QByteArrayLiteral("PNG");
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return QByteArrayLiteral("JPEG");
    if (extension == QLatin1String("bmp"))
        return QByteArrayLiteral("BMP");
    if (extension == QLatin1String("gif"))
        return QByteArrayLiteral("GIF");
    return {};
}

QPdfDocument::Status waitForPdfLoad(QPdfDocument& document, std::chrono::milliseconds wait) {
    if (document.status() != QPdfDocument::Status::Loading)
        return document.status();

    QEventLoop loop;
    const QMetaObject::Connection statusConnection =
        QObject::connect(&document, &QPdfDocument::statusChanged, &loop, &QEventLoop::quit);
    if (!statusConnection)
        return document.status();

    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    const QDeadlineTimer deadline(wait);
    while (document.status() == QPdfDocument::Status::Loading && !deadline.hasExpired()) {
        timer.start(std::chrono::milliseconds(deadline.remainingTime()));
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    QObject::disconnect(statusConnection);
    return document.status();
}

PdfVerdict judgeLoadedPdf(const QPdfDocument& document) {
    if (document.status() == QPdfDocument::Status::Ready)
        return document.pageCount() > kMaxPdfPages ? PdfVerdict::TooManyPages : PdfVerdict::Show;
    const QPdfDocument::Error error = document.error();
    if (error == QPdfDocument::Error::IncorrectPassword ||
        error == QPdfDocument::Error::UnsupportedSecurityScheme)
        return PdfVerdict::Protected;
    return PdfVerdict::Undecodable;
}

} // namespace korvex::ui

using korvex::ui::PdfVerdict;
using korvex::ui::ViewerKind;

FileViewerDialog::FileViewerDialog(std::span<const std::uint8_t> bytes, const QString& fileName,
                                   QWidget* parent)
    : QDialog(parent) {
    build(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()),
          fileName);
}

FileViewerDialog::FileViewerDialog(const QByteArray& bytes, const QString& fileName,
                                   QWidget* parent)
    : QDialog(parent) {
    build(bytes.constData(), bytes.size(), fileName);
}

FileViewerDialog::~FileViewerDialog() {
    overwriteContent();
}

void FileViewerDialog::build(const char* data, qsizetype size, const QString& fileName) {
    setWindowTitle(tr("Zelvora - Viewer"));
    resize(760, 640);

    auto* nameLabel = new QLabel(fileName, this);
    nameLabel->setObjectName(QStringLiteral("fileViewerNameLabel"));
    nameLabel->setProperty("role", QStringLiteral("heading"));
    nameLabel->setWordWrap(true);

    const QString extension = korvex::ui::extensionOf(fileName);
    kind_ = korvex::ui::viewerKindFor(fileName, QByteArrayView(data, size));

    // The working copy is a deep one (never implicitly shared with the caller's array), so
    // that zeroing it and zeroing the caller's buffer are independent. A PDF above the limit
    // is refused before anything is copied.
    const bool oversizedPdf = kind_ == ViewerKind::Pdf && size > korvex::ui::kMaxPdfBytes;
    QByteArray working;
    QWidget* content = nullptr;
    try {
        if (!oversizedPdf)
            working = QByteArray(data, size);
        content = makeContent(working, extension, oversizedPdf);
    } catch (const std::bad_alloc&) {
        // Any of the allocations sized by the file; whatever stands of the view goes.
        korvex::crypto::secureWipe(working);
        discardContent(nameLabel);
        ranOutOfMemory_ = true;
        content = makeMessage(tr("There is not enough memory to open this file."));
    }
    korvex::crypto::secureWipe(working);

    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("fileViewerNoticeLabel"));
    notice_->setProperty("role", QStringLiteral("subtext"));
    notice_->setWordWrap(true);
    updateNotice(false);

    auto* closeButton = new QPushButton(tr("Close"), this);
    closeButton->setObjectName(QStringLiteral("fileViewerCloseButton"));
    closeButton->setProperty("accent", true);
    closeButton->setDefault(true);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nameLabel);
    layout->addWidget(content, 1);
    layout->addWidget(notice_);
    layout->addWidget(closeButton, 0, Qt::AlignRight);
}

QWidget* FileViewerDialog::makeContent(QByteArray& working, const QString& extension,
                                       bool oversizedPdf) {
    switch (kind_) {
    case ViewerKind::Image:
        return makeImageView(working, extension);
    case ViewerKind::Text:
        return makeTextView(QString::fromUtf8(working));
    case ViewerKind::Pdf:
        return oversizedPdf ? makeMessage(tr("This PDF is too large to open safely."))
                            : makePdfView(working);
    case ViewerKind::WordDocument: {
#ifdef ZELVORA_HAVE_DOCTEXT
        std::optional<korvex::doctext::WordDocument> document =
            korvex::doctext::extractWordDocument(working);
        if (!document)
            return makeMessage(tr("Could not decode this document."));
        try {
            return new WordDocumentView(std::move(*document), this);
        } catch (...) {
            // Still here when the view could not be created to take it.
            korvex::doctext::wipeWordDocument(*document);
            throw;
        }
#else
        return makeMessage(tr("Could not decode this document."));
#endif
    }
    case ViewerKind::Spreadsheet:
        return makeSpreadsheetView(working);
    case ViewerKind::Unsupported:
        break;
    }
    return makeMessage(tr("Zelvora's built-in viewer doesn't support this file type yet. "
                          "Use Export if you need to open it in another application."));
}

// What was built before memory ran out is overwritten and removed: every child of the dialog
// other than `keep` (the name label) belongs to the view. The overwrite needs a little memory
// of its own (the '0' texts it writes); should even that fail, the widgets are removed as they
// are, which is still better than ending the session.
void FileViewerDialog::discardContent(const QWidget* keep) {
    try {
        overwriteContent();
    } catch (const std::bad_alloc&) {
        korvex::crypto::secureWipe(pdfBytes_);
    }
    const QList<QWidget*> children = findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        if (child != keep)
            delete child;
    }
    pdfView_ = nullptr;
    imageView_ = nullptr;
    textView_ = nullptr;
    sheetView_ = nullptr;
    pdfDocument_.reset();
    pdfDevice_.reset();
    pdfBytes_ = QByteArray();
}

QWidget* FileViewerDialog::makeImageView(QByteArray& working, const QString& extension) {
    QImage image;
    try {
        // Reads the working bytes where they lie; they are zeroed after the view is built.
        QBuffer device(&working);
        if (device.open(QIODevice::ReadOnly)) {
            QImageReader reader(&device, korvex::ui::imageFormatHint(extension));
            image = reader.read();
        }
        if (image.isNull())
            return makeMessage(tr("Could not decode this image."));
        // Owned by the dialog from the start, so that a failure further on leaves no orphan.
        imageView_ = new korvex::ui::ImageView(std::move(image), this);
    } catch (...) {
        // Still here when the view could not be created to take it.
        korvex::ui::wipeImage(image);
        throw;
    }
    imageView_->setObjectName(QStringLiteral("fileViewerImageView"));
    return imageView_;
}

QWidget* FileViewerDialog::makeTextView(QString text) {
    try {
        textView_ = new korvex::ui::PlainTextView(std::move(text), this);
    } catch (...) {
        // Still here when the view could not be created to take it; a view that failed after
        // taking it has zeroed it.
        korvex::crypto::secureWipe(text);
        throw;
    }
    textView_->setObjectName(QStringLiteral("fileViewerTextView"));
    return textView_;
}

QWidget* FileViewerDialog::makePdfView(QByteArray& working) {
    // The working array's buffer becomes the PDF bytes: same bytes, one copy fewer.
    pdfBytes_ = std::move(working);
    working = QByteArray();

    pdfDevice_ = std::make_unique<QBuffer>();
    pdfDevice_->setBuffer(&pdfBytes_);
    pdfDocument_ = std::make_unique<QPdfDocument>();
    if (pdfDevice_->open(QIODevice::ReadOnly)) {
        pdfDocument_->load(pdfDevice_.get());
        korvex::ui::waitForPdfLoad(*pdfDocument_, korvex::ui::kPdfLoadWait);
    }

    switch (korvex::ui::judgeLoadedPdf(*pdfDocument_)) {
    case PdfVerdict::Show:
        pdfView_ = new QPdfView(this);
        pdfView_->setObjectName(QStringLiteral("fileViewerPdfView"));
        pdfView_->setContextMenuPolicy(Qt::NoContextMenu);
        pdfView_->setPageMode(QPdfView::PageMode::MultiPage);
        pdfView_->setZoomMode(QPdfView::ZoomMode::FitToWidth);
        // QPdfView renders on a worker thread of its own; rendering on the GUI thread instead
        // means no page is being drawn from the bytes while the overwrite zeroes them.
        if (auto* renderer = pdfView_->findChild<QPdfPageRenderer*>())
            renderer->setRenderMode(QPdfPageRenderer::RenderMode::SingleThreaded);
        pdfView_->setDocument(pdfDocument_.get());
        return pdfView_;
    case PdfVerdict::TooManyPages:
        return makeMessage(tr("This PDF has too many pages to open safely."));
    case PdfVerdict::Protected:
        return makeMessage(tr("This PDF is password-protected or uses an encryption scheme "
                              "Zelvora's viewer doesn't support."));
    case PdfVerdict::Undecodable:
        break;
    }
    return makeMessage(tr("Could not decode this document."));
}

QWidget* FileViewerDialog::makeSpreadsheetView(const QByteArray& working) {
    std::optional<QList<korvex::ui::SheetContent>> sheets = korvex::ui::extractSheets(working);
    if (!sheets || sheets->isEmpty())
        return makeMessage(tr("Could not decode this spreadsheet."));
    try {
        sheetView_ = new SpreadsheetView(std::move(*sheets), this);
    } catch (...) {
        // Still here when the view could not be created to take them.
        korvex::ui::wipeSheets(*sheets);
        throw;
    }
    return sheetView_;
}

QLabel* FileViewerDialog::makeMessage(const QString& text) {
    auto* message = new QLabel(text, this);
    message->setObjectName(QStringLiteral("fileViewerMessage"));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    return message;
}

void FileViewerDialog::overwriteContent() {
    // Nothing may read the PDF bytes once they are zeroed: the view lets go of the document
    // (and of the pages it rendered), the document closes, then the bytes are overwritten.
    if (pdfView_ != nullptr)
        pdfView_->setDocument(nullptr);
    if (pdfDocument_)
        pdfDocument_->close();
    if (pdfDevice_)
        pdfDevice_->close();
    korvex::crypto::secureWipe(pdfBytes_);

    if (imageView_ != nullptr)
        imageView_->overwriteContent();
    // Zeroed where it lies, and nothing is laid out again: the view lays out only what it
    // shows, and from now on that is nothing.
    if (textView_ != nullptr)
        textView_->overwriteContent();

    if (sheetView_ != nullptr)
        sheetView_->overwriteContent();
#ifdef ZELVORA_HAVE_DOCTEXT
    for (WordDocumentView* view : findChildren<WordDocumentView*>())
        view->overwriteContent();
#endif
}

void FileViewerDialog::done(int result) {
    overwriteContent();
    QDialog::done(result);
}

void FileViewerDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Refused on platforms without the mechanism; the notice says what the window got.
    updateNotice(korvex::platform::excludeFromCapture(static_cast<quintptr>(winId())));
}

// Says only what holds: copying out is disabled everywhere, the capture exclusion only when
// the window system confirmed it, and nothing stops a camera.
void FileViewerDialog::updateNotice(bool excludedFromCapture) {
    if (excludedFromCapture)
        notice_->setText(tr("Copying out of this viewer is disabled, and this window is left out "
                            "of screenshots and screen recordings. Nothing prevents someone from "
                            "photographing the screen."));
    else if (korvex::platform::captureExclusionAvailable())
        notice_->setText(tr("Copying out of this viewer is disabled. Screenshot and "
                            "screen-recording tools are not blocked: this window could not be "
                            "left out of screen capture. Nothing prevents someone from "
                            "photographing the screen."));
    else
        notice_->setText(tr("Copying out of this viewer is disabled. On Linux, screenshot and "
                            "screen-recording tools are not blocked: the desktop offers no way "
                            "to leave a window out of screen capture. Nothing prevents someone "
                            "from photographing the screen."));
}
