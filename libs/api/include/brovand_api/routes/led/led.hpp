#pragma once
// The LED routes: the [led] section of the configuration file, and the LED
// engine's patterns, locate sequences and status while the daemon runs.

#include <brovand_api/http/types.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/led.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::rest {

// The body of POST /api/led/config: each key optional, an absent or null
// one leaves the file's value as it is.
struct LedConfigUpdateRequest {
    std::optional<bool> enabled;
    std::optional<std::uint16_t> heartbeat_on_ms;
    std::optional<std::uint16_t> heartbeat_off_ms;
    std::optional<std::string> locate_pattern;
    std::optional<std::uint8_t> locate_duration_s;
    std::optional<bool> flash_on_accepted_share;
    std::optional<bool> flash_on_rejected_share;
    std::optional<bool> night_mode_disable;
    std::optional<bool> celebration_on_lucky_share;
    std::optional<bool> chain_status_blink_codes;
};

// Sets the request's keys in [led] of the file at `path` (the other keys and
// sections stay) under the configuration-file lock, and replaces the file
// whole. The error is the failing step's own text: the read's, the TOML
// reader's, "[led] is not a TOML table", the writer's or the write's; on
// any error the file is unchanged.
[[nodiscard]] std::expected<void, std::string> save_led_config(const brovand_common::fs::Root& root,
                                                              std::string_view path,
                                                              const LedConfigUpdateRequest& request);

// The background pattern a POST /api/led/pattern name selects (compared
// lower-cased, no trimming, aliases such as "idle" and "off" included).
[[nodiscard]] std::optional<brovand_hal::led::LedPattern> parse_led_pattern_name(std::string_view name);

// The locate sequence's length in seconds as GET /api/led/patterns shows
// it: the frame total in ms, as a 32-bit float, divided by 1000.
[[nodiscard]] float locate_duration_s(const brovand_hal::led::LocatePattern& pattern);

// GET and POST /api/led/config, GET /api/led/patterns, POST /api/led/pattern,
// /api/led/locate and /api/led/locate/stop, GET /api/led/status.
[[nodiscard]] http::RouteList led_routes();

}  // namespace brovand_api::rest
