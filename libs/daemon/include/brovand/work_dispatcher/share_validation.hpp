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

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brovand_api_types::share_validation {
struct SharedLocalRejectRing;
}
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

// What validation reads and writes of the dispatcher's state.
struct ShareContext {
    DispatcherCounters& counters;
    // Local rejects for the API; none when not kept.
    brovand_api_types::share_validation::SharedLocalRejectRing* local_rejects = nullptr;
    const brovand_common::clock::Clock& clock;
    Instant started_at;
    std::uint64_t generation = 0;
    std::string_view worker;
};

class ShareValidator {
public:
    // The share to send for `fresh`, or none when the nonce is dropped.
    [[nodiscard]] std::optional<ShareSubmission> validate(const FreshNonce& fresh, const DispatchChain& chain,
                                                          ShareContext& ctx);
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
    void legacy_reject(const FreshNonce& fresh, const DispatchChain& chain, const DispatchedWork& work,
                       std::uint32_t version, const Bytes32& hash_be, ShareContext& ctx);
    void bm1398_reject(const FreshNonce& fresh, const DispatchedWork& work, std::size_t k,
                       const std::optional<std::string>& bits, std::uint32_t version, const BlockHeader& header,
                       const Bytes32& hash_be, ShareContext& ctx);

    bool m_first_share_logged = false;
    std::uint8_t m_bm1398_reject_logs = 0;
    std::uint8_t m_bm1387_reject_logs = 0;
    bool m_rolled_version_warned = false;
};

}  // namespace brovand::work_dispatcher
