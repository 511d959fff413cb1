// Start-up as a whole: the refusals come before any dialog and change nothing, and legacy
// folders are moved into place before the account is looked for.

#include "app/SingleInstance.h"
#include "app/Startup.h"
#include "core/StorageConfigFile.h"
#include "platform/PrivateSessionBus.h"
#include "protect/LocalIntegrityKey.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "ui/LoginDialog.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <sys/stat.h>

using namespace korvex;

namespace {

// What one refusal hands to the callback: the window title and message text that start-up would
// otherwise show.
struct Refusal {
    QString title;
    QString text;
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

    test::FakeSealedKeyStore tpm_;
    // The sealed-key store and user-data protection doubles that initTestCase installs for every
    // start made here.
    test::FakeUserDataProtection user_;
    // Class names of the modal dialogs the watch timer found and rejected; start() clears this, so
    // it holds only that run's dialogs.
    QStringList dialogs_;
    // Polls every 25 ms for a modal dialog, so any dialog start-up opens is recorded and closed
    // instead of waiting for input.
    QTimer dialogWatch_;

    // Runs start-up against dataHome as the generic data location; every dialog that appears is
    // recorded and rejected.
    int start(const QString& dataHome, QList<Refusal>* refusals) {
        // Each test gives its own temporary folder here, so the Zelvora data folder start-up uses
        // is that folder's "Zelvora" child.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
        dialogs_.clear();
        // Returns start-up's exit code: the tests expect 1 after a refusal and 0 after a cancelled
        // sign-in.
        return app::startAndRunSessions([refusals](const QString& title, const QString& text) {
            refusals->append(Refusal{title, text});
        });
    }

private Q_SLOTS:
    void initTestCase() {
        // Start-up reaches the fakes through these services; cleanupTestCase puts back null for
        // both.
        protect::setLocalProtectionServices(&tpm_, &user_);
        // The timer runs from the event loop a dialog's exec keeps turning, so it can see that
        // dialog and reject it; a rejected sign-in ends start-up with 0.
        connect(&dialogWatch_, &QTimer::timeout, this, [this] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialogs_ << QString::fromLatin1(dialog->metaObject()->className());
                dialog->reject();
            }
        });
        dialogWatch_.start(25);
    }
    void cleanupTestCase() { protect::setLocalProtectionServices(nullptr, nullptr); }

    // Each row names how the saved configuration is damaged and the prefix the refusal text must
    // start with.
    void unreadableStorageConfigurationRefusesToStart_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("startOfMessage");
        QTest::newRow("older key format")
            << "older key"
            << "Zelvora's storage configuration was created by an older version";
        QTest::newRow("hardware key gone") << "tpm cleared"
                                           << "Zelvora could not obtain the hardware security key";
        QTest::newRow("tampered") << "tampered"
                                  << "Zelvora's storage configuration could not be verified";
    }
    void unreadableStorageConfigurationRefusesToStart() {
        QFETCH(QString, damage);
        QFETCH(QString, startOfMessage);
        QTemporaryDir home;
        const QString data = home.filePath(QStringLiteral("Zelvora"));
        const QString storagePath = data + QStringLiteral("/storage.dat");
        tpm_.reset();
        // Only the "tpm cleared" row saves with a working hardware store, so that its key file is
        // sealed by the fake; the other rows save without a provider.
        tpm_.mode = damage == QStringLiteral("tpm cleared")
                        ? test::FakeSealedKeyStore::Mode::Works
                        : test::FakeSealedKeyStore::Mode::NoProvider;
        QVERIFY(core::StorageConfigFile(storagePath, QStringLiteral("m"), 0)
                    .save(core::StorageConfig()));
        if (damage == QStringLiteral("older key")) {
            // Replaces the saved key file with a 264-byte buffer that starts with this 8-byte tag,
            // which start-up must report as the older key format.
            QByteArray older(264, '\x5a');
            older.replace(0, 8, "KVXTPMK1");
            QVERIFY(test::writeFile(storagePath + QStringLiteral(".key"), older));
        } else if (damage == QStringLiteral("tpm cleared")) {
            // Checks that the save really wrote the key file it made with the working store.
            QCOMPARE(QFileInfo(storagePath + QStringLiteral(".key")).size(), 40);
            // Emptying the fake store and the cached root leaves the key file unopenable, as if
            // the hardware key had been cleared.
            tpm_.reset();
            protect::LocalIntegrityKey::clearRootCache();
        } else {
            // Changes one byte of the saved configuration so that its check fails.
            QVERIFY(test::flipByte(storagePath, 20));
        }
        // Taken after the damage, so the comparison below proves that the refusal rewrote nothing.
        const QByteArray before = test::readWholeFile(storagePath);

        QList<Refusal> refusals;
        QCOMPARE(start(home.path(), &refusals), 1);
        QCOMPARE(refusals.size(), 1);
        QCOMPARE(refusals[0].title, QStringLiteral("Zelvora - Storage Configuration Error"));
        QVERIFY2(refusals[0].text.startsWith(startOfMessage), qPrintable(refusals[0].text));
        QVERIFY(dialogs_.isEmpty());
        QCOMPARE(test::readWholeFile(storagePath), before);
        // The refusal must come before the account file is looked for or created.
        QVERIFY(!QFile::exists(data + QStringLiteral("/identity.dat")));
        // Leaves the store without a provider, as the other tests expect.
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
    }

    void legacyFolderIsMovedIntoPlace() {
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        QTemporaryDir home;
        // The legacy folder is nested KORVEX/KORVEX under the data home; its files must end up
        // directly in Zelvora.
        const QString legacy = home.filePath(QStringLiteral("KORVEX/KORVEX"));
        QVERIFY(QDir().mkpath(legacy));
        QVERIFY(test::writeFile(legacy + QStringLiteral("/identity.dat"), "old account"));
        QVERIFY(test::writeFile(legacy + QStringLiteral("/twofactor.dat"), "old two-factor"));

        QList<Refusal> refusals;
        QCOMPARE(start(home.path(), &refusals), 0);
        QVERIFY(refusals.isEmpty());
        // An account was found there, so the sign-in was asked for (and cancelled here).
        QCOMPARE(dialogs_, QStringList{QStringLiteral("LoginDialog")});
        const QString data = home.filePath(QStringLiteral("Zelvora"));
        QCOMPARE(test::readWholeFile(data + QStringLiteral("/identity.dat")),
                 QByteArray("old account"));
        QCOMPARE(test::readWholeFile(data + QStringLiteral("/twofactor.dat")),
                 QByteArray("old two-factor"));
        // The move puts the files in Zelvora itself, not in a Zelvora folder nested inside it.
        QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("Zelvora/Zelvora"))));
        // Whatever write check start-up makes leaves no .writecheck file behind.
        QVERIFY(!QFile::exists(data + QStringLiteral("/.writecheck")));
    }

    void readOnlyDataFolderRefusesBeforeAnyDialog() {
        if (::geteuid() != 0)
            QSKIP("runs the start-up as the user nobody, which needs root");
        QTemporaryDir root;
        // Lets the user nobody pass through the temporary folder to reach share and home below it.
        QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
        const QString share = root.filePath(QStringLiteral("share"));
        const QString home = root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(share + QStringLiteral("/Zelvora")));
        QVERIFY(QDir().mkpath(home));
        // The data folder exists but belongs to root: nobody may read it and not write it.
        QVERIFY(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("nobody"), home}) == 0);

        // Start-up runs in a helper process because only a separate process can run as nobody; the
        // helper prints REFUSED and DIALOG lines for what start-up did.
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), share);
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Keeps root's runtime folder out of the environment nobody's process inherits.
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        helper.setProcessEnvironment(environment);
        helper.start(QStringLiteral("runuser"),
                     {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                      QStringLiteral(ZELVORA_STARTUP_HELPER)});
        QVERIFY(helper.waitForFinished(60000));
        const QString out = QString::fromUtf8(helper.readAllStandardOutput());
        // Exit code 1 matches the in-process refusals.
        QVERIFY2(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 1,
                 qPrintable(out + QString::fromUtf8(helper.readAllStandardError())));
        QVERIFY2(
            out.startsWith(QStringLiteral("REFUSED Zelvora - Data Folder Not Writable\n"
                                          "Zelvora cannot save changes to its data folder:\n") +
                           share + QStringLiteral("/Zelvora\n")),
            qPrintable(out));
        QVERIFY(!out.contains(QStringLiteral("DIALOG")));
        // Not even a hidden file may be left in the data folder after the refusal.
        QCOMPARE(QDir(share + QStringLiteral("/Zelvora"))
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // A second start for the same data folder brings the running one to the front and says so,
    // instead of showing a sign-in of its own.
    void aLaterStartDefersToTheRunningOne() {
        QTemporaryDir home;
        // This process claims the data folder first, so the helper is the later start.
        app::SingleInstance running(home.filePath(QStringLiteral("Zelvora")));
        QCOMPARE(running.start(), app::SingleInstance::Outcome::First);
        QSignalSpy activations(&running, &app::SingleInstance::activationRequested);

        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        helper.setProcessEnvironment(environment);
        helper.start(QStringLiteral(ZELVORA_STARTUP_HELPER));
        // The running one answers from this event loop.
        QVERIFY(
            QTest::qWaitFor([&helper] { return helper.state() == QProcess::NotRunning; }, 60000));
        const QString out = QString::fromUtf8(helper.readAllStandardOutput());
        QVERIFY2(helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 0,
                 qPrintable(out));
        // Only the box saying so: no sign-in or first run of its own, and nothing on disk.
        QCOMPARE(out, QStringLiteral("DIALOG QMessageBox\nTEXT Zelvora Is Already Running|Zelvora "
                                     "is already running and waiting for you to sign in. Its "
                                     "window has been brought to the front.\n"));
        // The helper's start asked this instance to come to the front exactly once.
        QCOMPARE(activations.count(), 1);
        // Neither instance wrote anything: the data folder was never created.
        QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("Zelvora"))));
    }
};

int main(int argc, char** argv) {
    // The private bus is isolated before QApplication exists; 2 reports that this set-up failed,
    // not a test.
    test::PrivateSessionBus session;
    if (!session.isolate())
        return 2;
    QApplication app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
