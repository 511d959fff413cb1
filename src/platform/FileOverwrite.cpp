/*
 * Overwrites open files in place, and removes a file by name only while that name still leads to
 * the expected file. overwriteThreeTimes runs overwritePass once per pattern; each pass writes
 * fixed-size chunks at explicit offsets and syncs the data before the next pass starts.
 * removeIfSame moves the name aside, then compares identities and either unlinks the file or gives
 * the name back. noFolderNames judges, from a still-open descriptor, whether a file that lost its
 * name counts as removed.
 */
#include "platform/FileOverwrite.h"

#include "crypto/Sodium.h"
#include "platform/FileSync.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvex::platform {

namespace {

// Largest chunk written per pwrite: a 150000-byte file is written as 65536, 65536 and 18928 bytes.
constexpr std::size_t kOverwriteChunkBytes = 65536;

enum class Pattern { Zeros, Ones, Random };

void fill(std::vector<std::uint8_t>& chunk, Pattern pattern) {
    switch (pattern) {
    case Pattern::Zeros:
        std::fill(chunk.begin(), chunk.end(), std::uint8_t(0x00));
        break;
    case Pattern::Ones:
        std::fill(chunk.begin(), chunk.end(), std::uint8_t(0xFF));
        break;
    case Pattern::Random:
        crypto::ensureSodiumInitialised();
        randombytes_buf(chunk.data(), chunk.size());
        break;
    }
}

bool overwritePass(int fd, qint64 size, Pattern pattern,
                   const std::function<void(qint64)>& advanced) {
    std::vector<std::uint8_t> chunk;
    try {
        // Allocating the largest chunk once is the only step here that may throw. The resizes in
        // the loop never grow past this size, so a bad_alloc is caught only here and becomes a
        // failed pass. A size of 0 leaves the chunk empty, writes nothing and only syncs.
        chunk.resize(std::size_t(std::min<qint64>(qint64(kOverwriteChunkBytes), size)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (qint64 done = 0; done < size;) {
        chunk.resize(std::size_t(std::min<qint64>(qint64(kOverwriteChunkBytes), size - done)));
        fill(chunk, pattern);
        // A short write is a failure: the overwrite does not paper over a full or failing disk.
        ssize_t written;
        do {
            written = ::pwrite(fd, chunk.data(), chunk.size(), off_t(done));
        } while (written < 0 && errno == EINTR);
        if (written != ssize_t(chunk.size()))
            return false;
        done += qint64(chunk.size());
        if (advanced)
            advanced(qint64(chunk.size()));
    }
    return syncFileData(fd);
}

// True only when the open descriptor's file has a link count of 0, so no folder entry names it; a
// descriptor of -1 gives false.
bool noFolderNames(int fd) {
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

} // namespace

QString unusedNameIn(const QString& folder, const QString& prefix, const QString& suffix) {
    crypto::ensureSodiumInitialised();
    // Uses 32 random bits as 8 zero-padded hexadecimal digits: 255 becomes prefix + "000000ff" +
    // suffix.
    return folder + QLatin1Char('/') + prefix +
           QStringLiteral("%1").arg(randombytes_random(), 8, 16, QLatin1Char('0')) + suffix;
}

bool overwriteThreeTimes(int fileDescriptor, qint64 size,
                         const std::function<void(qint64)>& advanced,
                         const std::function<void(int pass)>& passStarted) {
    if (fileDescriptor < 0 || size < 0)
        return false;
    static_assert(kOverwritePasses == 3);
    int pass = 0;
    // The order is fixed: zeros, ones, then random. passStarted hears 1, 2 and 3 before the
    // matching pass, and the first failing pass ends the call.
    for (const Pattern pattern : {Pattern::Zeros, Pattern::Ones, Pattern::Random}) {
        if (passStarted)
            passStarted(++pass);
        if (!overwritePass(fileDescriptor, size, pattern, advanced))
            return false;
    }
    return true;
}

namespace {

bool moveToNewName(const QByteArray& from, const QByteArray& to) {
    // With RENAME_NOREPLACE the call fails with EEXIST rather than replace a file. EINVAL or
    // ENOSYS mean the flag or the call is unsupported, and only then does a plain rename, which
    // may replace, take over.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return ::rename(from.constData(), to.constData()) == 0;
}

// Gives back a name without replacing whatever may have taken it meanwhile.
bool giveNameBack(const QByteArray& aside, const QByteArray& name) {
    if (::renameat2(AT_FDCWD, aside.constData(), AT_FDCWD, name.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A hard link never replaces; the aside name then goes.
    return ::link(aside.constData(), name.constData()) == 0 && ::unlink(aside.constData()) == 0;
}

} // namespace

bool moveToNewName(const QString& from, const QString& to) {
    return moveToNewName(QFile::encodeName(from), QFile::encodeName(to));
}

bool giveNameBack(const QString& aside, const QString& name) {
    return giveNameBack(QFile::encodeName(aside), QFile::encodeName(name));
}

RemovalOutcome removeIfSame(const QString& path, const FileIdentity& identity, int fileDescriptor) {
    const QByteArray native = QFile::encodeName(path);
    const QByteArray aside = QFile::encodeName(
        unusedNameIn(QFileInfo(path).absolutePath(), QStringLiteral(".zelvora-removing-")));
    // ENOENT means nothing is at the path. The file counts as removed exactly when the
    // descriptor's file has no names left; without a descriptor the result is NotFound.
    if (!moveToNewName(native, aside)) {
        if (errno != ENOENT)
            return RemovalOutcome::Failed;
        return noFolderNames(fileDescriptor) ? RemovalOutcome::Removed : RemovalOutcome::NotFound;
    }
    const std::optional<FileState> moved = stateOfPath(QFile::decodeName(aside));
    const bool meant = moved && moved->identity == identity;
    if (meant && ::unlink(aside.constData()) == 0)
        return RemovalOutcome::Removed;
    // Not the file meant (another took the name between the caller's check and the move), or
    // it could not be removed: it gets its name back.
    if (!giveNameBack(aside, native)) {
        qWarning("removeIfSame: a file moved aside for its removal could not be given its name "
                 "back; it is in the same folder under a name beginning .zelvora-removing-.");
        return RemovalOutcome::Failed;
    }
    if (meant)
        return RemovalOutcome::Failed;
    // Another file had the name and got it back. The meant file counts as removed only if nothing
    // names it any more.
    return noFolderNames(fileDescriptor) ? RemovalOutcome::Removed : RemovalOutcome::NotFound;
}

} // namespace korvex::platform
