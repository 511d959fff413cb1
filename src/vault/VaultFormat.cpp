/*
 * Lays out the fixed-size header slots at the start of a vault and reads them back, writing each
 * numeric field little-endian at a fixed byte offset and sealing current-format slots with a
 * BLAKE2b checksum from libsodium. Both slots are read from a block store or straight from a file,
 * and chooseHeader decides which one open should use: the newer valid current-format slot, else a
 * legacy slot 0. It also builds the associated data that ties an encrypted index or file entry to
 * its vault, machine and position.
 */
#include "vault/VaultFormat.h"

#include "crypto/Sodium.h"
#include "platform/RegularFile.h"
#include "vault/IVaultBlockStore.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace korvex::vault {

namespace {

template <typename T> void putLe(std::uint8_t* out, T value) {
    qToLittleEndian<T>(value, out);
}
template <typename T> T getLe(const std::uint8_t* in) {
    return qFromLittleEndian<T>(in);
}

template <typename T> void appendLe(crypto::Bytes& out, T value) {
    std::uint8_t bytes[sizeof(T)];
    qToLittleEndian<T>(value, bytes);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void appendUtf8(crypto::Bytes& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    out.insert(out.end(), utf8.begin(), utf8.end());
}

} // namespace

// The field is read up to its first NUL byte, or in full when it holds none.
QString VaultHeader::vaultId() const {
    const auto* begin = reinterpret_cast<const char*>(vaultIdField.data());
    const auto* end = std::find(begin, begin + kVaultIdFieldBytes, '\0');
    return QString::fromUtf8(begin, end - begin);
}

// Zero-fills first so that a shorter ID leaves no bytes of the old one; a UTF-8 form longer than
// the field is cut at kVaultIdFieldBytes.
void VaultHeader::setVaultId(const QString& vaultId) {
    vaultIdField.fill(0);
    const QByteArray utf8 = vaultId.toUtf8();
    std::memcpy(vaultIdField.data(), utf8.constData(),
                std::min<std::size_t>(utf8.size(), kVaultIdFieldBytes));
}

std::array<std::uint8_t, kHeaderSlotBytes> VaultHeader::serialise() const {
    std::array<std::uint8_t, kHeaderSlotBytes> bytes{};
    std::memcpy(bytes.data(), kVaultMagic, sizeof(kVaultMagic));
    putLe<quint32>(bytes.data() + 8, formatVersion);
    // The four bytes after the format version are always written as zero.
    putLe<quint32>(bytes.data() + 12, 0);
    putLe<quint64>(bytes.data() + 16, indexOffset);
    putLe<quint64>(bytes.data() + 24, indexCapacity);
    putLe<quint64>(bytes.data() + 32, indexLength);
    std::memcpy(bytes.data() + 40, vaultIdField.data(), kVaultIdFieldBytes);
    putLe<quint64>(bytes.data() + 76, generation);
    // Legacy slots get no checksum, so their checksum bytes stay zero from the array's
    // initialiser.
    if (formatVersion != kLegacyFormatVersion) {
        const auto checksum = headerChecksum(bytes);
        std::memcpy(bytes.data() + kHeaderChecksumOffset, checksum.data(), checksum.size());
    }
    return bytes;
}

// Hashes every byte before kHeaderChecksumOffset, so the checksum never covers itself.
std::array<std::uint8_t, kHeaderChecksumBytes>
headerChecksum(const std::array<std::uint8_t, kHeaderSlotBytes>& bytes) {
    std::array<std::uint8_t, kHeaderChecksumOffset> covered{};
    std::memcpy(covered.data(), bytes.data(), covered.size());
    // The vault ID field is zeroed in the hashed copy, so the checksum covers the fields around it
    // but not the ID.
    std::fill(covered.begin() + 40, covered.begin() + 40 + kVaultIdFieldBytes, 0);
    std::array<std::uint8_t, kHeaderChecksumBytes> checksum{};
    crypto::ensureSodiumInitialised();
    crypto_generichash(checksum.data(), checksum.size(), covered.data(), covered.size(), nullptr,
                       0);
    return checksum;
}

HeaderSlot parseHeaderSlot(const std::array<std::uint8_t, kHeaderSlotBytes>& bytes) {
    HeaderSlot slot;
    // Any slot that was read counts as readable; whether it is usable is left to hasMagic,
    // checksumMatches and the format checks.
    slot.readable = true;
    slot.hasMagic = std::memcmp(bytes.data(), kVaultMagic, sizeof(kVaultMagic)) == 0;
    // Counts matching magic bytes one position at a time, so a partly damaged magic can still be
    // told apart from unrelated data.
    for (std::size_t i = 0; i < sizeof(kVaultMagic); ++i)
        slot.magicBytesMatching += bytes[i] == static_cast<std::uint8_t>(kVaultMagic[i]) ? 1 : 0;
    VaultHeader& h = slot.header;
    h.formatVersion = getLe<quint32>(bytes.data() + 8);
    h.indexOffset = getLe<quint64>(bytes.data() + 16);
    h.indexCapacity = getLe<quint64>(bytes.data() + 24);
    h.indexLength = getLe<quint64>(bytes.data() + 32);
    std::memcpy(h.vaultIdField.data(), bytes.data() + 40, kVaultIdFieldBytes);
    h.generation = getLe<quint64>(bytes.data() + 76);
    // The checksum is compared even for legacy slots; sodium_memcmp takes the same time whatever
    // bytes differ.
    const auto expected = headerChecksum(bytes);
    slot.checksumMatches = sodium_memcmp(expected.data(), bytes.data() + kHeaderChecksumOffset,
                                         kHeaderChecksumBytes) == 0;
    return slot;
}

std::array<HeaderSlot, kHeaderSlotCount> readHeaderSlots(const ReadAtFunction& readAt) {
    std::array<HeaderSlot, kHeaderSlotCount> headerSlots;
    for (int i = 0; i < kHeaderSlotCount; ++i) {
        std::array<std::uint8_t, kHeaderSlotBytes> bytes{};
        // Slot i starts at i * kHeaderSlotBytes; a failed read leaves that slot
        // default-constructed.
        if (readAt(i * kHeaderSlotBytes, bytes.data(), kHeaderSlotBytes))
            headerSlots[i] = parseHeaderSlot(bytes);
    }
    return headerSlots;
}

std::array<HeaderSlot, kHeaderSlotCount> readHeaderSlots(IVaultBlockStore& store) {
    return readHeaderSlots([&store](qint64 offset, void* buffer, qint64 length) {
        return store.readAt(offset, buffer, length);
    });
}

std::optional<FileHeaders> readHeaderSlotsFromFile(const QString& path) {
    // Only a regular file: a FIFO or device at the vault's path must not hang the caller.
    const int fd = platform::openRegularFile(path);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        return std::nullopt;
    FileHeaders headers;
    // The size is kept so callers can check header offsets against the real file length.
    headers.fileSize = file.size();
    headers.headerSlots = readHeaderSlots([&file](qint64 offset, void* buffer, qint64 length) {
        return file.seek(offset) && file.read(static_cast<char*>(buffer), length) == length;
    });
    return headers;
}

bool headerFitsStore(const VaultHeader& header, qint64 storeSize) {
    if (storeSize < 0)
        return false;
    const auto size = static_cast<quint64>(storeSize);
    // Compares capacity with size - indexOffset, not offset + capacity with size, so huge values
    // cannot wrap: size 1000, offset 900, capacity 200 gives 200 > 100 and the header is rejected.
    return header.indexLength <= header.indexCapacity && header.indexOffset <= size &&
           header.indexCapacity <= size - header.indexOffset;
}

std::optional<HeaderChoice>
chooseHeader(const std::array<HeaderSlot, kHeaderSlotCount>& headerSlots, qint64 storeSize) {
    // Without a readable slot 0 no choice is made, even if slot 1 was read.
    if (!headerSlots[0].readable)
        return std::nullopt;
    std::optional<HeaderChoice> choice;
    const bool valid0 = headerSlots[0].isCurrentFormat();
    const bool valid1 = headerSlots[1].isCurrentFormat();
    if (valid0 && valid1) {
        // Ties go to slot 0; generations 5 and 7 pick slot 1.
        const int slot =
            headerSlots[0].header.generation >= headerSlots[1].header.generation ? 0 : 1;
        choice = HeaderChoice{slot, headerSlots[slot].header, false};
    } else if (valid0 || valid1) {
        const int slot = valid0 ? 0 : 1;
        choice = HeaderChoice{slot, headerSlots[slot].header, false};
    } else if (headerSlots[0].isLegacyFormat()) {
        choice = HeaderChoice{0, headerSlots[0].header, true};
    }
    // A chosen header that does not fit is rejected outright rather than replaced by the other
    // slot.
    if (choice && !headerFitsStore(choice->header, storeSize))
        return std::nullopt;
    return choice;
}

bool passedOverSlotLooksDamaged(const HeaderSlot& passedOver, const VaultHeader& chosen) {
    // A legacy slot whose generation is above the chosen one is also counted as damaged, since it
    // may have held newer state.
    return passedOver.looksLikeDamagedHeader() ||
           (passedOver.isLegacyFormat() && passedOver.header.generation > chosen.generation);
}

crypto::Bytes indexAssociatedData(const QString& vaultId, const QString& machineId,
                                  quint64 indexOffset, quint64 indexCapacity, quint64 generation,
                                  quint32 formatVersion) {
    crypto::Bytes ad;
    // Fields are appended in a fixed order, so opening the index needs the same vault ID, machine
    // ID, region, generation and format version it was sealed with.
    appendUtf8(ad, vaultId);
    appendUtf8(ad, machineId);
    appendLe<quint64>(ad, indexOffset);
    appendLe<quint64>(ad, indexCapacity);
    appendLe<quint64>(ad, generation);
    appendLe<quint32>(ad, formatVersion);
    return ad;
}

crypto::Bytes entryAssociatedData(const QString& vaultId, const QString& entryId,
                                  const QString& machineId) {
    crypto::Bytes ad;
    // Binds a file record to its vault, its own entry ID and the machine, in that order.
    appendUtf8(ad, vaultId);
    appendUtf8(ad, entryId);
    appendUtf8(ad, machineId);
    return ad;
}

} // namespace korvex::vault
