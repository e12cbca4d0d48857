#include "kwo/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kwo/strfmt.h"

namespace kwo {

namespace fs = std::filesystem;

namespace {

// Process-wide: numbers the temporary files of every writer in the process,
// so that two of them replacing one file at once never share a name.
std::atomic<uint64_t> TEMPORARIES{0};

Error os_error(int err) { return Error(std::strerror(err)); }

int create_new(const fs::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The error number of the first failing step, 0 when all went through; the
// descriptor is closed in every case.
int write_and_close(int fd, std::span<const uint8_t> bytes) {
    int err = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// Creates the temporary file, hands its descriptor to `write` (which closes
// it), then renames the file into place.
template <class Write>
Status replace(const fs::path& target, const ReplaceNaming& naming, Write&& write) {
    const fs::path tmp = temporary_path(target, naming);
    const int fd = create_new(tmp);
    if (fd < 0) {
        // Nothing of ours to remove: a file that stands there is another writer's.
        const int err = errno;
        return fail_with(os_error(err), "writing %s", tmp.c_str());
    }
    std::error_code ignored;
    if (Status written = write(fd, tmp); !written) {
        fs::remove(tmp, ignored);
        return fail_with(std::move(written.error()), "writing %s", tmp.c_str());
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        fs::remove(tmp, ignored);
        const std::string moved = naming.renamed.empty() ? tmp.string() : std::string(naming.renamed);
        return fail_with(os_error(err), "renaming %s to %s", moved.c_str(), target.c_str());
    }
    return {};
}

}  // namespace

std::string temporary_name(std::string_view stem, long pid, uint64_t n, std::string_view tail) {
    return strfmt("%.*s.%ld.%llu%.*s", int(stem.size()), stem.data(), pid, static_cast<unsigned long long>(n),
                  int(tail.size()), tail.data());
}

fs::path temporary_path(const fs::path& target, const ReplaceNaming& naming) {
    const uint64_t n = TEMPORARIES.fetch_add(1, std::memory_order_relaxed);
    const long pid = long(::getpid());
    fs::path out = target;
    if (naming.extension_last)
        out.replace_filename(
            temporary_name(target.stem().string(), pid, n, target.extension().string() + ".tmp"));
    else
        out.replace_filename(temporary_name(target.filename().string(), pid, n));
    return out;
}

Status replace_file(const fs::path& target, const FileFill& fill, const ReplaceNaming& naming) {
    return replace(target, naming, [&](int fd, const fs::path& tmp) -> Status {
        if (::close(fd) != 0) return std::unexpected(os_error(errno));
        return fill(tmp);
    });
}

Status replace_file(const fs::path& target, std::span<const uint8_t> bytes) {
    return replace(target, {}, [&](int fd, const fs::path&) -> Status {
        if (const int err = write_and_close(fd, bytes)) return std::unexpected(os_error(err));
        return {};
    });
}

Status replace_file(const fs::path& target, std::string_view text) {
    return replace_file(target, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace kwo
