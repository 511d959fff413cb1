/*
 * Unlocks the vault key from the master password through AuthManager and gives each login failure
 * reason its own message. A login reads the password field into a secure buffer and copies it into
 * a string for login; both are zeroed once login returns, whatever the outcome. Success keeps the
 * key and the repaired vault id and accepts the dialog; the key stays here until takeVaultKey
 * moves it out. Failure shows the reason's message, with a countdown refreshed by a one-second
 * timer for a lockout, and a button to restore from the recovery code only when the hardware key
 * is unavailable. Closing by reject or destruction wipes the field too.
 */
#include "ui/LoginDialog.h"

#include "crypto/SecureWipe.h"
#include "platform/CaptureExclusion.h"
#include "protect/LocalIntegrityKey.h"
#include "ui/AboutDialog.h"
#include "ui/BackgroundTask.h"
#include "ui/DialogHeader.h"
#include "ui/RecoveryCodeRestore.h"
#include "ui/SecretField.h"
#include "ui/Theme.h"
#include "ui/TpmPinDialog.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <string>

using korvex::core::LoginFailureReason;

namespace korvex::ui {

// Up to 59 seconds the exact count is shown; from 60 on, whole minutes rounded up, e.g. 61 gives
// (61+59)/60 = 2 minutes. Callers here pass at least 1.
QString waitText(int seconds) {
    // Translated in the LoginDialog context, so these free functions share the dialog's
    // translations.
    auto tr = [](const char* text) { return QCoreApplication::translate("LoginDialog", text); };
    if (seconds < 60)
        return seconds == 1 ? tr("You can try again in 1 second.")
                            : tr("You can try again in %1 seconds.").arg(seconds);
    // Whole minutes, rounded up: never less time than is left.
    const int minutes = (seconds + 59) / 60;
    return minutes == 1 ? tr("You can try again in 1 minute.")
                        : tr("You can try again in %1 minutes.").arg(minutes);
}

QString loginFailureMessage(LoginFailureReason reason, int lockoutSeconds) {
    auto tr = [](const char* text) { return QCoreApplication::translate("LoginDialog", text); };
    switch (reason) {
    case LoginFailureReason::WrongPassword:
        // Falls through to the plain wrong-password message after the switch.
        break;
    case LoginFailureReason::LockedOut:
        // The default of 0 gives the message without a time.
        if (lockoutSeconds >= 1)
            return tr("Too many attempts. Please wait before trying again.") + QLatin1Char(' ') +
                   waitText(lockoutSeconds);
        return tr("Too many attempts. Please wait before trying again.");
    case LoginFailureReason::IdentityUnreadable:
        return tr("Zelvora could not read your account file (permission denied or the file is in "
                  "use). This is not a wrong password -- check the file's permissions, or restart "
                  "Zelvora if another program may be holding it open.");
    case LoginFailureReason::IdentityCorrupt:
        return tr("Zelvora's account file appears to be corrupted or tampered with, and cannot be "
                  "verified. This is not a wrong password. If you have a backup of your account "
                  "file, restore it; otherwise please ask for help through %1.")
            .arg(korvex::ui::problemReportPlace());
    case LoginFailureReason::IdentityLegacyFormat:
        return tr("This account was created by an older version of Zelvora that protected its "
                  "account file differently -- this version can no longer read it, by design, not "
                  "because anything is corrupted or tampered with. You'll need to start with a "
                  "fresh vault: exit Zelvora, delete your existing account data, and relaunch to "
                  "set up again. If you need the data in your old vault, please ask for help "
                  "through %1 before deleting anything.")
            .arg(korvex::ui::problemReportPlace());
    case LoginFailureReason::HardwareKeyUnavailable:
        return tr(
            "Zelvora could not obtain the hardware security key that protects your account "
            "file on this device -- most likely this computer's TPM was reset or cleared, or this "
            "data was moved from a different computer. This is not a wrong password. If you "
            "saved a recovery code for this account, use it below to restore access; "
            "otherwise you'll need to start with a fresh vault.");
    case LoginFailureReason::SecurityPromptCancelled:
        // Without a TPM the only prompt on the way to the key is the keyring's unlock prompt.
        if (!korvex::protect::LocalIntegrityKey::sealedKeyStore().hasProvider())
            return tr("The keyring prompt that unlocks your account file's key was cancelled. This "
                      "is not a wrong password. Select Unlock again and approve the prompt this "
                      "time.");
        return tr("The PIN prompt for your account file's TPM key was cancelled. This is not a "
                  "wrong password. Select Unlock again and enter the key's PIN this time.");
    case LoginFailureReason::ProtectionUnavailable:
        // The message follows which kind of user data protection is configured: a key file or the
        // desktop keyring.
        if (korvex::protect::LocalIntegrityKey::userDataProtection().kind() ==
            korvex::platform::UserProtectionKind::UserKeyFile)
            return tr("The private key file that protects Zelvora's settings (in your "
                      "configuration folder) is missing or cannot be used, so your account file "
                      "cannot be read. This is not a wrong password. If you restored Zelvora's "
                      "data from a backup, restore that key file as well.");
        return tr("The desktop keyring that protects Zelvora's settings is not available, so your "
                  "account file cannot be read. This is not a wrong password. Sign in to your "
                  "usual desktop session (or start its keyring), then select Unlock again.");
    case LoginFailureReason::VaultKeyUnwrapFailed:
        return tr("Your password was correct, but Zelvora could not unlock the vault key on file. "
                  "This usually means the account file doesn't match this vault. Please report "
                  "this through %1.")
            .arg(korvex::ui::problemReportPlace());
    case LoginFailureReason::WrongPasswordNotRecorded:
        return tr("Incorrect password. Zelvora also could not save this attempt to its data folder "
                  "-- its protection against repeated guessing may not be active right now. Check "
                  "that the data folder is writable.");
    case LoginFailureReason::Interrupted:
        return tr("The session was locked while signing in, so nothing was unlocked. Sign in "
                  "again.");
    case LoginFailureReason::HardwareKeyUnreachable:
        // The sentence appended here begins with a space to separate it from the TPM text.
        return korvex::ui::tpmUnreachableText(
                   korvex::platform::TpmSealedKeyStore::defaultTctiConfig(),
                   korvex::protect::LocalIntegrityKey::sealedKeyStore().availability()) +
               tr(" This is not a wrong password: once the TPM answers, select Unlock again.");
    case LoginFailureReason::HardwareKeyLockedOut:
        return tr("The TPM has locked the key that protects your account file after too many "
                  "wrong PINs. This is not a wrong password, and nothing has been lost: once the "
                  "TPM takes a PIN again, select Unlock and enter the key's PIN.");
    }
    // Reached for WrongPassword and for any reason value the switch does not name.
    return tr("Incorrect password.");
}

} // namespace korvex::ui

// Only builds the widgets; nothing is checked and the lockout timer starts stopped.
LoginDialog::LoginDialog(korvex::core::AuthManager& auth, bool twoFactorEnabled,
                         const QString& vaultId, QWidget* parent)
    : QDialog(parent), auth_(auth), twoFactorEnabled_(twoFactorEnabled), vaultId_(vaultId) {
    setWindowTitle(tr("Zelvora - Login"));
    setMinimumWidth(420);

    QWidget* header =
        korvex::ui::makeDialogHeader(this, QStringLiteral(":/icons/lock.svg"), tr("Welcome Back"),
                                     tr("Enter your master password to unlock your vault."));

    passwordEdit_ = new QLineEdit(this);
    passwordEdit_->setObjectName(QStringLiteral("loginPasswordEdit"));
    passwordEdit_->setEchoMode(QLineEdit::Password);
    korvex::ui::prepareSecretField(passwordEdit_);
    connect(passwordEdit_, &QLineEdit::returnPressed, this, &LoginDialog::onLoginClicked);

    auto* form = new QFormLayout;
    form->addRow(tr("Master password"), passwordEdit_);

    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("loginErrorLabel"));
    errorLabel_->setStyleSheet(QStringLiteral("color: #FF7A7A;"));
    errorLabel_->setWordWrap(true);
    errorLabel_->hide();

    unlockButton_ = new QPushButton(tr("Unlock"), this);
    unlockButton_->setObjectName(QStringLiteral("loginUnlockButton"));
    unlockButton_->setProperty("accent", true);
    unlockButton_->setIcon(korvex::ui::loadIcon(QStringLiteral(":/icons/lock.svg")));
    unlockButton_->setIconSize(QSize(18, 18));
    connect(unlockButton_, &QPushButton::clicked, this, &LoginDialog::onLoginClicked);

    restoreButton_ = new QPushButton(tr("Restore From Recovery Code..."), this);
    restoreButton_->setObjectName(QStringLiteral("restoreRecoveryCodeButton"));
    // Hidden until a login fails with HardwareKeyUnavailable.
    restoreButton_->hide();
    connect(restoreButton_, &QPushButton::clicked, this,
            &LoginDialog::onRestoreRecoveryCodeClicked);

    // Return in the password edit logs in through returnPressed alone: a default button would
    // answer the same key press a second time and count a second, empty attempt.
    for (QPushButton* button : {unlockButton_, restoreButton_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(header);
    layout->addLayout(form);
    layout->addWidget(errorLabel_);
    layout->addWidget(unlockButton_);
    layout->addWidget(restoreButton_);

    // Started only after a LockedOut failure.
    lockoutTimer_ = new QTimer(this);
    lockoutTimer_->setObjectName(QStringLiteral("loginLockoutTimer"));
    lockoutTimer_->setInterval(1000);
    connect(lockoutTimer_, &QTimer::timeout, this, &LoginDialog::onLockoutTick);
}

LoginDialog::~LoginDialog() {
    // Wiped here as well, since a dialog destroyed without reject or a login would otherwise keep
    // the password in the field.
    korvex::ui::wipeLineEdit(passwordEdit_);
}

// Moving out of an optional leaves it engaged with a moved-from buffer; the reset empties it so a
// second call returns nothing.
std::optional<korvex::crypto::SecureBuffer> LoginDialog::takeVaultKey() {
    std::optional<korvex::crypto::SecureBuffer> key = std::move(vaultKey_);
    vaultKey_.reset();
    return key;
}

void LoginDialog::onLoginClicked() {
    // Unlock again is the user's answer to a dismissed key prompt: it may ask once more.
    korvex::protect::LocalIntegrityKey::allowPromptsAgain();
    const korvex::crypto::SecureBuffer password = korvex::ui::secretOf(passwordEdit_);
    // login takes a std::string, so the password is copied once more here; that copy is zeroed
    // right after login returns.
    std::string bytes(reinterpret_cast<const char*>(password.data()), password.size());

    // Starts as WrongPassword and stays so unless login writes another reason.
    LoginFailureReason reason = LoginFailureReason::WrongPassword;
    QString recovered;
    std::optional<korvex::crypto::SecureBuffer> key;
    {
        // The key derivation runs on other threads while the dialog shows that it is working.
        const korvex::ui::WorkingState working(this, unlockButton_, tr("Signing in..."));
        // login zeroes its own copy of the password.
        key = auth_.login(bytes, !twoFactorEnabled_, vaultId_, &recovered, &reason);
    }
    korvex::crypto::secureWipe(bytes);
    korvex::ui::wipeLineEdit(passwordEdit_);

    // The timer is stopped so a countdown from an earlier lockout does not tick on after
    // accepting.
    if (key) {
        vaultKey_ = std::move(key);
        recoveredVaultId_ = recovered;
        lockoutTimer_->stop();
        accept();
        return;
    }

    // Only the numeric reason is logged, never any part of the password.
    qWarning("LoginDialog::onLoginClicked: login() failed, LoginFailureReason=%d",
             static_cast<int>(reason));
    // Each failure resets the restore button and the timer, so only the extras for the current
    // reason show.
    restoreButton_->hide();
    lockoutTimer_->stop();
    if (reason == LoginFailureReason::LockedOut) {
        // The message counts down, and goes once the wait is over.
        errorLabel_->setText(
            korvex::ui::loginFailureMessage(reason, auth_.lockoutSecondsRemaining()));
        lockoutTimer_->start();
    } else {
        errorLabel_->setText(korvex::ui::loginFailureMessage(reason));
    }
    if (reason == LoginFailureReason::HardwareKeyUnavailable)
        restoreButton_->show();
    errorLabel_->show();
    // Grow to fit the wrapped message rather than squeeze the header.
    adjustSize();
    passwordEdit_->setFocus();
}

void LoginDialog::onLockoutTick() {
    // Asks AuthManager each tick rather than counting down locally, so the shown time follows its
    // lockout; at 0 the timer stops and the message goes.
    const int seconds = auth_.lockoutSecondsRemaining();
    if (seconds >= 1) {
        errorLabel_->setText(
            korvex::ui::loginFailureMessage(LoginFailureReason::LockedOut, seconds));
        return;
    }
    lockoutTimer_->stop();
    errorLabel_->clear();
    errorLabel_->hide();
}

void LoginDialog::onRestoreRecoveryCodeClicked() {
    // The recovery code restores the key file beside the account file, named after its path with
    // ".key" appended.
    const korvex::ui::RestoreOutcome outcome = korvex::ui::restoreFromRecoveryCodeDialog(
        this, auth_.identityPath() + QStringLiteral(".key"));
    // Any other outcome leaves the error and the restore button as they were.
    if (outcome != korvex::ui::RestoreOutcome::Restored)
        return;
    restoreButton_->hide();
    errorLabel_->hide();
    passwordEdit_->setFocus();
}

void LoginDialog::reject() {
    // In QDialog, Escape and the window's close button both arrive here, so every cancel wipes the
    // field and stops the countdown.
    korvex::ui::wipeLineEdit(passwordEdit_);
    lockoutTimer_->stop();
    QDialog::reject();
}

void LoginDialog::showEvent(QShowEvent* event) {
    // The exclusion is applied to the native window handle each time the dialog is shown.
    QDialog::showEvent(event);
    // Linux offers no capture exclusion; the call then does nothing and says so.
    korvex::platform::excludeFromCapture(static_cast<quintptr>(winId()));
}
