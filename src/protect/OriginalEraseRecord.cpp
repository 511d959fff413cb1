#include "protect/OriginalEraseRecord.h"

#include "platform/FileOverwrite.h"
#include "platform/FileSync.h"
#include "protect/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korvex::protect {

namespace {

constexpr int kVersion = 1;
// Far more than any number of erases under way at once: a record this large is not ours.
constexpr qint64 kMaxRecordBytes = 1024 * 1024;

// One change at a time, whichever thread makes it (an import erases on a worker thread).
std::mutex gRecordMutex;

QString number(qint64 value) {
    return QString::number(value);
}

QString number(quint64 value) {
    return QString::number(value);
}

QJsonObject toJson(const PendingOriginalErase& erase) {
    return QJsonObject{
        {QStringLiteral("path"), erase.path},
        {QStringLiteral("device"), number(erase.state.identity.device)},
        {QStringLiteral("inode"), number(erase.state.identity.inode)},
        {QStringLiteral("size"), number(erase.state.size)},
        {QStringLiteral("modifiedNs"), number(erase.state.modifiedNs)},
        {QStringLiteral("changedNs"), number(erase.state.changedNs)},
        {QStringLiteral("attempts"), erase.attempts},
        {QStringLiteral("vault"), erase.deletedVault},
        {QStringLiteral("vaultId"), erase.vaultId},
    };
}

bool unsignedField(const QJsonObject& object, const char* name, quint64* value) {
    bool ok = false;
    *value = object.value(QLatin1String(name)).toString().toULongLong(&ok);
    return ok;
}

bool signedField(const QJsonObject& object, const char* name, qint64* value) {
    bool ok = false;
    *value = object.value(QLatin1String(name)).toString().toLongLong(&ok);
    return ok;
}

// Only an erasing name this program gives, at an absolute path, is ever read as one.
bool isErasingName(const QString& path) {
    return QDir::isAbsolutePath(path) && QDir::cleanPath(path) == path &&
           QFileInfo(path).fileName().startsWith(OriginalEraseRecord::erasingPrefix());
}

std::optional<PendingOriginalErase> fromJson(const QJsonObject& object) {
    PendingOriginalErase erase;
    erase.path = object.value(QStringLiteral("path")).toString();
    erase.attempts = object.value(QStringLiteral("attempts")).toInt(-1);
    const QJsonValue vault = object.value(QStringLiteral("vault"));
    const QJsonValue vaultId = object.value(QStringLiteral("vaultId"));
    if (!(vault.isUndefined() || vault.isString()) ||
        !(vaultId.isUndefined() || vaultId.isString()))
        return std::nullopt;
    erase.deletedVault = vault.toString();
    erase.vaultId = vaultId.toString();
    if (!isErasingName(erase.path) || erase.attempts < 0 ||
        !unsignedField(object, "device", &erase.state.identity.device) ||
        !unsignedField(object, "inode", &erase.state.identity.inode) ||
        !signedField(object, "size", &erase.state.size) || erase.state.size < 0 ||
        !signedField(object, "modifiedNs", &erase.state.modifiedNs) ||
        !signedField(object, "changedNs", &erase.state.changedNs))
        return std::nullopt;
    // Never more attempts than are given: the next start gives up at once.
    erase.attempts = std::min(erase.attempts, kOriginalEraseAttemptLimit);
    return erase;
}

// Caller holds gRecordMutex. Nothing when a record is there and cannot be read in full.
std::optional<QList<PendingOriginalErase>> load(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno == ENOENT)
            return QList<PendingOriginalErase>();
        qWarning("OriginalEraseRecord: the record of erases under way cannot be examined: %s",
                 std::strerror(errno));
        return std::nullopt;
    }
    const std::optional<QByteArray> bytes = readSmallFile(path, kMaxRecordBytes);
    QJsonParseError error{};
    const QJsonDocument document =
        bytes ? QJsonDocument::fromJson(*bytes, &error) : QJsonDocument();
    if (!bytes || error.error != QJsonParseError::NoError || !document.isObject() ||
        document.object().value(QStringLiteral("version")).toInt() != kVersion ||
        !document.object().value(QStringLiteral("erases")).isArray()) {
        qWarning("OriginalEraseRecord: the record of erases under way is not one this program "
                 "wrote (%s).",
                 !bytes ? "not a regular file of a sensible size, or unreadable"
                        : "not the expected JSON");
        return std::nullopt;
    }
    QList<PendingOriginalErase> erases;
    const QJsonArray list = document.object().value(QStringLiteral("erases")).toArray();
    for (const QJsonValue& value : list) {
        const std::optional<PendingOriginalErase> erase = fromJson(value.toObject());
        if (!erase) {
            qWarning("OriginalEraseRecord: an entry of the record of erases under way cannot be "
                     "read.");
            return std::nullopt;
        }
        erases.append(*erase);
    }
    return erases;
}

// Caller holds gRecordMutex.
bool save(const QString& path, const QList<PendingOriginalErase>& erases) {
    if (erases.isEmpty()) {
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            return false;
        // Gone all the same; should the removal be lost, the erases it names are found done.
        if (!platform::syncParentFolder(path))
            qWarning("OriginalEraseRecord: the data folder could not be synced.");
        return true;
    }
    QJsonArray list;
    for (const PendingOriginalErase& erase : erases)
        list.append(toJson(erase));
    const QJsonObject object{{QStringLiteral("version"), kVersion},
                             {QStringLiteral("erases"), list}};
    return writeFileAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void removeFrom(QList<PendingOriginalErase>& erases, const QString& path) {
    erases.removeIf([&path](const PendingOriginalErase& erase) { return erase.path == path; });
}

RecordedEraseOutcome recordedOutcome(EraseOutcome outcome) {
    switch (outcome) {
    case EraseOutcome::Erased:
        return RecordedEraseOutcome::Erased;
    case EraseOutcome::Changed:
        return RecordedEraseOutcome::Changed;
    case EraseOutcome::Failed:
        break;
    }
    return RecordedEraseOutcome::Failed;
}

bool pathTaken(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 || errno != ENOENT;
}

} // namespace

OriginalEraseRecord::OriginalEraseRecord(const QString& dataFolder)
    : folder_(dataFolder), path_(dataFolder + QLatin1Char('/') + fileName()) {}

std::optional<QList<PendingOriginalErase>> OriginalEraseRecord::entries() const {
    const std::lock_guard<std::mutex> guard(gRecordMutex);
    return load(path_);
}

QString OriginalEraseRecord::moveAside() const {
    const std::lock_guard<std::mutex> guard(gRecordMutex);
    QString aside = folder_ + QLatin1Char('/') + unreadableName();
    if (!platform::moveToNewName(path_, aside)) {
        if (errno != EEXIST)
            return QString();
        aside = platform::unusedNameIn(folder_, unreadableName() + QLatin1Char('-'));
        if (!platform::moveToNewName(path_, aside))
            return QString();
    }
    // Ours, in our folder: private, whatever it was made with (a link is left as it is).
    struct stat info {};
    const QByteArray native = QFile::encodeName(aside);
    if (::lstat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::chmod(native.constData(), S_IRUSR | S_IWUSR) != 0)
        qWarning("OriginalEraseRecord: the unreadable record kept aside could not be made "
                 "private.");
    if (!platform::syncFolder(folder_))
        qWarning("OriginalEraseRecord: the data folder could not be synced.");
    return aside;
}

bool OriginalEraseRecord::add(const PendingOriginalErase& erase) const {
    const std::lock_guard<std::mutex> guard(gRecordMutex);
    std::optional<QList<PendingOriginalErase>> erases = load(path_);
    if (!erases)
        return false;
    removeFrom(*erases, erase.path);
    erases->append(erase);
    return save(path_, *erases);
}

bool OriginalEraseRecord::remove(const QString& erasedPath) const {
    const std::lock_guard<std::mutex> guard(gRecordMutex);
    std::optional<QList<PendingOriginalErase>> erases = load(path_);
    if (!erases)
        return false;
    const qsizetype before = erases->size();
    removeFrom(*erases, erasedPath);
    return erases->size() == before || save(path_, *erases);
}

RecordedEraseOutcome eraseImportedOriginalRecorded(
    const OriginalEraseRecord* record, const QString& path, const platform::FileState& imported,
    vault::TransferProgress* progress, const QString& deletedVault, const QString& vaultId) {
    if (record == nullptr)
        return recordedOutcome(eraseImportedOriginal(path, imported, progress));
    vault::TransferProgress::setStoppable(progress, false);
    const int fd = platform::openRegularFile(path, true);
    if (fd < 0) {
        const std::optional<platform::FileState> atPath = platform::stateOfPath(path);
        return atPath && atPath->identity == imported.identity ? RecordedEraseOutcome::Failed
                                                               : RecordedEraseOutcome::Changed;
    }
    // Only the very file that was read, as it was read, judged on the descriptor held.
    if (platform::stateOf(fd) != imported) {
        ::close(fd);
        return RecordedEraseOutcome::Changed;
    }
    const auto forget = [record](const QString& erasing) {
        if (!record->remove(erasing))
            qWarning("eraseImportedOriginal: the record of an erase could not be updated.");
    };
    // Recorded before the move: killed in between, the next start finds no file at the erasing
    // name and forgets the erase, the original untouched at its own name.
    const QString erasing = platform::unusedNameIn(QFileInfo(path).absolutePath(),
                                                   OriginalEraseRecord::erasingPrefix());
    if (!record->add(PendingOriginalErase{erasing, imported, 0, deletedVault, vaultId})) {
        ::close(fd);
        qWarning("eraseImportedOriginal: the erase of an imported original could not be "
                 "recorded; it is not begun.");
        return RecordedEraseOutcome::NotRecorded;
    }
    if (!platform::moveToNewName(path, erasing)) {
        const int error = errno;
        forget(erasing);
        if (error == ENOENT) {
            ::close(fd);
            return RecordedEraseOutcome::Changed;
        }
        qWarning("eraseImportedOriginal: an imported original could not be moved aside for its "
                 "erase (%s); it is erased where it is, and not finished later if cut short.",
                 std::strerror(error));
        const EraseOutcome outcome =
            eraseOpenFile(fd, path, imported.identity, imported.size, progress);
        ::close(fd);
        return recordedOutcome(outcome);
    }
    // Another file may have taken the original's name between the open and the move: that one
    // gets its name back.
    const std::optional<platform::FileState> moved = platform::stateOfPath(erasing);
    if (!moved || moved->identity != imported.identity) {
        ::close(fd);
        if (!platform::giveNameBack(erasing, path))
            qWarning("eraseImportedOriginal: a file moved aside by mistake could not be given "
                     "its name back; it is in the same folder under a name beginning %s.",
                     qUtf8Printable(OriginalEraseRecord::erasingPrefix()));
        forget(erasing);
        return RecordedEraseOutcome::Changed;
    }
    // The move is on the device before the first overwrite: a power loss cannot bring back
    // the original's name over a partly overwritten file.
    if (!platform::syncParentFolder(erasing))
        qWarning("eraseImportedOriginal: the folder of an imported original could not be synced "
                 "after it was moved aside.");
    const EraseOutcome outcome =
        eraseOpenFile(fd, erasing, imported.identity, imported.size, progress);
    ::close(fd);
    if (outcome == EraseOutcome::Erased || !pathTaken(erasing)) {
        forget(erasing);
        return outcome == EraseOutcome::Erased ? RecordedEraseOutcome::Erased
                                               : RecordedEraseOutcome::Failed;
    }
    // Begun and failed: the file may be partly overwritten already, and is worth nothing to
    // anybody as it is. The next start tries again, a limited number of times.
    // Recorded already (with no attempt counted) should the count not be saved.
    if (!record->add(PendingOriginalErase{erasing, imported, 1, deletedVault, vaultId}))
        qWarning("eraseImportedOriginal: the record of an erase could not be updated.");
    qWarning("eraseImportedOriginal: an imported original could not be erased in full; the next "
             "start tries again.");
    return RecordedEraseOutcome::FailedWillRetry;
}

FinishOutcome finishRecordedErase(const PendingOriginalErase& erase,
                                  vault::TransferProgress* progress) {
    vault::TransferProgress::setStoppable(progress, false);
    const platform::FileIdentity& identity = erase.state.identity;
    const qint64 size = erase.state.size;
    const QFileInfo info(erase.path);
    // Its folder first: only a folder that is there, on the device the file was on, can tell
    // that the file is gone. A folder renamed away, a drive not mounted (its mount point is on
    // another device), a folder that cannot be searched or read: the file cannot be reached.
    const int folder = ::open(QFile::encodeName(info.absolutePath()).constData(),
                              O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return FinishOutcome::Unreachable;
    struct stat folderInfo {};
    struct stat entry {};
    const bool folderSeen = ::fstat(folder, &folderInfo) == 0;
    const int entrySeen = ::fstatat(folder, QFile::encodeName(info.fileName()).constData(), &entry,
                                    AT_SYMLINK_NOFOLLOW) == 0
                              ? 0
                              : errno;
    ::close(folder);
    if (!folderSeen || quint64(folderInfo.st_dev) != identity.device)
        return FinishOutcome::Unreachable;
    if (entrySeen == ENOENT)
        return FinishOutcome::Gone;
    if (entrySeen != 0)
        return FinishOutcome::Unreachable;
    if (!S_ISREG(entry.st_mode) || quint64(entry.st_dev) != identity.device ||
        quint64(entry.st_ino) != identity.inode)
        return FinishOutcome::Gone;
    const int fd = platform::openRegularFile(erase.path, true);
    if (fd < 0)
        return FinishOutcome::Failed;
    // The same file, still of the size it had: an overwrite moves its times but never its size.
    const std::optional<platform::FileState> now = platform::stateOf(fd);
    if (!now || now->identity != identity || now->size != size) {
        ::close(fd);
        return now ? FinishOutcome::Gone : FinishOutcome::Failed;
    }
    const EraseOutcome outcome = eraseOpenFile(fd, erase.path, identity, size, progress);
    ::close(fd);
    return outcome == EraseOutcome::Erased ? FinishOutcome::Erased : FinishOutcome::Failed;
}

} // namespace korvex::protect
