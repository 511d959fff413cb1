/*
 * Qt Test suite for three dialogs: the recovery-code dialog, the help dialog and the about dialog.
 * Each test builds a dialog, finds its widgets by object name through a helper that aborts the run
 * when a name is missing, and checks titles, label texts, layout properties and button results.
 * The fixture owns a temporary directory, a fake sealed-key store, a fake keyring and a key-file
 * protection rooted in that directory. The help tests install these as the global local-protection
 * services and clear the root-key cache before each scenario. The last slot resets that global
 * state.
 */
#include "core/AuthManager.h"
#include "platform/UserKeyFileProtection.h"
#include "protect/LocalIntegrityKey.h"
#include "support/PlatformDoubles.h"
#include "ui/AboutDialog.h"
#include "ui/HelpDialog.h"
#include "ui/RecoveryCodeDialog.h"
#include "ui/SecretClipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

using namespace korvex;

namespace {

// Looks the child up by object name, recursively by default, and stops the whole run with qFatal
// instead of returning null, so callers can dereference the result directly.
template <typename T> T* child(const QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QLatin1String(name));
    if (found == nullptr)
        qFatal("no child named %s", name);
    return found;
}

// Every text a dialog shows: its title, its labels and its tab titles.
QStringList shownTexts(const QWidget& dialog) {
    // Labels are found recursively, so labels nested inside tab pages and scroll areas are
    // included. Tab titles are added separately because they are not labels.
    QStringList texts{dialog.windowTitle()};
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        texts.append(label->text());
    for (const QTabWidget* tabs : dialog.findChildren<QTabWidget*>()) {
        for (int i = 0; i < tabs->count(); ++i)
            texts.append(tabs->tabText(i));
    }
    return texts;
}

// 52 characters: grouped in fours this gives 13 groups, which become 64 characters once joined by
// 12 hyphens.
const QString kCode = QStringLiteral("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXPJBSW");

} // namespace

class InfoDialogsTest : public QObject {
    Q_OBJECT

private:
    // Parent of every per-row folder and of the key file, removed with the fixture.
    QTemporaryDir dir_;
    // Its mode is switched per test, so each scenario sets it before installing the services.
    test::FakeSealedKeyStore tpm_;
    test::FakeUserDataProtection keyring_;
    // Created in initTestCase because its path depends on dir_ being valid.
    std::unique_ptr<platform::UserKeyFileDataProtection> keyFile_;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // The key file lives inside the temporary directory, so this test never writes outside it.
        keyFile_ = std::make_unique<platform::UserKeyFileDataProtection>(
            dir_.filePath(QStringLiteral("config/Zelvora/user-data-protection.key")));
    }
    void cleanupTestCase() {
        // The services point at members of this fixture, so they are cleared along with any cached
        // root before the fixture is destroyed.
        protect::LocalIntegrityKey::clearRootCache();
        protect::setLocalProtectionServices(nullptr, nullptr);
    }

    // The code reads in groups of four without its padding, selectable; Copy puts it on the
    // clipboard until the clearing time has passed (unless something else was copied since).
    void recoveryCodeIsShownSelectableAndWiped() {
        // Padding is appended so the test can check that the dialog drops it.
        RecoveryCodeDialog dialog(kCode + QStringLiteral("===="));
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Recovery Code"));
        auto* label = child<QLabel>(dialog, "recoveryCodeLabel");
        QVERIFY(label->text().startsWith(QStringLiteral(
            "Save this recovery code somewhere safe and separate from this device.")));
        const QString grouped =
            QStringLiteral("JBSW-Y3DP-EHPK-3PXP-JBSW-Y3DP-EHPK-3PXP-JBSW-Y3DP-EHPK-3PXP-JBSW");
        // The grouped code sits on its own paragraph, with a blank line before and after it.
        QVERIFY(label->text().contains(QStringLiteral("\n\n") + grouped + QStringLiteral("\n\n")));
        QVERIFY(!label->text().contains(QLatin1Char('=')));
        QVERIFY(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(label->wordWrap());

        // A process-wide singleton, so pending state carries across both clicks below.
        ui::SecretClipboard& secret = ui::SecretClipboard::instance();
        QTest::mouseClick(child<QPushButton>(dialog, "recoveryCodeCopyButton"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), grouped);
        QVERIFY(secret.isPending());
        // 30000 ms, that is thirty seconds.
        QCOMPARE(secret.clearAfterMs(), 30000);
        secret.clearNow(); // the time has passed
        // Clearing empties the clipboard because it still held the code.
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
        QTest::mouseClick(child<QPushButton>(dialog, "recoveryCodeCopyButton"), Qt::LeftButton);
        // Something else is copied after the code, so the next clear must leave it alone.
        QGuiApplication::clipboard()->setText(QStringLiteral("the user's own"));
        secret.clearNow();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("the user's own"));

        // Wiping blanks the label text but leaves the dialog open. Calling it twice must not fail.
        dialog.wipe();
        QVERIFY(label->text().isEmpty());
        dialog.wipe();               // a second wipe is harmless
        QVERIFY(dialog.isVisible()); // the session wipe closes windows itself

        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        QVERIFY(buttons != nullptr);
        // The dialog still closes through its Ok button after a wipe and reports Accepted.
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // Each row names a setup that the test below interprets. "tpm" and "tpm-cleared" use a working
    // fake store. "keyfile" pairs the fake store with the key-file protection. The others use the
    // fake keyring. "none" creates no key. The expected opening must be a prefix of the status
    // label.
    void helpLocalSecurityTellsWhatProtectsTheKey_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("opening");
        QTest::newRow("tpm") << QStringLiteral("tpm")
                             << QStringLiteral("Yes. This computer has a usable TPM, and Zelvora "
                                               "is using it");
        QTest::newRow("keyring")
            << QStringLiteral("keyring")
            << QStringLiteral("No usable TPM was found on this computer (or it could "
                              "not be used), so Zelvora is protecting your local account files "
                              "with a key kept in your desktop keyring");
        QTest::newRow("user key file")
            << QStringLiteral("keyfile")
            << QStringLiteral("No usable TPM was found on this computer (or it could not be "
                              "used), and no desktop keyring (Secret Service) is available");
        QTest::newRow("no key yet")
            << QStringLiteral("none")
            << QStringLiteral("Zelvora could not load the key that protects "
                              "your local account files right now");
        // A TPM-sealed key whose TPM was since cleared claims no protection at all.
        QTest::newRow("tpm cleared") << QStringLiteral("tpm-cleared")
                                     << QStringLiteral("Zelvora could not load the key that "
                                                       "protects your local account files");
    }
    void helpLocalSecurityTellsWhatProtectsTheKey() {
        QFETCH(QString, setup);
        QFETCH(QString, opening);
        // A separate folder per row keeps a key made by one row from being found by another.
        const QString folder = dir_.filePath(setup);
        QVERIFY(QDir().mkpath(folder));
        const QString identity = folder + QStringLiteral("/identity.dat");

        // True for both "tpm" and "tpm-cleared".
        const bool tpm = setup.startsWith(QStringLiteral("tpm"));
        tpm_.mode = tpm ? test::FakeSealedKeyStore::Mode::Works
                        : test::FakeSealedKeyStore::Mode::NoProvider;
        if (setup == QStringLiteral("keyfile"))
            protect::setLocalProtectionServices(&tpm_, keyFile_.get());
        else
            protect::setLocalProtectionServices(&tpm_, &keyring_);
        // Cleared before creating the key, so a root cached by the previous row is not reused.
        protect::LocalIntegrityKey::clearRootCache();
        // A non-empty result means a key was actually created under the chosen services.
        if (setup != QStringLiteral("none"))
            QVERIFY(!protect::LocalIntegrityKey::getOrCreateKey(identity + QStringLiteral(".key"))
                         .empty());
        if (setup == QStringLiteral("tpm-cleared")) {
            // Resetting the fake and dropping the cache forces the dialog to reload the key from
            // an empty store.
            tpm_.reset();
            protect::LocalIntegrityKey::clearRootCache();
        }

        core::AuthManager auth(identity);
        // The dialog derives its status text from the auth manager built on this row's identity
        // path.
        HelpDialog dialog(auth);
        const QString status = child<QLabel>(dialog, "helpTpmStatusLabel")->text();
        QVERIFY2(status.startsWith(opening), qPrintable(status));
        QVERIFY(child<QLabel>(dialog, "helpTpmStatusLabel")->wordWrap());
        // Only the key-file row must tell the user which folder holds the key.
        if (setup == QStringLiteral("keyfile"))
            QVERIFY(status.contains(QStringLiteral("~/.config/Zelvora")));
    }

    void helpLayoutAndLinuxWording() {
        // No TPM and the keyring in use, so the status tab is built the same way on every run.
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &keyring_);
        core::AuthManager auth(dir_.filePath(QStringLiteral("layout/identity.dat")));
        HelpDialog dialog(auth);
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Zelvora - Help"));
        QVERIFY(dialog.minimumWidth() >= 520 && dialog.minimumHeight() >= 480);

        auto* tabs = child<QTabWidget>(dialog, "helpTabs");
        QCOMPARE(tabs->count(), 3);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Manual"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Warnings"));
        QCOMPARE(tabs->tabText(2), QStringLiteral("Local Security"));
        // The lambda is run immediately and collects labels in the first tab whose dynamic "role"
        // property equals "heading".
        const QList<QLabel*> manualHeadings = [&] {
            QList<QLabel*> headings;
            for (QLabel* label : tabs->widget(0)->findChildren<QLabel*>())
                if (label->property("role").toString() == QStringLiteral("heading"))
                    headings.append(label);
            return headings;
        }();
        QCOMPARE(manualHeadings.size(), 5);
        QCOMPARE(manualHeadings.first()->text(), QStringLiteral("Getting started"));
        // Each tab page must itself be a QScrollArea that resizes its content and draws no frame.
        for (int i = 0; i < tabs->count(); ++i) {
            auto* scroll = qobject_cast<QScrollArea*>(tabs->widget(i));
            QVERIFY(scroll != nullptr);
            QVERIFY(scroll->widgetResizable());
            QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
        }

        // Nothing in the guide sends a Linux user looking for a Windows mechanism, or to a
        // support desk it does not name.
        const QRegularExpression unfit(
            QStringLiteral("\\b(Windows|DPAPI|Administrator|Explorer|PC|support)\\b"));
        // Taken by value so the removal below changes only this copy. The \b anchors keep words
        // such as "PC" from matching inside longer words.
        for (QString text : shownTexts(dialog)) {
            text.remove(QStringLiteral("not by support")); // a statement, not a referral
            QVERIFY2(!text.contains(unfit), qPrintable(text));
        }
        // Deleting the vault says what it keeps as well as what it erases.
        const QStringList texts = shownTexts(dialog);
        // Finds the one paragraph about deleting the vault by its opening words. It must exist
        // before it is dereferenced below.
        const auto deleting = std::find_if(texts.begin(), texts.end(), [](const QString& text) {
            return text.startsWith(QStringLiteral("Configure > Storage has a Delete Vault"));
        });
        QVERIFY(deleting != texts.end());
        QVERIFY(deleting->contains(QStringLiteral("Your settings are kept")));
        // Scheduling it only records it: the password still opens the vault until the next start.
        QVERIFY(deleting->contains(QStringLiteral("signs you in as usual")));
        QVERIFY(!deleting->contains(QStringLiteral("no longer opens")));

        // The Close button accepts rather than rejects.
        QTest::mouseClick(child<QPushButton>(dialog, "helpCloseButton"), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void aboutShowsTheVersionLicenseAndWhereToReport() {
        AboutDialog dialog;
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Zelvora"));
        // Exact match, so the version must be a label's entire text.
        QVERIFY(shownTexts(dialog).contains(QStringLiteral("Version 4.0.3")));
        QVERIFY(shownTexts(dialog).contains(QStringLiteral("Built with Qt6 and libsodium.")));
        // The license the software-centre description declares.
        QVERIFY(child<QLabel>(dialog, "aboutLicenseLabel")
                    ->text()
                    .startsWith(QStringLiteral("License: proprietary, all rights reserved.")));
        // Where to report, in words the user can select and copy: the one place every "report
        // it" message names.
        auto* report = child<QLabel>(dialog, "aboutReportLabel");
        // The label must contain the shared report text, and that text in turn must name the
        // tracker and include its address constant.
        QVERIFY(report->text().contains(ui::problemReportPlace()));
        QVERIFY(ui::problemReportPlace().contains(QStringLiteral("issue tracker")));
        QVERIFY(ui::problemReportPlace().contains(QLatin1String(ui::kIssueTrackerAddress)));
        QVERIFY(report->textInteractionFlags() & Qt::TextSelectableByMouse);
        auto* close = child<QPushButton>(dialog, "aboutCloseButton");
        // A dynamic property, read here as a bool.
        QVERIFY(close->property("accent").toBool());
        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
};

// Creates the application object and runs the private slots in declaration order, with
// initTestCase first and cleanupTestCase last.
QTEST_MAIN(InfoDialogsTest)
#include "tst_infodialogs.moc"
