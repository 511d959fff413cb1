// The start's own work before anybody signs in, run as main runs it: a pending vault deletion
// that is cancelled (the sign-in, two-factor code included, goes on as before) or confirmed (its
// erase shown as it goes, and a later start told what is happening meanwhile), and the erase of
// an imported original that was cut short, finished at the next start only while its file is
// still the one recorded.

#include "AuthenticatorApp.h"
#include "GuiScript.h"
#include "RecordingPrompts.h"
#include "SessionWindows.h"
#include "app/DeferredOperations.h"
#include "app/Startup.h"
#include "platform/PrivateSessionBus.h"
#include "platform/RegularFile.h"
#include "platform/SealedKeyStore.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/OriginalEraseRecord.h"
#include "support/OrdinaryUser.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "ui/ConfigureDialog.h"
#include "ui/FirstRunWizard.h"
#include "ui/TwoFactorPromptDialog.h"
#include "vault/VaultContainer.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

using namespace korvex;
using test::child;
using test::GuiScript;
using test::mainWindow;
using test::mainWindowReady;
using test::RecordingPrompts;

namespace {

const QString kUser = QStringLiteral("dana");
const QString kPassword = QStringLiteral("Correct-Horse-42!");
const QByteArray kDocument("a document kept through a cancelled deletion\n");

QString labelText(QWidget* parent, const char* name) {
    auto* label = child<QLabel>(parent, name);
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// The code an authenticator app shows steps from now.
QString codeFor(const QByteArray& secret, int steps) {
    return test::totp(secret, QDateTime::currentSecsSinceEpoch() + 30 * steps);
}

// A plaintext original of size bytes at path.
bool writeOriginal(const QString& path, qint64 size) {
    return test::writeFile(path, QByteArray(size, 'p'));
}

} // namespace

class TestStartUpWork : public QObject {
    Q_OBJECT

    platform::NoSealedKeyStore noTpm_;
    test::FakeUserDataProtection user_;
    QTemporaryDir home_;
    QStringList refusals_;
    QByteArray secret_;

    QString data() const { return home_.filePath(QStringLiteral("Zelvora")); }
    QString outside(const QString& name) const {
        return home_.filePath(QStringLiteral("outside/") + name);
    }

    // One start of the program for home_ under script, with prompts for the work before sign-in.
    int start(GuiScript& script, RecordingPrompts& prompts) {
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.path()));
        app::SessionServices services;
        services.prompts = &prompts;
        script.start();
        const int result = app::startAndRunSessions(
            [this](const QString& title, const QString& text) {
                refusals_ << title + QLatin1Char('|') + text;
            },
            services);
        if (!script.failure().isEmpty())
            qWarning("%s", qPrintable(script.failure()));
        return result;
    }

    // A start with no account: the first run that follows is cancelled.
    bool startWithoutAccount(RecordingPrompts& prompts) {
        GuiScript script;
        script.onModal<FirstRunWizard>(QStringLiteral("the first run"),
                                       [](FirstRunWizard* wizard) { wizard->reject(); });
        return start(script, prompts) == 0 && script.finished();
    }

    // Starts the program again beside this one, without waiting for it.
    void startLater(QProcess& later) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home_.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        later.setProcessEnvironment(environment);
        later.start(QStringLiteral(ZELVORA_STARTUP_HELPER));
    }

    // Where an erase of an import's original is recorded: the hidden name it was moved to.
    QString recordedPath() const {
        const auto erases = protect::OriginalEraseRecord(data()).entries();
        return erases && erases->size() == 1 ? erases->first().path : QString();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(home_.isValid());
        QVERIFY(QDir().mkpath(outside(QString())));
        protect::setLocalProtectionServices(&noTpm_, &user_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void cleanupTestCase() { protect::setLocalProtectionServices(nullptr, nullptr); }
    void cleanup() { QVERIFY2(refusals_.isEmpty(), qPrintable(refusals_.join(QLatin1Char('\n')))); }

    // Delete Vault with two-factor on; at the next start the deletion is cancelled, and the
    // password with a correct code signs in to the vault as it was.
    void aCancelledDeletionLeavesTheSignInAsItWas() {
        QStringList seen;
        GuiScript first;
        test::createAccount(first, kUser, kPassword);
        first.add(QStringLiteral("import a document; open Configure"), mainWindowReady, [] {
            const QString source = QDir(QDir::tempPath()).filePath(QStringLiteral("doc.txt"));
            QVERIFY(test::writeFile(source, kDocument));
            QVERIFY(mainWindow()->container()->importFile(source, QStringLiteral("doc.txt")));
            QFile::remove(source);
            QAction* configure =
                mainWindow()->findChild<QAction*>(QStringLiteral("configureAction"));
            GuiScript::later([configure] { configure->trigger(); });
        });
        first.onModal<ConfigureDialog>(
            QStringLiteral("two-factor on, then Delete Vault"),
            [this, &seen](ConfigureDialog* dialog) {
                child<QTabWidget>(dialog, "configureTabs")->setCurrentIndex(1);
                child<QPushButton>(dialog, "enableTwoFactorButton")->click();
                secret_ = test::fromBase32(
                    labelText(dialog, "manualSecretLabel").section(QStringLiteral(": "), 1));
                child<QLineEdit>(dialog, "twoFactorCodeEdit")->setText(codeFor(secret_, 0));
                child<QPushButton>(dialog, "confirmTwoFactorButton")->click();
                seen << labelText(dialog, "twoFactorStatusLabel");
                GuiScript::clickLater(child<QPushButton>(dialog, "deleteVaultButton"));
            });
        test::answerText(first, QStringLiteral("the password"), kPassword);
        test::answerQuestion(first, QMessageBox::Yes);
        first.onModal<ConfigureDialog>(
            QStringLiteral("scheduled"),
            [&seen](ConfigureDialog* dialog) {
                seen << labelText(dialog, "deleteVaultStatusLabel");
                GuiScript::later([dialog] { dialog->reject(); });
            },
            [](ConfigureDialog* dialog) {
                return !labelText(dialog, "deleteVaultStatusLabel").isEmpty();
            });
        first.add(QStringLiteral("quit"), mainWindowReady, [] {
            MainWindow* window = mainWindow();
            GuiScript::later([window] { window->close(); });
        });
        RecordingPrompts nothingPending;
        QCOMPARE(start(first, nothingPending), 0);
        QVERIFY2(first.finished(), qPrintable(first.nextStep()));
        QCOMPARE(seen, QStringList({QStringLiteral("Two-factor authentication is enabled."),
                                    QStringLiteral("The vault will be permanently deleted the "
                                                   "next time you start Zelvora. Restart now to "
                                                   "complete this.")}));
        QVERIFY(nothingPending.shown.isEmpty());

        seen.clear();
        GuiScript next;
        test::signInWith(next, QStringLiteral("sign in"), kPassword);
        next.onModal<TwoFactorPromptDialog>(
            QStringLiteral("the code"), [this](TwoFactorPromptDialog* prompt) {
                // The step after the one enrolment used: each step is accepted once.
                child<QLineEdit>(prompt, "twoFactorPromptCodeEdit")->setText(codeFor(secret_, 1));
                GuiScript::clickLater(child<QPushButton>(prompt, "twoFactorPromptVerifyButton"));
            });
        next.add(
            QStringLiteral("signed in, or refused"),
            [] {
                auto* prompt =
                    qobject_cast<TwoFactorPromptDialog*>(QApplication::activeModalWidget());
                return mainWindowReady() ||
                       (prompt && child<QLabel>(prompt, "twoFactorPromptErrorLabel")->isVisible());
            },
            [&seen] {
                if (auto* prompt =
                        qobject_cast<TwoFactorPromptDialog*>(QApplication::activeModalWidget())) {
                    seen << labelText(prompt, "twoFactorPromptErrorLabel");
                    GuiScript::later([prompt] { prompt->reject(); });
                    return;
                }
                seen << test::documentState(QStringLiteral("doc.txt"), kDocument);
                MainWindow* window = mainWindow();
                GuiScript::later([window] { window->close(); });
            });
        RecordingPrompts cancel;
        cancel.answers = {std::nullopt};
        QCOMPARE(start(next, cancel), 0);
        QVERIFY2(next.finished(), qPrintable(next.nextStep()));
        QCOMPARE(cancel.shown.size(), 1);
        QCOMPARE(cancel.shown[0].title, QStringLiteral("Confirm Your Password"));
        QCOMPARE(seen, QStringList{QStringLiteral("document intact")});
        QVERIFY(QFileInfo::exists(data() + QStringLiteral("/vault.kvxs")));
    }

    // Confirmed, the deletion's erase runs on a worker, shown pass by pass, and a later start
    // meanwhile is told that the vault is being deleted (not that this one does not answer). A
    // start killed in the middle of that erase leaves no vault at its path; the next one still
    // finishes the deletion, the account with it.
    void aConfirmedDeletionShowsItsEraseAndTellsALaterStart() {
        const QString vaultPath = data() + QStringLiteral("/vault.kvxs");
        QVERIFY(QFileInfo(vaultPath).size() > 0);
        // Large enough that its erase outlasts the later start's answer.
        constexpr qint64 kVaultSize = qint64(384) << 20;
        QVERIFY(QFile::resize(vaultPath, kVaultSize));
        // The deletion's erase killed in its first pass, as a start cut short leaves it: the
        // vault at a hidden name beside its path, partly overwritten (no longer a vault to look
        // at), and its erase recorded for that deletion.
        QProcess erase;
        erase.start(QStringLiteral(ZELVORA_FILEPROTECTION_HELPER),
                    {QStringLiteral("erase-recorded"), data(), vaultPath,
                     QString::number(kVaultSize / 2), vaultPath,
                     vault::VaultContainer::readVaultIdFromFile(vaultPath)});
        QVERIFY(erase.waitForFinished(120000));
        QCOMPARE(erase.exitStatus(), QProcess::CrashExit);
        const QString hidden = recordedPath();
        QVERIFY(!hidden.isEmpty());
        QVERIFY(!QFileInfo::exists(vaultPath));
        QVERIFY(QFileInfo::exists(data() + QStringLiteral("/identity.dat")));

        // The next start finishes that deletion.
        RecordingPrompts confirm;
        confirm.answers = {kPassword};
        // The later start is answered by this process's event loop while the erase runs on a
        // worker; erased on this thread instead, it would get its answer only once the erase
        // is over, and no progress would come after it.
        QProcess later;
        qsizetype toldWhenAnswered = -1;
        confirm.onFirstProgress = [this, &later] { startLater(later); };
        confirm.onProgress = [&] {
            if (toldWhenAnswered < 0 && later.state() == QProcess::NotRunning &&
                confirm.progressTold.size() > 1)
                toldWhenAnswered = confirm.progressTold.size();
        };
        QVERIFY(startWithoutAccount(confirm));
        QVERIFY(later.state() == QProcess::NotRunning || later.waitForFinished(60000));

        QCOMPARE(QString::fromUtf8(later.readAllStandardOutput()),
                 QStringLiteral("DIALOG QMessageBox\nTEXT Zelvora Is Already Running|"
                                "Zelvora is deleting the vault. Wait until it finishes, "
                                "then start it again.\n"));
        QVERIFY(toldWhenAnswered > 0);
        QVERIFY2(confirm.progressTold.size() > toldWhenAnswered,
                 "no progress after the later start was answered");
        // Each of the three passes counts its own bytes.
        QCOMPARE(confirm.progressTold.last(),
                 QStringLiteral("Deleting the Vault | Securely erasing the vault file...\nPass 3 "
                                "of 3 | %1/%1")
                     .arg(kVaultSize));
        QVERIFY(confirm.progressFinished >= 1);
        QVERIFY(!QFileInfo::exists(vaultPath));
        QVERIFY(!QFileInfo::exists(hidden));
        QVERIFY(!QFileInfo::exists(protect::OriginalEraseRecord(data()).path()));
        QVERIFY(!QFileInfo::exists(data() + QStringLiteral("/identity.dat")));
    }

    // A recorded erase is finished at the next start only while the hidden name the original
    // was moved to still holds it; its record goes, unless the file cannot be reached now.
    void anEraseCutShortIsFinishedAtTheNextStart_data() {
        QTest::addColumn<QString>("since");
        QTest::addColumn<bool>("erased");
        QTest::addColumn<QString>("told"); // the title of what the start said, if anything
        QTest::newRow("recorded, not moved aside") << "recorded" << false << QString();
        QTest::newRow("moved aside, not begun") << "killed at 0" << true << QString();
        QTest::newRow("killed half-way") << "killed" << true << QString();
        // The user deletes what is left, and saves the same document where the original was:
        // it may well get the old inode, and is never erased.
        QTest::newRow("deleted, then saved again") << "saved again" << false << QString();
        QTest::newRow("grown since") << "grown" << false << QString();
        QTest::newRow("gone") << "gone" << false << QString();
        // Its folder renamed away, its drive not mounted: kept for a later start.
        QTest::newRow("folder renamed away")
            << "folder moved" << false << QStringLiteral("Original Not Reached");
        QTest::newRow("on another device now")
            << "other device" << false << QStringLiteral("Original Not Reached");
        QTest::newRow("one of the program's own files") << "own" << false << QString();
    }
    void anEraseCutShortIsFinishedAtTheNextStart() {
        QFETCH(QString, since);
        QFETCH(bool, erased);
        QFETCH(QString, told);
        constexpr qint64 kSize = 1 << 20;
        const QString folder = outside(QStringLiteral("erase"));
        const QString moved = outside(QStringLiteral("moved"));
        QDir(folder).removeRecursively();
        QDir(moved).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        const QString original = folder + QStringLiteral("/original.bin");
        QVERIFY(writeOriginal(original, kSize));
        const protect::OriginalEraseRecord record(data());
        if (since.startsWith(QStringLiteral("killed")) || since == QStringLiteral("saved again") ||
            since == QStringLiteral("grown") || since == QStringLiteral("gone") ||
            since == QStringLiteral("folder moved")) {
            QProcess erase;
            erase.start(
                QStringLiteral(ZELVORA_FILEPROTECTION_HELPER),
                {QStringLiteral("erase-recorded"), data(), original,
                 QString::number(since == QStringLiteral("killed at 0") ? 0 : kSize + kSize / 2)});
            QVERIFY(erase.waitForFinished(60000));
            QCOMPARE(erase.exitStatus(), QProcess::CrashExit);
            QVERIFY(!QFileInfo::exists(original));
        } else {
            std::optional<platform::FileState> state = platform::stateOfPath(original);
            QVERIFY(state);
            QString path = folder + QStringLiteral("/.zelvora-erasing-0123abcd");
            if (since == QStringLiteral("other device"))
                QVERIFY(QFile::rename(original, path));
            if (since == QStringLiteral("other device"))
                state->identity.device += 1;
            if (since == QStringLiteral("own")) {
                path = data() + QStringLiteral("/.zelvora-erasing-0123abcd");
                QVERIFY(QFile::rename(original, path));
                state = platform::stateOfPath(path);
            }
            QVERIFY(record.add(protect::PendingOriginalErase{path, *state, 0, {}, {}}));
        }
        const QString hidden = recordedPath();
        QVERIFY(!hidden.isEmpty());
        QString leftAt = hidden; // where the file the erase was for is now
        if (since == QStringLiteral("saved again")) {
            QVERIFY(QFile::remove(hidden));
            QVERIFY(writeOriginal(original, kSize));
            leftAt = original;
        } else if (since == QStringLiteral("grown")) {
            QFile file(hidden);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write("more"), qint64(4));
        } else if (since == QStringLiteral("gone")) {
            QVERIFY(QFile::remove(hidden));
        } else if (since == QStringLiteral("folder moved")) {
            QVERIFY(QDir().rename(folder, moved));
            leftAt = moved + QLatin1Char('/') + QFileInfo(hidden).fileName();
        } else if (since == QStringLiteral("recorded")) {
            leftAt = original;
        }
        const QByteArray before = test::readWholeFile(leftAt);

        RecordingPrompts prompts;
        QVERIFY(startWithoutAccount(prompts));
        if (told.isEmpty()) {
            QVERIFY(prompts.shown.isEmpty());
            QVERIFY(!QFileInfo::exists(record.path()));
        } else {
            QCOMPARE(prompts.shown.size(), 1);
            QCOMPARE(prompts.shown[0].title, told);
            QCOMPARE(prompts.shown[0].text,
                     QStringLiteral("The original of an earlier import, whose secure erase was "
                                    "cut short, could not be reached:\n%1\n\nIts folder is "
                                    "missing, cannot be read, or is on a drive that is not "
                                    "connected. Zelvora erases it at a later start, once it can "
                                    "be reached.")
                         .arg(hidden));
            const auto kept = record.entries();
            QVERIFY(kept && kept->size() == 1);
            QCOMPARE(kept->first().attempts, 1);
            QFile::remove(record.path());
        }
        if (erased) {
            QVERIFY(!QFileInfo::exists(hidden));
            QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot));
            QCOMPARE(prompts.progressTold.last(),
                     QStringLiteral("Finishing a Secure Erase | Securely erasing the original of "
                                    "an earlier import, whose erase was cut short:\n%1\nPass 3 of "
                                    "3 | %2/%2")
                         .arg(hidden)
                         .arg(kSize));
        } else {
            QCOMPARE(QFileInfo::exists(leftAt), since != QStringLiteral("gone"));
            QCOMPARE(test::readWholeFile(leftAt), before);
        }
        QFile::remove(leftAt);
    }

    // An original whose folder may not be written cannot be moved aside: it is erased where it
    // is, without a record, and the erase says that it failed without promising another try.
    void anOriginalThatCannotBeMovedIsErasedWithoutARecord() {
        test::OrdinaryUser ordinary;
        QVERIFY(ordinary.prepare(QStringLiteral(ZELVORA_FILEPROTECTION_HELPER)));
        if (!ordinary.unavailable().isEmpty())
            QSKIP(qPrintable(ordinary.unavailable()));
        const QString folder = outside(QStringLiteral("locked"));
        const QString ownData = outside(QStringLiteral("nobody-data"));
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(ownData));
        const QString original = folder + QStringLiteral("/original.bin");
        QVERIFY(writeOriginal(original, 1 << 16));
        QVERIFY(ordinary.giveTo(original) && ordinary.giveTo(ownData));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther));
        QVERIFY(QFile::setPermissions(home_.path(),
                                      QFile::permissions(home_.path()) | QFileDevice::ExeOther));
        QVERIFY(QFile::setPermissions(outside(QString()), QFile::permissions(outside(QString())) |
                                                              QFileDevice::ExeOther));
        QString errors;
        const int status = ordinary.run(
            {QStringLiteral("erase-recorded"), ownData, original, QStringLiteral("-1")}, true,
            &errors);
        QCOMPARE(status, 10 + int(protect::RecordedEraseOutcome::Failed));
        QVERIFY(!QFileInfo::exists(protect::OriginalEraseRecord(ownData).path()));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{QStringLiteral("original.bin")});
        // Overwritten all the same, as far as it could be.
        QVERIFY(!test::readWholeFile(original).contains(QByteArray(64, 'p')));
        QDir(folder).removeRecursively();
        QDir(ownData).removeRecursively();
    }

    // A record that cannot be read is kept aside, never written over, and the start says so.
    void anUnreadableRecordIsKeptAsideAndTold() {
        const protect::OriginalEraseRecord record(data());
        QVERIFY(test::writeFile(record.path(), "{\"version\":1,\"erases\":[{\"path\""));
        RecordingPrompts prompts;
        QVERIFY(startWithoutAccount(prompts));
        const QString aside = data() + QLatin1Char('/') + record.unreadableName();
        QCOMPARE(prompts.shown.size(), 1);
        QCOMPARE(prompts.shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(prompts.shown[0].text,
                 QStringLiteral("Zelvora keeps a record of the erases of imported originals that "
                                "have not finished yet. That record could not be read, so nothing "
                                "it names was erased. It was kept aside at:\n%1\n\nThe log has "
                                "details.")
                     .arg(aside));
        QVERIFY(!QFileInfo::exists(record.path()));
        QCOMPARE(test::readWholeFile(aside), QByteArray("{\"version\":1,\"erases\":[{\"path\""));
        QCOMPARE(test::modeOf(aside), 0600);
        QFile::remove(aside);
    }

    // An erase that keeps failing is tried at each start, each attempt counted before it
    // begins (a start killed in it counts too), until the fifth, which gives up and says that
    // the original is still on disk; a record at the limit already is given up at once.
    void anEraseThatKeepsFailingIsGivenUpAtTheFifthAttempt() {
        constexpr qint64 kSize = 1 << 20;
        const QString folder = outside(QStringLiteral("stuck"));
        QVERIFY(QDir().mkpath(folder));
        const QString hidden = folder + QStringLiteral("/.zelvora-erasing-5eeded00");
        QVERIFY(writeOriginal(hidden, kSize));
        const std::optional<platform::FileState> state = platform::stateOfPath(hidden);
        QVERIFY(state);
        const protect::OriginalEraseRecord record(data());
        QVERIFY(record.add(protect::PendingOriginalErase{hidden, *state, 3, {}, {}}));

        // Writes past 64 KiB fail: the overwrite stops in its first pass.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &limit) == 0);
        const rlimit saved = limit;
        limit.rlim_cur = 65536;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        RecordingPrompts fourth;
        int countedWhileRunning = -1;
        fourth.onFirstProgress = [&] {
            const auto erases = record.entries();
            countedWhileRunning = erases && erases->size() == 1 ? erases->first().attempts : -2;
        };
        const bool fourthRan = startWithoutAccount(fourth);
        const auto afterFourth = record.entries();
        RecordingPrompts fifth;
        const bool fifthRan = startWithoutAccount(fifth);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &saved) == 0);

        QVERIFY(fourthRan && fifthRan);
        QCOMPARE(countedWhileRunning, 4);
        QVERIFY(fourth.shown.isEmpty());
        QVERIFY(afterFourth && afterFourth->size() == 1);
        QCOMPARE(afterFourth->first().attempts, 4);
        const QString givenUp =
            QStringLiteral("Zelvora could not securely erase the original of an earlier import "
                           "after 5 attempts:\n%1\n\nIt's still on disk, possibly partly "
                           "overwritten. Delete it yourself, or check that it isn't held by "
                           "another program or on read-only media.")
                .arg(hidden);
        QCOMPARE(fifth.shown.size(), 1);
        QCOMPARE(fifth.shown[0].kind, QStringLiteral("warning"));
        QCOMPARE(fifth.shown[0].title, QStringLiteral("Original Not Erased"));
        QCOMPARE(fifth.shown[0].text, givenUp);
        QVERIFY(!QFileInfo::exists(record.path()));
        QCOMPARE(QFileInfo(hidden).size(), kSize);

        // Five attempts begun, none of them ended (each start killed in it): given up at once.
        const std::optional<platform::FileState> now = platform::stateOfPath(hidden);
        QVERIFY(record.add(protect::PendingOriginalErase{hidden, *now, 5, {}, {}}));
        const QByteArray before = test::readWholeFile(hidden);
        RecordingPrompts atLimit;
        QVERIFY(startWithoutAccount(atLimit));
        QCOMPARE(atLimit.shown.size(), 1);
        QCOMPARE(atLimit.shown[0].text, givenUp);
        QVERIFY(atLimit.progressTold.isEmpty());
        QCOMPARE(test::readWholeFile(hidden), before);
        QVERIFY(!QFileInfo::exists(record.path()));
        QFile::remove(hidden);
    }
};

int main(int argc, char** argv) {
    // A private HOME and data folders, and no session bus, before anything reads them.
    test::PrivateSessionBus session;
    if (!session.isolate())
        return 2;
    QApplication app(argc, argv);
    TestStartUpWork test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startupwork.moc"
