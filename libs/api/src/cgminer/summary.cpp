#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>

#include "cgminer/reads.hpp"

#include "ascii_case.hpp"

namespace brovand_api::cgminer {

namespace {

bool counts_for_best(std::string_view result) {
    return ascii_case::equals_ignoring_case(result, "accepted") ||
           ascii_case::equals_ignoring_case(result, "lucky");
}

}  // namespace

nlohmann::json json_string_array(const std::vector<std::string>& texts) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& text : texts) out.push_back(text);
    return out;
}

double best_share(const std::vector<share_history::ShareHistoryEntry>& history) {
    double best = 0.0;
    for (const auto& entry : history) {
        if (!counts_for_best(entry.result) || !entry.difficulty) continue;
        const double d = *entry.difficulty;
        if (std::isfinite(d) && d > 0.0 && d > best) best = d;
    }
    return best;
}

nlohmann::json summary_reply(const AppState& state) {
    const MinerState ms = detail::miner_state_copy(state);
    std::uint64_t hw_errors = 0;
    std::uint64_t work_nonces = 0;
    for (const ChainState& chain : ms.chains) {
        hw_errors += chain.errors;
        work_nonces += chain.nonces;
    }
    const double best = best_share(state.recent_share_history->snapshot());

    const double accepted = static_cast<double>(ms.accepted);
    const double rejected = static_cast<double>(ms.rejected);
    // Errors against every nonce the chips returned (pool shares are too
    // few to weigh a chip's error rate against).
    const double hw_sum = static_cast<double>(work_nonces) + static_cast<double>(hw_errors);
    const std::uint64_t shares = ms.accepted + ms.rejected;
    const double mhs = ms.hashrate_ghs * 1000.0;

    nlohmann::json entry = nlohmann::json::object();
    entry["Accepted"] = ms.accepted;
    entry["Best Share"] = detail::real(best);
    entry["Device Hardware%"] = hw_sum == 0.0 ? 0.0 : static_cast<double>(hw_errors) / hw_sum * 100.0;
    entry["Device Rejected%"] = shares == 0 ? 0.0 : rejected / static_cast<double>(shares) * 100.0;
    entry["Difficulty Accepted"] = accepted;
    entry["Difficulty Rejected"] = rejected;
    entry["Difficulty Stale"] = 0.0;
    entry["Discarded"] = 0;
    entry["Elapsed"] = ms.uptime_s;
    entry["Found Blocks"] = 0;
    entry["Get Failures"] = 0;
    entry["Getworks"] = 0;
    entry["Hardware Errors"] = hw_errors;
    entry["Last getwork"] = 0;
    entry["Local Work"] = 0;
    entry["MHS 15m"] = detail::real(ms.hashrate_15m_ghs * 1000.0);
    entry["MHS 1m"] = detail::real(ms.hashrate_1m_ghs * 1000.0);
    entry["MHS 5m"] = detail::real(ms.hashrate_5m_ghs * 1000.0);
    entry["MHS 5s"] = detail::real(ms.hashrate_5s_ghs * 1000.0);
    entry["MHS av"] = detail::real(mhs);
    entry["Network Blocks"] = 0;
    entry["Pool Rejected%"] = 0.0;
    entry["Pool Stale%"] = 0.0;
    entry["Rejected"] = ms.rejected;
    entry["Remote Failures"] = 0;
    entry["Stale"] = 0;
    entry["Total MH"] = detail::real(mhs * static_cast<double>(ms.uptime_s));
    entry["Utility"] = ms.uptime_s == 0 ? 0.0 : accepted / (static_cast<double>(ms.uptime_s) / 60.0);
    entry["Work Utility"] = 0.0;
    entry["_BROVAFieldSources"] = {
        {"Accepted", "miner_state.accepted"},
        {"Best Share",
         "max(recent_share_history[].achieved_difficulty) \u2014 best locally-proven achieved difficulty in the recent "
         "share window (0 = none yet, never the pool target)"},
        {"Device Hardware%",
         "hw_errors / (sum(chains.nonces) + hw_errors) * 100 \u2014 errors against every nonce the chips returned; "
         "single-sourced with Prometheus brovand_hw_error_rate"},
        {"Difficulty Accepted", "accepted_share_count_compat"},
        {"Difficulty Rejected", "rejected_share_count_compat"},
        {"Hardware Errors", "sum(chains.errors)"},
        {"Rejected", "miner_state.rejected"},
        {"Total MH",
         "hashrate_ghs \u00d7 1000 \u00d7 uptime_s \u2014 APPROXIMATION from instantaneous hashrate \u00d7 elapsed, NOT "
         "true cumulative work (drifts after any ramp/tune/gap or restart)"},
    };
    entry["_BROVAUnsupported"] = json_string_array(
        {"Found Blocks", "Getworks", "Discarded", "Stale", "Get Failures", "Local Work", "Remote Failures",
         "Network Blocks", "Work Utility", "Difficulty Stale", "Pool Rejected%", "Pool Stale%", "Last getwork"});

    nlohmann::json reply = nlohmann::json::object();
    reply["SUMMARY"] = nlohmann::json::array({std::move(entry)});
    return with_status(std::move(reply), CgminerStatus::make(11, "Summary", status_time(state)));
}

}  // namespace brovand_api::cgminer
