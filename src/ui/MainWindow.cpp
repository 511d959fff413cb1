#include "ui/MainWindow.h"

#include "core/AuthManager.h"
#include "core/IdleLockSetting.h"
#include "core/StorageConfigFile.h"
#include "core/TwoFactorManager.h"
#include "crypto/SecureWipe.h"
#include "platform/CaptureExclusion.h"
#include "platform/ProcessInspection.h"
#include "platform/SessionLockWatcher.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/OwnFiles.h"
#include "protect/RollbackGuard.h"
#include "ui/AboutDialog.h"
#include "ui/BackgroundTask.h"
#include "ui/ConfigureDialog.h"
#include "ui/FileViewerDialog.h"
#include "ui/HelpDialog.h"
#include "ui/IdleLockWarningDialog.h"
#include "ui/RecoveryCodeDialog.h"
#include "ui/SecretClipboard.h"
#include "ui/Theme.h"
#include "ui/VaultBrowserWidget.h"
#include "vault/VaultContainer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <sodium.h>

namespace {

constexpr int kDebuggerCheckMs = 5000;

// A deletion of the vault is scheduled for the next start: it goes with whatever it holds then.
bool vaultDeletionScheduled(const korvex::core::StorageConfig& config) {
    return !config.pendingDeletePath.isEmpty() ||
           (config.backend == korvex::vault::StorageBackend::RawDisk &&
            config.pendingDeleteRawDisk);
}

} // namespace

MainWindow::MainWindow(korvex::crypto::SecureBuffer vaultKey, const QString& username,
                       const QString& machineId,
                       std::unique_ptr<korvex::vault::VaultContainer> container,
                       korvex::core::AuthManager& auth, korvex::core::TwoFactorManager& twoFactor,
                       korvex::core::StorageConfigFile& storage, const QString& idleLockPath,
                       const QString& generationRecordPath,
                       korvex::platform::SessionLockWatcher* lockWatcher, QWidget* parent)
    : QMainWindow(parent), vaultKey_(std::move(vaultKey)), username_(username),
      machineId_(machineId), auth_(auth), twoFactor_(twoFactor), storage_(storage),
      generationRecordPath_(generationRecordPath), idleLockPath_(idleLockPath),
      idleTimeout_(idleLockPath), container_(std::move(container)) {
    setWindowTitle(tr("Zelvora"));
    resize(900, 600);

    if (container_) {
        // The data folder holds the generation record; the vault file is where the storage
        // configuration puts it (none for a raw-disk vault).
        const QString dataFolder = QFileInfo(generationRecordPath).absolutePath();
        korvex::core::StorageConfig config;
        storage_.load(&config);
        const QString vaultPath =
            config.backend == korvex::vault::StorageBackend::Container
                ? korvex::core::currentContainerPath(config.container, dataFolder)
                : QString();
        auto* browser = new VaultBrowserWidget(
            container_.get(), this, korvex::protect::OwnFiles::of(dataFolder, vaultPath));
        // A vault already due for deletion takes no new files.
        browser->setDeletionPending(vaultDeletionScheduled(config));
        setCentralWidget(browser);
    } else {
        auto* label = new QLabel(tr("Could not open the vault. This may be the wrong password, or "
                                    "this vault is locked to a different machine than the one it "
                                    "was created on."),
                                 this);
        label->setObjectName(QStringLiteral("vaultUnavailableLabel"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        setCentralWidget(label);
    }

    buildMenus();

    idleTimer_ = new QTimer(this);
    idleTimer_->setObjectName(QStringLiteral("idleTimer"));
    idleTimer_->setSingleShot(true);
    connect(idleTimer_, &QTimer::timeout, this, &MainWindow::onIdleTimeout);
    qApp->installEventFilter(this);
    applyIdleTimeout();

    lockWatcher_ = lockWatcher ? lockWatcher : new korvex::platform::SessionLockWatcher(this);
    lockWatcher_->setParent(this);
    connect(lockWatcher_, &korvex::platform::SessionLockWatcher::sessionLockedOrSuspended, this,
            &MainWindow::onOsSessionLockedOrSuspended, Qt::DirectConnection);

    debuggerCheckTimer_ = new QTimer(this);
    debuggerCheckTimer_->setObjectName(QStringLiteral("debuggerCheckTimer"));
    connect(debuggerCheckTimer_, &QTimer::timeout, this, &MainWindow::onDebuggerCheckTimeout);
    debuggerCheckTimer_->start(kDebuggerCheckMs);
    onDebuggerCheckTimeout();

    if (container_) {
        // Every commit reaches the rollback record as soon as this thread gets to it, from
        // whichever thread committed; the timer is only a safety net.
        container_->setCommitObserver([this](const QString& vaultId, quint64 generation) {
            QMetaObject::invokeMethod(
                this,
                [this, vaultId, generation] {
                    if (!wiped_)
                        advanceRollbackRecord(vaultId, generation);
                },
                Qt::QueuedConnection);
        });
        rollbackGuardTimer_ = new QTimer(this);
        rollbackGuardTimer_->setObjectName(QStringLiteral("rollbackGuardTimer"));
        connect(rollbackGuardTimer_, &QTimer::timeout, this,
                &MainWindow::onRollbackGuardAdvanceTimeout);
        rollbackGuardTimer_->start(kRollbackGuardAdvanceMs);
    }
    // Keys must be gone before the machine sleeps: the suspend is held back for as long as this
    // window lives (the watcher lets go when it is destroyed with the window), which is after
    // the wipe and after every dialog that held a secret has returned.
    if (!lockWatcher_->holdSleepInhibitor())
        qWarning("MainWindow: could not delay suspend until the session is wiped -- the wipe on "
                 "sleep may race the suspend.");
}

MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
    wipeSecretsOnce();
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* configure = file->addAction(korvex::ui::loadIcon(QStringLiteral(":/icons/key.svg")),
                                         tr("&Configure..."));
    configure->setObjectName(QStringLiteral("configureAction"));
    connect(configure, &QAction::triggered, this, &MainWindow::onConfigureTriggered);
    file->addSeparator();
    QAction* signOut =
        file->addAction(korvex::ui::loadIcon(QStringLiteral(":/icons/lock.svg")), tr("Sign &Out"));
    signOut->setObjectName(QStringLiteral("signOutAction"));
    connect(signOut, &QAction::triggered, this, &MainWindow::onSignOutTriggered);
    // Quitting ends the session the way closing the window does: wiped first, then gone.
    QAction* quit = file->addAction(tr("&Quit"));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, &MainWindow::close);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    QAction* guide = help->addAction(korvex::ui::loadIcon(QStringLiteral(":/icons/key.svg")),
                                     tr("&User Guide..."));
    guide->setObjectName(QStringLiteral("userGuideAction"));
    connect(guide, &QAction::triggered, this, &MainWindow::onHelpTriggered);
    help->addSeparator();
    QAction* about = help->addAction(korvex::ui::loadIcon(QStringLiteral(":/icons/app.svg")),
                                     tr("&About Zelvora..."));
    about->setObjectName(QStringLiteral("aboutAction"));
    connect(about, &QAction::triggered, this, &MainWindow::onAboutTriggered);
}

void MainWindow::applyIdleTimeout() {
    // While the warning counts down, activity (in the warning itself) starts nothing new: only
    // its answer does.
    if (wiped_ || idleWarningShown_) {
        idleTimer_->stop();
        return;
    }
    const int minutes = idleTimeout_.minutes();
    if (minutes > 0)
        idleTimer_->start(idleIntervalMilliseconds(minutes));
    else
        idleTimer_->stop();
}

int MainWindow::idleIntervalMilliseconds(int minutes) {
    // The warning's countdown is part of the time: N minutes of inactivity end in a sign-out
    // after N minutes, not N minutes and the countdown.
    const int total = korvex::core::idleTimeoutMilliseconds(minutes);
    return qMax(0, total - kIdleWarningSeconds * 1000);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
        applyIdleTimeout();
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    korvex::platform::excludeFromCapture(winId());
    if (!lockWatcher_->registerFor(winId()))
        qWarning("SessionLockWatcher::registerFor failed -- explicit lock/fast-switch/disconnect "
                 "detection is inactive for this session; idle timeout is still active.");
}

void MainWindow::closeEvent(QCloseEvent* event) {
    wipeSessionSynchronously();
    QMainWindow::closeEvent(event);
    announceSessionEnd();
}

void MainWindow::announceSessionEnd() {
    if (sessionEndAnnounced_)
        return;
    sessionEndAnnounced_ = true;
    Q_EMIT sessionEnded(sessionExitCode_);
}

void MainWindow::onConfigureTriggered() {
    if (wiped_)
        return;
    {
        ConfigureDialog dialog(vaultKey_, username_, machineId_, auth_, twoFactor_, storage_,
                               idleLockPath_, generationRecordPath_, container_.get(), this);
        // A deletion scheduled in the dialog: from now on the vault takes no new files, which
        // would otherwise be erased as originals and then deleted with the vault. Told by the
        // dialog as it happens, and read back from the settings afterwards as well.
        if (auto* browser = qobject_cast<VaultBrowserWidget*>(centralWidget()))
            connect(&dialog, &ConfigureDialog::vaultDeletionScheduled, browser,
                    [browser] { browser->setDeletionPending(true); });
        dialog.exec();
        // A re-keyed vault opens only with the new key from here on. After a wipe there is no
        // session left to take it into.
        std::optional<korvex::crypto::SecureBuffer> newKey = dialog.takeNewVaultKey();
        if (newKey && !wiped_)
            vaultKey_ = std::move(*newKey);
    }
    korvex::core::StorageConfig config;
    auto* browser = qobject_cast<VaultBrowserWidget*>(centralWidget());
    if (browser != nullptr && !wiped_ && storage_.load(&config))
        browser->setDeletionPending(vaultDeletionScheduled(config));
    applyIdleTimeout();
}

void MainWindow::onAboutTriggered() {
    AboutDialog dialog(this);
    dialog.exec();
}

void MainWindow::onHelpTriggered() {
    HelpDialog dialog(auth_, this);
    dialog.exec();
}

void MainWindow::onSignOutTriggered() {
    const auto answer = QMessageBox::question(
        this, tr("Sign Out"),
        tr("Sign out of Zelvora? You'll need to log in again to access the vault."),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer == QMessageBox::Yes)
        endSession(kSignOutExitCode);
}

void MainWindow::onOsSessionLockedOrSuspended() {
    endSession(kSignOutExitCode);
}

void MainWindow::onIdleTimeout() {
    if (wiped_)
        return;
    if (idleWarningShown_)
        return;
    const QString vaultId = container_ ? container_->vaultId() : QString();
    // Nothing of the vault shows behind the warning: whoever finds the screen sees the warning
    // alone, and the file list comes back only for the user who proves to be there. The same
    // goes for the session's other windows (a viewer, Configure): they stay open, emptied.
    QWidget* content = centralWidget();
    const bool contentShown = content != nullptr && content->isVisible();
    if (content != nullptr)
        content->hide();
    QList<QPointer<QWidget>> coveredParts;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == this || !window->isVisible())
            continue;
        for (QWidget* part : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!part->isWindow() && part->isVisible()) {
                part->hide();
                coveredParts.append(part);
            }
        }
    }
    idleWarningShown_ = true;
    idleTimer_->stop();
    int answer = QDialog::Rejected;
    {
        IdleLockWarningDialog warning(kIdleWarningSeconds, auth_, twoFactor_, vaultId, this);
        answer = warning.exec();
    }
    idleWarningShown_ = false;
    if (answer != QDialog::Accepted) {
        endSession(kSignOutExitCode);
        return;
    }
    if (contentShown && !wiped_)
        content->show();
    for (const QPointer<QWidget>& part : coveredParts) {
        if (part && !wiped_)
            part->show();
    }
    applyIdleTimeout();
}

quint64 MainWindow::lastRecordedGeneration() const {
    return storage_.bindingNumber();
}

void MainWindow::onRollbackGuardAdvanceTimeout() {
    // A worker that has the vault is not disturbed; the next tick comes soon enough.
    if (!container_ || wiped_ || korvex::ui::BackgroundTask::isRunning())
        return;
    advanceRollbackRecord(container_->vaultId(), container_->generationCounter());
}

void MainWindow::advanceRollbackRecord(const QString& vaultId, quint64 generation) {
    korvex::protect::checkAndAdvance(generationRecordPath_, vaultId, generation, false);
    // storage.dat follows the record's highest generation; the record keeps the old value
    // until storage.dat is rewritten, so a crash in between leaves both readable.
    if (korvex::protect::highestGeneration(generationRecordPath_) != storage_.bindingNumber())
        korvex::core::rebindToRollbackRecord(storage_, generationRecordPath_);
}

void MainWindow::onDebuggerCheckTimeout() {
    const int tracer = korvex::platform::tracerPid();
    if (tracer != 0 && tracer != reportedTracer_)
        qWarning("MainWindow: process %d is tracing Zelvora (a debugger may be reading its "
                 "memory).",
                 tracer);
    reportedTracer_ = tracer;
}

void MainWindow::endSession(int exitCode) {
    sessionExitCode_ = exitCode;
    wipeSessionSynchronously();
    announceSessionEnd();
}

void MainWindow::wipeSessionSynchronously() {
    if (wipeSecretsOnce())
        QApplication::closeAllWindows();
}

bool MainWindow::wipeSecretsOnce() {
    if (wiped_)
        return false;
    wiped_ = true;
    const QDateTime started = QDateTime::currentDateTimeUtc();
    qWarning("MainWindow::wipeSessionSynchronously: starting at %s",
             qUtf8Printable(started.toString(Qt::ISODate)));

    idleTimer_->stop();
    if (rollbackGuardTimer_)
        rollbackGuardTimer_->stop();
    // Long work on the vault stops at its next safe point (an erase or a commit under way is
    // finished) before anything it uses is wiped; the suspend stays held back meanwhile.
    korvex::ui::BackgroundTask::stopAndWait();
    // What the session committed last is recorded once its keys are gone (the record needs
    // none of them, only the integrity key's root, which goes last).
    std::optional<std::pair<QString, quint64>> committed;
    if (container_ && !container_->isWiped())
        committed.emplace(container_->vaultId(), container_->generationCounter());
    if (!vaultKey_.empty())
        sodium_memzero(vaultKey_.data(), vaultKey_.size());
    auth_.forgetSessionKey();
    if (container_)
        container_->wipeSecrets();
    for (VaultBrowserWidget* browser : findChildren<VaultBrowserWidget*>())
        browser->clear();
    for (FileViewerDialog* viewer : findChildren<FileViewerDialog*>())
        viewer->overwriteContent();
    for (RecoveryCodeDialog* recovery : findChildren<RecoveryCodeDialog*>())
        recovery->wipe();
    korvex::ui::SecretClipboard::instance().clearNow();
    for (ConfigureDialog* configure : findChildren<ConfigureDialog*>())
        configure->wipe();
    if (committed) {
        // Nothing here may stop the wipe from finishing.
        try {
            advanceRollbackRecord(committed->first, committed->second);
        } catch (const std::exception&) {
            qWarning("MainWindow: the session's last commit could not be recorded at sign-out.");
        }
    }
    korvex::protect::LocalIntegrityKey::clearRootCache();

    const QDateTime finished = QDateTime::currentDateTimeUtc();
    qWarning("MainWindow::wipeSessionSynchronously: core wipe finished at %s (%lld ms after "
             "starting)",
             qUtf8Printable(finished.toString(Qt::ISODate)),
             static_cast<long long>(started.msecsTo(finished)));
    return true;
}
