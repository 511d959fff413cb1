// Every control of every window says what it is to a screen reader: each field, list, table,
// spin box and combo box has a name as Qt's accessibility layer gives it (its own, or the label
// linked to it; for a combo box only a linked label, since Qt on Linux announces its current
// item), and each button a name, which for a button is usually its text.

#include "core/AuthManager.h"
#include "core/StorageConfigFile.h"
#include "core/TwoFactorManager.h"
#include "crypto/AeadCipher.h"
#include "platform/TpmSealedKeyStore.h"
#include "protect/LocalIntegrityKey.h"
#include "support/PlatformDoubles.h"
#include "ui/AboutDialog.h"
#include "ui/ConfigureDialog.h"
#include "ui/FileViewerDialog.h"
#include "ui/FirstRunWizard.h"
#include "ui/HelpDialog.h"
#include "ui/IdleLockWarningDialog.h"
#include "ui/LoginDialog.h"
#include "ui/RawDiskSetupWizard.h"
#include "ui/RecoveryCodeDialog.h"
#include "ui/SpreadsheetView.h"
#include "ui/TpmPinDialog.h"
#include "ui/TwoFactorPromptDialog.h"
#include "ui/VaultBrowserWidget.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>
#include <functional>
#include <memory>

using namespace korvex;

namespace {

const QString kMachine = QStringLiteral("accessible-names-test-machine");
const QString kVaultId = QStringLiteral("5c02c1aa-4212-41ea-b287-e0ddfc05c038");

bool isControl(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QAbstractItemView*>(widget) ||
           qobject_cast<const QAbstractButton*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
           qobject_cast<const QAbstractSlider*>(widget);
}

// A piece of another control (a spin box's field, a table's headers and corner button, a
// combo box's list, a view's scroll bars) is named through the control it belongs to.
bool isPartOfAnotherControl(const QWidget* widget, const QWidget* top) {
    if (qobject_cast<const QScrollBar*>(widget))
        return true;
    for (const QWidget* up = widget->parentWidget(); up != nullptr && up != top;
         up = up->parentWidget()) {
        // A scroll area holding a page of controls is a container, not a control.
        if (isControl(up) && !qobject_cast<const QScrollArea*>(up))
            return true;
    }
    return false;
}

// What a screen reader announces the control as.
// The name a screen reader announces, as Qt's accessibility layer gives it: the widget's own
// accessible name or, for a field, the label linked to it (Qt's "buddy"). A drop-down is the
// exception: on Linux Qt announces its current item as its name, so only a linked label can
// say what it is for.
QString spokenName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (accessible == nullptr)
        return {};
    if (!qobject_cast<QComboBox*>(widget)) {
        const QString name = accessible->text(QAccessible::Name);
        if (!name.trimmed().isEmpty())
            return name;
    }
    for (const auto& [label, relation] : accessible->relations(QAccessible::Label)) {
        Q_UNUSED(relation);
        if (label != nullptr && !label->text(QAccessible::Name).trimmed().isEmpty())
            return label->text(QAccessible::Name);
    }
    return {};
}

// The unnamed controls under top, hidden ones included (a panel shown later, a page of another
// tab), each as its class and object name.
QStringList unnamedControls(QWidget* top) {
    QStringList unnamed;
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        if (!isControl(widget) || isPartOfAnotherControl(widget, top))
            continue;
        if (spokenName(widget).trimmed().isEmpty())
            unnamed << QStringLiteral("%1 \"%2\"")
                           .arg(QString::fromLatin1(widget->metaObject()->className()),
                                widget->objectName());
    }
    return unnamed;
}

} // namespace

class AccessibleNamesTest : public QObject {
    Q_OBJECT

private:
    using Maker = std::function<std::unique_ptr<QWidget>()>;

    QTemporaryDir dir_;
    test::FakeSealedKeyStore tpm_;
    test::FakeUserDataProtection user_;
    crypto::SecureBuffer vaultKey_;
    std::unique_ptr<core::AuthManager> auth_;
    std::unique_ptr<core::TwoFactorManager> twoFactor_;
    std::unique_ptr<core::StorageConfigFile> storage_;
    std::unique_ptr<vault::VaultContainer> vault_;
    QList<QPair<const char*, Maker>> windows_;

    QString at(const char* name) const { return dir_.filePath(QLatin1String(name)); }

private Q_SLOTS:
    // Every window is built the cheapest way it can be: an account that was never created
    // (no password is ever hashed) and a vault made from a random key.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        tpm_.mode = test::FakeSealedKeyStore::Mode::NoProvider;
        protect::setLocalProtectionServices(&tpm_, &user_);
        vaultKey_ = crypto::AeadCipher::generateKey();
        auth_ = std::make_unique<core::AuthManager>(at("identity.dat"));
        twoFactor_ = std::make_unique<core::TwoFactorManager>(at("twofactor.dat"));
        storage_ = std::make_unique<core::StorageConfigFile>(at("storage.dat"), kMachine, 0);
        vault_ = vault::VaultContainer::create(
            std::make_unique<vault::FileBlockStore>(at("vault.kvxs")), vaultKey_, kMachine);
        QVERIFY(vault_);

        windows_ = {
            {"about", [] { return std::make_unique<AboutDialog>(); }},
            {"help", [this] { return std::make_unique<HelpDialog>(*auth_); }},
            {"recovery code",
             [] {
                 return std::make_unique<RecoveryCodeDialog>(
                     QStringLiteral("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"));
             }},
            {"TPM PIN, new",
             [] {
                 return std::make_unique<ui::TpmPinDialog>(
                     platform::SealedKeyPrompt{QStringLiteral("Zelvora"),
                                               QStringLiteral("Zelvora local integrity key"),
                                               QStringLiteral("Protects the settings.")},
                     platform::PinRequest::NewPin);
             }},
            {"login", [this] { return std::make_unique<LoginDialog>(*auth_, true, kVaultId); }},
            {"two-factor prompt",
             [this] {
                 return std::make_unique<TwoFactorPromptDialog>(vaultKey_, *twoFactor_, *auth_);
             }},
            {"first run", [this] { return std::make_unique<FirstRunWizard>(*auth_); }},
            {"configure",
             [this] {
                 return std::make_unique<ConfigureDialog>(
                     vaultKey_, QStringLiteral("ada"), kMachine, *auth_, *twoFactor_, *storage_,
                     at("idlelock.dat"), at("vault_generation.dat"), vault_.get());
             }},
            {"raw-disk wizard",
             [this] {
                 return std::make_unique<ui::RawDiskSetupWizard>(vaultKey_, *storage_, kMachine,
                                                                 dir_.path());
             }},
            {"idle warning",
             [this] {
                 return std::make_unique<IdleLockWarningDialog>(30, *auth_, *twoFactor_, kVaultId);
             }},
            {"vault browser",
             [this] { return std::make_unique<VaultBrowserWidget>(vault_.get()); }},
            {"file viewer, text",
             [] {
                 return std::make_unique<FileViewerDialog>(QByteArray("Dear diary"),
                                                           QStringLiteral("notes.txt"));
             }},
            {"spreadsheet, two sheets",
             [] {
                 return std::make_unique<SpreadsheetView>(
                     QList<ui::SheetContent>{{QStringLiteral("Sheet 1"), {{QStringLiteral("a")}}},
                                             {QStringLiteral("Sheet 2"), {{QStringLiteral("b")}}}});
             }},
        };
    }
    void cleanupTestCase() {
        vault_.reset();
        protect::LocalIntegrityKey::clearRootCache();
        protect::setLocalProtectionServices(nullptr, nullptr);
    }

    void everyControlHasAName_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < windows_.size(); ++i)
            QTest::newRow(windows_[i].first) << i;
    }
    void everyControlHasAName() {
        QFETCH(int, index);
        const std::unique_ptr<QWidget> window = windows_[index].second();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QStringList unnamed = unnamedControls(window.get());
        QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("%1: no accessible name for %2")
                                                   .arg(QLatin1String(windows_[index].first),
                                                        unnamed.join(QStringLiteral(", ")))));
    }
};

QTEST_MAIN(AccessibleNamesTest)
#include "tst_accessiblenames.moc"
