#pragma once
// GetAddress presence probes of a BM1362 chain: how many distinct chips
// answer a broadcast read of register 0. The one-line summary text is what
// every caller logs, and the counts are parsed back out of it by key.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::s19j_hybrid_mining {

struct PresenceSummary {
    std::string summary;
    std::uint32_t unique_chips = 0;
};

// "count=.. chipid_like=.. unique_chip_addrs=.. duplicate_chipid=.. nonce_like=.. other=.. malformed=..
// chip_preview=.. first=[..]".
[[nodiscard]] std::string summarize_presence_frames(std::span<const std::vector<std::uint8_t>> bodies);
// The replies of `window_ms`, summarised; "read_error=..." when reading fails.
[[nodiscard]] std::string read_presence_frames(brovand_hal::serial_chain::SerialChainBackend& chain,
                                               std::uint64_t window_ms);
// The decimal after the first whitespace token starting with `key`; 0 when
// absent or malformed.
[[nodiscard]] std::uint32_t summary_field_u32(std::string_view summary, std::string_view key);
[[nodiscard]] std::uint32_t parse_unique_chip_addrs(std::string_view summary);
// The authoritative probe: old replies discarded, GetAddress sent and
// drained, 300 ms of replies. A read failure is a summary, not an error.
[[nodiscard]] brovand_hal::HalResult<PresenceSummary> probe_chip_presence(
    brovand_hal::serial_chain::SerialChainBackend& chain);
// The snapshot probe: send, 250 ms of replies (waiting ones counted too).
[[nodiscard]] std::string check_chip_presence(brovand_hal::serial_chain::SerialChainBackend& chain);
// With BROVA_AM2_VERIFY_PRESENCE_AFTER_EACH_PHASE on, probes and logs the
// counts under `phase`; never fails.
void verify_presence_after_phase(brovand_hal::serial_chain::SerialChainBackend& chain, std::string_view phase);

}  // namespace brovand::s19j_hybrid_mining
