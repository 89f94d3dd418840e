#include <brovand_stratum/work.hpp>

#include <brovand_stratum/hex.hpp>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/log.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace brovand_stratum::work {

namespace {

namespace blog = brovand_common::log;
using brovand_common::sha256_compress_active;
using brovand_common::Sha256CompressFn;
using brovand_common::Sha256State;
using brovand_common::SHA256_INITIAL_STATE;

constexpr std::string_view LOG_TARGET = "brovand_stratum::work";

// Calls 0..9 of each check log; the counters stop moving after that so the
// hot path pays one relaxed load.
constexpr std::uint64_t DIAGNOSTIC_CALLS = 10;
std::atomic<std::uint64_t> g_midstate_calls{0};
std::atomic<std::uint64_t> g_header_calls{0};

using brovand_common::load_be32;
using brovand_common::load_le32;
using brovand_common::store_be32;
using brovand_common::store_le32;

std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(v);
    return v;
}

void store_state_be(std::uint8_t* out, const Sha256State& state) {
    for (std::size_t i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
}

// The digest of `state` reversed: byte 31 - (4k + j) is byte j of word k, so
// word k lands little-endian at offset 28 - 4k.
[[gnu::always_inline]] inline Bytes32 state_reversed(const Sha256State& state) {
    Bytes32 out{};
    for (std::size_t k = 0; k < 8; ++k) store_le32(out.data() + 28 - 4 * k, state[k]);
    return out;
}

// SHA-256 of a 32-byte digest held as state words: one padded block.
[[gnu::always_inline]] inline Sha256State hash_digest_state(const Sha256State& first, Sha256CompressFn compress) {
    std::uint8_t block[64] = {};
    store_state_be(block, first);
    block[32] = 0x80;
    block[62] = 0x01;  // 256 bits
    Sha256State state = SHA256_INITIAL_STATE;
    compress(state.data(), block, 1);
    return state;
}

// SHA-256 of arbitrary data as state words. The last whole block goes to the
// compression function in one call with the tail and its padding (a merkle
// pair is two blocks in one call).
Sha256State sha256_state(std::span<const std::uint8_t> data, Sha256CompressFn compress) {
    Sha256State state = SHA256_INITIAL_STATE;
    std::size_t whole = data.size() / 64;
    std::size_t rest = data.size() - whole * 64;
    std::uint8_t tail[192] = {};
    std::size_t carried = 0;
    if (whole != 0) {
        carried = 64;
        --whole;
    }
    if (whole != 0) compress(state.data(), data.data(), whole);
    const std::size_t in_tail = carried + rest;
    if (in_tail != 0) std::memcpy(tail, data.data() + whole * 64, in_tail);
    tail[in_tail] = 0x80;
    const std::size_t blocks = (in_tail + 1 + 8 + 63) / 64;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (std::size_t i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(state.data(), tail, blocks);
    return state;
}

Bytes32 double_sha256_with(std::span<const std::uint8_t> data, Sha256CompressFn compress) {
    Bytes32 out{};
    store_state_be(out.data(), hash_digest_state(sha256_state(data, compress), compress));
    return out;
}

// The second header block: tail, nonce, padding for an 80-byte message.
[[gnu::always_inline]] inline void fill_second_block(std::uint8_t (&block)[64], const std::uint8_t* tail12,
                                                     std::uint32_t nonce) {
    std::memset(block, 0, sizeof block);
    std::memcpy(block, tail12, 12);
    store_le32(block + 12, nonce);
    block[16] = 0x80;
    block[62] = 0x02;  // 640 bits
    block[63] = 0x80;
}

// The final state (the header hash as state words) of a header given by its
// first-block midstate.
[[gnu::always_inline]] inline Sha256State midstate_final(const Bytes32& midstate, const HeaderTail& tail,
                                                         std::uint32_t nonce, Sha256CompressFn compress) {
    Sha256State state;
    for (std::size_t i = 0; i < 8; ++i) state[i] = load_be32(midstate.data() + 4 * i);
    std::uint8_t block[64];
    fill_second_block(block, tail.data(), nonce);
    compress(state.data(), block, 1);
    return hash_digest_state(state, compress);
}

// The final state of a header given by its first-block midstate and the
// second block's first four words (header_tail_words()), through the active
// implementation's header double hash.
[[gnu::always_inline]] inline Sha256State midstate_final_words(const Bytes32& midstate,
                                                               const std::array<std::uint32_t, 4>& words) {
    // Held here so that a check pays a guard byte's load, not a call, for it.
    static const brovand_common::Sha256d80Fn d80 = brovand_common::sha256d80_active();
    Sha256State state;
    d80(midstate.data(), words, state.data());
    return state;
}

// The same through the active implementation's header double hash, which
// keeps the state in registers between the two compressions where it can.
[[gnu::always_inline]] inline Sha256State midstate_final(const Bytes32& midstate, const HeaderTail& tail,
                                                         std::uint32_t nonce) {
    return midstate_final_words(midstate, header_tail_words(tail, nonce));
}

Sha256State header_final(const BlockHeader& header, Sha256CompressFn compress) {
    Sha256State state = SHA256_INITIAL_STATE;
    compress(state.data(), header.data(), 1);
    std::uint8_t block[64];
    fill_second_block(block, header.data() + 64, load_le32(header.data() + 76));
    compress(state.data(), block, 1);
    return hash_digest_state(state, compress);
}

// hash_be <= target straight from the final state: the most significant
// 64 bits of hash_be are words 7 and 6 with their bytes reversed, and so on.
[[gnu::always_inline]] inline bool state_meets(const Sha256State& final_state, const Bytes32& target) {
    for (std::size_t c = 0; c < 4; ++c) {
        const std::uint64_t h = (std::uint64_t{std::byteswap(final_state[7 - 2 * c])} << 32) |
                                std::byteswap(final_state[6 - 2 * c]);
        const std::uint64_t t = load_be64(target.data() + 8 * c);
        if (h != t) return h < t;
    }
    return true;
}

[[gnu::always_inline]] inline TargetCheck check_of(const Sha256State& final_state, const Bytes32& target) {
    return TargetCheck{state_meets(final_state, target), state_reversed(final_state)};
}

// Header bytes 4..35 from a notify-order previous hash.
void put_prev_hash_header_order(std::uint8_t* out, const Bytes32& prev_hash) {
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t j = 0; j < 4; ++j) out[4 * k + j] = prev_hash[4 * k + 3 - j];
    }
}

std::string short_hex(const Bytes32& bytes, std::size_t n) {
    std::string out = hex::encode(std::span(bytes.data(), n));
    out += "...";
    return out;
}

// The count this call has among the first DIAGNOSTIC_CALLS, or none.
std::optional<std::uint64_t> diagnostic_slot(std::atomic<std::uint64_t>& calls) {
    if (calls.load(std::memory_order_relaxed) >= DIAGNOSTIC_CALLS) return std::nullopt;
    const std::uint64_t count = calls.fetch_add(1, std::memory_order_relaxed);
    if (count >= DIAGNOSTIC_CALLS) return std::nullopt;
    return count;
}

blog::Level diagnostic_level(std::uint64_t count) { return count == 0 ? blog::Level::Info : blog::Level::Debug; }

[[gnu::noinline]] void log_midstate_diagnostic(std::uint32_t nonce, const Sha256State& final_state, bool meets,
                                                const Bytes32& target) {
    const auto count = diagnostic_slot(g_midstate_calls);
    if (!count) return;
    const Bytes32 hash_be = state_reversed(final_state);
    BROVAND_EVENT(diagnostic_level(*count), LOG_TARGET, "SHARE_DIAG[{}]: nonce=0x{:08x} hash={}... meets={}", *count,
                  nonce, hex::encode(std::span(hash_be.data(), 4)), meets, blog::field("count", *count),
                  blog::display("nonce", fmt::format("0x{:08x}", nonce)), blog::text("hash_be", short_hex(hash_be, 8)),
                  blog::text("target", short_hex(target, 8)), blog::field("meets", meets));
}

[[gnu::noinline]] void log_header_diagnostic(const Sha256State& final_state, bool meets, const Bytes32& target) {
    const auto count = diagnostic_slot(g_header_calls);
    if (!count) return;
    const Bytes32 hash_be = state_reversed(final_state);
    BROVAND_EVENT(diagnostic_level(*count), LOG_TARGET, "FULL_HEADER_DIAG[{}]: hash={}... meets={}", *count,
                  hex::encode(std::span(hash_be.data(), 4)), meets, blog::field("count", *count),
                  blog::text("hash_be", short_hex(hash_be, 8)), blog::text("target", short_hex(target, 8)),
                  blog::field("meets", meets));
}

// Past the first calls, a check pays one relaxed load for its diagnostics.
[[gnu::always_inline]] inline void midstate_diagnostic(std::uint32_t nonce, const Sha256State& final_state, bool meets,
                                                       const Bytes32& target) {
    if (g_midstate_calls.load(std::memory_order_relaxed) < DIAGNOSTIC_CALLS)
        log_midstate_diagnostic(nonce, final_state, meets, target);
}

[[gnu::always_inline]] inline void header_diagnostic(const Sha256State& final_state, bool meets, const Bytes32& target) {
    if (g_header_calls.load(std::memory_order_relaxed) < DIAGNOSTIC_CALLS)
        log_header_diagnostic(final_state, meets, target);
}

// `version` with its bits under `mask` read as one number (lowest bit
// first) and advanced by `steps`, wrapping: next_rolled_version `steps` times.
std::uint32_t advance_rolled_version(std::uint32_t version, std::uint32_t mask, std::uint64_t steps) {
    std::uint64_t value = 0;
    unsigned width = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if ((mask >> bit & 1u) == 0) continue;
        value |= static_cast<std::uint64_t>(version >> bit & 1u) << width++;
    }
    value = (value + steps) & ((std::uint64_t{1} << width) - 1);
    std::uint32_t out = version & ~mask;
    unsigned at = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if ((mask >> bit & 1u) == 0) continue;
        out |= static_cast<std::uint32_t>(value >> at++ & 1u) << bit;
    }
    return out;
}

StratumWork build_work_with(WorkCounter& counter, const StratumJob& job, Sha256CompressFn compress) {
    const std::uint64_t e = counter.next_extranonce2;
    counter.next_extranonce2 = e + 1;

    // Up to 32 bytes (a V2 extended channel's largest); the counter fills
    // the first eight, little-endian, and the rest stay zero.
    const std::size_t n = std::min<std::size_t>(job.extranonce2_size, 32);
    std::uint8_t extranonce2[32]{};
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
        extranonce2[i] = static_cast<std::uint8_t>(e >> (8 * i));
    }

    const std::size_t count = counter.version_mask == 0 ? 1 : 8;
    std::uint32_t version = job.version;
    std::uint32_t ntime = job.ntime;
    if (job.has_ready_root() && counter.version_mask != 0) {
        // Header-only work (a V2 standard channel's): the root is the pool's
        // and no extranonce rolls, so each work item starts where the last
        // one's versions ended, and ntime moves one second on each time every
        // version of the mask was used. No two items of a job hash the same
        // header, and ntime runs slower than the clock below 2^48 hashes a
        // second (a 16-bit mask).
        const std::uint64_t space = std::uint64_t{1} << std::popcount(counter.version_mask);
        const std::uint64_t steps = e * count;
        version = advance_rolled_version(job.version, counter.version_mask, steps % space);
        ntime = job.ntime + static_cast<std::uint32_t>(steps / space);
    }

    StratumWork work;
    work.job_id = job.job_id;
    hex::append(work.extranonce2, std::span(extranonce2, n));
    work.version = version;
    work.version_mask = counter.version_mask;
    work.target = job.target;

    if (job.has_ready_root()) {
        work.merkle_root = job.merkle_root;
    } else {
        std::vector<std::uint8_t> coinbase;
        coinbase.reserve(job.coinbase1.size() + job.extranonce1.size() + n + job.coinbase2.size());
        coinbase.insert(coinbase.end(), job.coinbase1.begin(), job.coinbase1.end());
        coinbase.insert(coinbase.end(), job.extranonce1.begin(), job.extranonce1.end());
        coinbase.insert(coinbase.end(), extranonce2, extranonce2 + n);
        coinbase.insert(coinbase.end(), job.coinbase2.begin(), job.coinbase2.end());
        Bytes32 h = double_sha256_with(coinbase, compress);
        std::uint8_t pair[64];
        for (const Bytes32& branch : job.merkle_branches) {
            std::memcpy(pair, h.data(), 32);
            std::memcpy(pair + 32, branch.data(), 32);
            h = double_sha256_with(pair, compress);
        }
        work.merkle_root = h;
    }

    put_prev_hash_header_order(work.prev_hash.data(), job.prev_hash);
    std::memcpy(work.header_tail.data(), work.merkle_root.data() + 28, 4);
    store_le32(work.header_tail.data() + 4, ntime);
    store_le32(work.header_tail.data() + 8, job.nbits);

    std::uint8_t first[64];
    store_le32(first, version);
    std::memcpy(first + 4, work.prev_hash.data(), 32);
    std::memcpy(first + 36, work.merkle_root.data(), 28);

    work.midstates.reserve(8);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            version = next_rolled_version(version, counter.version_mask);
            store_le32(first, version);
        }
        Sha256State state = SHA256_INITIAL_STATE;
        compress(state.data(), first, 1);
        Bytes32& midstate = work.midstates.emplace_back();
        store_state_be(midstate.data(), state);
    }
    return work;
}

}  // namespace

bool StratumJob::has_ready_root() const {
    return std::any_of(merkle_root.begin(), merkle_root.end(), [](std::uint8_t b) { return b != 0; });
}

std::uint32_t StratumWork::ntime() const { return load_le32(header_tail.data() + 4); }
std::uint32_t StratumWork::nbits() const { return load_le32(header_tail.data() + 8); }

std::uint32_t StratumWork::rolled_version(std::size_t index) const {
    std::uint32_t v = version;
    if (version_mask == 0) return v;
    for (std::size_t i = 0; i < index; ++i) v = next_rolled_version(v, version_mask);
    return v;
}

BlockHeader StratumWork::header(std::size_t index, std::uint32_t nonce) const {
    return header_with_version(rolled_version(index), nonce);
}

BlockHeader StratumWork::header_with_version(std::uint32_t header_version, std::uint32_t nonce) const {
    BlockHeader h{};
    store_le32(h.data(), header_version);
    std::memcpy(h.data() + 4, prev_hash.data(), 32);
    std::memcpy(h.data() + 36, merkle_root.data(), 32);
    std::memcpy(h.data() + 64, header_tail.data(), 12);
    store_le32(h.data() + 76, nonce);
    return h;
}

bool is_pool_switch_flush(const StratumJob& job) {
    const auto zero = [](const Bytes32& b) {
        return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
    };
    return job.clean_jobs && job.coinbase1.empty() && job.coinbase2.empty() && job.merkle_branches.empty() &&
           job.extranonce1.empty() && zero(job.prev_hash) && zero(job.merkle_root);
}

StratumWork build_work(WorkCounter& counter, const StratumJob& job) {
    return build_work_with(counter, job, sha256_compress_active());
}

Bytes32 double_sha256(std::span<const std::uint8_t> data) { return double_sha256_with(data, sha256_compress_active()); }

bool hash_meets_target(const Bytes32& hash_be, const Bytes32& target) {
    // Big-endian words compare as the 256-bit numbers do.
    for (std::size_t i = 0; i < 32; i += 8) {
        const std::uint64_t h = load_be64(hash_be.data() + i);
        const std::uint64_t t = load_be64(target.data() + i);
        if (h != t) return h < t;
    }
    return true;
}

TargetCheck midstate_nonce_check(const Bytes32& midstate, const HeaderTail& tail, std::uint32_t nonce,
                                 const Bytes32& target) {
    return nonce_check({&midstate, header_tail_words(tail, nonce), &target, false});
}

bool midstate_nonce_meets_target(const Bytes32& midstate, const HeaderTail& tail, std::uint32_t nonce,
                                 const Bytes32& target) {
    const Sha256State final_state = midstate_final(midstate, tail, nonce);
    const bool meets = state_meets(final_state, target);
    midstate_diagnostic(nonce, final_state, meets, target);
    return meets;
}

TargetCheck header_check(const BlockHeader& header, const Bytes32& target) {
    const Sha256State final_state = header_final(header, sha256_compress_active());
    const TargetCheck check = check_of(final_state, target);
    header_diagnostic(final_state, check.meets, target);
    return check;
}

TargetCheck header_check_from_midstate(const Bytes32& midstate, const HeaderTail& tail, std::uint32_t nonce,
                                      const Bytes32& target) {
    return nonce_check({&midstate, header_tail_words(tail, nonce), &target, true});
}

namespace {

TargetCheck judged(const NonceCheck& in, const Sha256State& final_state) {
    const TargetCheck check = check_of(final_state, *in.target);
    if (in.full_header)
        header_diagnostic(final_state, check.meets, *in.target);
    else
        midstate_diagnostic(std::byteswap(in.tail[3]), final_state, check.meets, *in.target);
    return check;
}

}  // namespace

TargetCheck nonce_check(const NonceCheck& in) { return judged(in, midstate_final_words(*in.midstate, in.tail)); }

std::array<TargetCheck, 2> nonce_checks(const NonceCheck& a, const NonceCheck& b) {
    Sha256State final_a;
    Sha256State final_b;
    static const brovand_common::Sha256d80x2Fn d80_x2 = brovand_common::sha256d80_x2_active();
    d80_x2(a.midstate->data(), a.tail, b.midstate->data(), b.tail, final_a.data(), final_b.data());
    const TargetCheck first = judged(a, final_a);
    return {first, judged(b, final_b)};
}

bool header_meets_target(const BlockHeader& header, const Bytes32& target) {
    const Sha256State final_state = header_final(header, sha256_compress_active());
    const bool meets = state_meets(final_state, target);
    header_diagnostic(final_state, meets, target);
    return meets;
}

namespace with_compress {

StratumWork build_work(WorkCounter& counter, const StratumJob& job, Sha256CompressFn compress) {
    return build_work_with(counter, job, compress);
}

Bytes32 double_sha256(std::span<const std::uint8_t> data, Sha256CompressFn compress) {
    return double_sha256_with(data, compress);
}

TargetCheck midstate_nonce_check(const Bytes32& midstate, const HeaderTail& tail, std::uint32_t nonce,
                                 const Bytes32& target, Sha256CompressFn compress) {
    return check_of(midstate_final(midstate, tail, nonce, compress), target);
}

TargetCheck header_check(const BlockHeader& header, const Bytes32& target, Sha256CompressFn compress) {
    return check_of(header_final(header, compress), target);
}

}  // namespace with_compress

namespace test_support {
void reset_diagnostic_counters() noexcept {
    g_midstate_calls.store(0);
    g_header_calls.store(0);
}
}  // namespace test_support

}  // namespace brovand_stratum::work
