#pragma once

#include <QString>
#include <QStringList>

namespace korvex::test {

// Small file systems of a test's own (tmpfs), for a disk that fills up or turns read-only. Each
// is unmounted, newest first, by unmountAll() or when this goes. Mounting needs root.
class TmpfsMounts {
public:
    TmpfsMounts() = default;
    ~TmpfsMounts();
    TmpfsMounts(const TmpfsMounts&) = delete;
    TmpfsMounts& operator=(const TmpfsMounts&) = delete;

    // A tmpfs of size (as mount takes it: "64k", "4m") at folder, made when missing; false with
    // the reason where mounting is not allowed.
    bool mount(const QString& folder, const QString& size, QString* why);
    static bool remountReadOnly(const QString& folder);
    void unmountAll();

private:
    QStringList mounts_;
};

} // namespace korvex::test
