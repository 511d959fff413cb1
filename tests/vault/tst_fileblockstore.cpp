#include "support/TestSupport.h"
#include "vault/FileBlockStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using korvex::vault::FileBlockStore;

namespace {

const QString kAlreadyOpen =
    QStringLiteral("The vault file appears to be open already -- either in another Zelvora "
                   "window, or in a previous session that hasn't finished closing yet. Wait a few "
                   "seconds and try again.");

} // namespace

class FileBlockStoreTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString path(const QString& name = QStringLiteral("vault.kvxs")) const {
        return dir_.filePath(name);
    }
    // A process of its own that opens the store at path() and holds it until killed or its
    // input ends; its first line says whether it got the store ("HELD") or why not. Empty when
    // nothing came within the time a hang is told from a slow start by.
    std::unique_ptr<QProcess> startHolder(QByteArray* firstLine) {
        auto holder = std::make_unique<QProcess>();
        holder->start(QStringLiteral(ZELVORA_BLOCKSTORE_HELPER), {QStringLiteral("hold"), path()});
        firstLine->clear();
        if (holder->waitForReadyRead(10000))
            *firstLine = holder->readLine().trimmed();
        return holder;
    }

private Q_SLOTS:
    void init() { QVERIFY(dir_.isValid()); }
    void cleanup() {
        QFile::remove(path());
        QFile::remove(path() + QStringLiteral(".lock"));
    }

    void createRefusesAnExistingFileWithoutTouchingIt() {
        QVERIFY(korvex::test::writeFile(path(), "precious"));
        FileBlockStore store(path());
        QVERIFY(store.exists());
        QVERIFY(!store.create());
        QVERIFY(store.errorString().isEmpty());
        QVERIFY(!store.isOpen());
        QCOMPARE(korvex::test::readWholeFile(path()), QByteArray("precious"));
        QVERIFY(!QFile::exists(path() + QStringLiteral(".lock")));
    }

    void secondOpenerIsLockedOutUntilTheFirstCloses() {
        FileBlockStore first(path());
        QVERIFY(first.create());
        QVERIFY(first.isOpen());

        FileBlockStore second(path());
        QVERIFY(!second.open());
        QCOMPARE(second.lastError(), FileBlockStore::LastError::AlreadyLocked);
        QCOMPARE(second.errorString(), kAlreadyOpen);
        QVERIFY(!second.isOpen());

        first.close();
        QVERIFY(second.open());
        QVERIFY(second.errorString().isEmpty());
    }

    // The lock lives exactly as long as its holder: another process is refused while it runs,
    // and a holder killed outright (a crashed session) leaves nothing that makes the next open
    // wait. Nothing is made beside the vault file.
    void anotherProcessHoldsTheStoreUntilItDies() {
        QVERIFY(korvex::test::writeFile(path(), QByteArray(200, 'x')));
        QByteArray line;
        std::unique_ptr<QProcess> holder = startHolder(&line);
        QCOMPARE(line, QByteArray("HELD"));
        QCOMPARE(
            QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("vault.kvxs")});

        FileBlockStore store(path());
        QVERIFY(!store.open());
        QCOMPARE(store.lastError(), FileBlockStore::LastError::AlreadyLocked);
        QCOMPARE(store.errorString(), kAlreadyOpen);

        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        QVERIFY(store.open()); // at once: no retry, no waiting for anything to go stale
        QCOMPARE(store.size(), qint64(200));

        // And the other way round: this process holds it, a second one is refused.
        std::unique_ptr<QProcess> second = startHolder(&line);
        QCOMPARE(QString::fromUtf8(line), kAlreadyOpen);
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitCode(), 1);
    }

    // A ".lock" file beside the vault (left by an earlier version, or anything else put there)
    // plays no part: it never blocks, never hangs and is never removed. The open runs in a
    // process of its own, so that a hang fails the test instead of stopping it.
    void whateverIsAtTheOldLockFileIsIgnored_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("fifo");
        // A live process of the same name on this host, as a reused process id would look.
        const QByteArray stale = QByteArray::number(qint64(::getpid())) + '\n' +
                                 QCoreApplication::applicationName().toUtf8() + '\n' +
                                 QSysInfo::machineHostName().toUtf8() + '\n';
        QTest::newRow("FIFO") << QByteArray() << true;
        QTest::newRow("empty file left by a crash") << QByteArray() << false;
        QTest::newRow("stale lock naming a reused process id") << stale << false;
    }
    void whateverIsAtTheOldLockFileIsIgnored() {
        QFETCH(QByteArray, content);
        QFETCH(bool, fifo);
        const QString lockPath = path() + QStringLiteral(".lock");
        QVERIFY(korvex::test::writeFile(path(), QByteArray(200, 'x')));
        if (fifo)
            QVERIFY(::mkfifo(QFile::encodeName(lockPath).constData(), 0600) == 0);
        else
            QVERIFY(korvex::test::writeFile(lockPath, content));

        QByteArray line;
        std::unique_ptr<QProcess> holder = startHolder(&line);
        QCOMPARE(line, QByteArray("HELD"));
        holder->closeWriteChannel();
        QVERIFY(holder->waitForFinished(10000));
        QCOMPARE(holder->exitCode(), 0);
        QVERIFY(QFileInfo::exists(lockPath));
        QCOMPARE(QFileInfo(lockPath).isFile(), !fifo);
    }

    // Two instances started at the same moment must never both hold the vault open. Two
    // processes open and close the same file many times over, released together; each proves
    // it is alone while it holds the store.
    void twoProcessesNeverHoldTheStoreAtOnce() {
        QVERIFY(korvex::test::writeFile(path(), QByteArray(200, 'x')));
        const QString marker = path(QStringLiteral("held"));
        const QString go = path(QStringLiteral("go"));
        constexpr int kRounds = 3;
        for (int round = 0; round < kRounds; ++round) {
            QFile::remove(go);
            QList<QProcess*> helpers;
            for (int i = 0; i < 2; ++i) {
                auto* helper = new QProcess(this);
                helper->start(QStringLiteral(ZELVORA_BLOCKSTORE_HELPER),
                              {path(), marker, go, QStringLiteral("1500")});
                helpers << helper;
            }
            for (QProcess* helper : helpers) {
                QVERIFY(helper->waitForReadyRead(20000));
                QCOMPARE(helper->readLine().trimmed(), QByteArray("READY"));
            }
            QVERIFY(korvex::test::writeFile(go, "go"));
            int opened = 0;
            for (QProcess* helper : helpers) {
                QVERIFY(helper->waitForFinished(120000));
                const QByteArray output = helper->readAllStandardOutput().trimmed();
                QVERIFY2(helper->exitStatus() == QProcess::NormalExit && helper->exitCode() == 0,
                         output.constData());
                opened += output.toInt();
                delete helper;
            }
            // Both really competed: each open was a real one.
            QVERIFY(opened > 0);
        }
    }

    void openFailureNamesTheFile() {
        FileBlockStore store(dir_.filePath(QStringLiteral("missing/folder/vault.kvxs")));
        QVERIFY(!store.exists());
        QVERIFY(!store.open());
        QCOMPARE(store.lastError(), FileBlockStore::LastError::OpenFailed);
        QCOMPARE(store.errorString(), QStringLiteral("The vault file could not be opened."));
        QVERIFY(!store.create());
        QCOMPARE(store.lastError(), FileBlockStore::LastError::OpenFailed);
    }

    void readsAndWritesAreAllOrNothing() {
        FileBlockStore store(path());
        QVERIFY(store.create());
        QCOMPARE(store.size(), qint64(0));

        // Writing past the end grows the file.
        const QByteArray bytes("0123456789");
        QVERIFY(store.writeAt(1000, bytes.constData(), bytes.size()));
        QCOMPARE(store.size(), qint64(1010));

        char buffer[10] = {};
        QVERIFY(store.readAt(1000, buffer, 10));
        QCOMPARE(QByteArray(buffer, 10), bytes);
        QVERIFY(store.readAt(0, buffer, 10));
        QCOMPARE(QByteArray(buffer, 10), QByteArray(10, '\0'));
        // A read that would run past the end is refused, not shortened.
        QVERIFY(!store.readAt(1005, buffer, 10));
        QVERIFY(!store.readAt(-1, buffer, 1));

        QVERIFY(store.resize(4));
        QCOMPARE(store.size(), qint64(4));
        QVERIFY(store.flush());
        // A write the file system refuses for another reason than space is not "disk full".
        QVERIFY(!store.writeAt(std::numeric_limits<qint64>::max() - 4, bytes.constData(), 10));
        QVERIFY(!store.takeOutOfSpace());

        store.close();
        QVERIFY(!store.isOpen());
        QVERIFY(!store.flush());
        QVERIFY(!store.writeAt(0, bytes.constData(), 1));
    }

    void removeClosesDeletesAndReleasesTheLock() {
        FileBlockStore store(path());
        QVERIFY(store.create());
        QVERIFY(store.writeAt(0, "abc", 3));
        QVERIFY(store.remove());
        QVERIFY(!store.isOpen());
        QVERIFY(!QFile::exists(path()));
        FileBlockStore next(path());
        QVERIFY(next.create());
    }
};

QTEST_GUILESS_MAIN(FileBlockStoreTest)
#include "tst_fileblockstore.moc"
