// The daemon's runtime tasks on whole simulated Zynq units, on virtual time:
// shares from the loopback pool through the runtime state, the live channels
// and the sample history; the history across a graceful restart; a fan
// failure delivered to a webhook endpoint.

#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/thermal_coupling.hpp>
#include <brovand_e2e/unit_run.hpp>

#include <brovand_api/capability_gate.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_stratum/events.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_common::sim::EnvOverride;
using brovand_e2e::LiveMessage;
using brovand_e2e::SimUnit;
using brovand_e2e::UnitRun;
using brovand_e2e::UnitRunOptions;
using nlohmann::ordered_json;

constexpr const char* HISTORY_FILE = "/data/brova/history.json";

brovand_e2e::SimUnitConfig named(std::string_view name) {
    std::optional<brovand_e2e::SimUnitConfig> config = brovand_e2e::zynq_unit(name);
    EXPECT_TRUE(config.has_value()) << name;
    return config.value_or(brovand_e2e::SimUnitConfig{});
}

// On a failed case, the run's log goes to stderr.
struct DumpOnFailure {
    explicit DumpOnFailure(const UnitRun& r) : run(r) {}
    DumpOnFailure(const DumpOnFailure&) = delete;
    DumpOnFailure& operator=(const DumpOnFailure&) = delete;
    ~DumpOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        for (const auto& e : run.events) std::fprintf(stderr, "  %s\n", e.body.c_str());
    }
    const UnitRun& run;
};

void expect_clean_exit(const UnitRun& run) {
    ASSERT_EQ(run.exit_code(), 0) << (run.outcome && !*run.outcome ? run.outcome->error().display_chain() : "");
}

ordered_json parse(const std::string& text) { return ordered_json::parse(text, nullptr, false); }

// Live messages of one type ("stats") or one mining-sync event.
std::vector<ordered_json> of(const std::vector<LiveMessage>& messages, std::string_view key, std::string_view value,
                             std::chrono::milliseconds until = std::chrono::milliseconds::max()) {
    std::vector<ordered_json> out;
    for (const LiveMessage& m : messages) {
        if (m.at > until) continue;
        ordered_json j = parse(m.text);
        if (j.is_object() && j.value(std::string(key), std::string()) == value) out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

class RuntimeUnit : public ::testing::Test {
protected:
    EnvOverride m_eeprom = EnvOverride::unset("BROVA_AM2_EEPROM_PIC_DETECT");
    EnvOverride m_lab = EnvOverride::unset("BROVA_AM2_ALLOW_LAB_OVERVOLT");
};

// The share flow and the history run on a one-board unit whose chips search
// a short nonce window: the run must last past the recorder's second sample
// (300 s after its first), and a smaller unit makes that virtual time cheap.
brovand_e2e::SimUnitConfig small_unit(const std::filesystem::path& root_dir) {
    brovand_e2e::SimUnitConfig config = named("s19pro");
    config.root_dir = root_dir;
    config.chains = 1;
    config.nonce_range = 32;
    return config;
}

// The history file's samples, one JSON object each.
ordered_json history_file(const SimUnit& unit) {
    EXPECT_TRUE(unit.tmp().exists(HISTORY_FILE));
    return unit.tmp().exists(HISTORY_FILE) ? parse(unit.tmp().read(HISTORY_FILE)) : ordered_json();
}

// The accepted-share messages of the mining-sync broadcast (a share well
// above the pool's target is announced as lucky).
std::size_t accepted_messages(const UnitRun& run, std::chrono::milliseconds until = std::chrono::milliseconds::max()) {
    return of(run.mining_sync, "event", "share_accepted", until).size() +
           of(run.mining_sync, "event", "lucky_share", until).size();
}

// The API's report snapshot, power block and identity built from a live
// run of the simulated S19 Pro: the chain, counters and history the run
// produced, the modelled power (the unit publishes no live reading), and an
// identity that is experimental, so every mutating gate refuses.
class SimApiReportSnapshot : public RuntimeUnit {};

TEST_F(SimApiReportSnapshot, BuiltFromALiveRun) {
    brovand_common::sim::TempRoot kept;
    SimUnit unit(small_unit(kept.path("/unit")));
    UnitRunOptions options;
    options.stop_after = 45s;
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    const DumpOnFailure dump{run};
    expect_clean_exit(run);
    ASSERT_TRUE(run.state_at_stop.has_value());
    ASSERT_TRUE(run.report_at_stop.has_value());
    const brovand_api::rest::ChipBoardSnapshot& report = *run.report_at_stop;

    ASSERT_EQ(report.chains.size(), 1u);
    EXPECT_EQ(report.chains[0].chips, run.state_at_stop->chains[0].chips);
    EXPECT_GT(report.chains[0].chips, 0u);
    EXPECT_GE(report.accepted, run.state_at_stop->accepted);
    EXPECT_EQ(report.pool_url, brovand_stratum::redact_url(run.state_at_stop->pool.url));
    EXPECT_EQ(report.version, run.state_at_stop->version);
    EXPECT_FALSE(report.chip_type.empty());
    EXPECT_TRUE(report.chip_id.has_value());
    EXPECT_EQ(report.report_id_text.size(), 36u);
    // The recorder's tick at its start came before the unit mined and kept
    // no sample; the next is due at 300 s.
    EXPECT_TRUE(run.history_at_stop.empty());
    EXPECT_TRUE(report.history.empty());

    // The dispatcher's wall-power figure, modelled at the frequencies it
    // applied, is the live reading.
    const ordered_json power = parse(run.power_block_at_stop);
    EXPECT_EQ(power["source"], "estimated");
    EXPECT_EQ(power["live_power_available"], true);
    EXPECT_GT(power["watts"].get<std::uint32_t>(), 0u);
    EXPECT_GT(power["watt_cap"]["cap_watts"].get<std::uint32_t>(), 0u);

    ASSERT_TRUE(run.identity_at_stop.has_value());
    const brovand_api::HardwareIdentity& identity = *run.identity_at_stop;
    EXPECT_EQ(identity.support, brovand_api::SupportTier::Experimental);
    EXPECT_EQ(identity.topology.chain_count, 1);
    const auto refused =
        brovand_api::rest::check_capability(identity, brovand_api::Capability::PoolsRw, "/api/pools");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->http_status, 409);
}

// Shares from the loopback pool reach the runtime state, the mining-sync
// broadcast and the history; the live-event broadcast carries a "stats"
// message every second; a graceful restart on the same root keeps the first
// run's history and adds the second's.
TEST_F(RuntimeUnit, SharesReachStateBroadcastsAndHistoryWhichSurvivesAGracefulRestart) {
    brovand_common::sim::TempRoot kept;
    const std::filesystem::path root_dir = kept.path("/unit");
    ordered_json first_file;
    {
        SimUnit unit(small_unit(root_dir));
        UnitRunOptions options;
        options.stop_after = 340s;
        const UnitRun run = brovand_e2e::run_unit(unit, options);
        const DumpOnFailure dump{run};
        expect_clean_exit(run);
        ASSERT_TRUE(run.wired);
        EXPECT_EQ(run.lagged, 0u);

        // The runtime state counted the shares the pool answered true.
        ASSERT_TRUE(run.state_at_stop.has_value());
        const std::uint64_t accepted = run.state_at_stop->accepted;
        EXPECT_GT(accepted, 0u);
        EXPECT_LE(accepted, run.pool_submits);
        EXPECT_EQ(run.state_at_stop->rejected, 0u);

        // One mining-sync message per accepted share, as the counter moved.
        EXPECT_LE(accepted_messages(run, options.stop_after), accepted);
        EXPECT_GE(accepted_messages(run), accepted);

        // "stats" once a second from the runtime-health task's start through
        // the stop: uptime counts up by one per message, never skipping or
        // repeating, and the accepted counter follows the runtime state.
        const auto stats = of(run.live_events, "type", "stats", options.stop_after);
        ASSERT_FALSE(stats.empty());
        EXPECT_EQ(stats.front()["uptime_s"], 0u);
        std::uint64_t last_accepted = 0;
        for (std::size_t i = 0; i < stats.size(); ++i) {
            ASSERT_EQ(stats[i]["uptime_s"].get<std::uint64_t>(), i) << "message " << i;
            const std::uint64_t counted = stats[i]["accepted"].get<std::uint64_t>();
            EXPECT_GE(counted, last_accepted);
            last_accepted = counted;
        }
        const std::chrono::milliseconds first_at = run.live_events.front().at;
        EXPECT_EQ(stats.size(), static_cast<std::size_t>((options.stop_after - first_at) / 1s) + 1);
        EXPECT_GT(last_accepted, 0u);
        EXPECT_LE(last_accepted, accepted);

        // The message's members in their order: no calibration, so no
        // multiplier; the configured wall-power cap shows once the dispatcher
        // has reported on it.
        const ordered_json& last = stats.back();
        EXPECT_EQ(keys_of(last),
                  (std::vector<std::string>{"type", "timestamp", "hashrate_ghs", "hashrate_5s_ghs", "accepted",
                                            "rejected", "chains", "fans", "pool", "power_watts", "wall_watts",
                                            "efficiency_jth", "btu_h", "power_source", "power_source_detail",
                                            "live_power_available", "power_modeled", "power_note",
                                            "power_calibrated", "watt_cap", "uptime_s", "energy_kwh"}));
        EXPECT_GT(last["watt_cap"]["cap_watts"].get<std::uint32_t>(), 0u);
        EXPECT_GT(last["chains"][0]["voltage_mv"].get<std::uint32_t>(), 0u);
        EXPECT_EQ(last["chains"].size(), 1u);
        EXPECT_GT(last["hashrate_ghs"].get<double>(), 0.0);
        EXPECT_EQ(last["live_power_available"], true);
        EXPECT_EQ(last["power_modeled"], true);

        // The recorder's tick at its start came before the unit mined and
        // kept nothing; the one 300 s later carries the shares accepted by
        // then.
        ASSERT_EQ(run.history_at_stop.size(), 1u);
        EXPECT_GT(run.history_at_stop[0].accepted, 0u);
        EXPECT_LE(run.history_at_stop[0].accepted, accepted);
        EXPECT_GT(run.history_at_stop[0].hashrate_ghs, 0.0);

        // Saved once, at the graceful shutdown.
        EXPECT_EQ(run.count("History saved to disk"), 1u);
        first_file = history_file(unit);
        ASSERT_TRUE(first_file.is_array());
        ASSERT_EQ(first_file.size(), 1u);
        EXPECT_EQ(first_file[0]["accepted"], run.history_at_stop[0].accepted);
    }
    {
        SimUnit unit(small_unit(root_dir));
        UnitRunOptions options;
        options.stop_after = 45s;
        const UnitRun run = brovand_e2e::run_unit(unit, options);
        const DumpOnFailure dump{run};
        expect_clean_exit(run);

        const auto* loaded = run.event("History loaded from disk");
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->field("samples"), "1");
        // The first run's sample unchanged; this run's start, before it
        // mined again, added no zero.
        ASSERT_EQ(run.history_at_stop.size(), 1u);
        const ordered_json second_file = history_file(unit);
        ASSERT_TRUE(second_file.is_array());
        ASSERT_EQ(second_file.size(), 1u);
        EXPECT_EQ(second_file[0], first_file[0]);
    }
}

// A fan stall on a mining unit is posted to a generic webhook over HTTPS,
// trusted through the sender's trust anchors; the endpoint's path and query
// (where Discord and Slack URLs carry their token) never reach a log line.
TEST_F(RuntimeUnit, FanStallIsPostedToAGenericWebhookWithoutTheUrlPathInAnyLog) {
    brovand_common::sim::LoopbackHttpServer sink(/*tls=*/true);
    const std::string secret_path = "/hooks/s3cr3tT0ken";
    sink.route(secret_path, brovand_common::sim::LoopbackReply{204, "", {}, {}});
    const std::string url = sink.base_url() + secret_path + "?key=k3yQu3ry";

    SimUnit unit(named("s19pro"));
    brovand_e2e::ThermalCoupling thermal(unit);
    thermal.on([](const brovand_e2e::ThermalCoupling& t) { return t.mining(); },
               [](brovand_e2e::ThermalCoupling& t) { ASSERT_TRUE(brovand_e2e::apply_thermal_fault(t, "fan-stall")); });
    UnitRunOptions options;
    options.stop_after = 75s;
    options.thermal = &thermal;
    options.extra_config = std::string(brovand_e2e::THERMAL_UNIT_CONFIG) +
                           fmt::format("[general]\nhostname = \"rig-e2e\"\n[webhook]\nenabled = true\nurl = \"{}\"\n"
                                       "format = \"generic\"\n",
                                       url);
    options.webhook.trust_pem = sink.certificate_pem();
    const UnitRun run = brovand_e2e::run_unit(unit, options);
    const DumpOnFailure dump{run};
    expect_clean_exit(run);

    const auto* enabled =
        run.event("Webhook alert system enabled — critical events will POST to configured URL");
    ASSERT_NE(enabled, nullptr);
    EXPECT_EQ(enabled->field("url"), "https://127.0.0.1:" + std::to_string(sink.port()) + "/<redacted>");

    // The fan failure, as the generic payload: keys sorted, the kind's data.
    // The thermal task raises it on every tick the fans stay stopped; the
    // alert gate posts its start once (the run ends long before a reminder).
    std::size_t fan_failures = 0;
    for (const auto& request : sink.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, secret_path + "?key=k3yQu3ry");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        const ordered_json body = parse(request.body);
        ASSERT_TRUE(body.is_object()) << request.body;
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"alert", "miner", "timestamp"}));
        EXPECT_EQ(body["miner"], "rig-e2e");
        EXPECT_TRUE(body["timestamp"].is_number_unsigned());
        if (body["alert"]["event"] != "fan_failure") continue;
        ++fan_failures;
        EXPECT_EQ(keys_of(body["alert"]), (std::vector<std::string>{"data", "event"}));
        EXPECT_EQ(body["alert"]["data"], ordered_json::parse(R"({"rpm":0})"));
    }
    EXPECT_EQ(fan_failures, 1u);
    const auto sent = std::count_if(run.events.begin(), run.events.end(), [](const auto& e) {
        return e.message == "Webhook sent" && e.field("event") == "fan_failure";
    });
    EXPECT_EQ(static_cast<std::size_t>(sent), fan_failures);
    EXPECT_EQ(run.count("Webhook sent"), sink.requests().size());
    EXPECT_EQ(run.count("Webhook send failed — alert was not delivered"), 0u);

    // Neither the path nor the query of the endpoint in any captured line or
    // on the console.
    for (const std::string_view secret : {"s3cr3tT0ken", "/hooks", "k3yQu3ry"}) {
        for (const auto& e : run.events) EXPECT_EQ(e.body.find(secret), std::string::npos) << e.body;
        EXPECT_EQ(run.console.find(secret), std::string::npos);
    }
}

}  // namespace
