// The settings as a user reaches them: File > Configure in a running session, then sign-out and
// the next sign-in. Two-factor authentication switched on, the password changed with it on, the
// idle lock answered with the new credentials, two-factor switched off, the vault moved, and the
// vault deleted -- with the imported file read back byte for byte after every step.

#include "AuthenticatorApp.h"
#include "GuiScript.h"
#include "SessionTest.h"
#include "SessionWindows.h"
#include "app/SessionRunner.h"
#include "core/AuthManager.h"
#include "core/LockoutTracker.h"
#include "core/StorageConfigFile.h"
#include "core/TwoFactorManager.h"
#include "platform/PrivateSessionBus.h"
#include "platform/SealedKeyStore.h"
#include "platform/UserDataProtection.h"
#include "protect/LocalIntegrityKey.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"
#include "ui/ConfigureDialog.h"
#include "ui/FirstRunWizard.h"
#include "ui/IdleLockWarningDialog.h"
#include "ui/LoginDialog.h"
#include "ui/MainWindow.h"
#include "ui/TwoFactorPromptDialog.h"
#include "vault/VaultContainer.h"

#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace korvex;
using test::child;
using test::fromBase32;
using test::GuiScript;
using test::mainWindow;
using test::mainWindowReady;
using test::totp;

namespace {

// The account name created in initTestCase, and the one every sign-in in these slots uses.
const QString kUser = QStringLiteral("carol");
const QString kPassword = QStringLiteral("Correct-Horse-42!");
// Set by changePasswordWithTwoFactorOn; every later slot signs in with it rather than kPassword.
const QString kNewPassword = QStringLiteral("Battery-Staple-77#");
const QString kMachine = QStringLiteral("0123456789abcdef0123456789abcdef");
// Imported once as doc.txt and compared after every step. Its 48 bytes (47 characters plus the
// newline) are the "48 bytes total" the general tab reports in
// aBlockedMoveLeavesTheVaultWhereItIs.
const QByteArray kDocument("the document that must survive every key change\n");

// A missing label yields a visible "<no name>" string instead of dereferencing null, so the
// QCOMPARE on seen_ fails with a readable value.
QString labelText(QWidget* parent, const char* name) {
    auto* label = child<QLabel>(parent, name);
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

} // namespace

// Each private slot drives one or two sessions through a GuiScript. QtTest runs the slots in
// declaration order, and each slot relies on what the earlier ones left behind: the enrolled
// secret, the changed password and the vault's current folder. Run on its own, a later slot cannot
// pass.
class TestConfigureSession : public test::SessionTest {
    Q_OBJECT

    QByteArray secret_;
    // What each step observed, in order; cleared at the start of each slot and compared whole
    // against the expected list once the script has run.
    QStringList seen_;

    // The code an authenticator app shows now. Each step is accepted once, so time moves on
    // first.
    QString nextCode() {
        clock_.advance(30);
        // totp divides by 30, so the advance above moves the counter by exactly one step. Two
        // calls therefore never produce the same code, even within one test.
        return totp(secret_, clock_.unixSeconds());
    }

    // Adds the password step and, when withCode is set, a handler for the two-factor prompt that
    // types the next code and presses Verify.
    void signIn(GuiScript& script, const QString& password, bool withCode) {
        test::signInWith(script, QStringLiteral("sign in"), password);
        if (withCode)
            script.onModal<TwoFactorPromptDialog>(
                QStringLiteral("the code"), [this](TwoFactorPromptDialog* prompt) {
                    child<QLineEdit>(prompt, "twoFactorPromptCodeEdit")->setText(nextCode());
                    child<QPushButton>(prompt, "twoFactorPromptVerifyButton")->click();
                });
    }

    // Checks the document reads back, then opens Configure.
    void openConfigure(GuiScript& script) {
        // The document check comes before Configure opens, so every script's seen_ begins with one
        // "document intact" from this step.
        script.add(QStringLiteral("the document reads back; open Configure"), mainWindowReady,
                   [this] {
                       seen_ << documentState();
                       QAction* configure =
                           mainWindow()->findChild<QAction*>(QStringLiteral("configureAction"));
                       // The action is triggered through GuiScript::later rather than inside this
                       // step's callback.
                       GuiScript::later([configure] { configure->trigger(); });
                   });
    }

    // Yields "document intact" when doc.txt reads back equal to kDocument.
    QString documentState() { return test::documentState(QStringLiteral("doc.txt"), kDocument); }

    void signOut(GuiScript& script) {
        // Records the document once more before leaving, which accounts for the last "document
        // intact" in each expected list that ends with a sign-out.
        script.add(QStringLiteral("sign out"), mainWindowReady, [this] {
            seen_ << documentState();
            QAction* signOut = mainWindow()->findChild<QAction*>(QStringLiteral("signOutAction"));
            GuiScript::later([signOut] { signOut->trigger(); });
        });
        // Signing out asks for confirmation; Yes is clicked so the session actually ends.
        script.onModal<QMessageBox>(QStringLiteral("confirm sign-out"), [](QMessageBox* box) {
            box->button(QMessageBox::Yes)->click();
        });
    }

private Q_SLOTS:
    void initTestCase() {
        // Builds the session under the fixed machine identifier, then switches to software
        // protection before the account is created.
        QVERIFY(makeSession(kMachine));
        useSoftwareProtection();

        // An account with one imported document.
        QVERIFY(firstRunWithDocument(kUser, kPassword, QStringLiteral("doc.txt"), kDocument));
    }
    // Undoes the protection services installed for these tests, so nothing that runs afterwards
    // still points at them.
    void cleanupTestCase() { protect::setLocalProtectionServices(nullptr, nullptr); }

    // Enrolment with the secret an app would scan; then the code is needed at sign-in.
    void enableTwoFactorThenSignInWithACode() {
        seen_.clear();
        GuiScript script;
        signIn(script, kPassword, false);
        openConfigure(script);
        script.onModal<ConfigureDialog>(QStringLiteral("enrol"), [this](ConfigureDialog* dialog) {
            // The two-factor controls sit on the second tab (index 1), so this index must follow
            // the dialog's tab order.
            child<QTabWidget>(dialog, "configureTabs")->setCurrentIndex(1);
            child<QPushButton>(dialog, "enableTwoFactorButton")->click();
            const QString manual = labelText(dialog, "manualSecretLabel");
            // The label reads "…: <secret>", so the text after ": " is the Base32 secret. It is
            // decoded with the independent decoder from AuthenticatorApp.h: 32 Base32 characters
            // of 5 bits each give 160 bits, the 20 bytes checked next.
            secret_ = fromBase32(manual.section(QStringLiteral(": "), 1));
            QCOMPARE(secret_.size(), 20);
            QVERIFY(!child<QLabel>(dialog, "qrCodeLabel")->pixmap().isNull());
            // A wrong code keeps the enrolment open.
            child<QLineEdit>(dialog, "twoFactorCodeEdit")->setText(QStringLiteral("000000"));
            // The expected list shows a mismatch message here and the QR code still visible, so
            // the enrolment can be retried in the same dialog.
            child<QPushButton>(dialog, "confirmTwoFactorButton")->click();
            seen_ << labelText(dialog, "twoFactorStatusLabel");
            auto* qr = child<QLabel>(dialog, "qrCodeLabel");
            seen_ << (qr->isVisibleTo(dialog) && !qr->pixmap().isNull()
                          ? QStringLiteral("qr kept")
                          : QStringLiteral("qr gone"));
            // A fresh code, one 30-second step later, confirms the enrolment.
            child<QLineEdit>(dialog, "twoFactorCodeEdit")->setText(nextCode());
            child<QPushButton>(dialog, "confirmTwoFactorButton")->click();
            seen_ << labelText(dialog, "twoFactorStatusLabel");
            // The expected list requires "new key": enabling two-factor must leave the dialog
            // reporting a new vault key.
            seen_ << (dialog->hasNewVaultKey() ? QStringLiteral("new key")
                                               : QStringLiteral("no new key"));
            // The dialog is closed only after its state has been read; the enrolment itself
            // already happened on the confirm click.
            GuiScript::later([dialog] { dialog->reject(); });
        });
        signOut(script);
        // A script that ends in sign-out makes run return 1, while one that ends by closing the
        // main window returns 0. Both values are checked throughout this file.
        QCOMPARE(run(script), 1);
        QVERIFY2(script.finished(), qPrintable(script.nextStep()));
        QCOMPARE(seen_,
                 QStringList({QStringLiteral("document intact"),
                              QStringLiteral("That code didn't match. Check your app and "
                                             "try again."),
                              QStringLiteral("qr kept"),
                              QStringLiteral("Two-factor authentication is enabled."),
                              QStringLiteral("new key"), QStringLiteral("document intact")}));
        QVERIFY(twoFactor_->isEnabled());

        seen_.clear();
        GuiScript next;
        // The code step is now required; nextCode advances the clock again, so the code used at
        // enrolment is never offered twice.
        signIn(next, kPassword, true);
        next.add(QStringLiteral("signed in with the code"), mainWindowReady, [this] {
            seen_ << documentState();
            MainWindow* window = mainWindow();
            GuiScript::later([window] { window->close(); });
        });
        QCOMPARE(run(next), 0);
        QVERIFY2(next.finished(), qPrintable(next.nextStep()));
        QCOMPARE(seen_, QStringList{QStringLiteral("document intact")});
    }

    // With two-factor on: the new password (and the same code) open the vault, also from the
    // idle lock of the same session; the old password no longer does.
    void changePasswordWithTwoFactorOn() {
        // Guards the dependency on the previous slot: without an enrolled secret no code could be
        // produced.
        QVERIFY(!secret_.isEmpty());
        seen_.clear();
        GuiScript script;
        signIn(script, kPassword, true);
        openConfigure(script);
        script.onModal<ConfigureDialog>(
            QStringLiteral("change the password"), [this](ConfigureDialog* dialog) {
                child<QLineEdit>(dialog, "currentPasswordEdit")->setText(kPassword);
                child<QLineEdit>(dialog, "newPasswordEdit")->setText(kNewPassword);
                child<QLineEdit>(dialog, "confirmNewPasswordEdit")->setText(kNewPassword);
                child<QPushButton>(dialog, "changePasswordButton")->click();
                seen_ << labelText(dialog, "changePasswordStatusLabel");
                GuiScript::later([dialog] { dialog->reject(); });
            });
        // onIdleTimeout is invoked by name so the idle lock starts at once, without waiting out a
        // real idle period.
        script.add(QStringLiteral("the idle lock"), mainWindowReady, [this] {
            seen_ << documentState();
            MainWindow* window = mainWindow();
            GuiScript::later([window] { QMetaObject::invokeMethod(window, "onIdleTimeout"); });
        });
        script.onModal<IdleLockWarningDialog>(
            QStringLiteral("I'm still here"), [](IdleLockWarningDialog* warning) {
                GuiScript::clickLater(child<QPushButton>(warning, "idleLockStillHereButton"));
            });
        script.onModal<LoginDialog>(QStringLiteral("the old password fails, the new one works"),
                                    [this](LoginDialog* login) {
                                        auto* edit = child<QLineEdit>(login, "loginPasswordEdit");
                                        // The old password is tried first, and "Incorrect
                                        // password." must appear. Only then is the new password
                                        // entered, in the same dialog.
                                        edit->setText(kPassword);
                                        child<QPushButton>(login, "loginUnlockButton")->click();
                                        seen_ << labelText(login, "loginErrorLabel");
                                        edit->setText(kNewPassword);
                                        child<QPushButton>(login, "loginUnlockButton")->click();
                                    });
        // After the password, the idle unlock also demands a current code, one step later than the
        // sign-in code.
        script.onModal<TwoFactorPromptDialog>(
            QStringLiteral("the code after the idle lock"), [this](TwoFactorPromptDialog* prompt) {
                child<QLineEdit>(prompt, "twoFactorPromptCodeEdit")->setText(nextCode());
                child<QPushButton>(prompt, "twoFactorPromptVerifyButton")->click();
            });
        signOut(script);
        QCOMPARE(run(script), 1);
        QVERIFY2(script.finished(), qPrintable(script.nextStep()));
        // The three "document intact" entries come from opening Configure, from the idle-lock step
        // and from signing out after the unlock.
        QCOMPARE(
            seen_,
            QStringList({QStringLiteral("document intact"), QStringLiteral("Password changed."),
                         QStringLiteral("document intact"), QStringLiteral("Incorrect password."),
                         QStringLiteral("document intact")}));
    }

    // Two-factor off again, and a new folder for the vault: the next start moves it there and
    // the password alone opens it.
    void disableTwoFactorAndMoveTheVault() {
        QVERIFY(!secret_.isEmpty());
        seen_.clear();
        // A folder under the test root that does not exist yet; the later slots expect the vault
        // to live here.
        const QString newFolder = root_.filePath(QStringLiteral("elsewhere"));
        GuiScript script;
        signIn(script, kNewPassword, true);
        openConfigure(script);
        script.onModal<ConfigureDialog>(QStringLiteral("disable"), [](ConfigureDialog* dialog) {
            GuiScript::clickLater(child<QPushButton>(dialog, "disableTwoFactorButton"));
        });
        // Disabling asks for the password in an input dialog whose title is recorded ("Confirm
        // Your Password").
        script.onModal<QInputDialog>(QStringLiteral("confirm with the password"),
                                     [this](QInputDialog* input) {
                                         seen_ << input->windowTitle();
                                         input->setTextValue(kNewPassword);
                                         static_cast<QDialog*>(input)->accept();
                                     });
        // The predicate holds this handler back until the two-factor status label has text. This
        // is how the dialog's second appearance, after disabling, is told apart from the first.
        script.onModal<ConfigureDialog>(
            QStringLiteral("disabled; move the vault"),
            [this, newFolder](ConfigureDialog* dialog) {
                seen_ << labelText(dialog, "twoFactorStatusLabel");
                child<QLineEdit>(dialog, "locationDirectoryEdit")->setText(newFolder);
                // Applying only records the new location; the status text says a restart is needed
                // before the vault moves.
                child<QPushButton>(dialog, "applyLocationButton")->click();
                seen_ << labelText(dialog, "locationStatusLabel");
                GuiScript::later([dialog] { dialog->reject(); });
            },
            [](ConfigureDialog* dialog) {
                return !labelText(dialog, "twoFactorStatusLabel").isEmpty();
            });
        signOut(script);
        QCOMPARE(run(script), 1);
        QVERIFY2(script.finished(), qPrintable(script.nextStep()));
        QCOMPARE(
            seen_,
            QStringList({QStringLiteral("document intact"), QStringLiteral("Confirm Your Password"),
                         QStringLiteral("Two-factor authentication is disabled."),
                         QStringLiteral("Location updated. Restart Zelvora to move the vault "
                                        "there."),
                         QStringLiteral("document intact")}));
        QVERIFY(!twoFactor_->isEnabled());

        seen_.clear();
        GuiScript next;
        // Two-factor is off, so this sign-in has no code step; it is also the start at which the
        // move is expected to take place.
        signIn(next, kNewPassword, false);
        next.add(QStringLiteral("the moved vault"), mainWindowReady, [this] {
            seen_ << documentState();
            MainWindow* window = mainWindow();
            GuiScript::later([window] { window->close(); });
        });
        QCOMPARE(run(next), 0);
        QVERIFY2(next.finished(), qPrintable(next.nextStep()));
        QCOMPARE(seen_, QStringList{QStringLiteral("document intact")});
        // After the move the old container is gone from the data folder, a container resolves in
        // the new folder, and no pending migration is left behind.
        QVERIFY(!QFile::exists(data_ + QStringLiteral("/vault.kvxs")));
        QVERIFY(
            !vault::VaultContainer::resolveVaultFilePath(newFolder + QStringLiteral("/vault.kvxs"))
                 .isEmpty());
        QVERIFY(storage_->containerSettings().pendingMigrateFromPath.isEmpty());
    }

    // A move that cannot happen yet (someone else's file is at the destination) leaves the
    // vault usable where it is; moving it back there then counts as no change.
    void aBlockedMoveLeavesTheVaultWhereItIs() {
        seen_.clear();
        const QString here = root_.filePath(QStringLiteral("elsewhere"));
        // A folder whose vault.kvxs belongs to someone else, written below, so a move there cannot
        // take place.
        const QString blocked = root_.filePath(QStringLiteral("blocked"));
        QVERIFY(QDir().mkpath(blocked));
        QVERIFY(test::writeFile(blocked + QStringLiteral("/vault.kvxs"), "someone else's file"));
        // Builds a Configure handler for a given folder that records the vault statistics and the
        // location status, then closes the dialog.
        auto applyLocation = [this](const QString& folder) {
            return [this, folder](ConfigureDialog* dialog) {
                seen_ << labelText(dialog, "generalVaultStatsLabel");
                child<QLineEdit>(dialog, "locationDirectoryEdit")->setText(folder);
                child<QPushButton>(dialog, "applyLocationButton")->click();
                seen_ << labelText(dialog, "locationStatusLabel");
                GuiScript::later([dialog] { dialog->reject(); });
            };
        };
        GuiScript script;
        signIn(script, kNewPassword, false);
        openConfigure(script);
        script.onModal<ConfigureDialog>(QStringLiteral("move to the blocked folder"),
                                        applyLocation(blocked));
        signOut(script);
        // The first session only schedules the move to the blocked folder; the start for the next
        // session is where it must be refused.
        QCOMPARE(run(script), 1);
        QVERIFY2(script.finished(), qPrintable(script.nextStep()));

        GuiScript next;
        signIn(next, kNewPassword, false);
        openConfigure(next);
        // The vault is still in "elsewhere", so applying that same folder must report "No change."
        next.onModal<ConfigureDialog>(QStringLiteral("move back"), applyLocation(here));
        next.add(QStringLiteral("quit"), mainWindowReady, [] {
            MainWindow* window = mainWindow();
            GuiScript::later([window] { window->close(); });
        });
        QCOMPARE(run(next), 0);
        QVERIFY2(next.finished(), qPrintable(next.nextStep()));
        // The second session's statistics still read 1 file and 48 bytes, which shows the refused
        // move left the vault whole where it was.
        QCOMPARE(seen_,
                 QStringList({QStringLiteral("document intact"),
                              QStringLiteral("1 file(s), 48 bytes total"),
                              QStringLiteral("Location updated. Restart Zelvora to move the "
                                             "vault there."),
                              QStringLiteral("document intact"), QStringLiteral("document intact"),
                              QStringLiteral("1 file(s), 48 bytes total"),
                              QStringLiteral("No change.")}));
        const core::ContainerSettings settings = storage_->containerSettings();
        // No migration stays pending, the vault still resolves to the old folder, and the foreign
        // file is unchanged byte for byte.
        QCOMPARE(settings.pendingMigrateFromPath, QString());
        QCOMPARE(storage_->resolveVaultPath(data_), here + QStringLiteral("/vault.kvxs"));
        QCOMPARE(test::readWholeFile(blocked + QStringLiteral("/vault.kvxs")),
                 QByteArray("someone else's file"));
    }

    // A wrong password changes nothing; the right one schedules the deletion, and the next
    // start erases the vault and the account and begins again with the first-run wizard.
    void deleteTheVault() {
        seen_.clear();
        // The vault's path as the previous two slots left it.
        const QString vaultPath = root_.filePath(QStringLiteral("elsewhere/vault.kvxs"));
        GuiScript script;
        signIn(script, kNewPassword, false);
        openConfigure(script);
        // Reused for the second delete attempt after the wrong password.
        auto clickDelete = [](ConfigureDialog* dialog) {
            GuiScript::clickLater(child<QPushButton>(dialog, "deleteVaultButton"));
        };
        script.onModal<ConfigureDialog>(QStringLiteral("delete"), clickDelete);
        script.onModal<QInputDialog>(QStringLiteral("a wrong password"), [](QInputDialog* input) {
            input->setTextValue(QStringLiteral("Not-The-Password-1"));
            static_cast<QDialog*>(input)->accept();
        });
        // Waits until the status label has text, so the refusal is recorded only after the wrong
        // password has been handled. Recording "nothing pending" shows it scheduled no deletion.
        script.onModal<ConfigureDialog>(
            QStringLiteral("refused; delete again"),
            [this, clickDelete](ConfigureDialog* dialog) {
                seen_ << labelText(dialog, "deleteVaultStatusLabel");
                seen_ << (storage_->pendingDeletePath().isEmpty()
                              ? QStringLiteral("nothing pending")
                              : QStringLiteral("pending"));
                clickDelete(dialog);
            },
            [](ConfigureDialog* dialog) {
                return !labelText(dialog, "deleteVaultStatusLabel").isEmpty();
            });
        script.onModal<QInputDialog>(QStringLiteral("the password"), [](QInputDialog* input) {
            input->setTextValue(kNewPassword);
            static_cast<QDialog*>(input)->accept();
        });
        script.onModal<QMessageBox>(
            QStringLiteral("the warning"), [this, vaultPath](QMessageBox* box) {
                seen_ << box->windowTitle();
                seen_ << (box->text().contains(vaultPath) ? QStringLiteral("names the vault")
                                                          : box->text());
                box->button(QMessageBox::Yes)->click();
            });
        // Matching on a status starting with "The" skips the earlier "Incorrect password…" text,
        // so this step fires only once the deletion is scheduled.
        script.onModal<ConfigureDialog>(
            QStringLiteral("scheduled"),
            [this](ConfigureDialog* dialog) {
                seen_ << labelText(dialog, "deleteVaultStatusLabel");
                // After scheduling, the delete button must be disabled so the same deletion cannot
                // be requested twice.
                seen_ << (child<QPushButton>(dialog, "deleteVaultButton")->isEnabled()
                              ? QStringLiteral("button enabled")
                              : QStringLiteral("button disabled"));
                GuiScript::later([dialog] { dialog->reject(); });
            },
            [](ConfigureDialog* dialog) {
                return labelText(dialog, "deleteVaultStatusLabel")
                    .startsWith(QStringLiteral("The"));
            });
        script.add(QStringLiteral("quit"), mainWindowReady, [] {
            MainWindow* window = mainWindow();
            GuiScript::later([window] { window->close(); });
        });
        // This script ends by closing the window, not by signing out, hence 0.
        QCOMPARE(run(script), 0);
        QVERIFY2(script.finished(), qPrintable(script.nextStep()));
        QCOMPARE(seen_,
                 QStringList({QStringLiteral("document intact"),
                              QStringLiteral("Incorrect password. Vault not deleted."),
                              QStringLiteral("nothing pending"), QStringLiteral("Delete Vault"),
                              QStringLiteral("names the vault"),
                              QStringLiteral("The vault will be permanently deleted the next time "
                                             "you start Zelvora. Restart now to complete this."),
                              QStringLiteral("button disabled")}));
        // The pending deletion names exactly the vault's current path.
        QCOMPARE(storage_->pendingDeletePath(), vaultPath);

        // The next start carries out the deletion: the container file is gone and no account
        // identity remains.
        QVERIFY(startAfterDeletion(kNewPassword));
        QVERIFY(!QFile::exists(vaultPath));
        QVERIFY(!auth_->identityExists());
    }
};

int main(int argc, char** argv) {
    // A private HOME and data folders, and no session bus, before anything reads them.
    test::PrivateSessionBus session;
    // When isolation fails, exit status 2 is returned without running any test.
    if (!session.isolate())
        return 2;
    QApplication app(argc, argv);
    TestConfigureSession test;
    // qExec runs the slots in declaration order, which the shared state between them depends on.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_configuresession.moc"
