#pragma once
// Share validation: a fresh nonce and its work become a ShareSubmission, or
// are dropped with the reason counted. Every family whose header can be
// rebuilt from the work is checked against the share target before anything
// reaches the pool; one double SHA-256 per nonce serves the check, the
// achieved difficulty and the reject entry.

#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/counters.hpp>
#include <brovand/work_dispatcher/nonce_intake.hpp>
#include <brovand/work_dispatcher/work_ring.hpp>

#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_api_types/share_validation.hpp>

namespace brovand_common::clock {
class Clock;
}

namespace brovand::work_dispatcher {

using brovand_stratum::ShareSubmission;

// Lower-case hex of the first `n` bytes (fewer when `bytes` is shorter).
[[nodiscard]] std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n);
// Lower-case hex of a 12-byte header tail.
[[nodiscard]] std::string header_tail_hex(const HeaderTail& tail);
// A version-bits text read as an unsigned 32-bit hex number: an optional
// '+', then hex digits of either case. Anything else, or a value above
// 0xFFFFFFFF, reads as 0.
[[nodiscard]] std::uint32_t parse_version_bits(std::string_view text);
// The work version XOR the version bits; the work version without bits.
[[nodiscard]] std::uint32_t full_version(std::uint32_t work_version, const std::optional<std::string>& version_bits);

// Families whose chips roll the version themselves on the FPGA path.
[[nodiscard]] constexpr bool rolls_in_chip(std::uint16_t chip_id) noexcept {
    return chip_id == 0x1362 || chip_id == 0x1366 || chip_id == 0x1368 || chip_id == 0x1370;
}

// The target a nonce's hash must meet to carry the work of a chip set to
// ticket difficulty `difficulty` (0 read as 256): floor((2^(224 + k) - 1) /
// difficulty), big-endian, so that on average difficulty x 2^32 hashes find
// one. `pow_scale_bits` k is 0 on real chips; a simulated unit whose chips
// search a target 2^k times easier than their ticket mask says sets it
// (2^256 - 1 over the difficulty once 224 + k passes 256).
[[nodiscard]] Bytes32 chip_target(std::uint64_t difficulty, unsigned pow_scale_bits);

// What validation reads and writes of the dispatcher's state.
struct ShareContext {
    DispatcherCounters& counters;
    // Local rejects for the API; none when not kept.
    brovand_api_types::share_validation::SharedLocalRejectRing* local_rejects = nullptr;
    const brovand_common::clock::Clock& clock;
    Instant started_at;
    std::uint64_t generation = 0;
    std::string_view worker;
    // The work a nonce passing the chips' ticket check stands for is counted
    // here; none: not counted.
    HashrateTracker* tracker = nullptr;
    brovand_autotuner::chip_stats::ChipStats* chip_stats = nullptr;
    // chip_target() of the dispatcher's nonce difficulty; none: no check.
    const Bytes32* ticket_target = nullptr;
    // Hardware errors by chain position, and the nonce's chain position.
    std::vector<std::uint64_t>* chain_hw_errors = nullptr;
    std::size_t position = 0;
};

// Local rejects gathered before they are handed to the ring in one lock.
inline constexpr std::size_t LOCAL_REJECT_BATCH = 64;

// The hash of a fresh nonce's header, where its family is checked locally
// (an empty check elsewhere), one nonce at a time or two together: two
// double hashes side by side cost well under two one after the other.
[[nodiscard]] brovand_stratum::work::TargetCheck hash_nonce(const FreshNonce& fresh, const DispatchChain& chain);
[[nodiscard]] std::array<brovand_stratum::work::TargetCheck, 2> hash_nonces(const FreshNonce& a, const FreshNonce& b,
                                                                            const DispatchChain& chain);

// A fresh nonce with its header hashed.
struct HashedNonce {
    FreshNonce fresh;
    brovand_stratum::work::TargetCheck check;
};

// A chain pass's fresh nonces, handed out one at a time but taken from the
// intake two at a time when the FIFO holds two, so that their hashes are
// computed together. The second is held while the first is judged and its
// share sent; a pass ends only once nothing is held.
class PairedIntake {
public:
    // Starts a chain's pass: the intake's, and nothing held.
    void begin_chain(NonceIntake& intake) noexcept {
        intake.begin_chain();
        m_holding = false;
        m_exit.reset();
    }
    // The pass's next nonce, valid until the next call; none when the pass
    // is over, exit() telling why.
    [[nodiscard]] const HashedNonce* next(NonceIntake& intake, const DispatchChain& chain, std::size_t position,
                                          NonceIntakeContext& ctx);
    [[nodiscard]] ChainExit exit() const noexcept { return m_exit.value_or(ChainExit::Empty); }
    [[nodiscard]] bool holding() const noexcept { return m_holding; }
    // The held nonce, taken out of the pass; none when nothing is held.
    [[nodiscard]] const HashedNonce* take_held() noexcept {
        if (!m_holding) return nullptr;
        m_holding = false;
        return &m_slots[1];
    }

private:
    // The nonce handed out, and the one read beside it. The slots are
    // reused, so that nonces of one work item in a row keep its reference.
    std::array<HashedNonce, 2> m_slots{};
    bool m_holding = false;
    // How the pass ended, once a read found no fresh nonce.
    std::optional<ChainExit> m_exit;
};

class ShareValidator {
public:
    // The share to send for `fresh`, or none when the nonce is dropped. A
    // local reject's entry is gathered, and reaches the ring by
    // flush_local_rejects() or once LOCAL_REJECT_BATCH are gathered.
    [[nodiscard]] std::optional<ShareSubmission> validate(const FreshNonce& fresh, const DispatchChain& chain,
                                                          ShareContext& ctx) {
        return validate(fresh, chain, ctx, hash_nonce(fresh, chain));
    }
    // The same with the nonce's hash_nonce() computed beforehand.
    [[nodiscard]] std::optional<ShareSubmission> validate(const FreshNonce& fresh, const DispatchChain& chain,
                                                          ShareContext& ctx,
                                                          const brovand_stratum::work::TargetCheck& check);
    // Pushes the gathered entries to their ring, oldest first, under one
    // lock. Called at the end of each chain's pass and before anything that
    // may wait, so the API lists a pass's rejects once the pass is done.
    void flush_local_rejects();
    // The share channel took the share.
    void on_accepted(const FreshNonce& fresh, const DispatchChain& chain, const ShareSubmission& share,
                     DispatcherCounters& counters);
    // The share channel is closed: the share is dropped.
    static void on_closed();

    [[nodiscard]] bool first_share_logged() const noexcept { return m_first_share_logged; }
    [[nodiscard]] std::uint8_t bm1398_reject_logs() const noexcept { return m_bm1398_reject_logs; }
    [[nodiscard]] std::uint8_t bm1387_reject_logs() const noexcept { return m_bm1387_reject_logs; }
    [[nodiscard]] bool rolled_version_warned() const noexcept { return m_rolled_version_warned; }

private:
    // `k` is the nonce's midstate.
    void legacy_reject(const FreshNonce& fresh, const DispatchChain& chain, const DispatchedWork& work, std::size_t k,
                       const Bytes32& hash_be, ShareContext& ctx);
    // The nonce misses the ticket target: a hardware error of its chip.
    void hardware_error(const FreshNonce& fresh, const DispatchChain& chain, const DispatchedWork& work,
                        const Bytes32& hash_be, ShareContext& ctx);
    // Counts the nonce as work of the ticket difficulty.
    static void count_work(const FreshNonce& fresh, const DispatchChain& chain, ShareContext& ctx);
    void push_local_reject(const FreshNonce& fresh, const DispatchChain& chain, const DispatchedWork& work,
                           const Bytes32& hash_be, const Bytes32& target, std::uint8_t reason, std::uint64_t seq,
                           ShareContext& ctx);
    void bm1398_reject(const FreshNonce& fresh, const DispatchChain& chain, const DispatchedWork& work, std::size_t k,
                       const Bytes32& hash_be, ShareContext& ctx);

    bool m_first_share_logged = false;
    std::uint8_t m_bm1398_reject_logs = 0;
    std::uint8_t m_bm1387_reject_logs = 0;
    bool m_rolled_version_warned = false;
    // Entries this validator pushed to the local-reject ring.
    std::uint64_t m_local_reject_seq = 0;
    // Entries gathered for m_pending_ring, not yet pushed.
    std::array<brovand_api_types::share_validation::LocalRejectEntry, LOCAL_REJECT_BATCH> m_pending{};
    std::size_t m_pending_count = 0;
    brovand_api_types::share_validation::SharedLocalRejectRing* m_pending_ring = nullptr;
};

}  // namespace brovand::work_dispatcher
