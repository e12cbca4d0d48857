#pragma once
// The compact record encoding of every saved state: little-endian, variable-length
// integers, no self-description (no names, tags or lengths of records). Only a reader
// that knows the exact field sequence can read a payload back.
//
// A record owner writes one visitor that serves every writer, the size counter and
// every reader:
//
//   template <class V>
//   void fields(V& v, Uart& u) {
//       v(u.ier, u.lcr, u.rx_fifo);           // each field in its own form
//       v.check(u.rx_head < 16, u.rx_head, "a FIFO head below 16");
//   }
//
// Writers take the record as const (the visitor only reads it); `check` is a no-op
// for them. Records that need different code for each direction may define
// `save(W&, const T&)` and `load(R&, T&)` instead. Errors are sticky: after the first
// fault a writer stops writing and a reader stops reading (every later read leaves
// its target alone), and `finish()` reports the first fault. A read that fails may
// leave its own target partly filled: drop the whole record on failure.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kwo/error.h"

namespace kwo::record {

// A reader never reserves more than this many bytes' worth of elements ahead of the
// data actually read, whatever count the payload claims.
inline constexpr size_t RESERVE_LIMIT = 1u << 20;

// Bytes the variable-length form of v takes.
constexpr size_t varint_size(uint64_t v) {
    if (v < 251) return 1;
    if (v < 0x10000) return 3;
    if (v < 0x100000000ull) return 5;
    return 9;
}

constexpr uint32_t zigzag(int32_t v) {
    return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
constexpr int32_t unzigzag(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1))); }

// Elements of size `elem` to reserve in advance for a claimed count.
constexpr size_t reserve_count(uint64_t claimed, size_t elem) {
    size_t cap = RESERVE_LIMIT / (elem ? elem : 1);
    return claimed < cap ? static_cast<size_t>(claimed) : cap;
}

// ---------------------------------------------------------------------------------
// Failures of a reader.

struct DecodeError {
    enum class Kind : uint8_t {
        EndOfData,      // needed: further bytes the value needed
        IntegerWidth,   // field_bits, announced_bits (0: reserved marker), is_signed
        InvalidBool,    // value: the byte
        InvalidTag,     // value: the option tag
        InvalidValue,   // value: the value read (is_signed: its two's complement); expected
        InvalidLength,  // value: the count read; expected: the expectation text
        Source,         // the byte source failed; cause holds its error
    };
    Kind kind = Kind::EndOfData;
    uint64_t value = 0;
    uint32_t field_bits = 0;
    uint32_t announced_bits = 0;
    bool is_signed = false;
    std::string expected;
    kwo::Error cause;

    static DecodeError of(Kind k, uint64_t v = 0, std::string expected = {}) {
        DecodeError e;
        e.kind = k;
        e.value = v;
        e.expected = std::move(expected);
        return e;
    }
    static DecodeError end_of_data(uint64_t needed) { return of(Kind::EndOfData, needed); }
    static DecodeError integer_width(uint32_t field_bits, uint32_t announced_bits, bool is_signed) {
        DecodeError e = of(Kind::IntegerWidth);
        e.field_bits = field_bits;
        e.announced_bits = announced_bits;
        e.is_signed = is_signed;
        return e;
    }
    static DecodeError invalid_value(uint64_t v, std::string expected) {
        return of(Kind::InvalidValue, v, std::move(expected));
    }
    // A signed value that breaks a record invariant (shown with its sign).
    static DecodeError invalid_signed(int64_t v, std::string expected) {
        DecodeError e = of(Kind::InvalidValue, static_cast<uint64_t>(v), std::move(expected));
        e.is_signed = true;
        return e;
    }
    // An enumeration index not below the number of variants.
    static DecodeError bad_variant(uint64_t index, uint32_t variants);
    static DecodeError invalid_length(uint64_t n, std::string expected) {
        return of(Kind::InvalidLength, n, std::move(expected));
    }
    static DecodeError source(kwo::Error cause) {
        DecodeError e = of(Kind::Source);
        e.cause = std::move(cause);
        return e;
    }

    // The description text, e.g. "invalid value: integer `2`, expected variant index 0 <= i < 2".
    std::string display() const;
    // As a generic error whose message is display().
    kwo::Error to_error() const;
    bool operator==(const DecodeError&) const = default;
};

// ---------------------------------------------------------------------------------
// Destinations and sources behind the streaming writer and reader.

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Takes all of `bytes` or fails; the failure passes through the writer.
    virtual kwo::Status write(std::span<const uint8_t> bytes) = 0;
};

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills up to dest.size() bytes and returns how many; 0 only at the end of data.
    virtual kwo::Result<size_t> read(std::span<uint8_t> dest) = 0;
    // The bytes still to come, when the source knows them; a reader then sizes
    // a long byte vector once instead of growing it with the data.
    virtual std::optional<uint64_t> left() const { return std::nullopt; }
};

namespace detail {
template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_seq : std::false_type {};
template <class T, class A>
struct is_seq<std::vector<T, A>> : std::true_type {};
template <class T, class A>
struct is_seq<std::deque<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_pair_or_tuple : std::false_type {};
template <class A, class B>
struct is_pair_or_tuple<std::pair<A, B>> : std::true_type {};
template <class... T>
struct is_pair_or_tuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <class T>
concept Unsigned = std::unsigned_integral<T> && !std::same_as<T, bool>;
template <class T>
inline constexpr bool always_false = false;
}  // namespace detail

// ---------------------------------------------------------------------------------
// Writers. `Derived` supplies put(const uint8_t*, size_t) and failed().

template <class Derived>
class WriterBase {
  public:
    static constexpr bool writing = true;

    // Every argument in its own form, in order.
    template <class... T>
    void operator()(const T&... values) {
        (value(values), ...);
    }

    void boolean(bool v) { u8(v ? 1 : 0); }
    void u8(uint8_t v) { put(&v, 1); }
    void varint(uint64_t v) {
        uint8_t b[9];
        size_t n;
        if (v < 251) {
            b[0] = static_cast<uint8_t>(v);
            n = 1;
        } else if (v < 0x10000) {
            b[0] = 251;
            n = 3;
        } else if (v < 0x100000000ull) {
            b[0] = 252;
            n = 5;
        } else {
            b[0] = 253;
            n = 9;
        }
        for (size_t i = 1; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (i - 1)));
        put(b, n);
    }
    void i32(int32_t v) { varint(zigzag(v)); }
    // A count, size or index of machine-word size.
    void count(uint64_t n) { varint(n); }
    // A byte vector: the count, then the bytes as one block.
    void bytes(std::span<const uint8_t> b) {
        count(b.size());
        put(b.data(), b.size());
    }
    // Bytes of a fixed-size array: no count.
    void raw(std::span<const uint8_t> b) { put(b.data(), b.size()); }
    // The tag of an optional value.
    void present(bool has) { u8(has ? 1 : 0); }
    // The variant index of an enumeration with `variants` variants.
    void variant(uint32_t index, uint32_t variants) { varint(index); }
    template <class E>
    requires std::is_enum_v<E>
    void enumeration(E e, uint32_t variants) { varint(static_cast<uint64_t>(e)); }
    // A large fixed-size array written as a sequence: count, then the elements.
    template <class T, size_t N>
    void fixed_seq(const std::array<T, N>& a, const char* expectation) {
        count(N);
        elements(a);
    }
    // Readers check record invariants; a writer has nothing to check.
    template <std::integral I>
    void check(bool, I, const char*) {}

    template <class T>
    void value(const T& v) {
        if constexpr (std::same_as<T, bool>) {
            boolean(v);
        } else if constexpr (std::same_as<T, uint8_t>) {
            u8(v);
        } else if constexpr (std::same_as<T, std::monostate>) {
            // a variant without fields adds nothing
        } else if constexpr (detail::Unsigned<T>) {
            varint(v);
        } else if constexpr (std::same_as<T, int32_t>) {
            i32(v);
        } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            static_assert(detail::always_false<T>,
                          "no saved form for this type (enumerations use enumeration())");
        } else if constexpr (detail::is_std_array<T>::value) {
            elements(v);
        } else if constexpr (detail::is_seq<T>::value) {
            count(v.size());
            elements(v);
        } else if constexpr (detail::is_optional<T>::value) {
            present(v.has_value());
            if (v) value(*v);
        } else if constexpr (detail::is_map<T>::value) {
            write_map(v);
        } else if constexpr (detail::is_pair_or_tuple<T>::value) {
            std::apply([this](const auto&... f) { (value(f), ...); }, v);
        } else if constexpr (detail::is_variant<T>::value) {
            varint(v.index());
            std::visit([this](const auto& alt) { value(alt); }, v);
        } else if constexpr (requires(Derived & w) { save(w, v); }) {
            save(self(), v);
        } else if constexpr (requires(Derived & w, T & m) { fields(w, m); }) {
            // The visitor only reads the record when it writes.
            fields(self(), const_cast<T&>(v));
        } else {
            static_assert(detail::always_false<T>, "record type without save() or fields()");
        }
    }

    // Bytes produced (or counted) so far.
    uint64_t written() const { return written_; }

  protected:
    void put(const uint8_t* p, size_t n) {
        // An empty vector's data() may be null, which no copy may be given.
        if (n == 0 || self().failed()) return;
        written_ += n;
        self().put_bytes(p, n);
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }

    template <class C>
    void elements(const C& c) {
        using E = typename C::value_type;
        if constexpr (std::same_as<E, uint8_t> && !detail::is_seq<C>::value) {
            put(c.data(), c.size());
        } else if constexpr (std::same_as<C, std::vector<uint8_t>>) {
            put(c.data(), c.size());
        } else {
            for (const auto& e : c) {
                if (self().failed()) return;
                value(e);
            }
        }
    }

    template <class M>
    void write_map(const M& m) {
        count(m.size());
        if constexpr (requires { typename M::key_compare; }) {
            for (const auto& [k, val] : m) {
                if (self().failed()) return;
                value(k);
                value(val);
            }
        } else {
            // A hash table goes out in ascending key order, so equal states give equal bytes.
            std::vector<const typename M::value_type*> sorted;
            sorted.reserve(m.size());
            for (const auto& e : m) sorted.push_back(&e);
            std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (auto* e : sorted) {
                if (self().failed()) return;
                value(e->first);
                value(e->second);
            }
        }
    }

    uint64_t written_ = 0;
};

// Appends to a growable byte vector; never fails.
class VecWriter : public WriterBase<VecWriter> {
  public:
    explicit VecWriter(std::vector<uint8_t>& out) : out_(out) {}
    bool failed() const { return false; }
    kwo::Status finish() { return {}; }
    void put_bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }

  private:
    std::vector<uint8_t>& out_;
};

// Only adds up the size each value would take; never fails.
class Counter : public WriterBase<Counter> {
  public:
    bool failed() const { return false; }
    kwo::Status finish() { return {}; }
    void put_bytes(const uint8_t*, size_t) {}
    uint64_t total() const { return written(); }
};

// Writes through a ByteSink with a small buffer; the sink's first error stops the
// writer and is what finish() returns. finish() must be called to flush.
class SinkWriter : public WriterBase<SinkWriter> {
  public:
    explicit SinkWriter(ByteSink& sink) : sink_(sink) {}
    bool failed() const { return !status_; }
    void put_bytes(const uint8_t* p, size_t n);
    // Flushes the buffer and returns the first error of the sink.
    kwo::Status finish();

  private:
    static constexpr size_t BUFFER = 8192;
    void flush();
    ByteSink& sink_;
    kwo::Status status_;
    std::array<uint8_t, BUFFER> buf_{};
    size_t used_ = 0;
};

// ---------------------------------------------------------------------------------
// Readers. `Derived` supplies take(uint8_t*, size_t) -> bool, which fails with the
// end-of-data failure (or the source's error) through fail().

template <class Derived>
class ReaderBase {
  public:
    static constexpr bool writing = false;

    template <class... T>
    void operator()(T&... values) {
        (value(values), ...);
    }

    bool ok() const { return !error_; }
    const std::optional<DecodeError>& error() const { return error_; }
    // The first failure, or success.
    std::expected<void, DecodeError> finish() const {
        if (error_) return std::unexpected(*error_);
        return {};
    }
    // Records the failure unless an earlier one stands.
    void fail(DecodeError e) {
        if (!error_) error_ = std::move(e);
    }
    // A record invariant: when `cond` is false, fail with the invalid-value failure.
    template <std::integral I>
    void check(bool cond, I v, const char* expectation) {
        if (cond) return;
        if constexpr (std::is_signed_v<I>)
            fail(DecodeError::invalid_signed(v, expectation));
        else
            fail(DecodeError::invalid_value(v, expectation));
    }

    void boolean(bool& v) {
        uint8_t b;
        if (!take(&b, 1)) return;
        if (b > 1) return fail(DecodeError::of(DecodeError::Kind::InvalidBool, b));
        v = b == 1;
    }
    void u8(uint8_t& v) {
        uint8_t b;
        if (take(&b, 1)) v = b;
    }
    void u16(uint16_t& v) {
        uint64_t x;
        if (varint(x, 16, false)) v = static_cast<uint16_t>(x);
    }
    void u32(uint32_t& v) {
        uint64_t x;
        if (varint(x, 32, false)) v = static_cast<uint32_t>(x);
    }
    void u64(uint64_t& v) {
        uint64_t x;
        if (varint(x, 64, false)) v = x;
    }
    void i32(int32_t& v) {
        uint64_t x;
        if (varint(x, 32, true)) v = unzigzag(static_cast<uint32_t>(x));
    }
    void count(uint64_t& n) { u64(n); }
    // A byte vector of any length.
    void bytes(std::vector<uint8_t>& out) {
        uint64_t n;
        if (!varint(n, 64, false)) return;
        std::vector<uint8_t> got;
        if (self().take_vector(got, n)) out = std::move(got);
    }
    // A byte vector whose length must be dest.size() (else the invalid-length failure
    // with `expectation`); read straight into dest.
    void bytes_into(std::span<uint8_t> dest, const char* expectation) {
        uint64_t n;
        if (!varint(n, 64, false)) return;
        if (n != dest.size()) return fail(DecodeError::invalid_length(n, expectation));
        take(dest.data(), dest.size());
    }
    void raw(std::span<uint8_t> dest) { take(dest.data(), dest.size()); }
    // The tag of an optional value.
    void present(bool& has) {
        uint8_t b;
        if (!take(&b, 1)) return;
        if (b > 1) return fail(DecodeError::of(DecodeError::Kind::InvalidTag, b));
        has = b == 1;
    }
    // The variant index of an enumeration; an index not below `variants` fails.
    void variant(uint32_t& index, uint32_t variants) {
        uint64_t x;
        if (!varint(x, 32, false)) return;
        if (x >= variants) return fail(DecodeError::bad_variant(x, variants));
        index = static_cast<uint32_t>(x);
    }
    template <class E>
    requires std::is_enum_v<E>
    void enumeration(E& e, uint32_t variants) {
        uint32_t i = 0;
        variant(i, variants);
        if (ok()) e = static_cast<E>(i);
    }
    // A large fixed-size array written as a sequence; a count other than N fails with
    // the invalid-length failure and `expectation`, after the elements were read.
    template <class T, size_t N>
    void fixed_seq(std::array<T, N>& a, const char* expectation) {
        uint64_t n;
        if (!varint(n, 64, false)) return;
        if (n == N) return elements(a);
        if constexpr (std::same_as<T, uint8_t>) {
            if (!self().skip(n)) return;
        } else {
            for (uint64_t i = 0; i < n && ok(); ++i) {
                T scratch{};
                value(scratch);
            }
        }
        if (ok()) fail(DecodeError::invalid_length(n, expectation));
    }

    template <class T>
    void value(T& v) {
        if (!ok()) return;
        if constexpr (std::same_as<T, bool>) {
            boolean(v);
        } else if constexpr (std::same_as<T, uint8_t>) {
            u8(v);
        } else if constexpr (std::same_as<T, std::monostate>) {
            // a variant without fields adds nothing
        } else if constexpr (std::same_as<T, uint16_t>) {
            u16(v);
        } else if constexpr (std::same_as<T, uint32_t>) {
            u32(v);
        } else if constexpr (detail::Unsigned<T> && sizeof(T) == 8) {
            uint64_t x;
            if (varint(x, 64, false)) v = static_cast<T>(x);
        } else if constexpr (std::same_as<T, int32_t>) {
            i32(v);
        } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
            static_assert(detail::always_false<T>,
                          "no saved form for this type (enumerations use enumeration())");
        } else if constexpr (detail::is_std_array<T>::value) {
            elements(v);
        } else if constexpr (detail::is_seq<T>::value) {
            read_seq(v);
        } else if constexpr (detail::is_optional<T>::value) {
            bool has = false;
            present(has);
            if (!ok()) return;
            if (!has) {
                v.reset();
                return;
            }
            typename T::value_type got{};
            value(got);
            if (ok()) v = std::move(got);
        } else if constexpr (detail::is_map<T>::value) {
            read_map(v);
        } else if constexpr (detail::is_pair_or_tuple<T>::value) {
            std::apply([this](auto&... f) { (value(f), ...); }, v);
        } else if constexpr (detail::is_variant<T>::value) {
            uint32_t i = 0;
            variant(i, std::variant_size_v<T>);
            if (ok()) read_alternative(v, i, std::make_index_sequence<std::variant_size_v<T>>{});
        } else if constexpr (requires(Derived & r) { load(r, v); }) {
            load(self(), v);
        } else if constexpr (requires(Derived & r) { fields(r, v); }) {
            fields(self(), v);
        } else {
            static_assert(detail::always_false<T>, "record type without load() or fields()");
        }
    }

  protected:
    bool take(uint8_t* p, size_t n) {
        if (!ok()) return false;
        return self().take_bytes(p, n);
    }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }

    // A variable-length integer into a field of `bits` bits.
    bool varint(uint64_t& out, uint32_t bits, bool is_signed) {
        uint8_t b;
        if (!take(&b, 1)) return false;
        size_t n = 0;
        uint32_t announced = 0;
        if (b < 251) {
            out = b;
            return true;
        }
        switch (b) {
            case 251:
                n = 2, announced = 16;
                break;
            case 252:
                n = 4, announced = 32;
                break;
            case 253:
                n = 8, announced = 64;
                break;
            case 254:
                announced = 128;
                break;
            default:
                announced = 0;
                break;
        }
        if (announced == 0 || announced > bits) {
            fail(DecodeError::integer_width(bits, announced, is_signed));
            return false;
        }
        uint8_t le[8];
        if (!take(le, n)) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(le[i]) << (8 * i);
        out = v;
        return true;
    }

    template <class C>
    void elements(C& c) {
        using E = typename C::value_type;
        if constexpr (std::same_as<E, uint8_t>) {
            take(c.data(), c.size());
        } else {
            for (auto& e : c) {
                if (!ok()) return;
                value(e);
            }
        }
    }

    template <class C>
    void read_seq(C& out) {
        uint64_t n;
        if (!varint(n, 64, false)) return;
        using E = typename C::value_type;
        C got;
        if constexpr (std::same_as<C, std::vector<uint8_t>>) {
            if (!self().take_vector(got, n)) return;
        } else {
            if constexpr (requires { got.reserve(size_t{}); }) got.reserve(reserve_count(n, sizeof(E)));
            for (uint64_t i = 0; i < n; ++i) {
                E e{};
                value(e);
                if (!ok()) return;
                got.push_back(std::move(e));
            }
        }
        out = std::move(got);
    }

    template <class M>
    void read_map(M& out) {
        uint64_t n;
        if (!varint(n, 64, false)) return;
        M got;
        if constexpr (requires { got.reserve(size_t{}); })
            got.reserve(reserve_count(n, sizeof(typename M::value_type)));
        for (uint64_t i = 0; i < n; ++i) {
            typename M::key_type k{};
            typename M::mapped_type val{};
            value(k);
            value(val);
            if (!ok()) return;
            // A key seen again replaces the value stored before.
            got.insert_or_assign(std::move(k), std::move(val));
        }
        out = std::move(got);
    }

    template <class V, size_t... I>
    void read_alternative(V& v, uint32_t index, std::index_sequence<I...>) {
        ((index == I ? (void)read_one<I>(v) : (void)0), ...);
    }
    template <size_t I, class V>
    void read_one(V& v) {
        std::variant_alternative_t<I, V> alt{};
        value(alt);
        if (ok()) v.template emplace<I>(std::move(alt));
    }

    std::optional<DecodeError> error_;
};

// Reads a whole payload held in memory.
class SliceReader : public ReaderBase<SliceReader> {
  public:
    explicit SliceReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }
    // True when every byte has been read (after a failure, whether any byte is left).
    std::expected<bool, DecodeError> at_end() const { return pos_ == bytes_.size(); }

    bool take_bytes(uint8_t* p, size_t n);
    bool take_vector(std::vector<uint8_t>& out, uint64_t n);
    bool skip(uint64_t n);

  private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Reads from a ByteSource through a buffer; the source's error becomes the reader's
// failure (kind Source). The source is read ahead of the values decoded.
class SourceReader : public ReaderBase<SourceReader> {
  public:
    explicit SourceReader(ByteSource& source) : source_(source) {}

    // Bytes decoded so far.
    uint64_t position() const { return consumed_; }
    // Whether the data ends here: false when a byte follows; the source's error fails.
    std::expected<bool, DecodeError> at_end();

    bool take_bytes(uint8_t* p, size_t n);
    bool take_vector(std::vector<uint8_t>& out, uint64_t n);
    bool skip(uint64_t n);

  private:
    static constexpr size_t BUFFER = 8192;
    // Reads more into the buffer; false at the end or on an error (then recorded).
    bool refill();
    // Up to n bytes from the buffer and the source; returns how many were read.
    size_t pull(uint8_t* p, size_t n);
    // Fails with the source's error, or the end of data needing `missing` more bytes.
    bool short_read(uint64_t missing);
    ByteSource& source_;
    std::array<uint8_t, BUFFER> buf_{};
    size_t head_ = 0;
    size_t tail_ = 0;
    uint64_t consumed_ = 0;
    std::optional<DecodeError> source_error_;
};

// Encodes one value into a new byte vector.
template <class T>
std::vector<uint8_t> to_bytes(const T& v) {
    std::vector<uint8_t> out;
    VecWriter w(out);
    w.value(v);
    return out;
}

// The encoded size of one value.
template <class T>
uint64_t encoded_size(const T& v) {
    Counter c;
    c.value(v);
    return c.total();
}

// Decodes one value from the start of `bytes`; `rest`, when given, receives the
// number of bytes left after it.
template <class T>
std::expected<T, DecodeError> from_bytes(std::span<const uint8_t> bytes, size_t* rest = nullptr) {
    SliceReader r(bytes);
    T v{};
    r.value(v);
    if (auto s = r.finish(); !s) return std::unexpected(s.error());
    if (rest) *rest = r.remaining();
    return v;
}

}  // namespace kwo::record
