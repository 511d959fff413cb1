// Files going into and out of the vault while the world around them changes: a source saved
// over, rewritten, cut or grown while it is read; an original changed or replaced before or
// while it is erased; an export over a file of the user's that stops, fails or finds no space.

#include "crypto/AeadCipher.h"
#include "protect/FileProtection.h"
#include "support/TestSupport.h"
#include "support/TmpfsMounts.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvex;
using vault::TransferError;
using vault::TransferProgress;
using vault::TransferStep;

namespace {

const qint64 kPiece = vault::kTransferChunkBytes;

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          size / qsizetype(sizeof(quint32)));
    return bytes;
}

// A file the user saved an hour ago: what the import then sees changing is the change under
// test, whatever the file system's timestamp granularity.
bool writeOldFile(const QString& path, const QByteArray& bytes) {
    if (!test::writeFile(path, bytes))
        return false;
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// An editor's atomic save: a new file written beside the path and renamed over it.
bool saveAtomically(const QString& path, const QByteArray& bytes) {
    const QString aside = path + QStringLiteral(".new");
    return test::writeFile(aside, bytes) &&
           ::rename(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData()) == 0;
}

bool resizeFile(const QString& path, qint64 size) {
    return ::truncate(QFile::encodeName(path).constData(), size) == 0;
}

// Calls change once, at the first progress report of step after a piece is done.
void changeDuring(TransferProgress& progress, TransferStep step, std::function<void()> change) {
    auto done = std::make_shared<bool>(false);
    progress.setObserver([=](const TransferProgress& now) {
        if (!*done && now.step() == step && now.done() > 0) {
            *done = true;
            change();
        }
    });
}

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

class FilesInAndOutTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString folder_; // what the user's files live in
    test::TmpfsMounts mounts_;

    std::unique_ptr<vault::VaultContainer> create() {
        return vault::VaultContainer::create(
            std::make_unique<vault::FileBlockStore>(dir_->filePath(QStringLiteral("vault.kvxs"))),
            crypto::SecureBuffer::copyOf("0123456789abcdef0123456789abcdef", 32),
            QStringLiteral("machine"));
    }
    QString path(const QString& name) const { return folder_ + QLatin1Char('/') + name; }
    static QStringList names(const vault::VaultContainer& vault) {
        QStringList list;
        for (const vault::EntrySummary& entry : vault.listEntries())
            list.append(entry.name);
        return list;
    }
    static QByteArray content(vault::VaultContainer& vault, const QString& name) {
        const auto bytes = vault.readFile(name);
        return bytes ? test::bytesOf(*bytes) : QByteArray();
    }

private slots:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        folder_ = dir_->filePath(QStringLiteral("documents"));
        QVERIFY(QDir().mkpath(folder_));
    }
    void cleanup() {
        mounts_.unmountAll();
        dir_.reset();
    }

    // The source changes after its first piece was read. The vault then holds nothing new, the
    // file on disk is the version that stays (never erased), and an unchanged file is stored
    // and erased as before.
    void anImportStoresOnlyWhatStaysOnDisk_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("imported");
        QTest::newRow("untouched") << QString() << true;
        QTest::newRow("atomic save by rename") << QStringLiteral("save") << false;
        QTest::newRow("same-size rewrite in place") << QStringLiteral("rewrite") << false;
        QTest::newRow("overwrite of a piece already read") << QStringLiteral("patch") << false;
        QTest::newRow("truncation") << QStringLiteral("truncate") << false;
        QTest::newRow("growth") << QStringLiteral("grow") << false;
    }
    void anImportStoresOnlyWhatStaysOnDisk() {
        QFETCH(QString, change);
        QFETCH(bool, imported);
        const QString source = path(QStringLiteral("report.bin"));
        const QByteArray original = randomBytes(2 * kPiece + 4096);
        QVERIFY(writeOldFile(source, original));
        const QByteArray newer = randomBytes(original.size());

        auto vault = create();
        QVERIFY(vault);
        const quint64 generation = vault->generationCounter();
        TransferProgress progress;
        changeDuring(progress, TransferStep::Encrypting, [&] {
            if (change == QLatin1String("save"))
                QVERIFY(saveAtomically(source, newer));
            else if (change == QLatin1String("rewrite"))
                QVERIFY(test::patchFile(source, 0, newer));
            else if (change == QLatin1String("patch"))
                QVERIFY(test::patchFile(source, 100, QByteArray("edited")));
            else if (change == QLatin1String("truncate"))
                QVERIFY(resizeFile(source, kPiece + 10));
            else if (change == QLatin1String("grow"))
                QVERIFY(resizeFile(source, original.size() + 10));
        });
        const QByteArray onDiskAfter = [&] {
            const bool stored = vault->importFile(source, QStringLiteral("report.bin"), &progress);
            if (stored != imported)
                qWarning("import: %d, error %d", stored, int(vault->lastTransferError()));
            return test::readWholeFile(source);
        }();

        if (!imported) {
            QCOMPARE(vault->lastTransferError(), TransferError::SourceChanged);
            QVERIFY(names(*vault).isEmpty());
            QCOMPARE(vault->generationCounter(), generation);
            QVERIFY(!vault->importedSource());
            // Nothing is erased: the changed file stays as its writer left it.
            QVERIFY(QFile::exists(source));
            QCOMPARE(test::readWholeFile(source), onDiskAfter);
            return;
        }
        QCOMPARE(names(*vault), QStringList{QStringLiteral("report.bin")});
        QCOMPARE(content(*vault, QStringLiteral("report.bin")), original);
        QVERIFY(vault->importedSource());
        QCOMPARE(protect::eraseImportedOriginal(source, *vault->importedSource()),
                 protect::EraseOutcome::Erased);
        QVERIFY(!QFile::exists(source));
        QCOMPARE(entriesOf(folder_), QStringList());
    }

    // Between the import and its erase, or during the erase, another version takes the path:
    // that file is never erased, and the vault keeps the version it read.
    void theEraseRemovesOnlyTheFileImported_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("newerKept");
        using protect::EraseOutcome;
        QTest::newRow("saved over before the erase")
            << QStringLiteral("save") << int(EraseOutcome::Changed) << true;
        QTest::newRow("written in place before the erase")
            << QStringLiteral("rewrite") << int(EraseOutcome::Changed) << true;
        QTest::newRow("moved away before the erase")
            << QStringLiteral("move") << int(EraseOutcome::Changed) << false;
        // The old file is overwritten through the erase's own descriptor and no folder names it
        // any more; the new one at the path is the user's.
        QTest::newRow("saved over during the overwrite")
            << QStringLiteral("save while erasing") << int(EraseOutcome::Erased) << true;
    }
    void theEraseRemovesOnlyTheFileImported() {
        QFETCH(QString, change);
        QFETCH(int, outcome);
        QFETCH(bool, newerKept);
        const QString source = path(QStringLiteral("notes.txt"));
        const QByteArray original = randomBytes(256 * 1024);
        const QByteArray newer("the version saved afterwards");
        QVERIFY(writeOldFile(source, original));
        auto vault = create();
        QVERIFY(vault->importFile(source, QStringLiteral("notes.txt")));
        const platform::FileState imported = *vault->importedSource();

        TransferProgress progress;
        if (change == QLatin1String("save"))
            QVERIFY(saveAtomically(source, newer));
        else if (change == QLatin1String("rewrite"))
            QVERIFY(test::writeFile(source, newer));
        else if (change == QLatin1String("move"))
            QVERIFY(QFile::rename(source, path(QStringLiteral("moved.txt"))));
        else
            changeDuring(progress, TransferStep::Erasing,
                         [&] { QVERIFY(saveAtomically(source, newer)); });

        QCOMPARE(int(protect::eraseImportedOriginal(source, imported, &progress)), outcome);
        if (newerKept)
            QCOMPARE(test::readWholeFile(source), newer);
        if (change == QLatin1String("move"))
            QCOMPARE(test::readWholeFile(path(QStringLiteral("moved.txt"))), original);
        QCOMPARE(content(*vault, QStringLiteral("notes.txt")), original);
        // Nothing is left under a name the user did not choose.
        for (const QString& entry : entriesOf(folder_))
            QVERIFY2(entry == QLatin1String("notes.txt") || entry == QLatin1String("moved.txt"),
                     qPrintable(entry));
    }

    // An export over a file of the user's that does not finish leaves that file byte for byte
    // as it was, and nothing beside it; one that finishes replaces it whole and privately.
    void anExportReplacesAFileOnlyWhenWhole_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("target");
        const QString name = QStringLiteral("data.bin");
        QTest::newRow("finished") << QString() << name;
        // The longest name a folder takes: the copy aside must not need a longer one.
        QTest::newRow("finished, longest name") << QString() << QString(255, QLatin1Char('n'));
        QTest::newRow("stopped after a piece") << QStringLiteral("stop") << name;
        QTest::newRow("damaged record") << QStringLiteral("damage") << name;
    }
    void anExportReplacesAFileOnlyWhenWhole() {
        QFETCH(QString, failure);
        QFETCH(QString, target);
        const QByteArray stored = randomBytes(2 * kPiece + 123);
        const QString source = path(QStringLiteral("in.bin"));
        QVERIFY(test::writeFile(source, stored));
        auto vault = create();
        QVERIFY(vault->importFile(source, QStringLiteral("data.bin")));
        QVERIFY(QFile::remove(source));
        const QByteArray before("the user's earlier file, which must survive a failed export");
        QVERIFY(test::writeFile(path(target), before));
        QVERIFY(test::setMode(path(target), 0644));

        TransferProgress progress;
        if (failure == QLatin1String("stop"))
            changeDuring(progress, TransferStep::Decrypting, [&] { progress.requestStop(); });
        if (failure == QLatin1String("damage")) {
            // The last piece of ciphertext: everything before it is written out before the tag
            // refuses it.
            const QString vaultPath = dir_->filePath(QStringLiteral("vault.kvxs"));
            QVERIFY(test::flipByte(vaultPath, QFileInfo(vaultPath).size() - 100));
        }
        const bool exported =
            vault->exportFile(QStringLiteral("data.bin"), path(target), &progress);
        QCOMPARE(exported, failure.isEmpty());
        QCOMPARE(entriesOf(folder_), QStringList{target});
        if (failure.isEmpty()) {
            QCOMPARE(test::readWholeFile(path(target)), stored);
            QCOMPARE(test::modeOf(path(target)), 0600);
            return;
        }
        QCOMPARE(vault->lastTransferError(), failure == QLatin1String("stop")
                                                 ? TransferError::Cancelled
                                                 : TransferError::Failed);
        QCOMPARE(test::readWholeFile(path(target)), before);
        QCOMPARE(test::modeOf(path(target)), 0644);
    }

    // On a full file system the export says so and the file already there is untouched; with
    // room it goes through.
    void anExportToAFullDiskSaysSoAndKeepsTheOldFile() {
        const QString small = dir_->filePath(QStringLiteral("small"));
        QString why;
        if (!mounts_.mount(small, QStringLiteral("1m"), &why))
            QSKIP(qPrintable(why));
        const QByteArray stored = randomBytes(3 * 1024 * 1024);
        const QString source = path(QStringLiteral("in.bin"));
        QVERIFY(test::writeFile(source, stored));
        auto vault = create();
        QVERIFY(vault->importFile(source, QStringLiteral("big.bin")));
        const QString target = small + QStringLiteral("/big.bin");
        const QByteArray before = randomBytes(512 * 1024);
        QVERIFY(test::writeFile(target, before));

        QVERIFY(!vault->exportFile(QStringLiteral("big.bin"), target));
        QCOMPARE(vault->lastTransferError(), TransferError::DiskFull);
        QCOMPARE(test::readWholeFile(target), before);
        QCOMPARE(entriesOf(small), QStringList{QStringLiteral("big.bin")});

        QVERIFY(QFile::remove(target));
        QVERIFY(test::writeFile(source, QByteArray(1000, 'x')));
        QVERIFY(vault->importFile(source, QStringLiteral("small.bin")));
        QVERIFY(vault->exportFile(QStringLiteral("small.bin"), target));
        QCOMPARE(test::readWholeFile(target), QByteArray(1000, 'x'));
    }

    // The index fills up (long names fill it fastest): the import that no longer fits says so
    // in its own words, and the vault keeps every file it had.
    void aFullIndexIsToldAsSuch() {
        auto vault = create();
        const QString source = path(QStringLiteral("tiny.txt"));
        int stored = 0;
        for (;; ++stored) {
            QVERIFY(test::writeFile(source, "tiny"));
            const QString name = QString(100000, QLatin1Char('n')) + QString::number(stored);
            if (!vault->importFile(source, name))
                break;
            QVERIFY(stored < 20);
        }
        QVERIFY(stored > 0);
        QCOMPARE(vault->lastTransferError(), TransferError::VaultFull);
        QCOMPARE(vault->listEntries().size(), stored);
        QVERIFY(QFile::exists(source));
    }
};

QTEST_GUILESS_MAIN(FilesInAndOutTest)
#include "tst_filesinandout.moc"
