#include "vault/FileBlockStore.h"

#include "platform/FileSync.h"
#include "platform/PrivatePaths.h"
#include "platform/RegularFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::vault {

namespace {

enum class LockOutcome { Taken, HeldElsewhere, Failed };

// An exclusive lock on the whole file, owned by the open file description: it conflicts with
// any other description (in this process too) and goes with the last descriptor closed.
LockOutcome lockWholeFile(int fileDescriptor) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end of the file, however far it grows
    int rc;
    do {
        rc = ::fcntl(fileDescriptor, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return LockOutcome::Taken;
    // Any other failure (ENOLCK, EINVAL: a file system that cannot lock) leaves us without
    // exclusivity, which is no way to open a vault.
    return errno == EAGAIN || errno == EACCES ? LockOutcome::HeldElsewhere : LockOutcome::Failed;
}

} // namespace

FileBlockStore::FileBlockStore(const QString& path) : path_(path) {}

FileBlockStore::~FileBlockStore() {
    close();
}

bool FileBlockStore::exists() const {
    // A dangling link or any other entry at the path is something a create must not replace.
    return QFileInfo::exists(path_) || QFileInfo(path_).isSymLink();
}

bool FileBlockStore::create() {
    lastError_ = LastError::None;
    if (exists() || isOpen())
        return false;
    // O_EXCL makes creation exclusive even if another process creates the file between the
    // test above and the open; O_NOFOLLOW refuses a link planted there.
    const QByteArray native = QFile::encodeName(path_);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        lastError_ = LastError::OpenFailed;
        return false;
    }
    // Another opener may have come between the create and the lock; the file is then theirs.
    // One that cannot be locked at all is no vault's, and is not left to block the next create.
    const std::optional<platform::FileIdentity> made = platform::identityOf(fd);
    if (!adopt(fd)) {
        if (lastError_ == LastError::OpenFailed && made && platform::identityOfPath(path_) == made)
            ::unlink(native.constData());
        return false;
    }
    // The umask can only have taken bits away; make sure the owner can read and write.
    if (::fchmod(fd_, S_IRUSR | S_IWUSR) != 0) {
        remove();
        lastError_ = LastError::OpenFailed;
        return false;
    }
    // The new file's folder entry must survive power loss as well as its contents.
    platform::syncParentFolder(path_);
    return true;
}

bool FileBlockStore::open() {
    lastError_ = LastError::None;
    const int fd = platform::openRegularFile(path_, true);
    if (fd < 0) {
        lastError_ = LastError::OpenFailed;
        return false;
    }
    if (!adopt(fd))
        return false;
    // A vault file someone made readable by others (or one from before files were kept
    // private) is tightened; one that belongs to someone else is used as it is.
    platform::restrictToOwner(fd_);
    return true;
}

bool FileBlockStore::adopt(int fileDescriptor) {
    const LockOutcome lock = lockWholeFile(fileDescriptor);
    // Whoever held the lock before us may have removed the file (an unfinished create) or put
    // another in its place before letting go: a lock on a file no longer at the path guards
    // nothing.
    const bool stillThere = lock == LockOutcome::Taken &&
                            platform::identityOfPath(path_) == platform::identityOf(fileDescriptor);
    if (!stillThere) {
        ::close(fileDescriptor);
        lastError_ =
            lock == LockOutcome::HeldElsewhere ? LastError::AlreadyLocked : LastError::OpenFailed;
        return false;
    }
    fd_ = fileDescriptor;
    return true;
}

void FileBlockStore::close() {
    // The lock goes with the descriptor.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool FileBlockStore::isOpen() const {
    return fd_ >= 0;
}

QString FileBlockStore::errorString() const {
    switch (lastError_) {
    case LastError::AlreadyLocked:
        return QCoreApplication::translate(
            "FileBlockStore",
            "The vault file appears to be open already -- either in another Zelvora window, or "
            "in a previous session that hasn't finished closing yet. Wait a few seconds and try "
            "again.");
    case LastError::OpenFailed:
        return QCoreApplication::translate("FileBlockStore", "The vault file could not be opened.");
    case LastError::None:
        break;
    }
    return QString();
}

bool FileBlockStore::remove() {
    // Unlinked while still locked, so that no other opener gets hold of the file in between.
    const bool removed = QFile::remove(path_);
    close();
    return removed;
}

qint64 FileBlockStore::size() const {
    struct stat info {};
    if (!isOpen() || ::fstat(fd_, &info) != 0)
        return -1;
    return qint64(info.st_size);
}

bool FileBlockStore::resize(qint64 newSize) {
    if (!isOpen() || newSize < 0)
        return false;
    int rc;
    do {
        rc = ::ftruncate(fd_, off_t(newSize));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        noteFailure(errno);
    return rc == 0;
}

bool FileBlockStore::readAt(qint64 offset, void* buffer, qint64 length) {
    if (!isOpen() || offset < 0 || length < 0)
        return false;
    char* out = static_cast<char*>(buffer);
    qint64 done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd_, out + done, size_t(length - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // an error, or the end of the file before length bytes
            return false;
        done += got;
    }
    return true;
}

bool FileBlockStore::writeAt(qint64 offset, const void* buffer, qint64 length) {
    if (!isOpen() || offset < 0 || length < 0)
        return false;
    const char* in = static_cast<const char*>(buffer);
    qint64 done = 0;
    while (done < length) {
        const ssize_t put = ::pwrite(fd_, in + done, size_t(length - done), off_t(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            noteFailure(errno);
        if (put <= 0)
            return false;
        done += put;
    }
    return true;
}

std::optional<platform::FileIdentity> FileBlockStore::backingFile() const {
    if (!isOpen())
        return std::nullopt;
    return platform::identityOf(fd_);
}

bool FileBlockStore::flush() {
    if (!isOpen())
        return false;
    int rc;
    do {
        rc = ::fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        noteFailure(errno);
    return rc == 0;
}

void FileBlockStore::startWriteBack(qint64 offset, qint64 length) {
    if (isOpen() && offset >= 0 && length > 0)
        (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool FileBlockStore::takeOutOfSpace() {
    return outOfSpace_.exchange(false);
}

void FileBlockStore::noteFailure(int error) {
    if (platform::isOutOfSpace(error))
        outOfSpace_.store(true);
}

} // namespace korvex::vault
