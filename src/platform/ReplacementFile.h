#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace korvex::platform {

// A new file for a path, written aside and put in its place only once it is whole: until
// commit() whatever is at the path stays exactly as it was. The new content is written to a
// file in the same folder that no folder lists (where the file system can make one), so that
// nothing of it is left under a name should the program be stopped; elsewhere to a hidden
// private file in the same folder. Either way it is the user's alone (0600). An uncommitted file is
// discarded by the destructor.
class ReplacementFile {
public:
    explicit ReplacementFile(QString targetPath);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Makes the file to write to; false with errno set when it cannot be made.
    bool open();
    int fileDescriptor() const { return fd_; }
    // Makes what was written durable and puts it at the path, replacing what was there, and
    // makes the new name durable; false with errno set when any step failed (the file at the
    // path is then as it was, and this one is discarded).
    bool commit();
    // Overwrites what was written three times and removes it, telling passStarted of each pass
    // and advanced of the bytes overwritten; harmless when already committed or discarded. The
    // overwrite is best effort.
    void discard(const std::function<void(qint64)>& advanced = {},
                 const std::function<void(int pass)>& passStarted = {});
    // How much has been written to the file so far (its size), 0 when it cannot be told.
    qint64 writtenSize() const;

private:
    bool linkIntoFolder();

    QString targetPath_;
    QString folder_;
    QByteArray asideNative_; // the hidden name, while the file has one of its own
    int fd_ = -1;
    bool unnamed_ = false;
};

} // namespace korvex::platform
