// The signed-in window: the session wipe, the idle lock and its warning, the rollback-guard
// advance and sign-out.

#include "core/AuthManager.h"
#include "core/IdleLockSetting.h"
#include "core/LockoutTracker.h"
#include "core/StorageConfigFile.h"
#include "core/TwoFactorManager.h"
#include "crypto/SecureBuffer.h"
#include "platform/SessionLockWatcher.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/ProtectedFile.h"
#include "protect/RollbackGuard.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "ui/FileViewerDialog.h"
#include "ui/IdleLockWarningDialog.h"
#include "ui/LoginDialog.h"
#include "ui/MainWindow.h"
#include "ui/PlainTextView.h"
#include "ui/RecoveryCodeDialog.h"
#include "ui/VaultBrowserWidget.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDropEvent>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <sodium.h>

using namespace korvex;

namespace {

// One machine name shared by every vault, the storage configuration and each window built here.
const QString kMachine = QStringLiteral("main-window-test-machine");
// The account's real password: initTestCase creates the account with it, and the idle-warning case
// types it into the login dialog to keep the session.
const QString kPassword = QStringLiteral("Window-Test-Pass-9!");
// Every vault made by newVault holds this content under the name secret-name.txt, so each window
// starts with exactly one row in its table.
const QByteArray kSecretContent("TOP SECRET CONTENT of the stored file");

// Filled by captureLog only while it is installed as the message handler; sessionWipeLeavesNothing
// clears it before each wipe so that each wipe's output can be counted on its own.
QStringList gLog;
// Ignores the message type and context and keeps only the text, so the checks can compare the
// start of each logged line.
void captureLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    gLog << message;
}

// True when every byte is zero; an empty buffer also counts as all zero, because the loop never
// runs.
bool allZero(const crypto::SecureBuffer& buffer) {
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (buffer.data()[i] != 0)
            return false;
    }
    return true;
}

// Runs act on the next modal widget of type T, from the event loop.
template <typename T> void whenModal(std::function<void(T*)> act, int attempts = 400) {
    // The modal widget is opened by a call that blocks in its own event loop, so the check has to
    // run from a timer. It polls every 10 ms and gives up after 400 retries, roughly four seconds.
    // On giving up, act is never called and the test fails on its later checks.
    QTimer::singleShot(10, qApp, [act, attempts] {
        // The widget must be the active modal widget, be of type T and already be visible.
        // Otherwise the check is scheduled again with one attempt fewer, so act runs at most once.
        if (auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
            widget && widget->isVisible())
            act(widget);
        else if (attempts > 0)
            whenModal<T>(act, attempts - 1);
    });
}

} // namespace

// initTestCase creates one account, its managers and the vault key, and all tests share them. Each
// test then builds its own vault and window, so initTestCase must run before newVault or
// newWindow, which dereference auth_, twoFactor_ and storage_.
class TestMainWindow : public QObject {
    Q_OBJECT

    test::FakeSealedKeyStore tpm_;
    // Installed together with tpm_ through setLocalProtectionServices for the whole run, and
    // removed in cleanupTestCase.
    test::FakeUserDataProtection user_;
    // Every file the tests make lives here, including the idle-lock, rollback-record and storage
    // files that the windows share.
    QTemporaryDir dir_;
    // Windows hold references to this manager, twoFactor_ and storage_, so these objects must
    // outlive every window.
    std::unique_ptr<core::AuthManager> auth_;
    std::unique_ptr<core::TwoFactorManager> twoFactor_;
    std::unique_ptr<core::StorageConfigFile> storage_;
    // The key returned by createAccount. Every vault is created with it, and each window receives
    // a clone of it.
    crypto::SecureBuffer vaultKey_;
    // Numbers the vault files so that each newVault call gets a file of its own: vault1.kvxs, then
    // vault2.kvxs, and so on.
    int vaults_ = 0;

    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // Returns null if creating the vault, writing the source or importing fails. Callers see that
    // failure through container() or through the window's no-vault label.
    std::unique_ptr<vault::VaultContainer> newVault() {
        const QString file = dir_.filePath(QStringLiteral("vault%1.kvxs").arg(++vaults_));
        auto vault = vault::VaultContainer::create(std::make_unique<vault::FileBlockStore>(file),
                                                   vaultKey_, kMachine);
        // The same source.txt is rewritten for every vault. The import stores its content under
        // the name secret-name.txt.
        const QString source = dir_.filePath(QStringLiteral("source.txt"));
        if (!vault || !test::writeFile(source, kSecretContent) ||
            !vault->importFile(source, QStringLiteral("secret-name.txt")))
            return nullptr;
        return vault;
    }

    // A window on the given vault with a watcher that is connected to no bus.
    std::unique_ptr<MainWindow> newWindow(std::unique_ptr<vault::VaultContainer> vault) {
        // Both connections are looked up by a name that was never connected, so the watcher
        // receives no lock or suspend signals. The tests call onOsSessionLockedOrSuspended
        // themselves.
        auto* watcher = new platform::SessionLockWatcher(QDBusConnection(QStringLiteral("none")),
                                                         QDBusConnection(QStringLiteral("none")));
        // The window gets a clone of the key, so the wipe's zeroing, checked through
        // window->vaultKey(), leaves vaultKey_ intact for the vaults made later.
        return std::make_unique<MainWindow>(
            vaultKey_.clone(), QStringLiteral("tester"), kMachine, std::move(vault), *auth_,
            *twoFactor_, *storage_, path("idlelock.dat"), path("vault_generation.dat"), watcher);
    }

private Q_SLOTS:
    void initTestCase() {
        // The fakes are installed before any account or protected file is made, and the sealed-key
        // fake reports that no provider is present.
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &user_);
        auth_ =
            std::make_unique<core::AuthManager>(path("identity.dat"), core::systemClock(),
                                                core::createSettingsFloorStore(path("floor.conf")));
        twoFactor_ = std::make_unique<core::TwoFactorManager>(path("twofactor.dat"));
        // The storage configuration starts bound to generation 0. The rollback cases rebind it
        // through rebindToRollbackRecord.
        storage_ = std::make_unique<core::StorageConfigFile>(path("storage.dat"), kMachine, 0);
        std::optional<crypto::SecureBuffer> key =
            auth_->createAccount(QStringLiteral("tester"), kPassword.toStdString());
        // An empty result aborts initTestCase, which fails every test that relies on the account.
        QVERIFY(key);
        vaultKey_ = std::move(*key);
    }
    void cleanupTestCase() { protect::setLocalProtectionServices(nullptr, nullptr); }

    void sessionWipeLeavesNothing() {
        std::unique_ptr<MainWindow> window = newWindow(newVault());
        QVERIFY(window->container());
        window->show();
        auto* browser = window->findChild<VaultBrowserWidget*>();
        auto* table = window->findChild<QTableWidget*>(QStringLiteral("vaultTable"));
        QVERIFY(browser && table);
        // Exactly the one file that newVault imported.
        QCOMPARE(table->rowCount(), 1);
        // The viewer is a child of the browser and the recovery dialog a child of the window. The
        // checks below expect the wipe to empty and hide both of them.
        auto* viewer =
            new FileViewerDialog(kSecretContent, QStringLiteral("secret-name.txt"), browser);
        viewer->show();
        auto* recovery = new RecoveryCodeDialog(QStringLiteral("ABCDEFGH-RECOVERY"), window.get());
        recovery->show();
        QSignalSpy ended(window.get(), &MainWindow::sessionEnded);

        gLog.clear();
        // The capture covers only the two wipes, and the previous handler is put back straight
        // after.
        const QtMessageHandler previous = qInstallMessageHandler(captureLog);
        window->wipeSessionSynchronously();
        const QStringList firstLog = gLog;
        gLog.clear();
        // A second wipe must log nothing at all, which the check on gLog at the end confirms.
        window->wipeSessionSynchronously();
        qInstallMessageHandler(previous);

        QVERIFY(allZero(window->vaultKey()));
        QVERIFY(window->container()->isWiped());
        QVERIFY(window->container()->listEntries().isEmpty());
        QCOMPARE(table->rowCount(), 0);
        for (const char* button : {"viewButton", "exportButton", "removeButton"})
            QVERIFY(!window->findChild<QPushButton*>(QString::fromLatin1(button))->isEnabled());
        QCOMPARE(viewer->findChild<korvex::ui::PlainTextView*>()->lineCount(), 0);
        for (QLabel* label : recovery->findChildren<QLabel*>())
            QVERIFY(!label->text().contains(QStringLiteral("RECOVERY")));
        QVERIFY(!window->isVisible() && !viewer->isVisible() && !recovery->isVisible());
        // Closing the window was the end of the session: quit, not a new sign-in.
        QCOMPARE(ended.count(), 1);
        // Ending by wipe or by closing the window reports exit code 0, while sign-out and the idle
        // lock report kSignOutExitCode.
        QCOMPARE(ended.first().first().toInt(), 0);

        // The first wipe logs exactly two lines, a start and a core-finished line, both with a
        // timestamp.
        QCOMPARE(firstLog.size(), 2);
        QVERIFY(firstLog[0].startsWith(
            QStringLiteral("MainWindow::wipeSessionSynchronously: starting at ")));
        QVERIFY(firstLog[1].startsWith(
            QStringLiteral("MainWindow::wipeSessionSynchronously: core wipe finished at ")));
        QVERIFY(gLog.isEmpty());
    }

    void windowWithoutVault() {
        // Without a vault, the central widget is an error label and no rollback-guard timer is
        // created.
        std::unique_ptr<MainWindow> window = newWindow(nullptr);
        auto* label = qobject_cast<QLabel*>(window->centralWidget());
        QVERIFY(label);
        QVERIFY(label->text().startsWith(QStringLiteral("Could not open the vault.")));
        QVERIFY(!window->findChild<QTimer*>(QStringLiteral("rollbackGuardTimer")));
    }

    void idleTimerFollowsTheSetting() {
        // A timeout of 0 minutes leaves the single-shot idle timer stopped.
        QVERIFY(core::saveIdleTimeoutMinutes(path("idlelock.dat"), 0));
        std::unique_ptr<MainWindow> window = newWindow(nullptr);
        auto* idle = window->findChild<QTimer*>(QStringLiteral("idleTimer"));
        QVERIFY(idle && idle->isSingleShot());
        QVERIFY(!idle->isActive());

        // A change takes effect at the next activity anywhere in the application.
        QVERIFY(core::saveIdleTimeoutMinutes(path("idlelock.dat"), 1440));
        // The mouse move and key press go to a widget unrelated to the window, yet they still
        // rearm its timer, so the window watches events across the whole application.
        QWidget elsewhere;
        QTest::mouseMove(&elsewhere);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
        QApplication::sendEvent(&elsewhere, &key);
        QVERIFY(idle->isActive());
        // The warning's 30-second countdown is part of the time: the sign-out comes after the
        // minutes set, not after them and the countdown.
        QCOMPARE(idle->interval(), 86'400'000 - 30'000);
        QVERIFY(core::saveIdleTimeoutMinutes(path("idlelock.dat"), 1));
        QApplication::sendEvent(&elsewhere, &key);
        // One minute is 60,000 ms, which leaves 30,000 ms for the timer before the warning.
        QCOMPARE(idle->interval() + MainWindow::kIdleWarningSeconds * 1000, 60'000);

        // Damaged: the default of 15 minutes.
        QVERIFY(test::flipByte(path("idlelock.dat"),
                               test::readWholeFile(path("idlelock.dat")).size() - 3));
        QApplication::sendEvent(&elsewhere, &key);
        QCOMPARE(idle->interval(), 15 * 60'000 - 30'000);
        // Removing the file means the windows built later read the default instead of this
        // setting.
        QVERIFY(QFile::remove(path("idlelock.dat")));
    }

    void idleWarningSignsOutUnlessConfirmed() {
        // Escape (or the close button) signs out exactly as the countdown does.
        {
            std::unique_ptr<MainWindow> window = newWindow(newVault());
            window->show();
            QSignalSpy ended(window.get(), &MainWindow::sessionEnded);
            // These start at the opposite of the expected values, so if the callback never runs,
            // the checks below fail instead of passing by default.
            QString shown;
            bool listBehind = true;
            bool timerRearmed = true;
            auto* idle = window->findChild<QTimer*>(QStringLiteral("idleTimer"));
            QWidget* list = window->centralWidget();
            QVERIFY(list->isVisible());
            whenModal<IdleLockWarningDialog>([&shown, &listBehind, &timerRearmed, idle,
                                              list](IdleLockWarningDialog* warning) {
                shown =
                    warning->findChild<QLabel*>(QStringLiteral("idleLockCountdownLabel"))->text();
                listBehind = list->isVisible();
                // Activity in the warning starts no second idle period under it.
                QTest::keyClick(warning, Qt::Key_A);
                timerRearmed = idle->isActive();
                QTest::keyClick(warning, Qt::Key_Escape);
            });
            // The slot is called directly. It returns only after the warning closes, so every
            // value the callback captured has been set by then.
            QVERIFY(QMetaObject::invokeMethod(window.get(), "onIdleTimeout"));
            QCOMPARE(shown, QStringLiteral(
                                "Signing out in 30 second(s) unless you confirm your password."));
            QVERIFY(!listBehind); // the warning hides the file list
            QVERIFY(!timerRearmed);
            QVERIFY(window->isWiped());
            QCOMPARE(ended.count(), 1);
            QCOMPARE(ended.first().first().toInt(), MainWindow::kSignOutExitCode);
        }
        // The countdown: "1" after 29 ticks, rejected at the 30th.
        {
            // A warning built on its own, with no window, so its countdown can be stepped one
            // onTick at a time.
            IdleLockWarningDialog warning(MainWindow::kIdleWarningSeconds, *auth_, *twoFactor_,
                                          QString());
            auto* label = warning.findChild<QLabel*>(QStringLiteral("idleLockCountdownLabel"));
            QSignalSpy rejected(&warning, &QDialog::rejected);
            // 29 ticks from 30 leave 1 second. The 30th tick rejects the dialog, just as Escape
            // does.
            for (int i = 0; i < 29; ++i)
                QVERIFY(QMetaObject::invokeMethod(&warning, "onTick"));
            QCOMPARE(
                label->text(),
                QStringLiteral("Signing out in 1 second(s) unless you confirm your password."));
            QCOMPARE(rejected.count(), 0);
            QVERIFY(QMetaObject::invokeMethod(&warning, "onTick"));
            QCOMPARE(rejected.count(), 1);
        }
        // A wrong password leaves the warning counting; the right one keeps the session.
        {
            std::unique_ptr<MainWindow> window = newWindow(newVault());
            // The account is bound to this window's vault, as a session's sign-in leaves it.
            QVERIFY(auth_->login(kPassword.toStdString(), true, QString(), nullptr, nullptr));
            QVERIFY(auth_->bindVaultId(vaultKey_, window->container()->vaultId()));
            window->show();
            QSignalSpy ended(window.get(), &MainWindow::sessionEnded);
            QStringList seen;
            QWidget* list = window->centralWidget();
            // A file open in the viewer is emptied behind the warning as well, and comes back.
            FileViewerDialog viewer(QByteArray("the minutes of the meeting"),
                                    QStringLiteral("minutes.txt"), window.get());
            viewer.show();
            auto* text = viewer.findChild<korvex::ui::PlainTextView*>();
            QVERIFY(text != nullptr && text->isVisible());
            // Each entry of seen records one observation in order. The expected list proves that a
            // wrong password keeps the warning up and that the list and viewer stay hidden while
            // it is shown.
            whenModal<IdleLockWarningDialog>([&seen, list, text](IdleLockWarningDialog* warning) {
                seen << QString::number(warning->remainingSeconds());
                seen << (list->isVisible() ? QStringLiteral("list shown")
                                           : QStringLiteral("list hidden"));
                seen << (text->isVisible() ? QStringLiteral("viewer shown")
                                           : QStringLiteral("viewer hidden"));
                auto* stillHere =
                    warning->findChild<QPushButton*>(QStringLiteral("idleLockStillHereButton"));
                // This is scheduled before the still-here click, so the polling is already running
                // when the login dialog opens.
                whenModal<LoginDialog>([&seen, warning](LoginDialog* login) {
                    auto* password =
                        login->findChild<QLineEdit*>(QStringLiteral("loginPasswordEdit"));
                    password->setText(QStringLiteral("Not-The-Password-1!"));
                    login->findChild<QPushButton*>(QStringLiteral("loginUnlockButton"))->click();
                    seen << login->findChild<QLabel*>(QStringLiteral("loginErrorLabel"))->text();
                    seen << (warning->isVisible() ? QStringLiteral("still warning")
                                                  : QStringLiteral("gone"));
                    password->setText(kPassword);
                    login->findChild<QPushButton*>(QStringLiteral("loginUnlockButton"))->click();
                });
                // The click is queued to the event loop rather than made inside this callback. The
                // login dialog it opens is then found by the whenModal set up just above.
                QTimer::singleShot(0, stillHere, &QPushButton::click);
            });
            QVERIFY(QMetaObject::invokeMethod(window.get(), "onIdleTimeout"));
            QCOMPARE(seen, QStringList({QStringLiteral("29"), QStringLiteral("list hidden"),
                                        QStringLiteral("viewer hidden"),
                                        QStringLiteral("Incorrect password."),
                                        QStringLiteral("still warning")}));
            QVERIFY(!window->isWiped());
            QVERIFY(list->isVisible()); // back for the user who proved to be there
            QVERIFY(text->isVisible());
            QCOMPARE(ended.count(), 0);
            // Confirming the password starts a fresh idle period.
            QVERIFY(window->findChild<QTimer*>(QStringLiteral("idleTimer"))->isActive());
            // Wiping here ends the session before the window is destroyed.
            window->wipeSessionSynchronously();
        }
    }

    void signOutAsksFirst() {
        std::unique_ptr<MainWindow> window = newWindow(newVault());
        window->show();
        QSignalSpy ended(window.get(), &MainWindow::sessionEnded);
        QAction* signOut = window->findChild<QAction*>(QStringLiteral("signOutAction"));
        QVERIFY(signOut);
        // Cancel first: the session must survive. Only the second trigger, answered Yes, wipes it.
        whenModal<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Cancel)->click(); });
        signOut->trigger();
        QVERIFY(!window->isWiped());
        QCOMPARE(ended.count(), 0);
        whenModal<QMessageBox>([](QMessageBox* box) {
            QCOMPARE(box->windowTitle(), QStringLiteral("Sign Out"));
            box->button(QMessageBox::Yes)->click();
        });
        signOut->trigger();
        QVERIFY(window->isWiped());
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.first().first().toInt(), MainWindow::kSignOutExitCode);
    }

    // Ctrl+Q quits: the session is wiped and ends as closing the window ends it.
    void ctrlQQuitsThroughTheWipe() {
        std::unique_ptr<MainWindow> window = newWindow(newVault());
        window->show();
        // The window must be active for the Ctrl+Q shortcut to reach it.
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QSignalSpy ended(window.get(), &MainWindow::sessionEnded);
        QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(window->isWiped());
        QVERIFY(window->container()->isWiped());
        QCOMPARE(ended.count(), 1);
        // Quitting reports the same exit code 0 as closing the window, not kSignOutExitCode.
        QCOMPARE(ended.first().first().toInt(), 0);
    }

    void rollbackGuardAdvancesAndRebinds() {
        // Resets the storage configuration to its defaults, bound to generation 0, before it is
        // rebound to the record.
        QVERIFY(storage_->save(core::StorageConfig()));
        std::unique_ptr<vault::VaultContainer> vault = newVault();
        const QString record = path("vault_generation.dat");
        QVERIFY(
            protect::checkAndAdvance(record, vault->vaultId(), vault->generationCounter(), true));
        // As the session does once the vault is open.
        QVERIFY(core::rebindToRollbackRecord(*storage_, record));
        std::unique_ptr<MainWindow> window = newWindow(std::move(vault));
        // On opening, the window takes the highest generation in the record as its starting point.
        const quint64 before = window->lastRecordedGeneration();
        QCOMPARE(before, protect::highestGeneration(record));

        // A commit during the session moves the generation on; the next tick records it.
        QVERIFY(window->container()->removeFile(QStringLiteral("secret-name.txt")));
        const quint64 now = window->container()->generationCounter();
        QVERIFY(now > before);
        // The timer's slot is called directly instead of waiting for the interval.
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onRollbackGuardAdvanceTimeout"));
        QCOMPARE(protect::highestGeneration(record), now);
        QCOMPARE(window->lastRecordedGeneration(), now);
        // The storage configuration is now bound to that generation.
        core::StorageConfig config;
        // Loading succeeds only with the new generation and fails with the old one, so the
        // rebinding replaced the previous binding.
        QVERIFY(core::StorageConfigFile(path("storage.dat"), kMachine, now).load(&config));
        QVERIFY(!core::StorageConfigFile(path("storage.dat"), kMachine, before).load(&config));
        window->wipeSessionSynchronously();
    }

    // Each commit of the session reaches the record (and storage.dat its binding) as soon as the
    // window's thread gets to it, the timer left out: an import, committed on a worker, and a
    // removal. The sign-out records what was committed last even when nothing else had yet.
    void commitsReachTheRecordAtOnceAndAtSignOut() {
        QVERIFY(storage_->save(core::StorageConfig()));
        const QString record = path("vault_generation.dat");
        // The record is cleared, so the only entry in it is the vault made below.
        QFile::remove(record); // only this test's vault in it
        std::unique_ptr<vault::VaultContainer> vault = newVault();
        QVERIFY(
            protect::checkAndAdvance(record, vault->vaultId(), vault->generationCounter(), true));
        QVERIFY(core::rebindToRollbackRecord(*storage_, record));
        const QString vaultId = vault->vaultId();
        std::unique_ptr<MainWindow> window = newWindow(std::move(vault));
        // With the timer stopped, any advance seen below can only come from a commit.
        window->findChild<QTimer*>(QStringLiteral("rollbackGuardTimer"))->stop();
        vault::VaultContainer* container = window->container();
        // Reads the record's "vaults" object, where each vault ID maps to its generation stored as
        // a decimal string.
        auto recorded = [&record, &vaultId] {
            return protect::readProtectedFile(record, protect::EnvelopeKind::Authenticated)
                .object.value(QStringLiteral("vaults"))
                .toObject()
                .value(vaultId)
                .toString()
                .toULongLong();
        };
        const quint64 opened = container->generationCounter();
        QCOMPARE(recorded(), opened);

        QTemporaryDir elsewhere; // the data folder holds only the program's own files
        const QString dropped = elsewhere.filePath(QStringLiteral("dropped.txt"));
        QVERIFY(test::writeFile(dropped, "dropped"));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(dropped)});
        auto* browser = window->findChild<VaultBrowserWidget*>();
        // The drag-enter comes before the drop so that the browser accepts the drop that follows.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(browser, &enter);
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(browser, &drop);
        // The import commits on a worker thread, so this polls until the record shows one commit
        // past opened.
        QTRY_COMPARE(recorded(), opened + 1);
        QCOMPARE(container->listEntries().size(), 2);
        QCOMPARE(window->lastRecordedGeneration(), opened + 1);

        QVERIFY(container->removeFile(QStringLiteral("secret-name.txt")));
        // The removal commits on this thread, and one pass of the event loop runs the advance it
        // queued: opened + 2.
        QCoreApplication::processEvents();
        QCOMPARE(recorded(), opened + 2);
        QCOMPARE(window->lastRecordedGeneration(), opened + 2);

        // The advance this removal queued has not run when the desktop locks.
        QVERIFY(container->removeFile(QStringLiteral("dropped.txt")));
        QVERIFY(QMetaObject::invokeMethod(window.get(), "onOsSessionLockedOrSuspended"));
        QVERIFY(window->isWiped());
        QCOMPARE(recorded(), opened + 3);
        QCOMPARE(window->lastRecordedGeneration(), opened + 3);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
