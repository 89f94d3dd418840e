#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>

#include "ascii_case.hpp"
#include "cgminer/reads.hpp"

#include <brovand_common/text.hpp>

#include <array>
#include <utility>

namespace brovand_api::cgminer {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 7> FAMILY_MODELS = {{
    {"BM1387", "Antminer S9"},
    {"BM1397", "Antminer S17"},
    {"BM1398", "Antminer S19 Pro"},
    {"BM1362", "Antminer S19j Pro"},
    {"BM1366", "Antminer S19 XP"},
    {"BM1368", "Antminer S21"},
    {"BM1370", "Antminer S21 Pro"},
}};

std::string chip_name(const brovand_api_types::hardware_info::HardwareInfo& info) {
    const std::string_view trimmed = brovand_common::text::trim(info.chip_type);
    return trimmed.empty() ? std::string("BitMain") : std::string(trimmed);
}

}  // namespace

brovand_api_types::hardware_info::HardwareInfo hardware_info_or_unknown(const AppState& state) {
    if (!state.hardware_info) return {};
    return state.hardware_info->get().value_or(brovand_api_types::hardware_info::HardwareInfo{});
}

std::string model_text(const brovand_api_types::hardware_info::HardwareInfo& info) {
    const std::string_view t = brovand_common::text::trim(info.chip_type);
    if (t.size() == 6) {
        const std::string upper = ascii_case::to_upper(t);
        for (const auto& [family, model] : FAMILY_MODELS) {
            if (upper == family) return model;
        }
    }
    if (info.model_name && !brovand_common::text::trim(*info.model_name).empty()) return *info.model_name;
    if (!t.empty()) return "Antminer (" + std::string(t) + ")";
    return "Antminer (unknown ASIC)";
}

nlohmann::json devs_reply(const AppState& state) {
    const MinerState ms = detail::miner_state_copy(state);
    nlohmann::json devs = nlohmann::json::array();
    for (std::size_t i = 0; i < ms.chains.size(); ++i) {
        const ChainState& chain = ms.chains[i];
        const bool alive = chain_alive(chain);
        const double mhs = chain.hashrate_ghs * 1000.0;
        const HashrateWindows w = windows_or_rate(chain.windows, chain.hashrate_ghs);
        const double mhs_av = w.mean_ghs * 1000.0;
        nlohmann::json e = nlohmann::json::object();
        e["ASC"] = i;
        e["Accepted"] = 0;
        e["Device Elapsed"] = ms.uptime_s;
        const double returned = static_cast<double>(chain.nonces) + static_cast<double>(chain.errors);
        e["Device Hardware%"] = returned == 0.0 ? 0.0 : static_cast<double>(chain.errors) / returned * 100.0;
        e["Device Rejected%"] = 0.0;
        e["Diff1 Work"] = 0;
        e["Difficulty Accepted"] = 0.0;
        e["Difficulty Rejected"] = 0.0;
        e["Enabled"] = alive ? "Y" : "N";
        e["Hardware Errors"] = chain.errors;
        e["ID"] = i;
        e["Last Share Difficulty"] = 0.0;
        e["Last Share Pool"] = 0;
        e["Last Share Time"] = alive ? ms.pool.last_share_s : 0;
        e["Last Valid Work"] = 0;
        e["MHS 15m"] = detail::real(w.m15_ghs * 1000.0);
        e["MHS 1m"] = detail::real(w.m1_ghs * 1000.0);
        e["MHS 5m"] = detail::real(w.m5_ghs * 1000.0);
        e["MHS 5s"] = detail::real(mhs);
        e["MHS av"] = detail::real(mhs_av);
        e["Name"] = detail::chain_name(chain);
        e["Rejected"] = 0;
        e["Status"] = alive ? "Alive" : "Dead";
        e["Temperature"] = detail::real(detail::chain_temp(chain));
        e["Total MH"] = detail::real(mhs_av * static_cast<double>(ms.uptime_s));
        e["Utility"] = 0.0;
        e["_BROVAFieldSources"] = {
            {"Device Hardware%", "chain.errors / (chain.nonces + chain.errors) * 100"},
            {"Hardware Errors", "chain.errors"},
            {"MHS 1m/5m/15m/av",
             chain.windows ? "the chain's counted work over the last 1, 5, 15 minutes and since mining began (time "
                             "before mining began left out)"
                           : "chain.hashrate_ghs (this mode keeps no per-chain windows)"},
            {"Last Share Time",
             "miner_state.pool.last_share_at for alive chains (pool-level last accepted-share epoch; daemon tracks one "
             "pool session, not per-device attribution)"},
            {"Temperature", "chain.temp_c"},
            {"chain_acn", "chain.chips"},
            {"frequency", "chain.frequency_mhz"},
            {"voltage", "chain.voltage_mv (commanded chain voltage, mV\u2192V)"},
        };
        e["_BROVAUnsupported"] = json_string_array(
            {"Accepted", "Rejected", "Utility", "Last Share Pool", "Diff1 Work", "Difficulty Accepted",
             "Difficulty Rejected", "Last Share Difficulty", "Last Valid Work", "Device Rejected%"});
        if (chain.reason) e["_BROVAFailure"] = *chain.reason;
        e["chain_acn"] = chain.chips;
        e["frequency"] = chain.frequency_mhz;
        e["voltage"] = static_cast<double>(chain.voltage_mv) / 1000.0;
        devs.push_back(std::move(e));
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["DEVS"] = std::move(devs);
    return with_status(std::move(reply), CgminerStatus::make(9, "Devs", status_time(state)));
}

nlohmann::json devdetails_reply(const AppState& state) {
    const MinerState ms = detail::miner_state_copy(state);
    const auto info = hardware_info_or_unknown(state);
    const std::string model = model_text(info);
    const std::string name = chip_name(info);
    nlohmann::json details = nlohmann::json::array();
    for (std::size_t i = 0; i < ms.chains.size(); ++i) {
        nlohmann::json e = nlohmann::json::object();
        e["DEVDETAILS"] = i;
        e["Device Path"] = detail::chain_name(ms.chains[i]);
        e["Driver"] = "bitmain";
        e["ID"] = i;
        e["Kernel"] = "";
        e["Model"] = model;
        e["Name"] = name;
        details.push_back(std::move(e));
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["DEVDETAILS"] = std::move(details);
    reply["_BROVANote"] =
        "Driver/Model/Name describe the real Bitmain hardware for fleet classification; firmware identity is BROVA_OS "
        "(brovand) \u2014 see the version command \u2014 not bmminer/BraiinsOS/LuxOS/VNish.";
    return with_status(std::move(reply), CgminerStatus::make(69, "Device Details", status_time(state)));
}

}  // namespace brovand_api::cgminer
