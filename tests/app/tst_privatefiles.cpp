// Every file and folder the program creates is its user's alone (0600 files, 0700 folders),
// whatever the umask, and start-up tightens a data folder that an older version left wider.

#include "app/DataFolder.h"
#include "app/LogFile.h"
#include "crypto/AeadCipher.h"
#include "platform/SealedKeyStore.h"
#include "protect/AtomicFile.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/ProtectedFile.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>
#include <sys/stat.h>

using namespace korvex;

using korvex::test::modeOf;
using korvex::test::setMode;

namespace {

// Permission bits of path (a final link not followed); -1 when it cannot be examined.
// One path the program created: the mode it must have and the mode it had when looked at.
struct Observed {
    QString path;
    // The mode this path must have: 0700 for folders and 0600 for files in every row. It is
    // compared with actual by plain equality, so any extra or missing bit fails the row.
    int expected = 0;
    // Starts at -1, which equals no expected mode, so a path that could not be examined fails the
    // check rather than passing.
    int actual = -1;
};
using Observations = QList<Observed>;

// Reads the mode at the moment of the call. A creator must therefore look before anything it made
// is destroyed, such as a vault that closes when its lambda returns.
Observed look(const QString& path, int expected) {
    return Observed{path, expected, modeOf(path)};
}

// Creates something under root and looks at what must be private (while it still exists).
// Empty when the creation itself failed.
using Creator = std::function<Observations(const QString& root)>;

} // namespace

// Registers Creator with Qt's meta-type system so that QTest::addColumn<Creator> and QFETCH can
// carry the lambdas as row data.
Q_DECLARE_METATYPE(Creator)

class PrivateFilesTest : public QObject {
    Q_OBJECT

    platform::NoSealedKeyStore noTpm_;
    // Installed globally, together with noTpm_, by initTestCase. Both are members, so their
    // addresses stay valid for every test function.
    test::FakeUserDataProtection user_;

private Q_SLOTS:
    void initTestCase() { protect::setLocalProtectionServices(&noTpm_, &user_); }
    // Clears the installed pointers before the members they point to are destroyed with the test
    // object.
    void cleanupTestCase() { protect::setLocalProtectionServices(nullptr, nullptr); }

    void createdPrivateWhateverTheUmask_data() {
        QTest::addColumn<Creator>("create");
        QTest::addColumn<int>("umask");

        // Each creator returns an empty list as soon as a step fails, so the test reports the
        // failed creation instead of judging the modes of paths that may not exist.
        const QList<QPair<const char*, Creator>> creators{
            {"atomic write into new folders",
             [](const QString& root) {
                 // Neither a nor a/b exists yet, so the atomic write has to create both folders,
                 // and both must come out 0700.
                 const QString path = root + QStringLiteral("/a/b/file.dat");
                 if (!protect::writeFileAtomically(path, "x"))
                     return Observations{};
                 return Observations{look(root + QStringLiteral("/a"), 0700),
                                     look(root + QStringLiteral("/a/b"), 0700), look(path, 0600)};
             }},
            {"atomic replace of a wider file",
             [](const QString& root) {
                 const QString path = root + QStringLiteral("/wide.dat");
                 // The existing file is widened to 0644 first. The atomic replacement must come
                 // out 0600 rather than keep the old file's mode.
                 if (!test::writeFile(path, "old") || !setMode(path, 0644) ||
                     !protect::writeFileAtomically(path, "new"))
                     return Observations{};
                 return Observations{look(path, 0600)};
             }},
            {"protected file with its key files",
             [](const QString& root) {
                 const QString path = root + QStringLiteral("/data/identity.dat");
                 if (!protect::writeProtectedFile(path, QJsonObject{{QStringLiteral("a"), 1}},
                                                  protect::EnvelopeKind::Authenticated))
                     return Observations{};
                 // The .key and .key.entropy files written beside the protected file must be
                 // private as well.
                 return Observations{look(root + QStringLiteral("/data"), 0700), look(path, 0600),
                                     look(path + QStringLiteral(".key"), 0600),
                                     look(path + QStringLiteral(".key.entropy"), 0600)};
             }},
            {"new vault",
             [](const QString& root) {
                 const QString path = root + QStringLiteral("/vault.kvxs");
                 // The vault is held until the return, so the file is looked at while it is still
                 // open.
                 auto vault = vault::VaultContainer::create(
                     std::make_unique<vault::FileBlockStore>(path),
                     crypto::AeadCipher::generateKey(), QStringLiteral("machine"));
                 if (!vault)
                     return Observations{};
                 return Observations{look(path, 0600)};
             }},
            {"existing vault in a folder of the user's",
             [](const QString& root) {
                 const QString path = root + QStringLiteral("/mine/vault.kvxs");
                 const crypto::SecureBuffer key = crypto::AeadCipher::generateKey();
                 // The test makes this folder with mkpath, so its mode follows the row's umask.
                 // Under 022 it is 0755, which is why only the vault file inside it is checked.
                 if (!QDir().mkpath(root + QStringLiteral("/mine")))
                     return Observations{};
                 // Created and closed again before the widening.
                 if (!vault::VaultContainer::create(std::make_unique<vault::FileBlockStore>(path),
                                                    key, QStringLiteral("machine")))
                     return Observations{};
                 // The widening to 0644 happens between create and open. Opening the existing
                 // vault must narrow the file back to 0600.
                 if (!setMode(path, 0644) ||
                     !vault::VaultContainer::open(std::make_unique<vault::FileBlockStore>(path),
                                                  key, QStringLiteral("machine")))
                     return Observations{};
                 return Observations{look(path, 0600)};
             }},
            {"exported file",
             [](const QString& root) {
                 const QString source = root + QStringLiteral("/in.txt");
                 const QString target = root + QStringLiteral("/out.txt");
                 auto vault = vault::VaultContainer::create(
                     std::make_unique<vault::FileBlockStore>(root + QStringLiteral("/v.kvxs")),
                     crypto::AeadCipher::generateKey(), QStringLiteral("machine"));
                 // Only the exported plaintext copy at target is checked. The source written by
                 // the test helper is not.
                 if (!vault || !test::writeFile(source, "plaintext") ||
                     !vault->importFile(source, QStringLiteral("in.txt")) ||
                     !vault->exportFile(QStringLiteral("in.txt"), target))
                     return Observations{};
                 return Observations{look(target, 0600)};
             }},
            {"log folder and file",
             [](const QString& root) {
                 // Both nested folders are missing, so openLogFile must create each one at 0700.
                 const QString folder = root + QStringLiteral("/Zelvora/Zelvora");
                 std::unique_ptr<QFile> log(app::openLogFile(folder));
                 if (!log)
                     return Observations{};
                 return Observations{look(root + QStringLiteral("/Zelvora"), 0700),
                                     look(folder, 0700),
                                     look(folder + QStringLiteral("/zelvora.log"), 0600)};
             }},
            {"machine identifier file",
             [](const QString& root) {
                 const QString folder = root + QStringLiteral("/data");
                 // An empty identifier counts as failure. Otherwise the call must leave the folder
                 // at 0700 and machine_id.txt inside it at 0600.
                 if (app::machineIdentifierFrom(QByteArray(), folder).isEmpty())
                     return Observations{};
                 return Observations{look(folder, 0700),
                                     look(folder + QStringLiteral("/machine_id.txt"), 0600)};
             }},
            {"data folder left wide by an older version",
             [](const QString& root) {
                 const QString folder = root + QStringLiteral("/Zelvora");
                 const QString log = folder + QStringLiteral("/Zelvora");
                 // The wide modes are set explicitly after creation, so the row's umask has no
                 // effect on them and the starting layout is the same in both rows.
                 if (!QDir().mkpath(log) || !setMode(folder, 0755) || !setMode(log, 0755) ||
                     !test::writeFile(folder + QStringLiteral("/identity.dat"), "x") ||
                     !setMode(folder + QStringLiteral("/identity.dat"), 0644) ||
                     !test::writeFile(log + QStringLiteral("/zelvora.log"), "x") ||
                     !setMode(log + QStringLiteral("/zelvora.log"), 0644))
                     return Observations{};
                 // Any result of the call is ignored; only the modes afterwards are checked. Those
                 // include the nested log folder and its file, so the tightening must reach below
                 // the top folder.
                 app::makeDataFolderPrivate(folder);
                 return Observations{
                     look(folder, 0700), look(folder + QStringLiteral("/identity.dat"), 0600),
                     look(log, 0700), look(log + QStringLiteral("/zelvora.log"), 0600)};
             }},
        };
        // Each creator runs under two masks. Under 022, creation that relied on the mask alone
        // would give 0755 folders and 0644 files; 077 already strips group and others. A row name
        // reads, for example, "new vault, umask 022".
        for (const int mask : {022, 077}) {
            for (const auto& [name, creator] : creators)
                QTest::addRow("%s, umask %03o", name, mask) << creator << mask;
        }
    }
    void createdPrivateWhateverTheUmask() {
        QFETCH(Creator, create);
        QFETCH(int, umask);
        // The temporary root is created before the umask changes, so the root folder itself is not
        // under the row's mask.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // umask is process-wide. It is set only around the creator and restored on the next line,
        // before any QVERIFY can return early and leave it changed.
        const mode_t previous = ::umask(mode_t(umask));
        const Observations observed = create(root.path());
        ::umask(previous);
        QVERIFY2(!observed.isEmpty(), "the creation itself failed");
        // The failure message shows modes as four octal digits, for example "…/a is 0755, not
        // 0700".
        for (const Observed& entry : observed)
            QVERIFY2(entry.actual == entry.expected,
                     qPrintable(QStringLiteral("%1 is %2, not %3")
                                    .arg(entry.path)
                                    .arg(entry.actual, 4, 8, QLatin1Char('0'))
                                    .arg(entry.expected, 4, 8, QLatin1Char('0'))));
    }
};

// Runs the tests with a QCoreApplication and no GUI, which is enough for file creation and mode
// checks.
QTEST_GUILESS_MAIN(PrivateFilesTest)
#include "tst_privatefiles.moc"
