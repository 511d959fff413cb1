#include "platform/ReplacementFile.h"

#include "platform/FileOverwrite.h"
#include "platform/FileSync.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace korvex::platform {

namespace {

// A short name of its own, whatever the length of the target's name.
QString hiddenNameIn(const QString& folder) {
    return unusedNameIn(folder, QStringLiteral(".zelvora-export-"), QStringLiteral(".tmp"));
}

int openExclusive(const QByteArray& path) {
    int fd;
    do {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

ReplacementFile::ReplacementFile(QString targetPath)
    : targetPath_(std::move(targetPath)), folder_(QFileInfo(targetPath_).absolutePath()) {}

ReplacementFile::~ReplacementFile() {
    try {
        discard();
    } catch (...) {
        // Out of memory even for the overwrite's message: the copy still goes.
        if (!asideNative_.isEmpty())
            ::unlink(asideNative_.constData());
        if (fd_ >= 0)
            ::close(fd_);
    }
}

bool ReplacementFile::open() {
    if (fd_ >= 0)
        return true;
    const QByteArray folder = QFile::encodeName(folder_);
    do {
        fd_ = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd_ < 0 && errno == EINTR);
    unnamed_ = fd_ >= 0;
    // Not every file system can make a file without a name.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        asideNative_ = QFile::encodeName(hiddenNameIn(folder_));
        fd_ = openExclusive(asideNative_);
        if (fd_ < 0)
            asideNative_.clear();
    }
    if (fd_ < 0)
        return false;
    // The mode asked for is already private; a file system that keeps no modes may refuse this.
    (void)::fchmod(fd_, S_IRUSR | S_IWUSR);
    return true;
}

bool ReplacementFile::linkIntoFolder() {
    // A file without a name gets one through its descriptor's entry in /proc.
    const QByteArray aside = QFile::encodeName(hiddenNameIn(folder_));
    const QByteArray self = QByteArray("/proc/self/fd/") + QByteArray::number(fd_);
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, aside.constData(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    asideNative_ = aside;
    unnamed_ = false;
    return true;
}

bool ReplacementFile::commit() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    int error = 0;
    if (!syncFileData(fd_) || (unnamed_ && !linkIntoFolder()) ||
        ::rename(asideNative_.constData(), QFile::encodeName(targetPath_).constData()) != 0)
        error = errno;
    if (error != 0) {
        discard();
        errno = error;
        return false;
    }
    asideNative_.clear();
    ::close(std::exchange(fd_, -1));
    if (!syncFolder(folder_))
        qWarning("ReplacementFile: %s is in place, but its folder could not be synced.",
                 qUtf8Printable(targetPath_));
    return true;
}

qint64 ReplacementFile::writtenSize() const {
    struct stat info {};
    return fd_ >= 0 && ::fstat(fd_, &info) == 0 ? qint64(info.st_size) : 0;
}

void ReplacementFile::discard(const std::function<void(qint64)>& advanced,
                              const std::function<void(int pass)>& passStarted) {
    if (fd_ < 0)
        return;
    if (!overwriteThreeTimes(fd_, writtenSize(), advanced, passStarted))
        qWarning("ReplacementFile: the unfinished copy for %s could not be overwritten in full.",
                 qUtf8Printable(targetPath_));
    if (!asideNative_.isEmpty()) {
        ::unlink(asideNative_.constData());
        asideNative_.clear();
    }
    ::close(std::exchange(fd_, -1));
}

} // namespace korvex::platform
