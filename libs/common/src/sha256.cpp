/*
 * Computes single and double SHA-256, and the double hash of 80-byte headers from a saved
 * midstate, through a compression function picked at run time. On first use the hardware
 * candidates are self-tested in order; the first to pass serves the whole process together with
 * its matching header functions, and the portable code is the fallback. The streaming hasher
 * buffers a partial block, hands whole blocks to its function and shares the padding step with the
 * one-shot functions. Its state can be saved and resumed at block boundaries, where no buffered
 * bytes would be lost.
 */
#include <brovand_common/sha256.hpp>

#include "sha256_impl.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace brovand_common {

namespace {

using sha256_detail::compress_portable;
using sha256_detail::store_be32;
using sha256_detail::store_be64;

// Hardware implementations this build and CPU can run, most preferred first.
std::vector<Sha256Candidate> hardware_candidates() {
    // Listing a candidate means only that the CPU reports support; sha256_select decides whether
    // its results are right. The two platform conditions exclude each other, so there is at most
    // one entry.
    std::vector<Sha256Candidate> out;
#if defined(__x86_64__) || defined(__i386__)
    if (sha256_detail::cpu_has_shani()) out.push_back({Sha256Impl::ShaNi, &sha256_detail::compress_shani});
#endif
#if defined(__aarch64__)
    if (sha256_detail::cpu_has_armv8_sha2()) out.push_back({Sha256Impl::ArmV8, &sha256_detail::compress_armv8});
#endif
    return out;
}

struct Active {
    Sha256Impl impl;
    Sha256CompressFn fn;
    Sha256d80Fn d80;
    Sha256d80x2Fn d80_x2;
};

// The process-wide choice: made once, on first use, and never changed, since
// every hasher must produce the same digests for the life of the process.
// The header double hash is chosen with the compression function, so the
// first nonce check after building work pays neither the choice nor its
// allocations.
const Active& active() {
    // The language runs this initialiser once even when threads race for it. Nothing called from
    // it may use active(), since re-entering the initialisation of a static is undefined.
    static const Active chosen = [] {
        const std::vector<Sha256Candidate> candidates = hardware_candidates();
        const Sha256Impl impl = sha256_select(candidates);
        // The optionals are dereferenced unchecked because sha256_select returns either an entry
        // of this list or Portable, and the three lookups have an answer for those.
        return Active{impl, *sha256_compress_fn(impl), *sha256d80_fn(impl), *sha256d80_x2_fn(impl)};
    }();
    return chosen;
}

// Pads the final partial block (`tail_len` < 64 bytes at `tail`) of a message
// of `total_len` bytes and compresses it.
void finish(Sha256CompressFn fn, Sha256State& state, const std::uint8_t* tail, std::size_t tail_len,
            std::uint64_t total_len) {
    std::uint8_t block[2 * SHA256_BLOCK_SIZE] = {};
    // An empty message may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (tail_len > 0) std::memcpy(block, tail, tail_len);
    block[tail_len] = 0x80;
    // The 8-byte bit length must fit after the 0x80 byte; otherwise it spills
    // into a second block.
    const std::size_t nblocks = tail_len + 1 + 8 <= SHA256_BLOCK_SIZE ? 1 : 2;
    // With 55 tail bytes, 55 + 1 + 8 is 64, so one block does and the length sits at offset 56.
    // With 56 the sum is 65, so there are two blocks and the length sits at offset 120. The bytes
    // between are already zero from the initialiser.
    store_be64(block + nblocks * SHA256_BLOCK_SIZE - 8, total_len * 8);
    fn(state.data(), block, nblocks);
}

Sha256Digest digest_of(const Sha256State& state) { return sha256_state_bytes(state); }

Sha256Digest one_shot(Sha256CompressFn fn, const std::uint8_t* data, std::size_t len) {
    Sha256State state = SHA256_INITIAL_STATE;
    const std::size_t whole = len / SHA256_BLOCK_SIZE;
    // For 130 bytes this compresses two blocks in place and leaves 2 bytes to finish, which still
    // gets the full length of 130 for the padding.
    if (whole > 0) fn(state.data(), data, whole);
    finish(fn, state, data + whole * SHA256_BLOCK_SIZE, len % SHA256_BLOCK_SIZE, len);
    return digest_of(state);
}

// SHA-256 of a 32-byte digest: always exactly one padded block.
Sha256Digest hash_digest(Sha256CompressFn fn, const Sha256Digest& first) {
    std::uint8_t block[SHA256_BLOCK_SIZE] = {};
    std::memcpy(block, first.data(), first.size());
    block[32] = 0x80;
    // The length field is big-endian in bytes 56 to 63, and 256 is 0x0100, so byte 62 is 1 and
    // byte 63 stays 0.
    block[62] = 0x01;  // 256 bits
    Sha256State state = SHA256_INITIAL_STATE;
    fn(state.data(), block, 1);
    return digest_of(state);
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A header's double hash as two calls of one compression function.
template <void (*Compress)(std::uint32_t*, const std::uint8_t*, std::size_t)>
void sha256d80_composed(const std::uint8_t* midstate, std::array<std::uint32_t, 4> tail, std::uint32_t* out) {
    // The midstate already covers the first 64 bytes of the header. Its eight words arrive as
    // big-endian bytes, while the tail's four words are plain integers that are stored big-endian
    // below.
    Sha256State state{};
    for (std::size_t i = 0; i < 8; ++i) state[i] = sha256_detail::load_be32(midstate + 4 * i);
    std::uint8_t block[SHA256_BLOCK_SIZE] = {};
    for (std::size_t i = 0; i < 4; ++i) store_be32(block + 4 * i, tail[i]);
    block[16] = 0x80;
    // The length counts the whole 80-byte header, 640 bits, although only its last 16 bytes are in
    // this block.
    store_be64(block + 56, 80 * 8);
    Compress(state.data(), block, 1);
    // The second hash takes the 32-byte digest of the first as its message and starts again from
    // the initial state, not from the midstate.
    std::uint8_t second[SHA256_BLOCK_SIZE] = {};
    for (std::size_t i = 0; i < 8; ++i) store_be32(second + 4 * i, state[i]);
    second[32] = 0x80;
    store_be64(second + 56, 32 * 8);
    Sha256State final_state = SHA256_INITIAL_STATE;
    Compress(final_state.data(), second, 1);
    // The caller gets eight state words in native byte order, not digest bytes, so out must have
    // room for eight words.
    std::memcpy(out, final_state.data(), sizeof final_state);
}

// Two header double hashes as two calls of one.
template <Sha256d80Fn D80>
void sha256d80_x2_composed(const std::uint8_t* midstate_a, std::array<std::uint32_t, 4> tail_a,
                           const std::uint8_t* midstate_b, std::array<std::uint32_t, 4> tail_b, std::uint32_t* out_a,
                           std::uint32_t* out_b) {
    D80(midstate_a, tail_a, out_a);
    D80(midstate_b, tail_b, out_b);
}

#if defined(__x86_64__) || defined(__i386__)
// Midstates and header tails of varied bytes, the same sequence from each seed.
class VariedHeaders {
public:
    explicit VariedHeaders(std::uint32_t seed) : m_x(seed) {}
    struct Header {
        std::uint8_t midstate[32];
        std::array<std::uint32_t, 4> tail;
    };
    Header next() {
        Header h{};
        // Takes the top byte because the low bits of such a generator vary poorly: multiplier and
        // increment are both odd, so the lowest bit merely alternates.
        for (std::uint8_t& b : h.midstate) b = static_cast<std::uint8_t>(word() >> 24);
        // Elements of a braced list are evaluated left to right, which keeps the sequence the same
        // with every compiler.
        h.tail = {word(), word(), word(), word()};
        return h;
    }

private:
    std::uint32_t word() {
        m_x = m_x * 1664525u + 1013904223u;
        return m_x;
    }
    std::uint32_t m_x;
};

// The pair form is adopted only when each of its two results is what the
// single form gives, on pairs of varied headers in both slots.
bool sha256d80_x2_agrees(Sha256d80x2Fn pair, Sha256d80Fn single) {
    VariedHeaders headers(0x7f4a7c15);
    for (int round = 0; round < 8; ++round) {
        const VariedHeaders::Header first = headers.next();
        const VariedHeaders::Header second = headers.next();
        Sha256State a{};
        Sha256State b{};
        Sha256State want_a{};
        Sha256State want_b{};
        // The two slots get different headers, so a pair form that swaps its results or mixes its
        // lanes fails the comparison.
        pair(first.midstate, first.tail, second.midstate, second.tail, a.data(), b.data());
        single(first.midstate, first.tail, want_a.data());
        single(second.midstate, second.tail, want_b.data());
        if (a != want_a || b != want_b) return false;
    }
    return true;
}

// A one-pass double hash is adopted only when it gives what its compression
// function gives run twice, on headers of varied bytes.
bool sha256d80_agrees(Sha256d80Fn one_pass, Sha256d80Fn composed) {
    VariedHeaders headers(0x9e3779b9);
    for (int round = 0; round < 8; ++round) {
        const VariedHeaders::Header h = headers.next();
        Sha256State a{};
        Sha256State b{};
        one_pass(h.midstate, h.tail, a.data());
        composed(h.midstate, h.tail, b.data());
        if (a != b) return false;
    }
    return true;
}
#endif

}  // namespace

std::string_view sha256_impl_name(Sha256Impl impl) {
    switch (impl) {
        case Sha256Impl::Portable: return "portable";
        case Sha256Impl::ShaNi: return "x86-sha-ni";
        case Sha256Impl::ArmV8: return "armv8-sha2";
    }
    // Reached only by a value that is none of the enumerators above.
    return "unknown";
}

Sha256Impl sha256_active_impl() { return active().impl; }

Sha256CompressFn sha256_compress_active() { return active().fn; }

Sha256d80Fn sha256d80_active() { return active().d80; }

Sha256d80x2Fn sha256d80_x2_active() { return active().d80_x2; }

std::vector<Sha256Impl> sha256_available_impls() {
    // Portable needs no CPU support and is listed first. The rest are those the CPU reports,
    // without a self-test, so this list may be longer than what sha256_select would accept.
    std::vector<Sha256Impl> out{Sha256Impl::Portable};
    for (const Sha256Candidate& c : hardware_candidates()) out.push_back(c.impl);
    return out;
}

// Gives nullopt for an implementation that is not compiled in or that the CPU lacks. Callers that
// need a tested function go through sha256_select.
std::optional<Sha256CompressFn> sha256_compress_fn(Sha256Impl impl) {
    if (impl == Sha256Impl::Portable) return &compress_portable;
    for (const Sha256Candidate& c : hardware_candidates()) {
        if (c.impl == impl) return c.fn;
    }
    return std::nullopt;
}

std::optional<Sha256d80Fn> sha256d80_fn(Sha256Impl impl) {
    // Must come before the switch: the ShaNi case runs the hardware code to compare it, and on a
    // CPU without those instructions that would fault.
    if (!sha256_compress_fn(impl)) return std::nullopt;
    switch (impl) {
        case Sha256Impl::Portable: return &sha256d80_composed<&compress_portable>;
        case Sha256Impl::ShaNi:
#if defined(__x86_64__) || defined(__i386__)
        {
            // Compared once per process and remembered. If the one-pass form disagrees, the header
            // hash falls back to two calls of the same hardware compression function, not to
            // portable code.
            static const bool one_pass_sound =
                sha256d80_agrees(&sha256_detail::sha256d80_shani, &sha256d80_composed<&sha256_detail::compress_shani>);
            if (one_pass_sound) return &sha256_detail::sha256d80_shani;
            return &sha256d80_composed<&sha256_detail::compress_shani>;
        }
#else
            break;
#endif
        case Sha256Impl::ArmV8:
#if defined(__aarch64__)
            return &sha256d80_composed<&sha256_detail::compress_armv8>;
#else
            break;
#endif
    }
    return std::nullopt;
}

std::optional<Sha256d80x2Fn> sha256d80_x2_fn(Sha256Impl impl) {
    // Availability and the choice of the single form are settled here, so the pair form builds on
    // whichever single form was adopted.
    const std::optional<Sha256d80Fn> single = sha256d80_fn(impl);
    if (!single) return std::nullopt;
#if defined(__x86_64__) || defined(__i386__)
    // The interleaved form is considered only when the one-pass single form was adopted, because
    // that form is the reference it is compared with.
    if (impl == Sha256Impl::ShaNi && *single == &sha256_detail::sha256d80_shani) {
        static const bool interleaved_sound =
            sha256d80_x2_agrees(&sha256_detail::sha256d80_x2_shani, &sha256_detail::sha256d80_shani);
        if (interleaved_sound) return &sha256_detail::sha256d80_x2_shani;
        return &sha256d80_x2_composed<&sha256_detail::sha256d80_shani>;
    }
    if (impl == Sha256Impl::ShaNi) return &sha256d80_x2_composed<&sha256d80_composed<&sha256_detail::compress_shani>>;
#endif
#if defined(__aarch64__)
    if (impl == Sha256Impl::ArmV8) return &sha256d80_x2_composed<&sha256d80_composed<&sha256_detail::compress_armv8>>;
#endif
    // Only Portable gets this far: an implementation that is unavailable returned nullopt above,
    // and the available hardware ones have their own returns.
    return &sha256d80_x2_composed<&sha256d80_composed<&compress_portable>>;
}

bool sha256_self_test(Sha256CompressFn fn) {
    // The padded one-block message "abc": its state after one compression is
    // the published digest, which pins the portable reference itself too.
    static constexpr Sha256State ABC = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                        0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    std::uint8_t abc[SHA256_BLOCK_SIZE] = {'a', 'b', 'c', 0x80};
    // The message is 3 bytes, so its bit length is 24 and fits in the last byte of the big-endian
    // length field.
    abc[63] = 24;
    Sha256State state = SHA256_INITIAL_STATE;
    fn(state.data(), abc, 1);
    if (state != ABC) return false;

    // Several blocks of varied bytes in one call, against the portable
    // function, and the same blocks one call each: catches carried-over state
    // between blocks and every schedule word.
    constexpr std::size_t N = 8;
    std::uint8_t data[N * SHA256_BLOCK_SIZE];
    std::uint32_t x = 0x12345678;
    for (std::uint8_t& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    // Starting from something other than the initial state catches a function that ignores the
    // state it is given and loads the standard constants itself.
    Sha256State expected = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210,
                            0xdeadbeef, 0x00000000, 0xffffffff, 0x80000001};
    Sha256State got = expected;
    Sha256State stepped = expected;
    compress_portable(expected.data(), data, N);
    fn(got.data(), data, N);
    for (std::size_t i = 0; i < N; ++i) fn(stepped.data(), data + i * SHA256_BLOCK_SIZE, 1);
    if (got != expected || stepped != expected) return false;

    // No blocks: no change.
    Sha256State untouched = SHA256_INITIAL_STATE;
    // Catches a loop that tests its count only after the first block.
    fn(untouched.data(), data, 0);
    return untouched == SHA256_INITIAL_STATE;
}

// Returns the first candidate that passes, so the order of the span is the order of preference. An
// empty span, or one where nothing passes, gives Portable, which is not tested here. A null
// function is skipped before the self-test could call it.
Sha256Impl sha256_select(std::span<const Sha256Candidate> candidates) {
    for (const Sha256Candidate& c : candidates) {
        if (c.fn != nullptr && sha256_self_test(c.fn)) return c.impl;
    }
    return Sha256Impl::Portable;
}

void sha256_compress(Sha256State& state, const std::uint8_t* blocks, std::size_t nblocks) {
    active().fn(state.data(), blocks, nblocks);
}

// Writes each word big-endian, which is the standard digest form: 0xba7816bf becomes ba 78 16 bf.
std::array<std::uint8_t, 32> sha256_state_bytes(const Sha256State& state) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state[i]);
    return out;
}

// Same word order as sha256_state_bytes, but with the bytes inside each word reversed: 0xba7816bf
// becomes bf 16 78 ba. The shifts make the result independent of the machine's byte order.
std::array<std::uint8_t, 32> sha256_state_le_bytes(const Sha256State& state) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
    }
    return out;
}

// The inverse of sha256_state_bytes. Each byte is widened to uint32_t before the shift, since a
// plain byte would be promoted to a signed int.
Sha256State sha256_state_from_bytes(std::span<const std::uint8_t, 32> bytes) {
    Sha256State out{};
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t* p = bytes.data() + 4 * i;
        out[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                 std::uint32_t{p[3]};
    }
    return out;
}

// --- Sha256 ---------------------------------------------------------------

Sha256::Sha256() : Sha256(active().impl, active().fn) {}

// Takes the pair as given; the callers see to it that the function belongs to the named
// implementation.
Sha256::Sha256(Sha256Impl impl, Sha256CompressFn fn) : m_impl(impl), m_compress(fn) {}

// Lets a caller pin an implementation instead of using the process-wide one. Availability is
// checked, but no self-test is run here.
Result<Sha256> Sha256::with_impl(Sha256Impl impl) {
    const std::optional<Sha256CompressFn> fn = sha256_compress_fn(impl);
    if (!fn) return fail(fmt::format("SHA-256 implementation {} is not available on this CPU", sha256_impl_name(impl)));
    return Sha256(impl, *fn);
}

// The new hasher uses the active implementation, whichever one produced the midstate, as the state
// words mean the same to all of them.
Result<Sha256> Sha256::from_midstate(const Sha256Midstate& midstate) {
    Sha256 hasher;
    if (Status st = hasher.resume(midstate); !st) return std::unexpected(std::move(st.error()));
    return hasher;
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t len = data.size();
    // Returning early keeps a null pointer of an empty span away from memcpy.
    if (len == 0) return *this;
    m_length += len;

    if (m_buffered > 0) {
        // With 60 bytes buffered and 100 coming in, 4 complete the block and are compressed; of
        // the remaining 96, one whole block goes straight through and 32 are buffered.
        const std::size_t take = std::min(len, SHA256_BLOCK_SIZE - m_buffered);
        std::memcpy(m_buffer.data() + m_buffered, p, take);
        m_buffered += take;
        p += take;
        len -= take;
        // Still short of a block, which means the input is used up. Between calls m_buffered
        // therefore stays below 64, as finish requires.
        if (m_buffered < SHA256_BLOCK_SIZE) return *this;
        m_compress(m_state.data(), m_buffer.data(), 1);
        m_buffered = 0;
    }

    // Whole blocks straight from the caller's memory, in one call so the
    // hardware implementations keep their state in registers across blocks.
    const std::size_t whole = len / SHA256_BLOCK_SIZE;
    if (whole > 0) {
        m_compress(m_state.data(), p, whole);
        p += whole * SHA256_BLOCK_SIZE;
        len -= whole * SHA256_BLOCK_SIZE;
    }
    if (len > 0) {
        // The buffer is empty at this point, either from the start or because it was just
        // compressed, so the rest goes to its beginning.
        std::memcpy(m_buffer.data(), p, len);
        m_buffered = len;
    }
    return *this;
}

Sha256& Sha256::update(std::string_view data) { return update(std::span(bytes_of(data), data.size())); }

// Padding is compressed into m_state itself, so the state is no use for further input and is
// reset. A hasher that was resumed from a midstate also goes back to the empty message, not to
// that midstate.
Sha256Digest Sha256::finalize() {
    finish(m_compress, m_state, m_buffer.data(), m_buffered, m_length);
    const Sha256Digest out = digest_of(m_state);
    reset();
    return out;
}

std::optional<Sha256Midstate> Sha256::midstate() const {
    // Buffered bytes are not part of m_state, and a midstate taken now would lose them. A fresh
    // hasher does have one: the initial state with length 0.
    if (m_buffered != 0) return std::nullopt;
    return Sha256Midstate{m_state, m_length};
}

Status Sha256::resume(const Sha256Midstate& midstate) {
    // Checked before anything is assigned, so a refused midstate leaves the hasher as it was. The
    // length matters later: resuming at 64 and adding 16 bytes must pad for 80.
    if (midstate.length % SHA256_BLOCK_SIZE != 0) {
        return fail(fmt::format("SHA-256 midstate length {} is not a whole number of 64-byte blocks", midstate.length));
    }
    m_state = midstate.state;
    m_length = midstate.length;
    m_buffered = 0;
    return {};
}

// The implementation and its function are kept, and so are the old bytes in m_buffer, which
// m_buffered = 0 makes unreachable until overwritten.
void Sha256::reset() {
    m_state = SHA256_INITIAL_STATE;
    m_length = 0;
    m_buffered = 0;
}

// --- one-shot ---------------------------------------------------------------

Sha256Digest sha256(std::span<const std::uint8_t> data) { return one_shot(active().fn, data.data(), data.size()); }

Sha256Digest sha256(std::string_view data) { return one_shot(active().fn, bytes_of(data), data.size()); }

Sha256Digest sha256d(std::span<const std::uint8_t> data) {
    const Sha256CompressFn fn = active().fn;
    // The second pass hashes exactly 32 bytes, so it uses the fixed single-block path.
    return hash_digest(fn, one_shot(fn, data.data(), data.size()));
}

Sha256Digest sha256d(std::string_view data) { return sha256d(std::span(bytes_of(data), data.size())); }

}  // namespace brovand_common
