/*
 * Collects a username and a master password typed twice. It checks the password against the policy
 * and against its confirmation, then asks AuthManager to create the account. On success the
 * returned vault key is held until takeVaultKey() hands it to the caller, and the dialog accepts.
 * On the way the password exists as the edits' text, QStrings, a UTF-8 QByteArray and a
 * std::string, and each copy is wiped once it is no longer needed. The edits are scrubbed on
 * success, rejection, close and destruction, while a failure leaves them filled and shows a
 * message chosen from the account's and key store's state.
 */
#include "ui/FirstRunWizard.h"

#include "core/AuthManager.h"
#include "core/PasswordPolicy.h"
#include "crypto/SecureWipe.h"
#include "platform/CaptureExclusion.h"
#include "protect/LocalIntegrityKey.h"
#include "ui/AboutDialog.h"
#include "ui/BackgroundTask.h"
#include "ui/DialogHeader.h"
#include "ui/PasswordStrengthMeter.h"
#include "ui/SecretField.h"
#include "ui/Theme.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

FirstRunWizard::FirstRunWizard(korvex::core::AuthManager& auth, QWidget* parent)
    : QDialog(parent), auth_(auth) {
    setWindowTitle(tr("Zelvora - Create Account"));
    setMinimumWidth(420);

    QWidget* header = korvex::ui::makeDialogHeader(
        this, QStringLiteral(":/icons/user-plus.svg"), tr("Create Your Account"),
        tr("Set up your local Zelvora identity and master password."));

    usernameEdit_ = new QLineEdit(this);
    usernameEdit_->setObjectName(QStringLiteral("firstRunUsernameEdit"));
    usernameEdit_->setAccessibleName(tr("Username"));
    passwordEdit_ = new QLineEdit(this);
    passwordEdit_->setObjectName(QStringLiteral("firstRunPasswordEdit"));
    passwordEdit_->setAccessibleName(tr("Master password"));
    passwordEdit_->setEchoMode(QLineEdit::Password);
    korvex::ui::prepareSecretField(passwordEdit_);
    confirmEdit_ = new QLineEdit(this);
    confirmEdit_->setObjectName(QStringLiteral("firstRunConfirmEdit"));
    confirmEdit_->setAccessibleName(tr("Confirm password"));
    confirmEdit_->setEchoMode(QLineEdit::Password);
    korvex::ui::prepareSecretField(confirmEdit_);

    auto* form = new QFormLayout;
    form->addRow(tr("Username"), usernameEdit_);
    form->addRow(tr("Master password"), passwordEdit_);
    // The password's strength as it is typed; weak is what the policy refuses.
    auto* strength = new PasswordStrengthMeter(passwordEdit_, this);
    strength->setObjectName(QStringLiteral("firstRunStrengthMeter"));
    form->addRow(QString(), strength);
    form->addRow(tr("Confirm password"), confirmEdit_);

    // The minimum length is filled in from kMinPasswordLength rather than written into the
    // translated text, so the text keeps a %1 placeholder.
    auto* requirements =
        new QLabel(tr("At least %1 characters, with uppercase, lowercase, a number, and a symbol.")
                       .arg(korvex::core::kMinPasswordLength),
                   this);
    requirements->setObjectName(QStringLiteral("firstRunRequirementsLabel"));
    requirements->setProperty("role", QStringLiteral("subtext"));
    requirements->setWordWrap(true);

    auto* warning = new QLabel(
        tr("Your vault will only ever open on this computer, and there is no way to recover it "
           "without your master password. Reinstalling the operating system, moving to a new "
           "machine, or major hardware changes will make it permanently unrecoverable -- the vault "
           "itself cannot be moved to another computer, so export the files you need (Export... "
           "in the vault window) before any such change."),
        this);
    warning->setObjectName(QStringLiteral("firstRunWarningLabel"));
    warning->setStyleSheet(QStringLiteral("color: #E8B34C;"));
    warning->setWordWrap(true);

    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("firstRunErrorLabel"));
    errorLabel_->setStyleSheet(QStringLiteral("color: #FF7A7A;"));
    errorLabel_->setWordWrap(true);
    // Hidden until showError() first fills it, so an empty label takes no room in the layout.
    errorLabel_->hide();

    createButton_ = new QPushButton(tr("Create"), this);
    createButton_->setObjectName(QStringLiteral("firstRunCreateButton"));
    createButton_->setProperty("accent", true);
    createButton_->setIcon(korvex::ui::loadIcon(QStringLiteral(":/icons/user-plus.svg")));
    createButton_->setIconSize(QSize(18, 18));
    // Return in any field creates the account, once.
    createButton_->setDefault(true);
    connect(createButton_, &QPushButton::clicked, this, &FirstRunWizard::onCreateClicked);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(header);
    layout->addLayout(form);
    layout->addWidget(requirements);
    layout->addWidget(warning);
    layout->addWidget(errorLabel_);
    layout->addWidget(createButton_);
}

FirstRunWizard::~FirstRunWizard() {
    // Scrubbing here as well covers a dialog that is destroyed without being closed or rejected
    // first.
    scrubPasswordFields();
}

std::optional<korvex::crypto::SecureBuffer> FirstRunWizard::takeVaultKey() {
    // Moving out of an optional leaves it engaged with a moved-from buffer, so the reset is what
    // makes it empty; a second call therefore returns no key.
    std::optional<korvex::crypto::SecureBuffer> key = std::move(vaultKey_);
    vaultKey_.reset();
    return key;
}

void FirstRunWizard::onCreateClicked() {
    // Surrounding spaces are dropped, so a name of only spaces counts as empty and is refused
    // before the password is even read.
    const QString username = usernameEdit_->text().trimmed();
    if (username.isEmpty()) {
        showError(tr("Choose a username."));
        return;
    }

    // Both copies share the edits' buffers, which keep their text when creation fails; the
    // wipes below detach first and so zero only copies of our own.
    QString password = passwordEdit_->text();
    QString confirmation = confirmEdit_->text();
    const QString violation = korvex::core::passwordPolicyViolation(password);
    if (!violation.isEmpty()) {
        showError(violation);
        return;
    }
    if (password != confirmation) {
        showError(tr("Passwords do not match."));
        return;
    }
    // The confirmation is needed only for the comparison above, so it is wiped before the long
    // account creation rather than after it.
    korvex::crypto::secureWipe(confirmation);

    QByteArray utf8 = password.toUtf8();
    // The password reaches createAccount as UTF-8 bytes in a std::string; the intermediate
    // QByteArray is wiped right after the copy, so only one byte copy lives through the call.
    std::string bytes(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    korvex::crypto::secureWipe(utf8);
    std::optional<korvex::crypto::SecureBuffer> key;
    {
        // The password's hash and key are worked out on other threads while the dialog shows
        // that it is working.
        const korvex::ui::WorkingState working(this, createButton_, tr("Creating..."));
        // The braces end the working state as soon as createAccount returns, before the wipes and
        // before any error message is shown.
        key = auth_.createAccount(username, bytes);
    }
    korvex::crypto::secureWipe(bytes);
    korvex::crypto::secureWipe(password);

    // On success the key is kept for takeVaultKey() and the fields are scrubbed before accept(),
    // so the dialog closes with no password text in its edits.
    if (key) {
        vaultKey_ = std::move(key);
        scrubPasswordFields();
        accept();
        return;
    }
    // The cause is picked in order: an existing identity first, then whether the sealed key store
    // has a provider; without one the message names only the keyring and key file, with one it
    // also names the TPM and its PIN prompt.
    if (auth_.identityExists()) {
        showError(tr("Could not create the account. An identity already exists."));
    } else if (!korvex::protect::LocalIntegrityKey::sealedKeyStore().hasProvider()) {
        showError(tr("Could not create the account: Zelvora could not obtain a usable security "
                     "key on this device (from your desktop keyring, or its private key file). "
                     "If you saw a keyring unlock prompt, try again and approve it; if this keeps "
                     "happening, please report it through %1.")
                      .arg(korvex::ui::problemReportPlace()));
    } else {
        showError(tr("Could not create the account: Zelvora could not obtain a usable security "
                     "key on this device (its TPM, or your desktop keyring). If you saw the TPM "
                     "key's PIN prompt or a keyring unlock prompt, try again and complete it; if "
                     "this keeps happening, please report it through %1.")
                      .arg(korvex::ui::problemReportPlace()));
    }
}

void FirstRunWizard::showError(const QString& message) {
    errorLabel_->setText(message);
    errorLabel_->show();
    // Grow to fit the wrapped message rather than squeeze the header.
    adjustSize();
}

void FirstRunWizard::scrubPasswordFields() {
    korvex::ui::wipeLineEdit(passwordEdit_);
    korvex::ui::wipeLineEdit(confirmEdit_);
}

void FirstRunWizard::reject() {
    // Escape reaches reject() while closing the window reaches closeEvent(); scrubbing in both
    // covers either way out of the dialog.
    scrubPasswordFields();
    QDialog::reject();
}

void FirstRunWizard::closeEvent(QCloseEvent* event) {
    scrubPasswordFields();
    QDialog::closeEvent(event);
}

void FirstRunWizard::showEvent(QShowEvent* event) {
    // The exclusion is asked for on every show, after the base handling, using the window's native
    // id.
    QDialog::showEvent(event);
    // Linux offers no capture exclusion; the call then does nothing and says so.
    korvex::platform::excludeFromCapture(static_cast<quintptr>(winId()));
}
