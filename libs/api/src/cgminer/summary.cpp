#include <brovand_api/cgminer/commands.hpp>
#include <brovand_api/cgminer/envelope.hpp>

#include "cgminer/reads.hpp"

#include "ascii_case.hpp"

#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::cgminer {

namespace {

bool counts_for_best(std::string_view result) {
    return ascii_case::equals_ignoring_case(result, "accepted") ||
           ascii_case::equals_ignoring_case(result, "lucky");
}

// The members after the figures (where each comes from, which are not
// supported) never change: written once, with the comma that leads them.
const std::string& summary_fixed_members() {
    static const std::string fixed = [] {
        std::string out;
        brovand_common::json::Writer w(out);
        w.begin_object();
        w.key("_BROVAFieldSources").begin_object();
        w.member("Accepted", "miner_state.accepted");
        w.member("Best Share",
                 "max(recent_share_history[].achieved_difficulty) \u2014 best locally-proven achieved difficulty in the "
                 "recent share window (0 = none yet, never the pool target)");
        w.member("Device Hardware%",
                 "hw_errors / (sum(chains.nonces) + hw_errors) * 100 \u2014 errors against every nonce the chips "
                 "returned; single-sourced with Prometheus brovand_hw_error_rate");
        w.member("Difficulty Accepted", "accepted_share_count_compat");
        w.member("Difficulty Rejected", "rejected_share_count_compat");
        w.member("Hardware Errors", "sum(chains.errors)");
        w.member("Rejected", "miner_state.rejected");
        w.member("Total MH",
                 "hashrate_ghs \u00d7 1000 \u00d7 uptime_s \u2014 APPROXIMATION from instantaneous hashrate \u00d7 "
                 "elapsed, NOT true cumulative work (drifts after any ramp/tune/gap or restart)");
        w.end_object();
        w.key("_BROVAUnsupported").begin_array();
        for (const char* name : {"Found Blocks", "Getworks", "Discarded", "Stale", "Get Failures", "Local Work",
                                 "Remote Failures", "Network Blocks", "Work Utility", "Difficulty Stale", "Pool Rejected%",
                                 "Pool Stale%", "Last getwork"}) {
            w.value(name);
        }
        w.end_array();
        w.end_object();
        // Without the braces of the object they were written in.
        return "," + out.substr(1, out.size() - 2);
    }();
    return fixed;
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

// Written straight to text: fleet tools poll this reply more than any other,
// and a JSON tree of it cost more than the rest of the request. Members come
// in byte order, as a sorted JSON object writes them; a figure that is not
// finite reads null.
std::string summary_text(const AppState& state) {
    // The figures are read in place, under the state's lock, rather than
    // from a copy of the whole state.
    struct Figures {
        std::uint64_t accepted = 0;
        std::uint64_t rejected = 0;
        std::uint64_t uptime_s = 0;
        double hashrate_ghs = 0.0;
        double hashrate_5s_ghs = 0.0;
        std::optional<HashrateWindows> windows;
    } ms;
    std::uint64_t hw_errors = 0;
    std::uint64_t work_nonces = 0;
    {
        const auto live = state.runtime_rx.borrow();
        ms = Figures{.accepted = live->accepted,
                     .rejected = live->rejected,
                     .uptime_s = live->uptime_s,
                     .hashrate_ghs = live->hashrate_ghs,
                     .hashrate_5s_ghs = live->hashrate_5s_ghs,
                     .windows = live->windows};
        for (const ChainState& chain : live->chains) {
            hw_errors += chain.errors;
            work_nonces += chain.nonces;
        }
    }
    const double best = best_share(state.recent_share_history->snapshot());

    const double accepted = static_cast<double>(ms.accepted);
    const double rejected = static_cast<double>(ms.rejected);
    // Errors against every nonce the chips returned (pool shares are too
    // few to weigh a chip's error rate against).
    const double hw_sum = static_cast<double>(work_nonces) + static_cast<double>(hw_errors);
    const std::uint64_t shares = ms.accepted + ms.rejected;
    // A mode that keeps no windows shows its average in them.
    const HashrateWindows windows = windows_or_rate(ms.windows, ms.hashrate_ghs);
    // The rate since mining began, as each device's "MHS av" is, so that the
    // devices add up to the unit.
    const double mhs = windows.mean_ghs * 1000.0;
    std::string out;
    out.reserve(1800);
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.key("STATUS").begin_array();
    write_status(w, CgminerStatus::make(11, "Summary", status_time(state)));
    w.end_array();
    w.key("SUMMARY").begin_array().begin_object();
    w.member("Accepted", ms.accepted);
    w.member("Best Share", best);
    w.member("Device Hardware%", hw_sum == 0.0 ? 0.0 : static_cast<double>(hw_errors) / hw_sum * 100.0);
    w.member("Device Rejected%", shares == 0 ? 0.0 : rejected / static_cast<double>(shares) * 100.0);
    w.member("Difficulty Accepted", accepted);
    w.member("Difficulty Rejected", rejected);
    w.member("Difficulty Stale", 0.0);
    w.member("Discarded", 0);
    w.member("Elapsed", ms.uptime_s);
    w.member("Found Blocks", 0);
    w.member("Get Failures", 0);
    w.member("Getworks", 0);
    w.member("Hardware Errors", hw_errors);
    w.member("Last getwork", 0);
    w.member("Local Work", 0);
    w.member("MHS 15m", windows.m15_ghs * 1000.0);
    w.member("MHS 1m", windows.m1_ghs * 1000.0);
    w.member("MHS 5m", windows.m5_ghs * 1000.0);
    w.member("MHS 5s", ms.hashrate_5s_ghs * 1000.0);
    w.member("MHS av", mhs);
    w.member("Network Blocks", 0);
    w.member("Pool Rejected%", 0.0);
    w.member("Pool Stale%", 0.0);
    w.member("Rejected", ms.rejected);
    w.member("Remote Failures", 0);
    w.member("Stale", 0);
    w.member("Total MH", mhs * static_cast<double>(ms.uptime_s));
    w.member("Utility", ms.uptime_s == 0 ? 0.0 : accepted / (static_cast<double>(ms.uptime_s) / 60.0));
    w.member("Work Utility", 0.0);
    out += summary_fixed_members();
    w.end_object().end_array();
    w.member("id", 1);
    w.end_object();
    return out;
}

nlohmann::json summary_reply(const AppState& state) { return nlohmann::json::parse(summary_text(state)); }

}  // namespace brovand_api::cgminer
