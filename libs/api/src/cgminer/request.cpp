/*
 * Turns the text of one request into the text of its reply. process_request parses the text, lets
 * immediate_reply answer what needs no JSON tree, and sends the rest through reply_tree, which
 * applies the peer and batch rules and then calls dispatch_command for each name. The two name
 * tables drive both the refusals and the choice of handler. dispatch_command itself checks no
 * permission, so a request from a peer has to pass reply_tree first. The handlers share one
 * AppState, held by shared_ptr across every wait.
 */
#include <brovand_api/cgminer/request.hpp>

#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>
#include <brovand_api/cgminer_luxos/rest_reuse.hpp>
#include <brovand_api/cgminer_luxos/router.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/cgminer_commands.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>

namespace brovand_api::cgminer {

namespace {

constexpr std::array<std::string_view, 13> CGMINER_COMMANDS = {
    "version", "summary", "pools", "devs", "devdetails", "stats", "config",
    "coin",    "asccount", "check", "notify", "restart", "quit"};

// The LuxOS names this server answers, with whether they change the unit.
// Whether one takes a session comes from the command descriptors.
struct LuxosName {
    std::string_view name;
    // Decides the refusals through is_mutating_command. luxos_command_writes reads it only for a
    // name that has no command descriptor.
    bool mutating;
};
// The extent has to match the rows. One too many would leave a last entry with an empty name,
// which luxos_entry would then find for an empty command.
constexpr std::array<LuxosName, 29> LUXOS_COMMANDS = {{
    {"logon", false},        {"logoff", false},        {"session", false},       {"kill", false},
    {"events", false},       {"limits", false},        {"metrics", false},       {"systemaudit", false},
    {"healthchipget", false}, {"addpool", true},       {"curtail", true},        {"switchpool", true},
    {"enablepool", true},    {"disablepool", true},    {"removepool", true},     {"fanset", true},
    {"ledset", true},        {"netset", true},         {"psuset", true},         {"atmset", true},
    {"tempctrlset", true},   {"profileset", true},     {"profilenew", true},     {"profilerem", true},
    {"autotunerset", true},  {"powertargetset", true}, {"frequencyset", true},   {"voltageset", true},
    {"immersionswitch", true},
}};

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid; null means the name is not in it.
const LuxosName* luxos_entry(std::string_view name) {
    for (const LuxosName& entry : LUXOS_COMMANDS) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::string_view strip_trailing_nuls(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

// `lan_gate`: the names a peer that may not write is refused as well. Its
// write session would serve no command it may send, and holding the one
// session there is would lock the unit's own tools out for its lifetime.
std::optional<std::string> first_refused(const std::vector<std::string>& names, bool lan_gate) {
    // Returns the first offender in request order, because the refusal quotes that name to the
    // client.
    for (const std::string& name : names) {
        // kill and logon are not marked mutating in the table, so the LAN gate has to name them
        // itself.
        if (is_mutating_command(name) || (lan_gate && (name == "kill" || name == "logon"))) return name;
    }
    return std::nullopt;
}

// The form fleet tools send, {"command":"..."} with an optional string
// "parameter", each printable ASCII with nothing to unescape: read without a
// JSON tree, with the result the parse would give. Anything else is left to
// the parse.
std::optional<CgminerRequest> plain_object_request(std::string_view text) {
    constexpr std::string_view COMMAND = R"({"command":")";
    constexpr std::string_view PARAMETER = R"(","parameter":")";
    constexpr std::string_view END = R"("})";
    // The length test keeps prefix and suffix from sharing a quote. The 13 characters
    // {"command":"} pass both other tests, but 13 - 12 - 2 would wrap below zero in the substr
    // further down; the shortest text accepted is the 14 characters with an empty command.
    if (text.size() < COMMAND.size() + END.size() || !text.starts_with(COMMAND) || !text.ends_with(END)) {
        return std::nullopt;
    }
    const auto plain = [](std::string_view s) {
        // Bytes above 0x7e fail whether char is signed or not: as negative values they miss the
        // lower bound, as positive ones the upper.
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    };
    const std::string_view inner = text.substr(COMMAND.size(), text.size() - COMMAND.size() - END.size());
    // For {"command":"check","parameter":"0"} the inner text is check","parameter":"0 and the
    // split falls at 5. Without a parameter the split is npos, and substr then takes the whole
    // inner text as the command.
    const std::size_t split = inner.find(PARAMETER);
    const std::string_view command = inner.substr(0, split);
    // A quote left in the command means another key or another layout, which only the JSON parse
    // can read.
    if (!plain(command)) return std::nullopt;
    if (split == std::string_view::npos) return CgminerRequest{std::string(command), std::nullopt};
    const std::string_view parameter = inner.substr(split + PARAMETER.size());
    if (!plain(parameter)) return std::nullopt;
    return CgminerRequest{std::string(command), std::string(parameter)};
}

}  // namespace

bool is_loopback_peer(const Peer& peer) {
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(peer.address, ec);
    // An address that does not parse counts as remote, so the LAN gate applies to it.
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
    return v6.is_loopback();
}

// Gives nothing only for valid JSON without a string "command". Text that opens with a brace but
// does not parse falls through to the plain form and becomes a command name as it stands.
std::optional<CgminerRequest> parse_request(std::string_view text) {
    // The NULs have to go before the forms are tried: a trailing one would hide the closing brace
    // from plain_object_request and keep a bare name from matching the tables.
    const std::string_view normalised = strip_trailing_nuls(brovand_common::text::trim(text));
    if (std::optional<CgminerRequest> plain = plain_object_request(normalised)) return plain;
    if (!normalised.empty() && normalised.front() == '{') {
        nlohmann::json parsed = nlohmann::json::parse(normalised, nullptr, false);
        if (!parsed.is_discarded()) {
            if (!parsed.is_object()) return std::nullopt;
            auto command = parsed.find("command");
            if (command == parsed.end() || !command->is_string()) return std::nullopt;
            CgminerRequest request{command->get<std::string>(), std::nullopt};
            auto parameter = parsed.find("parameter");
            // A parameter of another type is dropped: with "parameter":1 the command runs as if
            // none had been sent.
            if (parameter != parsed.end() && parameter->is_string()) request.parameter = parameter->get<std::string>();
            return request;
        }
    }
    // Only the first bar splits, so check|a|b gives the parameter a|b. A bar at the end gives an
    // empty parameter, which is not the same as none.
    const std::size_t bar = normalised.find('|');
    if (bar == std::string_view::npos) return CgminerRequest{std::string(normalised), std::nullopt};
    return CgminerRequest{std::string(normalised.substr(0, bar)), std::string(normalised.substr(bar + 1))};
}

bool is_cgminer_command(std::string_view name) {
    return std::find(CGMINER_COMMANDS.begin(), CGMINER_COMMANDS.end(), name) != CGMINER_COMMANDS.end();
}

bool is_mutating_command(std::string_view name) {
    // These two change the unit but stand in CGMINER_COMMANDS, which carries no flag.
    if (name == "restart" || name == "quit") return true;
    const LuxosName* entry = luxos_entry(name);
    return entry != nullptr && entry->mutating;
}

bool luxos_command_writes(std::string_view name) {
    const LuxosName* entry = luxos_entry(name);
    if (entry == nullptr) return false;
    // frequencyset and voltageset lie outside the catalogued vocabulary; like
    // every other command that changes the unit they take a session.
    const std::optional<brovand_api_types::CgminerCommandDescriptor> d =
        brovand_api_types::find_cgminer_command(name);
    return d ? d->requires_session : entry->mutating;
}

bool is_luxos_command(std::string_view name) { return luxos_entry(name) != nullptr; }

bool is_known_command(std::string_view name) { return is_cgminer_command(name) || is_luxos_command(name); }

// Nothing means a single command, not an error. Empty pieces are kept: summary+ gives "summary"
// and an empty name, which is later answered as an invalid command.
std::optional<std::vector<std::string>> split_batch(std::string_view command) {
    if (command.find('+') == std::string_view::npos) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        const std::size_t plus = command.find('+');
        names.emplace_back(brovand_common::text::trim(command.substr(0, plus)));
        if (plus == std::string_view::npos) break;
        command.remove_prefix(plus + 1);
    }
    return names;
}

// Expects a name from CGMINER_COMMANDS. Whatever matches no branch ends in quit_reply, so a name
// added to that table needs its branch here as well.
nlohmann::json execute_command(std::string_view command, const std::optional<std::string>& parameter,
                               const AppState& state) {
    if (command == "version") return version_reply(state);
    if (command == "summary") return summary_reply(state);
    if (command == "pools") return pools_reply(state);
    if (command == "devs") return devs_reply(state);
    if (command == "devdetails") return devdetails_reply(state);
    if (command == "stats") return stats_reply(state);
    if (command == "config") return config_reply(state);
    if (command == "coin") return coin_reply(state);
    if (command == "asccount") return asccount_reply(state);
    if (command == "check") return check_reply(state, parameter);
    if (command == "notify") return notify_reply(state);
    if (command == "restart") return restart_reply(state);
    return quit_reply(state);
}

brovand_common::runtime::Task<nlohmann::json> dispatch_command(std::string command,
                                                               std::optional<std::string> parameter,
                                                               std::shared_ptr<AppState> state) {
    // Has to come before the is_cgminer_command test, which accepts pools too and would read the
    // file on this worker.
    if (command == "pools") {
        // The pools answer re-reads the configuration file: off the async
        // workers, like every other file read of the API.
        auto job = [state] { return pools_reply(*state); };
        auto joined = co_await brovand_common::runtime::run_blocking(std::move(job));
        if (joined) co_return std::move(*joined);
        co_return status_reply(*state, 28, "pools: reading the configuration failed");
    }
    if (is_cgminer_command(command)) co_return execute_command(command, parameter, *state);
    if (is_luxos_command(command)) {
        auto routed = cgminer_luxos::handle_luxos_command(std::move(command), std::move(parameter), state);
        co_return co_await std::move(routed);
    }
    co_return status_reply(*state, 14, "Invalid command: " + command);
}

namespace {

brovand_common::runtime::Task<std::optional<nlohmann::json>> reply_tree(std::optional<CgminerRequest> request, Peer peer,
                                                                        std::shared_ptr<AppState> state) {
    // A client that sent something gets told what was wrong with it rather
    // than a silent close.
    if (!request) co_return status_reply(*state, 14, "Invalid request: a JSON request needs a string \"command\"");
    const std::optional<std::vector<std::string>> batch = split_batch(request->command);

    // Comes before the batch rules and looks at every name, so one refused name stops the whole
    // batch before any of it has run.
    if (!is_loopback_peer(peer) && !state->settings.cgminer_lan_writes) {
        const std::vector<std::string> names = batch ? *batch : std::vector<std::string>{request->command};
        if (std::optional<std::string> refused = first_refused(names, true)) {
            co_return status_reply(*state, 45,
                                   "access denied: LAN writes disabled \u2014 '" + *refused +
                                       "' is a mutating/control command and the peer is not loopback. Enable [api] "
                                       "cgminer_lan_writes=true on a trusted LAN, or issue control commands from the "
                                       "device itself.");
        }
    }
    if (!batch) {
        auto single = dispatch_command(std::move(request->command), std::move(request->parameter), state);
        co_return co_await std::move(single);
    }
    // Even an empty parameter counts, so summary+devs| is refused.
    if (request->parameter) co_return status_reply(*state, 14, "Only parameterless commands can be batched with '+'");
    if (std::optional<std::string> refused = first_refused(*batch, false)) {
        co_return status_reply(
            *state, 14, "'" + *refused + "' is a mutating command and cannot be batched with '+' (batches are read-only)");
    }
    // Sorted by name, which sets the merge order below: for summary+devs the devs reply is merged
    // first. A name given twice runs twice, and its later reply replaces the earlier.
    std::map<std::string, nlohmann::json> replies;
    for (const std::string& name : *batch) {
        auto member = dispatch_command(name, std::nullopt, state);
        nlohmann::json reply = co_await std::move(member);
        replies[name] = std::move(reply);
    }
    nlohmann::json merged = nlohmann::json::object();
    for (auto& [name, reply] : replies) {
        if (!reply.is_object()) continue;
        for (auto& [key, value] : reply.items()) {
            // Each reply's own STATUS and id are left out, since the batch gets one envelope of
            // its own. When two replies share another key, the name later in the alphabet wins.
            if (key != "STATUS" && key != "id") merged[key] = value;
        }
    }
    co_return cgminer_luxos::luxos_reply(merged, cgminer_luxos::status_success_with_description(*state, 22, "Batch"));
}

}  // namespace

// A command answered here skips the checks in reply_tree, so it has to be one that first_refused
// lets through. The listener also calls this while accepting connections, so it must not wait for
// anything.
std::optional<std::string> immediate_reply(const std::optional<CgminerRequest>& request, const AppState& state) {
    // The reply fleet tools poll most is written without a JSON tree.
    if (request && request->command == "summary") return summary_text(state);
    return std::nullopt;
}

// Text and peer are taken by value because the coroutine may outlive the caller's copies. A result
// of nothing makes the connection close without a reply.
brovand_common::runtime::Task<std::optional<std::string>> process_request(std::string text, Peer peer,
                                                                           std::shared_ptr<AppState> state) {
    std::optional<CgminerRequest> request = parse_request(text);
    // Has to run before the request is moved into reply_tree.
    if (std::optional<std::string> reply = immediate_reply(request, *state)) co_return std::move(*reply);
    auto replying = reply_tree(std::move(request), std::move(peer), state);
    std::optional<nlohmann::json> reply = co_await std::move(replying);
    if (!reply) co_return std::nullopt;
    co_return brovand_common::json::to_string(*reply);
}

}  // namespace brovand_api::cgminer
