/*
 * Asks for the second factor after the first key is known. The typed code and pendingKey_ go to
 * TwoFactorManager; on a match, the vault key it derives is kept for the caller to collect with
 * takeVaultKey after accept. AuthManager counts the failed attempts, and its lockout drives
 * refreshCooldown. While seconds remain, the field and button are off, and a one-second timer
 * re-checks and rewrites the countdown. showingCooldown_ records whether the error label holds
 * that countdown, so a lockout's end clears only its own message. The code field is wiped on
 * success, failure, reject and destruction.
 */
#include "ui/TwoFactorPromptDialog.h"

#include "core/AuthManager.h"
#include "core/TwoFactorManager.h"
#include "crypto/SecureWipe.h"
#include "platform/CaptureExclusion.h"
#include "ui/DialogHeader.h"
#include "ui/SecretField.h"
#include "ui/Theme.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The seconds shown come from AuthManager at each tick; the timer itself counts nothing down.
constexpr int kCooldownRecheckMs = 1000;

} // namespace

TwoFactorPromptDialog::TwoFactorPromptDialog(const korvex::crypto::SecureBuffer& pendingKey,
                                             korvex::core::TwoFactorManager& twoFactor,
                                             korvex::core::AuthManager& auth, QWidget* parent)
    : QDialog(parent), pendingKey_(pendingKey), twoFactor_(twoFactor), auth_(auth) {
    setWindowTitle(tr("Zelvora - Verification"));
    setMinimumWidth(380);

    QWidget* header = korvex::ui::makeDialogHeader(
        this, QStringLiteral(":/icons/check-shield.svg"), tr("Two-Factor Verification"),
        tr("Enter the code from your authenticator app."));

    codeEdit_ = new QLineEdit(this);
    codeEdit_->setObjectName(QStringLiteral("twoFactorPromptCodeEdit"));
    codeEdit_->setPlaceholderText(tr("6-digit code"));
    codeEdit_->setAccessibleName(tr("Authentication code"));
    codeEdit_->setMaxLength(6);
    connect(codeEdit_, &QLineEdit::returnPressed, this, &TwoFactorPromptDialog::onVerifyClicked);

    auto* form = new QFormLayout;
    form->addRow(tr("Authentication code"), codeEdit_);

    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("twoFactorPromptErrorLabel"));
    errorLabel_->setStyleSheet(QStringLiteral("color: #FF7A7A;"));
    errorLabel_->setWordWrap(true);
    errorLabel_->hide();

    verifyButton_ = new QPushButton(tr("Verify"), this);
    verifyButton_->setObjectName(QStringLiteral("twoFactorPromptVerifyButton"));
    verifyButton_->setProperty("accent", true);
    verifyButton_->setIcon(korvex::ui::loadIcon(QStringLiteral(":/icons/check-shield.svg")));
    verifyButton_->setIconSize(QSize(18, 18));
    // Return verifies through returnPressed alone; as a default button Verify would answer the
    // same key press again and burn a second attempt.
    verifyButton_->setAutoDefault(false);
    verifyButton_->setDefault(false);
    connect(verifyButton_, &QPushButton::clicked, this, &TwoFactorPromptDialog::onVerifyClicked);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->addWidget(header);
    layout->addLayout(form);
    layout->addWidget(errorLabel_);
    layout->addWidget(verifyButton_);

    cooldownTimer_ = new QTimer(this);
    cooldownTimer_->setObjectName(QStringLiteral("twoFactorPromptCooldownTimer"));
    cooldownTimer_->setInterval(kCooldownRecheckMs);
    connect(cooldownTimer_, &QTimer::timeout, this, &TwoFactorPromptDialog::onCooldownTimerTimeout);

    // A lockout still running from earlier attempts disables the field before the dialog is first
    // shown.
    refreshCooldown();
}

TwoFactorPromptDialog::~TwoFactorPromptDialog() {
    // The field may still hold typed digits when the dialog goes away without a verify or a
    // reject.
    korvex::ui::wipeLineEdit(codeEdit_);
}

std::optional<korvex::crypto::SecureBuffer> TwoFactorPromptDialog::takeVaultKey() {
    std::optional<korvex::crypto::SecureBuffer> key = std::move(vaultKey_);
    // A moved-from optional stays engaged; the reset makes a second call return an empty optional
    // instead of a moved-from buffer.
    vaultKey_.reset();
    return key;
}

void TwoFactorPromptDialog::onVerifyClicked() {
    // Checked here as well, so no code is tested while a lockout runs, whichever signal called the
    // slot.
    if (auth_.lockoutSecondsRemaining() >= 1) {
        refreshCooldown();
        return;
    }

    QString code = codeEdit_->text().trimmed();
    if (code.isEmpty()) {
        // Nothing typed is no attempt: it is neither checked nor counted.
        showingCooldown_ = false;
        errorLabel_->setText(tr("Enter the 6-digit code"));
        errorLabel_->show();
        adjustSize();
        codeEdit_->setFocus();
        return;
    }
    // The vault key is asked for only after the code matches; on a mismatch vaultKey_ stays empty
    // and the failure path follows.
    if (twoFactor_.verifyLoginCode(pendingKey_, code))
        vaultKey_ = twoFactor_.effectiveVaultKey(pendingKey_);
    // The local copy is zeroed whatever the outcome; the field's own text is wiped separately
    // below.
    korvex::crypto::secureWipe(code);

    if (vaultKey_) {
        korvex::ui::wipeLineEdit(codeEdit_);
        cooldownTimer_->stop();
        auth_.resetFailedAttempts();
        accept();
        return;
    }

    // The failure message now owns the label, so the end of a later lockout must not clear it.
    showingCooldown_ = false;
    // A false result means the attempt was not saved, and the message says so.
    if (auth_.recordFailedAttempt()) {
        errorLabel_->setText(tr("Incorrect code."));
    } else {
        errorLabel_->setText(
            tr("Incorrect code. Zelvora also could not save this attempt to its data folder -- its "
               "protection against repeated guessing may not be active right now. Check that the "
               "data folder is writable."));
    }
    errorLabel_->show();
    adjustSize();
    korvex::ui::wipeLineEdit(codeEdit_);
    codeEdit_->setFocus();
    // Runs last, so that if this failure starts a lockout, the countdown replaces the "Incorrect
    // code" text at once.
    refreshCooldown();
}

void TwoFactorPromptDialog::onCooldownTimerTimeout() {
    refreshCooldown();
}

void TwoFactorPromptDialog::refreshCooldown() {
    const int seconds = auth_.lockoutSecondsRemaining();
    const bool coolingDown = seconds >= 1;
    if (coolingDown) {
        errorLabel_->setText(tr("Too many attempts. Try again in %1s.").arg(seconds));
        errorLabel_->show();
        adjustSize();
        showingCooldown_ = true;
        // The timer is started only when stopped, since a restart on every call would push the
        // next tick a full second away.
        if (!cooldownTimer_->isActive())
            cooldownTimer_->start();
    } else {
        cooldownTimer_->stop();
        if (showingCooldown_) {
            // The cooldown is over: its message no longer applies.
            showingCooldown_ = false;
            errorLabel_->clear();
            errorLabel_->hide();
        }
    }
    verifyButton_->setEnabled(!coolingDown);
    const bool wasEnabled = codeEdit_->isEnabled();
    codeEdit_->setEnabled(!coolingDown);
    // Focus returns only at the moment the field is switched back on, when a lockout ends, not on
    // every refresh.
    if (!wasEnabled && !coolingDown)
        codeEdit_->setFocus();
}

void TwoFactorPromptDialog::reject() {
    korvex::ui::wipeLineEdit(codeEdit_);
    // Stopped so that no tick refreshes the dialog after it has closed.
    cooldownTimer_->stop();
    QDialog::reject();
}

void TwoFactorPromptDialog::showEvent(QShowEvent* event) {
    // This runs after the base show, so winId() gives the handle of the window now on screen.
    QDialog::showEvent(event);
    // Linux offers no capture exclusion; the call then does nothing and says so.
    korvex::platform::excludeFromCapture(static_cast<quintptr>(winId()));
}
