/*
 * Mounts tmpfs file systems at test folders by running the mount command. Each successful mount is
 * recorded at the front of a list, so unmountAll lazily unmounts them newest first. The destructor
 * calls unmountAll, so no mount outlives its owner. remountReadOnly runs mount with remount,ro and
 * records nothing.
 */
#include "support/TmpfsMounts.h"

#include <QDir>
#include <QProcess>

namespace korvex::test {

TmpfsMounts::~TmpfsMounts() {
    unmountAll();
}

bool TmpfsMounts::mount(const QString& folder, const QString& size, QString* why) {
    QDir().mkpath(folder);
    QProcess mount;
    mount.start(QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                 QStringLiteral("size=") + size, QStringLiteral("tmpfs"), folder});
    if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit ||
        mount.exitCode() != 0) {
        *why = QStringLiteral("cannot mount a tmpfs here: ") +
               QString::fromLocal8Bit(mount.readAllStandardError());
        return false;
    }
    // Prepending keeps the newest first, so a tmpfs mounted inside an earlier one is detached
    // before the one beneath it.
    mounts_.prepend(folder);
    return true;
}

bool TmpfsMounts::remountReadOnly(const QString& folder) {
    return QProcess::execute(QStringLiteral("mount"),
                             {QStringLiteral("-o"), QStringLiteral("remount,ro"), folder}) == 0;
}

void TmpfsMounts::unmountAll() {
    for (const QString& folder : std::as_const(mounts_))
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
    mounts_.clear();
}

} // namespace korvex::test
