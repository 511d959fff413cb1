/*
 * Builds and runs the settings window of a signed-in session, with General, Security and Storage
 * tabs, each a scroll page filled once by its builder and kept current by refreshTwoFactorSection
 * and refreshStorageSection. Password, two-factor and deletion changes all first pass
 * refuseWhileChangePending or refuseAfterSwitchingVaults, then check the password or code. The
 * password and two-factor changes go on through rekeyVault, which advances the rollback record,
 * re-keys the open container and settles or abandons the manager's transition. A new vault key
 * from a successful change is held in the dialog, so that later changes build on it, until
 * takeNewVaultKey hands it out. Passwords, the two-factor secret and the key are zeroed on close,
 * reject and destruction.
 */
#include "ui/ConfigureDialog.h"

#include "core/AuthManager.h"
#include "core/IdleLockSetting.h"
#include "core/PasswordPolicy.h"
#include "core/StorageConfigFile.h"
#include "core/TwoFactorManager.h"
#include "crypto/SecureWipe.h"
#include "platform/CaptureExclusion.h"
#include "platform/UserKeyFileProtection.h"
#include "protect/FileProtection.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/RecoveryCode.h"
#include "protect/RollbackGuard.h"
#include "ui/AboutDialog.h"
#include "ui/DialogHeader.h"
#include "ui/PasswordPrompt.h"
#include "ui/PasswordStrengthMeter.h"
#include "ui/RawDiskSetupWizard.h"
#include "ui/RecoveryCodeDialog.h"
#include "ui/SecretField.h"
#include "ui/Theme.h"
#include "vault/RawBlockStore.h"
#include "vault/VaultContainer.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <qrcodegen.hpp>
#include <stdexcept>
#include <string>

using korvex::crypto::SecureBuffer;
using korvex::vault::RekeyResult;
using korvex::vault::StorageBackend;

namespace {

// A label that carries the "heading" role for styling; subtext below does the same with the
// "subtext" role.
QLabel* heading(const QString& text) {
    return korvex::ui::makeRoleLabel(text, "heading");
}

QLabel* subtext(const QString& text) {
    return korvex::ui::makeRoleLabel(text, "subtext");
}

// Each QR module is painted as a square this many pixels wide.
constexpr int kQrModulePixels = 6;
// Width of the blank border around the code, in modules, on each of the four sides.
constexpr int kQrQuietModules = 4;
// 1024 × 1024. The size spin box works in these megabytes, and the stored limit and the open
// container work in bytes.
constexpr qint64 kBytesPerMegabyte = 1048576;
// Top of the size spin box. 1000000 × 1048576 is about 1.05e12 bytes, far below the qint64 limit,
// so the product in onApplyMaxSizeClicked cannot overflow.
constexpr int kMaxSizeMegabytes = 1000000;

// Picks the text colour showStatus gives a label. Plain removes any colour set by an earlier
// message.
enum class Tone { Success, Failure, Warning, Plain };

// Scrolls the page that holds label so that all of it shows, once its text is laid out: a new
// message below the fold would otherwise go unseen.
void scrollIntoView(QLabel* label) {
    // Walks up from the label's parent to the nearest enclosing QScrollArea, which is the tab page
    // that scrolls.
    QScrollArea* area = nullptr;
    for (QWidget* w = label->parentWidget(); w != nullptr && area == nullptr; w = w->parentWidget())
        area = qobject_cast<QScrollArea*>(w);
    // Does nothing when the label sits in no scroll page, or is hidden within it (for instance
    // inside a hidden enrollment panel), since there is nothing to show.
    if (area == nullptr || area->widget() == nullptr || !label->isVisibleTo(area))
        return;
    // The page and the area fit the new text through posted layout requests; settle them now.
    for (int round = 0; round < 3; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Activating the page's layout gives the label its final geometry before the area measures
    // where it lies.
    if (QLayout* layout = area->widget()->layout())
        layout->activate();
    // Margins of 0 across and 8 pixels down, so the label is not left flush against the page's top
    // or bottom edge.
    area->ensureWidgetVisible(label, 0, 8);
}

// Used for every section outcome. The tone sets the colour, the text is set, and an empty text
// hides the label instead of showing an empty line.
void showStatus(QLabel* label, const QString& text, Tone tone) {
    switch (tone) {
    case Tone::Success:
        label->setStyleSheet(QStringLiteral("color: #7CD992;"));
        break;
    case Tone::Failure:
        label->setStyleSheet(QStringLiteral("color: #FF7A7A;"));
        break;
    case Tone::Warning:
        label->setStyleSheet(QStringLiteral("color: #E8B34C;"));
        break;
    case Tone::Plain:
        label->setStyleSheet(QString());
        break;
    }
    label->setText(text);
    // Visibility follows the text, so showStatus with an empty string hides an outcome label just
    // as clearStatus does, though it keeps the tone's colour.
    label->setVisible(!text.isEmpty());
    // Scrolling comes after the label is made visible, because scrollIntoView returns early for a
    // label that is not visible within its page.
    if (!text.isEmpty())
        scrollIntoView(label);
}

// Removes text, colour and visibility together, so the next showStatus starts with no leftover
// colour.
void clearStatus(QLabel* label) {
    label->setStyleSheet(QString());
    label->clear();
    label->hide();
}

// A word-wrapped label with an object name, so it can be found by name later, as fitToScreen finds
// the Close button.
QLabel* statusLabel(const char* objectName) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(objectName));
    label->setWordWrap(true);
    return label;
}

// A section's outcome label: it takes no room until there is an outcome to tell.
QLabel* outcomeLabel(const char* objectName) {
    QLabel* label = statusLabel(objectName);
    label->hide();
    return label;
}

// Where the container vault is now, for the Storage tab; a move waits for the next start.
QString containerLocationText(const korvex::core::ContainerSettings& settings,
                              const QString& dataFolder) {
    // One spelling per file, whether or not it exists yet, so that equal places compare equal.
    const auto place = [](const QString& path) {
        // canonicalFilePath is empty for a path that does not exist yet. The fallback cleans the
        // absolute path instead, so "/a/./b" and "/a/b" compare equal either way.
        const QFileInfo info(path);
        const QString canonical = info.canonicalFilePath();
        return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
    };
    // Where the vault file is now, compared below with the standard place in the data folder.
    const QString now = place(korvex::core::currentContainerPath(settings, dataFolder));
    const QString standard =
        place(dataFolder + QLatin1Char('/') + QLatin1String(korvex::core::kDefaultVaultFileName));
    // The standard place gets the short wording. Any other place is spelled out with native
    // separators, for example backslashes on Windows.
    QString text = now == standard
                       ? ConfigureDialog::tr("Currently: container file (application data folder).")
                       : ConfigureDialog::tr("Currently: container file at %1.")
                             .arg(QDir::toNativeSeparators(now));
    // resolveVaultPath gives where the settings point. It differs from now when
    // onApplyLocationClicked has recorded a move that runs at the next start.
    const QString next =
        place(korvex::core::StorageConfigFile::resolveVaultPath(settings, dataFolder));
    if (next != now)
        text += ConfigureDialog::tr(" It moves to %1 the next time Zelvora starts.")
                    .arg(QDir::toNativeSeparators(next));
    return text;
}

// A sunken horizontal line between the sections of a page.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Every button on the pages is made here. Accent sets a dynamic "accent" property that styling can
// select on.
QPushButton* button(const QString& text, const char* objectName, bool accent = false) {
    auto* result = new QPushButton(text);
    result->setObjectName(QLatin1String(objectName));
    // Return in a field must never press a button of another section (a password field would
    // otherwise start a two-factor enrolment).
    result->setAutoDefault(false);
    if (accent)
        result->setProperty("accent", true);
    return result;
}

// Runs its function when the scope ends, whichever way it is left.
template <typename F> struct AtExit {
    // Holds the callable by value. The destructor runs it on every way out of the scope, early
    // returns included.
    F f;
    ~AtExit() { f(); }
};
// The deduction guide lets a scope write AtExit scrub{[&]{...}} without naming the lambda's type.
template <typename F> AtExit(F) -> AtExit<F>;

// The password's UTF-8 bytes; the intermediate copy is zeroed.
std::string utf8Of(const QString& text) {
    // The QByteArray copy is zeroed before returning. The returned string belongs to the caller,
    // and each caller here zeroes it with secureWipe when done.
    QByteArray utf8 = text.toUtf8();
    std::string bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    korvex::crypto::secureWipe(utf8);
    return bytes;
}

// The statistics of the open container: the number of files and the sum of their sizes.
QPair<int, qint64> vaultStatistics(korvex::vault::VaultContainer* container) {
    qint64 total = 0;
    // Sizes are summed from the entry list, so the figure is what the entries report, not the size
    // of the container file. The caller must pass a non-null container, and every caller checks
    // container_ first.
    const QList<korvex::vault::EntrySummary> entries = container->listEntries();
    for (const korvex::vault::EntrySummary& entry : entries)
        total += entry.size;
    // The entry count is narrowed from qsizetype to int for display.
    return {int(entries.size()), total};
}

} // namespace

// auth, twoFactor and storage are held as references, so they must outlive the dialog. The key
// passed in stays the working key until a change in this dialog replaces it (see currentVaultKey).
ConfigureDialog::ConfigureDialog(const SecureBuffer& vaultKey, const QString& username,
                                 const QString& machineId, korvex::core::AuthManager& auth,
                                 korvex::core::TwoFactorManager& twoFactor,
                                 korvex::core::StorageConfigFile& storage,
                                 const QString& idleLockPath, const QString& generationRecordPath,
                                 korvex::vault::VaultContainer* container, QWidget* parent)
    : QDialog(parent), mainWindowKey_(vaultKey), username_(username), machineId_(machineId),
      auth_(auth), twoFactor_(twoFactor), storage_(storage), idleLockPath_(idleLockPath),
      generationRecordPath_(generationRecordPath), container_(container) {
    setWindowTitle(tr("Zelvora - Configure"));
    setMinimumSize(460, 420);

    // The pages are built before the refreshes below, because the refreshes set the text and
    // visibility of widgets the builders create.
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("configureTabs"));
    tabs_->addTab(buildGeneralPage(), tr("General"));
    tabs_->addTab(buildSecurityPage(), tr("Security"));
    tabs_->addTab(buildStoragePage(), tr("Storage"));

    // The dialog never closes by itself; this is the way out besides Escape.
    QPushButton* close = button(tr("Close"), "configureCloseButton");
    close->setAccessibleName(tr("Close settings"));
    // Wired to the overridden reject, so the password fields are scrubbed however the dialog is
    // dismissed.
    connect(close, &QPushButton::clicked, this, &ConfigureDialog::reject);
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch(1);
    closeRow->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addLayout(closeRow);

    // The two-factor panels start hidden or shown from the manager's current state. The storage
    // labels, spin box, fields and checkboxes start from the stored configuration.
    refreshTwoFactorSection();
    refreshStorageSection();

    // Without a primary screen, a fixed fallback rectangle is used so the dialog still gets a
    // size.
    const QScreen* screen = QGuiApplication::primaryScreen();
    fitToScreen(screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1366, 728));
}

// Sizes the dialog from size hints, before it is shown. For an available area of 1920×1040 the
// width is min(680, 1728) = 680 and the height cap is 1040 − 48 = 992. On a 600-pixel-wide area
// the width is max(460, 540) = 540.
void ConfigureDialog::fitToScreen(const QRect& available) {
    // Room for the window manager's title bar and frame, which the available area leaves out.
    constexpr int kFrameAllowance = 48;
    constexpr int kPreferredWidth = 680;
    // Allowance for the tab page's frame and a vertical scroll bar, which narrow the page.
    constexpr int kPageAllowance = 40;
    // At most 90% of the screen width and at most the preferred width, but never below the minimum
    // width set in the constructor.
    const int width = qMax(minimumWidth(), qMin(kPreferredWidth, available.width() * 9 / 10));
    // The tallest the dialog may be. It is never below the minimum height, even when the screen is
    // shorter.
    const int tallest = qMax(minimumHeight(), available.height() - kFrameAllowance);
    // As tall as the Security page needs to show all its sections without scrolling, when the
    // screen allows it, and no taller. Worked out from size hints: the page may not be laid
    // out yet.
    const QMargins margins = layout()->contentsMargins();
    // The width left for the page's content once the dialog's margins and the page allowance are
    // taken off.
    const int pageWidth = width - margins.left() - margins.right() - kPageAllowance;
    // securityPage_ is the scroll area. Its widget() is the column of sections whose height is
    // wanted.
    QWidget* content = securityPage_->widget();
    // With word-wrapped labels the height depends on the width, so heightForWidth gives the height
    // at the page width just computed. Otherwise the plain size hint is used.
    const int page = content->hasHeightForWidth() ? content->heightForWidth(pageWidth)
                                                  : content->sizeHint().height();
    // Found by the object name given in the constructor. If it is missing, its height simply
    // counts as zero.
    const auto* close = findChild<QPushButton*>(QStringLiteral("configureCloseButton"));
    // Everything outside the page: the layout margins and spacing, the Close row, the tab bar, and
    // half the page allowance for the tab frame.
    const int chrome = margins.top() + margins.bottom() + layout()->spacing() +
                       (close != nullptr ? close->sizeHint().height() : 0) +
                       tabs_->tabBar()->sizeHint().height() + kPageAllowance / 2;
    // The maximum width is at least the full screen width, so the user can still widen the dialog.
    // The height stays capped.
    setMaximumSize(qMax(width, available.width()), tallest);
    // Example: a 900-pixel page plus 120 pixels of chrome wants 1020, which is capped at 992, and
    // the page scrolls. A short page is raised to the minimum height.
    resize(width, qBound(minimumHeight(), page + chrome, tallest));
}

// Zeroes any held new key, the password fields, the enrollment secret and the code field.
ConfigureDialog::~ConfigureDialog() {
    wipe();
}

QWidget* ConfigureDialog::buildGeneralPage() {
    QVBoxLayout* column = nullptr;
    // makeScrollPage returns the scroll area and hands back, through the pointer, the column that
    // the sections are added to.
    QScrollArea* page = korvex::ui::makeScrollPage(14, &column);

    column->addWidget(heading(tr("Account")));
    auto* user = new QLabel(tr("Signed in as: %1").arg(username_));
    user->setObjectName(QStringLiteral("generalUsernameLabel"));
    // Plain text, so a username with markup characters shows literally instead of being rendered.
    user->setTextFormat(Qt::PlainText);
    column->addWidget(user);

    column->addWidget(divider());
    column->addWidget(heading(tr("Vault")));
    vaultStatsLabel_ = new QLabel;
    vaultStatsLabel_->setObjectName(QStringLiteral("generalVaultStatsLabel"));
    // The statistics are read once, when the page is built. Nothing in this dialog updates this
    // label afterwards.
    if (container_) {
        const QPair<int, qint64> stats = vaultStatistics(container_);
        vaultStatsLabel_->setText(
            tr("%1 file(s), %2 total").arg(stats.first).arg(sizeText(stats.second)));
    } else {
        vaultStatsLabel_->setText(tr("Vault unavailable."));
    }
    column->addWidget(vaultStatsLabel_);
    // The stretch keeps the sections at the top of a tall page.
    column->addStretch(1);
    return page;
}

QWidget* ConfigureDialog::buildSecurityPage() {
    QVBoxLayout* column = nullptr;
    QScrollArea* page = korvex::ui::makeScrollPage(14, &column);
    page->setObjectName(QStringLiteral("securityPage"));
    // Kept so fitToScreen can measure this page, the tallest one it sizes for.
    securityPage_ = page;

    // Two-factor authentication.
    column->addWidget(heading(tr("Two-Factor Authentication")));
    column->addWidget(
        subtext(tr("Add a one-time code from your phone as a second step at login.")));
    // Shared by enable, confirm, cancel and disable, so each action's message replaces the last
    // one.
    twoFactorStatusLabel_ = outcomeLabel("twoFactorStatusLabel");
    column->addWidget(twoFactorStatusLabel_);
    enableButton_ = button(tr("Enable Two-Factor Authentication"), "enableTwoFactorButton", true);
    enableButton_->setIcon(korvex::ui::loadIcon(QStringLiteral(":/icons/key.svg")));
    enableButton_->setIconSize(QSize(18, 18));
    connect(enableButton_, &QPushButton::clicked, this, &ConfigureDialog::onEnableClicked);
    column->addWidget(enableButton_);

    // Holds the QR code, the manual secret, the code field and Confirm/Cancel.
    // refreshTwoFactorSection shows it only while enrollmentInProgress_ is set.
    enrollmentPanel_ = new QWidget;
    auto* enrollment = new QVBoxLayout(enrollmentPanel_);
    enrollment->setContentsMargins(0, 0, 0, 0);
    qrCodeLabel_ = new QLabel;
    qrCodeLabel_->setObjectName(QStringLiteral("qrCodeLabel"));
    qrCodeLabel_->setAlignment(Qt::AlignCenter);
    enrollment->addWidget(qrCodeLabel_);
    // The manual secret is plain text, so the secret is shown exactly. Mouse selection lets the
    // user copy it into an app.
    manualSecretLabel_ = subtext(QString());
    manualSecretLabel_->setObjectName(QStringLiteral("manualSecretLabel"));
    manualSecretLabel_->setTextFormat(Qt::PlainText);
    manualSecretLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    enrollment->addWidget(manualSecretLabel_);
    auto* codeRow = new QHBoxLayout;
    codeEdit_ = new QLineEdit;
    codeEdit_->setObjectName(QStringLiteral("twoFactorCodeEdit"));
    codeEdit_->setPlaceholderText(tr("Enter the 6-digit code from your app"));
    codeEdit_->setAccessibleName(tr("Two-factor code"));
    // Six characters at most. onConfirmClicked trims spaces and only checks that something was
    // entered; the manager decides whether the code matches.
    codeEdit_->setMaxLength(6);
    // Return in the code field confirms. Since no button here is auto-default, Return reaches no
    // other section.
    connect(codeEdit_, &QLineEdit::returnPressed, this, &ConfigureDialog::onConfirmClicked);
    codeRow->addWidget(codeEdit_, 1);
    QPushButton* confirm = button(tr("Confirm"), "confirmTwoFactorButton", true);
    confirm->setIcon(korvex::ui::loadIcon(QStringLiteral(":/icons/check-shield.svg")));
    confirm->setIconSize(QSize(16, 16));
    connect(confirm, &QPushButton::clicked, this, &ConfigureDialog::onConfirmClicked);
    codeRow->addWidget(confirm);
    enrollment->addLayout(codeRow);
    QPushButton* cancel = button(tr("Cancel"), "cancelTwoFactorButton");
    connect(cancel, &QPushButton::clicked, this, &ConfigureDialog::onCancelEnrollmentClicked);
    enrollment->addWidget(cancel);
    column->addWidget(enrollmentPanel_);

    // Shown only while two-factor authentication is enabled.
    disablePanel_ = new QWidget;
    auto* disable = new QVBoxLayout(disablePanel_);
    disable->setContentsMargins(0, 0, 0, 0);
    QPushButton* disableButton =
        button(tr("Disable Two-Factor Authentication"), "disableTwoFactorButton");
    connect(disableButton, &QPushButton::clicked, this, &ConfigureDialog::onDisableClicked);
    disable->addWidget(disableButton);
    column->addWidget(disablePanel_);

    // Auto-lock.
    column->addWidget(divider());
    QLabel* autoLockHeading = heading(tr("Auto-Lock"));
    column->addWidget(autoLockHeading);
    column->addWidget(
        subtext(tr("Automatically sign out after a period of inactivity while a vault is open.")));
    autoLockComboBox_ = new QComboBox;
    autoLockComboBox_->setObjectName(QStringLiteral("autoLockComboBox"));
    autoLockComboBox_->setAccessibleName(tr("Auto-lock after"));
    // The item data is the timeout in minutes. 0 means no auto-lock, and onAutoLockChanged saves
    // exactly this number.
    autoLockComboBox_->addItem(tr("Never"), 0);
    autoLockComboBox_->addItem(tr("1 minute"), 1);
    autoLockComboBox_->addItem(tr("5 minutes"), 5);
    autoLockComboBox_->addItem(tr("15 minutes"), 15);
    autoLockComboBox_->addItem(tr("30 minutes"), 30);
    // A stored timeout that is not in the list, such as 10, gives −1 and shows "Never". The stored
    // value stays until the user picks an item.
    const int index =
        autoLockComboBox_->findData(korvex::core::loadIdleTimeoutMinutes(idleLockPath_));
    autoLockComboBox_->setCurrentIndex(index < 0 ? 0 : index);
    // Connected only after the initial selection, so building the page does not save the setting
    // or show a message.
    connect(autoLockComboBox_, &QComboBox::currentIndexChanged, this,
            &ConfigureDialog::onAutoLockChanged);
    // The heading names the drop-down for a screen reader, which announces a drop-down's
    // current item rather than its own name.
    autoLockHeading->setBuddy(autoLockComboBox_);
    column->addWidget(autoLockComboBox_);
    autoLockStatusLabel_ = outcomeLabel("autoLockStatusLabel");
    column->addWidget(autoLockStatusLabel_);

    // Master password.
    column->addWidget(divider());
    column->addWidget(heading(tr("Master Password")));
    // The policy's minimum length is shown here, and onChangePasswordClicked enforces the same
    // rules through passwordPolicyViolation.
    column->addWidget(
        subtext(tr("At least %1 characters, with uppercase, lowercase, a number, and a symbol.")
                    .arg(korvex::core::kMinPasswordLength)));
    column->addWidget(subtext(
        tr("Changing your password creates a new vault key and re-protects every file's key with "
           "it, but doesn't re-encrypt each file's own content. If someone obtained your OLD "
           "vault key before this change, they could still decrypt content that hasn't changed "
           "since then.")));
    auto* form = new QFormLayout;
    // All three password fields are made the same way: masked echo, then prepared as secret
    // fields.
    auto passwordEdit = [](const char* objectName) {
        auto* edit = new QLineEdit;
        edit->setObjectName(QLatin1String(objectName));
        edit->setEchoMode(QLineEdit::Password);
        korvex::ui::prepareSecretField(edit);
        return edit;
    };
    currentPasswordEdit_ = passwordEdit("currentPasswordEdit");
    newPasswordEdit_ = passwordEdit("newPasswordEdit");
    confirmNewPasswordEdit_ = passwordEdit("confirmNewPasswordEdit");
    currentPasswordEdit_->setAccessibleName(tr("Current password"));
    newPasswordEdit_->setAccessibleName(tr("New password"));
    confirmNewPasswordEdit_->setAccessibleName(tr("Confirm new password"));
    form->addRow(tr("Current password"), currentPasswordEdit_);
    // The new password's strength as it is typed, beside it; weak is what the change would
    // refuse.
    auto* strength = new PasswordStrengthMeter(newPasswordEdit_);
    strength->setObjectName(QStringLiteral("newPasswordStrengthMeter"));
    auto* newRow = new QHBoxLayout;
    newRow->addWidget(newPasswordEdit_, 1);
    newRow->addWidget(strength);
    form->addRow(tr("New password"), newRow);
    form->addRow(tr("Confirm new password"), confirmNewPasswordEdit_);
    column->addLayout(form);
    QPushButton* change = button(tr("Change Password"), "changePasswordButton", true);
    connect(change, &QPushButton::clicked, this, &ConfigureDialog::onChangePasswordClicked);
    column->addWidget(change);
    changePasswordStatusLabel_ = outcomeLabel("changePasswordStatusLabel");
    column->addWidget(changePasswordStatusLabel_);

    // Local security: what really protects the settings files here.
    column->addWidget(divider());
    column->addWidget(heading(tr("Local Security")));
    column->addWidget(
        subtext(tr("How Zelvora protects its local configuration files on this device.")));
    // The account key file is the identity path plus ".key". The recovery code in
    // onShowRecoveryCodeClicked is read for the same file.
    const QString accountKeyFile = auth_.identityPath() + QStringLiteral(".key");
    // Decides both the explanation below and whether the recovery-code button is shown at all.
    const bool tpmSealed = korvex::protect::LocalIntegrityKey::isTpmProtected(accountKeyFile);
    localSecurityStatusLabel_ = statusLabel("localSecurityStatusLabel");
    if (tpmSealed) {
        localSecurityStatusLabel_->setText(tr(
            "TPM-protected: local configuration files are checked against this device's TPM for "
            "tampering; the vault settings file is also encrypted under it. Most of these files "
            "remain readable as plain text to anyone with direct access to this device's disk -- "
            "the TPM detects changes to them, it does not hide their content. If you export a "
            "recovery code, that code -- not this device -- becomes the real key: anyone who has "
            "it can read a copy of these files on any device."));
    } else {
        const QString why = tr("no usable TPM was found on this device");
        using korvex::protect::LocalProtectionKind;
        // Reached only when the key is not TPM-sealed. A Tpm answer here therefore gets the same
        // "could not say" text as Unavailable.
        switch (korvex::protect::LocalIntegrityKey::protectionOf(accountKeyFile)) {
        case LocalProtectionKind::Keyring:
            localSecurityStatusLabel_->setText(
                tr("Software-protected: %1, so local configuration files are protected with a "
                   "key kept in your desktop keyring (the Secret Service), tied to your user "
                   "account.")
                    .arg(why));
            break;
        case LocalProtectionKind::UserKeyFile:
            localSecurityStatusLabel_->setText(
                tr("Software-protected: %1 and no desktop keyring was available, so local "
                   "configuration files are protected with a key kept in a private file in %2 "
                   "(readable only by your user account). That key file is not itself "
                   "encrypted: anyone who can read your files -- the root user, or anyone with a "
                   "copy of an unencrypted disk -- can recover it.")
                    .arg(why,
                         korvex::platform::UserKeyFileDataProtection::defaultKeyFolderShown()));
            break;
        case LocalProtectionKind::Tpm:
        case LocalProtectionKind::Unavailable:
            localSecurityStatusLabel_->setText(
                tr("Zelvora could not load the key that protects its local configuration files "
                   "right now, so it cannot say what protects them on this device."));
            break;
        }
    }
    column->addWidget(localSecurityStatusLabel_);
    showRecoveryCodeButton_ = button(tr("Show Recovery Code..."), "showRecoveryCodeButton");
    // Hidden unless the key is TPM-sealed, since recoveryCodeFor is only offered in that case.
    showRecoveryCodeButton_->setVisible(tpmSealed);
    connect(showRecoveryCodeButton_, &QPushButton::clicked, this,
            &ConfigureDialog::onShowRecoveryCodeClicked);
    column->addWidget(showRecoveryCodeButton_);
    column->addStretch(1);
    return page;
}

QWidget* ConfigureDialog::buildStoragePage() {
    QVBoxLayout* column = nullptr;
    QScrollArea* page = korvex::ui::makeScrollPage(14, &column);

    column->addWidget(heading(tr("Storage")));
    column->addWidget(subtext(tr("Choose where your encrypted vault lives: an ordinary file, or "
                                 "unallocated disk space with no file-system entry.")));
    // Unlike the outcome labels, these two are visible from the start, because
    // refreshStorageSection always fills them.
    storageStatusLabel_ = statusLabel("storageStatusLabel");
    column->addWidget(storageStatusLabel_);
    vaultSizeLabel_ = statusLabel("vaultSizeLabel");
    column->addWidget(vaultSizeLabel_);
    // Only one of the two backend buttons is enabled at a time: setup from the container backend,
    // switching back from a disk region.
    setUpRawDiskButton_ =
        button(tr("Set Up Unallocated Disk Partition (Advanced)..."), "setUpRawDiskButton");
    connect(setUpRawDiskButton_, &QPushButton::clicked, this,
            &ConfigureDialog::onSetUpRawDiskClicked);
    column->addWidget(setUpRawDiskButton_);
    switchToContainerButton_ =
        button(tr("Switch Back to Container File"), "switchToContainerButton");
    connect(switchToContainerButton_, &QPushButton::clicked, this,
            &ConfigureDialog::onSwitchToContainerClicked);
    column->addWidget(switchToContainerButton_);
    column->addWidget(subtext(tr("Changes here take effect the next time you start Zelvora.")));

    column->addWidget(divider());
    column->addWidget(heading(tr("Vault Size Limit")));
    column->addWidget(subtext(tr("Caps how much data the vault can hold. Applies immediately.")));
    auto* sizeRow = new QHBoxLayout;
    maxSizeSpinBox_ = new QSpinBox;
    maxSizeSpinBox_->setObjectName(QStringLiteral("maxSizeSpinBox"));
    maxSizeSpinBox_->setAccessibleName(tr("Vault size limit"));
    // 0 shows as "No limit" through the special value text, and onApplyMaxSizeClicked saves 0
    // bytes for it.
    maxSizeSpinBox_->setRange(0, kMaxSizeMegabytes);
    maxSizeSpinBox_->setSuffix(tr(" MB"));
    maxSizeSpinBox_->setSpecialValueText(tr("No limit"));
    sizeRow->addWidget(maxSizeSpinBox_, 1);
    QPushButton* applySize = button(tr("Apply"), "applyMaxSizeButton");
    connect(applySize, &QPushButton::clicked, this, &ConfigureDialog::onApplyMaxSizeClicked);
    sizeRow->addWidget(applySize);
    column->addLayout(sizeRow);
    maxSizeStatusLabel_ = outcomeLabel("maxSizeStatusLabel");
    column->addWidget(maxSizeStatusLabel_);

    column->addWidget(divider());
    column->addWidget(heading(tr("Vault File Location (Container Backend)")));
    column->addWidget(
        subtext(tr("Only applies to the container-file backend. Moves the file on next restart.")));
    auto* form = new QFormLayout;
    auto* folderRow = new QHBoxLayout;
    // Filled by refreshStorageSection with the override folder, or with the data folder when no
    // override is set.
    locationDirectoryEdit_ = new QLineEdit;
    locationDirectoryEdit_->setObjectName(QStringLiteral("locationDirectoryEdit"));
    locationDirectoryEdit_->setAccessibleName(tr("Vault folder"));
    folderRow->addWidget(locationDirectoryEdit_, 1);
    browseLocationButton_ = button(tr("Browse..."), "browseLocationButton");
    connect(browseLocationButton_, &QPushButton::clicked, this,
            &ConfigureDialog::onBrowseLocationClicked);
    folderRow->addWidget(browseLocationButton_);
    form->addRow(tr("Folder"), folderRow);
    locationFileNameEdit_ = new QLineEdit;
    locationFileNameEdit_->setObjectName(QStringLiteral("locationFileNameEdit"));
    locationFileNameEdit_->setAccessibleName(tr("Vault file name"));
    form->addRow(tr("File name"), locationFileNameEdit_);
    column->addLayout(form);
    applyLocationButton_ = button(tr("Apply"), "applyLocationButton");
    connect(applyLocationButton_, &QPushButton::clicked, this,
            &ConfigureDialog::onApplyLocationClicked);
    column->addWidget(applyLocationButton_);
    locationStatusLabel_ = outcomeLabel("locationStatusLabel");
    column->addWidget(locationStatusLabel_);

    column->addWidget(divider());
    column->addWidget(heading(tr("File Protection (Container Backend)")));
    // Only picks the explanation. The two checkboxes are always added, and refreshStorageSection
    // disables each one this system cannot support.
    const bool attributesAvailable = korvex::protect::hiddenAttributeSupported() ||
                                     korvex::protect::deleteRestrictionSupported();
    if (attributesAvailable) {
        column->addWidget(subtext(
            tr("\"Hidden\" only stops casual discovery -- trivially undone by showing hidden "
               "files. \"Restrict delete\" blocks deletion by other accounts. It does NOT stop "
               "this account: because Zelvora needs permission to maintain this restriction "
               "across launches, this same account can always remove it directly, with no "
               "special rights needed.")));
    } else {
        column->addWidget(
            subtext(tr("This system has no hidden-file attribute and no way to stop your own "
                       "account deleting a file it can still write, so these options are not "
                       "available here. The vault file is private to your user account "
                       "(permissions 0600): no other account except root can read or change "
                       "it.")));
    }
    hiddenCheckBox_ = new QCheckBox(tr("Hide the vault file"));
    hiddenCheckBox_->setObjectName(QStringLiteral("hiddenCheckBox"));
    // refreshStorageSection sets these boxes with signals blocked, so only a user's click reaches
    // the handlers that change the file.
    connect(hiddenCheckBox_, &QCheckBox::toggled, this, &ConfigureDialog::onHiddenToggled);
    column->addWidget(hiddenCheckBox_);
    deleteRestrictedCheckBox_ = new QCheckBox(tr("Restrict delete to root"));
    deleteRestrictedCheckBox_->setObjectName(QStringLiteral("deleteRestrictedCheckBox"));
    connect(deleteRestrictedCheckBox_, &QCheckBox::toggled, this,
            &ConfigureDialog::onDeleteRestrictedToggled);
    column->addWidget(deleteRestrictedCheckBox_);
    containerProtectionStatusLabel_ = outcomeLabel("containerProtectionStatusLabel");
    column->addWidget(containerProtectionStatusLabel_);

    column->addWidget(divider());
    column->addWidget(heading(tr("Delete Vault")));
    column->addWidget(subtext(
        tr("Permanently deletes the vault and everything in it. Requires your master password.")));
    // Only schedules a deletion for the next start; refreshStorageSection disables it once one is
    // scheduled.
    deleteVaultButton_ = button(tr("Delete Vault..."), "deleteVaultButton");
    connect(deleteVaultButton_, &QPushButton::clicked, this,
            &ConfigureDialog::onDeleteVaultClicked);
    column->addWidget(deleteVaultButton_);
    deleteVaultStatusLabel_ = outcomeLabel("deleteVaultStatusLabel");
    column->addWidget(deleteVaultStatusLabel_);
    column->addStretch(1);
    return page;
}

// Uses powers of 1024. 1536 gives "1.5 KB", 5368709120 gives "5.00 GB", and 1023 stays "1023
// bytes". Kilobytes get one decimal, MB and GB get two.
QString ConfigureDialog::sizeText(qint64 bytes) {
    if (bytes >= 1073741824)
        return tr("%1 GB").arg(double(bytes) / 1073741824.0, 0, 'f', 2);
    if (bytes >= 1048576)
        return tr("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 2);
    if (bytes >= 1024)
        return tr("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    return tr("%1 bytes").arg(bytes);
}

// The URI carries the two-factor secret, so its UTF-8 copy is zeroed whether encoding worked or
// not.
QImage ConfigureDialog::renderQrCode(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    std::optional<qrcodegen::QrCode> code;
    try {
        // qrcodegen picks the smallest QR version that holds the text at medium error correction.
        // It throws when no version can hold it, and the code then stays empty.
        code.emplace(
            qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::MEDIUM));
    } catch (const std::exception&) {
        // Too long for any QR code version (or out of memory).
    }
    korvex::crypto::secureWipe(utf8);
    // The caller puts a null image into the label too, which leaves it showing no picture.
    if (!code)
        return QImage();

    const int modules = code->getSize();
    // Example: a 21-module code gives (21 + 2 × 4) × 6 = 174 pixels per side.
    const int side = (modules + 2 * kQrQuietModules) * kQrModulePixels;
    QImage image(side, side, QImage::Format_RGB32);
    // A failed allocation gives a null image, which is returned unpainted.
    if (image.isNull())
        return image;
    image.fill(Qt::white);
    QPainter painter(&image);
    const int margin = kQrQuietModules * kQrModulePixels;
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            // getModule takes x then y, so the column comes first. Dark modules are filled black
            // on the white background.
            if (code->getModule(column, row))
                painter.fillRect(margin + kQrModulePixels * column, margin + kQrModulePixels * row,
                                 kQrModulePixels, kQrModulePixels, Qt::black);
        }
    }
    return image;
}

// Moving out of an optional leaves it holding a moved-from key. The reset empties it, so a second
// call returns nullopt.
std::optional<SecureBuffer> ConfigureDialog::takeNewVaultKey() {
    std::optional<SecureBuffer> key = std::move(newVaultKey_);
    newVaultKey_.reset();
    return key;
}

void ConfigureDialog::wipe() {
    newVaultKey_.reset(); // SecureBuffer zeroes itself when released
    scrubPasswordFields();
    clearEnrollmentLabels();
    korvex::ui::wipeLineEdit(codeEdit_);
}

// After a successful change in this dialog, later changes build on the new key. Example: change
// the password, then enable two-factor, and the enrollment uses the key from the password change.
const SecureBuffer& ConfigureDialog::currentVaultKey() const {
    return newVaultKey_ ? *newVaultKey_ : mainWindowKey_;
}

// Replaces any earlier new key. The old one is released, and a SecureBuffer zeroes itself on
// release.
void ConfigureDialog::keepNewVaultKey(SecureBuffer key) {
    newVaultKey_ = std::move(key);
}

// The data folder is taken to be the folder that holds the generation record file.
QString ConfigureDialog::dataFolder() const {
    return QFileInfo(generationRecordPath_).absolutePath();
}

QString ConfigureDialog::vaultPathNow(const korvex::core::ContainerSettings& settings) const {
    return korvex::core::currentContainerPath(settings, dataFolder());
}

// Zeroes and empties all three password fields. Called on close, reject, destruction and after a
// successful password change.
void ConfigureDialog::scrubPasswordFields() {
    for (QLineEdit* edit : {currentPasswordEdit_, newPasswordEdit_, confirmNewPasswordEdit_})
        korvex::ui::wipeLineEdit(edit);
}

// The label's text contains the secret, so it is copied out, cleared from the label, and the copy
// zeroed.
void ConfigureDialog::clearEnrollmentLabels() {
    qrCodeLabel_->clear();
    QString secret = manualSecretLabel_->text();
    manualSecretLabel_->clear();
    korvex::crypto::secureWipe(secret);
}

// Only clears the flag; each caller refreshes the panels itself.
void ConfigureDialog::endEnrollment() {
    enrollmentInProgress_ = false;
}

// Covers closing the window from its frame, which does not go through reject.
void ConfigureDialog::closeEvent(QCloseEvent* event) {
    scrubPasswordFields();
    QDialog::closeEvent(event);
}

// Escape and the Close button both come here.
void ConfigureDialog::reject() {
    scrubPasswordFields();
    QDialog::reject();
}

void ConfigureDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs after the base show so the native window exists and winId() names it.
    korvex::platform::excludeFromCapture(static_cast<quintptr>(winId()));
}

// Not enabled and not enrolling: only the enable button. Enrolling: the enrollment panel. Enabled:
// the disable panel. The enable button stays hidden in every case but the first.
void ConfigureDialog::refreshTwoFactorSection() {
    const bool enabled = twoFactor_.isEnabled();
    if (!enabled && !enrollmentInProgress_) {
        enableButton_->setVisible(true);
        enrollmentPanel_->setVisible(false);
        disablePanel_->setVisible(false);
        return;
    }
    enableButton_->setVisible(false);
    enrollmentPanel_->setVisible(enrollmentInProgress_);
    disablePanel_->setVisible(enabled);
}

// Reads the configuration afresh on every call, so it shows what was last saved, not what the
// widgets last held.
void ConfigureDialog::refreshStorageSection() {
    korvex::core::StorageConfig config;
    storage_.load(&config);
    const bool containerBackend = config.backend == StorageBackend::Container;

    if (containerBackend)
        storageStatusLabel_->setText(containerLocationText(config.container, dataFolder()));
    else
        storageStatusLabel_->setText(
            tr("Currently: unallocated disk partition (%1).")
                .arg(korvex::vault::claimedRegionText(config.rawDiskClaim)));
    // Only one of the two backend buttons is usable at a time.
    setUpRawDiskButton_->setEnabled(containerBackend);
    switchToContainerButton_->setEnabled(!containerBackend);

    QString size;
    if (container_) {
        const QPair<int, qint64> stats = vaultStatistics(container_);
        size = tr("Vault size: %1 (%2 file(s))").arg(sizeText(stats.second)).arg(stats.first);
    } else {
        size = tr("Vault size: unavailable.");
    }
    // claimedLength is unsigned. It is capped at INT64_MAX before the qint64 cast, so a huge
    // length cannot turn negative in sizeText.
    if (!containerBackend)
        size += tr("\nClaimed region: %1")
                    .arg(sizeText(qint64(
                        qMin<quint64>(config.rawDiskClaim.claimedLength, quint64(INT64_MAX)))));
    vaultSizeLabel_->setText(size);

    {
        const QSignalBlocker blocker(maxSizeSpinBox_);
        // Bytes become whole megabytes by dividing down: 1.5 MiB shows as 1. Zero or a negative
        // limit shows "No limit", and anything above the spin box's range shows as 1000000.
        const qint64 megabytes =
            config.maxVaultSizeBytes <= 0 ? 0 : config.maxVaultSizeBytes / kBytesPerMegabyte;
        maxSizeSpinBox_->setValue(int(qMin<qint64>(megabytes, kMaxSizeMegabytes)));
    }

    {
        const QSignalBlocker folderBlocker(locationDirectoryEdit_);
        const QSignalBlocker nameBlocker(locationFileNameEdit_);
        // Empty overrides show the defaults, the data folder and the default file name, so the
        // fields always hold a full location.
        locationDirectoryEdit_->setText(config.container.overrideDirectory.isEmpty()
                                            ? QDir::toNativeSeparators(dataFolder())
                                            : config.container.overrideDirectory);
        locationFileNameEdit_->setText(
            config.container.overrideFileName.isEmpty()
                ? QString::fromLatin1(korvex::core::kDefaultVaultFileName)
                : config.container.overrideFileName);
    }

    {
        const QSignalBlocker hiddenBlocker(hiddenCheckBox_);
        const QSignalBlocker restrictedBlocker(deleteRestrictedCheckBox_);
        // The blockers keep these programmatic changes from reaching onHiddenToggled and
        // onDeleteRestrictedToggled, which would change the file.
        const QString vaultPath = vaultPathNow(config.container);
        // With a vault file in place, the boxes show the file's real attributes. Otherwise they
        // show the preference saved in the configuration.
        if (containerBackend && QFileInfo::exists(vaultPath)) {
            hiddenCheckBox_->setChecked(korvex::protect::isHidden(vaultPath));
            deleteRestrictedCheckBox_->setChecked(korvex::protect::isDeleteRestricted(vaultPath));
        } else {
            hiddenCheckBox_->setChecked(config.container.hidden);
            deleteRestrictedCheckBox_->setChecked(config.container.deleteRestricted);
        }
    }

    // The location controls only apply to a container file, so they are switched off for a disk
    // region.
    for (QWidget* control : {static_cast<QWidget*>(locationDirectoryEdit_),
                             static_cast<QWidget*>(browseLocationButton_),
                             static_cast<QWidget*>(locationFileNameEdit_),
                             static_cast<QWidget*>(applyLocationButton_)})
        control->setEnabled(containerBackend);
    // A protection this system cannot give is never offered.
    hiddenCheckBox_->setEnabled(containerBackend && korvex::protect::hiddenAttributeSupported());
    deleteRestrictedCheckBox_->setEnabled(containerBackend &&
                                          korvex::protect::deleteRestrictionSupported());
    // Once a deletion is scheduled there is nothing left to delete in this session.
    deleteVaultButton_->setEnabled(
        container_ != nullptr &&
        (containerBackend ? config.pendingDeletePath.isEmpty() : !config.pendingDeleteRawDisk));
}

// Returns nullopt when the rollback record was advanced. Otherwise it returns the message to show,
// and the caller then must not re-key.
std::optional<QString> ConfigureDialog::preRecordRollbackGuard() {
    if (!container_)
        return tr("Vault unavailable.");
    korvex::protect::RollbackStatus status = korvex::protect::RollbackStatus::Ok;
    // The record is advanced to one past the container's current generation before the re-key
    // writes. Example: generation 41 records 42 first.
    if (korvex::protect::checkAndAdvance(generationRecordPath_, container_->vaultId(),
                                         container_->generationCounter() + 1, false, &status))
        return std::nullopt;
    switch (status) {
    case korvex::protect::RollbackStatus::OlderCopy:
        return tr("Zelvora's rollback-protection record disagrees with this vault's actual state. "
                  "This usually means a previous save didn't fully complete.");
    case korvex::protect::RollbackStatus::RecordUnverifiable:
        return tr("Zelvora could not verify this vault's rollback-protection record.");
    // A false result that still reports Ok is treated like an unsaveable record and gets the
    // data-folder message.
    case korvex::protect::RollbackStatus::Ok:
    case korvex::protect::RollbackStatus::RecordUnsaveable:
        break;
    }
    return tr("Zelvora could not save its rollback-protection record -- check that its data "
              "folder is writable.");
}

// Runs the re-key shared by the password and two-factor changes. It returns true only when the
// container reports Rekeyed, and the caller then keeps the key and commits the transition.
bool ConfigureDialog::rekeyVault(const SecureBuffer& key, Transition transition,
                                 const RekeyTexts& texts, QLabel* status) {
    // Rolls back the transition that the caller's begin step recorded, in the manager that matches
    // the kind of change.
    auto abandon = [&] {
        if (transition == Transition::Password)
            auth_.abandonTransition();
        else
            twoFactor_.abandonTransition();
    };
    // Refused before any vault write, so the begun transition is abandoned.
    if (const std::optional<QString> failure = preRecordRollbackGuard()) {
        abandon();
        showStatus(status, *failure, Tone::Failure);
        return false;
    }
    // Kept so withdrawRollbackAdvance can tell whether the failed re-key wrote anything.
    const quint64 startGeneration = container_->generationCounter();
    switch (container_->rekey(key)) {
    // Nothing changed, so the record's advance is taken back and the transition abandoned, leaving
    // the old key in force.
    case RekeyResult::Unchanged:
        withdrawRollbackAdvance(startGeneration);
        abandon();
        showStatus(status, texts.unchanged, Tone::Failure);
        return false;
    case RekeyResult::Unusable:
        // Nothing is abandoned: the next start finds out which key the vault has.
        showStatus(status, texts.unusable, Tone::Failure);
        return false;
    case RekeyResult::Rekeyed:
        break;
    }
    // A failure to record that the vault was re-keyed is only logged. The re-key still counts as
    // done.
    const bool marked = transition == Transition::Password
                            ? auth_.markTransitionVaultRekeyed()
                            : twoFactor_.markTransitionVaultRekeyed();
    if (!marked)
        qWarning("%s", texts.markFailure);
    return true;
}

void ConfigureDialog::withdrawRollbackAdvance(quint64 startGeneration) {
    // A re-key that failed before writing anything leaves the vault where it started; the
    // advance made for it would then make the next start take the vault for an older copy of
    // itself. (One that failed while committing has committed the old state again, one further.)
    if (container_->generationCounter() != startGeneration)
        return;
    if (!korvex::protect::withdrawAdvance(generationRecordPath_, container_->vaultId(),
                                          startGeneration))
        qWarning("ConfigureDialog: could not take back the rollback-protection advance of a "
                 "re-key that did not happen.");
}

// Returns false when there is no container or the configuration cannot be loaded, so then nothing
// is refused.
bool ConfigureDialog::refuseAfterSwitchingVaults(QLabel* status) {
    // Once the storage names another vault than the open one (a region claimed in this
    // session), a re-key would reach only the open vault: the next start would meet a vault the
    // account's new key does not open.
    if (!container_)
        return false;
    korvex::core::StorageConfig config;
    if (!storage_.load(&config))
        return false;
    // The identity of the file behind the open vault, compared with the file the configuration
    // names.
    const std::optional<korvex::platform::FileIdentity> open = container_->backingFile();
    // For a disk-region backend, any open vault with a backing file is another vault than the next
    // start will use.
    bool nextIsAnother = open.has_value();
    if (config.backend == StorageBackend::Container) {
        const std::optional<korvex::platform::FileIdentity> configured =
            korvex::platform::identityOfPath(
                korvex::core::currentContainerPath(config.container, dataFolder()));
        // For a container backend, the change is refused unless both identities are known and
        // equal. Example: the open file A with a configuration naming B is refused.
        nextIsAnother = !open || !configured || *configured != *open;
    }
    if (!nextIsAnother)
        return false;
    showStatus(status,
               tr("Zelvora will use another vault from the next start (set up in this session), "
                  "and a change made now would reach only the vault that is open. Restart "
                  "Zelvora first, then change the password, two-factor authentication or delete "
                  "the vault."),
               Tone::Failure);
    return true;
}

// The vault switch is checked first, so its message wins when both cases hold.
bool ConfigureDialog::refuseWhileChangePending(QLabel* status) {
    if (refuseAfterSwitchingVaults(status))
        return true;
    // An earlier re-key whose outcome is still being settled (its commit failed, or the vault
    // could not confirm its state) owns the transition files: a second change would overwrite
    // the only record of the key the vault may already be using.
    if (!auth_.hasPendingTransition() && !twoFactor_.hasPendingTransition())
        return false;
    showStatus(status,
               tr("A previous change is still being finished. Restart Zelvora to finish or roll "
                  "it back automatically."),
               Tone::Failure);
    return true;
}

// The callers return without a message when this gives nullopt.
std::optional<QString> ConfigureDialog::askPassword(const QString& prompt) {
    return korvex::ui::askForPassword(this, tr("Confirm Your Password"), prompt);
}

// Starts enrollment: it gets the URI from the manager, shows it as a QR code and as text, and
// opens the panel. The vault is not re-keyed until a code is confirmed.
void ConfigureDialog::onEnableClicked() {
    if (refuseWhileChangePending(twoFactorStatusLabel_))
        return;
    if (!container_) {
        showStatus(twoFactorStatusLabel_,
                   tr("Vault unavailable -- cannot set up two-factor authentication right now."),
                   Tone::Failure);
        return;
    }
    // Uses the current key, so an enrollment that follows a password change in this dialog builds
    // on the new key.
    std::optional<QString> uri =
        twoFactor_.beginEnrollment(currentVaultKey(), username_, QStringLiteral("Zelvora"));
    if (!uri) {
        showStatus(twoFactorStatusLabel_,
                   tr("Could not start enrollment -- check disk space/permissions and try again."),
                   Tone::Failure);
        return;
    }

    QImage qr = renderQrCode(*uri);
    // The pixmap is made from the image, and then the image's own pixels are overwritten.
    qrCodeLabel_->setPixmap(QPixmap::fromImage(qr));
    // The image shows the secret too; its pixels are cleared once the label has its own copy.
    if (!qr.isNull())
        qr.fill(Qt::white);

    QString secret;
    // The secret is the value after "secret=" up to the next "&". Example:
    // "...?secret=ABCD&issuer=X" gives "ABCD". With no "&" the rest of the URI is taken, and with
    // no "secret=" the secret stays empty.
    const qsizetype start = uri->indexOf(QStringLiteral("secret="));
    if (start >= 0) {
        const qsizetype from = start + 7;
        const qsizetype end = uri->indexOf(QLatin1Char('&'), from);
        secret = uri->mid(from, end < 0 ? -1 : end - from);
    }
    QString manual = tr("Can't scan? Enter this code manually: %1").arg(secret);
    manualSecretLabel_->setText(manual);
    // The composed text, the extracted secret and the URI itself are all zeroed once the label has
    // its own text.
    korvex::crypto::secureWipe(manual);
    korvex::crypto::secureWipe(secret);
    korvex::crypto::secureWipe(*uri);

    korvex::ui::wipeLineEdit(codeEdit_);
    // Set before the refresh, so the refresh shows the enrollment panel.
    enrollmentInProgress_ = true;
    clearStatus(twoFactorStatusLabel_);
    refreshTwoFactorSection();
}

// Return in the code field reaches this at any time, so it does nothing unless an enrollment is
// open.
void ConfigureDialog::onConfirmClicked() {
    if (!enrollmentInProgress_ || refuseWhileChangePending(twoFactorStatusLabel_))
        return;
    if (!container_) {
        showStatus(twoFactorStatusLabel_,
                   tr("Vault unavailable -- cannot set up two-factor authentication right now."),
                   Tone::Failure);
        return;
    }
    // Both the raw text and its trimmed copy are zeroed once the manager has checked the code.
    QString entered = codeEdit_->text();
    QString code = entered.trimmed();
    if (code.isEmpty()) {
        showStatus(twoFactorStatusLabel_, tr("Enter the 6-digit code"), Tone::Failure);
        codeEdit_->setFocus();
        return;
    }
    // A matching code gives the key the vault is re-keyed to. The generation counter is passed
    // with it.
    std::optional<SecureBuffer> newKey =
        twoFactor_.confirmEnrollment(currentVaultKey(), code, container_->generationCounter());
    korvex::crypto::secureWipe(code);
    korvex::crypto::secureWipe(entered);
    // A wrong code leaves the enrollment open, so the user can try another code with the same QR
    // code.
    if (!newKey) {
        showStatus(twoFactorStatusLabel_,
                   tr("That code didn't match. Check your app and try again."), Tone::Failure);
        refreshTwoFactorSection();
        return;
    }
    korvex::ui::wipeLineEdit(codeEdit_);

    // What rekeyVault shows when nothing was changed, what it shows when the vault's state could
    // not be confirmed, and what it logs when the re-key could not be recorded.
    const RekeyTexts texts{
        tr("Could not re-key the vault for two-factor authentication -- not enabled."),
        tr("Something went wrong enabling two-factor authentication and Zelvora could not "
           "confirm the vault's state. Do not try again -- close Zelvora and report it through %1.")
            .arg(korvex::ui::problemReportPlace()),
        "ConfigureDialog: failed to durably record that the vault was re-keyed for enabling "
        "two-factor authentication -- recovery on next launch will rely on the container's own "
        "generation counter instead."};
    // Only on success is the key kept. A failed commit still counts as success, because the vault
    // is already re-keyed and the next start finishes the change.
    if (rekeyVault(*newKey, Transition::TwoFactor, texts, twoFactorStatusLabel_)) {
        keepNewVaultKey(std::move(*newKey));
        endEnrollment();
        clearEnrollmentLabels();
        if (twoFactor_.commitTransition())
            showStatus(twoFactorStatusLabel_, tr("Two-factor authentication is enabled."),
                       Tone::Success);
        else
            showStatus(twoFactorStatusLabel_,
                       tr("Two-factor authentication will finish enabling the next time Zelvora "
                          "starts."),
                       Tone::Success);
    }
    // Runs after success and after failure alike. A failed re-key also ends the enrollment, so a
    // new attempt begins with a new QR code.
    endEnrollment();
    clearEnrollmentLabels();
    refreshTwoFactorSection();
}

void ConfigureDialog::onCancelEnrollmentClicked() {
    // Once a confirmed enrollment has begun re-keying, its transition records can't be dropped
    // from here.
    if (twoFactor_.hasPendingTransition()) {
        showStatus(twoFactorStatusLabel_,
                   tr("Two-factor authentication is already being enabled and can't be cancelled "
                      "now. Restart Zelvora to finish or roll back the change automatically."),
                   Tone::Failure);
        return;
    }
    twoFactor_.cancelEnrollment();
    endEnrollment();
    clearEnrollmentLabels();
    korvex::ui::wipeLineEdit(codeEdit_);
    clearStatus(twoFactorStatusLabel_);
    refreshTwoFactorSection();
}

// Checks the master password, re-keys the vault to the key that login returns, and commits the
// disable through the manager.
void ConfigureDialog::onDisableClicked() {
    if (refuseWhileChangePending(twoFactorStatusLabel_))
        return;
    std::optional<QString> password =
        askPassword(tr("Type your master password to disable two-factor authentication:"));
    if (!password)
        return;
    // The QString copy is zeroed at once and the byte copy right after login.
    std::string bytes = utf8Of(*password);
    korvex::crypto::secureWipe(*password);
    // login zeroes its own copy of the password.
    std::optional<SecureBuffer> key =
        auth_.login(bytes, true, container_ ? container_->vaultId() : QString(), nullptr, nullptr);
    korvex::crypto::secureWipe(bytes);
    // The password is checked before the container, so a wrong password is reported even when the
    // vault is unavailable.
    if (!key) {
        showStatus(twoFactorStatusLabel_,
                   tr("Incorrect password. Two-factor authentication not disabled."),
                   Tone::Failure);
        return;
    }
    if (!container_) {
        showStatus(twoFactorStatusLabel_,
                   tr("Vault unavailable -- cannot disable two-factor authentication right now."),
                   Tone::Failure);
        return;
    }
    // Records the disable transition at the current generation before the vault changes. A false
    // result stops here with nothing re-keyed.
    if (!twoFactor_.beginDisable(container_->generationCounter())) {
        showStatus(twoFactorStatusLabel_,
                   tr("Could not disable two-factor authentication -- try again."), Tone::Failure);
        return;
    }
    const RekeyTexts texts{
        tr("Could not re-key the vault -- two-factor authentication not disabled."),
        tr("Something went wrong disabling two-factor authentication and Zelvora could not "
           "confirm the vault's state. Do not try again -- close Zelvora and report it through %1.")
            .arg(korvex::ui::problemReportPlace()),
        "ConfigureDialog: failed to durably record that the vault was re-keyed for disabling "
        "two-factor authentication -- recovery on next launch will rely on the container's own "
        "generation counter instead."};
    // rekeyVault has already shown its own message and dealt with the transition.
    if (!rekeyVault(*key, Transition::TwoFactor, texts, twoFactorStatusLabel_))
        return;
    keepNewVaultKey(std::move(*key));
    endEnrollment();
    // The success messages use the plain tone, which clears any earlier colour.
    if (twoFactor_.commitTransition())
        showStatus(twoFactorStatusLabel_, tr("Two-factor authentication is disabled."),
                   Tone::Plain);
    else
        showStatus(twoFactorStatusLabel_,
                   tr("Two-factor authentication will finish disabling the next time Zelvora "
                      "starts."),
                   Tone::Plain);
    refreshTwoFactorSection();
}

// The cheap local checks (matching, policy, vault, enrollment, pending change) all run before any
// password derivation.
void ConfigureDialog::onChangePasswordClicked() {
    auto fail = [this](const QString& text) {
        showStatus(changePasswordStatusLabel_, text, Tone::Failure);
    };
    // Copies of the three fields, every one zeroed on the way out; the fields keep their text.
    QString current = currentPasswordEdit_->text();
    QString next = newPasswordEdit_->text();
    QString confirmation = confirmNewPasswordEdit_->text();
    std::string currentBytes;
    std::string nextBytes;
    // The scrub runs on every return below, including the early ones made through fail.
    const AtExit scrub{[&] {
        for (QString* text : {&current, &next, &confirmation})
            korvex::crypto::secureWipe(*text);
        korvex::crypto::secureWipe(currentBytes);
        korvex::crypto::secureWipe(nextBytes);
    }};

    // Only the new password and its confirmation are compared. The current password is checked
    // further down.
    if (next != confirmation)
        return fail(tr("New passwords do not match."));
    const QString violation = korvex::core::passwordPolicyViolation(next);
    if (!violation.isEmpty())
        return fail(violation);
    if (!container_)
        return fail(tr("Vault unavailable -- cannot change password right now."));
    // Refused while an enrollment is open, so only one change to the keys is in progress at a
    // time.
    if (enrollmentInProgress_)
        return fail(tr("Finish or cancel setting up two-factor authentication before changing "
                       "your password."));
    if (refuseWhileChangePending(changePasswordStatusLabel_))
        return;

    currentBytes = utf8Of(current);
    nextBytes = utf8Of(next);
    // With two-factor enabled, the current password first unlocks the old key so the two-factor
    // secret can be unwrapped and carried over to the new key.
    const bool twoFactorOn = twoFactor_.isEnabled();
    std::optional<SecureBuffer> secret;
    if (twoFactorOn) {
        // login zeroes its own copy of the password.
        const std::optional<SecureBuffer> oldKey =
            auth_.login(currentBytes, true, container_->vaultId(), nullptr, nullptr);
        if (!oldKey)
            return fail(tr("Current password is incorrect."));
        secret = twoFactor_.unwrapSecret(*oldKey);
        if (!secret)
            return fail(tr("Could not read the two-factor secret -- password not changed."));
    }

    // Checks the current password again and gives the key the new password will protect.
    std::optional<SecureBuffer> newKey = auth_.verifyPasswordAndGenerateKey(currentBytes);
    if (!newKey)
        return fail(tr("Current password is incorrect."));

    korvex::crypto::Bytes wrappedSecret;
    korvex::crypto::Bytes wrapSalt;
    if (twoFactorOn) {
        // The existing wrap salt is reused, and the secret is wrapped again under the new key. An
        // empty salt is treated as an unreadable secret.
        wrapSalt = twoFactor_.currentWrapSalt();
        if (wrapSalt.empty())
            return fail(tr("Could not read the two-factor secret -- password not changed."));
        wrappedSecret =
            korvex::core::TwoFactorManager::wrapSecretForKey(*newKey, *secret, wrapSalt);
    }

    // Records the pending change, with the wrapped secret and salt (empty without two-factor),
    // before the vault is touched.
    if (!auth_.beginPasswordChange(*newKey, nextBytes, container_->vaultId(),
                                   container_->generationCounter(), wrappedSecret, wrapSalt))
        return fail(tr("Could not save the new password. Please try again."));

    // With two-factor enabled, the vault key combines the new key with the two-factor secret.
    // Otherwise it is the new key itself.
    SecureBuffer rekeyKey =
        twoFactorOn ? korvex::core::TwoFactorManager::deriveEffectiveKey(*newKey, *secret)
                    : std::move(*newKey);

    const RekeyTexts texts{
        tr("Could not re-key the vault -- password not changed."),
        tr("Something went wrong changing your password and Zelvora could not confirm the "
           "vault's state. Do not try again -- close Zelvora and report it through %1.")
            .arg(korvex::ui::problemReportPlace()),
        "ConfigureDialog: failed to durably record that the vault was re-keyed for a password "
        "change -- recovery on next launch will rely on the container's own generation counter "
        "instead."};
    if (!rekeyVault(rekeyKey, Transition::Password, texts, changePasswordStatusLabel_))
        return;
    // The fields are scrubbed only after a successful re-key. On any failure above they keep their
    // text, so the user can try again.
    keepNewVaultKey(std::move(rekeyKey));
    // Done with: the three passwords leave the fields (their characters zeroed).
    scrubPasswordFields();
    // The manager is given the two-factor manager for the commit. A false result leaves finishing
    // to the next start.
    if (auth_.commitTransition(twoFactor_))
        showStatus(changePasswordStatusLabel_, tr("Password changed."), Tone::Success);
    else
        showStatus(changePasswordStatusLabel_,
                   tr("Vault re-keyed; the password change will finish the next time Zelvora "
                      "starts."),
                   Tone::Success);
}

void ConfigureDialog::onSetUpRawDiskClicked() {
    {
        // The wizard gets the current key, so it uses a key changed earlier in this dialog. Its
        // scope ends before the refresh, so it is gone by then.
        korvex::ui::RawDiskSetupWizard wizard(currentVaultKey(), storage_, machineId_, dataFolder(),
                                              this);
        wizard.exec();
    }
    refreshStorageSection();
}

void ConfigureDialog::onSwitchToContainerClicked() {
    // Once the vault in the region has been opened, the account is bound to it: the start would
    // then refuse the container file as another vault, and Zelvora would not start at all.
    korvex::core::StorageConfig config;
    storage_.load(&config);
    // The vault id stored in the container file is compared with the id the account is bound to.
    const QString containerVaultId = korvex::vault::VaultContainer::readVaultIdFromFile(
        korvex::core::currentContainerPath(config.container, dataFolder()));
    // An empty bound id allows the switch. A different one refuses it. The message replaces the
    // location text until the next refresh.
    if (!config.boundVaultId.isEmpty() && config.boundVaultId != containerVaultId) {
        showStatus(storageStatusLabel_,
                   tr("Your master password now opens the vault in the unallocated disk "
                      "partition, not the container file, so Zelvora could not start with the "
                      "container file. Nothing was changed. To leave this vault, delete it "
                      "(Delete Vault): the next start then begins again with a container file."),
                   Tone::Failure);
        return;
    }
    const auto answer = QMessageBox::question(
        this, tr("Switch Back to Container File"),
        tr("This switches Zelvora back to using the container-file vault (the data folder) on "
           "your next restart. The unallocated-disk-partition vault is left exactly as it is -- "
           "it isn't deleted, and its space can be claimed again later from here.") +
            QStringLiteral("\n\n") + tr("Continue?"),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes)
        return;
    // The refresh comes before the message, because it rewrites storageStatusLabel_ and would
    // otherwise replace the outcome.
    const bool saved = storage_.switchToContainer();
    refreshStorageSection();
    if (saved)
        showStatus(storageStatusLabel_,
                   tr("Switched back to the container file. Restart Zelvora to use it."),
                   Tone::Success);
    else
        showStatus(storageStatusLabel_,
                   tr("Could not save the storage configuration. Please try again."),
                   Tone::Failure);
}

void ConfigureDialog::onShowRecoveryCodeClicked() {
    std::optional<QString> password =
        askPassword(tr("Type your master password to view this device's recovery code:"));
    if (!password)
        return;
    std::string bytes = utf8Of(*password);
    korvex::crypto::secureWipe(*password);
    // The password is checked only as a gate here; the key login returns is not used.
    const std::optional<SecureBuffer> key =
        auth_.login(bytes, true, container_ ? container_->vaultId() : QString(), nullptr, nullptr);
    korvex::crypto::secureWipe(bytes);
    if (!key) {
        QMessageBox::warning(this, tr("Recovery Code"),
                             tr("Incorrect password. Recovery code not shown."));
        return;
    }
    // The code is read for the same account key file whose protection the page described.
    QString code = korvex::protect::recoveryCodeFor(auth_.identityPath() + QStringLiteral(".key"));
    if (code.isEmpty()) {
        QMessageBox::warning(this, tr("Recovery Code"),
                             tr("Could not obtain a recovery code right now. Try again, or check "
                                "that this device's TPM is still available."));
        return;
    }
    {
        // The dialog is scoped so its wipe runs before it is destroyed, and the code's own copy is
        // zeroed after that.
        RecoveryCodeDialog dialog(code, this);
        dialog.exec();
        dialog.wipe();
    }
    // The characters are overwritten with '0' and then zeroed.
    code.fill(QLatin1Char('0'));
    korvex::crypto::secureWipe(code);
}

void ConfigureDialog::onApplyMaxSizeClicked() {
    const int megabytes = maxSizeSpinBox_->value();
    // Example: 500 MB becomes 500 × 1048576 = 524288000 bytes, and 0 stays 0, meaning no limit.
    const qint64 bytes = qint64(megabytes) * kBytesPerMegabyte;
    // The configuration is saved first. The open container is given the limit only once that has
    // worked.
    if (!storage_.setMaxVaultSizeBytes(bytes)) {
        showStatus(maxSizeStatusLabel_, tr("Could not save the size limit."), Tone::Failure);
        return;
    }
    if (container_)
        container_->setMaxVaultSizeBytes(bytes);
    if (megabytes == 0) {
        showStatus(maxSizeStatusLabel_, tr("No size limit."), Tone::Success);
        return;
    }
    const QString set = tr("Size limit set to %1 MB.").arg(megabytes);
    // A limit below what the vault holds is kept, as chosen (it stops the vault growing), but
    // the user learns at once that imports stop here rather than at the next import.
    const qint64 held = container_ ? vaultStatistics(container_).second : 0;
    // Example: a 100 MB limit on a vault holding 150 MB is kept but warned about. At exactly 100
    // MB the "no room" warning is shown instead.
    if (held > bytes) {
        showStatus(maxSizeStatusLabel_,
                   set + QLatin1Char(' ') +
                       tr("The vault already holds %1, more than this limit: no new files can be "
                          "imported until files are removed or the limit is raised.")
                           .arg(sizeText(held)),
                   Tone::Warning);
    } else if (held == bytes) {
        showStatus(maxSizeStatusLabel_,
                   set + QLatin1Char(' ') +
                       tr("The vault already holds %1, all this limit allows: there is no room "
                          "for new files until files are removed or the limit is raised.")
                           .arg(sizeText(held)),
                   Tone::Warning);
    } else {
        showStatus(maxSizeStatusLabel_, set, Tone::Success);
    }
}

void ConfigureDialog::onBrowseLocationClicked() {
    // The dialog opens at the folder in the field, and an empty answer (cancelled) leaves the
    // field unchanged.
    const QString chosen = QFileDialog::getExistingDirectory(
        this, tr("Choose Vault Folder"), locationDirectoryEdit_->text(), QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        locationDirectoryEdit_->setText(QDir::toNativeSeparators(chosen));
}

void ConfigureDialog::onApplyLocationClicked() {
    const QString folder = locationDirectoryEdit_->text().trimmed();
    const QString fileName = locationFileNameEdit_->text().trimmed();
    // Both fields are trimmed before checking, so text of spaces only counts as empty.
    if (folder.isEmpty() || fileName.isEmpty()) {
        showStatus(locationStatusLabel_, tr("Folder and file name cannot be empty."),
                   Tone::Failure);
        return;
    }
    if (!korvex::core::StorageConfigFile::isValidOverrideDirectory(folder)) {
        showStatus(locationStatusLabel_,
                   tr("Folder must be a local path (not a network path) with no \"..\" segments."),
                   Tone::Failure);
        return;
    }
    if (!korvex::core::StorageConfigFile::isValidOverrideFileName(fileName)) {
        showStatus(locationStatusLabel_,
                   tr("File name must not contain \"/\" or \"\\\", and cannot be \".\" or "
                      "\"..\"."),
                   Tone::Failure);
        return;
    }

    korvex::core::ContainerSettings settings = storage_.containerSettings();
    // Taken before the settings change, so it names where the vault is now.
    const QString currentPath = vaultPathNow(settings);
    korvex::core::StorageConfigFile::setContainerLocation(settings, folder, fileName, dataFolder());
    const QString newPath =
        korvex::core::StorageConfigFile::resolveVaultPath(settings, dataFolder());
    // Paths are compared after cleaning, so "/a/b/" and "/a/b" count as no move.
    const bool unchanged = QDir::cleanPath(newPath) == QDir::cleanPath(currentPath);
    // The vault is moved from where it is now; back to where it already is, nothing moves.
    if (unchanged) {
        settings.pendingMigrateFromPath.clear();
        settings.pendingMigrateAttempts = 0;
    } else if (settings.pendingMigrateFromPath != currentPath) {
        settings.pendingMigrateFromPath = currentPath;
        settings.pendingMigrateAttempts = 0;
    }
    if (!storage_.setContainerSettings(settings)) {
        showStatus(locationStatusLabel_, tr("Could not save the new location."), Tone::Failure);
        return;
    }
    showStatus(locationStatusLabel_,
               unchanged ? tr("No change.")
                         : tr("Location updated. Restart Zelvora to move the vault there."),
               Tone::Success);
}

// The file's attribute is changed first and the preference saved after. When the file can't be
// changed, the box is set back under a blocker, so this handler does not run again.
void ConfigureDialog::onHiddenToggled(bool checked) {
    korvex::core::StorageConfig config;
    storage_.load(&config);
    const bool containerBackend = config.backend == StorageBackend::Container;
    if (containerBackend && container_) {
        if (!korvex::protect::setHidden(vaultPathNow(config.container), checked)) {
            showStatus(containerProtectionStatusLabel_,
                       tr("Could not change the hidden attribute."), Tone::Failure);
            const QSignalBlocker blocker(hiddenCheckBox_);
            hiddenCheckBox_->setChecked(!checked);
            return;
        }
    }
    // The preference is saved on every path, also when there is no open container file. Messages
    // are shown only when the file itself was changed.
    korvex::core::ContainerSettings& settings = config.container;
    settings.hidden = checked;
    const bool saved = storage_.setContainerSettings(settings);
    if (containerBackend && container_) {
        if (saved)
            showStatus(containerProtectionStatusLabel_,
                       checked ? tr("Vault file is now hidden.")
                               : tr("Vault file is no longer hidden."),
                       Tone::Success);
        else
            showStatus(containerProtectionStatusLabel_,
                       tr("Could not save the storage configuration. Please try again."),
                       Tone::Failure);
    }
}

void ConfigureDialog::onDeleteRestrictedToggled(bool checked) {
    // Sets the box back with signals blocked, so un-ticking it does not start this handler and its
    // question again.
    auto setBack = [this, checked] {
        const QSignalBlocker blocker(deleteRestrictedCheckBox_);
        deleteRestrictedCheckBox_->setChecked(!checked);
    };
    QMessageBox::StandardButton answer;
    // The question depends on the direction: lifting the restriction or applying it.
    if (!checked) {
        answer = QMessageBox::question(
            this, tr("Allow Delete Without Root"),
            tr("This will allow any account on this computer to delete the vault file directly, "
               "not just root. The vault is protected by root-only delete by default -- turning "
               "this off removes that protection.") +
                QStringLiteral("\n\n") + tr("Continue?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    } else {
        answer = QMessageBox::question(
            this, tr("Restrict Delete to Root"),
            tr("This changes permissions on the vault file AND its containing folder so only "
               "root can delete them -- you won't be able to delete it directly without root "
               "rights.") +
                QStringLiteral("\n\n") +
                tr("When the vault is in the default data folder, this also restricts deleting "
                   "the other settings files that share that folder.") +
                QStringLiteral("\n\n") +
                tr("Note: if the account you're logged in as can act as root, it can still take "
                   "back control of the file -- this stops other accounts and casual deletion, "
                   "not a determined administrator.") +
                QStringLiteral("\n\n") + tr("Continue?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    }
    if (answer != QMessageBox::Yes)
        return setBack();

    korvex::core::StorageConfig config;
    storage_.load(&config);
    korvex::core::ContainerSettings& settings = config.container;
    // For a disk region or an unavailable vault, only the preference is saved, and nothing on disk
    // changes.
    if (config.backend != StorageBackend::Container || !container_) {
        settings.deleteRestricted = checked;
        storage_.setContainerSettings(settings);
        return;
    }
    // The path is checked to name the vault file before permissions change. An empty result
    // refuses the change.
    const QString verified =
        korvex::vault::VaultContainer::resolveVaultFilePath(vaultPathNow(settings));
    if (verified.isEmpty()) {
        showStatus(containerProtectionStatusLabel_,
                   tr("Could not verify the vault location. Permissions not changed."),
                   Tone::Failure);
        return setBack();
    }
    const bool changed = checked ? korvex::protect::applyDeleteRestriction(verified)
                                 : korvex::protect::clearDeleteRestriction(verified);
    if (!changed) {
        showStatus(containerProtectionStatusLabel_, tr("Could not change delete permissions."),
                   Tone::Failure);
        return setBack();
    }
    settings.deleteRestricted = checked;
    // The file's permissions did change, so the box is not set back even if saving the preference
    // fails.
    if (!storage_.setContainerSettings(settings)) {
        showStatus(containerProtectionStatusLabel_,
                   tr("Could not save the storage configuration. Please try again."),
                   Tone::Failure);
        return;
    }
    showStatus(containerProtectionStatusLabel_,
               checked ? tr("Delete now restricted to root.") : tr("Delete restriction lifted."),
               Tone::Success);
}

// Refusal after a vault switch is checked before asking for the password. The deletion itself is
// only recorded, for the next start.
void ConfigureDialog::onDeleteVaultClicked() {
    korvex::core::StorageConfig config;
    storage_.load(&config);
    if (!container_ || refuseAfterSwitchingVaults(deleteVaultStatusLabel_))
        return;
    const bool containerBackend = config.backend == StorageBackend::Container;
    std::optional<QString> password =
        askPassword(tr("Type your master password to delete the vault:"));
    if (!password)
        return;
    std::string bytes = utf8Of(*password);
    korvex::crypto::secureWipe(*password);
    // The password bytes are zeroed on every way out, including the early returns below.
    const AtExit scrub{[&] { korvex::crypto::secureWipe(bytes); }};

    // login zeroes its own copy of the password.
    if (!auth_.login(bytes, true, container_->vaultId(), nullptr, nullptr)) {
        showStatus(deleteVaultStatusLabel_, tr("Incorrect password. Vault not deleted."),
                   Tone::Failure);
        return;
    }
    const QString vaultPath = containerBackend ? vaultPathNow(config.container) : QString();
    const QString place = containerBackend
                              ? QDir::toNativeSeparators(vaultPath)
                              : tr("the unallocated disk partition: %1")
                                    .arg(korvex::vault::claimedRegionText(config.rawDiskClaim));
    // A region's vault takes with it the vault file the account used before the claim.
    const QString earlierFile =
        containerBackend ? QString()
                         : korvex::core::containerVaultInDataFolder(config.container, dataFolder());
    QString question =
        tr("This will PERMANENTLY delete the vault at:\n%1\n\nand everything in it. This cannot "
           "be undone.")
            .arg(place);
    if (!earlierFile.isEmpty())
        question += QStringLiteral("\n\n") +
                    tr("The vault file this account used before the disk partition is erased "
                       "with it:\n%1")
                        .arg(QDir::toNativeSeparators(earlierFile));
    const auto answer = QMessageBox::warning(
        this, tr("Delete Vault"), question + QStringLiteral("\n\n") + tr("Continue?"),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes)
        return;

    // Only recorded: the account and its key stay as they are until the deletion is confirmed
    // with the password at the next start, so that a start that cancels it signs in as before.
    // A claimed region is wiped and released at the next start, like a vault file.
    if (!(containerBackend ? storage_.setPendingDeletePath(vaultPath)
                           : storage_.setPendingDeleteRawDisk(true))) {
        showStatus(deleteVaultStatusLabel_,
                   tr("Could not schedule the deletion. Please try again."), Tone::Failure);
        return;
    }
    // Disabled at once. refreshStorageSection keeps it off later, because the pending deletion is
    // now in the configuration.
    deleteVaultButton_->setEnabled(false);
    Q_EMIT vaultDeletionScheduled();
    showStatus(deleteVaultStatusLabel_,
               tr("The vault will be permanently deleted the next time you start Zelvora. "
                  "Restart now to complete this."),
               Tone::Success);
}

void ConfigureDialog::onAutoLockChanged(int index) {
    // The item data is the number of minutes: "5 minutes" saves 5 and "Never" saves 0.
    const int minutes = autoLockComboBox_->itemData(index).toInt();
    if (!korvex::core::saveIdleTimeoutMinutes(idleLockPath_, minutes)) {
        showStatus(autoLockStatusLabel_,
                   tr("Could not save the auto-lock setting. Please try again."), Tone::Failure);
        return;
    }
    showStatus(autoLockStatusLabel_,
               minutes == 0 ? tr("Auto-lock disabled.") : tr("Auto-lock timeout updated."),
               Tone::Success);
}
