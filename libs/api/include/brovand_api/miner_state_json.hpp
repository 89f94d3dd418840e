#pragma once
// The JSON forms of the runtime state's records, as the status answers and
// the live "stats" message show them. Keys come in a fixed order; a float
// that is not finite is written as null.

#include <brovand_api/miner_state.hpp>
#include <brovand_common/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api {

// The pool as a status answer shows it: `url`, `status`, `difficulty` and
// `last_share_s` always, every other member only when present. Callers put
// display forms (redacted URLs, masked workers, the last share's age) in
// before writing.
struct PoolView {
    std::string url;
    std::string status;
    double difficulty = 0.0;
    std::uint64_t last_share_s = 0;
    std::optional<std::string> protocol;
    std::optional<bool> encrypted;
    std::optional<bool> donating;
    std::optional<std::string> donation_active_url;
    std::optional<std::string> donation_active_worker;
    std::optional<std::uint32_t> donation_pool_index;
    std::optional<ShareEfficiency> share_efficiency;
    std::optional<bool> auto_fallback_active;
    std::optional<std::uint64_t> auto_retry_sv2_after_s;
    std::optional<std::string> auto_fallback_reason;
    std::optional<PoolFailoverStatus> failover;
    std::optional<Sv2SessionInfo> sv2_session;

    friend bool operator==(const PoolView&, const PoolView&) = default;
};

// Every member of the pool state that the view carries, copied as stored
// (`last_share_s` is the stored Unix time).
[[nodiscard]] PoolView pool_view(const PoolState& pool);

// {"id", "chips", "frequency_mhz", "voltage_mv", "temp_c", "temp_source",
//  "hashrate_ghs", "errors", "status"}; absent temperature and source as null.
void write_json(brovand_common::json::Writer& w, const ChainState& chain);
// An array of chain objects.
void write_json(brovand_common::json::Writer& w, const std::vector<ChainState>& chains);
// {"pwm", "rpm"} and "per_fan" only when the list is not empty; each fan
// {"id", "rpm", "pwm_percent"}.
void write_json(brovand_common::json::Writer& w, const FanState& fans);
void write_json(brovand_common::json::Writer& w, const PoolView& pool);
void write_json(brovand_common::json::Writer& w, const ShareEfficiency& efficiency);
void write_json(brovand_common::json::Writer& w, const PowerCapState& cap);

}  // namespace brovand_api
