/*
 * Exercises the start-up work in app::DeferredOperations against real files, tmpfs mounts and loop
 * disks. It covers moving the container, deleting a container or raw-disk vault together with its
 * account, confirming a deletion by password, and the progress and password dialogs. QtTest runs
 * init before each test slot, giving it a fresh canonical temporary folder and a data folder whose
 * storage.dat already exists; the fake sealed-key and user-data services are installed once for
 * the whole run. A test writes pending state through storage(), makes one apply call per simulated
 * start with a RecordingPrompts that records what is shown and supplies queued answers, then
 * rereads storage.dat through a new handle and inspects the disk. Tests that need a tmpfs or a
 * loop device skip when the environment cannot provide one.
 */
#include "RecordingPrompts.h"
#include "app/DeferredOperations.h"
#include "core/AuthManager.h"
#include "core/LockoutTracker.h"
#include "core/StorageConfigFile.h"
#include "crypto/AeadCipher.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/MarkerKey.h"
#include "protect/RollbackGuard.h"
#include "rawstore/PhysicalDisks.h"
#include "support/LoopDisk.h"
#include "support/ManualClock.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "support/TmpfsMounts.h"
#include "vault/FileBlockStore.h"
#include "vault/RawBlockStore.h"
#include "vault/VaultContainer.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvex;
using test::RecordingPrompts;

namespace {

// Passed to every StorageConfigFile handle, to openStorageConfig and to VaultContainer::create, so
// all of them agree on one machine name.
const QString kMachine = QStringLiteral("machine-under-test");
// Used both to create the test account and as the correct answer in the password prompts.
const std::string kPassword = "Correct-Horse-9-Battery";

// The files an account deletion must remove, planted by plantAccount together with
// kTransitionFiles. A finished raw deletion expects every one of them gone; a deletion that erases
// nothing expects the folder listing unchanged.
const QStringList kAccountFiles = {QStringLiteral("identity.dat"),
                                   QStringLiteral("identity.dat.oldcopy"),
                                   QStringLiteral("identity.dat.key"),
                                   QStringLiteral("identity.dat.key.entropy"),
                                   QStringLiteral("identity.dat.lockout"),
                                   QStringLiteral("identity.dat.lockout.key"),
                                   QStringLiteral("identity.dat.lockout.key.entropy"),
                                   QStringLiteral("twofactor.dat"),
                                   QStringLiteral("twofactor.dat.key"),
                                   QStringLiteral("twofactor.dat.key.entropy")};
const QStringList kTransitionFiles = {QStringLiteral("identity.dat.transition"),
                                      QStringLiteral("identity.dat.transition.key"),
                                      QStringLiteral("identity.dat.transition.key.entropy"),
                                      QStringLiteral("twofactor.dat.transition"),
                                      QStringLiteral("twofactor.dat.transition.key"),
                                      QStringLiteral("twofactor.dat.transition.key.entropy")};

// Converts to the local 8-bit file name encoding that the POSIX calls below take.
QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// Uses lstat, so a symbolic link is described itself rather than its target. The struct starts
// zeroed, and the inode and device numbers it returns are compared across a move.
struct stat statOf(const QString& path) {
    struct stat info {};
    ::lstat(nativePath(path).constData(), &info);
    return info;
}

// Bytes that pass for a vault file where only the magic is looked at.
QByteArray fakeVault(int size) {
    // The eight-byte magic comes first. Each further byte is (current size * 31) % 251, so index 8
    // holds 248 and index 9 holds 279 % 251 = 28, giving a deterministic pattern that later checks
    // can search for.
    QByteArray bytes("KVXSVLT1");
    while (bytes.size() < size)
        bytes.append(char(bytes.size() * 31 % 251));
    return bytes;
}

// The exact warning expected once a move has failed five starts in a row, with the test row's
// reason placed at %1.
QString relocationFailure(const QString& reason) {
    return QStringLiteral(
               "Zelvora could not move the vault to its new location after 5 attempts (%1). It has "
               "been left at its original location; please move it manually or try changing the "
               "location again in Configure.")
        .arg(reason);
}

// Lists regular and hidden files only, sorted so that before-and-after comparisons do not depend
// on directory order.
QStringList namesIn(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    return names;
}

} // namespace

// Each slot drives one deferred operation through the app functions and checks both the prompts
// and what is left on disk and in storage.dat.
class DeferredOperationsTest : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that init makes a new temporary folder for every test and cleanup deletes
    // it.
    std::unique_ptr<QTemporaryDir> dir_;
    QString root_;   // canonical temporary folder of the test
    QString folder_; // the data folder
    // Every tmpfs a test mounts under root_; cleanup unmounts them all.
    test::TmpfsMounts mounts_;
    // Fake services handed to protect::setLocalProtectionServices for the whole run; their mode is
    // reset in init.
    test::FakeSealedKeyStore tpm_;
    test::FakeUserDataProtection user_;

    QString path(const QString& name) const { return root_ + QLatin1Char('/') + name; }
    // Each call builds a new handle on storage.dat. Checks made after an operation therefore read
    // what reached the file, not the handle the operation used.
    core::StorageConfigFile storage() const {
        return core::StorageConfigFile(folder_ + QStringLiteral("/storage.dat"), kMachine, 0);
    }
    // The generation record that protect::checkAndAdvance writes and protect::highestGeneration
    // reads, passed to the deletion functions.
    QString generationPath() const { return folder_ + QStringLiteral("/vault_generation.dat"); }

    // Starts from the current settings and records a move of the file at from into toFolder, with
    // a given count of earlier attempts. The file is expected at toFolder/vault.kvxs whatever its
    // old name was.
    bool scheduleMove(const QString& from, const QString& toFolder, int attempts = 0) {
        core::ContainerSettings settings = storage().containerSettings();
        settings.overrideDirectory = toFolder;
        settings.pendingMigrateFromPath = from;
        settings.pendingMigrateAttempts = attempts;
        return storage().setContainerSettings(settings);
    }
    bool mountTmpfs(const QString& folder, const QString& size, QString* why) {
        return mounts_.mount(folder, size, why);
    }
    // After this, nothing under the mount can be written, overwritten or unlinked, which is how
    // erase and removal failures are produced.
    static bool remountReadOnly(const QString& folder) {
        return test::TmpfsMounts::remountReadOnly(folder);
    }
    // Runs the pending container deletion through one handle, which it may rebind; the handle
    // is returned for reading storage.dat afterwards.
    core::StorageConfigFile applyDelete(RecordingPrompts& prompts) {
        core::StorageConfigFile handle = storage();
        app::applyPendingContainerDelete(handle, folder_, generationPath(), prompts);
        return handle;
    }
    // Each file's content is its own name, so a file swapped for another or left half-written
    // would show up in the comparisons.
    void plantAccount() {
        for (const QString& name : kAccountFiles + kTransitionFiles)
            QVERIFY(test::writeFile(folder_ + QLatin1Char('/') + name, name.toUtf8()));
    }

private Q_SLOTS:
    // The fakes are members of this object, so they are installed for the run and detached in
    // cleanupTestCase before the object goes.
    void initTestCase() { protect::setLocalProtectionServices(&tpm_, &user_); }
    void cleanupTestCase() { protect::setLocalProtectionServices(nullptr, nullptr); }

    void init() {
        // Reset every test so that a mode set by one test cannot leak into the next.
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        // Canonical, so that the paths built from root_ contain no link of their own; the link
        // test's deliberate link is then the only one on its path.
        root_ = QFileInfo(dir_->path()).canonicalFilePath();
        folder_ = path(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(folder_));
        QVERIFY(storage().setMaxVaultSizeBytes(0)); // storage.dat exists from here on
    }
    void cleanup() {
        // Unmounts before the temporary folder is deleted, since a folder still used as a mount
        // point cannot be removed.
        mounts_.unmountAll();
        dir_.reset();
    }

    // --- moving the container -------------------------------------------------------------

    void aMoveWhoseSourceIsGoneIsClearedSilently() {
        // The source names nothing on disk and three earlier attempts are recorded. The migration
        // must clear both fields, count no fourth attempt and show nothing.
        QVERIFY(scheduleMove(path(QStringLiteral("gone.kvxs")), path(QStringLiteral("new")), 3));
        RecordingPrompts prompts;
        app::applyPendingContainerMigration(storage(), folder_, prompts);
        QVERIFY(prompts.shown.isEmpty());
        QCOMPARE(storage().containerSettings().pendingMigrateFromPath, QString());
        QCOMPARE(storage().containerSettings().pendingMigrateAttempts, 0);
    }

    void aMoveOnOneFileSystemRenames() {
        const QString source = path(QStringLiteral("old/vault.kvxs"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("old"))));
        QVERIFY(test::writeFile(source, fakeVault(300000)));
        // Taken before the move and compared with the destination afterwards: a rename keeps the
        // inode, a copy would get a new one.
        const ino_t inode = statOf(source).st_ino;
        // new/deeper does not exist yet, so both levels are made by the migration before the file
        // arrives as new/deeper/vault.kvxs.
        QVERIFY(scheduleMove(source, path(QStringLiteral("new/deeper"))));

        RecordingPrompts prompts;
        app::applyPendingContainerMigration(storage(), folder_, prompts);

        const QString destination = path(QStringLiteral("new/deeper/vault.kvxs"));
        QVERIFY(prompts.shown.isEmpty());
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(test::readWholeFile(destination), fakeVault(300000));
        QCOMPARE(statOf(destination).st_ino, inode); // the same file, not a copy
        QCOMPARE(storage().containerSettings().pendingMigrateFromPath, QString());
    }

    void aMoveBackToWhereTheVaultIsIsDone() {
        const QString source = path(QStringLiteral("vaults/vault.kvxs"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("vaults"))));
        QVERIFY(test::writeFile(source, fakeVault(1000)));
        // The override folder is the one the vault already lives in, so there is nothing to move.
        // The request is still cleared and the bytes stay where they are.
        QVERIFY(scheduleMove(source, path(QStringLiteral("vaults"))));

        RecordingPrompts prompts;
        app::applyPendingContainerMigration(storage(), folder_, prompts);
        QVERIFY(prompts.shown.isEmpty());
        QCOMPARE(test::readWholeFile(source), fakeVault(1000));
        QCOMPARE(storage().containerSettings().pendingMigrateFromPath, QString());
    }

    // A vault waiting to be deleted is not moved away from where the deletion will look.
    void aVaultToBeDeletedIsNotMoved() {
        const QString source = path(QStringLiteral("old/vault.kvxs"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("old"))));
        QVERIFY(test::writeFile(source, fakeVault(1000)));
        QVERIFY(scheduleMove(source, path(QStringLiteral("new"))));
        // A deletion pending for the same path takes precedence over the move.
        QVERIFY(storage().setPendingDeletePath(source));

        RecordingPrompts prompts;
        app::applyPendingContainerMigration(storage(), folder_, prompts);
        QVERIFY(prompts.shown.isEmpty());
        QCOMPARE(test::readWholeFile(source), fakeVault(1000));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("new/vault.kvxs"))));
        // The move request is left in place rather than cleared.
        QCOMPARE(storage().containerSettings().pendingMigrateFromPath, source);
    }

    void aBlockedMoveGivesUpOnTheFifthStart_data() {
        // Three obstacles: the first gives one reason, while the two folder rows share another.
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a file at the destination")
            << QStringLiteral("file")
            << QStringLiteral("the destination already has a file at that path");
        QTest::newRow("destination folder reached through a link")
            << QStringLiteral("link")
            << QStringLiteral("the destination folder could not be verified");
        QTest::newRow("destination folder below a file")
            << QStringLiteral("below a file")
            << QStringLiteral("the destination folder could not be verified");
    }

    void aBlockedMoveGivesUpOnTheFifthStart() {
        QFETCH(QString, obstacle);
        QFETCH(QString, reason);
        const QString source = path(QStringLiteral("old.kvxs"));
        QVERIFY(test::writeFile(source, fakeVault(5000)));
        QString target = path(QStringLiteral("new"));
        if (obstacle == QLatin1String("file")) {
            QVERIFY(QDir().mkpath(target));
            // The destination name is vault.kvxs even though the source is old.kvxs, so this other
            // file blocks the move and must survive it.
            QVERIFY(test::writeFile(target + QStringLiteral("/vault.kvxs"), "someone else's"));
        } else if (obstacle == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(path(QStringLiteral("real"))));
            // The target lies below link, a symbolic link to real; the final check confirms that
            // nothing was made under real/new.
            QVERIFY(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("link"))));
            target = path(QStringLiteral("link/new"));
        } else {
            // plain is a regular file, so no folder can exist at plain/new.
            QVERIFY(test::writeFile(path(QStringLiteral("plain")), "a file"));
            target = path(QStringLiteral("plain/new"));
        }
        QVERIFY(scheduleMove(source, target));

        // Each pass stands for one start. Starts one to four only count an attempt, so after start
        // 3 the counter reads 3 and the source is still pending; the fifth start warns once and
        // clears the request.
        for (int start = 1; start <= 5; ++start) {
            RecordingPrompts prompts;
            app::applyPendingContainerMigration(storage(), folder_, prompts);
            const core::ContainerSettings settings = storage().containerSettings();
            // Meanwhile the vault is used where it is, and once the move is given up the
            // configuration points there again, so that it opens and can be moved anew.
            QCOMPARE(core::currentContainerPath(settings, folder_), source);
            if (start < 5) {
                QVERIFY(prompts.shown.isEmpty());
                QCOMPARE(settings.pendingMigrateAttempts, start);
                QCOMPARE(settings.pendingMigrateFromPath, source);
            } else {
                QCOMPARE(prompts.shown.size(), 1);
                QCOMPARE(prompts.shown[0].kind, QStringLiteral("warning"));
                QCOMPARE(prompts.shown[0].title, QStringLiteral("Vault Relocation Failed"));
                QCOMPARE(prompts.shown[0].text, relocationFailure(reason));
                QCOMPARE(settings.pendingMigrateAttempts, 0);
                QCOMPARE(settings.pendingMigrateFromPath, QString());
                // Once the move is given up, resolving the vault path also leads back to the
                // source.
                QCOMPARE(storage().resolveVaultPath(folder_), source);
            }
        }
        QCOMPARE(test::readWholeFile(source), fakeVault(5000));
        if (obstacle == QLatin1String("file"))
            QCOMPARE(test::readWholeFile(target + QStringLiteral("/vault.kvxs")),
                     QByteArray("someone else's"));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("real/new"))));
    }

    void aMoveAcrossFileSystemsCopiesThenErasesTheSource() {
        QString why;
        // Tests that need a tmpfs skip with the reason mounts_ gives when it cannot mount one.
        if (!mountTmpfs(path(QStringLiteral("other")), QStringLiteral("4m"), &why))
            QSKIP(qPrintable(why));
        const QString source = path(QStringLiteral("vault.kvxs"));
        // A 1 MiB vault fits easily in the 4 MiB tmpfs, so the only difference from a rename is
        // the change of file system.
        QVERIFY(test::writeFile(source, fakeVault(1 << 20)));
        QVERIFY(scheduleMove(source, path(QStringLiteral("other/vaults"))));
        // Still open here after the name is gone, to show what became of the old bytes.
        QFile oldBytes(source);
        QVERIFY(oldBytes.open(QIODevice::ReadOnly));

        RecordingPrompts prompts;
        app::applyPendingContainerMigration(storage(), folder_, prompts);

        const QString destination = path(QStringLiteral("other/vaults/vault.kvxs"));
        // Different device numbers prove that the destination is on another file system, where a
        // rename cannot work.
        QVERIFY(statOf(destination).st_dev != statOf(root_).st_dev);
        QVERIFY(prompts.shown.isEmpty());
        QVERIFY(!QFileInfo::exists(source));
        const QByteArray left = oldBytes.readAll();
        QCOMPARE(left.size(), 1 << 20);
        // Read through the handle opened before the move, the old inode still holds its full 1
        // MiB. The 64 pattern bytes starting at offset 4096 must not appear in it, which holds
        // only if the content was overwritten before the name was removed.
        QVERIFY2(!left.contains(fakeVault(1 << 20).mid(4096, 64)),
                 "the old copy was deleted, not erased");
        QCOMPARE(test::readWholeFile(destination), fakeVault(1 << 20));
        QCOMPARE(storage().containerSettings().pendingMigrateFromPath, QString());
        QCOMPARE(storage().containerSettings().pendingMigrateAttempts, 0);
    }

    void aCopyThatDoesNotFitIsErasedAndRetried() {
        QString why;
        // A 64 KiB tmpfs cannot hold the 512 KiB vault, so the copy runs out of space part-way.
        if (!mountTmpfs(path(QStringLiteral("small")), QStringLiteral("64k"), &why))
            QSKIP(qPrintable(why));
        const QString source = path(QStringLiteral("vault.kvxs"));
        QVERIFY(test::writeFile(source, fakeVault(512 * 1024)));
        QVERIFY(scheduleMove(source, path(QStringLiteral("small"))));

        RecordingPrompts prompts;
        app::applyPendingContainerMigration(storage(), folder_, prompts);

        QVERIFY(prompts.shown.isEmpty());
        QCOMPARE(test::readWholeFile(source), fakeVault(512 * 1024));
        QCOMPARE(namesIn(path(QStringLiteral("small"))), QStringList()); // the short copy is gone
        // The request survives with one attempt counted; the source is untouched and the partial
        // copy has been removed.
        QCOMPARE(storage().containerSettings().pendingMigrateFromPath, source);
        QCOMPARE(storage().containerSettings().pendingMigrateAttempts, 1);
    }

    void anOriginalThatCannotBeErasedIsReportedAndTheMoveStands() {
        QString why;
        if (!mountTmpfs(path(QStringLiteral("readonly")), QStringLiteral("4m"), &why))
            QSKIP(qPrintable(why));
        const QString source = path(QStringLiteral("readonly/vault.kvxs"));
        QVERIFY(test::writeFile(source, fakeVault(100000)));
        // After the remount the original cannot be erased or unlinked, while the destination under
        // root_ stays writable.
        QVERIFY(remountReadOnly(path(QStringLiteral("readonly"))));
        QVERIFY(scheduleMove(source, path(QStringLiteral("new"))));

        RecordingPrompts prompts;
        app::applyPendingContainerMigration(storage(), folder_, prompts);

        QCOMPARE(prompts.shown.size(), 1);
        QCOMPARE(prompts.shown[0].kind, QStringLiteral("information"));
        QCOMPARE(prompts.shown[0].title, QStringLiteral("Vault Moved"));
        // Only the start of the message is fixed here; the text after "could not" is left free.
        QVERIFY(prompts.shown[0].text.startsWith(
            QStringLiteral("The vault was copied to its new location, but the original file at "
                           "\"%1\" could not")
                .arg(source)));
        QCOMPARE(test::readWholeFile(path(QStringLiteral("new/vault.kvxs"))), fakeVault(100000));
        QCOMPARE(test::readWholeFile(source), fakeVault(100000));
        // The vault now lives at the destination, so the request counts as done and is cleared
        // even though the original remains.
        QCOMPARE(storage().containerSettings().pendingMigrateFromPath, QString());
    }

    // --- deleting the container -----------------------------------------------------------

    void aPendingDeleteOfSomethingElseErasesNothing_data() {
        // In each row the path due for deletion is not a vault file: it is absent, a plain file
        // without the magic, or a symbolic link to a real vault elsewhere.
        QTest::addColumn<QString>("kind");
        QTest::newRow("nothing at the path") << QStringLiteral("missing");
        QTest::newRow("a file that is not a vault") << QStringLiteral("other");
        QTest::newRow("a link to a vault") << QStringLiteral("link");
    }

    void aPendingDeleteOfSomethingElseErasesNothing() {
        QFETCH(QString, kind);
        plantAccount();
        const QString target = path(QStringLiteral("elsewhere.kvxs"));
        const QString pending = path(QStringLiteral("vault.kvxs"));
        // The real vault sits beside the pending path; it must come through unchanged, including
        // when the pending path is a link to it.
        QVERIFY(test::writeFile(target, fakeVault(4096)));
        if (kind == QLatin1String("other"))
            QVERIFY(test::writeFile(pending, "my tax return"));
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(target, pending));
        QVERIFY(storage().setPendingDeletePath(pending));
        // Snapshot of the data folder, compared afterwards: a deletion that erases nothing must
        // leave the account alone as well.
        const QStringList accountBefore = namesIn(folder_);

        RecordingPrompts prompts;
        applyDelete(prompts);

        QVERIFY(prompts.shown.isEmpty());
        // The request is dropped silently rather than retried or reported.
        QCOMPARE(storage().pendingDeletePath(), QString());
        QCOMPARE(test::readWholeFile(target), fakeVault(4096));
        if (kind == QLatin1String("other"))
            QCOMPARE(test::readWholeFile(pending), QByteArray("my tax return"));
        QCOMPARE(namesIn(folder_), accountBefore);
    }

    void aCompletedDeleteErasesTheVaultTheAccountAndItsGeneration() {
        const QString vaultPath = path(QStringLiteral("vault.kvxs"));
        QString vaultId;
        {
            // Scoped so that the vault and its block store are closed before the deletion runs.
            auto vault =
                vault::VaultContainer::create(std::make_unique<vault::FileBlockStore>(vaultPath),
                                              crypto::AeadCipher::generateKey(), kMachine);
            QVERIFY(vault);
            vaultId = vault->vaultId();
        }
        const QString otherVault = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Two vaults are recorded, this one at generation 9 and another at 4, so the highest is 9
        // now and must fall to 4 once this vault's entry is gone.
        QVERIFY(protect::checkAndAdvance(generationPath(), vaultId, 9, true));
        QVERIFY(protect::checkAndAdvance(generationPath(), otherVault, 4, true));
        QCOMPARE(protect::highestGeneration(generationPath()), quint64(9));
        plantAccount();
        // A data-folder file outside both account lists, expected to survive the deletion.
        QVERIFY(test::writeFile(folder_ + QStringLiteral("/idlelock.dat"), "kept"));
        QVERIFY(storage().setBoundVaultId(vaultId));
        QVERIFY(storage().setPendingDeletePath(vaultPath));
        // Two earlier attempts are recorded; after a successful deletion the next start must read
        // zero.
        QVERIFY(storage().setPendingDeleteAttempts(2));
        // The expected listing afterwards: everything now present except the account and
        // transition files.
        QStringList kept = namesIn(folder_);
        for (const QString& name : kAccountFiles + kTransitionFiles)
            kept.removeOne(name);

        RecordingPrompts prompts;
        const core::StorageConfigFile after = applyDelete(prompts);

        QVERIFY(prompts.shown.isEmpty());
        QVERIFY(!QFileInfo::exists(vaultPath));
        QCOMPARE(namesIn(folder_),
                 kept); // storage, generation record, idle lock and their keys stay
        QCOMPARE(protect::highestGeneration(generationPath()), quint64(4));
        // storage.dat follows the record's highest generation down, so that the next start
        // reads it (and nobody is told it is corrupted).
        QCOMPARE(after.bindingNumber(), quint64(4));
        const core::StorageConfigFile nextStart =
            core::openStorageConfig(after.path(), kMachine, generationPath());
        QVERIFY(!nextStart.isUnreadable());
        QCOMPARE(nextStart.pendingDeletePath(), QString());
        QCOMPARE(nextStart.pendingDeleteAttempts(), 0);
        // The next first run creates a new vault; a binding to the erased one would refuse it.
        QCOMPARE(nextStart.boundVaultId(), QString());
        QVERIFY(!nextStart.boundVaultIdRecorded());
    }

    // The account's kept copy goes even when it cannot be overwritten: left behind with
    // identity.dat gone, the next start would put the deleted account back from it.
    void aDeletedAccountDoesNotComeBackFromItsKeptCopy() {
        plantAccount();
        const QString backup = folder_ + QStringLiteral("/identity.dat.oldcopy");
        // Something that cannot be overwritten, but can be removed.
        QVERIFY(QFile::remove(backup));
        QVERIFY(::mkfifo(nativePath(backup).constData(), 0600) == 0);
        app::eraseAccountLeftovers(folder_);
        // Both checks together rule out a dangling link left behind at the name.
        QVERIFY(!QFileInfo::exists(backup) && !QFileInfo(backup).isSymLink());
        // A new AuthManager on identity.dat shows that no account can be found from what is left.
        core::AuthManager auth(folder_ + QStringLiteral("/identity.dat"));
        QVERIFY(!auth.identityExists());
    }

    // A leftover of a cut-short create is removed at the start of a session, but never while
    // another instance holds its lock: that one may be creating the vault right now.
    void anUnfinishedCreateIsRemovedOnlyWhenNobodyHoldsIt() {
        const QString vaultPath = path(QStringLiteral("vault.kvxs"));
        // 4096 zero bytes at the vault path stand for what a create cut short leaves behind.
        QVERIFY(test::writeFile(vaultPath, QByteArray(4096, '\0')));
        {
            // While this store has the file open, removal with false must leave it in place.
            vault::FileBlockStore other(vaultPath);
            QVERIFY(other.open());
            app::removeInterruptedCreate(vaultPath, false);
            QVERIFY(QFileInfo::exists(vaultPath));
        }
        // With true the file stays even though nobody holds it now; only the later call with false
        // removes it.
        app::removeInterruptedCreate(vaultPath, true);
        QVERIFY(QFileInfo::exists(vaultPath));
        app::removeInterruptedCreate(vaultPath, false);
        QVERIFY(!QFileInfo::exists(vaultPath));
    }

    void anEraseThatKeepsFailingGivesUpOnTheFifthStart() {
        QString why;
        if (!mountTmpfs(path(QStringLiteral("media")), QStringLiteral("1m"), &why))
            QSKIP(qPrintable(why));
        const QString vaultPath = path(QStringLiteral("media/vault.kvxs"));
        QVERIFY(test::writeFile(vaultPath, fakeVault(8192)));
        // The vault can no longer be overwritten or unlinked, so every erase attempt fails.
        QVERIFY(remountReadOnly(path(QStringLiteral("media"))));
        plantAccount();
        const QStringList accountBefore = namesIn(folder_);
        QVERIFY(storage().setPendingDeletePath(vaultPath));

        // Same counting as for moves: starts one to four only record the attempt, and the fifth
        // warns, then clears the path and the counter.
        for (int start = 1; start <= 5; ++start) {
            RecordingPrompts prompts;
            applyDelete(prompts);
            if (start < 5) {
                QVERIFY(prompts.shown.isEmpty());
                QCOMPARE(storage().pendingDeleteAttempts(), start);
                QCOMPARE(storage().pendingDeletePath(), vaultPath);
            } else {
                QCOMPARE(prompts.shown.size(), 1);
                QCOMPARE(prompts.shown[0].kind, QStringLiteral("warning"));
                QCOMPARE(prompts.shown[0].title, QStringLiteral("Vault Deletion Failed"));
                QCOMPARE(
                    prompts.shown[0].text,
                    QStringLiteral(
                        "Zelvora could not securely erase the vault at:\n%1\nafter 5 attempts. It "
                        "has been left in place; please delete it manually, or check that it "
                        "isn't held open by another program or read-only media.")
                        .arg(vaultPath));
                QCOMPARE(storage().pendingDeleteAttempts(), 0);
                QCOMPARE(storage().pendingDeletePath(), QString());
            }
        }
        QCOMPARE(test::readWholeFile(vaultPath), fakeVault(8192));
        QCOMPARE(namesIn(folder_), accountBefore); // the account stays with its vault
    }

    // --- deleting a raw-disk vault --------------------------------------------------------

private:
    // A claim on a loop disk, its marker written under the data folder's marker key and the
    // vault's deletion scheduled, beside an account.
    struct PendingRawDelete {
        // The claim covers 5 MiB to 10 MiB. That is exactly the gap between the two partitions
        // made below: 2048 + 8192 sectors end at 10240 sectors (5 MiB), and the second starts at
        // 20480 sectors (10 MiB).
        rawstore::FreeRegion region{5 * 1048576, 5 * 1048576};
        // The key read from, or first created at, markerKeyPath(folder_): the one the raw deletion
        // finds under the same data folder.
        crypto::SecureBuffer markerKey;
    };
    void scheduleRawDelete(test::LoopDisk& disk, PendingRawDelete& pending) {
        // A 32 MiB GPT disk with two 4 MiB partitions, starting at 1 MiB and at 10 MiB.
        QVERIFY2(disk.create(32 * 1048576, QStringLiteral("label: gpt\nstart=2048, size=8192\n"
                                                          "start=20480, size=8192\n")),
                 qPrintable(disk.lastError()));
        const std::optional<rawstore::DiskInfo> info = disk.diskInfo();
        QVERIFY(info);
        pending.markerKey =
            protect::LocalIntegrityKey::getOrCreateKey(protect::markerKeyPath(folder_));
        QVERIFY(!pending.markerKey.empty());
        // The claim marker goes at the region's start. The payload written 4096 bytes in gives the
        // wipe check something to look for.
        QVERIFY(disk.claim(pending.region, pending.markerKey));
        QVERIFY(disk.write(pending.region.start + 4096, "the vault's bytes"));
        plantAccount();
        // The claim is recorded from the loop disk's own details: number, region start and length,
        // sector size, and the hash of its serial number.
        QVERIFY(storage().setRawDiskClaim({info->diskNumber, pending.region.start,
                                           pending.region.length, info->sectorSize,
                                           rawstore::diskIdentityHash(info->serialNumber)}));
        QVERIFY(storage().setPendingDeleteRawDisk(true));
    }
    // The handle is discarded; tests reread the outcome through storage().
    void applyRawDelete(RecordingPrompts& prompts) {
        core::StorageConfigFile handle = storage();
        app::applyPendingRawDiskDelete(handle, folder_, generationPath(), prompts);
    }
    // The state after a finished or forgotten raw deletion: back to a container backend, flag and
    // counter cleared, a zero-length claim and no account or transition files left.
    void expectRawDeletionFinished() {
        QCOMPARE(storage().backend(), vault::StorageBackend::Container);
        QVERIFY(!storage().pendingDeleteRawDisk());
        QCOMPARE(storage().pendingDeleteAttempts(), 0);
        QCOMPARE(storage().rawDiskClaim().claimedLength, quint64(0));
        for (const QString& name : kAccountFiles + kTransitionFiles)
            QVERIFY2(!QFileInfo::exists(folder_ + QLatin1Char('/') + name), qPrintable(name));
    }

private Q_SLOTS:
    void aRawDiskDeleteThatCannotOpenTheDiskGivesUpHonestly() {
        // unavailable() returns an empty string when loop disks can be used, and otherwise the
        // reason for skipping.
        if (const QString why = test::LoopDisk::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // A container configuration ignores the flag.
        plantAccount();
        // The flag is set with no raw-disk claim recorded.
        QVERIFY(storage().setPendingDeleteRawDisk(true));
        RecordingPrompts ignored;
        applyRawDelete(ignored);
        QVERIFY(ignored.shown.isEmpty());
        QCOMPARE(storage().pendingDeleteAttempts(), 0);

        test::LoopDisk disk;
        PendingRawDelete pending;
        scheduleRawDelete(disk, pending);
        const QStringList accountBefore = namesIn(folder_);
        // Another program holds the disk: every start fails to open it.
        const int held =
            ::open(QFile::encodeName(disk.devicePath()).constData(), O_RDWR | O_EXCL | O_CLOEXEC);
        // This exclusive open of the block device stays in place across all five starts and is
        // closed only after the loop.
        QVERIFY(held >= 0);
        for (int start = 1; start <= 5; ++start) {
            RecordingPrompts prompts;
            applyRawDelete(prompts);
            if (start < 5) {
                QVERIFY(prompts.shown.isEmpty());
                QCOMPARE(storage().pendingDeleteAttempts(), start);
                QVERIFY(storage().pendingDeleteRawDisk());
            } else {
                // The account's key is gone already: the request is never dropped, and the
                // user may forget the vault instead (here: keeps it pending).
                QCOMPARE(prompts.shown.size(), 1);
                // Unlike the container case, the fifth start asks a question instead of just
                // warning.
                QCOMPARE(prompts.shown[0].kind, QStringLiteral("choice"));
                QCOMPARE(prompts.shown[0].title, QStringLiteral("Vault Deletion Failed"));
                QVERIFY2(prompts.shown[0].text.startsWith(QStringLiteral(
                             "Zelvora could not securely erase the raw-disk vault after 5 "
                             "attempts. It has been left in place; make sure Zelvora may open the "
                             "disk (approve the administrator authorisation, or run it as root or "
                             "in the disk group) and the disk is connected and not in use.")),
                         qPrintable(prompts.shown[0].text));
                // The recorded text ends with the buttons in brackets. With no choice queued, the
                // answer keeps the deletion pending.
                QVERIFY(prompts.shown[0].text.endsWith(
                    QStringLiteral("[Forget Without Wiping | Keep Pending]")));
                // The counter starts again at zero while the flag stays set.
                QCOMPARE(storage().pendingDeleteAttempts(), 0);
                QVERIFY(storage().pendingDeleteRawDisk());
            }
        }
        ::close(held);
        // Nothing was erased, so nothing about the vault changed.
        QCOMPARE(storage().backend(), vault::StorageBackend::RawDisk);
        QCOMPARE(storage().rawDiskClaim().claimedStartOffset, pending.region.start);
        QCOMPARE(namesIn(folder_), accountBefore);
        // The claim marker still parses with the data folder's key, so the region was not touched.
        QVERIFY(vault::RawBlockStore::parseClaimMarker(disk.read(pending.region.start, 512),
                                                       pending.markerKey));
    }

    void aRawDiskDeleteWipesTheRegionAndResetsTheAccount() {
        if (const QString why = test::LoopDisk::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        test::LoopDisk disk;
        PendingRawDelete pending;
        scheduleRawDelete(disk, pending);
        const rawstore::FreeRegion& region = pending.region;
        // 64 KiB just past the claimed region, compared after the wipe to show that the wipe
        // stopped at the region's end.
        const QByteArray outside = disk.read(region.start + region.length, 65536);
        // Two earlier attempts; expectRawDeletionFinished checks that success brings the counter
        // back to zero.
        QVERIFY(storage().setPendingDeleteAttempts(2));
        // The container vault the claim abandoned is the account's too.
        const QString abandoned = folder_ + QStringLiteral("/vault.kvxs");
        QVERIFY(test::writeFile(abandoned, fakeVault(8192)));
        // Even with a raw-disk backend, the resolved vault path points at this container file,
        // which the deletion also removes.
        QCOMPARE(storage().resolveVaultPath(folder_), abandoned);

        RecordingPrompts prompts;
        applyRawDelete(prompts);
        QVERIFY(prompts.shown.isEmpty());
        // The marker no longer parses and the payload is gone from the whole region.
        QVERIFY(!vault::RawBlockStore::parseClaimMarker(disk.read(region.start, 512),
                                                        pending.markerKey));
        QVERIFY(!disk.read(region.start, qint64(region.length)).contains("the vault's bytes"));
        QCOMPARE(disk.read(region.start + region.length, 65536), outside);
        expectRawDeletionFinished();
        // The next start is a first run that makes a new container, not one that meets the old.
        QVERIFY(!QFileInfo::exists(abandoned));
        // No release journal is left under the data folder either.
        QVERIFY(!QFileInfo::exists(protect::releaseJournalPath(folder_)));
        // The wipe was shown while it ran, and its window closed.
        QVERIFY(!prompts.progressTold.isEmpty());
        // RecordingPrompts stores each progress report as its title and text joined by " | ".
        QVERIFY(prompts.progressTold.last().startsWith(QStringLiteral("Deleting the Vault | ")));
        QVERIFY(prompts.progressFinished >= 1);
    }

    // A partition made inside the region after the deletion was asked for (the marker sector
    // left alone): nothing is written, the user is told what overlaps, and the claim stays
    // pending until they choose to forget the vault without wiping.
    void aRawDiskDeleteNeverWipesAPartitionMadeSince() {
        if (const QString why = test::LoopDisk::unavailable(); !why.isEmpty())
            QSKIP(qPrintable(why));
        test::LoopDisk disk;
        PendingRawDelete pending;
        scheduleRawDelete(disk, pending);
        // Starts 1 MiB into the region: (5 MiB + 1 MiB) / 512 = 12288 sectors. Its 4096 sectors
        // span 2 MiB, which gives the "6.00 MiB to 8.00 MiB" expected below, and it becomes
        // partition 3 after the two made earlier.
        QVERIFY2(
            disk.appendPartition(
                QStringLiteral("start=%1, size=4096").arg((pending.region.start + 1048576) / 512)),
            qPrintable(disk.lastError()));
        QVERIFY(disk.write(pending.region.start + 1048576, "a new file system"));
        // Hash of the whole disk, compared after the forget to prove that not a single byte was
        // written, not even the marker.
        QCryptographicHash before(QCryptographicHash::Sha256);
        before.addData(disk.read(0, 32 * 1048576));
        const QStringList accountBefore = namesIn(folder_);

        RecordingPrompts keep;
        // No choice queued: the deletion stays pending and the account is untouched.
        applyRawDelete(keep);
        QCOMPARE(keep.shown.size(), 1);
        QCOMPARE(keep.shown[0].kind, QStringLiteral("choice"));
        QCOMPARE(keep.shown[0].title, QStringLiteral("Vault Deletion Waiting"));
        QVERIFY2(keep.shown[0].text.contains(QStringLiteral("partition 3 (6.00 MiB to 8.00 MiB) "
                                                            "now lies over it")),
                 qPrintable(keep.shown[0].text));
        QVERIFY(
            keep.shown[0].text.endsWith(QStringLiteral("[Forget Without Wiping | Keep Pending]")));
        QVERIFY(storage().pendingDeleteRawDisk());
        QCOMPARE(storage().pendingDeleteAttempts(), 0); // not a failure to count
        QCOMPARE(namesIn(folder_), accountBefore);

        RecordingPrompts forget;
        // A true answer picks Forget Without Wiping, which ends the deletion without writing to
        // the disk.
        forget.choices = {true};
        applyRawDelete(forget);
        expectRawDeletionFinished();
        QCryptographicHash after(QCryptographicHash::Sha256);
        after.addData(disk.read(0, 32 * 1048576));
        QCOMPARE(after.result(), before.result());
    }

    // A disk that cannot be found is told as missing, never counted down to an abandoned
    // deletion; the vault may be forgotten without it.
    void aRawDiskDeleteOnAMissingDiskAsks() {
        plantAccount();
        core::RawDiskClaim claim;
        // The claim's region is 64 MiB (67108864 bytes) starting at 1 MiB, so the message must
        // read "from 1.00 MiB to 65.00 MiB".
        claim.diskNumber = 1;
        claim.claimedStartOffset = 1048576;
        claim.claimedLength = 67108864;
        claim.diskSerialHash = QByteArray(32, 'h');
        QVERIFY(storage().setRawDiskClaim(claim));
        QVERIFY(storage().setPendingDeleteRawDisk(true));
        // Six starts, one more than the give-up count used elsewhere: a missing disk is asked
        // about on every start and never counted.
        for (int start = 1; start <= 6; ++start) {
            RecordingPrompts prompts;
            applyRawDelete(prompts);
            QCOMPARE(prompts.shown.size(), 1);
            QVERIFY2(prompts.shown[0].text.startsWith(
                         QStringLiteral("The disk that holds the raw-disk vault waiting to be "
                                        "deleted cannot be found (64.00 MiB from 1.00 MiB to "
                                        "65.00 MiB of the disk that was disk 1 (not connected "
                                        "now)).")),
                     qPrintable(prompts.shown[0].text));
            QVERIFY(storage().pendingDeleteRawDisk());
            QCOMPARE(storage().pendingDeleteAttempts(), 0);
        }
        RecordingPrompts forget;
        forget.choices = {true};
        applyRawDelete(forget);
        expectRawDeletionFinished();
    }

    // --- confirming a deletion ------------------------------------------------------------

    // The way out of a raw-disk vault that will not open: Quit changes nothing, a wrong
    // password changes nothing and says so, the right one deletes the vault as Delete Vault
    // does (here on a disk that cannot be found, forgotten by the user's choice).
    void theWayOutOfAnUnusableRawVault() {
        test::ManualClock clock;
        // A ManualClock and a floor store kept in floor.ini beside the data folder back the
        // AuthManager whose password is checked.
        core::AuthManager auth(folder_ + QStringLiteral("/identity.dat"), clock,
                               core::createSettingsFloorStore(path(QStringLiteral("floor.ini"))));
        QVERIFY(auth.createAccount(QStringLiteral("ada"), kPassword));
        core::RawDiskClaim claim;
        claim.diskNumber = 3;
        claim.claimedStartOffset = 1048576;
        claim.claimedLength = 4194304;
        claim.diskSerialHash = QByteArray(32, 'g');
        // A claim on a disk that is not present, with no deletion pending yet.
        QVERIFY(storage().setRawDiskClaim(claim));
        const QString refusal = QStringLiteral("The disk that holds this vault cannot be found.");
        // Each call gets a new storage handle and returns whether the vault was deleted.
        const auto wayOut = [&](RecordingPrompts& prompts) {
            core::StorageConfigFile handle = storage();
            return app::offerToDeleteUnusableRawVault(refusal, auth, handle, folder_,
                                                      generationPath(), prompts);
        };

        // No choice queued, so the first prompt is answered with Quit: nothing changes and only
        // that prompt appears.
        RecordingPrompts quit;
        QVERIFY(!wayOut(quit));
        QCOMPARE(quit.shown.size(), 1);
        QCOMPARE(quit.shown[0].title, QStringLiteral("Vault Unavailable"));
        QVERIFY(quit.shown[0].text.startsWith(refusal + QStringLiteral("\n\nIf this vault")));
        QVERIFY(quit.shown[0].text.endsWith(QStringLiteral("[Delete This Vault... | Quit]")));

        RecordingPrompts wrong;
        // true picks Delete This Vault..., after which the queued wrong password is given.
        wrong.choices = {true};
        wrong.answers = {QStringLiteral("Wrong-Horse-9-Battery")};
        QVERIFY(!wayOut(wrong));
        QCOMPARE(wrong.shown.last().text, QStringLiteral("Incorrect password. Vault not deleted."));
        QVERIFY(!storage().pendingDeleteRawDisk());
        QVERIFY(auth.identityExists());

        RecordingPrompts right;
        // The first true starts the deletion; after the password, the second answers the third
        // prompt, the missing-disk choice, with forgetting the vault.
        right.choices = {true, true};
        right.answers = {QString::fromStdString(kPassword)};
        QVERIFY(wayOut(right));
        QCOMPARE(right.shown.size(), 3);
        QCOMPARE(right.shown[2].title, QStringLiteral("Vault Deletion Waiting"));
        QVERIFY(!auth.identityExists());
        QCOMPARE(storage().backend(), vault::StorageBackend::Container);
        QVERIFY(!storage().pendingDeleteRawDisk());
    }

    // Long work before sign-in shows a window with its step and how much is done once it lasts
    // past a moment; the window goes when the work ends.
    void longStartUpWorkShowsItsProgress() {
        // 300 MiB, so the halfway report below is 150 MiB.
        const quint64 total = quint64(300) << 20;
        app::MessageBoxPrompts prompts;
        // Finds the visible top-level progress dialog named startupProgress, or null once none is
        // shown.
        const auto window = [] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == QStringLiteral("startupProgress") &&
                    widget->isVisible())
                    return qobject_cast<QProgressDialog*>(widget);
            }
            return static_cast<QProgressDialog*>(nullptr);
        };
        prompts.progress(QStringLiteral("Deleting the Vault"), QStringLiteral("Wiping..."), 0,
                         total);
        // Polls while processing events, since the window appears only after the work has lasted a
        // moment.
        QTRY_VERIFY(window() != nullptr);
        prompts.progress(QStringLiteral("Deleting the Vault"), QStringLiteral("Wiping..."),
                         total / 2, total);
        QProgressDialog* shown = window();
        QVERIFY(shown);
        QCOMPARE(shown->windowTitle(), QStringLiteral("Deleting the Vault"));
        // Half of the total is both written into the label in MiB and expected as the bar value
        // 500.
        QCOMPARE(shown->labelText(), QStringLiteral("Wiping...\n150.00 MiB of 300.00 MiB"));
        QCOMPARE(shown->value(), 500);
        // The work cannot be stopped: Escape does not take its window away.
        QTest::keyClick(shown, Qt::Key_Escape);
        QVERIFY(shown->isVisible());
        // Finishing the work must take the window away at once.
        prompts.finishProgress();
        QVERIFY(window() == nullptr);
    }

    void aDeletionIsConfirmedOnlyByTheMasterPassword() {
        test::ManualClock clock;
        std::shared_ptr<core::LockoutFloorStore> floor =
            core::createSettingsFloorStore(path(QStringLiteral("floor.ini")));
        core::AuthManager auth(folder_ + QStringLiteral("/identity.dat"), clock, floor);
        QVERIFY(auth.createAccount(QStringLiteral("ada"), kPassword));

        RecordingPrompts prompts;
        // Answers are used one per call: nullopt cancels, then the wrong password, then the right
        // one.
        prompts.answers = {std::nullopt, QStringLiteral("Wrong-Horse-9-Battery"),
                           QString::fromStdString(kPassword)};
        QVERIFY(!app::confirmPendingDelete(auth, prompts)); // cancelled
        QVERIFY(!app::confirmPendingDelete(auth, prompts)); // wrong
        QVERIFY(app::confirmPendingDelete(auth, prompts));

        // Each call asks once, so three password prompts are recorded, all with the same title and
        // text.
        QCOMPARE(prompts.shown.size(), 3);
        QCOMPARE(prompts.shown[0].kind, QStringLiteral("password"));
        QCOMPARE(prompts.shown[0].title, QStringLiteral("Confirm Your Password"));
        QCOMPARE(
            prompts.shown[0].text,
            QStringLiteral(
                "A vault deletion is pending. Type your master password to complete it now, or "
                "Cancel to be asked again next time you start Zelvora."));
    }

    void thePasswordBoxHidesWhatIsTyped() {
        app::MessageBoxPrompts prompts;
        bool checked = false;
        auto answer = [&](bool accept) {
            // askPassword blocks in a modal dialog, so this zero-delay timer runs inside that
            // dialog's event loop and can inspect and answer it.
            QTimer::singleShot(0, [&, accept] {
                auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
                QVERIFY(dialog);
                QCOMPARE(dialog->windowTitle(), QStringLiteral("Confirm Your Password"));
                QCOMPARE(dialog->labelText(), QStringLiteral("Type it"));
                QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
                // The box must start empty, with typed text hidden by password echo mode.
                QCOMPARE(dialog->textValue(), QString());
                checked = true;
                dialog->setTextValue(QStringLiteral("typed secret"));
                // The typed text is set before either button, so the rejected case shows that
                // cancelling returns nothing even when text was typed.
                accept ? dialog->accept() : dialog->reject();
            });
        };

        answer(true);
        QCOMPARE(
            prompts.askPassword(QStringLiteral("Confirm Your Password"), QStringLiteral("Type it")),
            std::optional<QString>(QStringLiteral("typed secret")));
        QVERIFY(checked);
        checked = false;
        answer(false);
        // A rejected dialog gives an empty optional.
        QCOMPARE(
            prompts.askPassword(QStringLiteral("Confirm Your Password"), QStringLiteral("Type it")),
            std::optional<QString>());
        QVERIFY(checked);
    }
};

// Provides main; with the widgets module in use, it creates the QApplication that the dialog tests
// need.
QTEST_MAIN(DeferredOperationsTest)
#include "tst_deferredoperations.moc"
