#pragma once
// GET "/api/system/health": the daemon, the bosminer beside it, the rail
// checklist and next recovery step of the proxy and hybrid modes, the
// scrape state, the hardware watchdog as sysfs reports it, and the board
// fingerprint. Read-only; always 200.

#include <brovand_api/http/types.hpp>
#include <brovand_api/miner_state.hpp>
#include <brovand_api/routes/diagnostics/handoff.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_api::rest {

inline constexpr std::string_view WATCHDOG_SYSFS_DIR = "/sys/class/watchdog/watchdog0";

// brovand_common::fs::read_trimmed_nonempty as a decimal u64 with an
// optional "+"; none for a sign "-", any other character or an overflow.
[[nodiscard]] std::optional<std::uint64_t> read_sysfs_u64(const brovand_common::fs::Root& root,
                                                          std::string_view path);

// The "watchdog" block: unavailable when the directory cannot be stat'ed,
// else every attribute (null when its file does not read).
[[nodiscard]] nlohmann::json watchdog_block(const brovand_common::fs::Root& root);

struct SystemHealthInputs {
    MinerState runtime;
    BosminerSnapshot bosminer;
    BoardIdentity identity;
    // The API's first start, ms since the epoch (0: not started), and now.
    std::uint64_t api_started_ms = 0;
    std::uint64_t now_ms = 0;
    std::uint32_t pid = 0;
};

// `watchdog` is the block watchdog_block built.
[[nodiscard]] nlohmann::json system_health_document(const SystemHealthInputs& inputs, nlohmann::json watchdog);

[[nodiscard]] http::Response system_health(http::Request request,
                                                                           std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
