#pragma once
// The dashboard's fan, LED-locate and sleep/wake actions as in-process
// handlers, shared by the REST routes and the cgminer-compatible commands
// (which wrap the answer in their own form). led_locate is the LED routes'
// own (brovand_api/routes/led/led.hpp).

#include <brovand_api/http/types.hpp>
#include <brovand_common/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::rest {

// POST /api/fan with its JSON body (any JSON value; only an object gives
// items): the power-control gate, the mode's safety window, the write and
// its read-back, the log event and the audit entry.
[[nodiscard]] brovand_common::runtime::Task<http::Response> fan_control(std::shared_ptr<AppState> state,
                                                                        nlohmann::json body);
// POST /api/led/locate with an optional pattern (defined with the LED routes).
[[nodiscard]] http::Response led_locate(const std::shared_ptr<AppState>& state, std::optional<std::string> pattern);
// The answer to a sleep or wake once the mining has begun to stop.
inline constexpr std::string_view CURTAILMENT_REFUSED_STOPPING =
    "Sleep and wake refused: the daemon is stopping and powers the hash boards down itself";
// The start of the answer to a sleep or wake while a protective stop (a
// thermal emergency, a fan failure, a lost supply) holds the boards off; the
// stop's reason follows.
inline constexpr std::string_view CURTAILMENT_REFUSED_PROTECTIVE_STOP =
    "Sleep and wake refused while a protective stop holds the hash boards off: ";

// The start of the answer to a wake while the off-grid controller holds the
// boards asleep (its deep sleep or a sensor it cannot read); its state and
// message follow.
inline constexpr std::string_view WAKE_REFUSED_OFFGRID =
    "Wake refused: the off-grid controller keeps the hash boards asleep (";

// POST /api/action/sleep and /api/action/wake: the power-control gate, the
// support check, then the forward move of the curtailment state under its
// lock (202), "already" (200), a refused reversal, a stopping unit or a
// protective stop (409).
// Must not be awaited while holding the curtailment lock.
[[nodiscard]] brovand_common::runtime::Task<http::Response> request_sleep(std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> request_wake(std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
