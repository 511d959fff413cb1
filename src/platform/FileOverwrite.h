#pragma once

#include "platform/RegularFile.h"

#include <QString>
#include <QtGlobal>
#include <functional>

namespace korvex::platform {

inline constexpr int kOverwritePasses = 3;

// Overwrites the first size bytes of an open regular file three times (0x00, 0xFF, then bytes
// from the system's secure generator), syncing each pass to the device: without the sync the
// kernel may simply drop the dirty pages of a file about to be removed. passStarted, when given,
// is told as each pass begins (1 to kOverwritePasses), and advanced of every chunk written in it.
// False as soon as a chunk is not written whole or a sync fails.
bool overwriteThreeTimes(int fileDescriptor, qint64 size,
                         const std::function<void(qint64)>& advanced = {},
                         const std::function<void(int pass)>& passStarted = {});

// A hidden name in folder that nothing uses yet: prefix, then random hexadecimal digits.
QString unusedNameIn(const QString& folder, const QString& prefix, const QString& suffix = {});

// Moves from to the name to, which nothing has: never replaces a file at to (a file system that
// cannot refuse to replace is given the move all the same, to should then be a random name that
// nothing else has either). False with errno set when nothing moved.
bool moveToNewName(const QString& from, const QString& to);

// Gives the file at aside back its name without replacing whatever may have taken that name
// meanwhile.
bool giveNameBack(const QString& aside, const QString& name);

// How removing one particular file by its name went.
enum class RemovalOutcome {
    Removed = 0,  // the name is gone, and no folder names the file any more (or only its other
                  // hard links do)
    NotFound = 1, // another file is at the path, or none, and the file is still somewhere
    Failed = 2,   // the file is at the path and could not be removed
};

// Removes the name path only while it names the file identity: a file saved over the path in
// the meantime is never removed in its place. The name is first moved aside to a new one that
// only this call uses, and removed there once the file behind it is known to be the one meant;
// had another taken its place, it gets its name back without replacing anything that took the
// name meanwhile (or stays aside, reported as a failure). A file that no folder names any more
// (fileDescriptor, when given, still open on it) counts as removed.
RemovalOutcome removeIfSame(const QString& path, const FileIdentity& identity,
                            int fileDescriptor = -1);

} // namespace korvex::platform
