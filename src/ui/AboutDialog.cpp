/*
 * Builds the About window as one column: a header, the version line, a description, the libraries
 * used, the license and where to report a problem, with the close button pinned at the bottom by a
 * stretch. Every label gets an object name, and the secondary lines get a "role" property, so the
 * style sheet can pick them out. problemReportPlace supplies the ending of every report-a-problem
 * sentence. showEvent asks the platform to keep the window out of screen captures each time it is
 * shown.
 */
#include "ui/AboutDialog.h"

#include "platform/CaptureExclusion.h"
#include "ui/DialogHeader.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvex::ui {

// The address is placed through %1 only when kIssueTrackerAddress holds one; otherwise the tracker
// is named alone. Every message that sends the user there shares this text.
QString problemReportPlace() {
    const QString address = QString::fromUtf8(kIssueTrackerAddress);
    if (address.isEmpty())
        return QCoreApplication::translate("AboutDialog", "the Zelvora project's issue tracker");
    return QCoreApplication::translate("AboutDialog", "the Zelvora project's issue tracker, %1")
        .arg(address);
}

} // namespace korvex::ui

namespace {

constexpr const char* kVersion = "4.0.3";

// The label is parented to the dialog, which therefore owns and deletes it; word wrap lets long
// sentences follow the dialog's width.
QLabel* makeLabel(const QString& text, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(objectName));
    label->setWordWrap(true);
    return label;
}

} // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("About Zelvora"));
    setMinimumWidth(420);

    QWidget* header =
        korvex::ui::makeDialogHeader(this, QStringLiteral(":/icons/app.svg"), tr("Zelvora"),
                                     tr("Classified Documents Protection."));

    auto* version = new QLabel(tr("Version %1").arg(QLatin1String(kVersion)), this);
    version->setObjectName(QStringLiteral("aboutVersionLabel"));
    version->setProperty("role", QStringLiteral("subtext"));

    QLabel* description = makeLabel(
        tr("Zelvora protects confidential documents in an encrypted vault, with an optional "
           "storage mode that keeps the vault in unallocated disk space instead of an ordinary "
           "file."),
        "aboutDescriptionLabel", this);

    QLabel* builtWith = makeLabel(tr("Built with Qt6 and libsodium."), "aboutBuiltWithLabel", this);
    builtWith->setProperty("role", QStringLiteral("subtext"));

    // As the software-centre description declares it (LicenseRef-proprietary).
    QLabel* license =
        makeLabel(tr("License: proprietary, all rights reserved. Qt is used under the GNU LGPL "
                     "version 3; the other libraries under their own licenses."),
                  "aboutLicenseLabel", this);
    license->setProperty("role", QStringLiteral("subtext"));

    // Plain text the user can select, so that the address can be copied.
    QLabel* report =
        makeLabel(tr("To report a problem or ask for help, use %1. Never send your password, "
                     "recovery code or vault file.")
                      .arg(korvex::ui::problemReportPlace()),
                  "aboutReportLabel", this);
    // Plain text stops the inserted report place from being read as markup, and mouse selection
    // lets the user copy the address.
    report->setTextFormat(Qt::PlainText);
    report->setTextInteractionFlags(Qt::TextSelectableByMouse);

    QPushButton* closeButton =
        korvex::ui::makeCloseButton(this, QStringLiteral("aboutCloseButton"));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(14);
    layout->addWidget(header);
    layout->addWidget(version);
    layout->addWidget(description);
    layout->addWidget(builtWith);
    layout->addWidget(license);
    layout->addWidget(report);
    // The stretch takes up any extra height, so the close button stays at the bottom when the
    // dialog grows.
    layout->addStretch(1);
    layout->addWidget(closeButton);
}

void AboutDialog::showEvent(QShowEvent* event) {
    // The base handler runs first. The exclusion is then requested on every show, on the native
    // handle that winId() returns.
    QDialog::showEvent(event);
    // Linux offers no capture exclusion; the call then does nothing and says so.
    korvex::platform::excludeFromCapture(static_cast<quintptr>(winId()));
}
