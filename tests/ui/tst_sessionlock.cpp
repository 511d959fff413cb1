// The main window against a desktop that locks or sleeps: logind and a screen saver on private
// buses. Each event wipes the session once and signs out; the suspend inhibitor is held while a
// vault is open and let go only once the keys are gone.

#include "app/GuiScript.h"
#include "core/AuthManager.h"
#include "core/StorageConfigFile.h"
#include "core/Totp.h"
#include "core/TwoFactorManager.h"
#include "crypto/Base32.h"
#include "platform/FakeLogind.h"
#include "platform/PrivateBusDaemon.h"
#include "platform/PrivateSessionBus.h"
#include "platform/SessionLockWatcher.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/RollbackGuard.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "ui/BackgroundTask.h"
#include "ui/ConfigureDialog.h"
#include "ui/FileViewerDialog.h"
#include "ui/MainWindow.h"
#include "ui/VaultBrowserWidget.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <memory>

using namespace korvex;
using test::FakeLogind;

namespace {

// Both tests and the fake logind use this id: initTestCase exports it as XDG_SESSION_ID and
// registers it with logind under kSessionPath, and every lock in these tests is sent to that path.
const QString kSessionId = QStringLiteral("c2");
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/c2");

// Set by the log handler at the moment the wipe reports itself finished.
FakeLogind* gLogind = nullptr;
// One entry per "core wipe finished" message, telling whether the newest inhibitor was held at
// that moment. Tests clear it before making a window and expect exactly one entry, so both a
// missing wipe and a second wipe fail the comparison.
QStringList gAtWipeEnd;
// What an open settings dialog still held when the wipe finished.
QStringList gConfigureAtWipeEnd;
// The handler that was installed before watchWipe. cleanupTestCase puts it back, and every message
// is passed on to it so normal test output still appears.
QtMessageHandler gPrevious = nullptr;

// Runs for every Qt log message, but only the wipe-finished message is inspected. It dereferences
// gLogind, which initTestCase sets before installing this handler. Index inhibitorsGiven() - 1 is
// the newest inhibitor logind handed out.
void watchWipe(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(
            QStringLiteral("MainWindow::wipeSessionSynchronously: core wipe finished")))
        gAtWipeEnd << (gLogind->inhibitor(gLogind->inhibitorsGiven() - 1) ==
                               FakeLogind::Inhibitor::Held
                           ? QStringLiteral("inhibitor held")
                           : QStringLiteral("inhibitor released"));
    // Scans the open top-level windows for a settings dialog at the same moment. For each one it
    // records whether a new key is still held, then the name of each of the four fields that is
    // not empty. With no dialog open, nothing is appended.
    if (message.startsWith(
            QStringLiteral("MainWindow::wipeSessionSynchronously: core wipe finished"))) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<ConfigureDialog*>(widget);
            if (!dialog)
                continue;
            gConfigureAtWipeEnd << (dialog->hasNewVaultKey() ? QStringLiteral("new key kept")
                                                             : QStringLiteral("no key"));
            for (const char* name : {"currentPasswordEdit", "newPasswordEdit",
                                     "confirmNewPasswordEdit", "twoFactorCodeEdit"}) {
                // Expects all four fields to exist under these object names, because the pointer
                // from findChild is used without a check.
                if (!dialog->findChild<QLineEdit*>(QLatin1String(name))->text().isEmpty())
                    gConfigureAtWipeEnd << QLatin1String(name);
            }
        }
    }
    // Forwarding keeps the default output, including failure messages, visible.
    if (gPrevious)
        gPrevious(type, context, message);
}

// Fills the buffer four bytes at a time from the global generator. For example, a size of 8 gives
// two quint32 writes. Random content lets the reopen checks compare every stored file byte for
// byte against the source.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / qsizetype(sizeof(quint32)));
    return bytes;
}

} // namespace

// Fixture shared by all test functions. It holds one private session bus, one private system bus
// carrying the fake logind, a screen-saver connection, and auth, two-factor and storage files in
// dir_ that outlive each test. windows_ numbers the vault file of each new window.
class TestSessionLock : public QObject {
    Q_OBJECT

    test::PrivateSessionBus sessionBus_;
    // The system bus address is exported as DBUS_SYSTEM_BUS_ADDRESS, and every watcher connects to
    // it.
    test::PrivateBusDaemon systemBus_;
    // Owned here and reset explicitly in cleanupTestCase, after the log handler is restored.
    std::unique_ptr<FakeLogind> logind_;
    // Starts as an unconnected default. initTestCase replaces it with a session-bus connection
    // named "screensaver", which emits ActiveChanged.
    QDBusConnection screenSaver_{QString()};
    // Set to NoProvider and installed, together with user_, as the local protection services for
    // the whole run.
    test::FakeSealedKeyStore tpm_;
    test::FakeUserDataProtection user_;
    // Holds every file the tests write. Because it is shared across test functions, identity,
    // two-factor and storage state carry over from one test to the next.
    QTemporaryDir dir_;
    std::unique_ptr<core::AuthManager> auth_;
    std::unique_ptr<core::TwoFactorManager> twoFactor_;
    std::unique_ptr<core::StorageConfigFile> storage_;
    // Incremented by each newWindow, giving v1.kvxs, v2.kvxs and so on. A test reads it right
    // after newWindow to rebuild its own vault path.
    int windows_ = 0;

    // A file dropped on the window, as from a file manager.
    static void dropOn(QWidget* target, const QString& path) {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
    }

    // A fixed key lets a test reopen a vault after its window and key are wiped. Each call returns
    // a new buffer.
    static crypto::SecureBuffer vaultKey() {
        return crypto::SecureBuffer::copyOf("0123456789abcdef0123456789abcdef", 32);
    }

    // Creates a new vault file and a SessionLockWatcher with its own connections to both buses,
    // then shows the window. The window gets a clone of the key, and the local copy is destroyed
    // on return.
    std::unique_ptr<MainWindow> newWindow() {
        const crypto::SecureBuffer key = vaultKey();
        auto vault =
            vault::VaultContainer::create(std::make_unique<vault::FileBlockStore>(dir_.filePath(
                                              QStringLiteral("v%1.kvxs").arg(++windows_))),
                                          key, QStringLiteral("machine"));
        // The suffix keeps connection names unique per window; connectToBus hands back an existing
        // connection when a name is reused.
        const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        const QString suffix = QString::number(windows_);
        auto* watcher = new platform::SessionLockWatcher(
            QDBusConnection::connectToBus(systemBus_.address(),
                                          QStringLiteral("window-system-") + suffix),
            QDBusConnection::connectToBus(address, QStringLiteral("window-session-") + suffix));
        auto window = std::make_unique<MainWindow>(
            key.clone(), QStringLiteral("tester"), QStringLiteral("machine"), std::move(vault),
            *auth_, *twoFactor_, *storage_, dir_.filePath(QStringLiteral("idlelock.dat")),
            dir_.filePath(QStringLiteral("vault_generation.dat")), watcher);
        window->show();
        return window;
    }

private Q_SLOTS:
    // Order matters: the buses must run before logind can start on the system bus, and the
    // environment is set before any window builds a watcher. gLogind is assigned before the
    // handler is installed because watchWipe dereferences it.
    void initTestCase() {
        QVERIFY(sessionBus_.start(test::PrivateSessionBus::Keyring::None));
        QVERIFY(systemBus_.start());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus_.address().toUtf8());
        qputenv("XDG_SESSION_ID", kSessionId.toUtf8());
        logind_ = std::make_unique<FakeLogind>(systemBus_.address(), QStringLiteral("fake-logind"));
        QVERIFY(logind_->start());
        logind_->addSession(kSessionId, kSessionPath);
        screenSaver_ = QDBusConnection::connectToBus(
            qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("screensaver"));
        QVERIFY(screenSaver_.isConnected());

        // With no sealed-key provider, the local protection code runs on the fake user-data
        // protection alone.
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &user_);
        auth_ = std::make_unique<core::AuthManager>(dir_.filePath(QStringLiteral("identity.dat")));
        twoFactor_ = std::make_unique<core::TwoFactorManager>(
            dir_.filePath(QStringLiteral("twofactor.dat")));
        storage_ = std::make_unique<core::StorageConfigFile>(
            dir_.filePath(QStringLiteral("storage.dat")), QStringLiteral("machine"), 0);
        gLogind = logind_.get();
        // The previous handler is saved so watchWipe can forward to it and cleanup can restore it.
        gPrevious = qInstallMessageHandler(watchWipe);
    }
    // The handler is restored first, so no later message reaches watchWipe after logind_ and
    // gLogind are gone.
    void cleanupTestCase() {
        qInstallMessageHandler(gPrevious);
        protect::setLocalProtectionServices(nullptr, nullptr);
        logind_.reset();
    }

    // One row per event kind, and each kind is sent by a different path in the test below.
    void eachEventWipesOnceAndSignsOut_data() {
        QTest::addColumn<QString>("event");
        QTest::newRow("session locked") << "lock";
        QTest::newRow("going to sleep") << "sleep";
        QTest::newRow("screen saver active") << "screensaver";
    }
    // Checks that each lock-like event ends the session exactly once. Each window's inhibitor must
    // stay held through the wipe and be released only when the window is destroyed.
    void eachEventWipesOnceAndSignsOut() {
        QFETCH(QString, event);
        gAtWipeEnd.clear();
        std::unique_ptr<MainWindow> window = newWindow();
        // A new window must already have taken an inhibitor, and the newest one must be held.
        QVERIFY(logind_->inhibitorsGiven() >= 1);
        QCOMPARE(logind_->inhibitor(logind_->inhibitorsGiven() - 1), FakeLogind::Inhibitor::Held);
        QSignalSpy ended(window.get(), &MainWindow::sessionEnded);

        // What does not lock comes first and is ignored; the event itself then ends the session,
        // and a repeat of it changes nothing.
        QVERIFY(logind_->sendSignal(kSessionPath, FakeLogind::kSessionInterface,
                                    QStringLiteral("Unlock"), {}));
        QVERIFY(logind_->sendPrepareForSleep(false));
        // The event is sent twice. The single sessionEnded count below shows the repeat is
        // ignored.
        for (int i = 0; i < 2; ++i) {
            if (event == QStringLiteral("lock"))
                QVERIFY(logind_->sendLock(kSessionPath));
            else if (event == QStringLiteral("sleep"))
                QVERIFY(logind_->sendPrepareForSleep(true));
            else
                QVERIFY(FakeLogind::sendInOrder(screenSaver_,
                                                QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                QStringLiteral("org.freedesktop.ScreenSaver"),
                                                QStringLiteral("ActiveChanged"), {true}));
        }
        // QTRY is used because the signals arrive asynchronously over D-Bus.
        QTRY_VERIFY(window->isWiped());
        QTRY_COMPARE(ended.count(), 1);
        // The signal's first argument must be the sign-out exit code.
        QCOMPARE(ended.first().first().toInt(), MainWindow::kSignOutExitCode);
        QVERIFY(window->container()->isWiped());
        QCOMPARE(ended.count(), 1);
        // The suspend is held back through the wipe, until the session's window is gone (and
        // with it every dialog frame that held a secret); then it may go ahead.
        QCOMPARE(gAtWipeEnd, QStringList{QStringLiteral("inhibitor held")});
        QCOMPARE(logind_->inhibitor(logind_->inhibitorsGiven() - 1), FakeLogind::Inhibitor::Held);
        // Destroying the window is what lets go of the inhibitor.
        window.reset();
        QCOMPARE(logind_->inhibitor(logind_->inhibitorsGiven() - 1),
                 FakeLogind::Inhibitor::Released);
    }

    // The desktop locks while an import, an export or a view is working on the vault: the work
    // stops at its next safe point (an erase under way is finished), the wipe waits for it with
    // the suspend still held back, and nothing decrypted is shown or left behind. The vault then
    // opens with every committed file and without the unfinished one; the original of an
    // unfinished import is still whole.
    void aLockDuringLongWorkStopsItAndWaits_data() {
        // Each row pairs an operation with the transfer step where the worker pauses. The step is
        // stored as an int and compared with progress.step() cast to int.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("step");
        QTest::newRow("import while encrypting")
            << "import" << int(vault::TransferStep::Encrypting);
        QTest::newRow("import while saving") << "import" << int(vault::TransferStep::Saving);
        QTest::newRow("import while erasing") << "import" << int(vault::TransferStep::Erasing);
        QTest::newRow("export while decrypting")
            << "export" << int(vault::TransferStep::Decrypting);
        QTest::newRow("view while decrypting") << "view" << int(vault::TransferStep::Decrypting);
    }
    // Imports kept.pdf normally, then starts the chosen operation and locks while the worker is
    // paused. After that it checks the window, the user's files and a reopened vault.
    void aLockDuringLongWorkStopsItAndWaits() {
        QFETCH(QString, operation);
        QFETCH(int, step);
        gAtWipeEnd.clear();
        // Three chunks mean the pause, which skips the done() == 0 report, still falls inside the
        // work.
        const QByteArray content = randomBytes(3 * vault::kTransferChunkBytes);
        std::unique_ptr<MainWindow> window = newWindow();
        // Rebuilt with the same pattern newWindow used, so the vault can be reopened after the
        // window is gone.
        const QString vaultPath = dir_.filePath(QStringLiteral("v%1.kvxs").arg(windows_));
        QSignalSpy ended(window.get(), &MainWindow::sessionEnded);
        // The user's own files, outside the data folder.
        QTemporaryDir home;
        const QString kept = home.filePath(QStringLiteral("kept.pdf"));
        QVERIFY(test::writeFile(kept, content));
        auto* browser = window->findChild<VaultBrowserWidget*>();
        auto* table = window->findChild<QTableWidget*>(QStringLiteral("vaultTable"));
        // No observer is set yet, so this import runs through; the test waits up to 30 s for its
        // row.
        dropOn(browser, kept);
        QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 1, 30000);
        const QString original = home.filePath(QStringLiteral("new.pdf"));
        // Both files share the same content, so every entry in the reopened vault is compared
        // against one buffer.
        QVERIFY(test::writeFile(original, content));
        const QString exported = home.filePath(QStringLiteral("exported.pdf"));

        // The worker holds still at the chosen point until the wipe asks it to stop; the lock
        // arrives from logind meanwhile.
        std::atomic<bool> reached{false};
        // Records whether stopRequested() was false when the pause ended; only the erase step is
        // expected to set it.
        std::atomic<bool> passedOn{false};
        // Returns at once for other steps, for the report with nothing done yet, and after the
        // first pause. Otherwise it polls every 2 ms until a stop is asked, or for at most 30 s.
        ui::BackgroundTask::setObserver([&](const vault::TransferProgress& progress) {
            if (int(progress.step()) != step || progress.done() == 0 || reached.exchange(true))
                return;
            const QDeadlineTimer limit(30000);
            while (!progress.stopAsked() && !limit.hasExpired())
                QThread::msleep(2);
            passedOn = !progress.stopRequested();
        });
        // Polls every 5 ms from the event loop. Once the worker has reached its pause, it stops
        // itself and sends a single lock.
        QTimer lockWhenReached;
        connect(&lockWhenReached, &QTimer::timeout, this, [&] {
            if (reached) {
                lockWhenReached.stop();
                QVERIFY(logind_->sendLock(kSessionPath));
            }
        });
        lockWhenReached.start(5);

        // Drives any modal dialog the operation opens; only export registers a handler.
        test::GuiScript script;
        if (operation == QStringLiteral("import")) {
            dropOn(browser, original);
        } else {
            table->selectRow(0);
            if (operation == QStringLiteral("export")) {
                // accept is queued so the callback returns before the file dialog closes.
                script.onModal<QFileDialog>(QStringLiteral("choose where"), [&](QFileDialog* d) {
                    d->selectFile(exported);
                    QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
                });
                script.start();
                test::GuiScript::clickLater(
                    window->findChild<QPushButton*>(QStringLiteral("exportButton")));
            } else {
                test::GuiScript::clickLater(
                    window->findChild<QPushButton*>(QStringLiteral("viewButton")));
            }
        }
        // On a timeout, the status label's text is printed to show how far the work got.
        QTRY_VERIFY2_WITH_TIMEOUT(
            window->isWiped(),
            qPrintable(window->findChild<QLabel*>(QStringLiteral("vaultStatusLabel"))->text()),
            30000);
        QTRY_COMPARE(ended.count(), 1);
        // Cleared so later tests run their transfers without pausing.
        ui::BackgroundTask::setObserver({});
        QVERIFY(reached);
        QVERIFY2(script.finished(), qPrintable(script.failure()));
        // The wipe waited for the worker while the suspend was still held back.
        QCOMPARE(gAtWipeEnd, QStringList{QStringLiteral("inhibitor held")});
        // Only an erase goes on once asked to stop.
        QCOMPARE(bool(passedOn), step == int(vault::TransferStep::Erasing));
        // No task may still be running, and the table must have lost its decrypted listing.
        QVERIFY(!ui::BackgroundTask::isRunning());
        QCOMPARE(table->rowCount(), 0);
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY2(!qobject_cast<FileViewerDialog*>(widget) || !widget->isVisible(),
                     "a viewer was shown after the wipe");
        window.reset();

        // Only the erase row reaches the commit, so only there is the original gone and new.pdf in
        // the vault. For a Saving row, imported is false: the original stays with identical bytes
        // and the vault lists kept.pdf alone.
        const bool imported = step == int(vault::TransferStep::Erasing);
        QCOMPARE(QFile::exists(original), !imported);
        if (!imported)
            QCOMPARE(test::readWholeFile(original), content);
        QVERIFY(!QFile::exists(exported));
        // Opened with the same fixed key, after the window and its copy of the key are destroyed.
        auto reopened =
            vault::VaultContainer::open(std::make_unique<vault::FileBlockStore>(vaultPath),
                                        vaultKey(), QStringLiteral("machine"));
        QVERIFY(reopened);
        QStringList names;
        for (const vault::EntrySummary& entry : reopened->listEntries())
            names << entry.name;
        QCOMPARE(names, imported
                            ? (QStringList{QStringLiteral("kept.pdf"), QStringLiteral("new.pdf")})
                            : QStringList{QStringLiteral("kept.pdf")});
        // Every remaining entry must decrypt to the bytes that were imported.
        for (const QString& name : names)
            QCOMPARE(test::bytesOf(*reopened->readFile(name)), content);
    }

    // Work that takes a while shows its progress dialog; Cancel there stops an import before
    // its commit, and the vault and the original stay as they were.
    void cancelInTheProgressDialogLeavesEverythingAsItWas() {
        // Two chunks, so the import has work left after its first piece.
        const QByteArray content = randomBytes(2 * vault::kTransferChunkBytes);
        std::unique_ptr<MainWindow> window = newWindow();
        QTemporaryDir home;
        const QString original = home.filePath(QStringLiteral("cancelled.txt"));
        QVERIFY(test::writeFile(original, content));
        // Captured so the final check can show that the cancel committed nothing.
        const quint64 generation = window->container()->generationCounter();
        // Pauses only the Encrypting step after some progress, until Cancel asks for a stop; the
        // 30 s deadline bounds the wait.
        ui::BackgroundTask::setObserver([](const vault::TransferProgress& progress) {
            // Held in its first piece until Cancel: the dialog is shown meanwhile.
            if (progress.step() != vault::TransferStep::Encrypting || progress.done() == 0)
                return;
            const QDeadlineTimer limit(30000);
            while (!progress.stopAsked() && !limit.hasExpired())
                QThread::msleep(2);
        });
        QStringList seen;
        test::GuiScript script;
        // The predicate matches only the transfer progress dialog by object name, so other modal
        // QDialogs are not handled here.
        script.onModal<QDialog>(
            QStringLiteral("cancel in the progress dialog"),
            [&](QDialog* dialog) {
                seen << dialog->windowTitle()
                     << dialog->findChild<QLabel*>(QStringLiteral("transferStepLabel"))->text();
                dialog->findChild<QPushButton*>(QStringLiteral("transferCancelButton"))->click();
            },
            [](QDialog* dialog) {
                return dialog->objectName() == QStringLiteral("transferProgressDialog");
            });
        script.start();
        dropOn(window->findChild<VaultBrowserWidget*>(), original);
        auto* status = window->findChild<QLabel*>(QStringLiteral("vaultStatusLabel"));
        // The status label gaining text is taken as the sign that the import has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!status->text().isEmpty(), 30000);
        ui::BackgroundTask::setObserver({});
        QVERIFY2(script.finished(), qPrintable(script.failure()));
        QCOMPARE(seen.value(0), QStringLiteral("Importing"));
        QVERIFY2(seen.value(1).startsWith(QStringLiteral("Encrypting -- ")),
                 qPrintable(seen.value(1)));
        QCOMPARE(status->text(), QStringLiteral("Import of \"cancelled.txt\" cancelled. The vault "
                                                "and the original are unchanged."));
        QCOMPARE(test::readWholeFile(original), content);
        QVERIFY(window->container()->listEntries().isEmpty());
        // An unchanged generation means nothing was committed to the vault.
        QCOMPARE(window->container()->generationCounter(), generation);
        // Ends the session directly, without a lock event; the window is destroyed when the test
        // returns.
        window->wipeSessionSynchronously();
    }

    // The desktop locks while the settings are open, after two-factor authentication was
    // switched on there and with passwords typed in: the wipe reaches the dialog's new key and its
    // fields, and the window does not take the key afterwards.
    void aLockWhileConfiguringWipesTheDialogToo() {
        // Checks that a lock reaching an open settings dialog clears the new key and typed fields
        // there, and that the window's key ends up all zero.
        gConfigureAtWipeEnd.clear();
        std::unique_ptr<MainWindow> window = newWindow();
        QSignalSpy ended(window.get(), &MainWindow::sessionEnded);
        vault::VaultContainer* vault = window->container();
        // Records the vault's current id and generation in the same file the window was given,
        // before the settings are opened.
        QVERIFY(protect::checkAndAdvance(dir_.filePath(QStringLiteral("vault_generation.dat")),
                                         vault->vaultId(), vault->generationCounter(), true));
        test::GuiScript script;
        // The callback runs while the dialog is modal, so the lock below arrives with the dialog
        // still open.
        script.onModal<ConfigureDialog>(
            QStringLiteral("switch on two-factor, then lock"), [this](ConfigureDialog* dialog) {
                dialog->findChild<QPushButton*>(QStringLiteral("enableTwoFactorButton"))->click();
                const QString manual =
                    dialog->findChild<QLabel*>(QStringLiteral("manualSecretLabel"))->text();
                // The Base32 secret is taken from after the first ": " in the label text.
                const std::optional<crypto::SecureBuffer> secret =
                    crypto::decodeBase32(manual.section(QStringLiteral(": "), 1));
                QVERIFY(secret);
                // The current TOTP code is the HOTP value at counter now / kTotpStepSeconds, with
                // kTotpDigits digits.
                const QString code =
                    core::hotp({secret->data(), secret->size()},
                               quint64(QDateTime::currentSecsSinceEpoch() / core::kTotpStepSeconds),
                               core::kTotpDigits);
                dialog->findChild<QLineEdit*>(QStringLiteral("twoFactorCodeEdit"))->setText(code);
                dialog->findChild<QPushButton*>(QStringLiteral("confirmTwoFactorButton"))->click();
                QVERIFY2(
                    dialog->hasNewVaultKey(),
                    qPrintable(dialog->findChild<QLabel*>(QStringLiteral("twoFactorStatusLabel"))
                                   ->text()));
                for (const char* name : {"currentPasswordEdit", "newPasswordEdit"})
                    dialog->findChild<QLineEdit*>(QLatin1String(name))
                        ->setText(QStringLiteral("Half-Typed-Secret-1"));
                // Sent from inside the dialog, so watchWipe finds the dialog when the wipe ends.
                QVERIFY(logind_->sendLock(kSessionPath));
            });
        QAction* configure = window->findChild<QAction*>(QStringLiteral("configureAction"));
        script.start();
        configure->trigger();
        QVERIFY2(script.finished(), qPrintable(script.failure()));
        QTRY_COMPARE(ended.count(), 1);
        // Exactly "no key" means the new key was dropped and all four fields were empty when the
        // wipe finished.
        QCOMPARE(gConfigureAtWipeEnd, QStringList{QStringLiteral("no key")});
        const crypto::SecureBuffer& key = window->vaultKey();
        // Every byte of the window's key must be zero after the wipe.
        QVERIFY(std::all_of(key.data(), key.data() + key.size(), [](auto b) { return b == 0; }));
        QVERIFY(window->container()->isWiped());
        // Removed so two-factor state does not stay in the shared folder.
        QFile::remove(twoFactor_->path());
    }
};

// Creates the QApplication and runs the private slots in declaration order, with the data
// functions feeding their rows.
QTEST_MAIN(TestSessionLock)
#include "tst_sessionlock.moc"
