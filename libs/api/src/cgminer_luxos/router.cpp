#include <brovand_api/cgminer_luxos/router.hpp>

#include <brovand_api/cgminer/request.hpp>
#include <brovand_api/cgminer_luxos/commands.hpp>
#include <brovand_api/cgminer_luxos/rest_reuse.hpp>
#include <brovand_api/cgminer_luxos/session.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/text.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::cgminer_luxos {

namespace {

SessionStore::ClockRef clock_of(const AppState& state) { return state.clock.get(); }

nlohmann::json session_command(const std::string& command, const std::optional<std::string>& parameter,
                               const AppState& state) {
    SessionStore& store = *state.luxos_sessions;
    if (command == "logon") {
        std::optional<std::string> id = store.create_session(clock_of(state));
        if (!id) return status_error(state, 45, "A session is already active (single-session mutex). logoff/kill it first.");
        nlohmann::json section = {{"SESSION", nlohmann::json::array({{{"Session", 0}, {"SessionID", *id}}})}};
        return luxos_reply(section, status_success(state, 22, "Session created"));
    }
    if (command == "logoff") {
        const LuxosArgs args = split_luxos_parameter(parameter);
        if (!store.end_session(clock_of(state), args.session_id, true)) {
            return status_error(state, 15, "logoff: no matching active session for the supplied SessionID");
        }
        return luxos_reply(nlohmann::json::object(), status_success(state, 22, "Session ended"));
    }
    if (command == "session") {
        const SessionStatus status = store.session_status(clock_of(state));
        nlohmann::json entry = {{"AgeSeconds", status.age_s}, {"Session", status.active ? 1 : 0}, {"SessionID", ""}};
        nlohmann::json section = {{"SESSION", nlohmann::json::array({std::move(entry)})}};
        return luxos_reply(section,
                           status_success(state, 22, status.active ? "Session active" : "No active session"));
    }
    // kill: ends the live session whatever id it carries.
    const bool killed = store.end_session(clock_of(state), split_luxos_parameter(parameter).session_id, false);
    return luxos_reply(nlohmann::json{{"KILLED", killed}},
                       status_success(state, 22, killed ? "Active session force-terminated" : "No session to terminate"));
}

std::optional<nlohmann::json> session_refusal(const std::string& command, SessionCheck check, const AppState& state) {
    switch (check) {
        case SessionCheck::Granted:
            return std::nullopt;
        case SessionCheck::NoSession:
            return status_error(state, 15,
                                command + ": no active session. logon first; pass SessionID as the first comma parameter.");
        case SessionCheck::IdMissing:
            return status_error(
                state, 15,
                command + ": SessionID required as the first comma parameter (LuxOS contract: <sid>,<args...>).");
        case SessionCheck::IdMismatch:
            return status_error(state, 45, command + ": supplied SessionID does not match the active session.");
    }
    return std::nullopt;
}

std::optional<nlohmann::json> fixed_refusal(const std::string& command, const LuxosArgs& args,
                                            const AppState& state) {
    if (command == "switchpool" || command == "enablepool" || command == "disablepool" || command == "removepool") {
        return status_error(state, 15,
                            command + ": per-index pool " + command +
                                " is not supported on BROVA_OS \u2014 use `addpool <sid>,<url>,<user>,<pass>` "
                                "(rewrites the pool set) or the REST /api/pools surface.");
    }
    if (command == "profilerem") {
        if (args.arguments.empty()) return status_error(state, 28, "profilerem: expected <sid>,<profile_name>");
        return status_error(state, 15,
                            "profilerem('" + args.arguments.front() +
                                "'): profile deletion is not exposed on the cgminer surface \u2014 manage profiles via "
                                "/api/profiles.");
    }
    if (command == "psuset") {
        return status_error(state, 15,
                            "psuset: PSU is configured via /api/config/psu-override on BROVA_OS (PSU I2C probe is "
                            "disabled by design). Not exposed on the cgminer surface.");
    }
    if (command == "immersionswitch") {
        return status_error(state, 15, "immersionswitch: immersion mode is not a BROVA_OS feature.");
    }
    return std::nullopt;
}

}  // namespace

LuxosArgs split_luxos_parameter(const std::optional<std::string>& parameter) {
    LuxosArgs args;
    if (!parameter) return args;
    std::string_view rest = *parameter;
    bool first = true;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string piece(brovand_common::text::trim(rest.substr(0, comma)));
        if (first) {
            if (!piece.empty()) args.session_id = piece;
            first = false;
        } else {
            args.arguments.push_back(piece);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return args;
}

brovand_common::runtime::Task<nlohmann::json> handle_luxos_command(std::string command,
                                                                   std::optional<std::string> parameter,
                                                                   std::shared_ptr<AppState> state) {
    if (command == "kill" || command == "logon" || command == "logoff" || command == "session") {
        co_return session_command(command, parameter, *state);
    }
    const LuxosArgs args = split_luxos_parameter(parameter);
    if (cgminer::luxos_command_writes(command)) {
        const SessionCheck check = state->luxos_sessions->verify_session(
            clock_of(*state), args.session_id ? std::optional<std::string_view>(*args.session_id) : std::nullopt);
        if (auto refusal = session_refusal(command, check, *state)) co_return std::move(*refusal);
    }
    if (auto refusal = fixed_refusal(command, args, *state)) co_return std::move(*refusal);
    if (command == "metrics") co_return metrics_reply(*state);
    if (command == "events") co_return events_reply(*state);
    if (command == "limits") co_return limits_reply(*state);
    if (command == "systemaudit") co_return systemaudit_reply(*state);
    if (command == "healthchipget") co_return healthchip_reply(*state);
    Args arguments = args.arguments;
    std::optional<Task<nlohmann::json>> handler;
    if (command == "fanset") handler = handle_fanset(std::move(arguments), state);
    if (command == "ledset") handler = handle_ledset(std::move(arguments), state);
    if (command == "netset") handler = handle_netset(std::move(arguments), state);
    if (command == "tempctrlset") handler = handle_tempctrlset(std::move(arguments), state);
    if (command == "frequencyset") handler = handle_config_value(command, "frequency_mhz", std::move(arguments), state);
    if (command == "voltageset") handler = handle_config_value(command, "voltage_mv", std::move(arguments), state);
    if (command == "profileset") handler = handle_profileset(std::move(arguments), state);
    if (command == "profilenew") handler = handle_profilenew(std::move(arguments), state);
    if (command == "autotunerset" || command == "atmset") handler = handle_autotunerset(std::move(arguments), state);
    if (command == "powertargetset") handler = handle_powertargetset(std::move(arguments), state);
    if (command == "addpool") handler = handle_addpool(std::move(arguments), state);
    if (command == "curtail") handler = handle_curtail(std::move(arguments), state);
    if (handler) co_return co_await std::move(*handler);
    co_return status_error(*state, 14, "Unhandled LuxOS command: " + command);
}

}  // namespace brovand_api::cgminer_luxos
