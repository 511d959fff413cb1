#pragma once

#include "vault/IVaultBlockStore.h"

#include <atomic>

namespace korvex::vault {

// The vault's address space kept in one ordinary file, guarded against a second opener by an
// open-file-description lock on the file itself: the kernel drops it when the holder closes the
// file or dies, and it also shuts out a second store of the same process. Nothing beside the file
// takes part (a ".lock" file left there by an earlier version is ignored). Only a regular file is
// opened (never a link, FIFO or device), and the file is private to the user (0600).
class FileBlockStore final : public IVaultBlockStore {
public:
    enum class LastError { None = 0, AlreadyLocked = 1, OpenFailed = 2 };

    explicit FileBlockStore(const QString& path);
    ~FileBlockStore() override;

    bool exists() const override;
    bool create() override;
    bool open() override;
    void close() override;
    bool isOpen() const override;
    QString errorString() const override;
    bool remove() override;
    qint64 size() const override;
    bool resize(qint64 newSize) override;
    bool readAt(qint64 offset, void* buffer, qint64 length) override;
    bool writeAt(qint64 offset, const void* buffer, qint64 length) override;
    bool flush() override;
    void startWriteBack(qint64 offset, qint64 length) override;
    std::optional<platform::FileIdentity> backingFile() const override;
    bool takeOutOfSpace() override;

    QString path() const { return path_; }
    LastError lastError() const { return lastError_; }

private:
    // Locks a freshly opened descriptor and keeps it; false (descriptor closed, lastError_ set)
    // when the lock is held elsewhere or cannot be taken, or the path no longer names the file.
    bool adopt(int fileDescriptor);
    // Remembers a failed write, resize or flush (errno) that found no space left.
    void noteFailure(int error);

    QString path_;
    int fd_ = -1;
    LastError lastError_ = LastError::None;
    std::atomic<bool> outOfSpace_{false};
};

} // namespace korvex::vault
