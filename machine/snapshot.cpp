/*
 * Turns a machine into record bytes and back, in memory, as zlib-compressed files and from a base
 * plus a delta. A full payload is the machine record followed directly by the DSP record, and the
 * loaders must read them in that order from one reader. The machine-only functions leave the DSP
 * out, so fork copies it separately. Saving a file sends records through DeflateSink into
 * FileWriter; loading checks the plain header and then reads through InflateSource. Loaders signal
 * failure with an empty result and leave the reason in the reader.
 */
#include "machine/snapshot.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kwo/bytes.h"
#include "kwo/fatal.h"
#include "kwo/strfmt.h"
#include "machine/machine.h"
#include "machine/saved.h"

#ifndef KWO_MACHINE_PORTABLE_ZOA
#error "saving the DSP device needs the portable ZOA engine"
#endif
#include "zoa-dsp/saved.h"

namespace machine {

using kwo::record::DecodeError;
using snapshot::IoError;
using snapshot::IoResult;

namespace snapshot {

IoError IoError::os(int error, std::string context) {
    std::string m = std::strerror(error);
    // An empty context leaves the system's message without a prefix.
    if (!context.empty()) m = context + ": " + m;
    return {Kind::Os, error, std::move(m), {}};
}

IoError IoError::decoding(DecodeError e) {
    // The text is taken first, because the next line moves e away.
    IoError out{Kind::Decode, 0, e.display(), {}};
    out.decode = std::move(e);
    return out;
}

}  // namespace snapshot

namespace {

// ---- the DSP device's saved form

// A sample ring: a sequence of at most RING_LIMIT words, oldest first.
template <class V>
void ring(V& v, std::deque<int32_t>& words) {
    uint64_t n = words.size();
    v.count(n);
    if constexpr (!V::writing) {
        if (!v.ok()) return;
        // The count is judged before any word is stored, so a damaged length cannot make the deque
        // grow without limit.
        v.check(n <= dsp::RING_LIMIT, n, "a sample ring of at most 65536 words");
        if (!v.ok()) return;
        words.clear();
        // Checking ok() on each turn ends the loop at the first word that cannot be read.
        for (uint64_t i = 0; i < n && v.ok(); ++i) {
            int32_t w = 0;
            v(w);
            words.push_back(w);
        }
    } else {
        for (int32_t w : words) v(w);
    }
}

// The device's engine in the portable engine's form: its own record, or a
// converted copy held in `converted`.
const zoa_dsp::zoa::Zoa& portable_form(const Dsp& d, std::unique_ptr<zoa_dsp::zoa::Zoa>& converted) {
    // The result refers either into d or into *converted, so a caller must keep both alive while
    // using it.
    if (const zoa_dsp::zoa::Zoa* record = d.chip.portable_record()) return *record;
    converted = d.chip.canonical();
    return *converted;
}

// Takes the engine ready converted, so a caller that runs the encoding twice converts it once. The
// const_casts are needed because ring serves both directions; when writing it only reads the
// words.
template <class W>
void save_dsp(W& w, const Dsp& d, const zoa_dsp::zoa::Zoa& engine) {
    zoa_dsp::zoa::save(w, engine);
    w(d.frames);
    ring(w, const_cast<std::deque<int32_t>&>(d.input));
    ring(w, const_cast<std::deque<int32_t>&>(d.output));
}

// For callers that encode in a single pass; the converted copy lives until the call returns.
template <class W>
void save_dsp(W& w, const Dsp& d) {
    std::unique_ptr<zoa_dsp::zoa::Zoa> converted;
    save_dsp(w, d, portable_form(d, converted));
}

// Reads in the order save_dsp writes: engine, frames, input, output. The result is empty exactly
// when the reader has failed. The chip starts in the portable form, and callers still have to run
// after_load or choose the engine where they need it.
template <class R>
std::optional<Dsp> load_dsp(R& r) {
    auto record = zoa_dsp::zoa::Zoa::create();
    zoa_dsp::zoa::load(r, *record);
    uint64_t frames = 0;
    std::deque<int32_t> input, output;
    r(frames);
    ring(r, input);
    ring(r, output);
    if (!r.ok()) return std::nullopt;
    return Dsp::with_chip(dsp::Chip::from_portable(std::move(record)), frames, std::move(input),
                          std::move(output));
}

// Fills a blank machine in place through the same field lists that write it. The board's DSP is
// not among those fields, so a caller that needs it must set it afterwards. Null is returned only
// when the reader has failed, which lets callers use r.error() without a further test.
template <class R>
std::unique_ptr<Machine> load_machine(R& r) {
    auto m = std::make_unique<Machine>(board::Blank{});
    saved::machine(r, *m);
    if (!r.ok()) return nullptr;
    return m;
}

template <class W>
void save_payload(W& w, const Machine& m, const zoa_dsp::zoa::Zoa& engine) {
    // The field visitors take a mutable machine because they also load; with a writer they leave
    // it as it is.
    saved::machine(w, const_cast<Machine&>(m));
    save_dsp(w, m.board.dsp, engine);
}

// Encodes into `out` after reserving its exact length, so that the large
// memories are copied once into storage allocated once.
template <class F>
void encode_reserved(std::vector<uint8_t>& out, F&& write) {
    // The callback runs twice, first to count and then to write, so it must produce the same bytes
    // both times. Work that need not be repeated, such as converting the engine, belongs outside
    // it.
    kwo::record::Counter c;
    write(c);
    out.reserve(out.size() + c.total());
    // Asked before writing, since fresh pages get their memory when first touched.
    if (out.capacity() >= (size_t(8) << 20)) advise_huge_pages(out.data(), out.capacity());
    kwo::record::VecWriter w(out);
    write(w);
}

// ---- files

// open() and read() that go on when a signal interrupts them.
int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    // The descriptor is not inherited across exec. The mode matters only when the flags create a
    // file.
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// May return fewer bytes than asked for, and 0 at the end of the file, so callers loop.
ssize_t read_retrying(int fd, uint8_t* p, size_t n) {
    ssize_t got;
    do got = ::read(fd, p, n);
    while (got < 0 && errno == EINTR);
    return got;
}

// Writes a file through a buffer; remembers the first error.
class FileWriter {
  public:
    // Takes over the descriptor and closes it.
    explicit FileWriter(int fd) : fd_(fd) {}
    // Closes without flushing: bytes still in the buffer reach the file only through flush or
    // finish.
    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool write(const uint8_t* p, size_t n) {
        if (error_) return false;
        if (used_ + n > buf_.size()) {
            if (!flush()) return false;
            // A block at least as large as the buffer goes straight to the file. The flush before
            // it keeps the bytes in order.
            if (n >= buf_.size()) return write_all(p, n);
        }
        std::memcpy(buf_.data() + used_, p, n);
        used_ += n;
        return true;
    }
    bool flush() {
        // After an error nothing more is written, so callers may ignore single results and look at
        // the end.
        if (error_) return false;
        const bool ok = write_all(buf_.data(), used_);
        used_ = 0;
        return ok;
    }
    // Flushes, makes the data durable and closes; an error of any step is reported.
    bool finish() {
        if (!flush()) return false;
        if (::fsync(fd_) != 0) error_ = errno;
        const int fd = fd_;
        // Cleared before close so that the destructor does not close the same number again, even
        // when close reports an error.
        fd_ = -1;
        // An fsync error came first and is kept; close still runs to free the descriptor.
        if (::close(fd) != 0 && !error_) error_ = errno;
        return !error_;
    }
    int error() const { return error_; }

  private:
    bool write_all(const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t done = ::write(fd_, p, n);
            if (done < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            // write may accept only part of the data, so the loop goes on with the rest.
            p += done;
            n -= size_t(done);
        }
        return true;
    }
    int fd_;
    int error_ = 0;
    std::array<uint8_t, snapshot::FILE_BUFFER> buf_{};
    size_t used_ = 0;
};

// A zlib stream at level 1 into a file.
class DeflateSink : public kwo::record::ByteSink {
  public:
    // Keeps a reference to the file writer, which must outlive the sink.
    explicit DeflateSink(FileWriter& file) : file_(file) {
        if (deflateInit(&z_, 1) != Z_OK) kwo::fatal("a zlib compressor starts");
    }
    ~DeflateSink() override { deflateEnd(&z_); }

    kwo::Status write(std::span<const uint8_t> bytes) override {
        z_.next_in = const_cast<Bytef*>(bytes.data());
        // The input counter of zlib is 32 bits wide, so long blocks are fed in slices: 5 GiB goes
        // in as 4294967295 and then 1073741825 bytes. zlib moves next_in forward itself, so only
        // avail_in is refilled.
        z_.avail_in = 0;
        size_t left = bytes.size();
        while (left > 0 || z_.avail_in > 0) {
            if (z_.avail_in == 0) {
                const size_t take = std::min<size_t>(left, UINT32_MAX);
                z_.avail_in = uInt(take);
                left -= take;
            }
            if (!run(Z_NO_FLUSH)) return os_failure();
        }
        return {};
    }
    // Ends the stream: the remaining deflate data and the Adler-32 trailer.
    bool finish() {
        // No new input from here on. Each turn drains one buffer of output until zlib reports the
        // end of the stream; without this call the file would hold a truncated stream.
        z_.avail_in = 0;
        for (;;) {
            z_.next_out = out_.data();
            z_.avail_out = uInt(out_.size());
            const int rc = deflate(&z_, Z_FINISH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) kwo::fatal("a zlib stream finishes");
            if (!file_.write(out_.data(), out_.size() - z_.avail_out)) return false;
            if (rc == Z_STREAM_END) return true;
        }
    }

  private:
    bool run(int flush) {
        // A completely filled output buffer may mean that zlib holds more, so it is called again.
        // If nothing was left after all, it answers Z_BUF_ERROR, which is no fault here.
        do {
            z_.next_out = out_.data();
            z_.avail_out = uInt(out_.size());
            const int rc = deflate(&z_, flush);
            if (rc != Z_OK && rc != Z_BUF_ERROR) kwo::fatal("a zlib stream takes data");
            if (!file_.write(out_.data(), out_.size() - z_.avail_out)) return false;
        } while (z_.avail_out == 0);
        return true;
    }
    // Carries only the message; save_state takes the error number from the file writer itself.
    std::unexpected<kwo::Error> os_failure() const {
        return std::unexpected(kwo::Error(std::strerror(file_.error())));
    }
    FileWriter& file_;
    z_stream z_{};
    std::array<uint8_t, snapshot::ZLIB_BUFFER> out_{};
};

// The inflated content of the zlib stream that follows a file's header. It
// ends at the end of the zlib stream; whatever follows in the file is ignored.
class InflateSource : public kwo::record::ByteSource {
  public:
    // Borrows the descriptor, which must stay open and stand at the first byte after the header.
    explicit InflateSource(int fd) : fd_(fd) {
        if (inflateInit(&z_) != Z_OK) kwo::fatal("a zlib decompressor starts");
    }
    ~InflateSource() override { inflateEnd(&z_); }

    kwo::Result<size_t> read(std::span<uint8_t> dest) override {
        // A failure is permanent: later reads report it again and do not touch the file.
        if (failure_) return std::unexpected(failure_->to_error());
        if (ended_ || dest.empty()) return size_t(0);
        z_.next_out = dest.data();
        z_.avail_out = uInt(std::min<size_t>(dest.size(), UINT32_MAX));
        const uInt wanted = z_.avail_out;
        // Goes on until at least one byte comes out, the stream ends or a fault occurs. For a
        // non-empty destination a result of 0 therefore means the end and not a temporary lack of
        // data.
        while (z_.avail_out == wanted && !failure_) {
            if (z_.avail_in == 0) {
                const ssize_t got = read_retrying(fd_, in_.data(), in_.size());
                if (got < 0) {
                    failure_ = IoError::os(errno, "");
                    break;
                }
                // The file ended before zlib saw the end of its stream, so the data is cut short.
                if (got == 0) {
                    failure_ = IoError::eof("incomplete deflate stream");
                    break;
                }
                z_.next_in = in_.data();
                z_.avail_in = uInt(got);
            }
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // Z_BUF_ERROR only says that no progress was possible yet, and the loop supplies more
            // input. Other codes, a request for a preset dictionary included, count as corrupt
            // data.
            if (rc == Z_MEM_ERROR)
                failure_ = IoError::os(ENOMEM, "");
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                failure_ = IoError::invalid_input("corrupt deflate stream");
        }
        // Bytes inflated before a fault are delivered first; the fault comes
        // with the next read.
        const size_t produced = wanted - z_.avail_out;
        if (produced > 0) return produced;
        if (failure_) return std::unexpected(failure_->to_error());
        return size_t(0);
    }
    // The failure the stream met, with its kind.
    const std::optional<IoError>& failure() const { return failure_; }

  private:
    int fd_;
    z_stream z_{};
    bool ended_ = false;
    std::optional<IoError> failure_;
    std::array<uint8_t, snapshot::ZLIB_BUFFER> in_{};
};

// Owns a descriptor for the length of a load. It can be neither copied nor moved, so open_snapshot
// passes it on in a unique_ptr.
class FileHandle {
  public:
    explicit FileHandle(int fd) : fd(fd) {}
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd;
};

// Opens a snapshot file and checks its header; `current` selects the wording
// of the version failure (the payload reader's or the machine loader's).
IoResult<std::unique_ptr<FileHandle>> open_snapshot(const std::string& path, bool current) {
    const int fd = open_retrying(path, O_RDONLY);
    if (fd < 0) return std::unexpected(IoError::os(errno, ""));
    auto file = std::make_unique<FileHandle>(fd);
    uint8_t header[snapshot::HEADER_LEN];
    size_t have = 0;
    // A read may return only part of the header, so reading goes on until it is complete. No byte
    // beyond it is taken, which leaves the file at the start of the zlib stream.
    while (have < sizeof header) {
        const ssize_t got = read_retrying(fd, header + have, sizeof header - have);
        if (got < 0) return std::unexpected(IoError::os(errno, ""));
        if (got == 0) return std::unexpected(IoError::eof("the file ends inside the snapshot header"));
        have += size_t(got);
    }
    // Judged before the version, so that a foreign file is not reported as a snapshot of some odd
    // version.
    if (std::memcmp(header, snapshot::MAGIC, sizeof snapshot::MAGIC) != 0)
        return std::unexpected(IoError::invalid_data("not a Q-Forma machine snapshot (bad magic)"));
    const uint32_t version = kwo::get_le32(header + 8);
    if (version != snapshot::FORMAT_VERSION) {
        if (current)
            return std::unexpected(IoError::invalid_data(
                kwo::strfmt("snapshot format version %u is not the current version 7", version)));
        return std::unexpected(IoError::invalid_data(kwo::strfmt(
            "snapshot format version %u is not supported (this build reads versions 7 to 7)", version)));
    }
    return file;
}

}  // namespace

// ---- the payload in memory

std::vector<uint8_t> encode_machine_payload(const Machine& m) {
    // The machine record alone, without the DSP.
    std::vector<uint8_t> out;
    encode_reserved(out, [&](auto& w) { saved::machine(w, const_cast<Machine&>(m)); });
    return out;
}

// Leaves the reader just behind the machine record, so the caller can go on with what follows it.
std::expected<std::unique_ptr<Machine>, DecodeError> decode_machine_payload(kwo::record::SliceReader& r) {
    auto m = load_machine(r);
    if (!m) return std::unexpected(*r.error());
    return m;
}

// Decodes one record from the start of the bytes; it does not check whether more follow.
std::expected<std::unique_ptr<Machine>, DecodeError> decode_machine_payload(std::span<const uint8_t> bytes) {
    kwo::record::SliceReader r(bytes);
    return decode_machine_payload(r);
}

namespace dsp {

std::vector<uint8_t> encode_dsp_payload(const Dsp& d) {
    std::unique_ptr<zoa_dsp::zoa::Zoa> converted;
    // Converted once, outside the callback that encode_reserved runs twice.
    const zoa_dsp::zoa::Zoa& engine = portable_form(d, converted);
    std::vector<uint8_t> out;
    encode_reserved(out, [&](auto& w) { save_dsp(w, d, engine); });
    return out;
}

// Expects the reader at the start of a DSP record and leaves it behind that record.
std::expected<Dsp, DecodeError> decode_dsp_payload(kwo::record::SliceReader& r) {
    auto d = load_dsp(r);
    if (!d) return std::unexpected(*r.error());
    return std::move(*d);
}

std::expected<Dsp, DecodeError> decode_dsp_payload(std::span<const uint8_t> bytes) {
    kwo::record::SliceReader r(bytes);
    return decode_dsp_payload(r);
}

}  // namespace dsp

// Copies by encoding and decoding. The record holds the portable form whatever engine is running,
// so the copy is switched back to the original's kind of engine afterwards.
kwo::Result<Dsp> Dsp::duplicate() const {
    auto copy = dsp::decode_dsp_payload(dsp::encode_dsp_payload(*this));
    if (!copy) return kwo::fail("duplicating the DSP device: %s", copy.error().display().c_str());
    if (auto ok = copy->set_engine(chip.is_portable()); !ok) return std::unexpected(ok.error());
    return std::move(*copy);
}

// Runs the full encoding into a counter that keeps no bytes. An engine that is not in portable
// form is converted for this too, so the call is not free.
uint64_t Machine::payload_len() const {
    std::unique_ptr<zoa_dsp::zoa::Zoa> converted;
    kwo::record::Counter c;
    save_payload(c, *this, portable_form(board.dsp, converted));
    return c.total();
}

void Machine::payload_into(std::vector<uint8_t>& buffer) const {
    std::unique_ptr<zoa_dsp::zoa::Zoa> converted;
    const zoa_dsp::zoa::Zoa& engine = portable_form(board.dsp, converted);
    // clear keeps the capacity, so a buffer used again for payloads of similar size need not be
    // allocated anew.
    buffer.clear();
    encode_reserved(buffer, [&](auto& w) { save_payload(w, *this, engine); });
}

// The copy goes through the machine record. Run settings and counters outside that record, such as
// idle_skip and run_target, are copied by hand below; a new field of that kind is lost in forks
// unless it is added here too.
kwo::Result<std::unique_ptr<Machine>> Machine::fork() const {
    auto copy = decode_machine_payload(encode_machine_payload(*this));
    if (!copy) return kwo::fail("forking the machine: %s", copy.error().display().c_str());
    Machine& m = **copy;
    m.idle_skip = idle_skip;
    m.loop_profile = loop_profile;
    m.block_timing = block_timing;
    m.run_target = run_target;
    m.instruction_limit = instruction_limit;
    m.profile = profile;
    m.skipped_cycles = skipped_cycles;
    m.board.trace_pc = board.trace_pc;
    m.board.observer_stamp = board.observer_stamp;
    m.board.activity = board.activity;
    // Only the observer's settings are carried over here, not what it has gathered.
    m.board.observer.enabled = board.observer.enabled;
    m.board.observer.limit = board.observer.limit;
    // The machine record has no DSP, so the device is duplicated on its own.
    auto dsp = board.dsp.duplicate();
    if (!dsp) return std::unexpected(dsp.error());
    m.board.dsp = std::move(*dsp);
    return std::move(*copy);
}

// ---- snapshot files

IoResult<void> Machine::save_state(const std::string& path) const {
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return std::unexpected(IoError::os(errno, ""));
    FileWriter file(fd);
    uint8_t header[snapshot::HEADER_LEN];
    std::memcpy(header, snapshot::MAGIC, sizeof snapshot::MAGIC);
    kwo::put_le32(header + 8, snapshot::FORMAT_VERSION);
    // The result may be ignored: the writer remembers the error and the later steps fail with it.
    file.write(header, sizeof header);
    // Declared after the file writer it refers to, so it is destroyed first.
    DeflateSink zlib(file);
    {
        // Each record has a writer of its own, finished before the next one starts, so the DSP
        // record follows the machine record within one zlib stream.
        kwo::record::SinkWriter w(zlib);
        saved::machine(w, const_cast<Machine&>(*this));
        if (auto ok = w.finish(); !ok)
            return std::unexpected(IoError::os(file.error(), "writing the machine state"));
    }
    {
        kwo::record::SinkWriter w(zlib);
        save_dsp(w, board.dsp);
        if (auto ok = w.finish(); !ok)
            return std::unexpected(IoError::os(file.error(), "writing the DSP state"));
    }
    // The order matters: the end of the zlib stream must be in the file buffer before that is
    // flushed, synced and closed.
    if (!zlib.finish() || !file.finish()) return std::unexpected(IoError::os(file.error(), ""));
    return {};
}

IoResult<std::unique_ptr<Machine>> Machine::load_state(const std::string& path) {
    auto file = open_snapshot(path, false);
    if (!file) return std::unexpected(file.error());
    InflateSource zlib((*file)->fd);
    // One reader serves both records and the check for the end, since the DSP record starts where
    // the machine record stops.
    kwo::record::SourceReader r(zlib);
    auto m = load_machine(r);
    if (!m) return std::unexpected(IoError::decoding(*r.error()));
    auto device = load_dsp(r);
    if (!device) return std::unexpected(IoError::decoding(*r.error()));
    // Runs on the device before it is put into the machine; a refusal makes the whole load fail.
    if (auto ok = device->after_load(); !ok)
        return std::unexpected(IoError::invalid_data(ok.error().display()));
    m->board.dsp = std::move(*device);
    // InflateSource reports its end only after zlib has accepted the stream's checksum, so a
    // damaged tail can show up here even though both records decoded.
    auto end = r.at_end();
    if (!end) {
        // The stream's own fault, not wrapped in a decoding failure.
        if (zlib.failure()) return std::unexpected(*zlib.failure());
        return std::unexpected(IoError::decoding(end.error()));
    }
    if (!*end) return std::unexpected(IoError::invalid_data("trailing data after the machine state"));
    return m;
}

namespace delta {

// Returns the inflated payload, both records in one piece and undecoded. The version failure is
// worded for the payload reader.
IoResult<std::vector<uint8_t>> snapshot_payload(const std::string& path) {
    auto file = open_snapshot(path, true);
    if (!file) return std::unexpected(file.error());
    InflateSource zlib((*file)->fd);
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(1u << 20);
    for (;;) {
        auto got = zlib.read(chunk);
        // A failed read has set failure(), which keeps the kind of error that the plain result
        // lacks.
        if (!got) return std::unexpected(*zlib.failure());
        if (*got == 0) break;
        // Nothing longer can be the base of a delta; a longer stream is not ours.
        if (out.size() + *got > MAX_PAYLOAD_LEN)
            return std::unexpected(IoError::invalid_data("the snapshot's payload is longer than 2 GiB"));
        out.insert(out.end(), chunk.begin(), chunk.begin() + ptrdiff_t(*got));
    }
    return out;
}

}  // namespace delta

// ---- state deltas

std::expected<std::unique_ptr<Machine>, DeltaError> Machine::from_delta(std::span<const uint8_t> base,
                                                                        std::span<const uint8_t> delta,
                                                                        std::string_view expected_package) {
    // Computes the checksum of the whole base; a caller that already has it saves that pass by
    // calling the other function directly.
    return from_delta_with_base_crc(base, delta::checksum(base), delta, expected_package);
}

std::expected<std::unique_ptr<Machine>, DeltaError> Machine::from_delta_with_base_crc(
    std::span<const uint8_t> base, uint32_t base_crc, std::span<const uint8_t> delta,
    std::string_view expected_package) {
    // The payload is decoded straight from its pieces in the base and the
    // delta, never built whole. Its checksum covers every byte, so it is
    // judged first, whatever the decoding found.
    auto payload = delta::rebuild_with_base_crc(base, base_crc, delta, expected_package);
    if (!payload) return std::unexpected(payload.error());
    delta::RebuiltSource source(*payload);
    kwo::record::SourceReader r(source);
    auto m = load_machine(r);
    std::optional<Dsp> device;
    // The DSP record can be found only behind a machine record that decoded, so a failed machine
    // ends the reading.
    if (m) device = load_dsp(r);
    // An error while looking for the end is not taken for trailing data; the checksum test below
    // still judges the payload.
    const bool trailing = device && !r.at_end().value_or(true);
    if (source.checksum_of_all() != payload->crc()) return std::unexpected(delta::checksum_failure());
    // One of the loaders gave an empty result, so the reader holds an error to show.
    if (!m || !device) return std::unexpected(DeltaError::damaged(r.error()->display()));
    if (trailing) return std::unexpected(DeltaError::damaged("trailing data after the DSP state"));
    if (auto ok = device->after_load(); !ok)
        return std::unexpected(DeltaError::damaged(ok.error().display()));
    m->board.dsp = std::move(*device);
    return m;
}

}  // namespace machine
