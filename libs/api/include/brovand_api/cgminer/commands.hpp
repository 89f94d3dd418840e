#pragma once
// The classic cgminer commands, each building its reply from copies of the
// shared records taken under their locks.

#include <brovand_api/share_history.hpp>
#include <brovand_api_types/hardware_info.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::cgminer {

// A JSON array of the texts, in order.
[[nodiscard]] nlohmann::json json_string_array(const std::vector<std::string>& texts);

// The state's hardware identity, or the placeholder detection starts from
// while none has been resolved.
[[nodiscard]] brovand_api_types::hardware_info::HardwareInfo hardware_info_or_unknown(const AppState& state);

// The largest finite, positive achieved difficulty of an "accepted" or
// "lucky" share (any letter case); 0.0 when there is none.
[[nodiscard]] double best_share(const std::vector<share_history::ShareHistoryEntry>& history);

// The hardware model name fleet tools classify by: the chip family's model,
// else the model override, else "Antminer (<chip type>)".
[[nodiscard]] std::string model_text(const brovand_api_types::hardware_info::HardwareInfo& info);

// The summary reply's bytes as they go on the wire; summary_reply is the
// same reply as a JSON value.
[[nodiscard]] std::string summary_text(const AppState& state);
[[nodiscard]] nlohmann::json summary_reply(const AppState& state);
[[nodiscard]] nlohmann::json pools_reply(const AppState& state);
[[nodiscard]] nlohmann::json devs_reply(const AppState& state);
[[nodiscard]] nlohmann::json devdetails_reply(const AppState& state);
[[nodiscard]] nlohmann::json stats_reply(const AppState& state);
[[nodiscard]] nlohmann::json version_reply(const AppState& state);
[[nodiscard]] nlohmann::json config_reply(const AppState& state);
[[nodiscard]] nlohmann::json coin_reply(const AppState& state);
[[nodiscard]] nlohmann::json asccount_reply(const AppState& state);
[[nodiscard]] nlohmann::json check_reply(const AppState& state, const std::optional<std::string>& parameter);
[[nodiscard]] nlohmann::json notify_reply(const AppState& state);
[[nodiscard]] nlohmann::json restart_reply(const AppState& state);
[[nodiscard]] nlohmann::json quit_reply(const AppState& state);

}  // namespace brovand_api::cgminer
