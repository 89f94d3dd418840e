#include <brovand_api/cgminer_luxos/commands.hpp>

#include "cgminer_luxos/args.hpp"
#include "cgminer_luxos/reuse.hpp"
#include "config/write_gates.hpp"

#include <brovand_api/config/config_update.hpp>
#include <brovand_api/routes/actions/device_actions.hpp>
#include <brovand_api/config/profile_store.hpp>
#include <brovand_common/fs.hpp>

namespace brovand_api::cgminer_luxos {

namespace {

bool is_true_text(std::string_view v) { return v == "1" || v == "on" || v == "yes" || v == "true"; }

std::string temp_key(const std::string& key) {
    if (key == "target") return "target_temp_c";
    if (key == "hot") return "hot_temp_c";
    if (key == "panic" || key == "dangerous") return "dangerous_temp_c";
    return key;
}

Task<nlohmann::json> config_patch(std::shared_ptr<AppState> state, nlohmann::json patch, std::string section) {
    auto update = [state, patch] { return rest::apply_config_json_update(*state, patch); };
    http::Response response = co_await reuse::on_blocking_pool(std::move(update));
    co_return reuse::wrap(*state, section, response);
}

nlohmann::json profile_error(std::string message) {
    return nlohmann::json{{"message", std::move(message)}, {"status", "error"}};
}

// The stored profile's mining values as a configuration patch, or the
// answer that refuses the activation. Reads only a regular file; the file
// itself is never written.
http::Response activation_patch(const AppState& state, const std::string& name, nlohmann::json* patch) {
    const std::string path = state.profile_dir + "/" + rest::sanitize_profile_name(name) + ".json";
    const auto meta = brovand_common::fs::metadata(state.root, path);
    if (!meta || meta->type != brovand_common::fs::FileType::File) {
        return reuse::json_answer(404, profile_error("Profile '" + name + "' not found"));
    }
    const auto text = brovand_common::fs::read_to_string(state.root, path);
    if (!text) return reuse::json_answer(404, profile_error("Profile '" + name + "' not found"));
    const nlohmann::json stored = nlohmann::json::parse(*text, nullptr, false);
    nlohmann::json mining = nlohmann::json::object();
    if (stored.is_object()) {
        for (const char* key : {"frequency_mhz", "voltage_mv"}) {
            auto value = stored.find(key);
            if (value != stored.end() && value->is_number_integer()) mining[key] = *value;
        }
    }
    if (mining.empty()) {
        return reuse::json_answer(400, profile_error("Profile '" + name + "' has no frequency_mhz or voltage_mv"));
    }
    *patch = nlohmann::json{{"mining", std::move(mining)}};
    return http::Response::empty(200);
}

}  // namespace

Task<nlohmann::json> handle_fanset(Args arguments, std::shared_ptr<AppState> state) {
    std::optional<std::uint64_t> value;
    for (const std::string& argument : arguments) {
        if (auto kv = args::keyed(argument)) {
            if (kv->first == "speed" || kv->first == "pwm" || kv->first == "target_pwm") {
                value = args::parse_unsigned<std::uint64_t>(kv->second);
            }
        } else if (auto positional = args::parse_unsigned<std::uint64_t>(argument)) {
            value = positional;
        }
    }
    if (!value) co_return status_error(*state, 28, "fanset: expected <sid>,speed=<percent>");
    const nlohmann::json request = {{"mode", "custom"}, {"target_pwm", *value}};
    http::Response response = co_await rest::fan_control(state, request);
    co_return reuse::wrap(*state, "FAN", response);
}

Task<nlohmann::json> handle_ledset(Args arguments, std::shared_ptr<AppState> state) {
    std::optional<std::string> pattern;
    if (!arguments.empty()) pattern = arguments.front();
    http::Response response = rest::led_locate(state, std::move(pattern));
    co_return reuse::wrap(*state, "LED", response);
}

Task<nlohmann::json> handle_netset(Args arguments, std::shared_ptr<AppState> state) {
    nlohmann::json general = nlohmann::json::object();
    for (const std::string& argument : arguments) {
        auto kv = args::keyed(argument);
        if (!kv) continue;
        if (kv->first == "dhcp") general["dhcp"] = is_true_text(kv->second);
        if (kv->first == "hostname") general["hostname"] = kv->second;
    }
    if (general.empty()) co_return status_error(*state, 28, "netset: expected <sid>,dhcp=<bool>[,hostname=<name>]");
    auto patched = config_patch(state, nlohmann::json{{"general", std::move(general)}}, "NETWORK");
    co_return co_await std::move(patched);
}

Task<nlohmann::json> handle_tempctrlset(Args arguments, std::shared_ptr<AppState> state) {
    nlohmann::json thermal = nlohmann::json::object();
    for (const std::string& argument : arguments) {
        auto kv = args::keyed(argument);
        if (!kv) continue;
        if (auto value = args::parse_signed(kv->second)) thermal[temp_key(kv->first)] = *value;
    }
    if (thermal.empty()) {
        co_return status_error(*state, 28, "tempctrlset: expected <sid>,target=<c>[,hot=<c>,panic=<c>]");
    }
    auto patched = config_patch(state, nlohmann::json{{"thermal", std::move(thermal)}}, "TEMPCTRL");
    co_return co_await std::move(patched);
}

Task<nlohmann::json> handle_config_value(std::string command, std::string key, Args arguments,
                                         std::shared_ptr<AppState> state) {
    if (arguments.empty()) co_return status_error_owned(*state, 28, command + ": expected <sid>,<value>");
    const std::optional<std::int64_t> value = args::parse_signed(arguments.front());
    if (!value) {
        co_return status_error_owned(*state, 28, command + ": '" + arguments.front() + "' is not an integer");
    }
    nlohmann::json mining = nlohmann::json::object();
    mining[key] = *value;
    auto patched = config_patch(state, nlohmann::json{{"mining", std::move(mining)}}, "CONFIG");
    co_return co_await std::move(patched);
}

Task<nlohmann::json> handle_profileset(Args arguments, std::shared_ptr<AppState> state) {
    if (arguments.empty()) co_return status_error(*state, 28, "profileset: expected <sid>,<profile_name>");
    if (auto refused = config_gates::require_standard_mode(*state, "/api/profiles")) {
        co_return reuse::wrap(*state, "PROFILE", *refused);
    }
    const std::string name = arguments.front();
    auto read = [state, name] {
        nlohmann::json patch;
        http::Response refusal = activation_patch(*state, name, &patch);
        return std::pair{std::move(refusal), std::move(patch)};
    };
    auto joined = co_await brovand_common::runtime::run_blocking(std::move(read));
    if (!joined) co_return status_error(*state, 28, "profileset: reading the profile failed");
    if (joined->second.is_null()) co_return reuse::wrap(*state, "PROFILE", joined->first);
    auto patched = config_patch(state, std::move(joined->second), "PROFILE");
    co_return co_await std::move(patched);
}

Task<nlohmann::json> handle_profilenew(Args arguments, std::shared_ptr<AppState> state) {
    if (arguments.size() < 3) co_return status_error(*state, 28, "profilenew: expected <sid>,<name>,<freq>,<voltage>");
    const nlohmann::json request = {
        {"frequency_mhz", args::parse_signed(arguments[1]).value_or(0)},
        {"name", arguments[0]},
        {"voltage_mv", args::parse_signed(arguments[2]).value_or(0)},
    };
    auto save = [state, request] { return rest::save_named_profile(state, request); };
    http::Response response = co_await reuse::on_blocking_pool(std::move(save));
    co_return reuse::wrap(*state, "PROFILE", response);
}

}  // namespace brovand_api::cgminer_luxos
