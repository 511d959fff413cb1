// A vault whose deletion is scheduled takes no new files for the rest of the session: whether
// the deletion was pending in the storage settings when the window opened, or was scheduled in
// the settings dialog during the session.

#include "core/AuthManager.h"
#include "core/LockoutTracker.h"
#include "core/StorageConfigFile.h"
#include "core/TwoFactorManager.h"
#include "crypto/SecureBuffer.h"
#include "platform/SessionLockWatcher.h"
#include "protect/LocalIntegrityKey.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "ui/ConfigureDialog.h"
#include "ui/MainWindow.h"
#include "ui/VaultBrowserWidget.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

using namespace korvex;

namespace {

const QString kMachine = QStringLiteral("deletion-pending-test-machine");
// The exact status text of a refused import; the comparisons are exact, so any change to the
// browser's wording fails them.
const QString kNotTakingNewFiles = QStringLiteral(
    "Zelvora is not taking new files: this vault will be permanently deleted the next time you "
    "start Zelvora. Export anything you want to keep.");

// Runs act on the next modal widget of type T, from the event loop.
template <typename T> void whenModal(std::function<void(T*)> act, int attempts = 400) {
    // Checks again every 10 ms, up to 400 times; if no visible modal T turns up, act never runs
    // and only the test's later comparisons fail. It has to be scheduled before the call that
    // opens the dialog, because that call blocks until the dialog closes.
    QTimer::singleShot(10, qApp, [act, attempts] {
        if (auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
            widget && widget->isVisible())
            act(widget);
        else if (attempts > 0)
            whenModal<T>(act, attempts - 1);
    });
}

} // namespace

// Account, two-factor and storage files are set up once; each test saves a storage config and then
// opens a new window over a new vault.
class TestVaultDeletionPending : public QObject {
    Q_OBJECT

    test::FakeSealedKeyStore tpm_;
    test::FakeUserDataProtection user_;
    QTemporaryDir dir_;
    std::unique_ptr<core::AuthManager> auth_;
    std::unique_ptr<core::TwoFactorManager> twoFactor_;
    std::unique_ptr<core::StorageConfigFile> storage_;
    crypto::SecureBuffer vaultKey_;
    // Numbers the vault files, so each window gets a path of its own (vault1.kvxs, vault2.kvxs, …)
    // for create to lay out.
    int vaults_ = 0;

    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // Returns null when the vault cannot be created, and each caller checks for that. The key is
    // cloned so the fixture keeps vaultKey_ for the windows that follow.
    std::unique_ptr<MainWindow> newWindow() {
        const QString file = dir_.filePath(QStringLiteral("vault%1.kvxs").arg(++vaults_));
        auto vault = vault::VaultContainer::create(std::make_unique<vault::FileBlockStore>(file),
                                                   vaultKey_, kMachine);
        if (!vault)
            return nullptr;
        auto* watcher = new platform::SessionLockWatcher(QDBusConnection(QStringLiteral("none")),
                                                         QDBusConnection(QStringLiteral("none")));
        return std::make_unique<MainWindow>(
            vaultKey_.clone(), QStringLiteral("tester"), kMachine, std::move(vault), *auth_,
            *twoFactor_, *storage_, path("idlelock.dat"), path("vault_generation.dat"), watcher);
    }

    // What the browser says to an import: the refusal, or nothing when it asks for a file
    // (which is then cancelled).
    static QString importAnswer(MainWindow& window) {
        // The 5 ms poll fires inside the event loop that a file dialog runs during click(): a
        // dialog that is asked for is rejected at once. A refused import opens no dialog, click()
        // returns, and the status label holds the refusal.
        auto* status = window.findChild<QLabel*>(QStringLiteral("vaultStatusLabel"));
        bool asked = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&asked] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                asked = true;
                dialog->reject();
            }
        });
        poll.start(5);
        window.findChild<QPushButton*>(QStringLiteral("importButton"))->click();
        return asked ? QString() : status->text();
    }

private Q_SLOTS:
    void initTestCase() {
        // The fakes are put in place before AuthManager is built, so account creation goes through
        // them.
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &user_);
        auth_ =
            std::make_unique<core::AuthManager>(path("identity.dat"), core::systemClock(),
                                                core::createSettingsFloorStore(path("floor.conf")));
        twoFactor_ = std::make_unique<core::TwoFactorManager>(path("twofactor.dat"));
        storage_ = std::make_unique<core::StorageConfigFile>(path("storage.dat"), kMachine, 0);
        std::optional<crypto::SecureBuffer> key =
            auth_->createAccount(QStringLiteral("tester"), "Deletion-Test-Pass-9!");
        QVERIFY(key);
        vaultKey_ = std::move(*key);
    }
    // Unregisters the fakes before they are destroyed along with the fixture.
    void cleanupTestCase() { protect::setLocalProtectionServices(nullptr, nullptr); }

    void pendingWhenTheWindowOpens_data() {
        QTest::addColumn<QString>("pendingPath");
        QTest::addColumn<bool>("rawDisk");
        QTest::addColumn<bool>("pending");
        // Pending when either a vault-file path is set or the raw-disk flag is set with the
        // raw-disk backend; with neither, the import asks for a file.
        QTest::newRow("nothing scheduled") << QString() << false << false;
        QTest::newRow("the vault file") << QStringLiteral("/somewhere/vault.kvxs") << false << true;
        QTest::newRow("the disk region") << QString() << true << true;
    }
    void pendingWhenTheWindowOpens() {
        QFETCH(QString, pendingPath);
        QFETCH(bool, rawDisk);
        QFETCH(bool, pending);
        core::StorageConfig config;
        config.pendingDeletePath = pendingPath;
        if (rawDisk) {
            config.backend = core::StorageBackend::RawDisk;
            config.pendingDeleteRawDisk = true;
        }
        // Saved before the window is built, so the pending state is the one it finds when it
        // opens.
        QVERIFY(storage_->save(config));
        std::unique_ptr<MainWindow> window = newWindow();
        QVERIFY(window);
        window->show();
        QCOMPARE(window->findChild<VaultBrowserWidget*>()->deletionPending(), pending);
        QCOMPARE(importAnswer(*window), pending ? kNotTakingNewFiles : QString());
        window->close();
    }

    // Scheduled while the settings dialog was open: refused as soon as it has closed.
    void scheduledDuringTheSession() {
        // Clears the pending deletion that an earlier test saved, so that this window starts with
        // imports allowed.
        QVERIFY(storage_->save(core::StorageConfig()));
        std::unique_ptr<MainWindow> window = newWindow();
        QVERIFY(window);
        window->show();
        // First shows that imports are taken before anything is scheduled.
        QCOMPARE(importAnswer(*window), QString());
        // The deletion is written straight to the storage file while the dialog is open, and then
        // the dialog is rejected: even a cancelled dialog must leave the window seeing the new
        // pending state.
        whenModal<ConfigureDialog>([this](ConfigureDialog* dialog) {
            QVERIFY(storage_->setPendingDeletePath(dir_.filePath(QStringLiteral("vault.kvxs"))));
            dialog->reject();
        });
        window->findChild<QAction*>(QStringLiteral("configureAction"))->trigger();
        // trigger() returns only once the modal dialog has closed, so this import comes after the
        // window has reacted.
        QCOMPARE(importAnswer(*window), kNotTakingNewFiles);
        window->close();
    }
};

QTEST_MAIN(TestVaultDeletionPending)
#include "tst_vaultdeletionpending.moc"
