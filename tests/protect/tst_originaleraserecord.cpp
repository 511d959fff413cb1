// The record of erases of imported originals under way: kept only while an erase that has begun
// has not ended (or ended in failure, to be tried again), naming only the hidden name the
// original was moved to, private, and never trusted nor written over beyond what it can read.

#include "platform/RegularFile.h"
#include "protect/AtomicFile.h"
#include "protect/OriginalEraseRecord.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace korvex;
using protect::RecordedEraseOutcome;

class TestOriginalEraseRecord : public QObject {
    Q_OBJECT

    QTemporaryDir root_;

    QString data() const { return root_.filePath(QStringLiteral("data")); }
    QString folder() const { return root_.filePath(QStringLiteral("originals")); }
    QString original() const { return folder() + QStringLiteral("/original.bin"); }
    // What the originals' folder holds besides the original.
    QStringList hiddenInFolder() const {
        QStringList names = QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.removeAll(QStringLiteral("original.bin"));
        return names;
    }

private Q_SLOTS:
    void init() {
        QDir(data()).removeRecursively();
        QDir(folder()).removeRecursively();
        QVERIFY(QDir().mkpath(data()) && QDir().mkpath(folder()));
        QVERIFY(test::writeFile(original(), QByteArray(1 << 20, 'p')));
    }

    // What is left after an erase in the session, by how it ended: the original is moved to a
    // hidden name before its first byte is overwritten, and only that name is recorded.
    void anEraseIsRecordedOnlyUntilItEnds_data() {
        QTest::addColumn<QString>("since");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("attemptsKept"); // -1: nothing kept
        QTest::newRow("erased") << "nothing" << int(RecordedEraseOutcome::Erased) << -1;
        QTest::newRow("changed after the import read it")
            << "changed" << int(RecordedEraseOutcome::Changed) << -1;
        // Begun and cut short by a failing write: kept under its hidden name, one attempt
        // counted.
        QTest::newRow("failed half-way")
            << "write limit" << int(RecordedEraseOutcome::FailedWillRetry) << 1;
        // The record cannot be written (a link at its place is neither replaced nor followed;
        // one that cannot be read is not written over): the erase is not begun.
        QTest::newRow("record path is a link")
            << "link" << int(RecordedEraseOutcome::NotRecorded) << -1;
        QTest::newRow("record unreadable")
            << "unreadable" << int(RecordedEraseOutcome::NotRecorded) << -1;
    }
    void anEraseIsRecordedOnlyUntilItEnds() {
        QFETCH(QString, since);
        QFETCH(int, outcome);
        QFETCH(int, attemptsKept);
        const std::optional<platform::FileState> imported = platform::stateOfPath(original());
        QVERIFY(imported);
        const protect::OriginalEraseRecord record(data());
        const QString target = root_.filePath(QStringLiteral("target"));
        QFile::remove(target);
        if (since == QStringLiteral("changed")) {
            QFile file(original());
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write("x"), qint64(1));
        } else if (since == QStringLiteral("link")) {
            QVERIFY(test::writeFile(target, "not the record"));
            QVERIFY(QFile::link(target, record.path()));
        } else if (since == QStringLiteral("unreadable")) {
            QVERIFY(test::writeFile(record.path(), "{\"version\":1,\"erases\":[{\"path\":"));
        }
        const QByteArray recordBefore = test::readWholeFile(record.path());
        // While the erase runs, its record is there, private, naming the hidden name the
        // original is at now.
        QStringList seenWhileRunning;
        vault::TransferProgress progress;
        progress.setObserver([&](const vault::TransferProgress&) {
            if (!seenWhileRunning.isEmpty())
                return;
            const auto erases = record.entries();
            seenWhileRunning << QString::number(erases ? erases->size() : -1)
                             << QString::number(test::modeOf(record.path()), 8)
                             << QString::number(QFileInfo::exists(original()))
                             << (erases && !erases->isEmpty()
                                     ? QString::number(hiddenInFolder().contains(
                                           QFileInfo(erases->first().path).fileName()))
                                     : QString());
        });
        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        if (since == QStringLiteral("write limit")) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = saved;
            limited.rlim_cur = 65536;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        }
        const RecordedEraseOutcome result =
            protect::eraseImportedOriginalRecorded(&record, original(), *imported, &progress);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &saved) == 0);

        QCOMPARE(int(result), outcome);
        const bool begun = outcome == int(RecordedEraseOutcome::Erased) ||
                           outcome == int(RecordedEraseOutcome::FailedWillRetry);
        if (begun)
            QCOMPARE(seenWhileRunning, QStringList({QStringLiteral("1"), QStringLiteral("600"),
                                                    QStringLiteral("0"), QStringLiteral("1")}));
        else
            QCOMPARE(test::readWholeFile(original()).size(),
                     qint64(1 << 20) + (since == QStringLiteral("changed")));
        if (since == QStringLiteral("link")) {
            QVERIFY(QFileInfo(record.path()).isSymLink());
            QCOMPARE(test::readWholeFile(target), QByteArray("not the record"));
        } else if (since == QStringLiteral("unreadable")) {
            QCOMPARE(test::readWholeFile(record.path()), recordBefore);
        } else if (attemptsKept < 0) {
            QVERIFY(!QFileInfo::exists(record.path()));
        } else {
            const auto kept = record.entries();
            QVERIFY(kept && kept->size() == 1);
            QCOMPARE(QFileInfo(kept->first().path).absolutePath(), folder());
            QCOMPARE(hiddenInFolder(), QStringList{QFileInfo(kept->first().path).fileName()});
            QVERIFY(kept->first().path.contains(protect::OriginalEraseRecord::erasingPrefix()));
            QCOMPARE(kept->first().state, *imported);
            QCOMPARE(kept->first().attempts, attemptsKept);
        }
        if (outcome == int(RecordedEraseOutcome::Erased))
            QVERIFY(QDir(folder()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                           QDir::NoDotAndDotDot));
        QFile::remove(record.path());
    }

    // The record's writer neither follows nor replaces a link at its place.
    void aLinkAtTheRecordsPlaceIsNotWrittenThrough() {
        const protect::OriginalEraseRecord record(data());
        const QString target = root_.filePath(QStringLiteral("elsewhere"));
        QVERIFY(test::writeFile(target, "not the record"));
        QVERIFY(QFile::link(target, record.path()));
        QVERIFY(!protect::writeFileAtomically(record.path(), "{}"));
        QVERIFY(QFileInfo(record.path()).isSymLink());
        QCOMPARE(test::readWholeFile(target), QByteArray("not the record"));
        QFile::remove(record.path());
    }

    // Only what this program writes is read: anything else is refused whole (never dropped and
    // written over), and can be moved aside, private, without replacing what is there already.
    void aRecordIsReadOnlyInFull_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("attempts"); // -1: unreadable
        const QString fields = QStringLiteral("\"device\":\"1\",\"inode\":\"2\",\"size\":\"3\","
                                              "\"modifiedNs\":\"4\",\"changedNs\":\"5\"");
        QTest::newRow("ours") << "{\"path\":\"/x/.zelvora-erasing-1\"," + fields +
                                     ",\"attempts\":2}"
                              << 2;
        QTest::newRow("more attempts than given")
            << "{\"path\":\"/x/.zelvora-erasing-1\"," + fields + ",\"attempts\":99}" << 5;
        QTest::newRow("a field missing") << "{\"path\":\"/x/.zelvora-erasing-1\"}" << -1;
        QTest::newRow("a relative path")
            << "{\"path\":\"x/.zelvora-erasing-1\"," + fields + ",\"attempts\":0}" << -1;
        QTest::newRow("not an erasing name")
            << "{\"path\":\"/x/report.pdf\"," + fields + ",\"attempts\":0}" << -1;
    }
    void aRecordIsReadOnlyInFull() {
        QFETCH(QString, entry);
        QFETCH(int, attempts);
        const protect::OriginalEraseRecord record(data());
        const QByteArray bytes = "{\"version\":1,\"erases\":[" + entry.toUtf8() + "]}";
        QVERIFY(test::writeFile(record.path(), bytes));
        const auto read = record.entries();
        if (attempts >= 0) {
            QVERIFY(read && read->size() == 1);
            QCOMPARE(read->first().attempts, attempts);
            QFile::remove(record.path());
            return;
        }
        QVERIFY(!read);
        const std::optional<platform::FileState> state = platform::stateOfPath(original());
        QVERIFY(!record.add(protect::PendingOriginalErase{
            folder() + QStringLiteral("/.zelvora-erasing-2"), *state, 0, {}, {}}));
        QVERIFY(!record.remove(QStringLiteral("/x/.zelvora-erasing-1")));
        QCOMPARE(test::readWholeFile(record.path()), bytes);

        const QString aside = data() + QLatin1Char('/') + record.unreadableName();
        QCOMPARE(record.moveAside(), aside);
        QCOMPARE(test::readWholeFile(aside), bytes);
        QCOMPARE(test::modeOf(aside), 0600);
        QVERIFY(record.entries() && record.entries()->isEmpty());
        // A second one does not replace the first.
        QVERIFY(test::writeFile(record.path(), "second"));
        const QString second = record.moveAside();
        QVERIFY(!second.isEmpty() && second != aside);
        QCOMPARE(test::readWholeFile(aside), bytes);
        QCOMPARE(test::readWholeFile(second), QByteArray("second"));
        QFile::remove(aside);
        QFile::remove(second);
    }
};

QTEST_GUILESS_MAIN(TestOriginalEraseRecord)
#include "tst_originaleraserecord.moc"
