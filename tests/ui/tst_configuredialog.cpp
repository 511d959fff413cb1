// The settings window driven through its widgets, over a real account, vault and settings files:
// two-factor enrolment with its QR code, the password change, the re-keying each of them does and
// what a crash in the middle of it leaves, auto-lock, the storage settings and deleting the vault.

#include "app/GuiScript.h"
#include "app/KeyTransitionRecovery.h"
#include "core/AuthManager.h"
#include "core/IdleLockSetting.h"
#include "core/LockoutTracker.h"
#include "core/PasswordPolicy.h"
#include "core/StorageConfigFile.h"
#include "core/Totp.h"
#include "core/TwoFactorManager.h"
#include "crypto/Base32.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/RollbackGuard.h"
#include "support/FaultInjectingStore.h"
#include "support/ManualClock.h"
#include "support/PlatformDoubles.h"
#include "support/TestSupport.h"
#include "ui/ConfigureDialog.h"
#include "ui/PasswordStrengthMeter.h"
#include "ui/Theme.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"
#include "vault/VaultFormat.h"
#include "vault/VaultLocation.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMap>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <optional>

using namespace korvex;
using crypto::SecureBuffer;

namespace {

// The account name given to createAccount, expected back on the "Signed in as" label and in the
// otpauth URI's path.
const QString kUser = QStringLiteral("ada lovelace");
// The account's password in the form AuthManager::createAccount and login take; kPasswordText is
// the same text for the dialog's fields.
const std::string kPassword = "Old-Password-1";
const std::string kNewPassword = "New-Password-2";
// Literals, not copies on the heap: the dialog zeroes the buffer a password field shares with
// whoever set its text, and these constants must survive it.
const QString kPasswordText = QStringLiteral("Old-Password-1");
const QString kNewPasswordText = QStringLiteral("New-Password-2");
// Passed to every vault create and open and to openStorageConfig, the same in the template and in
// every session and restart.
const QString kMachine = QStringLiteral("configure-test-machine");
// The one document imported into the template vault; every check that a key still opens the vault
// reads it back and compares its bytes with kContent.
const QString kDocument = QStringLiteral("document.txt");
const QByteArray kContent("the only document, read back after every change");

// EXPECT_STATUS compares these style sheets as exact text: a status label shows success in this
// green and failure in kRed, and one over-limit warning uses an amber of its own.
const QString kGreen = QStringLiteral("color: #7CD992;");
const QString kRed = QStringLiteral("color: #FF7A7A;");
// The text in front of the Base32 secret on the manual-entry label; startEnrolment strips exactly
// this many characters before decoding.
const QString kManualPrefix = QStringLiteral("Can't scan? Enter this code manually: ");
// The message for a typed code that is not accepted; an empty or all-space field gets a different
// prompt instead.
const QString kCodeMismatch =
    QStringLiteral("That code didn't match. Check your app and try again.");
// The refusal for a folder that is empty of meaning as a local path: relative, with "..", or a
// network path written with slashes or backslashes.
const QString kLocalPathMessage =
    QStringLiteral("Folder must be a local path (not a network path) with no \"..\" segments.");
const QString kFileNameMessage =
    QStringLiteral("File name must not contain \"/\" or \"\\\", and cannot be \".\" or \"..\".");
// The success message once a new container location is saved; the vault itself only moves at the
// next start.
const QString kLocationUpdated =
    QStringLiteral("Location updated. Restart Zelvora to move the vault there.");

// A data folder's files by name, as a crash or a restart finds them.
using Snapshot = QMap<QString, QByteArray>;

// Only files directly in folder are read, hidden ones included, not subfolders. QMap keeps the
// names sorted, so two snapshots compare equal exactly when they hold the same names with the same
// bytes.
Snapshot snapshotOf(const QString& folder) {
    Snapshot files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QFileInfo(path).fileName(), test::readWholeFile(path));
    }
    return files;
}

// The folder is emptied first so no file of an earlier run survives next to the snapshot. Returns
// false at the first file that cannot be written, leaving the folder partly filled.
bool restoreInto(const QString& folder, const Snapshot& files) {
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        return false;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (!test::writeFile(folder + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

// The code of the manual clock's current step moved by stepsAhead; with 30-second steps, a clock
// at 95 seconds is step 3, and stepsAhead -1 asks for the code of step 2.
QString codeAt(const SecureBuffer& secret, const core::Clock& clock, qint64 stepsAhead = 0) {
    const qint64 step = clock.unixSeconds() / core::kTotpStepSeconds + stepsAhead;
    return core::hotp({secret.data(), secret.size()}, quint64(step), core::kTotpDigits);
}

// The fault-injecting store, which also notes the data folder's other files at the moment its
// fault strikes: what a crash at that I/O leaves of them.
class CrashWatchingStore final : public vault::IVaultBlockStore {
public:
    // Every block-store call is passed to a fault-injecting store sharing the same plan, so the
    // plan both counts and breaks the vault's I/O while this wrapper watches for the moment it
    // fires.
    CrashWatchingStore(const QString& path, std::shared_ptr<test::FaultPlan> plan,
                       std::function<void()> atFault)
        : inner_(path, plan), plan_(std::move(plan)), atFault_(std::move(atFault)) {}

    bool exists() const override { return inner_.exists(); }
    bool create() override { return inner_.create(); }
    bool open() override { return inner_.open(); }
    void close() override { inner_.close(); }
    bool isOpen() const override { return inner_.isOpen(); }
    QString errorString() const override { return inner_.errorString(); }
    bool remove() override { return inner_.remove(); }
    qint64 size() const override { return inner_.size(); }
    // Only the mutating calls (resize, write, flush) go through noted: these are the I/Os the plan
    // counts and fires at.
    bool resize(qint64 newSize) override { return noted(inner_.resize(newSize)); }
    bool readAt(qint64 offset, void* buffer, qint64 length) override {
        return inner_.readAt(offset, buffer, length);
    }
    bool writeAt(qint64 offset, const void* buffer, qint64 length) override {
        return noted(inner_.writeAt(offset, buffer, length));
    }
    bool flush() override { return noted(inner_.flush()); }
    std::optional<platform::FileIdentity> backingFile() const override {
        return inner_.backingFile();
    }

private:
    // After the first mutating I/O that returns with the plan fired, atFault_ runs exactly once.
    // Later I/Os pass their result through untouched, so the snapshot shows the folder as the
    // fault found it, not as the rest of the action left it.
    bool noted(bool ok) {
        if (!seen_ && plan_->fired()) {
            seen_ = true;
            atFault_();
        }
        return ok;
    }

    test::FaultInjectingStore inner_;
    std::shared_ptr<test::FaultPlan> plan_;
    std::function<void()> atFault_;
    // Set when the snapshot has been taken; it keeps the callback from running again on every I/O
    // after the fault.
    bool seen_ = false;
};

// The keyring double, reporting itself as the private key file used when no keyring runs.
class KeyFileProtection final : public platform::IUserDataProtection {
public:
    // The wrapped double does all the protecting; only kind() differs, so the Security tab can be
    // tested for the key-file case with the same stored data.
    explicit KeyFileProtection(platform::IUserDataProtection& inner) : inner_(inner) {}
    platform::UserProtectionKind kind() const override {
        return platform::UserProtectionKind::UserKeyFile;
    }
    std::optional<QByteArray> protect(const SecureBuffer& data, const QString& description,
                                      const SecureBuffer* entropy) override {
        return inner_.protect(data, description, entropy);
    }
    std::optional<SecureBuffer> unprotect(const QByteArray& blob,
                                          const SecureBuffer* entropy) override {
        return inner_.unprotect(blob, entropy);
    }

private:
    // Held by reference: the wrapped double must outlive this object, as user_ does for the whole
    // test case.
    platform::IUserDataProtection& inner_;
};

} // namespace

// Compares a status label's text and style sheet exactly. QCOMPARE returns from the enclosing
// function on failure, so this belongs directly in a test slot or a void helper. The
// do-while(false) makes the macro a single statement.
#define EXPECT_STATUS(labelName, expectedText, expectedStyle)                                      \
    do {                                                                                           \
        const QLabel* status_ = widget<QLabel>(labelName);                                         \
        QCOMPARE(status_->text(), QString(expectedText));                                          \
        QCOMPARE(status_->styleSheet(), QString(expectedStyle));                                   \
    } while (false)

// Account creation and every login run Argon2id at full cost: the account and its vault are made
// once, and each test starts from a copy of that data folder.
class ConfigureDialogTest : public QObject {
    Q_OBJECT

private:
    // Holds the template, one folder per session and restart, QR images and files to import;
    // removed with the test case.
    QTemporaryDir dir_;
    test::FakeSealedKeyStore tpm_;
    test::FakeUserDataProtection user_;
    test::ManualClock clock_;
    // The data folder as initTestCase leaves it: account, vault with its document, rollback record
    // and bound storage settings.
    Snapshot template_;
    QString vaultId_;
    // The key the account's password yields, which keys the template vault; a re-key test checks
    // the vault no longer opens with it.
    SecureBuffer plainKey_;
    // Numbers each QR image file so no decode reads an image from an earlier check.
    int qrFiles_ = 0;
    // Why vault opens after a restart were refused, when they said.
    QStringList refusals_;

    // The session under test.
    QString folder_;
    // Shared so the managers of the session and a later AuthManager over the same folder use the
    // same lockout floor file.
    std::shared_ptr<core::LockoutFloorStore> floor_;
    std::unique_ptr<core::AuthManager> auth_;
    std::unique_ptr<core::TwoFactorManager> twoFactor_;
    std::unique_ptr<core::StorageConfigFile> storage_;
    // Set only by a session started with faulty; tests arm it for a failure or a power loss at a
    // numbered vault I/O.
    std::shared_ptr<test::FaultPlan> plan_;
    // Filled by the CrashWatchingStore callback when the fault fires; empty otherwise, and reset
    // with every session end.
    std::optional<Snapshot> atFault_;
    std::unique_ptr<vault::VaultContainer> vault_;
    // Built over the managers above and vault_.get(), so it must be destroyed before any of them
    // is replaced.
    std::unique_ptr<ConfigureDialog> dialog_;

    // Joins a folder and a file name with a slash; the one-argument form below is relative to the
    // current session's folder.
    QString at(const QString& folder, const char* name) const {
        return folder + QLatin1Char('/') + QLatin1String(name);
    }
    QString at(const char* name) const { return at(folder_, name); }
    QString vaultPath() const { return at("vault.kvxs"); }

    // A folder name of the running test's (and data row's) own.
    QString caseName(const QString& suffix = QString()) const {
        // The name is test function, data tag and suffix joined by hyphens, spaces replaced:
        // sizeText with tag "one KB" and no suffix gives "sizeText-one-KB".
        QString name = QString::fromLatin1(QTest::currentTestFunction());
        if (QTest::currentDataTag() != nullptr)
            name += QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
        if (!suffix.isEmpty())
            name += QLatin1Char('-') + suffix;
        return name.replace(QLatin1Char(' '), QLatin1Char('-'));
    }

    // A signed-in session on a fresh copy of the account: the managers the main window holds and
    // the vault opened the way the session opens it. faulty puts the vault on a fault-injecting
    // store driven by plan_.
    void startSession(const QString& name, bool withVault = true, bool faulty = false) {
        // The old dialog and vault go first: the dialog was built over the managers replaced
        // below.
        endSession();
        folder_ = dir_.filePath(name);
        // qFatal ends the whole run: without the copied account no later step of any test has
        // anything to act on.
        if (!restoreInto(folder_, template_))
            qFatal("cannot copy the account to %s", qPrintable(folder_));
        floor_ = core::createSettingsFloorStore(at("floor.ini"));
        auth_ = std::make_unique<core::AuthManager>(at("identity.dat"), clock_, floor_);
        twoFactor_ = std::make_unique<core::TwoFactorManager>(at("twofactor.dat"), clock_);
        // Opened with the rollback record's path, as a session opens its storage settings.
        storage_ = std::make_unique<core::StorageConfigFile>(
            core::openStorageConfig(at("storage.dat"), kMachine, at("vault_generation.dat")));
        // Sessions without a vault show how the dialog behaves when none could be opened.
        if (!withVault)
            return;
        std::unique_ptr<vault::IVaultBlockStore> store;
        if (faulty) {
            // A new plan per session, counting only: nothing fails until a test arms it.
            plan_ = std::make_shared<test::FaultPlan>();
            plan_->countOnly();
            // The vault file is left out of the snapshot because a restart rebuilds it from the
            // plan's post-crash image, not from its bytes at that moment.
            store = std::make_unique<CrashWatchingStore>(vaultPath(), plan_, [this] {
                Snapshot files = snapshotOf(folder_);
                files.remove(QStringLiteral("vault.kvxs"));
                atFault_ = files;
            });
        } else {
            store = std::make_unique<vault::FileBlockStore>(vaultPath());
        }
        // Every copy of the template is keyed with plainKey_ until a test re-keys it.
        vault_ = vault::VaultContainer::open(std::move(store), plainKey_, kMachine);
        if (!vault_)
            qFatal("the copied vault does not open");
        // The stored size limit is applied to the open vault, as the session applies it at start.
        vault_->setMaxVaultSizeBytes(storage_->maxVaultSizeBytes());
    }
    // The dialog and the vault are gone, as when the process ends.
    void endSession() {
        // Dialog before vault: the dialog holds the vault's raw pointer.
        dialog_.reset();
        vault_.reset();
        // A stale snapshot would let a later crash run pass its has_value check without its own
        // fault having been seen.
        atFault_.reset();
    }

    ConfigureDialog& openDialog() {
        // Calling this again replaces the dialog, so it reads the settings afresh; the storage and
        // location tests rely on that after changing them.
        dialog_ = std::make_unique<ConfigureDialog>(plainKey_, kUser, kMachine, *auth_, *twoFactor_,
                                                    *storage_, at("idlelock.dat"),
                                                    at("vault_generation.dat"), vault_.get());
        dialog_->show();
        return *dialog_;
    }
    // qFatal stops the whole run when a widget name changes, rather than letting the test
    // dereference null.
    template <typename T> T* widget(const char* name) const {
        T* found = dialog_->findChild<T*>(QLatin1String(name));
        if (found == nullptr)
            qFatal("no widget named %s", name);
        return found;
    }
    // What the user sees of a widget on the page of its tab.
    bool shownOnTab(const char* name, int tab) const {
        // A widget on a hidden tab page is never visible, so its tab is selected first; that tab
        // stays current afterwards.
        widget<QTabWidget>("configureTabs")->setCurrentIndex(tab);
        return widget<QWidget>(name)->isVisible();
    }
    void click(const char* name) { widget<QAbstractButton>(name)->click(); }
    void typeCode(const QString& code) {
        // Typed key by key after clearing, so the field's own limits act as on a user's typing;
        // the seven-digit row depends on that.
        auto* edit = widget<QLineEdit>("twoFactorCodeEdit");
        edit->clear();
        edit->setFocus();
        QTest::keyClicks(edit, code);
    }
    // Set with setText rather than typed; the password change test types the new password itself
    // to watch the strength meter.
    void fillPasswords(const QString& current, const QString& next, const QString& confirmation) {
        widget<QLineEdit>("currentPasswordEdit")->setText(current);
        widget<QLineEdit>("newPasswordEdit")->setText(next);
        widget<QLineEdit>("confirmNewPasswordEdit")->setText(confirmation);
    }

    // Starts an enrolment with the Enable button; the secret the manual-entry label shows.
    SecureBuffer startEnrolment() {
        // Returns an empty buffer when the label lacks its prefix or the rest does not decode, so
        // the caller's size or code check fails instead of crashing.
        click("enableTwoFactorButton");
        const QString manual = widget<QLabel>("manualSecretLabel")->text();
        if (!manual.startsWith(kManualPrefix))
            return SecureBuffer();
        std::optional<SecureBuffer> secret = crypto::decodeBase32(manual.mid(kManualPrefix.size()));
        return secret ? std::move(*secret) : SecureBuffer();
    }
    // Two-factor authentication switched on through the dialog; its secret.
    SecureBuffer enableTwoFactor() {
        // The code of the clock's current step is always inside the accepted window; callers check
        // isEnabled themselves.
        SecureBuffer secret = startEnrolment();
        typeCode(codeAt(secret, clock_));
        click("confirmTwoFactorButton");
        return secret;
    }

    // Runs a click that opens modal dialogs, answered by the script's steps.
    void clickThrough(const char* button, test::GuiScript& script) {
        // The script is started before the click because the modal dialogs open inside the click
        // and wait there for an answer. A failed QVERIFY2 returns from this helper only, and marks
        // the test failed.
        script.start();
        click(button);
        QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
        QVERIFY2(script.finished(),
                 qPrintable(QStringLiteral("never opened: ") + script.nextStep()));
    }
    // Answers the "Confirm Your Password" prompt with text, or cancels it; prompt receives its
    // label.
    static void answerPassword(test::GuiScript& script, std::optional<QString> text,
                               QString* prompt = nullptr) {
        // nullopt cancels the prompt; prompt receives its title and label joined by "|", as the
        // disable and delete tests compare them.
        test::answerText(script, QStringLiteral("password prompt"), std::move(text), prompt);
    }
    static void answerQuestion(test::GuiScript& script, QMessageBox::StandardButton answer,
                               QString* text = nullptr) {
        // text receives the message box's title and text joined by "|", as the switch-back and
        // delete tests read them.
        test::answerQuestion(script, answer, text);
    }

    // The text a QR code image decodes to, read by zbarimg.
    QString decodeQr(const QImage& image) {
        // The image is saved as a numbered PNG in the temporary folder and read by zbarimg with
        // raw, quiet output. A bracketed placeholder comes back when saving or decoding fails, so
        // the QCOMPARE shows why.
        const QString file = dir_.filePath(QStringLiteral("qr-%1.png").arg(++qrFiles_));
        if (!image.save(file, "PNG"))
            return QStringLiteral("<not saved>");
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"),
                   {QStringLiteral("--raw"), QStringLiteral("-q"), file});
        if (!zbar.waitForFinished(60000))
            return QStringLiteral("<zbarimg did not finish>");
        QString text = QString::fromUtf8(zbar.readAllStandardOutput());
        // The raw output ends with a newline, which is dropped so the text compares with what was
        // encoded.
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text;
    }
    // Square, whole 6-pixel modules of one colour each, a white border of 4 modules, and the
    // finder patterns' corners right inside it.
    static void checkQrGeometry(const QImage& image) {
        QVERIFY(!image.isNull());
        const int side = image.width();
        QCOMPARE(image.height(), side);
        QCOMPARE(side % 6, 0);
        const int modules = side / 6 - 8;
        QVERIFY2(modules >= 21 && (modules - 21) % 4 == 0, qPrintable(QString::number(modules)));
        for (int row = 0; row < side / 6; ++row) {
            for (int column = 0; column < side / 6; ++column) {
                // The first pixel of each module must be pure black or white, and all 36 pixels of
                // the module must match it.
                const QRgb first = image.pixel(column * 6, row * 6);
                QVERIFY(first == qRgb(0, 0, 0) || first == qRgb(255, 255, 255));
                const bool border =
                    row < 4 || column < 4 || row >= modules + 4 || column >= modules + 4;
                if (border)
                    QCOMPARE(first, qRgb(255, 255, 255));
                for (int y = 0; y < 6; ++y) {
                    for (int x = 0; x < 6; ++x)
                        QCOMPARE(image.pixel(column * 6 + x, row * 6 + y), first);
                }
            }
        }
        const QRgb black = qRgb(0, 0, 0);
        // Pixel 24 is the first pixel past the 4-module border. side - 25 is the last pixel before
        // the right or bottom border: for 174 pixels, pixel 149 in module 24, the last of the 21.
        // Each finder pattern has a black corner there.
        QCOMPARE(image.pixel(24, 24), black);
        QCOMPARE(image.pixel(side - 25, 24), black);
        QCOMPARE(image.pixel(24, side - 25), black);
    }

    // After a restart of the data folder at folder: the vault opened as a session opens it, with
    // the rollback check, and the document read back.
    bool vaultOpensWith(const QString& folder, const SecureBuffer& key) {
        vault::VaultLocation location;
        location.containerPath = at(folder, "vault.kvxs");
        QString refusal;
        auto vault = protect::openVaultGuarded(
            location, key, kMachine, at(folder, "vault_generation.dat"), QString(), 0, &refusal);
        if (!refusal.isEmpty())
            refusals_ << refusal;
        if (!vault)
            return false;
        const auto content = vault->readFile(kDocument);
        return content && test::bytesOf(*content) == kContent;
    }
    // Signing in with password at folder: the login, the two-factor key when it is on, the vault.
    bool signsIn(const QString& folder, const std::string& password) {
        core::AuthManager auth(at(folder, "identity.dat"), clock_,
                               core::createSettingsFloorStore(at(folder, "floor.ini")));
        const std::optional<SecureBuffer> key =
            auth.login(password, true, vaultId_, nullptr, nullptr);
        if (!key)
            return false;
        core::TwoFactorManager twoFactor(at(folder, "twofactor.dat"), clock_);
        // With two-factor on, the vault is keyed with the key derived from the login key and the
        // wrapped secret; otherwise with a copy of the login key itself.
        const std::optional<SecureBuffer> containerKey =
            twoFactor.isEnabled() ? twoFactor.effectiveVaultKey(*key)
                                  : std::optional<SecureBuffer>(key->clone());
        return containerKey && vaultOpensWith(folder, *containerKey);
    }
    // What the next start does before anybody signs in.
    void recoverAt(const QString& folder) {
        core::AuthManager auth(at(folder, "identity.dat"), clock_,
                               core::createSettingsFloorStore(at(folder, "floor.ini")));
        core::TwoFactorManager twoFactor(at(folder, "twofactor.dat"), clock_);
        const core::StorageConfigFile storage = core::openStorageConfig(
            at(folder, "storage.dat"), kMachine, at(folder, "vault_generation.dat"));
        app::recoverPendingKeyTransitions(auth, twoFactor, storage, folder);
    }

    // Runs the re-keying action with a power loss at its vault I/Os. Each crash is restarted
    // from the data folder as it was at the fault and as the dialog left it, with the vault as
    // the power loss left it (none of the unflushed I/O landed, or all of it), through start-up
    // recovery; judge then checks the restart. prepare fills in the dialog and names the label
    // the action reports in. everyIo false crashes at every I/O up to the one after the flush
    // that commits the new header, and at the last: the I/Os in between only overwrite the old
    // key's header and index, as the re-key run at every I/O by another test does.
    void crashDuringRekey(const std::function<const char*()>& prepare, const char* button,
                          bool everyIo,
                          const std::function<void(const QString&, const QString&)>& judge) {
        // A first run only counts the action's vault I/Os; its session folder is named with the
        // "count" suffix.
        startSession(caseName(QStringLiteral("count")), true, true);
        openDialog();
        const char* label = prepare();
        plan_->countOnly();
        click(button);
        const QList<test::MutatingIo> ios = plan_->ioLog();
        // An empty log means the action stopped before touching the vault; the label's text then
        // says why.
        QVERIFY2(!ios.isEmpty(), qPrintable(widget<QLabel>(label)->text()));
        QList<int> points;
        bool headerWritten = false;
        // Picking crash points: with I/Os 1 data write, 2 header write, 3 flush, 4 to 9 writes, 10
        // flush and everyIo false, the points are 1, 2, 3, 4 and 10. The flush after the header
        // write ends the list, plus the I/O after it and the last one.
        for (int k = 1; k <= ios.size(); ++k) {
            const test::MutatingIo& io = ios[k - 1];
            points << k;
            // A write whose offset lies inside the header slots counts as writing the header.
            if (io.kind == test::IoKind::Write &&
                io.offset < vault::kHeaderSlotCount * vault::kHeaderSlotBytes)
                headerWritten = true;
            if (!everyIo && headerWritten && io.kind == test::IoKind::Flush) {
                // When the I/O after the flush is the last one, it is added once, below.
                if (k + 1 < ios.size())
                    points << k + 1;
                points << int(ios.size());
                break;
            }
        }

        // Each crash point gets a fresh session and dialog. The same preparation is repeated, and
        // power loss is armed at I/O k before the click.
        for (const int k : points) {
            startSession(caseName(QStringLiteral("k%1").arg(k)), true, true);
            openDialog();
            prepare();
            plan_->armPowerLoss(k);
            click(button);
            QVERIFY(plan_->fired());
            QVERIFY(atFault_.has_value());
            // The dialog's message after the crash, kept for the failure messages below.
            const QString shown = widget<QLabel>(label)->text();
            // What the dialog had written by the time the click returned, vault file left out; the
            // second of the two folder states each restart starts from.
            Snapshot afterDialog = snapshotOf(folder_);
            afterDialog.remove(QStringLiteral("vault.kvxs"));
            const Snapshot atFault = *atFault_;
            // The vault and dialog are dropped as when the process ends; the plan stays readable
            // for the post-crash images.
            endSession();

            // Two folder states times two landings give four restarts for every crash point.
            const QList<QPair<QString, Snapshot>> states{
                {QStringLiteral("at the fault"), atFault},
                {QStringLiteral("after the dialog"), afterDialog}};
            for (const auto& [when, files] : states) {
                for (const bool landed : {false, true}) {
                    const QString where =
                        QStringLiteral("power lost at vault I/O %1 of %2 (%3); folder %4; %5 of "
                                       "the unflushed I/O landed; the dialog said \"%6\"")
                            .arg(k)
                            .arg(ios.size())
                            .arg(plan_->inFlight().describe(), when,
                                 landed ? QStringLiteral("all") : QStringLiteral("none"), shown);
                    // The restart folder's name ends in k, the last word of the state and the
                    // landing: crash point 5, "at the fault", all landed gives "...-k5-fault-1".
                    const QString restart =
                        dir_.filePath(caseName(QStringLiteral("k%1-%2-%3")
                                                   .arg(k)
                                                   .arg(when.section(QLatin1Char(' '), -1))
                                                   .arg(landed ? 1 : 0)));
                    QVERIFY(restoreInto(restart, files));
                    // The vault file as the power loss left it: every unflushed I/O landed, or
                    // none did.
                    QVERIFY(plan_->writePostCrashImage(
                        at(restart, "vault.kvxs"), QList<bool>(plan_->unflushedCount(), landed),
                        landed ? test::Landing::Everything : test::Landing::Nothing));
                    recoverAt(restart);
                    // Refusals from earlier restarts are dropped so the message names only this
                    // restart's opens.
                    refusals_.clear();
                    judge(restart, where);
                    // The first failed restart ends the loop; the remaining points are left
                    // untried.
                    if (QTest::currentTestFailed())
                        return;
                }
            }
        }
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // Without zbarimg on the path every QR check would fail, so the whole test case stops at
        // once.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(),
                 "the QR code checks read the codes with zbarimg (Debian package zbar-tools)");
        // The TPM double reports no provider, and both doubles become the local protection
        // services for everything under test until cleanupTestCase.
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &user_);

        // The account, its vault holding one document, the rollback record and storage.dat
        // bound to the vault, as the first session leaves them.
        const QString folder = dir_.filePath(QStringLiteral("template"));
        QVERIFY(QDir().mkpath(folder));
        core::AuthManager auth(at(folder, "identity.dat"), clock_,
                               core::createSettingsFloorStore(at(folder, "floor.ini")));
        // The one account creation of the whole test case; every session copies its result.
        std::optional<SecureBuffer> key = auth.createAccount(kUser, kPassword);
        QVERIFY(key);
        auto vault = vault::VaultContainer::create(
            std::make_unique<vault::FileBlockStore>(at(folder, "vault.kvxs")), *key, kMachine);
        QVERIFY(vault);
        const QString source = dir_.filePath(kDocument);
        QVERIFY(test::writeFile(source, kContent));
        QVERIFY(vault->importFile(source, kDocument));
        vaultId_ = vault->vaultId();
        // The account is bound to this vault's id, so a login names vaultId_.
        QVERIFY(auth.bindVaultId(*key, vaultId_));
        // The vault's current generation is recorded, so a guarded open of any copy accepts it.
        QVERIFY(protect::checkAndAdvance(at(folder, "vault_generation.dat"), vaultId_,
                                         vault->generationCounter(), true));
        core::StorageConfigFile storage = core::openStorageConfig(
            at(folder, "storage.dat"), kMachine, at(folder, "vault_generation.dat"));
        QVERIFY(storage.setBoundVaultId(vaultId_));
        // The vault is closed before the snapshot, as the first session ends.
        vault.reset();
        plainKey_ = std::move(*key);
        template_ = snapshotOf(folder);
    }
    // The protection services are put back after every test, since one test swaps in the key-file
    // double.
    void cleanup() {
        endSession();
        protect::setLocalProtectionServices(&tpm_, &user_);
    }
    void cleanupTestCase() {
        endSession();
        // The integrity key's root cache is cleared before the services it came from are removed.
        protect::LocalIntegrityKey::clearRootCache();
        protect::setLocalProtectionServices(nullptr, nullptr);
    }

    // ---- sizes and the QR code ----

    void sizeText_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << QStringLiteral("0 bytes");
        // 1023 bytes stays in bytes; from 1024 on, KB with one decimal, MB and GB with two.
        QTest::newRow("just under a KB") << qint64(1023) << QStringLiteral("1023 bytes");
        QTest::newRow("one KB") << qint64(1024) << QStringLiteral("1.0 KB");
        QTest::newRow("one and a half KB") << qint64(1536) << QStringLiteral("1.5 KB");
        // The unit follows the size, not its rounded text.
        QTest::newRow("just under a MB") << qint64(1048575) << QStringLiteral("1024.0 KB");
        QTest::newRow("one MB") << qint64(1048576) << QStringLiteral("1.00 MB");
        QTest::newRow("just under a GB") << qint64(1073741823) << QStringLiteral("1024.00 MB");
        QTest::newRow("one GB") << qint64(1073741824) << QStringLiteral("1.00 GB");
        // 5 TiB is 5 * 1024 GiB, shown as 5120.00 GB: no unit above GB.
        QTest::newRow("terabytes stay in GB")
            << qint64(5) * (qint64(1) << 40) << QStringLiteral("5120.00 GB");
        // The largest qint64 divided by 2^30 is just below 8589934592, which rounds to it at two
        // decimals.
        QTest::newRow("largest size")
            << std::numeric_limits<qint64>::max() << QStringLiteral("8589934592.00 GB");
    }
    void sizeText() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(ConfigureDialog::sizeText(bytes), text);
    }

    void qrCodeReadsBackAsItsText_data() {
        QTest::addColumn<QString>("text");
        const QString uri = QStringLiteral(
            "otpauth://totp/Zelvora:ada%20lovelace?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"
            "&issuer=Zelvora&algorithm=SHA1&digits=6&period=30");
        QTest::newRow("otpauth URI") << uri;
        // Five copies of the URI need a symbol larger than the smallest; one character needs the
        // smallest.
        QTest::newRow("a larger symbol") << uri.repeated(5);
        QTest::newRow("one character") << QStringLiteral("x");
    }
    void qrCodeReadsBackAsItsText() {
        QFETCH(QString, text);
        const QImage image = ConfigureDialog::renderQrCode(text);
        checkQrGeometry(image);
        QCOMPARE(decodeQr(image), text);
    }
    void textTooLongForAQrCodeGivesNoImage() {
        // 4000 bytes are more than the largest QR symbol holds in byte mode, 2953 bytes, so
        // rendering gives a null image.
        QVERIFY(ConfigureDialog::renderQrCode(QString(4000, QLatin1Char('x'))).isNull());
    }

    // ---- two-factor enrolment ----

    void enablingShowsAStandardOtpauthCode() {
        startSession(caseName());
        openDialog();
        // Before enrolment only the Enable button is on the Security tab; no QR code is shown.
        QVERIFY(shownOnTab("enableTwoFactorButton", 1));
        QVERIFY(!shownOnTab("qrCodeLabel", 1));
        const SecureBuffer secret = startEnrolment();
        QCOMPARE(secret.size(), core::kTotpSecretBytes);

        QVERIFY(!shownOnTab("enableTwoFactorButton", 1));
        QVERIFY(shownOnTab("qrCodeLabel", 1));
        QVERIFY(!shownOnTab("disableTwoFactorButton", 1));
        const QImage image = widget<QLabel>("qrCodeLabel")->pixmap().toImage();
        checkQrGeometry(image);
        const QString text = decodeQr(image);
        const QUrl uri(text, QUrl::StrictMode);
        QVERIFY2(uri.isValid(), qPrintable(text));
        QCOMPARE(uri.scheme(), QStringLiteral("otpauth"));
        QCOMPARE(uri.host(), QStringLiteral("totp"));
        // Fully decoded, the path is the issuer prefix followed by the account name, space
        // included.
        QCOMPARE(uri.path(QUrl::FullyDecoded), QStringLiteral("/Zelvora:") + kUser);
        const QUrlQuery query(uri);
        QCOMPARE(query.queryItemValue(QStringLiteral("issuer")), QStringLiteral("Zelvora"));
        QCOMPARE(query.queryItemValue(QStringLiteral("algorithm")), QStringLiteral("SHA1"));
        QCOMPARE(query.queryItemValue(QStringLiteral("digits")), QStringLiteral("6"));
        QCOMPARE(query.queryItemValue(QStringLiteral("period")), QStringLiteral("30"));
        // The URI's secret and the manual-entry label's code must be the same Base32 text.
        QCOMPARE(query.queryItemValue(QStringLiteral("secret")),
                 widget<QLabel>("manualSecretLabel")->text().mid(kManualPrefix.size()));

        // Only an enrolment so far: nothing is switched on and the vault key is the same.
        const std::optional<core::TwoFactorState> state = twoFactor_->loadState();
        QVERIFY(state && !state->enabled && !state->pendingWrappedSecret.empty());
        QVERIFY(!dialog_->hasNewVaultKey());
    }

    // stepsAhead above 0 replaces typed with a far step's code, below 0 appends the right code; 0
    // types typed as it is.
    void aCodeThatDoesNotMatchKeepsTheEnrolment_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("stepsAhead"); // > 0: the code of a later step is prefixed
        QTest::addColumn<QString>("message");
        QTest::newRow("a code from outside the window") << QString() << 5 << kCodeMismatch;
        QTest::newRow("letters") << QStringLiteral("abcdef") << 0 << kCodeMismatch;
        QTest::newRow("digits and letters") << QStringLiteral("12ab56") << 0 << kCodeMismatch;
        QTest::newRow("a space inside") << QStringLiteral("123 45") << 0 << kCodeMismatch;
        QTest::newRow("nothing") << QString() << 0 << QStringLiteral("Enter the 6-digit code");
        QTest::newRow("only spaces")
            << QStringLiteral("   ") << 0 << QStringLiteral("Enter the 6-digit code");
        // Typing a seventh digit is cut off at six: "9" and the right code's first five.
        QTest::newRow("seven digits") << QStringLiteral("9") << -1 << kCodeMismatch;
    }
    void aCodeThatDoesNotMatchKeepsTheEnrolment() {
        QFETCH(QString, typed);
        QFETCH(int, stepsAhead);
        QFETCH(QString, message);
        startSession(caseName());
        openDialog();
        const SecureBuffer secret = startEnrolment();
        const QString manual = widget<QLabel>("manualSecretLabel")->text();
        const QString right = codeAt(secret, clock_);
        if (stepsAhead > 0) {
            typed = codeAt(secret, clock_, stepsAhead);
            // The far code must differ from the codes of the previous, current and next step, or
            // the row could be accepted by chance.
            for (int step = -1; step <= 1; ++step)
                QVERIFY(typed != codeAt(secret, clock_, step));
        } else if (stepsAhead < 0) {
            typed += right;
        }
        typeCode(typed);
        QVERIFY(widget<QLineEdit>("twoFactorCodeEdit")->text().size() <= 6);
        QVERIFY(!widget<QLineEdit>("twoFactorCodeEdit")->accessibleName().isEmpty());
        click("confirmTwoFactorButton");

        // After any refused code the enrolment stays as it was: same QR code and manual secret,
        // nothing enabled, no transition file, no new key, the vault unchanged.
        EXPECT_STATUS("twoFactorStatusLabel", message, kRed);
        QVERIFY(shownOnTab("qrCodeLabel", 1));
        QVERIFY(!widget<QLabel>("qrCodeLabel")->pixmap().isNull());
        QCOMPARE(widget<QLabel>("manualSecretLabel")->text(), manual);
        QVERIFY(!twoFactor_->isEnabled());
        QVERIFY(!twoFactor_->transitionFileExists());
        QVERIFY(!dialog_->hasNewVaultKey());
        const auto content = vault_->readFile(kDocument);
        QVERIFY(content && test::bytesOf(*content) == kContent);
    }

    // Return in the code edit confirms, once, and no other button takes it; the vault is then
    // keyed with the two-factor key, which the dialog hands over.
    void aMatchingCodeEnablesTwoFactorAndRekeysTheVault() {
        startSession(caseName());
        openDialog();
        const SecureBuffer secret = startEnrolment();
        // A code five steps ahead is refused first, proving a refusal leaves the enrolment usable
        // for the next try.
        typeCode(codeAt(secret, clock_, 5));
        click("confirmTwoFactorButton");
        EXPECT_STATUS("twoFactorStatusLabel", kCodeMismatch, kRed);
        // A code one step old is still taken.
        typeCode(codeAt(secret, clock_, -1));
        // Return in the code edit confirms; the empty status labels below show that no other
        // section's button took it.
        QTest::keyClick(widget<QLineEdit>("twoFactorCodeEdit"), Qt::Key_Return);

        EXPECT_STATUS("twoFactorStatusLabel",
                      QStringLiteral("Two-factor authentication is enabled."), kGreen);
        for (const char* other :
             {"changePasswordStatusLabel", "maxSizeStatusLabel", "locationStatusLabel",
              "deleteVaultStatusLabel", "autoLockStatusLabel"})
            QVERIFY2(widget<QLabel>(other)->text().isEmpty(), other);
        QVERIFY(twoFactor_->isEnabled());
        QVERIFY(!twoFactor_->transitionFileExists());
        QVERIFY(!shownOnTab("qrCodeLabel", 1));
        QVERIFY(!shownOnTab("enableTwoFactorButton", 1));
        QVERIFY(shownOnTab("disableTwoFactorButton", 1));
        QVERIFY(widget<QLabel>("qrCodeLabel")->pixmap().isNull());
        QVERIFY(widget<QLabel>("manualSecretLabel")->text().isEmpty());
        const auto content = vault_->readFile(kDocument);
        QVERIFY(content && test::bytesOf(*content) == kContent);

        // takeNewVaultKey hands the key over once; afterwards hasNewVaultKey is false.
        std::optional<SecureBuffer> key = dialog_->takeNewVaultKey();
        QVERIFY(key);
        QVERIFY(!dialog_->hasNewVaultKey());
        const std::optional<SecureBuffer> effective = twoFactor_->effectiveVaultKey(plainKey_);
        QVERIFY(effective && key->equals(*effective));
        // Once the session ends, only the two-factor key opens the vault: the old plain key no
        // longer does.
        endSession();
        QVERIFY(vaultOpensWith(folder_, *key));
        QVERIFY(!vaultOpensWith(folder_, plainKey_));
    }

    void cancellingEndsTheEnrolmentUnlessItIsBeingCommitted() {
        startSession(caseName());
        openDialog();
        // Cancelling an unconfirmed enrolment drops its pending secret and restores the Enable
        // button.
        startEnrolment();
        click("cancelTwoFactorButton");
        EXPECT_STATUS("twoFactorStatusLabel", QString(), QString());
        QVERIFY(shownOnTab("enableTwoFactorButton", 1));
        QVERIFY(!shownOnTab("qrCodeLabel", 1));
        QVERIFY(widget<QLabel>("manualSecretLabel")->text().isEmpty());
        std::optional<core::TwoFactorState> state = twoFactor_->loadState();
        QVERIFY(state && state->pendingWrappedSecret.empty() && !state->enabled);

        // A confirmed code whose re-key has not finished: the transition must be left for
        // start-up recovery to finish or roll back.
        const SecureBuffer secret = startEnrolment();
        // Confirming directly through the manager stands for a confirmed code whose vault re-key
        // never ran; the dialog must then refuse to cancel.
        QVERIFY(twoFactor_->confirmEnrollment(plainKey_, codeAt(secret, clock_),
                                              vault_->generationCounter()));
        click("cancelTwoFactorButton");
        EXPECT_STATUS("twoFactorStatusLabel",
                      QStringLiteral("Two-factor authentication is already being enabled and "
                                     "can't be cancelled now. Restart Zelvora to finish or roll "
                                     "back the change automatically."),
                      kRed);
        QVERIFY(shownOnTab("qrCodeLabel", 1));
        QVERIFY(twoFactor_->hasPendingTransition());
        state = twoFactor_->loadState();
        QVERIFY(state && !state->pendingWrappedSecret.empty());
    }

    // A password change in the middle of an enrolment would seal the pending secret under a key
    // nobody holds: it is refused before the password is even looked at.
    void aPasswordChangeDuringAnEnrolmentIsRefusedUnchecked() {
        startSession(caseName());
        openDialog();
        startEnrolment();
        const Snapshot before = snapshotOf(folder_);
        // A wrong current password is used so that a checked password would have counted a failed
        // attempt; the snapshots show nothing was written.
        fillPasswords(QStringLiteral("Wrong-Password-9"), kNewPasswordText, kNewPasswordText);
        click("changePasswordButton");
        EXPECT_STATUS("changePasswordStatusLabel",
                      QStringLiteral("Finish or cancel setting up two-factor authentication before "
                                     "changing your password."),
                      kRed);
        // No failed attempt counted, nothing written.
        QCOMPARE(snapshotOf(folder_).keys(), before.keys());
        for (const char* file : {"identity.dat", "identity.dat.lockout", "floor.ini"})
            QCOMPARE(test::readWholeFile(at(file)), before.value(QLatin1String(file)));
        QVERIFY(shownOnTab("qrCodeLabel", 1));
    }

    void closingScrubsThePasswordsAndKeepsTheEnrolment_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("closed") << false;
        QTest::newRow("escape") << true;
    }
    void closingScrubsThePasswordsAndKeepsTheEnrolment() {
        QFETCH(bool, escape);
        startSession(caseName());
        openDialog();
        startEnrolment();
        fillPasswords(kPasswordText, kNewPasswordText, kNewPasswordText);
        // Escape and close() are the two ways out tested; both must empty the three password
        // fields.
        if (escape)
            QTest::keyClick(dialog_.get(), Qt::Key_Escape);
        else
            dialog_->close();
        QVERIFY(!dialog_->isVisible());
        for (const char* field :
             {"currentPasswordEdit", "newPasswordEdit", "confirmNewPasswordEdit"})
            QVERIFY2(widget<QLineEdit>(field)->text().isEmpty(), field);
        // Closing keeps the pending enrolment without starting a transition.
        const std::optional<core::TwoFactorState> state = twoFactor_->loadState();
        QVERIFY(state && !state->enabled && !state->pendingWrappedSecret.empty());
        QVERIFY(!twoFactor_->transitionFileExists());
    }

    // ---- disabling two-factor authentication ----

    void disablingNeedsThePasswordAndRekeysBack() {
        startSession(caseName());
        openDialog();
        const SecureBuffer secret = enableTwoFactor();
        QVERIFY(twoFactor_->isEnabled());
        const QString enabled = widget<QLabel>("twoFactorStatusLabel")->text();

        {
            test::GuiScript script;
            QString prompt;
            // Cancelling the password prompt leaves the status text and two-factor exactly as they
            // were.
            answerPassword(script, std::nullopt, &prompt);
            clickThrough("disableTwoFactorButton", script);
            QCOMPARE(prompt, QStringLiteral("Confirm Your Password|Type your master password to "
                                            "disable two-factor authentication:"));
            QCOMPARE(widget<QLabel>("twoFactorStatusLabel")->text(), enabled);
            QVERIFY(twoFactor_->isEnabled());
        }
        {
            test::GuiScript script;
            // A wrong password is refused in red; two-factor stays on with no transition file
            // left.
            answerPassword(script, QStringLiteral("Wrong-Password-9"));
            clickThrough("disableTwoFactorButton", script);
            EXPECT_STATUS("twoFactorStatusLabel",
                          QStringLiteral("Incorrect password. Two-factor authentication not "
                                         "disabled."),
                          kRed);
            QVERIFY(twoFactor_->isEnabled());
            QVERIFY(!twoFactor_->transitionFileExists());
        }
        {
            test::GuiScript script;
            // The right password disables two-factor with a message in no colour; the vault is
            // re-keyed back to the plain key.
            answerPassword(script, kPasswordText);
            clickThrough("disableTwoFactorButton", script);
            EXPECT_STATUS("twoFactorStatusLabel",
                          QStringLiteral("Two-factor authentication is disabled."), QString());
        }
        QVERIFY(!twoFactor_->isEnabled());
        QVERIFY(!twoFactor_->transitionFileExists());
        QVERIFY(shownOnTab("enableTwoFactorButton", 1));
        QVERIFY(!shownOnTab("disableTwoFactorButton", 1));
        const auto content = vault_->readFile(kDocument);
        QVERIFY(content && test::bytesOf(*content) == kContent);
        std::optional<SecureBuffer> key = dialog_->takeNewVaultKey();
        QVERIFY(key && key->equals(plainKey_));
        endSession();
        QVERIFY(vaultOpensWith(folder_, plainKey_));
        // The two-factor key derived from the old secret no longer opens the vault.
        QVERIFY(!vaultOpensWith(folder_,
                                core::TwoFactorManager::deriveEffectiveKey(plainKey_, secret)));
    }

    // ---- password change ----

    void aRefusedPasswordChangeChangesNothing_data() {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<bool>("twoFactor");
        QTest::addColumn<QString>("message");
        // The confirmation differs from the new password by one trailing "x".
        QTest::newRow("mismatch") << kPasswordText << kNewPasswordText
                                  << kNewPasswordText + QStringLiteral("x") << false
                                  << QStringLiteral("New passwords do not match.");
        // Both policy rows expect whatever message passwordPolicyViolation gives for that text.
        QTest::newRow("too weak") << kPasswordText << QStringLiteral("weakpassword")
                                  << QStringLiteral("weakpassword") << false
                                  << core::passwordPolicyViolation(QStringLiteral("weakpassword"));
        // Every character rule met, and too easy to guess all the same.
        QTest::newRow("guessable")
            << kPasswordText << QStringLiteral("Password123!") << QStringLiteral("Password123!")
            << false << core::passwordPolicyViolation(QStringLiteral("Password123!"));
        QTest::newRow("wrong current password")
            << QStringLiteral("Wrong-Password-9") << kNewPasswordText << kNewPasswordText << false
            << QStringLiteral("Current password is incorrect.");
        QTest::newRow("wrong current password, two-factor on")
            << QStringLiteral("Wrong-Password-9") << kNewPasswordText << kNewPasswordText << true
            << QStringLiteral("Current password is incorrect.");
    }
    void aRefusedPasswordChangeChangesNothing() {
        QFETCH(QString, current);
        QFETCH(QString, next);
        QFETCH(QString, confirmation);
        QFETCH(bool, twoFactor);
        QFETCH(QString, message);
        // An empty expected message would make the row compare against an empty label and prove
        // nothing.
        QVERIFY(!message.isEmpty());
        startSession(caseName());
        openDialog();
        if (twoFactor) {
            enableTwoFactor();
            QVERIFY(twoFactor_->isEnabled());
        }
        // The account file is compared byte for byte after the refusal.
        const QByteArray identity = test::readWholeFile(at("identity.dat"));
        fillPasswords(current, next, confirmation);
        click("changePasswordButton");
        EXPECT_STATUS("changePasswordStatusLabel", message, kRed);
        QCOMPARE(test::readWholeFile(at("identity.dat")), identity);
        QVERIFY(!auth_->transitionFileExists());
        // On a refusal the current password stays in its field for the next try.
        QCOMPARE(widget<QLineEdit>("currentPasswordEdit")->text(), current);
    }

    void aPasswordChangeRekeysTheVault_data() {
        QTest::addColumn<bool>("twoFactor");
        QTest::newRow("two-factor off") << false;
        QTest::newRow("two-factor on") << true;
    }
    void aPasswordChangeRekeysTheVault() {
        QFETCH(bool, twoFactor);
        startSession(caseName());
        openDialog();
        SecureBuffer secret;
        if (twoFactor) {
            secret = enableTwoFactor();
            QVERIFY(twoFactor_->isEnabled());
        }
        // The new password field is left empty so the strength meter can be watched while it is
        // typed.
        fillPasswords(kPasswordText, QString(), kNewPasswordText);
        // The meter follows what is typed into the new password.
        auto* meter = widget<PasswordStrengthMeter>("newPasswordStrengthMeter");
        // With nothing typed, the meter shows no level.
        QVERIFY(!meter->level());
        QTest::keyClicks(widget<QLineEdit>("newPasswordEdit"), kNewPasswordText);
        QCOMPARE(meter->level(), core::passwordStrength(kNewPasswordText));
        QVERIFY(meter->level() != core::PasswordStrength::Weak);
        click("changePasswordButton");
        EXPECT_STATUS("changePasswordStatusLabel", QStringLiteral("Password changed."), kGreen);
        // Done with, the passwords leave the fields.
        for (const char* field :
             {"currentPasswordEdit", "newPasswordEdit", "confirmNewPasswordEdit"})
            QVERIFY2(widget<QLineEdit>(field)->text().isEmpty(), field);
        // Clearing the fields also empties the meter.
        QVERIFY(!meter->level());
        QVERIFY(!auth_->transitionFileExists());
        const auto content = vault_->readFile(kDocument);
        QVERIFY(content && test::bytesOf(*content) == kContent);
        // The container key changes with every password change, two-factor on or off.
        const std::optional<SecureBuffer> containerKey = dialog_->takeNewVaultKey();
        QVERIFY(containerKey && !containerKey->equals(plainKey_));
        endSession();

        // A fresh AuthManager over the same files: the old password must fail and the new one give
        // the new key.
        core::AuthManager auth(at("identity.dat"), clock_, floor_);
        QVERIFY(!auth.login(kPassword, true, vaultId_, nullptr, nullptr));
        const std::optional<SecureBuffer> newKey =
            auth.login(kNewPassword, true, vaultId_, nullptr, nullptr);
        QVERIFY(newKey);
        core::TwoFactorManager twoFactorNow(at("twofactor.dat"), clock_);
        QCOMPARE(twoFactorNow.isEnabled(), twoFactor);
        // With two-factor on, the new key unwraps the same secret, and the container key is
        // derived from the new key and that secret.
        if (twoFactor) {
            // The secret moved along with the key: the same authenticator app keeps working.
            const std::optional<SecureBuffer> unwrapped = twoFactorNow.unwrapSecret(*newKey);
            QVERIFY(unwrapped && unwrapped->equals(secret));
            QVERIFY(
                containerKey->equals(core::TwoFactorManager::deriveEffectiveKey(*newKey, secret)));
        } else {
            QVERIFY(containerKey->equals(*newKey));
        }
        QVERIFY(vaultOpensWith(folder_, *containerKey));
    }

    // A re-key that fails cleanly leaves everything as it was, and says so.
    void aRekeyThatFailsCleanlyChangesNothing_data() {
        QTest::addColumn<bool>("passwordChange");
        QTest::addColumn<QString>("message");
        QTest::newRow("password change")
            << true << QStringLiteral("Could not re-key the vault -- password not changed.");
        QTest::newRow("enabling two-factor")
            << false
            << QStringLiteral(
                   "Could not re-key the vault for two-factor authentication -- not enabled.");
    }
    void aRekeyThatFailsCleanlyChangesNothing() {
        QFETCH(bool, passwordChange);
        QFETCH(QString, message);
        startSession(caseName(), true, true);
        openDialog();
        // armFailure(1) makes the first mutating vault I/O fail; the action must report it and
        // leave the vault on the old key.
        if (passwordChange) {
            fillPasswords(kPasswordText, kNewPasswordText, kNewPasswordText);
            plan_->armFailure(1);
            click("changePasswordButton");
            EXPECT_STATUS("changePasswordStatusLabel", message, kRed);
        } else {
            const SecureBuffer secret = startEnrolment();
            typeCode(codeAt(secret, clock_));
            plan_->armFailure(1);
            click("confirmTwoFactorButton");
            EXPECT_STATUS("twoFactorStatusLabel", message, kRed);
            QVERIFY(!twoFactor_->isEnabled());
            QVERIFY(shownOnTab("enableTwoFactorButton", 1));
        }
        // The failure must really have struck the vault, or the row tests nothing.
        QVERIFY(plan_->fired());
        QVERIFY(!dialog_->hasNewVaultKey());
        QVERIFY(!auth_->transitionFileExists());
        QVERIFY(!twoFactor_->transitionFileExists());
        const auto content = vault_->readFile(kDocument);
        QVERIFY(content && test::bytesOf(*content) == kContent);
        endSession();
        // Only the old password signs in afterwards; for the password change the new one must not.
        QVERIFY(signsIn(folder_, kPassword));
        if (passwordChange)
            QVERIFY(!signsIn(folder_, kNewPassword));
    }

    // A change whose outcome is still open (the vault could not confirm its state) owns the
    // transition files: no second change may start and overwrite them before the next start.
    void aSecondChangeWaitsForAnUnfinishedOne() {
        startSession(caseName(), true, true);
        openDialog();
        fillPasswords(kPasswordText, kNewPasswordText, kNewPasswordText);
        // A power loss at the first vault I/O leaves the outcome open, so the dialog keeps the
        // transition file for the next start.
        plan_->armPowerLoss(1); // the commit and its undo both fail
        click("changePasswordButton");
        QVERIFY(widget<QLabel>("changePasswordStatusLabel")
                    ->text()
                    .startsWith(QStringLiteral("Something went wrong changing your password")));
        QVERIFY(auth_->hasPendingTransition());
        // The transition file's bytes are kept to show that neither refused action below rewrites
        // it.
        const QByteArray transition = test::readWholeFile(at("identity.dat.transition"));
        const QString waitText = QStringLiteral(
            "A previous change is still being finished. Restart Zelvora to finish or roll it back "
            "automatically.");

        // Both a second password change and a new enrolment are refused with the same message.
        click("changePasswordButton");
        EXPECT_STATUS("changePasswordStatusLabel", waitText, kRed);
        click("enableTwoFactorButton");
        EXPECT_STATUS("twoFactorStatusLabel", waitText, kRed);
        QVERIFY(!shownOnTab("qrCodeLabel", 1));
        QCOMPARE(test::readWholeFile(at("identity.dat.transition")), transition);
        QVERIFY(!twoFactor_->transitionFileExists());
    }

    // Return in a password field belongs to that field: it never presses a button of another
    // section (the first of which would start an enrolment).
    void returnInAPasswordFieldPressesNoOtherButton() {
        startSession(caseName());
        openDialog();
        // The Security tab is current so its buttons could be reached by Return.
        widget<QTabWidget>("configureTabs")->setCurrentIndex(1);
        const Snapshot before = snapshotOf(folder_);
        for (const char* name :
             {"currentPasswordEdit", "newPasswordEdit", "confirmNewPasswordEdit"}) {
            auto* edit = widget<QLineEdit>(name);
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_Return);
        }
        QVERIFY(!shownOnTab("qrCodeLabel", 1));
        QVERIFY(widget<QLabel>("twoFactorStatusLabel")->text().isEmpty());
        // Nothing in the folder changed and the dialog is still open: no button took the Return.
        QCOMPARE(snapshotOf(folder_), before);
        QVERIFY(dialog_->isVisible()); // nor the Close button
    }

    // ---- crash safety of the re-keying ----

    // After the restart exactly one password signs in and reads the document back. The account
    // file holds one password: the old one while it is still the file the account was made with
    // (whose password is known to give plainKey_), the new one otherwise.
    void aPasswordChangeSurvivesACrashDuringTheRekey() {
        crashDuringRekey(
            [this] {
                fillPasswords(kPasswordText, kNewPasswordText, kNewPasswordText);
                return "changePasswordStatusLabel";
            },
            "changePasswordButton", false,
            [this](const QString& restart, const QString& where) {
                // identity.dat equal to the template's means the old account file is still in
                // place, so the old password holds. Its key is known as plainKey_, which spares a
                // full-cost login.
                const bool oldAccount = test::readWholeFile(at(restart, "identity.dat")) ==
                                        template_.value(QStringLiteral("identity.dat"));
                const bool opens = oldAccount ? vaultOpensWith(restart, plainKey_)
                                              : signsIn(restart, kNewPassword);
                QVERIFY2(opens, qPrintable(where +
                                           (oldAccount ? QStringLiteral(": the old password")
                                                       : QStringLiteral(": the new password")) +
                                           QStringLiteral(" does not open the vault: ") +
                                           refusals_.join(QStringLiteral(" / "))));
            });
    }
    // After the restart the sign-in asks for a code exactly when the vault is keyed with the
    // two-factor key, and that sign-in opens it.
    void enablingTwoFactorSurvivesACrashAtEveryVaultWrite() {
        // Every vault I/O is a crash point here, since the account key never changes during
        // enrolment.
        crashDuringRekey(
            [this] {
                const SecureBuffer secret = startEnrolment();
                typeCode(codeAt(secret, clock_));
                return "twoFactorStatusLabel";
            },
            "confirmTwoFactorButton", true,
            [this](const QString& restart, const QString& where) {
                // The account's key is the same throughout: signing in gives plainKey_.
                core::TwoFactorManager twoFactor(at(restart, "twofactor.dat"), clock_);
                // The restarted two-factor state decides the key: the derived two-factor key when
                // on, plainKey_ when off.
                const bool enabled = twoFactor.isEnabled();
                const std::optional<SecureBuffer> key =
                    enabled ? twoFactor.effectiveVaultKey(plainKey_)
                            : std::optional<SecureBuffer>(plainKey_.clone());
                QVERIFY2(key, qPrintable(where + QStringLiteral(": the secret does not unwrap")));
                QVERIFY2(vaultOpensWith(restart, *key),
                         qPrintable(where +
                                    (enabled ? QStringLiteral(": two-factor is on")
                                             : QStringLiteral(": two-factor is off")) +
                                    QStringLiteral(" and that sign-in does not open the vault: ") +
                                    refusals_.join(QStringLiteral(" / "))));
            });
    }

    // ---- without a vault ----

    void withoutAVaultNothingIsRekeyed() {
        startSession(caseName(), false);
        openDialog();
        // Without a vault the statistics and size show as unavailable and deleting is disabled.
        QCOMPARE(widget<QLabel>("generalVaultStatsLabel")->text(),
                 QStringLiteral("Vault unavailable."));
        QCOMPARE(widget<QLabel>("vaultSizeLabel")->text(),
                 QStringLiteral("Vault size: unavailable."));
        QVERIFY(!widget<QPushButton>("deleteVaultButton")->isEnabled());
        click("enableTwoFactorButton");
        EXPECT_STATUS("twoFactorStatusLabel",
                      QStringLiteral("Vault unavailable -- cannot set up two-factor "
                                     "authentication right now."),
                      kRed);
        // The refused enrolment writes no two-factor file at all.
        QVERIFY(!QFile::exists(at("twofactor.dat")));
        // Refused before any password check: a wrong password counts no failure.
        const QByteArray floor = test::readWholeFile(at("floor.ini"));
        fillPasswords(QStringLiteral("Wrong-Password-9"), kNewPasswordText, kNewPasswordText);
        click("changePasswordButton");
        EXPECT_STATUS("changePasswordStatusLabel",
                      QStringLiteral("Vault unavailable -- cannot change password right now."),
                      kRed);
        // No lockout file and an unchanged floor file show that the wrong password was never
        // checked.
        QVERIFY(!QFile::exists(at("identity.dat.lockout")));
        QCOMPARE(test::readWholeFile(at("floor.ini")), floor);
    }

    // ---- auto-lock ----

    void autoLockFollowsAndSavesTheSetting_data() {
        QTest::addColumn<int>("stored"); // -1: no file
        QTest::addColumn<QString>("shown");
        // With no file the combo shows 15 minutes; a stored 7, not offered, shows "Never".
        QTest::newRow("no file yet") << -1 << QStringLiteral("15 minutes");
        QTest::newRow("30 minutes") << 30 << QStringLiteral("30 minutes");
        QTest::newRow("never") << 0 << QStringLiteral("Never");
        QTest::newRow("a value not offered") << 7 << QStringLiteral("Never");
    }
    void autoLockFollowsAndSavesTheSetting() {
        QFETCH(int, stored);
        QFETCH(QString, shown);
        startSession(caseName(), false);
        if (stored >= 0)
            QVERIFY(core::saveIdleTimeoutMinutes(at("idlelock.dat"), stored));
        openDialog();
        auto* combo = widget<QComboBox>("autoLockComboBox");
        QCOMPARE(combo->currentText(), shown);
        QVERIFY(widget<QLabel>("autoLockStatusLabel")->text().isEmpty());
        // Opening the dialog writes nothing: the stored value, or 15 without a file, is read back
        // unchanged.
        QCOMPARE(core::loadIdleTimeoutMinutes(at("idlelock.dat")), stored < 0 ? 15 : stored);

        // Each choice is saved at once with a green status; "Never" is stored as 0.
        combo->setCurrentIndex(combo->findText(QStringLiteral("5 minutes")));
        EXPECT_STATUS("autoLockStatusLabel", QStringLiteral("Auto-lock timeout updated."), kGreen);
        QCOMPARE(core::loadIdleTimeoutMinutes(at("idlelock.dat")), 5);
        combo->setCurrentIndex(combo->findText(QStringLiteral("Never")));
        EXPECT_STATUS("autoLockStatusLabel", QStringLiteral("Auto-lock disabled."), kGreen);
        QCOMPARE(core::loadIdleTimeoutMinutes(at("idlelock.dat")), 0);
    }

    // ---- what the Security tab says protects the settings ----

    void localSecurityNamesWhatProtectsTheFiles_data() {
        QTest::addColumn<bool>("keyFile");
        QTest::addColumn<QString>("named");
        QTest::newRow("desktop keyring") << false << QStringLiteral("desktop keyring");
        QTest::newRow("user key file") << true << QStringLiteral("private file");
    }
    void localSecurityNamesWhatProtectsTheFiles() {
        QFETCH(bool, keyFile);
        QFETCH(QString, named);
        // Declared before the session so it outlives the dialog that reads it; the key-file row
        // installs it as the protection service.
        KeyFileProtection keyFileProtection(user_);
        if (keyFile)
            protect::setLocalProtectionServices(&tpm_, &keyFileProtection);
        startSession(caseName(), false);
        openDialog();
        const QString text = widget<QLabel>("localSecurityStatusLabel")->text();
        QVERIFY2(text.contains(named), qPrintable(text));
        // The key-file wording must appear only in the key-file row; no Windows-only wording
        // appears in either row.
        QVERIFY2(keyFile || !text.contains(QStringLiteral("private file")), qPrintable(text));
        for (const char* windowsOnly : {"Windows", "DPAPI", "TPM-protected"})
            QVERIFY2(!text.contains(QLatin1String(windowsOnly)), qPrintable(text));
        // The recovery code button is hidden on the Security tab.
        QVERIFY(!shownOnTab("showRecoveryCodeButton", 1));
        endSession();
        protect::setLocalProtectionServices(&tpm_, &user_);
    }

    // ---- storage ----

    void theStorageTabFollowsTheBackend() {
        startSession(caseName());
        openDialog();
        QCOMPARE(widget<QLabel>("generalUsernameLabel")->text(),
                 QStringLiteral("Signed in as: ") + kUser);
        QCOMPARE(widget<QLabel>("generalVaultStatsLabel")->text(),
                 QStringLiteral("1 file(s), %1 bytes total").arg(kContent.size()));
        QCOMPARE(widget<QLabel>("storageStatusLabel")->text(),
                 QStringLiteral("Currently: container file (application data folder)."));
        QCOMPARE(widget<QLabel>("vaultSizeLabel")->text(),
                 QStringLiteral("Vault size: %1 bytes (1 file(s))").arg(kContent.size()));
        // With a container file, the location, delete and raw-disk controls work and switching
        // back is disabled.
        for (const char* enabled :
             {"locationDirectoryEdit", "browseLocationButton", "locationFileNameEdit",
              "applyLocationButton", "deleteVaultButton", "setUpRawDiskButton"})
            QVERIFY2(widget<QWidget>(enabled)->isEnabled(), enabled);
        QVERIFY(!widget<QWidget>("switchToContainerButton")->isEnabled());
        // This system can neither hide the file nor forbid this account deleting it.
        QVERIFY(!widget<QCheckBox>("hiddenCheckBox")->isEnabled());
        QVERIFY(!widget<QCheckBox>("deleteRestrictedCheckBox")->isEnabled());
        QCOMPARE(widget<QLineEdit>("locationDirectoryEdit")->text(), folder_);
        QCOMPARE(widget<QLineEdit>("locationFileNameEdit")->text(), QStringLiteral("vault.kvxs"));

        // A claim of 2^30 bytes, 1073741824, shown as 1.00 GiB on the storage label and 1.00 GB on
        // the size label.
        core::RawDiskClaim claim;
        claim.diskNumber = 2;
        claim.claimedLength = quint64(1) << 30;
        QVERIFY(storage_->setRawDiskClaim(claim));
        // Opened again so the dialog reads the new claim.
        openDialog();
        // No disk has the claim's identity here: it is told as not connected.
        QCOMPARE(widget<QLabel>("storageStatusLabel")->text(),
                 QStringLiteral("Currently: unallocated disk partition (1.00 GiB from 0 bytes to "
                                "1.00 GiB of the disk that was disk 2 (not connected now))."));
        QVERIFY(widget<QLabel>("vaultSizeLabel")
                    ->text()
                    .endsWith(QStringLiteral("\nClaimed region: 1.00 GB")));
        // With a raw disk claimed, the container location settings and raw-disk setup are disabled
        // and switching back is enabled.
        for (const char* disabled :
             {"locationDirectoryEdit", "browseLocationButton", "locationFileNameEdit",
              "applyLocationButton", "hiddenCheckBox", "deleteRestrictedCheckBox",
              "setUpRawDiskButton"})
            QVERIFY2(!widget<QWidget>(disabled)->isEnabled(), disabled);
        QVERIFY(widget<QWidget>("switchToContainerButton")->isEnabled());
        // A vault in a claimed region is deleted too: the region is wiped at the next start.
        QVERIFY(widget<QWidget>("deleteVaultButton")->isEnabled());

        // Switching back asks first; Cancel changes nothing.
        {
            test::GuiScript script;
            QString question;
            // Cancel on the confirmation keeps the raw-disk backend; the question must not name a
            // Windows folder variable.
            answerQuestion(script, QMessageBox::Cancel, &question);
            clickThrough("switchToContainerButton", script);
            QVERIFY2(question.startsWith(QStringLiteral("Switch Back to Container File|")),
                     qPrintable(question));
            QVERIFY2(question.endsWith(QStringLiteral("\n\nContinue?")), qPrintable(question));
            QVERIFY2(!question.contains(QStringLiteral("LOCALAPPDATA")), qPrintable(question));
            QCOMPARE(storage_->backend(), core::StorageBackend::RawDisk);
        }
        {
            test::GuiScript script;
            // Yes switches the stored backend back to the container, with a green message asking
            // for a restart.
            answerQuestion(script, QMessageBox::Yes);
            clickThrough("switchToContainerButton", script);
        }
        EXPECT_STATUS("storageStatusLabel",
                      QStringLiteral("Switched back to the container file. Restart Zelvora to "
                                     "use it."),
                      kGreen);
        QCOMPARE(storage_->backend(), core::StorageBackend::Container);
        // After switching, the container controls are enabled again and the switch button
        // disabled.
        QVERIFY(widget<QWidget>("applyLocationButton")->isEnabled());
        QVERIFY(widget<QWidget>("deleteVaultButton")->isEnabled());
        QVERIFY(!widget<QWidget>("switchToContainerButton")->isEnabled());
    }

    void theSizeLimitAppliesAtOnce_data() {
        QTest::addColumn<qint64>("configured");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("importFits");
        // Limits are entered in whole MiB, 0 meaning none: choosing 1 stores 1048576 bytes.
        QTest::newRow("a limit set")
            << qint64(0) << 0 << 1 << QStringLiteral("Size limit set to 1 MB.") << false;
        // 1.5 MiB shows as 1: whole MiB, rounded down.
        QTest::newRow("the limit lifted")
            << qint64(1572864) << 1 << 0 << QStringLiteral("No size limit.") << true;
    }
    void theSizeLimitAppliesAtOnce() {
        QFETCH(qint64, configured);
        QFETCH(int, shown);
        QFETCH(int, chosen);
        QFETCH(QString, message);
        QFETCH(bool, importFits);
        startSession(caseName());
        // The limit the session opened the vault with.
        QVERIFY(storage_->setMaxVaultSizeBytes(configured));
        vault_->setMaxVaultSizeBytes(configured);
        openDialog();
        auto* spin = widget<QSpinBox>("maxSizeSpinBox");
        QCOMPARE(spin->value(), shown);
        spin->setValue(chosen);
        click("applyMaxSizeButton");
        EXPECT_STATUS("maxSizeStatusLabel", message, kGreen);
        QCOMPARE(storage_->maxVaultSizeBytes(), qint64(chosen) * 1048576);

        // 1.5 MiB: over a 1 MiB limit, and over the 1.5 MiB one with the document already in.
        const QString big = dir_.filePath(caseName(QStringLiteral("big.bin")));
        QVERIFY(test::writeFile(big, QByteArray(1572864, 'z')));
        QCOMPARE(vault_->importFile(big, QStringLiteral("big.bin")), importFits);
    }

    // A limit below what the vault already holds is kept, as chosen, and said to stop imports;
    // the open vault refuses the next import at once.
    void aLimitBelowTheVaultsSizeIsKeptAndSaidSo() {
        startSession(caseName());
        const QString big = dir_.filePath(caseName(QStringLiteral("big.bin")));
        QVERIFY(test::writeFile(big, QByteArray(1572864, 'z')));
        // The vault holds 1.5 MiB and the document before the 1 MiB limit is chosen.
        QVERIFY(vault_->importFile(big, QStringLiteral("big.bin")));
        openDialog();
        widget<QTabWidget>("configureTabs")->setCurrentIndex(2);
        widget<QSpinBox>("maxSizeSpinBox")->setValue(1);
        click("applyMaxSizeButton");
        // A limit below the vault's size is saved anyway, with an amber warning naming the size
        // held.
        EXPECT_STATUS("maxSizeStatusLabel",
                      QStringLiteral("Size limit set to 1 MB. The vault already holds 1.50 MB, "
                                     "more than this limit: no new files can be imported until "
                                     "files are removed or the limit is raised."),
                      QStringLiteral("color: #E8B34C;"));
        QCOMPARE(storage_->maxVaultSizeBytes(), qint64(1048576));
        const QString small = dir_.filePath(caseName(QStringLiteral("small.txt")));
        QVERIFY(test::writeFile(small, "small"));
        // The open vault refuses even a five-byte import at once, without a restart.
        QVERIFY(!vault_->importFile(small, QStringLiteral("small.txt")));
        // A limit the vault is within is a plain success.
        widget<QSpinBox>("maxSizeSpinBox")->setValue(2);
        click("applyMaxSizeButton");
        EXPECT_STATUS("maxSizeStatusLabel", QStringLiteral("Size limit set to 2 MB."), kGreen);
        // Under 2 MiB, 1.5 MiB, the document and the small file all fit.
        QVERIFY(vault_->importFile(small, QStringLiteral("small.txt")));
    }

    // ---- the window itself ----

    // On a 1366x768 screen (a desktop panel takes 32 pixels), the dialog opens with the
    // two-factor, auto-lock and password sections in view, with nothing to scroll; a Close
    // button ends it.
    void opensLargeEnoughAndCloses() {
        // With the program's own look, which sets the sizes of buttons and fields.
        qApp->setStyleSheet(ui::loadStyleSheet());
        QVERIFY(!qApp->styleSheet().isEmpty());
        // The guard clears the style sheet even when a QVERIFY returns early.
        const auto plainLook = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        startSession(caseName());
        openDialog();
        // A 1366 x 768 screen less a 32-pixel panel at the top leaves 736 pixels from y 32.
        const QRect available(0, 32, 1366, 736);
        dialog_->fitToScreen(available);
        // At most 696 pixels tall, leaving 40 for the title bar.
        QVERIFY(dialog_->height() <= available.height() - 40); // room for a title bar
        QVERIFY(dialog_->width() <= available.width());
        widget<QTabWidget>("configureTabs")->setCurrentIndex(1);
        // Layouts are settled before widget positions are read, or the positions would be those of
        // the previous layout.
        dialog_->layout()->activate();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto* page = widget<QScrollArea>("securityPage");
        const QRect viewport = page->viewport()->rect();
        for (const char* name : {"enableTwoFactorButton", "autoLockComboBox", "currentPasswordEdit",
                                 "confirmNewPasswordEdit", "changePasswordButton"}) {
            QWidget* control = widget<QWidget>(name);
            // Each control's rectangle, mapped into the scroll area's viewport, must lie wholly
            // inside it.
            const QRect shown(control->mapTo(page->viewport(), QPoint(0, 0)), control->size());
            QVERIFY2(viewport.contains(shown), name);
        }
        QCOMPARE(page->verticalScrollBar()->value(), 0);
        // On a tall screen: the height the page needs, not the whole screen.
        dialog_->fitToScreen(QRect(0, 0, 2560, 1440));
        dialog_->layout()->activate();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QVERIFY(dialog_->height() < 1000);
        QCOMPARE(page->verticalScrollBar()->maximum(), 0);

        auto* close = widget<QPushButton>("configureCloseButton");
        QVERIFY(!close->accessibleName().isEmpty());
        // Filled just before Close, so the check below shows Close empties the password fields.
        fillPasswords(kPasswordText, kNewPasswordText, kNewPasswordText);
        close->click();
        QVERIFY(!dialog_->isVisible());
        QVERIFY(widget<QLineEdit>("newPasswordEdit")->text().isEmpty());
    }

    // A message below the fold is scrolled into view.
    void aNewMessageIsScrolledIntoView() {
        startSession(caseName());
        openDialog();
        // At its minimum size the Storage tab's location section lies below the visible part.
        dialog_->resize(dialog_->minimumSize());
        widget<QTabWidget>("configureTabs")->setCurrentIndex(2);
        auto* page =
            qobject_cast<QScrollArea*>(widget<QTabWidget>("configureTabs")->currentWidget());
        QVERIFY(page);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        page->verticalScrollBar()->setValue(0);
        auto* status = widget<QLabel>("locationStatusLabel");
        auto inView = [&] {
            const QRect shown(status->mapTo(page->viewport(), QPoint(0, 0)), status->size());
            return page->viewport()->rect().contains(shown);
        };
        QVERIFY(!inView()); // the premise: the location section starts below the fold
        // An empty file name gives a status message down in the location section.
        widget<QLineEdit>("locationFileNameEdit")->clear();
        click("applyLocationButton");
        QCOMPARE(status->text(), QStringLiteral("Folder and file name cannot be empty."));
        // Showing the message scrolled the page down until the label is fully in view.
        QVERIFY(page->verticalScrollBar()->value() > 0);
        QVERIFY(inView());
    }

    void aLocationThatIsNotValidIsRefused_data() {
        // "<data>" is replaced with the session's folder before the row is applied.
        QTest::addColumn<QString>("folder"); // "<data>" is the data folder
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("message");
        const QString empty = QStringLiteral("Folder and file name cannot be empty.");
        QTest::newRow("no folder") << QString() << QStringLiteral("vault.kvxs") << empty;
        QTest::newRow("folder of spaces")
            << QStringLiteral("   ") << QStringLiteral("vault.kvxs") << empty;
        // A file name of one space counts as empty, as a folder of spaces does.
        QTest::newRow("no file name") << QStringLiteral("<data>") << QStringLiteral(" ") << empty;
        QTest::newRow("relative folder")
            << QStringLiteral("vaults/mine") << QStringLiteral("vault.kvxs") << kLocalPathMessage;
        QTest::newRow("folder with ..") << QStringLiteral("<data>/../elsewhere")
                                        << QStringLiteral("vault.kvxs") << kLocalPathMessage;
        QTest::newRow("network path") << QStringLiteral("//server/share")
                                      << QStringLiteral("vault.kvxs") << kLocalPathMessage;
        // A network path written with backslashes is refused like one with slashes.
        QTest::newRow("network path, backslashes")
            << QStringLiteral("\\\\server\\share") << QStringLiteral("vault.kvxs")
            << kLocalPathMessage;
        QTest::newRow("name with a slash")
            << QStringLiteral("<data>") << QStringLiteral("a/b.kvxs") << kFileNameMessage;
        QTest::newRow("name with a backslash")
            << QStringLiteral("<data>") << QStringLiteral("a\\b.kvxs") << kFileNameMessage;
        QTest::newRow("name .") << QStringLiteral("<data>") << QStringLiteral(".")
                                << kFileNameMessage;
        QTest::newRow("name ..") << QStringLiteral("<data>") << QStringLiteral("..")
                                 << kFileNameMessage;
    }
    void aLocationThatIsNotValidIsRefused() {
        QFETCH(QString, folder);
        QFETCH(QString, fileName);
        QFETCH(QString, message);
        startSession(caseName(), false);
        openDialog();
        const QByteArray before = test::readWholeFile(at("storage.dat"));
        // QString::replace changes folder in place and returns it, so the edit gets the expanded
        // path.
        widget<QLineEdit>("locationDirectoryEdit")
            ->setText(folder.replace(QStringLiteral("<data>"), folder_));
        widget<QLineEdit>("locationFileNameEdit")->setText(fileName);
        click("applyLocationButton");
        EXPECT_STATUS("locationStatusLabel", message, kRed);
        // A refused location leaves storage.dat byte for byte as it was.
        QCOMPARE(test::readWholeFile(at("storage.dat")), before);
    }

    // Each row applies its locations in turn; the settings after the last one. The vault stays
    // where it is until the next start: every move starts from there.
    void aLocationIsStoredForTheNextStart_data() {
        // Each entry is "folder|name"; "<data>" expands to the session's folder and "<dir>" to the
        // temporary folder.
        QTest::addColumn<QStringList>("applied"); // folder|name; "<data>", "<dir>" expand
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("overrideDirectory");
        QTest::addColumn<QString>("overrideFileName");
        QTest::addColumn<bool>("movePending");
        QTest::newRow("the current location again")
            << QStringList{QStringLiteral("<data>|vault.kvxs")} << QStringLiteral("No change.")
            << QString() << QString() << false;
        // Surrounding spaces and a trailing slash are dropped, so this is still the current
        // location.
        QTest::newRow("the current location, spaces and a trailing slash")
            << QStringList{QStringLiteral("  <data>/ |  vault.kvxs ")}
            << QStringLiteral("No change.") << QString() << QString() << false;
        QTest::newRow("another folder")
            << QStringList{QStringLiteral("<dir>/elsewhere|vault.kvxs")} << kLocationUpdated
            << QStringLiteral("<dir>/elsewhere") << QString() << true;
        // File names are compared exactly: another case is another file.
        QTest::newRow("the name in capitals")
            << QStringList{QStringLiteral("<data>|Vault.kvxs")} << kLocationUpdated << QString()
            << QStringLiteral("Vault.kvxs") << true;
        // Only the last location applied is kept; the pending move still starts from the vault's
        // current path.
        QTest::newRow("moved twice before a restart")
            << QStringList{QStringLiteral("<dir>/first|vault.kvxs"),
                           QStringLiteral("<dir>/second|other.kvxs")}
            << kLocationUpdated << QStringLiteral("<dir>/second") << QStringLiteral("other.kvxs")
            << true;
        // Moving away and back again clears the override and the pending move: no change.
        QTest::newRow("moved and back again")
            << QStringList{QStringLiteral("<dir>/first|vault.kvxs"),
                           QStringLiteral("<data>|vault.kvxs")}
            << QStringLiteral("No change.") << QString() << QString() << false;
    }
    void aLocationIsStoredForTheNextStart() {
        QFETCH(QStringList, applied);
        QFETCH(QString, message);
        QFETCH(QString, overrideDirectory);
        QFETCH(QString, overrideFileName);
        QFETCH(bool, movePending);
        startSession(caseName(), false);
        openDialog();
        const auto expand = [this](QString text) {
            return text.replace(QStringLiteral("<data>"), folder_)
                .replace(QStringLiteral("<dir>"), dir_.path());
        };
        for (const QString& location : applied) {
            widget<QLineEdit>("locationDirectoryEdit")
                ->setText(expand(location.section(QLatin1Char('|'), 0, 0)));
            widget<QLineEdit>("locationFileNameEdit")
                ->setText(location.section(QLatin1Char('|'), 1, 1));
            click("applyLocationButton");
        }
        EXPECT_STATUS("locationStatusLabel", message, kGreen);
        core::ContainerSettings settings = storage_->containerSettings();
        QCOMPARE(settings.overrideDirectory, expand(overrideDirectory));
        QCOMPARE(settings.overrideFileName, overrideFileName);
        // A pending move records the vault's current path as where it moves from; without one the
        // field is empty.
        QCOMPARE(settings.pendingMigrateFromPath, movePending ? vaultPath() : QString());

        // The Storage tab says where the vault is, and where a pending move takes it.
        const QString inDataFolder =
            QStringLiteral("Currently: container file (application data folder).");
        // Where the vault will be: the override folder or the data folder, with the override name
        // or vault.kvxs.
        const QString next =
            (overrideDirectory.isEmpty() ? folder_ : expand(overrideDirectory)) + QLatin1Char('/') +
            (overrideFileName.isEmpty() ? QStringLiteral("vault.kvxs") : overrideFileName);
        openDialog();
        QCOMPARE(widget<QLabel>("storageStatusLabel")->text(),
                 movePending
                     ? inDataFolder +
                           QStringLiteral(" It moves to %1 the next time Zelvora starts.").arg(next)
                     : inDataFolder);
        if (!movePending)
            return;
        // Once the next start has moved it, where it is now.
        settings.pendingMigrateFromPath.clear();
        QVERIFY(storage_->setContainerSettings(settings));
        openDialog();
        QCOMPARE(widget<QLabel>("storageStatusLabel")->text(),
                 QStringLiteral("Currently: container file at %1.").arg(next));
    }

    // ---- deleting the vault ----

    void deletingTheVaultNeedsThePasswordAndAYes() {
        startSession(caseName());
        openDialog();
        // Checks that no deletion is recorded and the button still works; used after each refused
        // attempt.
        const auto nothingScheduled = [this] {
            QVERIFY(storage_->pendingDeletePath().isEmpty());
            QVERIFY(widget<QPushButton>("deleteVaultButton")->isEnabled());
        };
        {
            test::GuiScript script;
            QString prompt;
            // Cancelling the password prompt says nothing and schedules nothing.
            answerPassword(script, std::nullopt, &prompt);
            clickThrough("deleteVaultButton", script);
            QCOMPARE(prompt, QStringLiteral("Confirm Your Password|Type your master password to "
                                            "delete the vault:"));
            QVERIFY(widget<QLabel>("deleteVaultStatusLabel")->text().isEmpty());
            nothingScheduled();
        }
        {
            test::GuiScript script;
            // A wrong password is refused in red.
            answerPassword(script, QStringLiteral("Wrong-Password-9"));
            clickThrough("deleteVaultButton", script);
            EXPECT_STATUS("deleteVaultStatusLabel",
                          QStringLiteral("Incorrect password. Vault not deleted."), kRed);
            nothingScheduled();
        }
        const QByteArray identity = test::readWholeFile(at("identity.dat"));
        {
            test::GuiScript script;
            // The right password followed by Cancel on the warning changes nothing, the account
            // file included.
            answerPassword(script, kPasswordText);
            answerQuestion(script, QMessageBox::Cancel);
            clickThrough("deleteVaultButton", script);
            nothingScheduled();
            QCOMPARE(test::readWholeFile(at("identity.dat")), identity);
        }
        {
            test::GuiScript script;
            QString warning;
            answerPassword(script, kPasswordText);
            // The right password and Yes: the warning names the vault's path, and the deletion is
            // recorded for the next start.
            answerQuestion(script, QMessageBox::Yes, &warning);
            clickThrough("deleteVaultButton", script);
            QCOMPARE(warning, QStringLiteral("Delete Vault|This will PERMANENTLY delete the vault "
                                             "at:\n%1\n\nand everything in it. This cannot be "
                                             "undone.\n\nContinue?")
                                  .arg(vaultPath()));
        }
        EXPECT_STATUS("deleteVaultStatusLabel",
                      QStringLiteral("The vault will be permanently deleted the next time you "
                                     "start Zelvora. Restart now to complete this."),
                      kGreen);
        QCOMPARE(storage_->pendingDeletePath(), vaultPath());
        // With a deletion recorded, the button is disabled.
        QVERIFY(!widget<QPushButton>("deleteVaultButton")->isEnabled());

        // Only recorded: until the deletion is confirmed at the next start, the password still
        // unwraps the vault's key, so that a start that cancels it signs in as before.
        endSession();
        // A fresh AuthManager over the same account file still gives plainKey_ from the old
        // password.
        core::AuthManager auth(at("identity.dat"), clock_, floor_);
        const std::optional<SecureBuffer> key =
            auth.login(kPassword, true, vaultId_, nullptr, nullptr);
        QVERIFY(key && key->equals(plainKey_));
        QVERIFY(vaultOpensWith(folder_, *key));
    }
};

// QTEST_MAIN supplies main() for this test object; the moc include builds the meta-object of the
// Q_OBJECT class declared in this .cpp.
QTEST_MAIN(ConfigureDialogTest)
#include "tst_configuredialog.moc"
