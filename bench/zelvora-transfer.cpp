// One vault transfer per process, for timing and peak memory from outside (bench/compare-export):
//   zelvora-bench-transfer import <vault file> <key file> <source> <name>
//   zelvora-bench-transfer export <vault file> <key file> <name> <destination>
// import creates the vault when its file does not exist, and the key file (32 random bytes,
// 0600) when that is missing. Exits 0 on success, 1 with a message on stderr otherwise; export
// also prints the process's peak resident size to stderr.

#include "crypto/AeadCipher.h"
#include "crypto/SecureBuffer.h"
#include "platform/RegularFile.h"
#include "vault/FileBlockStore.h"
#include "vault/VaultContainer.h"

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using korvex::crypto::AeadCipher;
using korvex::crypto::kKeyBytes;
using korvex::crypto::SecureBuffer;
using korvex::vault::FileBlockStore;
using korvex::vault::VaultContainer;

const QString kMachineId = QStringLiteral("bench");

int fail(const char* what, int code = 0) {
    std::fprintf(stderr, "zelvora-bench-transfer: %s", what);
    if (code != 0)
        std::fprintf(stderr, " (transfer error %d)", code);
    std::fprintf(stderr, "\n");
    return 1;
}

// Reads the key file, or makes one of random bytes when allowed and it does not exist.
std::optional<SecureBuffer> loadKey(const char* path, bool createMissing) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && createMissing) {
        SecureBuffer key = AeadCipher::generateKey();
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return std::nullopt;
        const bool written =
            korvex::platform::writeFully(fd, key.data(), key.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written)
            return std::nullopt;
        return key;
    }
    if (fd < 0)
        return std::nullopt;
    SecureBuffer key(kKeyBytes);
    const bool exact = korvex::platform::readFully(fd, key.data(), key.size()) &&
                       korvex::platform::atEndOfFile(fd);
    ::close(fd);
    if (!exact)
        return std::nullopt;
    return key;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::strcmp(argv[1], "import") != 0 && std::strcmp(argv[1], "export") != 0))
        return fail("usage: import <vault> <key> <source> <name> | export <vault> <key> <name> "
                    "<destination>");
    const bool importing = std::strcmp(argv[1], "import") == 0;
    const QString vaultPath = QFile::decodeName(argv[2]);

    const std::optional<SecureBuffer> key = loadKey(argv[3], importing);
    if (!key)
        return fail("cannot read the key file (it must hold exactly 32 bytes)");

    auto store = std::make_unique<FileBlockStore>(vaultPath);
    std::unique_ptr<VaultContainer> vault;
    if (importing && !store->exists()) {
        vault = VaultContainer::create(std::move(store), *key, kMachineId);
    } else {
        QString error;
        vault = VaultContainer::open(std::move(store), *key, kMachineId, QString(), &error);
        if (!vault)
            std::fprintf(stderr, "%s\n", qPrintable(error));
    }
    if (!vault)
        return fail("cannot create or open the vault");

    if (importing) {
        if (!vault->importFile(QFile::decodeName(argv[4]), QString::fromLocal8Bit(argv[5])))
            return fail("import failed", static_cast<int>(vault->lastTransferError()));
        return 0;
    }
    const bool exported =
        vault->exportFile(QString::fromLocal8Bit(argv[4]), QFile::decodeName(argv[5]));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "peak RSS %ld KiB\n", usage.ru_maxrss);
    if (!exported)
        return fail("export failed", static_cast<int>(vault->lastTransferError()));
    return 0;
}
