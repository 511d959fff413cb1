/*
 * A dialog that lists the machine's disks, shows the partitions and free-space regions of the
 * chosen one, and turns a chosen region into a new, empty vault. The constructor builds the
 * widgets and calls onRefreshClicked, which fills disks_ and then calls onDiskSelectionChanged,
 * which fills the partition table, regions_ and the region list. disks_ is indexed by the
 * drop-down's index and regions_ by the list's row; applyClaimButtonRule keeps the claim button
 * tied to a real region. onClaimClicked checks the disk again and hands it to claim, whose
 * numbered steps run in order: checks, confirmations, a check-only claim, a marker claim, the
 * vault, and then the saved configuration.
 */
#include "ui/RawDiskSetupWizard.h"

#include "core/StorageConfigFile.h"
#include "platform/CaptureExclusion.h"
#include "protect/LocalIntegrityKey.h"
#include "protect/MarkerKey.h"
#include "rawstore/PhysicalMedium.h"
#include "ui/AboutDialog.h"
#include "ui/DialogHeader.h"
#include "vault/RawBlockStore.h"
#include "vault/VaultContainer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>

namespace korvex::ui {

using crypto::SecureBuffer;
using rawstore::DiskInfo;
using rawstore::FreeRegion;

namespace {

const QString kRed = QStringLiteral("color: #FF7A7A;");
const QString kGreen = QStringLiteral("color: #7CD992;");
// Red only while it can be changed: once disabled, the theme's dimmed look shows that it cannot.
const QString kRedWhileEnabled = QStringLiteral("QCheckBox:enabled { color: #FF7A7A; }");
// Both phrases are compared character for character with what the user types, so a translation or
// any edit to them changes what must be typed.
const QString kAbandonPhrase = QStringLiteral("ABANDON MY CURRENT VAULT");
const QString kSystemDiskPhrase = QStringLiteral("I UNDERSTAND THE RISK");
constexpr int kPartitionTableMaxHeight = 140;

// Every button in the dialog is made here, so none of them is a default button.
QPushButton* makeButton(const QString& text, const char* objectName) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(objectName));
    // Return in a prompt's field must never start a claim.
    button->setAutoDefault(false);
    return button;
}

// The phrase the user typed, compared exactly: no trimming, no case folding. Cancelled is a
// mismatch.
bool phraseConfirmed(QWidget* parent, const QString& title, const QString& prompt,
                     const QString& phrase) {
    // getText leaves ok false when the dialog is cancelled, and phraseConfirmed then returns false
    // whatever text came back.
    bool ok = false;
    const QString typed =
        QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, QString(), &ok);
    return ok && typed == phrase;
}

// Three failures get their own message. The others, and None, fall through to the generic text
// below; for example, WriteFailed on disk "sdb" shows the generic text, while NotTheDisk names
// /dev/sdb.
QString claimFailureText(vault::ClaimFailure failure, const DiskInfo& disk) {
    const QString device = QStringLiteral("/dev/") + disk.kernelName;
    switch (failure) {
    case vault::ClaimFailure::NotTheDisk:
        return RawDiskSetupWizard::tr(
                   "%1 is no longer the disk that was listed (it was disconnected, replaced or "
                   "resized). Nothing was written -- press Refresh and choose again.")
            .arg(device);
    case vault::ClaimFailure::NotFree:
        return RawDiskSetupWizard::tr("This region is no longer claimable -- the disk layout "
                                      "changed since it was listed. Refusing to claim it.");
    case vault::ClaimFailure::Unreadable:
        return RawDiskSetupWizard::tr("The partition table on %1 could not be read, so Zelvora "
                                      "cannot tell that this region is free. Nothing was written.")
            .arg(device);
    case vault::ClaimFailure::None:
    case vault::ClaimFailure::NotOpen:
    case vault::ClaimFailure::SystemDisk:
    case vault::ClaimFailure::WriteFailed:
        break;
    }
    return RawDiskSetupWizard::tr("Claiming this region failed. No vault was created.");
}

} // namespace

RawDiskSetupWizard::RawDiskSetupWizard(const SecureBuffer& vaultKey,
                                       core::StorageConfigFile& storage, const QString& machineId,
                                       const QString& dataFolder, QWidget* parent)
    : QDialog(parent), vaultKey_(vaultKey), storage_(storage), machineId_(machineId),
      dataFolder_(dataFolder) {
    setWindowTitle(tr("Zelvora - Advanced: Raw Disk Setup"));
    setMinimumSize(620, 600);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    layout->addWidget(makeDialogHeader(
        this, QStringLiteral(":/icons/key.svg"), tr("Advanced: Raw Disk"),
        tr("Stores the vault in unallocated disk space instead of an ordinary file.")));

    elevationWarningLabel_ = new QLabel;
    elevationWarningLabel_->setObjectName(QStringLiteral("elevationWarningLabel"));
    elevationWarningLabel_->setStyleSheet(kRed);
    elevationWarningLabel_->setWordWrap(true);
    // Hidden until a refresh finds no disks; onRefreshClicked sets both its text and its
    // visibility.
    elevationWarningLabel_->setVisible(false);
    layout->addWidget(elevationWarningLabel_);

    auto* diskRow = new QHBoxLayout;
    diskCombo_ = new QComboBox;
    diskCombo_->setObjectName(QStringLiteral("diskCombo"));
    diskCombo_->setAccessibleName(tr("Disk"));
    diskCombo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Each refresh blocks this signal while it refills the drop-down, so the refresh makes the
    // first call to onDiskSelectionChanged itself.
    connect(diskCombo_, &QComboBox::currentIndexChanged, this,
            &RawDiskSetupWizard::onDiskSelectionChanged);
    // A linked label names the drop-down for a screen reader, which announces a drop-down's
    // current item rather than its own name.
    auto* diskLabel = new QLabel(tr("&Disk:"));
    diskLabel->setBuddy(diskCombo_);
    diskRow->addWidget(diskLabel);
    diskRow->addWidget(diskCombo_, 1);
    refreshButton_ = makeButton(tr("Refresh"), "refreshDisksButton");
    connect(refreshButton_, &QPushButton::clicked, this, &RawDiskSetupWizard::onRefreshClicked);
    diskRow->addWidget(refreshButton_);
    layout->addLayout(diskRow);

    allowSystemDiskCheckBox_ =
        new QCheckBox(tr("Unlock the system disk (NOT RECOMMENDED -- a mistake here can stop your "
                         "system from booting)"));
    allowSystemDiskCheckBox_->setObjectName(QStringLiteral("allowSystemDiskCheckBox"));
    // Unchecked at start, so a system disk first shows a placeholder line instead of its regions.
    allowSystemDiskCheckBox_->setChecked(false);
    allowSystemDiskCheckBox_->setStyleSheet(kRedWhileEnabled);
    connect(allowSystemDiskCheckBox_, &QCheckBox::toggled, this,
            &RawDiskSetupWizard::onAllowSystemDiskToggled);
    layout->addWidget(allowSystemDiskCheckBox_);

    diskInfoLabel_ = makeRoleLabel(QString(), "subtext");
    diskInfoLabel_->setObjectName(QStringLiteral("diskInfoLabel"));
    diskInfoLabel_->setWordWrap(true);
    layout->addWidget(diskInfoLabel_);

    // Three columns, matching the columns 0 to 2 that onDiskSelectionChanged fills for each
    // partition.
    partitionTable_ = new QTableWidget(0, 3);
    partitionTable_->setObjectName(QStringLiteral("partitionTable"));
    partitionTable_->setAccessibleName(tr("Partitions on the disk"));
    partitionTable_->setHorizontalHeaderLabels({tr("Partition"), tr("Start"), tr("Size")});
    partitionTable_->horizontalHeader()->setStretchLastSection(true);
    partitionTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    partitionTable_->setMaximumHeight(kPartitionTableMaxHeight);
    layout->addWidget(partitionTable_);

    layout->addWidget(makeRoleLabel(tr("Candidate free-space regions (between partitions, and "
                                       "after the last partition up to the disk's end):"),
                                    "subtext"));

    gapList_ = new QListWidget;
    gapList_->setObjectName(QStringLiteral("gapList"));
    gapList_->setAccessibleName(tr("Free-space regions"));
    connect(gapList_, &QListWidget::itemSelectionChanged, this,
            &RawDiskSetupWizard::onGapSelectionChanged);
    // The claim follows the current row, which can move without the selection changing.
    connect(gapList_, &QListWidget::currentRowChanged, this,
            &RawDiskSetupWizard::onGapSelectionChanged);
    layout->addWidget(gapList_);

    armedWarningLabel_ = new QLabel(
        tr("Claiming a region writes to the disk: it permanently reserves the region for Zelvora "
           "and creates a brand-new, EMPTY vault there -- your existing vault's contents are not "
           "moved automatically. This is not easily reversible."));
    armedWarningLabel_->setObjectName(QStringLiteral("armedWarningLabel"));
    armedWarningLabel_->setStyleSheet(kRed);
    armedWarningLabel_->setWordWrap(true);
    layout->addWidget(armedWarningLabel_);

    claimButton_ = makeButton(tr("Claim This Region..."), "claimButton");
    claimButton_->setProperty("accent", true);
    // Stays disabled until applyClaimButtonRule finds that the current row is a real region.
    claimButton_->setEnabled(false);
    connect(claimButton_, &QPushButton::clicked, this, &RawDiskSetupWizard::onClaimClicked);
    layout->addWidget(claimButton_);

    statusLabel_ = new QLabel;
    statusLabel_->setObjectName(QStringLiteral("rawDiskStatusLabel"));
    statusLabel_->setWordWrap(true);
    layout->addWidget(statusLabel_);

    // The first fill of the disks runs here, after every widget it touches exists.
    onRefreshClicked();
}

RawDiskSetupWizard::~RawDiskSetupWizard() = default;

// The end is start + length; for example, start 100 and length 50 show an end of 150, each
// formatted by sizeText.
QString RawDiskSetupWizard::regionText(const FreeRegion& region) {
    return tr("From %1 to %2  --  Size %3")
        .arg(rawstore::sizeText(region.start), rawstore::sizeText(region.start + region.length),
             rawstore::sizeText(region.length));
}

void RawDiskSetupWizard::showEvent(QShowEvent* event) {
    // Runs on every show, so the window is excluded from capture each time it appears.
    QDialog::showEvent(event);
    // Linux offers no capture exclusion; the call then does nothing and says so.
    korvex::platform::excludeFromCapture(static_cast<quintptr>(winId()));
}

// A placeholder line in the list has no entry in regions_, so an empty regions_ keeps the button
// disabled even when that line is current. For example, with two regions, rows 0 and 1 enable it,
// and row -1 (nothing current) disables it.
void RawDiskSetupWizard::applyClaimButtonRule() {
    const int row = gapList_->currentRow();
    claimButton_->setEnabled(!regions_.isEmpty() && row >= 0 && row < regions_.size());
}

// The failure style stays until a new attempt, a refresh or a disk change clears it.
void RawDiskSetupWizard::showFailure(const QString& text) {
    statusLabel_->setStyleSheet(kRed);
    statusLabel_->setText(text);
}

void RawDiskSetupWizard::onRefreshClicked() {
    disks_ = rawstore::listDisks();

    {
        // Without the blocker, clearing and refilling would emit currentIndexChanged once per
        // change and rebuild the region list each time.
        const QSignalBlocker blocker(diskCombo_);
        diskCombo_->clear();
        for (const DiskInfo& disk : std::as_const(disks_)) {
            QString text = rawstore::diskDescription(disk);
            // A system disk is still listed, so the indexes in the drop-down stay equal to those
            // in disks_.
            if (disk.isSystemDisk)
                text += tr(" -- System Disk, not available");
            diskCombo_->addItem(text);
        }
    }

    if (disks_.isEmpty()) {
        // The message depends on whether the process may open disks directly.
        elevationWarningLabel_->setText(
            rawstore::isElevated()
                ? tr("No disks found, even though Zelvora may open disks directly. This may be a "
                     "driver or hardware issue -- try restarting, or check the kernel log "
                     "(dmesg).")
                : tr("No disks found. Zelvora lists the disks the kernel reports; none of them "
                     "can hold a vault."));
    }
    // Set every time, so a warning left over from an earlier empty refresh goes away once disks
    // are found.
    elevationWarningLabel_->setVisible(disks_.isEmpty());

    // Everything that described the previous list is emptied first, so that with no disks nothing
    // stale is left on screen.
    partitionTable_->setRowCount(0);
    regions_.clear();
    {
        const QSignalBlocker blocker(gapList_);
        gapList_->clear();
    }
    diskInfoLabel_->clear();
    statusLabel_->setStyleSheet(QString());
    statusLabel_->clear();
    // regions_ is empty at this point, so this disables the claim button until a disk's regions
    // are loaded.
    applyClaimButtonRule();

    if (!disks_.isEmpty())
        onDiskSelectionChanged(0);
}

void RawDiskSetupWizard::onDiskSelectionChanged(int index) {
    // regions_ and the list are emptied together, so a list row never points into the regions of
    // another disk.
    regions_.clear();
    {
        const QSignalBlocker blocker(gapList_);
        gapList_->clear();
    }
    statusLabel_->setStyleSheet(QString());
    statusLabel_->clear();

    // An index of -1 comes from an empty drop-down; the view is then emptied and the button
    // disabled.
    if (index < 0 || index >= disks_.size()) {
        diskInfoLabel_->clear();
        partitionTable_->setRowCount(0);
        applyClaimButtonRule();
        return;
    }

    const DiskInfo& disk = disks_[index];
    // Read on every call; toggling the check box calls back here, so the note and the regions
    // follow it.
    const bool unlocked = allowSystemDiskCheckBox_->isChecked();
    QString systemNote;
    if (disk.isSystemDisk)
        systemNote =
            unlocked ? tr("  |  SYSTEM DISK -- unlocked") : tr("  |  SYSTEM DISK -- excluded");
    diskInfoLabel_->setText(
        tr("Serial: %1  |  Sector size: %2 bytes  |  Partitions: %3%4")
            .arg(disk.serialNumber.isEmpty() ? tr("(unknown)") : disk.serialNumber,
                 QString::number(disk.sectorSize), QString::number(disk.partitions.size()),
                 systemNote));

    partitionTable_->setRowCount(int(disk.partitions.size()));
    for (int row = 0; row < disk.partitions.size(); ++row) {
        const rawstore::PartitionExtent& partition = disk.partitions[row];
        partitionTable_->setItem(row, 0,
                                 new QTableWidgetItem(QString::number(partition.partitionNumber)));
        partitionTable_->setItem(
            row, 1, new QTableWidgetItem(rawstore::sizeText(partition.startingOffset)));
        partitionTable_->setItem(row, 2,
                                 new QTableWidgetItem(rawstore::sizeText(partition.length)));
    }

    {
        const QSignalBlocker blocker(gapList_);
        // For a locked system disk only a placeholder is listed, and regions_ stays empty, so the
        // claim button cannot be enabled for it.
        if (disk.isSystemDisk && !unlocked) {
            gapList_->addItem(
                tr("(No regions offered -- this is the system/boot disk. Check \"Unlock the "
                   "system disk\" above to see its free-space regions.)"));
        } else {
            regions_ = rawstore::computeFreeRegions(disk, 0, unlocked);
            for (const FreeRegion& region : std::as_const(regions_))
                gapList_->addItem(regionText(region));
            // The placeholder line is added only after the regions, so with no regions it is the
            // only row, and regions_ is empty.
            if (regions_.isEmpty())
                gapList_->addItem(tr("(No free space found between partitions on this disk)"));
        }
    }
    // Filling the list with signals blocked usually leaves no current row, so the button stays
    // disabled until the user picks one.
    applyClaimButtonRule();
}

void RawDiskSetupWizard::onGapSelectionChanged() {
    applyClaimButtonRule();
}

void RawDiskSetupWizard::onAllowSystemDiskToggled(bool /*checked*/) {
    // Rebuilds the current disk's view so that its regions appear or disappear with the check box.
    onDiskSelectionChanged(diskCombo_->currentIndex());
}

void RawDiskSetupWizard::onClaimClicked() {
    const int index = diskCombo_->currentIndex();
    const int row = gapList_->currentRow();
    // Re-checked here because the list can also hold a placeholder row, and regions_ can have
    // changed since the button was enabled.
    if (index < 0 || index >= disks_.size() || row < 0 || row >= regions_.size())
        return;
    // A new attempt: what an earlier one said no longer applies.
    statusLabel_->setStyleSheet(QString());
    statusLabel_->clear();
    const DiskInfo& listed = disks_[index];
    // A copy, so the region stays the same while the dialogs below are open.
    const FreeRegion region = regions_[row];

    // The disk is read again by its number. Only the same device path with the same serial number
    // counts as the disk the user chose.
    const DiskInfo fresh = rawstore::queryDiskInfo(listed.diskNumber);
    // Numbers follow the disks present: when the listed disk went away its number may now
    // name another disk, which is not the one the user chose.
    if (!fresh.valid || fresh.device != listed.device ||
        fresh.serialNumber != listed.serialNumber) {
        showFailure(tr("Could not re-query %1 -- it may have been disconnected.")
                        .arg(QStringLiteral("/dev/") + listed.kernelName));
        return;
    }
    // The freshly read disk is passed on, so every later check sees its current size and
    // partitions rather than the listed ones.
    claim(fresh, region);
}

void RawDiskSetupWizard::claim(const DiskInfo& disk, const FreeRegion& region) {
    // Read again here, since the check box can change between the listing and the click.
    const bool unlocked = allowSystemDiskCheckBox_->isChecked();

    // 1. Still free on the disk as it is now.
    if (!rawstore::regionIsFree(disk, region, unlocked)) {
        showFailure(tr("This region is no longer claimable -- the disk layout changed since it "
                       "was listed. Refusing to claim it."));
        return;
    }

    // 2. Room for the marker sector and a vault.
    const quint64 minimum = rawstore::minimumClaimSize(disk.sectorSize);
    // The size needed depends on the sector size, as minimumClaimSize computes it.
    if (region.length < minimum) {
        showFailure(tr("This region is too small for a vault (needs at least %1). Choose a larger "
                       "region.")
                        .arg(rawstore::sizeText(minimum)));
        return;
    }

    // 3. A vault already bound to the password is abandoned only on the typed phrase.
    if (storage_.boundVaultIdRecorded() && !storage_.boundVaultId().isEmpty()) {
        const QString prompt =
            tr("Zelvora already has a vault bound to your master password. Claiming a new region "
               "creates a SEPARATE, empty vault and rebinds your password to IT instead -- the "
               "current vault's files stay on disk, untouched, but your password will no longer "
               "open them through Zelvora. There is no supported way to undo this.\n\nBack up "
               "anything you need from the current vault FIRST, if you haven't already.\n\nType "
               "\"%1\" (without quotes) to proceed:")
                .arg(kAbandonPhrase);
        if (!phraseConfirmed(this, tr("Confirm Abandoning The Current Vault"), prompt,
                             kAbandonPhrase)) {
            showFailure(tr("Claim cancelled -- confirmation phrase did not match."));
            return;
        }
    }

    // 4. The real claim.
    const auto answer = QMessageBox::warning(
        this, tr("Confirm Real Disk Claim"),
        tr("This will permanently claim %1 of unallocated space (from %2 to %3) on %4 for "
           "Zelvora's vault storage, and create a brand-new, EMPTY vault there.\n\nIMPORTANT: "
           "from now on, "
           "opening this vault needs direct access to the physical disk EVERY time you launch "
           "Zelvora -- not just today. Unless Zelvora runs as a user who may open disks (root or "
           "the disk group), you will be asked for administrator authorisation at each start; "
           "refusing it leaves the vault closed.\n\nThis is not easily reversible. Continue?")
            .arg(rawstore::sizeText(region.length), rawstore::sizeText(region.start),
                 rawstore::sizeText(region.start + region.length), rawstore::diskDescription(disk)),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes)
        return;

    // 5. The system disk needs its own phrase.
    if (disk.isSystemDisk) {
        const QString prompt =
            tr("This is your system/boot disk. A mistake here can stop your machine from "
               "booting. We strongly recommend backing up the disk, or at least its partition "
               "table (sfdisk --dump), before continuing.\n\nType \"%1\" (without quotes) to "
               "proceed:")
                .arg(kSystemDiskPhrase);
        if (!phraseConfirmed(this, tr("Confirm System Disk Claim"), prompt, kSystemDiskPhrase)) {
            showFailure(tr("System disk claim cancelled -- confirmation phrase did not match."));
            return;
        }
    }

    // 6. The disk, for writing.
    auto medium = std::make_shared<rawstore::PhysicalDiskMedium>(disk, disk.size, disk.sectorSize);
    if (!medium->open()) {
        showFailure(tr("Could not open %1 for writing. It must not be mounted or in use, and "
                       "Zelvora needs administrator authorisation (or to run as root or in the "
                       "disk group).")
                        .arg(QStringLiteral("/dev/") + disk.kernelName));
        return;
    }

    // The disk as it is now that it is held, before anything is made for the claim: the same
    // disk, and the region still free in the kernel's view and in the table on the device.
    {
        // A check-only pass (true, with an empty key). From here on, every failure path closes the
        // medium before it returns.
        const vault::RawBlockStore::ClaimResult checked =
            vault::RawBlockStore::claimRegion(medium, disk, region, true, unlocked, SecureBuffer());
        if (!checked.ok) {
            medium->close();
            showFailure(claimFailureText(checked.failure, disk));
            return;
        }
    }

    // 7. The marker key.
    const SecureBuffer markerKey =
        protect::LocalIntegrityKey::getOrCreateKey(protect::markerKeyPath(dataFolder_));
    if (markerKey.empty()) {
        medium->close();
        showFailure(tr("Could not secure the claim marker. No vault was created."));
        return;
    }

    // A record of an earlier wipe of this space would be taken for the new claim's: it goes
    // before the claim is made, or no claim is made.
    const QString journal = protect::releaseJournalPath(dataFolder_);
    // A missing journal is fine; only a journal that exists and cannot be removed stops the claim.
    if (QFileInfo::exists(journal) && !QFile::remove(journal)) {
        medium->close();
        showFailure(tr("Could not remove the record of an earlier wipe (%1). No vault was "
                       "created.")
                        .arg(QDir::toNativeSeparators(journal)));
        return;
    }

    // 8. The marker, after the same checks once more.
    {
        // The same call as the check, but with false and the real key, so that this time the
        // marker is written.
        vault::RawBlockStore::ClaimResult claimed =
            vault::RawBlockStore::claimRegion(medium, disk, region, false, unlocked, markerKey);
        if (!claimed.ok) {
            medium->close();
            showFailure(claimFailureText(claimed.failure, disk));
            return;
        }
    }

    // 9. A new vault in the claimed region.
    medium->close();
    // One hash is used by both the store and the saved record, so the two describe the disk the
    // same way.
    const QByteArray serialHash = rawstore::diskIdentityHash(disk.serialNumber);
    // The lambda holds its own clone, shared by every copy of the loader, because markerKey is
    // local and ends with this method. Each call returns a fresh clone and reports no failure.
    auto keyCopy = std::make_shared<const SecureBuffer>(markerKey.clone());
    vault::MarkerKeyLoader loader = [keyCopy](vault::MarkerKeyFailure* failure) {
        // The failure out-parameter may be null, and it is written only when given.
        if (failure)
            *failure = vault::MarkerKeyFailure::None;
        return keyCopy->clone();
    };
    auto store = std::make_unique<vault::RawBlockStore>(disk.diskNumber, region.start,
                                                        region.length, disk.sectorSize, serialHash,
                                                        true, std::move(loader));
    std::unique_ptr<vault::VaultContainer> container =
        vault::VaultContainer::create(std::move(store), vaultKey_, machineId_);

    // 10. Without a vault the claim is given back: its marker zeroed, only while the sector
    // still holds it.
    if (!container) {
        bool released = false;
        // If the disk cannot be reopened, released stays false and the second message is shown.
        if (medium->open()) {
            released = vault::RawBlockStore::withdrawClaim(*medium, disk, region, markerKey);
            medium->close();
        }
        showFailure(released
                        ? tr("The region was claimed, but creating a vault inside it failed. The "
                             "claim has been released, so this space is free again -- try a "
                             "different region.")
                        : tr("The region was claimed, but creating a vault inside it failed. The "
                             "claimed space is now unused; please report this through %1.")
                              .arg(problemReportPlace()));
        return;
    }

    // 11. The next start uses the new vault.
    vault::RawDiskClaim record;
    record.diskNumber = disk.diskNumber;
    record.claimedStartOffset = region.start;
    record.claimedLength = region.length;
    record.sectorSize = disk.sectorSize;
    record.diskSerialHash = serialHash;
    // If saving fails, the vault and its marker stay on the disk, but the configuration does not
    // point at them.
    if (!storage_.setRawDiskClaim(record)) {
        showFailure(tr("The vault was created, but saving the storage configuration failed. "
                       "Please report this through %1.")
                        .arg(problemReportPlace()));
        return;
    }
    statusLabel_->setStyleSheet(kGreen);
    statusLabel_->setText(tr("Claimed the region and created a new raw-disk vault. Restart "
                             "Zelvora to start using it."));
    // Every control is disabled after a success, so the dialog cannot make a second claim.
    diskCombo_->setEnabled(false);
    refreshButton_->setEnabled(false);
    gapList_->setEnabled(false);
    allowSystemDiskCheckBox_->setEnabled(false);
    claimButton_->setEnabled(false);
    // Opened at the next start.
    container.reset();
}

} // namespace korvex::ui
