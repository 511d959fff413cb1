/*
 * Decides whether a path is one of the program's own files. contains compares the resolved path
 * with each resolved folder as a prefix and with each resolved file. It then falls back to file
 * identity, so a hard link under another name is still caught: first against the listed files,
 * then by walking every file under the folders, but only when the target has more than one link.
 * of() builds the lists from the data folder, the key file's folder and the vault path.
 */
#include "protect/OwnFiles.h"

#include "platform/RegularFile.h"
#include "platform/UserKeyFileProtection.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace korvex::protect {

namespace {

// The path as the file system resolves it: links followed, "." and ".." gone. For a path that
// does not exist yet, its folder resolved and its name kept.
QString resolved(const QString& path) {
    // Example: "/d/../d/new.bin" with /d existing but new.bin not yet created resolves its folder
    // and gives "/d/new.bin". When the folder is missing as well, only the dots are cleaned and
    // links stay unresolved.
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return QDir::cleanPath(info.absoluteFilePath());
    return QDir::cleanPath(folder + QLatin1Char('/') + info.fileName());
}

// The added slash keeps a sibling with a longer name out: folder "/d" matches "/d" and "/d/x" but
// not "/d2/x".
bool isWithin(const QString& path, const QString& folder) {
    return path == folder ||
           path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

bool hasOtherNames(const QString& path) {
    struct stat info {};
    // A file with one link has no other name, so contains can skip the costly walk of the folders.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && info.st_nlink > 1;
}

} // namespace

OwnFiles::OwnFiles(QStringList folders, QStringList files)
    : folders_(std::move(folders)), files_(std::move(files)) {
    // Dropping empty entries keeps an unset location out of every comparison.
    folders_.removeAll(QString());
    files_.removeAll(QString());
}

OwnFiles OwnFiles::of(const QString& dataFolder, const QString& vaultPath) {
    QStringList folders{dataFolder};
    const QString keyFile = platform::UserKeyFileDataProtection::defaultKeyFilePath();
    if (!keyFile.isEmpty())
        folders << QFileInfo(keyFile).absolutePath();
    QStringList files;
    if (!vaultPath.isEmpty())
        files << vaultPath;
    OwnFiles own(folders, files);
    // Only of() sets this; the plain constructor leaves it empty.
    own.dataFolder_ = dataFolder;
    return own;
}

bool OwnFiles::contains(const QString& path) const {
    if (path.isEmpty())
        return false;
    const QString target = resolved(path);
    for (const QString& folder : folders_) {
        if (isWithin(target, resolved(folder)))
            return true;
    }
    for (const QString& file : files_) {
        if (target == resolved(file))
            return true;
    }

    // The same file under another name: a hard link elsewhere to one of ours.
    const std::optional<platform::FileIdentity> identity = platform::identityOfPath(path);
    // A path with no identity (for example one not created yet) can only have matched by name
    // above.
    if (!identity)
        return false;
    for (const QString& file : files_) {
        if (platform::identityOfPath(file) == identity)
            return true;
    }
    if (!hasOtherNames(path))
        return false;
    for (const QString& folder : folders_) {
        // Symbolic links are skipped, so only real files under the folders, at any depth, are
        // compared by identity.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (platform::identityOfPath(it.next()) == identity)
                return true;
        }
    }
    return false;
}

} // namespace korvex::protect
