#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>
#include <brovand_api/cgminer/request.hpp>

#include "cgminer/reads.hpp"

#include <brovand_common/text.hpp>

namespace brovand_api::cgminer {

namespace {

nlohmann::json one_section(const char* name, nlohmann::json entry) {
    nlohmann::json reply = nlohmann::json::object();
    reply[name] = nlohmann::json::array({std::move(entry)});
    return reply;
}

}  // namespace

nlohmann::json version_reply(const AppState& state) {
    const std::string model = model_text(hardware_info_or_unknown(state));
    nlohmann::json v = {
        {"API", "3.7"},
        {"BMMiner", DESCRIPTION},
        {"BROVAOS", "0.9.0"},
        {"CGMiner", DESCRIPTION},
        {"Description", "BROVA_OS brovand/0.9.0 (open-source firmware on Antminer hardware)"},
        {"Firmware", "BROVAOS"},
        {"Miner", DESCRIPTION},
        {"Type", model},
        {"_BROVANote",
         "Type is the real hardware model for fleet classification; firmware identity is honestly BROVA_OS (brovand), "
         "not Antminer/BraiinsOS/LuxOS/VNish."},
    };
    return with_status(one_section("VERSION", std::move(v)), CgminerStatus::make(22, "Version", status_time(state)));
}

nlohmann::json config_reply(const AppState& state) {
    const std::size_t chains = detail::chain_count(state);
    nlohmann::json c = {
        {"ASC Count", chains}, {"Device Code", ""},    {"Hotplug", "None"}, {"Log Interval", 5},
        {"OS", "BROVAos"},     {"PGA Count", 0},       {"Pool Count", 1},   {"Strategy", "Failover"},
    };
    return with_status(one_section("CONFIG", std::move(c)), CgminerStatus::make(33, "Config", status_time(state)));
}

nlohmann::json coin_reply(const AppState& state) {
    nlohmann::json c = {
        {"Current Block Hash", ""}, {"Current Block Time", 0.0}, {"Hash Method", "sha256d"},
        {"LP", true},               {"Network Difficulty", 0.0},
    };
    return with_status(one_section("COIN", std::move(c)), CgminerStatus::make(78, "Coin", status_time(state)));
}

nlohmann::json asccount_reply(const AppState& state) {
    const std::size_t chains = detail::chain_count(state);
    return with_status(one_section("ASCS", {{"Count", chains}}),
                       CgminerStatus::make(104, "ASC count", status_time(state)));
}

nlohmann::json check_reply(const AppState& state, const std::optional<std::string>& parameter) {
    const std::string_view name = parameter ? brovand_common::text::trim(*parameter) : std::string_view();
    if (name.empty()) return status_reply(state, 71, "Missing check command");
    const char* yes = is_known_command(name) ? "Y" : "N";
    return with_status(one_section("CHECK", {{"Access", yes}, {"Exists", yes}}),
                       CgminerStatus::make(72, "Check command", status_time(state)));
}

nlohmann::json notify_reply(const AppState& state) {
    const MinerState ms = detail::miner_state_copy(state);
    nlohmann::json entries = nlohmann::json::array();
    for (std::size_t i = 0; i < ms.chains.size(); ++i) {
        const ChainState& chain = ms.chains[i];
        nlohmann::json e = nlohmann::json::object();
        e["*Dev Comms Error"] = chain.errors;
        for (const char* zero : {"*Dev Dead Idle 600s", "*Dev Nostart", "*Dev Over Heat", "*Dev Sick Idle 60s",
                                 "*Dev Thermal Cutoff", "*Dev Throttle", "*Thread Fail Init", "*Thread Fail Queue",
                                 "*Thread Zero Hash", "Last Not Well", "Last Well"}) {
            e[zero] = 0;
        }
        e["ID"] = i;
        e["NOTIFY"] = i;
        e["Name"] = detail::chain_name(chain);
        e["Reason Not Well"] = chain.chips > 0 && !chain.reason ? "None" : "Dead";
        if (chain.reason) e["_BROVAFailure"] = *chain.reason;
        e["_BROVAFieldSources"] = {{"*Dev Comms Error", "chain.errors"},
                                   {"Reason Not Well", "chain.chips > 0 ? None : Dead"}};
        e["_BROVAUnsupported"] = json_string_array(
            {"Last Well", "Last Not Well", "*Thread Fail Init", "*Thread Zero Hash", "*Thread Fail Queue",
             "*Dev Sick Idle 60s", "*Dev Dead Idle 600s", "*Dev Nostart", "*Dev Over Heat", "*Dev Thermal Cutoff",
             "*Dev Throttle"});
        entries.push_back(std::move(e));
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["NOTIFY"] = std::move(entries);
    return with_status(std::move(reply), CgminerStatus::make(60, "Notify", status_time(state)));
}

}  // namespace brovand_api::cgminer
