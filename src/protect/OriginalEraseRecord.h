#pragma once

#include "platform/RegularFile.h"
#include "protect/FileProtection.h"
#include "vault/TransferProgress.h"

#include <QList>
#include <QString>
#include <optional>

namespace korvex::protect {

// An erase of an import's original that has begun and not yet ended. Before its first byte is
// overwritten, the original is moved to a hidden name of ours in its own folder ("erasing
// name"), and only that name is recorded: nothing but this program ever makes a file there, so
// a file the user saves later where the original was (which may well be given its inode) is
// never the one recorded.
struct PendingOriginalErase {
    // The erasing name, absolute.
    QString path;
    // The file as the import read it. Its device, inode and size name it from then on; its
    // times do not, since the overwrite itself moves them.
    platform::FileState state;
    // Attempts made at it: one for an erase in the session that failed, and one more counted as
    // each start begins one (so that a start that hangs or is killed counts too).
    int attempts = 0;
    // For the erase of a vault file being deleted: the path of the pending deletion, and the
    // vault's identifier (which the erased file can no longer tell). Empty for an original;
    // such an erase is finished by the deletion, which counts its own attempts.
    QString deletedVault;
    QString vaultId;
};

// How many attempts a recorded erase is given; the start that reaches it gives up.
inline constexpr int kOriginalEraseAttemptLimit = 5;

// The erases of imported originals under way, kept in the data folder so that one cut short (a
// crash, a kill, a power loss) is finished at the next start. A small private JSON file, replaced
// atomically at every change; safe to use from any thread of this process.
class OriginalEraseRecord {
public:
    explicit OriginalEraseRecord(const QString& dataFolder);

    static QString fileName() { return QStringLiteral("original_erases.json"); }
    // Where a record that could not be read is kept aside for the user to look at.
    static QString unreadableName() { return QStringLiteral("original_erases.json.unreadable"); }
    static QString erasingPrefix() { return QStringLiteral(".zelvora-erasing-"); }
    const QString& path() const { return path_; }

    // Every erase recorded (none when there is no record); nothing when there is a record that
    // cannot be read in full, which is then never written over (add and remove refuse).
    std::optional<QList<PendingOriginalErase>> entries() const;
    // Moves a record that cannot be read aside (unreadableName(), or a new name beside it when
    // that is taken), private, replacing nothing; the path it is at now, empty when it could not
    // be moved.
    QString moveAside() const;
    // Records erase (replacing one recorded for the same path); false when it could not be
    // saved, or the record there cannot be read.
    bool add(const PendingOriginalErase& erase) const;
    // Forgets the erase of path; the file goes once nothing is recorded.
    bool remove(const QString& erasedPath) const;

private:
    QString folder_;
    QString path_;
};

enum class RecordedEraseOutcome {
    Erased = 0,
    Changed = 1,         // the file at path is not the one imported, or was changed: left alone
    Failed = 2,          // could not be erased in full, and is not recorded: left as it is
    FailedWillRetry = 3, // could not be erased in full; recorded, the next start tries again
    NotRecorded = 4,     // the erase could not be recorded, so it was not begun: left as it was
};

// eraseImportedOriginal, recorded in record (when given) so that an erase cut short is
// finished at the next start. Once the file at path is known, on the descriptor held, to be the
// one imported, its erase is recorded under a new erasing name, the file is moved there (never
// replacing anything), and only then overwritten and removed: a kill at any point leaves either
// the original untouched at path, or the erasing name recorded. Erased or changed, it is
// forgotten; failed once begun, it stays recorded with one attempt counted. An erase that
// cannot be recorded is not begun. A file that cannot be moved (a folder we may not write) is
// erased where it is, without a record.
// The erase of a vault file being deleted goes the same way, recorded with deletedVault and
// vaultId (see PendingOriginalErase).
RecordedEraseOutcome eraseImportedOriginalRecorded(const OriginalEraseRecord* record,
                                                   const QString& path,
                                                   const platform::FileState& imported,
                                                   vault::TransferProgress* progress = nullptr,
                                                   const QString& deletedVault = {},
                                                   const QString& vaultId = {});

enum class FinishOutcome {
    Erased = 0,
    Gone = 1,        // the folder is there, on the recorded device, without the file: not erased
    Failed = 2,      // the file is there and could not be erased in full
    Unreachable = 3, // its folder is missing, unreadable or on another device: left alone
};

// Finishes a recorded erase: overwrites and removes the file at its erasing name only while that
// is still the same file (device and inode) of the same size; its times are not compared, since
// an overwrite cut short has moved them.
FinishOutcome finishRecordedErase(const PendingOriginalErase& erase,
                                  vault::TransferProgress* progress = nullptr);

} // namespace korvex::protect
