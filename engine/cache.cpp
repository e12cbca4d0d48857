/*
 * Turns a package into a hash and the hash into a snapshot's file name, then writes machine
 * snapshots under that name. Hashing takes one of two routes, a single file streamed in pieces or
 * a folder's two selected members, and both feed one SHA-256 context. Read and save failures come
 * back as results, while a failing digest call is fatal.
 */
#include "engine/cache.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kwo/bytes.h"
#include "kwo/fatal.h"
#include "kwo/replace_file.h"
#include "qforma-pkg/package.h"

namespace kwo_engine::cache {

namespace fs = std::filesystem;

namespace {

// "{hash}-v7.4711.0.snap.tmp"; a failed rename is the snapshot's.
constexpr kwo::ReplaceNaming SNAPSHOT_NAMING{.extension_last = true, .renamed = "snapshot"};

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

    Sha256() {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
            kwo::fatal("SHA-256 set-up failed");
    }
    void update(const void* data, size_t n) {
        if (n && EVP_DigestUpdate(ctx.get(), data, n) != 1) kwo::fatal("SHA-256 update failed");
    }
    // Finishes the context, so call it once and add no data afterwards; the 32 bytes become 64
    // digits.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32)
            kwo::fatal("SHA-256 digest failed");
        return kwo::hex_lower(std::span<const uint8_t>(digest, len));
    }
};

kwo::Result<std::string> hash_one_file(const fs::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return kwo::fail("%s", std::strerror(errno));
    Sha256 sha;
    std::vector<unsigned char> piece(1 << 20);
    for (;;) {
        const size_t n = std::fread(piece.data(), 1, piece.size(), f.get());
        if (n > 0) sha.update(piece.data(), n);
        // A short read means end of file or an error, which ferror tells apart. A file of exactly
        // 1 MiB needs a second read, which returns 0.
        if (n < piece.size()) {
            if (std::ferror(f.get())) return kwo::fail("%s", std::strerror(errno ? errno : EIO));
            break;
        }
    }
    return sha.hex();
}

void hash_member(Sha256& sha, const qforma_pkg::Bytes& bytes) {
    // The length marks where a member ends: without it, "AB" then "C" would hash the same as "A"
    // then "BC".
    uint8_t length[8];
    kwo::put_le64(length, bytes.size());
    sha.update(length, sizeof length);
    sha.update(bytes.data(), bytes.size());
}

}  // namespace

kwo::Result<std::string> hash_file(const fs::path& path) {
    std::error_code ec;
    kwo::Result<std::string> hash;
    // A path that can't be examined counts as no directory, so hash_one_file tries to open it and
    // reports the reason.
    if (fs::is_directory(path, ec)) {
        auto members = qforma_pkg::load_dir(path);
        if (!members) {
            hash = std::unexpected(members.error().to_error());
        } else {
            Sha256 sha;
            // The order is part of the hash: swapping the two would orphan existing folder
            // snapshots.
            hash_member(sha, members->first);
            hash_member(sha, members->second);
            hash = sha.hex();
        }
    } else {
        hash = hash_one_file(path);
    }
    if (!hash) return kwo::fail_with(hash.error(), "hashing %s", path.c_str());
    return hash;
}

fs::path snapshot_path_for(const fs::path& cache_dir, const std::string& hash, CardMode card) {
    const char* infix = card.value == CardMode::MD1 ? "-md1" : card.value == CardMode::MD2 ? "-md2" : "";
    return cache_dir / kwo::strfmt("%s%s-v%u.snap", hash.c_str(), infix, SNAPSHOT_VERSION);
}

fs::path temporary_path_for(const fs::path& snapshot) {
    return kwo::temporary_path(snapshot, SNAPSHOT_NAMING);
}

kwo::Status write_snapshot(const machine::Machine& m, const fs::path& snapshot) {
    return kwo::replace_file(
        snapshot,
        [&](const fs::path& tmp) -> kwo::Status {
            // The machine's own error type is flattened to text here, as replace_file expects a
            // kwo::Status.
            if (auto saved = m.save_state(tmp.string()); !saved)
                return kwo::fail("%s", saved.error().display().c_str());
            return {};
        },
        SNAPSHOT_NAMING);
}

}  // namespace kwo_engine::cache
