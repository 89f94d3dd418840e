#pragma once
// One cgminer API request from text to reply: parsing (JSON object or
// `command|parameter`), the LAN write gate, '+' batches and dispatch to the
// classic commands or the LuxOS-style router.

#include <brovand_common/runtime.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::cgminer {

struct CgminerRequest {
    std::string command;
    std::optional<std::string> parameter;

    friend bool operator==(const CgminerRequest&, const CgminerRequest&) = default;
};

// The connecting peer: a numeric IPv4 or IPv6 address and its port.
struct Peer {
    std::string address;
    std::uint16_t port = 0;
};

// Loopback is 127.0.0.0/8 and ::1 (an IPv4-mapped 127.x counts too).
[[nodiscard]] bool is_loopback_peer(const Peer& peer);

// The request text after trimming and dropping trailing NULs; nothing when a
// JSON object carries no string "command".
[[nodiscard]] std::optional<CgminerRequest> parse_request(std::string_view text);

// The 13 classic names served by execute_command.
[[nodiscard]] bool is_cgminer_command(std::string_view name);
[[nodiscard]] bool is_mutating_command(std::string_view name);
[[nodiscard]] bool luxos_command_writes(std::string_view name);
[[nodiscard]] bool is_luxos_command(std::string_view name);
[[nodiscard]] bool is_known_command(std::string_view name);

// Nothing without a '+'; otherwise the trimmed pieces, empty ones kept.
[[nodiscard]] std::optional<std::vector<std::string>> split_batch(std::string_view command);

// The reply's bytes to a request that is answered without waiting for
// anything (the summary, which changes nothing, so no access rule stands in
// its way); nothing for every other request.
[[nodiscard]] std::optional<std::string> immediate_reply(const std::optional<CgminerRequest>& request,
                                                         const AppState& state);

// The reply's bytes to one request, or nothing (the connection closes
// without one).
[[nodiscard]] brovand_common::runtime::Task<std::optional<std::string>> process_request(
    std::string text, Peer peer, std::shared_ptr<AppState> state);

[[nodiscard]] brovand_common::runtime::Task<nlohmann::json> dispatch_command(std::string command,
                                                                             std::optional<std::string> parameter,
                                                                             std::shared_ptr<AppState> state);

// The classic commands; `command` must be one of the 13.
[[nodiscard]] nlohmann::json execute_command(std::string_view command, const std::optional<std::string>& parameter,
                                             const AppState& state);

}  // namespace brovand_api::cgminer
