#pragma once
// The LuxOS-style command handlers the router calls once the write session
// (where one is needed) was granted. Each yields the whole reply.

#include <brovand_common/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::cgminer_luxos {

using Args = std::vector<std::string>;
using brovand_common::runtime::Task;

// Read-only responders.
[[nodiscard]] nlohmann::json metrics_reply(const AppState& state);
[[nodiscard]] nlohmann::json events_reply(const AppState& state);
[[nodiscard]] nlohmann::json limits_reply(const AppState& state);
[[nodiscard]] nlohmann::json systemaudit_reply(const AppState& state);
[[nodiscard]] nlohmann::json healthchip_reply(const AppState& state);

// Settings through the REST handlers.
[[nodiscard]] Task<nlohmann::json> handle_fanset(Args args, std::shared_ptr<AppState> state);
[[nodiscard]] Task<nlohmann::json> handle_ledset(Args args, std::shared_ptr<AppState> state);
[[nodiscard]] Task<nlohmann::json> handle_netset(Args args, std::shared_ptr<AppState> state);
[[nodiscard]] Task<nlohmann::json> handle_tempctrlset(Args args, std::shared_ptr<AppState> state);
// "frequencyset" with "frequency_mhz", "voltageset" with "voltage_mv".
[[nodiscard]] Task<nlohmann::json> handle_config_value(std::string command, std::string key, Args args,
                                                       std::shared_ptr<AppState> state);
[[nodiscard]] Task<nlohmann::json> handle_profileset(Args args, std::shared_ptr<AppState> state);
[[nodiscard]] Task<nlohmann::json> handle_profilenew(Args args, std::shared_ptr<AppState> state);

// The autotuner's target: "autotunerset"/"atmset" and "powertargetset".
[[nodiscard]] Task<nlohmann::json> handle_autotunerset(Args args, std::shared_ptr<AppState> state);
[[nodiscard]] Task<nlohmann::json> handle_powertargetset(Args args, std::shared_ptr<AppState> state);

[[nodiscard]] Task<nlohmann::json> handle_addpool(Args args, std::shared_ptr<AppState> state);
[[nodiscard]] Task<nlohmann::json> handle_curtail(Args args, std::shared_ptr<AppState> state);

}  // namespace brovand_api::cgminer_luxos
