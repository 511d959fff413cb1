#include "protect/FileProtection.h"

#include "platform/FileOverwrite.h"
#include "platform/FileSync.h"
#include "platform/RegularFile.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::protect {

namespace {

enum class Access { Allowed, Denied, Unknown };

// Errors that mean "not permitted" rather than "could not tell".
bool isDenial(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

Access effectiveAccess(const QByteArray& nativePath, int mode) {
    if (::faccessat(AT_FDCWD, nativePath.constData(), mode, AT_EACCESS) == 0)
        return Access::Allowed;
    return isDenial(errno) ? Access::Denied : Access::Unknown;
}

// Removing an entry takes write and search permission on its folder; in a folder with the
// sticky bit (such as /tmp) only the entry's owner, the folder's owner or root may remove it.
Access deleteAccess(const QString& path) {
    const QFileInfo info(path);
    const QByteArray file = QFile::encodeName(info.absoluteFilePath());
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    struct stat fileStat {};
    struct stat folderStat {};
    if (::lstat(file.constData(), &fileStat) != 0 || ::stat(folder.constData(), &folderStat) != 0)
        return Access::Unknown;
    const Access folderAccess = effectiveAccess(folder, W_OK | X_OK);
    if (folderAccess != Access::Allowed)
        return folderAccess;
    if ((folderStat.st_mode & S_ISVTX) != 0) {
        const uid_t me = ::geteuid();
        if (me != 0 && me != fileStat.st_uid && me != folderStat.st_uid)
            return Access::Denied;
    }
    return Access::Allowed;
}

} // namespace

bool hiddenAttributeSupported() {
    return false;
}

bool deleteRestrictionSupported() {
    return false;
}

bool setHidden(const QString& path, bool hidden) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // Nothing is ever hidden, so only "not hidden" can be honoured.
    return !hidden;
}

bool isHidden(const QString& /*path*/) {
    return false;
}

bool isDeleteRestricted(const QString& /*file*/) {
    return false;
}

bool applyDeleteRestriction(const QString& /*file*/) {
    return false;
}

bool clearDeleteRestriction(const QString& /*file*/) {
    return true;
}

bool isAccessDenied(const QString& path, AccessRights rights) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0)
        return false;
    if (rights.testFlag(AccessRight::Read) && effectiveAccess(native, R_OK) == Access::Denied)
        return true;
    if (rights.testFlag(AccessRight::Write) && effectiveAccess(native, W_OK) == Access::Denied)
        return true;
    if (rights.testFlag(AccessRight::Delete) && deleteAccess(path) == Access::Denied)
        return true;
    return false;
}

bool repairAccess(const QString& path) {
    const AccessRights all = AccessRight::Read | AccessRight::Write | AccessRight::Delete;
    if (!isAccessDenied(path, all))
        return true;
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0 || info.st_uid != ::geteuid())
        return false;
    const mode_t mode = info.st_mode & 07777;
    const mode_t repaired = mode | S_IRUSR | S_IWUSR;
    if (repaired != mode && ::chmod(native.constData(), repaired) != 0)
        return false;
    // Still denied (say, by the folder, which is not ours to change here): not repaired.
    return !isAccessDenied(path, all);
}

bool canDelete(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return deleteAccess(path) == Access::Allowed;
}

namespace {

std::function<void(qint64)> reportingTo(vault::TransferProgress* progress) {
    return [progress](qint64 bytes) { vault::TransferProgress::advance(progress, bytes); };
}

// Each pass of an erase counts its own size bytes.
std::function<void(int)> passesTo(vault::TransferProgress* progress, qint64 size) {
    return [progress, size](int pass) {
        vault::TransferProgress::beginPass(progress, vault::TransferStep::Erasing, pass,
                                           platform::kOverwritePasses, size);
    };
}

// Opens path for the overwrite: never through a link that replaced the file since it was
// chosen, never anything but a regular file.
int openForErase(const QString& path) {
    return platform::openRegularFile(path, true);
}

} // namespace

bool secureErase(const QString& path, vault::TransferProgress* progress) {
    // An erase is never left half done on request: the file is erased to the end, or, should
    // it fail, left for the user to see.
    vault::TransferProgress::setStoppable(progress, false);
    const int fd = openForErase(path);
    if (fd < 0)
        return false;
    const std::optional<platform::FileState> state = platform::stateOf(fd);
    bool overwritten = state.has_value();
    if (overwritten)
        overwritten = platform::overwriteThreeTimes(fd, state->size, reportingTo(progress),
                                                    passesTo(progress, state->size));
    ::close(fd);
    if (!overwritten)
        return false;
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return false;
    // The file is gone and its bytes were overwritten on the device: that is the erase. Should
    // the unlink itself be lost to a power failure, what comes back holds only random bytes.
    if (!platform::syncParentFolder(path))
        qWarning("secureErase: %s was overwritten and deleted, but its folder could not be synced.",
                 qUtf8Printable(path));
    return true;
}

EraseOutcome eraseImportedOriginal(const QString& path, const platform::FileState& imported,
                                   vault::TransferProgress* progress) {
    vault::TransferProgress::setStoppable(progress, false);
    const int fd = openForErase(path);
    if (fd < 0) {
        const std::optional<platform::FileState> atPath = platform::stateOfPath(path);
        return atPath && atPath->identity == imported.identity ? EraseOutcome::Failed
                                                               : EraseOutcome::Changed;
    }
    // Only the very file that was read, as it was read: a newer version saved over it, or the
    // same file written since, is the user's newest work and not what the vault holds.
    if (platform::stateOf(fd) != imported) {
        ::close(fd);
        return EraseOutcome::Changed;
    }
    const EraseOutcome outcome =
        eraseOpenFile(fd, path, imported.identity, imported.size, progress);
    ::close(fd);
    return outcome;
}

EraseOutcome eraseOpenFile(int fileDescriptor, const QString& path,
                           const platform::FileIdentity& identity, qint64 size,
                           vault::TransferProgress* progress) {
    vault::TransferProgress::setStoppable(progress, false);
    if (!platform::overwriteThreeTimes(fileDescriptor, size, reportingTo(progress),
                                       passesTo(progress, size)))
        return EraseOutcome::Failed;
    // Overwritten, but moved elsewhere meanwhile (NotFound): not deleted, so not erased.
    if (platform::removeIfSame(path, identity, fileDescriptor) != platform::RemovalOutcome::Removed)
        return EraseOutcome::Failed;
    if (!platform::syncParentFolder(path))
        qWarning("eraseOpenFile: a file was overwritten and deleted, but its folder could not be "
                 "synced.");
    return EraseOutcome::Erased;
}

} // namespace korvex::protect
