#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>

#include "cgminer/reads.hpp"

#include <brovand_common/text.hpp>

namespace brovand_api::cgminer {

namespace {

std::string two_decimals(double v) { return brovand_common::text::fixed_f64(v, 2); }

}  // namespace

nlohmann::json stats_reply(const AppState& state) {
    const MinerState ms = detail::miner_state_copy(state);
    const std::size_t n = ms.chains.size();

    std::vector<std::uint32_t> fans;
    for (const FanEntry& fan : ms.fans.per_fan) fans.push_back(fan.rpm);
    if (fans.empty() && ms.fans.rpm != 0) fans.push_back(ms.fans.rpm);

    double total = -0.0;
    double freq_sum = 0.0;
    std::size_t clocked = 0;
    for (const ChainState& chain : ms.chains) {
        total += chain.hashrate_ghs;
        // A chain left off at bring-up, or whose board is switched off, runs
        // no clock: counted at 0 MHz it showed a unit at 395 MHz as running
        // 263.
        if (chain.frequency_mhz == 0 || !chain_alive(chain)) continue;
        freq_sum += static_cast<double>(chain.frequency_mhz);
        ++clocked;
    }
    const double mean_freq = clocked == 0 ? 0.0 : freq_sum / static_cast<double>(clocked);

    nlohmann::json flat = nlohmann::json::object();
    flat["Elapsed"] = ms.uptime_s;
    flat["GHS 5s"] = two_decimals(total);
    flat["GHS av"] = detail::real(total);
    flat["ID"] = "BMMiner0";
    flat["STATS"] = 0;
    flat["Type"] = "BROVAos";
    flat["fan_num"] = fans.size();
    flat["freq_avg"] = mean_freq;
    flat["frequency"] = mean_freq;
    flat["miner_count"] = n;
    flat["temp_num"] = n;
    flat["total_rate"] = detail::real(total);
    for (std::size_t f = 0; f < fans.size(); ++f) flat["fan" + std::to_string(f + 1)] = fans[f];

    double temp_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const ChainState& chain = ms.chains[i];
        const std::string k = std::to_string(i + 1);
        const double temp = detail::chain_temp(chain);
        if (temp > temp_max) temp_max = temp;
        flat["chain_acn" + k] = chain.chips;
        flat["chain_hw" + k] = chain.errors;
        flat["chain_rate" + k] = two_decimals(chain.hashrate_ghs);
        flat["chain_voltage" + k] = static_cast<double>(chain.voltage_mv) / 1000.0;
        flat["chain_xtime" + k] = chain_alive(chain) ? "o" : "x";
        flat["freq" + k] = chain.frequency_mhz;
        flat["temp" + k] = detail::real(temp);
        flat["temp2_" + k] = detail::real(temp);
        flat["temp_chip" + k] = detail::real(temp);
    }
    flat["temp_max"] = detail::real(temp_max);
    flat["_BROVAFieldSources"] = {
        {"chain_acn{N}", "chains[N-1].chips"},
        {"chain_rate{N}", "chains[N-1].hashrate_ghs"},
        {"chain_voltage{N}", "chains[N-1].voltage_mv"},
        {"fan_num/fan{N}",
         "miner_state.fans.per_fan[].rpm (live per-fan telemetry; legacy single primary-tach RPM fallback)"},
        {"freq_avg", "mean(chains.frequency_mhz)"},
        {"freq{N}", "chains[N-1].frequency_mhz"},
        {"temp{N}/temp2_{N}/temp_chip{N}", "chains[N-1].temp_c (single per-chain sensor)"},
        {"total_rate", "sum(chains.hashrate_ghs) GH/s"},
    };
    flat["_BROVANote"] =
        "Flattened bmminer-shape board telemetry for pyasic. BROVA_OS reports one temperature per board (no separate "
        "PCB/chip sensors), so temp{N}/temp2_{N}/temp_chip{N} carry the same value.";

    nlohmann::json stats = nlohmann::json::array({std::move(flat)});
    for (const ChainState& chain : ms.chains) {
        const double mhs = chain.hashrate_ghs * 1000.0;
        const double temp = detail::chain_temp(chain);
        nlohmann::json e = nlohmann::json::object();
        e["Accepted"] = 0;
        e["Elapsed"] = ms.uptime_s;
        e["Hardware Errors"] = chain.errors;
        e["ID"] = "CHAIN" + std::to_string(chain.id);
        e["MHS 5s"] = detail::real(mhs);
        e["MHS av"] = detail::real(mhs);
        e["Rejected"] = 0;
        e["STATS"] = chain.id;
        e["_BROVAFieldSources"] = {
            {"Accepted",
             "not tracked per chain (share accounting is pool-session-level: MinerState.accepted) \u2014 0 is a schema "
             "placeholder, not a measured count"},
            {"Hardware Errors", "chain.errors"},
            {"Rejected",
             "not tracked per chain (share accounting is pool-session-level: MinerState.rejected) \u2014 0 is a schema "
             "placeholder, not a measured count"},
            {"chain_acn", "chain.chips"},
            {"frequency", "chain.frequency_mhz"},
            {"temp", "chain.temp_c"},
            {"voltage", "chain.voltage_mv"},
        };
        e["_BROVAUnsupported"] = json_string_array({"Accepted", "Rejected"});
        e["chain_acn"] = chain.chips;
        e["frequency"] = chain.frequency_mhz;
        e["status"] = chain.status;
        e["temp"] = detail::real(temp);
        e["temp_chip"] = detail::real(temp);
        e["voltage"] = static_cast<double>(chain.voltage_mv) / 1000.0;
        stats.push_back(std::move(e));
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["STATS"] = std::move(stats);
    return with_status(std::move(reply), CgminerStatus::make(70, "Stats", status_time(state)));
}

}  // namespace brovand_api::cgminer
