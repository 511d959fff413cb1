#include "platform/ReplacementFile.h"

#include "crypto/Sodium.h"
#include "platform/FileOverwrite.h"
#include "platform/FileSync.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace korvex::platform {

namespace {

QString hiddenNameBeside(const QString& folder, const QString& target) {
    crypto::ensureSodiumInitialised();
    return folder + QStringLiteral("/.%1.zelvora-%2")
                        .arg(QFileInfo(target).fileName())
                        .arg(randombytes_random(), 8, 16, QLatin1Char('0'));
}

int openExclusive(const QString& path) {
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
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
        if (!asidePath_.isEmpty())
            ::unlink(QFile::encodeName(asidePath_).constData());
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
        asidePath_ = hiddenNameBeside(folder_, targetPath_);
        fd_ = openExclusive(asidePath_);
        if (fd_ < 0)
            asidePath_.clear();
    }
    if (fd_ < 0)
        return false;
    // The umask can only have taken bits away; the owner must be able to read and write.
    if (::fchmod(fd_, S_IRUSR | S_IWUSR) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    return true;
}

bool ReplacementFile::linkIntoFolder() {
    // A file without a name gets one through its descriptor's entry in /proc.
    const QString aside = hiddenNameBeside(folder_, targetPath_);
    const QByteArray self = QByteArray("/proc/self/fd/") + QByteArray::number(fd_);
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(aside).constData(),
                 AT_SYMLINK_FOLLOW) != 0)
        return false;
    asidePath_ = aside;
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
        ::rename(QFile::encodeName(asidePath_).constData(),
                 QFile::encodeName(targetPath_).constData()) != 0)
        error = errno;
    if (error != 0) {
        discard();
        errno = error;
        return false;
    }
    asidePath_.clear();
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

void ReplacementFile::discard(const std::function<void(qint64)>& advanced) {
    if (fd_ < 0)
        return;
    if (!overwriteThreeTimes(fd_, writtenSize(), advanced))
        qWarning("ReplacementFile: the unfinished copy for %s could not be overwritten in full.",
                 qUtf8Printable(targetPath_));
    if (!asidePath_.isEmpty()) {
        ::unlink(QFile::encodeName(asidePath_).constData());
        asidePath_.clear();
    }
    ::close(std::exchange(fd_, -1));
}

} // namespace korvex::platform
