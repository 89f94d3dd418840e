// brovand-sim --unit am3-bb as a child process: the BeagleBone mode brought
// up on a simulated S19j Pro in real time, mining shares the pool accepts
// (a V1 pool, or a Stratum V2 one over an extended channel), and every way
// it stops (an operator's stop, a refused bring-up, a hot board, a dead
// controller, stalled fans) ending with the rails off, the chip resets
// asserted and the board enable off.

#include "setup_opt_out.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_e2e::SimProcess;
using brovand_e2e::wait_for_text;

constexpr std::string_view SAFE = "sim: safe rails_off=3/3 resets=3/3 board_enable=off";
// A silenced controller cannot take the disable; its board loses power with
// the enable.
constexpr std::string_view SAFE_ONE_SILENT =
    "sim: safe rails_off=2/3 resets=3/3 board_enable=off fan_duty=30000 unreachable_controllers=1";

struct BbSim {
    brovand_common::sim::TempRoot logs;
    std::string log = logs.path("/sim.log").string();
    std::optional<SimProcess> sim;
    std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    std::uint16_t cgminer_port = brovand_common::sim::free_loopback_port();

    explicit BbSim(std::vector<std::string> faults, const std::string& trace = {},
                   const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--unit",
                                         "am3-bb",
                                         "--seconds",
                                         "600",
                                         "--http-port",
                                         std::to_string(http_port),
                                         "--cgminer-port",
                                         std::to_string(cgminer_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const std::string& f : faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        if (!trace.empty()) {
            args.push_back("--trace");
            args.push_back(trace);
        }
        // The open-core hold is 20 s of real time on a board; the model
        // needs none.
        brovand_e2e::SimProcessOptions options;
        options.env = {{"BROVA_AM3_BB_OPEN_CORE_HOLD_MS", "0"}, {"BROVAND_ROOT", std::nullopt}};
        sim.emplace(args, log, options);
    }
    [[nodiscard]] std::string text() const { return brovand_e2e::read_file(log); }
};

// The line of `text` starting with `prefix` that holds `part` somewhere after
// it.
bool has_line(const std::string& text, std::string_view prefix, std::string_view part) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        if (line.starts_with(prefix) && line.find(part, prefix.size()) != std::string_view::npos) return true;
        at = end + 1;
    }
    return false;
}

// The pool's accepted count in the last status line ("sim: accepted=N ...").
std::uint64_t pool_accepted(const std::string& text) {
    constexpr std::string_view KEY = "sim: accepted=";
    const std::size_t at = text.rfind(KEY);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + KEY.size()));
}

// The trace holds what the devices saw: a chain's command and reply frames,
// the controllers' bus traffic, the board enable raised and dropped.
TEST(BeagleBoneUnit, MinesAcceptedSharesAndStopsSafe) {
    brovand_common::sim::TempRoot traces;
    const std::string trace = traces.path("/trace.txt").string();
    // Setup finished without a password: the boot routes answer reads.
    brovand_common::sim::TempRoot unit_root;
    brovand_e2e::write_setup_opt_out(unit_root);
    BbSim run({}, trace, {"--root", unit_root.root().base().string()});
    ASSERT_TRUE(run.sim->started());
    // Through the bring-up, once the fans were seen to turn, the API shows
    // them turning at the guard's 30 %, well before the mining loop's first
    // status period.
    ASSERT_TRUE(wait_for_text(run.log, "Fan RPM gate cleared before the first rail", 1, 120s)) << run.text();
    nlohmann::json fans;
    (void)brovand_e2e::poll_until(5s, 100ms, [&] {
        const std::string body = brovand_e2e::http_get_body(run.http_port, "/api/status");
        const auto status = nlohmann::json::parse(body, nullptr, false);
        if (status.is_object() && status.contains("fans")) fans = status["fans"];
        return fans.is_object() && fans.value("rpm", 0) > 0;
    });
    EXPECT_EQ(run.text().find("am3-bb MINING ACTIVE"), std::string::npos) << "the loop began before the check";
    EXPECT_EQ(fans.value("pwm", 0), 30) << fans.dump();
    EXPECT_GT(fans.value("rpm", 0), 0) << fans.dump();
    ASSERT_TRUE(wait_for_text(run.log, "am3-bb: SHARE ACCEPTED", 1, 300s)) << run.text();
    // What the mode publishes follows the pool: within one status period of
    // the pool's count /api/status shows it, never more than the pool took.
    ASSERT_TRUE(wait_for_text(run.log, "sim: accepted=", brovand_e2e::occurrences(run.text(), "sim: accepted=") + 1, 10s))
        << run.text();
    const std::uint64_t pool = pool_accepted(run.text());
    ASSERT_GT(pool, 0U) << run.text();
    std::optional<std::uint64_t> shown;
    (void)brovand_e2e::poll_until(6s, 250ms, [&] {
        shown = brovand_e2e::api_accepted(run.http_port);
        return shown && *shown >= pool;
    });
    ASSERT_TRUE(shown.has_value()) << run.text();
    EXPECT_GE(*shown, pool) << run.text();
    // The pool counts a share before the miner hears of it.
    ASSERT_TRUE(wait_for_text(run.log, "sim: accepted=", brovand_e2e::occurrences(run.text(), "sim: accepted=") + 1, 10s))
        << run.text();
    EXPECT_LE(*shown, pool_accepted(run.text())) << run.text();
    // The API shows the run's way to mining and its first accepted share,
    // each once.
    EXPECT_EQ(brovand_e2e::api_boot_phase(run.http_port), std::optional<std::string>("mining"));
    EXPECT_EQ(brovand_e2e::api_boot_milestones(run.http_port),
              (std::vector<std::string>{"services_start", "chains_enumerated", "first_work_dispatch",
                                        "first_share_accepted"}));
    // The unit as it is: three BM1362 boards of an S19j Pro on a BeagleBone,
    // their PLLs at the table's 597 MHz (650 configured), rails at the
    // configured 14.0 V.
    const auto info = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/system/info"), nullptr, false);
    EXPECT_EQ(info.value("chip_type", ""), "BM1362") << info.dump();
    EXPECT_EQ(info.value("deviceModel", ""), "Antminer S19j Pro") << info.dump();
    EXPECT_EQ(info.value("platform_key", ""), "am3-bb") << info.dump();
    EXPECT_EQ(info["hardware"].value("control_board", ""), "BeagleBone S9") << info.dump();
    // The shares the pool side recorded are the ones the API lists.
    const auto shares =
        nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/history/shares"), nullptr, false);
    ASSERT_TRUE(shares.is_object()) << shares.dump();
    ASSERT_FALSE(shares["events"].empty()) << shares.dump();
    EXPECT_EQ(shares["events"][0].value("result", ""), "accepted") << shares.dump();
    const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(status.is_object());
    // Rated: 378 chips at the family's 500 MHz and 0.55 GH/s per MHz.
    EXPECT_NEAR(status.value("nominal_hashrate_ths", 0.0), 103.95, 0.01) << status.dump();
    ASSERT_EQ(status["chains"].size(), 3U) << status.dump();
    for (const auto& chain : status["chains"]) {
        EXPECT_EQ(chain.value("frequency_mhz", 0), 597) << chain.dump();
        EXPECT_EQ(chain.value("voltage_mv", 0), 14000) << chain.dump();
    }
    EXPECT_EQ(run.sim->stop(), 0) << run.text();
    const std::string out = run.text();
    EXPECT_NE(out.find("am3-bb: shutdown requested — exiting mining loop"), std::string::npos);
    EXPECT_NE(out.find("am3-bb: mining mode stopped cleanly"), std::string::npos);
    EXPECT_NE(out.find(SAFE), std::string::npos) << out;
    const std::string traced = brovand_e2e::read_file(trace);
    EXPECT_TRUE(has_line(traced, "tty /dev/ttyO1 ", " h2d 55AA")) << traced.substr(0, 2000);
    EXPECT_TRUE(has_line(traced, "tty /dev/ttyO1 ", " d2h AA55")) << traced.substr(0, 2000);
    EXPECT_TRUE(has_line(traced, "i2c 0 0x20 w ", "")) << traced.substr(0, 2000);
    const std::size_t on = traced.find("gpio 59 value 1\n");
    ASSERT_NE(on, std::string::npos) << traced.substr(0, 2000);
    EXPECT_NE(traced.find("gpio 59 value 0\n", on), std::string::npos);
}

// On a Stratum V2 pool, over an extended channel: the pool rebuilds and
// hashes every share and takes each one, none twice; every pool view shows the
// encrypted session to the pool the daemon dialled, and SIGTERM ends in a
// clean stop with the boards safe.
TEST(BeagleBoneUnit, MinesOnAStratumV2PoolOverAnExtendedChannel) {
    BbSim run({}, {}, {"--sv2-pool", "extended"});
    ASSERT_TRUE(run.sim->started());
    // The pool sends the next job as soon as it took a share: enough jobs'
    // worth for a header hashed twice to show as a duplicate.
    ASSERT_TRUE(brovand_e2e::poll_until(300s, 1s, [&] { return pool_accepted(run.text()) >= 20; })) << run.text();
    EXPECT_NE(run.text().find("SV2: OpenExtendedMiningChannel sent"), std::string::npos) << run.text();
    std::string pool;
    EXPECT_TRUE(brovand_e2e::api_shows_sv2_pool(run.http_port, run.cgminer_port, pool)) << pool;
    EXPECT_EQ(run.sim->stop(), 0) << run.text();
    const std::string out = run.text();
    EXPECT_NE(out.find("am3-bb: shutdown requested — exiting mining loop"), std::string::npos) << out;
    EXPECT_NE(out.find("am3-bb: mining mode stopped cleanly"), std::string::npos) << out;
    EXPECT_NE(out.find(SAFE), std::string::npos) << out;
    // What the pool made of every share the run submitted.
    EXPECT_EQ(brovand_e2e::sv2_pool_refusals(out, 20), "");
}

struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    // What the run fails with.
    const char* failure;
    // The webhook event a trip is told by before "mining_stopped".
    const char* alert = nullptr;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BeagleBoneUnitFault : public testing::TestWithParam<FaultCase> {};

// Each fault ends the mode with its error, which the webhook hears; the unit
// then stays reachable without mining, and stopping it shows the boards safe.
TEST_P(BeagleBoneUnitFault, FailsClosed) {
    const FaultCase& c = GetParam();
    brovand_common::sim::LoopbackHttpServer sink;
    sink.route("/hook", brovand_common::sim::LoopbackReply{204, "", {}, {}});
    BbSim run(c.faults, {}, {"--webhook", sink.base_url() + "/hook"});
    ASSERT_TRUE(run.sim->started());
    ASSERT_TRUE(wait_for_text(run.log, c.failure, 1, 300s)) << run.text();
    const std::optional<nlohmann::json> stopped = brovand_e2e::awaited_alert(sink, "mining_stopped");
    EXPECT_NE((stopped ? stopped->value("reason", "") : std::string()).find(c.failure), std::string::npos)
        << sink.requests().size() << " requests\n" << run.text();
    if (c.alert) {
        EXPECT_TRUE(brovand_e2e::posted_alert(sink.requests(), c.alert)) << run.text();
    }
    if (c.faults[0].starts_with("dspic-silent")) {
        // The silent controller's rail could not be confirmed off: no chain
        // is shown switched off, and the reason (also the webhook's) says so.
        EXPECT_NE((stopped ? stopped->value("reason", "") : std::string())
                      .find("not every hash-board rail could be confirmed off"),
                  std::string::npos);
        nlohmann::json status;
        EXPECT_TRUE(brovand_e2e::poll_until(30s, 500ms, [&] {
            status = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
            return status.is_object() && status.value("mining_stopped_reason", nlohmann::json()).is_string();
        })) << run.text();
        EXPECT_NE(status["mining_stopped_reason"].get<std::string>().find(
                      "not every hash-board rail could be confirmed off"),
                  std::string::npos)
            << status.dump();
        ASSERT_TRUE(status["chains"].is_array());
        ASSERT_EQ(status["chains"].size(), 3U) << status.dump();
        for (const auto& chain : status["chains"]) {
            EXPECT_EQ(chain.value("status", ""), "Power-off unconfirmed") << status.dump();
        }
    }
    static_cast<void>(run.sim->stop());
    const std::string out = run.text();
    EXPECT_EQ(out.find("am3-bb: mining mode stopped cleanly"), std::string::npos);
    EXPECT_NE(out.find(c.faults[0].starts_with("dspic-silent") ? SAFE_ONE_SILENT : SAFE), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BeagleBoneUnitFault,
    testing::Values(
        FaultCase{"ChainsSilent", {"chains-silent"}, "refusing full mining because no BM1362 chain returned any UART bytes"},
        FaultCase{"GateRefuse", {"gate-refuse"}, "am3-bb hashboard-SKU energize gate refused"},
        FaultCase{"Hot", {"hot=80"}, "reached dangerous threshold 75.0 C during runtime", "emergency_shutdown"},
        // Every hash-board sensor dies mid-run: the short bridge runs out
        // (the fans at the cap meanwhile) and the rails go off.
        FaultCase{"SensorsDie", {"temps-die"}, "am3-bb: no valid LM75 temperature samples during runtime after"},
        FaultCase{"DspicSilent", {"dspic-silent=0x21"},
                  "am3-bb: dsPIC heartbeat supervisor cancelling mining; safety guard will cut voltage"},
        FaultCase{"FanStall", {"fan-stall"}, "fan stalled, stopping mining", "fan_failure"},
        // A fan whose tach line could not be armed has no speed: the stall
        // of the measured ones is still seen (no nominal speed hides it).
        FaultCase{"FanStallWithATachUnarmed", {"tach-unarmed=1", "fan-stall"}, "fan stalled, stopping mining"}),
    [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

}  // namespace
