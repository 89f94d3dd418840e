#pragma once
// The LuxOS-style command set of the cgminer API: the session commands, the
// write-session check and the command handlers.

#include <brovand_common/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::cgminer_luxos {

struct LuxosArgs {
    std::optional<std::string> session_id;
    std::vector<std::string> arguments;

    friend bool operator==(const LuxosArgs&, const LuxosArgs&) = default;
};

// Split at every ',' with each piece trimmed; the first piece is the session
// id (absent when empty), the rest the arguments, empty ones kept.
[[nodiscard]] LuxosArgs split_luxos_parameter(const std::optional<std::string>& parameter);

// The whole reply to one of the 29 LuxOS command names.
[[nodiscard]] brovand_common::runtime::Task<nlohmann::json> handle_luxos_command(std::string command,
                                                                                 std::optional<std::string> parameter,
                                                                                 std::shared_ptr<AppState> state);

}  // namespace brovand_api::cgminer_luxos
