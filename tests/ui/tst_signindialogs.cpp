/*
 * Drives the app's sign-in dialogs through Qt Test with simulated clicks and key presses, in two
 * suites that main runs one after the other on one QApplication. SignInDialogsTest covers the
 * first-run wizard, the login dialog and the free functions that word login failures and waits,
 * mostly against one account created once and shared. TwoFactorPromptTest covers the code prompt,
 * with a fresh folder and a random secret for each case. Both suites install fake sealed-key and
 * user-data protection services in initTestCase and remove them in cleanupTestCase, and both read
 * time from a ManualClock. Widgets are found by object name, and modal boxes opened by a click are
 * answered by a polling timer.
 */
#include "core/AuthManager.h"
#include "core/LockoutTracker.h"
#include "core/PasswordPolicy.h"
#include "core/Totp.h"
#include "core/TwoFactorManager.h"
#include "crypto/AeadCipher.h"
#include "crypto/SecureWipe.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/RecoveryCode.h"
#include "support/ManualClock.h"
#include "support/PlatformDoubles.h"
#include "support/ProcessMemory.h"
#include "support/TestSupport.h"
#include "ui/AboutDialog.h"
#include "ui/FirstRunWizard.h"
#include "ui/LoginDialog.h"
#include "ui/PasswordStrengthMeter.h"
#include "ui/TwoFactorPromptDialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

using namespace korvex;
using core::AuthManager;
using core::LoginFailureReason;
using crypto::SecureBuffer;

// Registers the enum with Qt's metatype system, which lets QTest::addColumn and QFETCH carry it as
// a data column.
Q_DECLARE_METATYPE(LoginFailureReason)

namespace {

// Used where the API takes std::string (createAccount, direct login calls); it must stay equal to
// kPasswordText, because both forms have to open the same account.
const std::string kPassword = "Correct-Horse-9";
// A literal, not a copy on the heap: the dialogs zero the buffer a field shares with whoever
// set its text, and this constant must survive them.
const QString kPasswordText = QStringLiteral("Correct-Horse-9");
// The id the shared account is bound to in initTestCase; a login dialog given this id unwraps
// sharedKey_, and any other id fails with reason 7.
const QString kVaultId = QStringLiteral("5c02c1aa-4212-41ea-b287-e0ddfc05c038");

// Searches all descendants, not only direct children, by object name. A missing widget aborts the
// whole run through qFatal rather than handing back a null pointer that a test would then
// dereference.
template <typename T> T* child(const QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QLatin1String(name));
    if (found == nullptr)
        qFatal("no child named %s", name);
    return found;
}

// Acts on the next modal dialog of type T that opens, from inside the nested event loop of the
// call that opens it (a click that runs QInputDialog::getText or QMessageBox::warning).
template <typename T> class NextModal {
public:
    // The 5 ms timer keeps firing while a click is blocked inside a dialog's nested event loop,
    // and that is how the action reaches the dialog. So the object must exist before the click
    // that opens the dialog.
    explicit NextModal(std::function<void(T*)> act) : act_(std::move(act)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // qobject_cast yields null when the active modal is of another type. This lets a
            // NextModal<QInputDialog> and a NextMessageBox wait side by side, each acting only on
            // its own kind of box.
            T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
            // Waits for the box to be shown before touching it; a tick that sees nothing simply
            // tries again 5 ms later.
            if (dialog == nullptr || !dialog->isVisible())
                return;
            // Stopping first makes the action run once only, even when acting closes this box and
            // opens another one inside the same call.
            timer_.stop();
            acted_ = true;
            act_(dialog);
        });
        timer_.start();
    }
    // False when no matching box opened before the check; in that case the timer keeps polling
    // until the object is destroyed.
    bool acted() const { return acted_; }

private:
    // Runs once, on the first visible modal of type T.
    std::function<void(T*)> act_;
    // A member, so destroying the NextModal stops the polling; the timeout lambda captures this
    // and relies on that.
    QTimer timer_;
    bool acted_ = false;
};

// The text of the message box the next click opens, which is then dismissed.
class NextMessageBox : public NextModal<QMessageBox> {
public:
    // The lambda writes members of this derived class, which are built after the base constructor
    // has started the timer. That is harmless: the timer cannot fire until control returns to an
    // event loop, after construction is complete.
    NextMessageBox()
        : NextModal<QMessageBox>([this](QMessageBox* box) {
              text = box->text();
              title = box->windowTitle();
              icon = box->icon();
              // Accepting closes the box, so the blocking QMessageBox call returns and the click
              // in the test can finish.
              box->accept();
          }) {}
    // Left empty, and icon left NoIcon, when no box was seen.
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Select-all makes the typed text replace whatever is already there. keyClicks sends one key event
// per character, so the field changes as it would under a user's typing, unlike setText.
void typeInto(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

} // namespace

// Every login and every account creation runs Argon2id at full cost, so the login cases share
// one account (created once, bound to kVaultId) wherever they can.
class SignInDialogsTest : public QObject {
    Q_OBJECT

private:
    // Every folder used by this suite lives under here, and it is removed when the suite object is
    // destroyed.
    QTemporaryDir dir_;
    // Its mode is changed by some cases and set back to NoProvider by init before each one.
    test::FakeSealedKeyStore tpm_;
    // refuse is set by one case to make the keyring withhold its key; init clears it.
    test::FakeUserDataProtection user_;
    // Shared by every manager in the suite, so advancing it ends cooldowns without real waiting.
    test::ManualClock clock_;
    // The account that most login cases reuse; cleanup resets its failure count after each case.
    std::unique_ptr<AuthManager> shared_;
    // The vault key returned when the shared account was created; successful logins are compared
    // against it.
    std::optional<SecureBuffer> sharedKey_;

    // mkpath also succeeds when the folder already exists, so two calls with one name return the
    // same path. The trimmed-account case relies on that to reopen a folder.
    QString folder(const QString& name) {
        const QString path = dir_.filePath(name);
        QDir().mkpath(path);
        return path;
    }
    // A manager on its own folder with its own lockout floor, reading the test clock.
    std::unique_ptr<AuthManager> managerIn(const QString& name) {
        // Two managers made with the same name share the identity and the floor file. Different
        // names keep lockout counts and accounts apart.
        const QString path = folder(name);
        return std::make_unique<AuthManager>(
            path + QStringLiteral("/identity.dat"), clock_,
            core::createSettingsFloorStore(path + QStringLiteral("/floor.ini")));
    }

private Q_SLOTS:
    // The fake services are installed before the account is created, because creation goes through
    // them. NoProvider keeps the shared account off the sealed-key path.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &user_);
        shared_ = managerIn(QStringLiteral("shared"));
        sharedKey_ = shared_->createAccount(QStringLiteral("ada"), kPassword);
        QVERIFY(sharedKey_);
        // Binding here is what lets the login cases tell a matching vault id from a foreign one.
        QVERIFY(shared_->bindVaultId(*sharedKey_, kVaultId));
    }
    // Restores the fakes to their defaults, so a mode set by one case cannot leak into the next.
    void init() {
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        user_.refuse = false;
    }
    // Only the count is reset here; cases that start a cooldown advance the clock themselves
    // before they end.
    void cleanup() { shared_->resetFailedAttempts(); }
    // The manager is destroyed first, while the services it may use are still installed. Clearing
    // the root cache keeps a cached secret from reaching the two-factor suite, which installs its
    // own fakes.
    void cleanupTestCase() {
        shared_.reset();
        protect::LocalIntegrityKey::clearRootCache();
        protect::setLocalProtectionServices(nullptr, nullptr);
    }

    // ---- first run ----

    void firstRunRefusesInOrder_data() {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty name")
            << QString() << kPasswordText << kPasswordText << QStringLiteral("Choose a username.");
        QTest::newRow("name of spaces, before any password check")
            << QStringLiteral("   \t ") << QStringLiteral("weak") << QStringLiteral("other")
            << QStringLiteral("Choose a username.");
        // The policy's own words, and the confirmation is never looked at.
        QTest::newRow("too short")
            << QStringLiteral("ada") << QStringLiteral("Short-1") << QStringLiteral("different")
            << core::passwordPolicyViolation(QStringLiteral("Short-1"));
        // The expected text is taken from passwordPolicyViolation itself, so the rows keep up with
        // the policy's wording instead of fixing it here.
        QTest::newRow("no symbol")
            << QStringLiteral("ada") << QStringLiteral("Abcdefghijk12")
            << QStringLiteral("Abcdefghijk12")
            << core::passwordPolicyViolation(QStringLiteral("Abcdefghijk12"));
        // A single trailing space in the confirmation is enough to differ, which shows that
        // passwords are compared without trimming.
        QTest::newRow("mismatch") << QStringLiteral("ada") << kPasswordText
                                  << kPasswordText + QStringLiteral(" ")
                                  << QStringLiteral("Passwords do not match.");
    }
    void firstRunRefusesInOrder() {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(QString, message);
        // Guards against a row whose expected text is empty, since that would also match a blank
        // or never-set label.
        QVERIFY(!message.isEmpty());

        // Every row uses the same folder; this is harmless because a refused attempt never writes
        // an identity.
        auto auth = managerIn(QStringLiteral("refused"));
        FirstRunWizard wizard(*auth);
        wizard.show();
        child<QLineEdit>(wizard, "firstRunUsernameEdit")->setText(username);
        child<QLineEdit>(wizard, "firstRunPasswordEdit")->setText(password);
        child<QLineEdit>(wizard, "firstRunConfirmEdit")->setText(confirmation);
        QTest::mouseClick(child<QPushButton>(wizard, "firstRunCreateButton"), Qt::LeftButton);

        auto* error = child<QLabel>(wizard, "firstRunErrorLabel");
        QCOMPARE(error->text(), message);
        QVERIFY(error->isVisible());
        QVERIFY(wizard.isVisible());
        // A refusal hands out no key and leaves no identity on disk.
        QVERIFY(!wizard.takeVaultKey());
        QVERIFY(!auth->identityExists());
        // Refusals leave what the user typed in place.
        QCOMPARE(child<QLineEdit>(wizard, "firstRunPasswordEdit")->text(), password);
    }

    // The meter follows the field as the user types; weak is what Create would refuse. Reading
    // the field for it leaves no copy of the password behind.
    void firstRunShowsTheStrengthAsTyped() {
        // kText is the UTF-16 form the field holds and kBytes the UTF-8 form; both are static
        // read-only data. kLength is 19, the character count without the terminator, and it sets
        // the span the memory scan looks for.
        static constexpr char16_t kText[] = u"Meter-Scan-Qzvk-48!";
        static constexpr char kBytes[] = "Meter-Scan-Qzvk-48!";
        constexpr qsizetype kLength = 19;
        auto auth = managerIn(QStringLiteral("metered"));
        {
            FirstRunWizard wizard(*auth);
            wizard.show();
            auto* password = child<QLineEdit>(wizard, "firstRunPasswordEdit");
            auto* meter = child<PasswordStrengthMeter>(wizard, "firstRunStrengthMeter");
            // The bar is a child of the meter, so the search starts from the meter.
            auto* bar = child<QProgressBar>(*meter, "passwordStrengthBar");
            // level() reads as false before anything is typed, so an empty field has no rating at
            // all rather than Weak.
            QVERIFY(!meter->level());
            QVERIFY(!bar->accessibleName().isEmpty());

            QTest::keyClicks(password, QStringLiteral("Password123!"));
            QCOMPARE(meter->level(), core::PasswordStrength::Weak);
            QCOMPARE(meter->text(), QStringLiteral("Too weak"));
            // Weak, Fair and Strong map to bar values 1, 2 and 3, as the three checks in this case
            // show.
            QCOMPARE(bar->value(), 1);
            // What Create says of it is the policy's message.
            child<QLineEdit>(wizard, "firstRunUsernameEdit")->setText(QStringLiteral("ada"));
            QTest::mouseClick(child<QPushButton>(wizard, "firstRunCreateButton"), Qt::LeftButton);
            QCOMPARE(child<QLabel>(wizard, "firstRunErrorLabel")->text(),
                     core::passwordPolicyViolation(QStringLiteral("Password123!")));

            // Clearing the field takes the meter back to no level, the same state as before any
            // typing.
            password->clear();
            QVERIFY(!meter->level());
            QTest::keyClicks(password, QStringLiteral("Tr0ub4dour&3xx"));
            QCOMPARE(meter->level(), core::PasswordStrength::Fair);
            QCOMPARE(bar->value(), 2);
            password->clear();
            QTest::keyClicks(password,
                             QString::fromRawData(reinterpret_cast<const QChar*>(kText), kLength));
            QCOMPARE(meter->level(), core::PasswordStrength::Strong);
            QCOMPARE(meter->text(), QStringLiteral("Strong"));
            QCOMPARE(bar->value(), 3);
            // At least one copy must exist while the field still holds the text; otherwise the
            // zero counts below would prove nothing.
            QVERIFY(test::occurrencesInMemory(std::u16string_view(kText, kLength)) >= 1);
            // Rejecting leads into the scrub; the scope then ends and destroys the wizard, and
            // after that neither encoding may be found anywhere in the process.
            wizard.reject();
        }
        QCOMPARE(test::occurrencesInMemory(std::u16string_view(kText, kLength)), 0);
        QCOMPARE(test::occurrencesInMemory(std::string_view(kBytes, kLength)), 0);
    }

    void firstRunCreatesTheTrimmedAccount() {
        auto auth = managerIn(QStringLiteral("created"));
        FirstRunWizard wizard(*auth);
        wizard.show();
        child<QLineEdit>(wizard, "firstRunUsernameEdit")
            ->setText(QStringLiteral("  ada lovelace \t"));
        typeInto(child<QLineEdit>(wizard, "firstRunPasswordEdit"), kPasswordText);
        auto* confirm = child<QLineEdit>(wizard, "firstRunConfirmEdit");
        typeInto(confirm, kPasswordText);
        // Return in the confirmation field submits the form, just as the Create button does.
        QTest::keyClick(confirm, Qt::Key_Return);

        QCOMPARE(wizard.result(), int(QDialog::Accepted));
        // A successful creation empties both password fields.
        QVERIFY(child<QLineEdit>(wizard, "firstRunPasswordEdit")->text().isEmpty());
        QVERIFY(confirm->text().isEmpty());
        std::optional<SecureBuffer> key = wizard.takeVaultKey();
        QVERIFY(key && key->size() == 32);
        // The key is handed out once: a second take returns nothing.
        QVERIFY(!wizard.takeVaultKey());

        // The account is the trimmed name, and the password opens the same vault key.
        auto fresh = std::make_unique<AuthManager>(
            auth->identityPath(), clock_,
            core::createSettingsFloorStore(folder(QStringLiteral("created")) +
                                           QStringLiteral("/floor.ini")));
        const auto loggedIn = fresh->login(kPassword, true, QString(), nullptr, nullptr);
        QVERIFY(loggedIn && loggedIn->equals(*key));
        QCOMPARE(fresh->username(), QStringLiteral("ada lovelace"));

        // A second wizard on the same folder finds the identity and says so.
        FirstRunWizard again(*auth);
        again.show();
        child<QLineEdit>(again, "firstRunUsernameEdit")->setText(QStringLiteral("eve"));
        child<QLineEdit>(again, "firstRunPasswordEdit")->setText(kPasswordText);
        child<QLineEdit>(again, "firstRunConfirmEdit")->setText(kPasswordText);
        QTest::mouseClick(child<QPushButton>(again, "firstRunCreateButton"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(again, "firstRunErrorLabel")->text(),
                 QStringLiteral("Could not create the account. An identity already exists."));
        QVERIFY(again.isVisible());
        QVERIFY(!again.takeVaultKey());
    }

    void firstRunWithoutAUsableKeySaysSoAndKeepsTheFields() {
        // With the protection service refusing, account creation fails before any identity is
        // written.
        user_.refuse = true; // a keyring that refuses to hand out its key
        auto auth = managerIn(QStringLiteral("nokey"));
        FirstRunWizard wizard(*auth);
        wizard.show();
        child<QLineEdit>(wizard, "firstRunUsernameEdit")->setText(QStringLiteral("ada"));
        child<QLineEdit>(wizard, "firstRunPasswordEdit")->setText(kPasswordText);
        child<QLineEdit>(wizard, "firstRunConfirmEdit")->setText(kPasswordText);
        QTest::mouseClick(child<QPushButton>(wizard, "firstRunCreateButton"), Qt::LeftButton);

        const QString message = child<QLabel>(wizard, "firstRunErrorLabel")->text();
        QVERIFY(message.startsWith(QStringLiteral("Could not create the account: Zelvora could not "
                                                  "obtain a usable security key")));
        // The text must not name a particular operating system.
        QVERIFY(!message.contains(QStringLiteral("Windows")));
        QVERIFY(!auth->identityExists());
        QVERIFY(wizard.isVisible());
        // The fields are kept after this failure, so the user can try again without retyping.
        QCOMPARE(child<QLineEdit>(wizard, "firstRunPasswordEdit")->text(), kPasswordText);
        QCOMPARE(child<QLineEdit>(wizard, "firstRunConfirmEdit")->text(), kPasswordText);
    }

    void firstRunEscapeScrubsThePasswords() {
        auto auth = managerIn(QStringLiteral("escaped"));
        FirstRunWizard wizard(*auth);
        wizard.show();
        auto* password = child<QLineEdit>(wizard, "firstRunPasswordEdit");
        typeInto(password, kPasswordText);
        typeInto(child<QLineEdit>(wizard, "firstRunConfirmEdit"), kPasswordText);
        // Escape rejects the wizard, and rejecting scrubs both password fields.
        QTest::keyClick(password, Qt::Key_Escape);
        QCOMPARE(wizard.result(), int(QDialog::Rejected));
        QVERIFY(password->text().isEmpty());
        QVERIFY(child<QLineEdit>(wizard, "firstRunConfirmEdit")->text().isEmpty());
        QVERIFY(!wizard.takeVaultKey());
        QVERIFY(!auth->identityExists());
    }

    // ---- login ----

    void loginMessageForEveryReason_data() {
        // Rows "0" to "9" follow the enum's integer values, which are also the numbers the login
        // dialog writes to its warnings. Texts containing %1 are filled from problemReportPlace,
        // so this test does not fix where problems are reported.
        QTest::addColumn<LoginFailureReason>("reason");
        QTest::addColumn<QString>("message");
        QTest::newRow("0") << LoginFailureReason::WrongPassword
                           << QStringLiteral("Incorrect password.");
        QTest::newRow("1") << LoginFailureReason::LockedOut
                           << QStringLiteral("Too many attempts. Please wait before trying again.");
        QTest::newRow("2")
            << LoginFailureReason::IdentityUnreadable
            << QStringLiteral("Zelvora could not read your account file (permission denied or "
                              "the file is in use). This is not a wrong password -- check the "
                              "file's permissions, or restart Zelvora if another program may be "
                              "holding it open.");
        QTest::newRow("3")
            << LoginFailureReason::IdentityCorrupt
            << QStringLiteral("Zelvora's account file appears to be corrupted or tampered with, "
                              "and cannot be verified. This is not a wrong password. If you have "
                              "a backup of your account file, restore it; otherwise please "
                              "ask for help through %1.")
                   .arg(ui::problemReportPlace());
        QTest::newRow("4")
            << LoginFailureReason::IdentityLegacyFormat
            << QStringLiteral("This account was created by an older version of Zelvora that "
                              "protected its account file differently -- this version can no "
                              "longer read it, by design, not because anything is corrupted or "
                              "tampered with. You'll need to start with a fresh vault: exit "
                              "Zelvora, delete your existing account data, and relaunch to set "
                              "up again. If you need the data in your old vault, please ask for "
                              "help through %1 before deleting anything.")
                   .arg(ui::problemReportPlace());
        QTest::newRow("5")
            << LoginFailureReason::HardwareKeyUnavailable
            << QStringLiteral(
                   "Zelvora could not obtain the hardware security key that protects "
                   "your account file on this device -- most likely this computer's TPM was "
                   "reset or cleared, or this data was moved from a different "
                   "computer. This is not a wrong password. If you saved a recovery "
                   "code for this account, use it below to restore access; otherwise "
                   "you'll need to start with a fresh vault.");
        // Without a TPM the prompt on the way to the key is the keyring's unlock prompt.
        QTest::newRow("6")
            << LoginFailureReason::SecurityPromptCancelled
            << QStringLiteral("The keyring prompt that unlocks your account file's key was "
                              "cancelled. This is not a wrong password. Select Unlock again and "
                              "approve the prompt this time.");
        QTest::newRow("7")
            << LoginFailureReason::VaultKeyUnwrapFailed
            << QStringLiteral("Your password was correct, but Zelvora could not unlock the vault "
                              "key on file. This usually means the account file doesn't match "
                              "this vault. Please report this through %1.")
                   .arg(ui::problemReportPlace());
        QTest::newRow("8")
            << LoginFailureReason::WrongPasswordNotRecorded
            << QStringLiteral("Incorrect password. Zelvora also could not save this attempt to "
                              "its data folder -- its protection against repeated guessing may "
                              "not be active right now. Check that the data folder is writable.");
        QTest::newRow("9") << LoginFailureReason::ProtectionUnavailable
                           << QStringLiteral(
                                  "The desktop keyring that protects Zelvora's settings is not "
                                  "available, so your account file cannot be read. This is not a "
                                  "wrong password. Sign in to your usual desktop session (or start "
                                  "its keyring), then select Unlock again.");
        // A value outside the enum falls back to the plain wrong-password text.
        QTest::newRow("unknown") << static_cast<LoginFailureReason>(42)
                                 << QStringLiteral("Incorrect password.");
    }
    void loginMessageForEveryReason() {
        QFETCH(LoginFailureReason, reason);
        QFETCH(QString, message);
        QCOMPARE(ui::loginFailureMessage(reason), message);
    }

    // A failed login through the dialog, followed by four recorded failures, makes five and still
    // no cooldown; the fifth recorded one is the sixth overall and starts one. ignoreMessage also
    // acts as an assertion: if the expected warning never comes, QTest reports a failure, so the
    // dialog must log the reason number.
    void loginWrongPasswordCountsOnceThenLocksOut() {
        LoginDialog dialog(*shared_, false, kVaultId);
        dialog.show();
        auto* password = child<QLineEdit>(dialog, "loginPasswordEdit");
        auto* error = child<QLabel>(dialog, "loginErrorLabel");
        auto* restore = child<QPushButton>(dialog, "restoreRecoveryCodeButton");
        QVERIFY(!error->isVisible());
        QVERIFY(!restore->isVisible());

        typeInto(password, QStringLiteral("Wrong-Horse-99"));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^AuthManager::login: password did "
                                                               "not verify")));
        QTest::ignoreMessage(QtWarningMsg,
                             "LoginDialog::onLoginClicked: login() failed, LoginFailureReason=0");
        QTest::keyClick(password, Qt::Key_Return);

        QCOMPARE(error->text(), QStringLiteral("Incorrect password."));
        QVERIFY(error->isVisible());
        QVERIFY(!restore->isVisible());
        QVERIFY(password->text().isEmpty());
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.takeVaultKey());

        // One Return press was one attempt: the sixth failure is the one that starts a cooldown.
        for (int i = 0; i < 4; ++i)
            QVERIFY(shared_->recordFailedAttempt());
        QCOMPARE(shared_->lockoutSecondsRemaining(), 0);
        QVERIFY(shared_->recordFailedAttempt());
        QVERIFY(shared_->lockoutSecondsRemaining() >= 1);

        // Locked out: even the right password is turned away, and told why.
        typeInto(password, kPasswordText);
        QTest::ignoreMessage(QtWarningMsg,
                             "LoginDialog::onLoginClicked: login() failed, LoginFailureReason=1");
        // This attempt arrives during a cooldown, so it is refused with reason 1.
        QTest::mouseClick(child<QPushButton>(dialog, "loginUnlockButton"), Qt::LeftButton);
        const QString lockedOut = QStringLiteral("Too many attempts. Please wait before trying "
                                                 "again. You can try again in %1.");
        // The cooldown after the sixth failure shows as 2 seconds here, because the clock has not
        // moved since the failure was recorded.
        QCOMPARE(error->text(), lockedOut.arg(QStringLiteral("2 seconds")));
        QVERIFY(password->text().isEmpty());
        // Clicking the button takes focus; the dialog then hands it back to the password field.
        QCOMPARE(dialog.focusWidget(), password); // taken back from the button
        QVERIFY(dialog.isVisible());

        // The message counts down with the clock and goes when the wait is over; a longer
        // cooldown is told in minutes, never fewer than are left.
        for (int i = 0; i < 5; ++i)
            QVERIFY(shared_->recordFailedAttempt()); // the eleventh: 60 seconds
        QTest::ignoreMessage(QtWarningMsg,
                             "LoginDialog::onLoginClicked: login() failed, LoginFailureReason=1");
        // A 60-second wait is shown as "1 minute".
        QTest::keyClick(password, Qt::Key_Return);
        QCOMPARE(error->text(), lockedOut.arg(QStringLiteral("1 minute")));
        auto* timer = child<QTimer>(dialog, "loginLockoutTimer");
        QVERIFY(timer->isActive());
        // With 59 seconds gone, 1 second remains.
        clock_.advance(59);
        // Calls the slot by name instead of waiting for the timer. This returns false if
        // onLockoutTick is not a slot or invokable method.
        QVERIFY(QMetaObject::invokeMethod(&dialog, "onLockoutTick"));
        QCOMPARE(error->text(), lockedOut.arg(QStringLiteral("1 second")));
        clock_.advance(1);
        // At zero remaining the message is hidden and the timer stops.
        QVERIFY(QMetaObject::invokeMethod(&dialog, "onLockoutTick"));
        QVERIFY(!error->isVisible());
        QVERIFY(!timer->isActive());
        // Moves well past any cooldown this case started; cleanup separately resets the count.
        clock_.advance(120);
    }

    // Under 60 seconds the text counts seconds; from 60 up it counts minutes rounded up, so 61
    // seconds reads as 2 minutes. A count of one takes the singular form.
    void waitTextRoundsUp_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("1") << 1 << QStringLiteral("You can try again in 1 second.");
        QTest::newRow("59") << 59 << QStringLiteral("You can try again in 59 seconds.");
        QTest::newRow("60") << 60 << QStringLiteral("You can try again in 1 minute.");
        QTest::newRow("61") << 61 << QStringLiteral("You can try again in 2 minutes.");
        QTest::newRow("240") << 240 << QStringLiteral("You can try again in 4 minutes.");
    }
    void waitTextRoundsUp() {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(ui::waitText(seconds), text);
    }

    void loginSucceedsAndClearsTheCountOnlyWithoutTwoFactor() {
        // Starts five failures in, one below the threshold, so the next counted failure would
        // start a cooldown.
        for (int i = 0; i < 5; ++i)
            QVERIFY(shared_->recordFailedAttempt());

        // With two-factor on the count stays for the verification prompt to clear. The vault id
        // given here has one damaged character, which the login repairs and reports.
        QString damaged = kVaultId;
        // Changes a single character of the bound id; login still recognises the account, and
        // recoveredVaultId reports the id as bound.
        damaged[3] = QLatin1Char('3');
        LoginDialog withTwoFactor(*shared_, true, damaged);
        withTwoFactor.show();
        auto* password = child<QLineEdit>(withTwoFactor, "loginPasswordEdit");
        typeInto(password, kPasswordText);
        // The dialog is accepted because the password verified; two-factor only decides whether
        // the failure count is cleared here.
        QTest::keyClick(password, Qt::Key_Return);
        QCOMPARE(withTwoFactor.result(), int(QDialog::Accepted));
        QVERIFY(password->text().isEmpty());
        QCOMPARE(withTwoFactor.recoveredVaultId(), kVaultId);
        std::optional<SecureBuffer> key = withTwoFactor.takeVaultKey();
        QVERIFY(key && key->equals(*sharedKey_));
        QVERIFY(!withTwoFactor.takeVaultKey());
        // The count survived the two-factor login, so this failure is the sixth and starts a
        // cooldown.
        QVERIFY(shared_->recordFailedAttempt()); // the sixth in a row
        QVERIFY(shared_->lockoutSecondsRemaining() >= 1);
        // Ends that cooldown; without it the next login would be refused with reason 1.
        clock_.advance(120);

        // Without it the correct password clears the count at once.
        LoginDialog withoutTwoFactor(*shared_, false, kVaultId);
        withoutTwoFactor.show();
        typeInto(child<QLineEdit>(withoutTwoFactor, "loginPasswordEdit"), kPasswordText);
        QTest::mouseClick(child<QPushButton>(withoutTwoFactor, "loginUnlockButton"),
                          Qt::LeftButton);
        QCOMPARE(withoutTwoFactor.result(), int(QDialog::Accepted));
        // When the given id already matches, nothing was recovered and the id comes back empty.
        QVERIFY(withoutTwoFactor.recoveredVaultId().isEmpty());
        key = withoutTwoFactor.takeVaultKey();
        QVERIFY(key && key->equals(*sharedKey_));
        // The correct password cleared the count, so this is the first failure again and starts no
        // cooldown.
        QVERIFY(shared_->recordFailedAttempt());
        QCOMPARE(shared_->lockoutSecondsRemaining(), 0);
    }

    void loginAgainstAnotherVaultIsNotAWrongPassword() {
        // A well-formed id other than the bound one: the password verifies, but unwrapping the key
        // fails with reason 7.
        LoginDialog dialog(*shared_, false, QStringLiteral("0e9f3f6c-6a36-4a52-9d1e-3a8f2b6e4c11"));
        dialog.show();
        typeInto(child<QLineEdit>(dialog, "loginPasswordEdit"), kPasswordText);
        QTest::ignoreMessage(QtWarningMsg,
                             "LoginDialog::onLoginClicked: login() failed, LoginFailureReason=7");
        QTest::mouseClick(child<QPushButton>(dialog, "loginUnlockButton"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(dialog, "loginErrorLabel")->text(),
                 ui::loginFailureMessage(LoginFailureReason::VaultKeyUnwrapFailed));
        QVERIFY(!dialog.takeVaultKey());
    }

    void loginNamesAnAccountFileFault_data() {
        QTest::addColumn<int>("damage");
        QTest::addColumn<LoginFailureReason>("reason");
        // 0 deletes the identity file, 1 flips one of its bytes, 2 rewrites the key file beside
        // it; each has its own reason.
        QTest::newRow("file missing") << 0 << LoginFailureReason::IdentityUnreadable;
        QTest::newRow("tag altered") << 1 << LoginFailureReason::IdentityCorrupt;
        QTest::newRow("retired key file") << 2 << LoginFailureReason::IdentityLegacyFormat;
    }
    void loginNamesAnAccountFileFault() {
        QFETCH(int, damage);
        QFETCH(LoginFailureReason, reason);
        const QString identity = shared_->identityPath();
        const QString keyFile = identity + QStringLiteral(".key");
        // Both files are read before any damage is done, so the end of the case can put back
        // exactly what the shared account had.
        const QByteArray identityBytes = test::readWholeFile(identity);
        const QByteArray keyBytes = test::readWholeFile(keyFile);
        switch (damage) {
        case 0:
            QVERIFY(QFile::remove(identity));
            break;
        case 1:
            // Changes one byte at offset 20 of the identity file; login can no longer verify the
            // file and reports IdentityCorrupt.
            QVERIFY(test::flipByte(identity, 20));
            break;
        case 2:
            // Replaces the key file with a fixed eight-byte header and 256 filler bytes, which
            // login reports as the legacy format.
            QVERIFY(test::writeFile(keyFile, QByteArray("KVXTPMK1") + QByteArray(256, 'k')));
            break;
        }

        LoginDialog dialog(*shared_, false, kVaultId);
        dialog.show();
        typeInto(child<QLineEdit>(dialog, "loginPasswordEdit"), kPasswordText);
        // The expected warning is built from int(reason), so the enum values must match the
        // numbers the dialog logs.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("LoginDialog::onLoginClicked: login() "
                                                       "failed, LoginFailureReason=%1")
                                            .arg(int(reason))));
        QTest::mouseClick(child<QPushButton>(dialog, "loginUnlockButton"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(dialog, "loginErrorLabel")->text(), ui::loginFailureMessage(reason));
        // The recovery-code offer appears only for reason 5, never for these file faults.
        QVERIFY(!child<QPushButton>(dialog, "restoreRecoveryCodeButton")->isVisible());
        QVERIFY(child<QLineEdit>(dialog, "loginPasswordEdit")->text().isEmpty());
        QVERIFY(!dialog.takeVaultKey());

        // Writes the saved bytes back so the shared account still works for the cases after this
        // one.
        QVERIFY(test::writeFile(identity, identityBytes));
        QVERIFY(test::writeFile(keyFile, keyBytes));
    }

    void lostHardwareKeyOffersRestoreFromRecoveryCode() {
        // This account is created with a working sealed-key store, so its account-file key is
        // sealed and a recovery code exists for it.
        tpm_.mode = test::FakeSealedKeyStore::Mode::Works;
        auto auth = managerIn(QStringLiteral("tpm"));
        const std::optional<SecureBuffer> created =
            auth->createAccount(QStringLiteral("ada"), kPassword);
        QVERIFY(created);
        const QString code =
            protect::recoveryCodeFor(auth->identityPath() + QStringLiteral(".key"));
        QVERIFY(!code.isEmpty());
        // The TPM is cleared: the key that seals the account file's root secret is gone.
        tpm_.reset();
        protect::LocalIntegrityKey::clearRootCache();

        LoginDialog dialog(*auth, false, QString());
        dialog.show();
        auto* password = child<QLineEdit>(dialog, "loginPasswordEdit");
        auto* error = child<QLabel>(dialog, "loginErrorLabel");
        auto* restore = child<QPushButton>(dialog, "restoreRecoveryCodeButton");
        auto* unlock = child<QPushButton>(dialog, "loginUnlockButton");
        typeInto(password, kPasswordText);
        QTest::ignoreMessage(QtWarningMsg,
                             "LoginDialog::onLoginClicked: login() failed, LoginFailureReason=5");
        QTest::mouseClick(unlock, Qt::LeftButton);
        QCOMPARE(error->text(),
                 ui::loginFailureMessage(LoginFailureReason::HardwareKeyUnavailable));
        QVERIFY(restore->isVisible());

        // Any other failure hides the offer again; reason 5 brings it back.
        tpm_.mode = test::FakeSealedKeyStore::Mode::Cancels;
        QTest::ignoreMessage(QtWarningMsg,
                             "LoginDialog::onLoginClicked: login() failed, LoginFailureReason=6");
        QTest::mouseClick(unlock, Qt::LeftButton);
        QCOMPARE(error->text(),
                 ui::loginFailureMessage(LoginFailureReason::SecurityPromptCancelled));
        QVERIFY(!restore->isVisible());
        tpm_.mode = test::FakeSealedKeyStore::Mode::Works;
        QTest::ignoreMessage(QtWarningMsg,
                             "LoginDialog::onLoginClicked: login() failed, LoginFailureReason=5");
        QTest::mouseClick(unlock, Qt::LeftButton);
        QVERIFY(restore->isVisible());

        // Cancelled, and blank: nothing is tried.
        const int keysBefore = tpm_.keyCount();
        // A null entry stands for pressing Cancel; three spaces stand for an entry that is blank
        // once trimmed.
        for (const QString& entry : {QString(), QStringLiteral("   ")}) {
            // Constructed before the click, because QInputDialog::getText runs its own event loop
            // inside the click and the timer answers from within it.
            NextModal<QInputDialog> input([&entry](QInputDialog* box) {
                QCOMPARE(box->windowTitle(), QStringLiteral("Restore From Recovery Code"));
                QCOMPARE(box->labelText(),
                         QStringLiteral("Enter the recovery code you saved when this device's "
                                        "secure key was first set up:"));
                // Normal echo: the code is shown as typed, not masked.
                QCOMPARE(box->textEchoMode(), QLineEdit::Normal);
                QVERIFY(box->textValue().isEmpty());
                if (entry.isNull()) {
                    box->reject();
                } else {
                    box->setTextValue(entry);
                    box->accept();
                }
            });
            QTest::mouseClick(restore, Qt::LeftButton);
            QVERIFY(input.acted());
            QVERIFY(restore->isVisible());
            QCOMPARE(tpm_.keyCount(), keysBefore);
        }

        // A code that is not this account's is refused with a warning.
        {
            // A code of the right general look that does not belong to this account; the restore
            // is refused and the failure state stays on screen.
            NextModal<QInputDialog> input([](QInputDialog* box) {
                box->setTextValue(
                    QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
                box->accept();
            });
            NextMessageBox box;
            QTest::mouseClick(restore, Qt::LeftButton);
            QVERIFY(input.acted() && box.acted());
            QCOMPARE(box.icon, QMessageBox::Warning);
            QCOMPARE(box.title, QStringLiteral("Restore From Recovery Code"));
            QCOMPARE(box.text, QStringLiteral("Could not restore from that code -- it may not be a "
                                              "valid recovery code for this account, or no usable "
                                              "TPM is available on this device right now to reseal "
                                              "it under."));
            QVERIFY(restore->isVisible());
            QVERIFY(error->isVisible());
        }

        // The saved code, with stray white space around it, restores; the password is still
        // needed to get in.
        {
            NextModal<QInputDialog> input([&code](QInputDialog* box) {
                // Leading spaces and a trailing newline are trimmed before use, so the saved code
                // still restores.
                box->setTextValue(QStringLiteral("  ") + code + QStringLiteral("\n"));
                box->accept();
            });
            NextMessageBox box;
            QTest::mouseClick(restore, Qt::LeftButton);
            QVERIFY(input.acted() && box.acted());
            QCOMPARE(box.icon, QMessageBox::Information);
            QCOMPARE(box.text, QStringLiteral("Restored. Enter your master password and select "
                                              "Unlock to continue."));
        }
        // Restoring hides the offer and the error, but it does not sign in: the dialog stays open
        // with no result and no key.
        QVERIFY(!restore->isVisible());
        QVERIFY(!error->isVisible());
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), 0);
        QVERIFY(!dialog.takeVaultKey());

        // Clearing the cache forces the following login to unseal through the key that the restore
        // just sealed.
        protect::LocalIntegrityKey::clearRootCache(); // the restored seal must work on its own
        typeInto(password, kPasswordText);
        QTest::keyClick(password, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const std::optional<SecureBuffer> key = dialog.takeVaultKey();
        QVERIFY(key && key->equals(*created));
    }

    // The password, typed into the login dialog as a user types it, is found in memory while it
    // is in the field; once the dialog has signed in and is gone, no copy of it is left anywhere
    // in the process, as the field's UTF-16 or as UTF-8.
    void noCopyOfThePasswordOutlivesASignIn() {
        // In read-only data, so that looking for it does not find the test's own copy.
        static constexpr char16_t kText[] = u"Unique-Scan-Pw-71!";
        static constexpr char kBytes[] = "Unique-Scan-Pw-71!";
        // 18 characters, without the terminator.
        constexpr qsizetype kLength = 18;
        auto auth = managerIn(QStringLiteral("scanned"));
        {
            std::string password(kBytes, kLength);
            QVERIFY(auth->createAccount(QStringLiteral("ada"), password));
            // Wipes the test's own heap copy of the password, so only copies made by the code
            // under test can be counted afterwards.
            crypto::secureWipe(password);
        }
        int whileTyped = 0;
        {
            LoginDialog dialog(*auth, false, QString());
            dialog.show();
            auto* field = child<QLineEdit>(dialog, "loginPasswordEdit");
            QTest::keyClicks(field,
                             QString::fromRawData(reinterpret_cast<const QChar*>(kText), kLength));
            // Counted while the text is still in the field; it is checked only after the click,
            // once the dialog's state no longer matters.
            whileTyped = test::occurrencesInMemory(std::u16string_view(kText, kLength));
            QTest::mouseClick(child<QPushButton>(dialog, "loginUnlockButton"), Qt::LeftButton);
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QVERIFY(dialog.takeVaultKey());
        }
        // Runs pending deleteLater deletions, so objects queued for deletion are gone before
        // memory is scanned.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Asks the manager to drop the session key it keeps after a login, before memory is
        // scanned.
        auth->forgetSessionKey();
        QVERIFY(whileTyped >= 1);
        QCOMPARE(test::occurrencesInMemory(std::u16string_view(kText, kLength)), 0);
        QCOMPARE(test::occurrencesInMemory(std::string_view(kBytes, kLength)), 0);
    }

    void rejectingTheLoginLeavesNothing() {
        LoginDialog dialog(*shared_, false, kVaultId);
        dialog.show();
        auto* password = child<QLineEdit>(dialog, "loginPasswordEdit");
        typeInto(password, kPasswordText);
        // Escape rejects the dialog, and rejecting empties the field and hands out no key.
        QTest::keyClick(password, Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(password->text().isEmpty());
        QVERIFY(!dialog.takeVaultKey());
    }
};

// The verification prompt needs no account: the lockout lives beside the identity path, and
// the two-factor record is written directly with a known secret.
class TwoFactorPromptTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    test::FakeSealedKeyStore tpm_;
    test::FakeUserDataProtection user_;
    // Starts at a fixed UTC instant, so the codes for any step are fixed for a given secret.
    test::ManualClock clock_{QDateTime(QDate(2026, 3, 1), QTime(9, 30, 10), Qt::UTC)};
    std::unique_ptr<AuthManager> auth_;
    std::unique_ptr<core::TwoFactorManager> twoFactor_;
    // The key the prompt starts from; a correct code turns it into the effective key derived with
    // secret_.
    SecureBuffer pendingKey_;
    // The shared secret behind the codes, newly random in every case.
    SecureBuffer secret_;

    // Computes the HOTP with counter unixSeconds / kTotpStepSeconds, which is the TOTP code for
    // the current step.
    QString codeNow() const {
        return core::hotp({secret_.data(), secret_.size()},
                          quint64(clock_.unixSeconds() / core::kTotpStepSeconds),
                          core::kTotpDigits);
    }
    // A code certainly outside the accepted window.
    QString wrongCode() const {
        // Counts up from 000000, each candidate zero-padded to six digits, and skips any that
        // equal the code for the step before, the current step or the step after. At most three
        // candidates can match, so the loop ends within four tries; if 000000 is the current code,
        // 000001 is returned.
        const qint64 step = clock_.unixSeconds() / core::kTotpStepSeconds;
        for (int candidate = 0;; ++candidate) {
            const QString code = QStringLiteral("%1").arg(candidate, 6, 10, QLatin1Char('0'));
            bool inWindow = false;
            for (qint64 s = step - 1; s <= step + 1; ++s)
                inWindow = inWindow || code == core::hotp({secret_.data(), secret_.size()},
                                                          quint64(s), core::kTotpDigits);
            if (!inWindow)
                return code;
        }
    }

private Q_SLOTS:
    // Unlike the first suite, no account is created; each case builds its own state in init.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &user_);
    }
    void init() {
        // The static counter gives every case, and every data row, its own numbered folder, so
        // lockout and two-factor files never carry over.
        static int round = 0;
        const QString folder = dir_.filePath(QString::number(++round));
        QVERIFY(QDir().mkpath(folder));
        auth_ = std::make_unique<AuthManager>(
            folder + QStringLiteral("/identity.dat"), clock_,
            core::createSettingsFloorStore(folder + QStringLiteral("/floor.ini")));
        twoFactor_ = std::make_unique<core::TwoFactorManager>(
            folder + QStringLiteral("/twofactor.dat"), clock_);
        pendingKey_ = crypto::AeadCipher::generateKey();
        secret_ = crypto::AeadCipher::generateKey();
        // Writes the two-factor record straight from the known secret, so codeNow can predict each
        // valid code.
        QVERIFY(twoFactor_->restoreFromSecret(pendingKey_, secret_));
        // Moving one step forward gives each case a new time step, away from codes already used by
        // earlier cases.
        clock_.advance(core::kTotpStepSeconds); // a fresh step each case
    }
    void cleanupTestCase() {
        protect::LocalIntegrityKey::clearRootCache();
        protect::setLocalProtectionServices(nullptr, nullptr);
    }

    void wrongCodeIsOneFailedAttempt_data() {
        QTest::addColumn<bool>("recordable");
        QTest::addColumn<QString>("message");
        // When the attempt is recorded, the plain text is shown; when it cannot be saved, the text
        // adds the note about the data folder.
        QTest::newRow("recorded") << true << QStringLiteral("Incorrect code.");
        QTest::newRow("not recorded")
            << false
            << QStringLiteral("Incorrect code. Zelvora also could not save this attempt to its "
                              "data folder -- its protection against repeated guessing may not be "
                              "active right now. Check that the data folder is writable.");
    }
    void wrongCodeIsOneFailedAttempt() {
        QFETCH(bool, recordable);
        QFETCH(QString, message);
        if (!recordable) // a folder stands where the lockout file must be written
            QVERIFY(QDir().mkpath(auth_->identityPath() + QStringLiteral(".lockout/blocker")));

        TwoFactorPromptDialog dialog(pendingKey_, *twoFactor_, *auth_);
        dialog.show();
        auto* code = child<QLineEdit>(dialog, "twoFactorPromptCodeEdit");
        auto* error = child<QLabel>(dialog, "twoFactorPromptErrorLabel");
        // The field accepts at most six characters, matching the code length.
        QCOMPARE(code->maxLength(), 6);
        QCOMPARE(code->placeholderText(), QStringLiteral("6-digit code"));
        QVERIFY(!code->accessibleName().isEmpty());
        QVERIFY(!error->isVisible());
        // Nothing typed: asked for the code, and no attempt counted (the count is checked below).
        QTest::keyClick(code, Qt::Key_Return);
        QCOMPARE(error->text(), QStringLiteral("Enter the 6-digit code"));
        QVERIFY(error->isVisible());
        typeInto(code, wrongCode());
        QTest::keyClick(code, Qt::Key_Return);

        QCOMPARE(error->text(), message);
        QVERIFY(error->isVisible());
        // After a wrong code the field is emptied but stays enabled for the next try.
        QVERIFY(code->text().isEmpty());
        QVERIFY(code->isEnabled());
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.takeVaultKey());
        if (recordable) {
            // One Return press, one attempt: four more failures still leave no cooldown.
            for (int i = 0; i < 4; ++i)
                QVERIFY(auth_->recordFailedAttempt());
            QCOMPARE(auth_->lockoutSecondsRemaining(), 0);
        }
    }

    void cooldownDisablesTheCodeUntilItEnds() {
        // Five failures first, so the single wrong code below is the sixth.
        for (int i = 0; i < 5; ++i)
            QVERIFY(auth_->recordFailedAttempt());
        TwoFactorPromptDialog dialog(pendingKey_, *twoFactor_, *auth_);
        dialog.show();
        auto* code = child<QLineEdit>(dialog, "twoFactorPromptCodeEdit");
        auto* error = child<QLabel>(dialog, "twoFactorPromptErrorLabel");
        auto* verify = child<QPushButton>(dialog, "twoFactorPromptVerifyButton");
        QVERIFY(verify->isEnabled());

        typeInto(code, wrongCode());
        QTest::mouseClick(verify, Qt::LeftButton); // the sixth failure starts the cooldown
        const int seconds = auth_->lockoutSecondsRemaining();
        QVERIFY(seconds >= 1);
        // The prompt gives the wait in whole seconds taken from lockoutSecondsRemaining, not in
        // the login dialog's wording.
        QCOMPARE(error->text(),
                 QStringLiteral("Too many attempts. Try again in %1s.").arg(seconds));
        QVERIFY(error->isVisible());
        QVERIFY(!verify->isEnabled());
        QVERIFY(!code->isEnabled());

        // A prompt opened during the cooldown starts out disabled too.
        {
            // A new prompt reads the lockout state when it is built, so it starts out disabled
            // with the error showing.
            TwoFactorPromptDialog another(pendingKey_, *twoFactor_, *auth_);
            another.show();
            QVERIFY(!child<QPushButton>(another, "twoFactorPromptVerifyButton")->isEnabled());
            QVERIFY(!child<QLineEdit>(another, "twoFactorPromptCodeEdit")->isEnabled());
            QVERIFY(child<QLabel>(another, "twoFactorPromptErrorLabel")->isVisible());
        }

        // Once the clock passes the cooldown the dialog's own timer makes it usable again.
        clock_.advance(seconds + 1);
        // QTRY spins the event loop for up to 10 seconds, which gives the dialog's own timer time
        // to notice that the clock has moved past the cooldown.
        QTRY_VERIFY_WITH_TIMEOUT(verify->isEnabled(), 10000);
        QVERIFY(code->isEnabled());
        QVERIFY(!error->isVisible());

        // The right code now gets in with the effective key and clears the failure count.
        typeInto(code, codeNow());
        QTest::keyClick(code, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const std::optional<SecureBuffer> key = dialog.takeVaultKey();
        QVERIFY(key);
        // The key handed out is the one derived from the pending key and the secret, not the
        // pending key itself.
        QVERIFY(key->equals(core::TwoFactorManager::deriveEffectiveKey(pendingKey_, secret_)));
        QVERIFY(!dialog.takeVaultKey());
        // Five failures with no cooldown show that the correct code reset the count.
        for (int i = 0; i < 5; ++i)
            QVERIFY(auth_->recordFailedAttempt());
        QCOMPARE(auth_->lockoutSecondsRemaining(), 0);
    }
};

int main(int argc, char** argv) {
    // Widgets need a QApplication; both suites run on this one instance.
    QApplication app(argc, argv);
    int status = 0;
    {
        SignInDialogsTest signIn;
        // qExec returns nonzero when any test fails, so the OR of both results is nonzero if
        // either suite failed.
        status |= QTest::qExec(&signIn, argc, argv);
    }
    {
        TwoFactorPromptTest twoFactor;
        status |= QTest::qExec(&twoFactor, argc, argv);
    }
    return status;
}

#include "tst_signindialogs.moc"
