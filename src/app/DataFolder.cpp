/*
 * Finds and prepares the per-user data folder, moves files from older folder layouts into it
 * without overwriting anything, checks that it can be written, derives a lasting machine
 * identifier, and builds the texts shown when the folder or the storage configuration cannot be
 * used. regularFilesIn feeds both the migration and the access repair, and renameWithoutReplacing
 * is the only way migration moves a file. The two migration steps must run in their set order,
 * since the second one's source is the first one's destination.
 */
#include "app/DataFolder.h"

#include "platform/PrivatePaths.h"
#include "platform/TpmSealedKeyStore.h"
#include "protect/AtomicFile.h"
#include "protect/FileProtection.h"
#include "protect/LocalIntegrityKey.h"
#include "ui/AboutDialog.h"
#include "ui/TpmPinDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace korvex::app {

namespace {

// Each name begins with a slash because it is appended straight to a folder path, with no
// separator added.
const QString kIdentityFileName = QStringLiteral("/identity.dat");
const QString kWriteCheckFileName = QStringLiteral("/.writecheck");
const QString kMachineIdFileName = QStringLiteral("/machine_id.txt");
// A stored identifier file larger than this is treated like a missing one and replaced.
constexpr qint64 kMaxMachineIdBytes = 4096;

// The regular, non-hidden files directly in folder (links and special files are left out).
QStringList regularFilesIn(const QString& folder) {
    // Hidden files such as the write probe are not listed, since QDir::Hidden is not asked for;
    // the order is whatever the directory gives.
    QStringList paths;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& entry : entries)
        paths.append(entry.absoluteFilePath());
    return paths;
}

// Uses the same translation context as the deferred-operation texts, so one catalogue serves both.
QString translated(const char* text) {
    return QCoreApplication::translate("Zelvora", text);
}

} // namespace

// An empty location, when the platform has none, is returned as it is and nothing is made private;
// callers must handle an empty path.
QString dataFolderPath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!folder.isEmpty())
        makeDataFolderPrivate(folder);
    return folder;
}

void makeDataFolderPrivate(const QString& folder) {
    // When the folder cannot be created, nothing inside it is touched either.
    if (!platform::createPrivateFolder(folder))
        return;
    // A folder left wider by an older version (or the umask) is tightened, and with it what it
    // holds: the files directly in it and those of its own folders (the log's).
    if (!platform::restrictToOwner(folder))
        qWarning("Could not make the data folder private to this user: %s", qUtf8Printable(folder));
    // Entries go one level deep: files in a subfolder are tightened, but a subfolder's own
    // subfolders are not. A failure on any entry is ignored; only the folder itself warns.
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        platform::restrictToOwner(entry.absoluteFilePath());
        if (!entry.isDir())
            continue;
        const QFileInfoList inner =
            QDir(entry.absoluteFilePath())
                .entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo& file : inner)
            platform::restrictToOwner(file.absoluteFilePath());
    }
}

// Returns false whenever anything, even a dangling link, is already at to; the no-replace flag
// keeps the check and the rename in one step.
bool renameWithoutReplacing(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return true;
    // Errors other than an unsupported flag, such as EEXIST or EXDEV for another file system, fail
    // here with no fallback.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace flag: look first, then rename.
    struct stat info {};
    // An lstat that fails for any reason but ENOENT counts as the target being taken.
    if (::lstat(target.constData(), &info) == 0 || errno != ENOENT)
        return false;
    return std::rename(source.constData(), target.constData()) == 0;
}

// True means a move was attempted: the source holds an identity and the destination has none. It
// stays true even when some files could not be moved. False means nothing was done.
bool migrateLegacyFolder(const QString& source, const QString& destination,
                         bool removeSourceAfter) {
    if (!QFileInfo::exists(source + kIdentityFileName) ||
        QFileInfo::exists(destination + kIdentityFileName))
        return false;
    // The result is not checked: when the folder cannot be made, every rename below fails and
    // everyFileMoved turns false, which keeps the source.
    platform::createPrivateFolder(destination);
    bool everyFileMoved = true;
    // Only regular, non-hidden files directly in the source are moved.
    for (const QString& path : regularFilesIn(source)) {
        if (!renameWithoutReplacing(path,
                                    destination + QLatin1Char('/') + QFileInfo(path).fileName()))
            everyFileMoved = false;
    }
    if (removeSourceAfter) {
        // What could not be moved is still only there: the folder stays with it.
        if (everyFileMoved)
            QDir(source).removeRecursively();
        else
            qWarning("migrateLegacyFolder: some files could not be moved out of %s; the folder was "
                     "left in place.",
                     qUtf8Printable(QDir::toNativeSeparators(source)));
    }
    return true;
}

// Two hops in order: the oldest nested folder moves into the intermediate one, and the
// intermediate one then moves into the final folder and is removed. So data from either older
// layout reaches the final folder in one run.
void migrateLegacyFolders(const QString& genericDataLocation) {
    migrateLegacyFolder(genericDataLocation + QStringLiteral("/KORVEX/KORVEX"),
                        genericDataLocation + QStringLiteral("/Zelvora/Zelvora"), false);
    migrateLegacyFolder(genericDataLocation + QStringLiteral("/Zelvora/Zelvora"),
                        genericDataLocation + QStringLiteral("/Zelvora"), true);
}

void repairDataFolderAccess(const QString& folder) {
    const protect::AccessRights all =
        protect::AccessRight::Read | protect::AccessRight::Write | protect::AccessRight::Delete;
    // Only files that are denied at least one of read, write or delete are repaired; a failed
    // repair is logged and the loop goes on.
    for (const QString& path : regularFilesIn(folder)) {
        if (protect::isAccessDenied(path, all) && !protect::repairAccess(path))
            qWarning("Could not repair read/write/delete access to a data file: %s",
                     qUtf8Printable(path));
    }
}

// QSaveFile writes a temporary file and renames it on commit, so this probe checks both creating
// and renaming in the folder.
bool isDataFolderWritable(const QString& folder) {
    const QString probe = folder + kWriteCheckFileName;
    bool written = false;
    {
        // The inner scope destroys the QSaveFile, with any uncommitted temporary file, before the
        // probe is removed.
        QSaveFile file(probe);
        written = file.open(QIODevice::WriteOnly) && file.write("ok", 2) == 2 && file.commit();
    }
    // The probe is removed whether or not the write succeeded.
    QFile::remove(probe);
    return written;
}

// A system identifier wins and is hex-encoded: bytes 0xAB 0x01 give "ab01". Without one, the
// stored text is used; otherwise a new UUID is made and stored.
QString machineIdentifierFrom(const QByteArray& systemId, const QString& dataFolder) {
    if (!systemId.isEmpty())
        return QString::fromLatin1(systemId.toHex());

    const QString path = dataFolder + kMachineIdFileName;
    // Only a small regular file is read: anything else is replaced below like a blank one.
    if (const std::optional<QByteArray> stored = protect::readSmallFile(path, kMaxMachineIdBytes)) {
        const QString text = QString::fromUtf8(*stored).trimmed();
        // A file that holds only whitespace counts as blank and gets a new identifier.
        if (!text.isEmpty())
            return text;
    }

    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Replaced in one rename, whatever was there (a FIFO is never opened). A failed write only
    // means another identifier next time; this run uses the new one.
    protect::writeFileAtomically(path, fresh.toUtf8());
    return fresh;
}

QString machineIdentifier(const QString& dataFolder) {
    // QSysInfo gives an empty array where the platform has no unique id, which selects the
    // stored-file path.
    return machineIdentifierFrom(QSysInfo::machineUniqueId(), dataFolder);
}

QString dataFolderNotWritableTitle() {
    return translated("Zelvora - Data Folder Not Writable");
}

QString dataFolderNotWritableMessage(const QString& folder) {
    return translated("Zelvora cannot save changes to its data folder:\n%1\n\nThis usually means "
                      "the folder is locked or its permissions were changed outside Zelvora. "
                      "Zelvora will not open the vault until it can save, to avoid leaving your "
                      "vault and its records out of step with each other.")
        .arg(QDir::toNativeSeparators(folder));
}

QString storageConfigRefusalTitle() {
    return translated("Zelvora - Storage Configuration Error");
}

// The texts are tried in a fixed order. First comes a key that cannot be loaded, described by its
// failure. Then an older key file, then a lost hardware key. Anything else falls to the generic
// "could not be verified" text.
QString storageConfigRefusalMessage(const QString& storageKeyPath, RefusalContext context) {
    using protect::LocalIntegrityKey;
    // What the user does next: start again, or (at a session's start) select Try Again.
    const bool retry = context == RefusalContext::Session;
    // Picks the closing instruction: the Session text when Try Again is on offer, the start-up
    // text otherwise.
    const auto next = [retry](const char* atStart, const char* inSession) {
        return translated(retry ? inSession : atStart);
    };
    // A key that cannot be had just now says nothing about the file: say what is missing.
    protect::KeyLoadFailure failure = protect::KeyLoadFailure::None;
    // The key is loaded only to learn why it fails. A load that fails with a reason not matched
    // below falls through to the file checks.
    if (LocalIntegrityKey::loadKey(storageKeyPath, &failure).empty()) {
        const bool tpmKey = LocalIntegrityKey::isTpmKeyFile(storageKeyPath);
        // The detailed TPM reachability text applies only to a TPM-sealed key file; an unavailable
        // key of any other kind falls to the keyring or missing-file texts below.
        if (failure == protect::KeyLoadFailure::Unavailable && tpmKey)
            return ui::tpmUnreachableText(platform::TpmSealedKeyStore::defaultTctiConfig(),
                                          LocalIntegrityKey::sealedKeyStore().availability()) +
                   next("\n\nThen start Zelvora again.", "\n\nThen select Try Again.");
        // A lockout is reported the same way, whatever kind of key file it is.
        if (failure == protect::KeyLoadFailure::LockedOut)
            return translated(
                       "The TPM has locked the key that protects Zelvora's settings after too "
                       "many wrong PINs, so Zelvora cannot read its storage configuration. "
                       "Nothing is corrupted or has been changed.\n\n") +
                   next("Start Zelvora again once the TPM takes a PIN again, and enter the key's "
                        "PIN.",
                        "Select Try Again once the TPM takes a PIN again, and enter the key's "
                        "PIN.");
        if (failure == protect::KeyLoadFailure::Unavailable &&
            LocalIntegrityKey::userDataProtection().kind() == platform::UserProtectionKind::Keyring)
            return translated("The desktop keyring that protects Zelvora's settings is not "
                              "available, so Zelvora cannot read its storage configuration. "
                              "Nothing is corrupted or has been changed.\n\n") +
                   next("Start Zelvora from your usual desktop session (or start its keyring), "
                        "then try again.",
                        "Start the desktop keyring, then select Try Again.");
        // Reached when the key is unavailable but neither a TPM key file nor a keyring is
        // involved, so the private key file itself is what is missing.
        if (failure == protect::KeyLoadFailure::Unavailable)
            return translated(
                       "The private key file that protects Zelvora's settings (in your "
                       "configuration folder) is missing or cannot be used, so Zelvora cannot "
                       "read its storage configuration. Nothing has been changed.\n\n") +
                   next("If you restored Zelvora's data from a backup, restore that key file as "
                        "well.",
                        "If you restored Zelvora's data from a backup, restore that key file as "
                        "well, then select Try Again.");
        if (failure == protect::KeyLoadFailure::PromptCancelled && tpmKey)
            return translated("The PIN prompt for the TPM key that protects Zelvora's settings "
                              "was cancelled, so Zelvora cannot read its storage configuration "
                              "(which says where your vault is). Nothing is corrupted or has "
                              "been changed.\n\n") +
                   next("Start Zelvora again and enter the key's PIN.",
                        "Select Try Again and enter the key's PIN.");
        // A cancelled prompt for a key that is not a TPM key is taken to be the keyring's.
        if (failure == protect::KeyLoadFailure::PromptCancelled)
            return translated("The keyring prompt that unlocks Zelvora's settings was cancelled, "
                              "so Zelvora cannot read its storage configuration. Nothing is "
                              "corrupted or has been changed.\n\n") +
                   next("Start Zelvora again and approve the prompt.",
                        "Select Try Again and approve the prompt.");
    }
    // Checked even when the key loaded, since an older file's failure has nothing to do with key
    // availability.
    if (LocalIntegrityKey::isOlderKeyFile(storageKeyPath))
        return translated("Zelvora's storage configuration was created by an older version that "
                          "protected it differently -- this version can no longer read it, by "
                          "design, not because anything is corrupted or tampered with. You'll "
                          "need to start with a fresh vault; ask for help through %1 first if you "
                          "need the data in your old vault.")
            .arg(ui::problemReportPlace());
    if (LocalIntegrityKey::isHardwareKeyLost(storageKeyPath)) {
        const QString lost = translated(
            "Zelvora could not obtain the hardware security key that protects its storage "
            "configuration on this device -- most likely this computer's TPM was reset or cleared, "
            "or this data was moved from a different computer.");
        // Any context but Start, such as Session, offers the recovery code now. At Start, the
        // identity file must first be restored from a backup.
        if (context != RefusalContext::Start)
            return lost +
                   translated(" Nothing of yours has been changed.\n\nIf you saved the recovery "
                              "code that File > Configure shows, restore access with it now: "
                              "Zelvora then asks you to choose a PIN for a new TPM key, and "
                              "goes on. Without the code, you'll need to start with a fresh "
                              "vault.");
        return lost +
               translated(" A recovery code restores it only together with the account file "
                          "(identity.dat) it belongs to, and that file is missing here or not "
                          "sealed by the TPM: restore it from a backup, then start Zelvora again "
                          "and use your recovery code; otherwise you'll need to start with a "
                          "fresh vault.");
    }
    return translated(
               "Zelvora's storage configuration could not be verified -- it may be corrupted or "
               "tampered with. To avoid silently creating a new empty vault and losing access to "
               "your real one, Zelvora is not starting.\n\nIf you know where your vault is "
               "stored, you can restore storage.dat from a backup. Otherwise, please ask for help "
               "through %1.")
        .arg(ui::problemReportPlace());
}

} // namespace korvex::app
