// The hybrid mode whole, through brovand-sim over the am2 S19j Pro units:
// real shares at the pool and a cold unit after SIGTERM; every failure ends
// safe in management-only with the API up; a stop during bring-up, a wedged
// nonce FIFO and a supply left on at start still end cold; the passthrough
// unit is left as the other firmware set it.

#include "setup_opt_out.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_e2e::api_answers;
using brovand_e2e::read_file;
using brovand_e2e::SimProcess;
using brovand_e2e::wait_for_text;

constexpr std::string_view MANAGEMENT_ONLY = "brovand is alive in management-only mode";
constexpr std::string_view RUN_STOPPED_CLEANLY = "brovand (s19j hybrid) stopped cleanly";
constexpr std::string_view STATUS = "sim: status ";
constexpr std::string_view COLD = "rails_off=3/3";
constexpr auto BRING_UP = 240s;

using brovand_e2e::line_fields;

// The status lines after the first occurrence of `after` (all when empty).
std::vector<std::map<std::string, std::string>> status_lines(const std::string& log, std::string_view after = {}) {
    std::size_t from = 0;
    if (!after.empty()) {
        from = log.find(after);
        if (from == std::string::npos) return {};
    }
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(log.substr(from));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(STATUS)) out.push_back(line_fields(line));
    return out;
}

// Waits, on file-change events, until `holds` is true of the log's text.
bool wait_until(const std::string& path, const std::function<bool(const std::string&)>& holds,
                std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::string text = read_file(path); !holds(text); text = read_file(path)) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0s) return false;
        // Any line the file gains ends the wait; a status line comes every 5 s.
        (void)wait_for_text(path, "\n", brovand_e2e::occurrences(text, "\n") + 1,
                            std::min<std::chrono::seconds>(left, 6s));
    }
    return true;
}

bool share_accepted(const std::string& log) {
    const auto lines = status_lines(log);
    return !lines.empty() && lines.back().count("accepted") == 1 && lines.back().at("accepted") != "0";
}


struct HybridRun {
    brovand_common::sim::TempRoot logs;
    std::string log = logs.path("/sim.log").string();
    std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    std::uint16_t cgminer_port = brovand_common::sim::free_loopback_port();
    std::optional<SimProcess> sim;
    // More brovand-sim arguments.
    std::vector<std::string> extra;

    void start(std::string_view unit, const std::vector<std::string>& faults,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {},
               const std::string& webhook = {}) {
        std::vector<std::string> args = {"--unit", std::string(unit), "--seconds", "900", "--http-port",
                                         std::to_string(http_port), "--cgminer-port", std::to_string(cgminer_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!webhook.empty()) {
            args.emplace_back("--webhook");
            args.push_back(webhook);
        }
        for (const std::string& f : faults) {
            args.emplace_back("--fault");
            args.push_back(f);
        }
        brovand_e2e::SimProcessOptions options;
        options.env = env;
        sim.emplace(args, log, options);
        ASSERT_TRUE(sim->started());
    }
    [[nodiscard]] std::string out() const { return read_file(log); }
    [[nodiscard]] bool logged(std::string_view text) const { return out().find(text) != std::string::npos; }
    // The fields of the "sim: after end" line.
    [[nodiscard]] std::map<std::string, std::string> after_end() const {
        const std::string text = out();
        const std::size_t at = text.find("sim: after end ");
        if (at == std::string::npos) return {};
        return line_fields(text.substr(at, text.find('\n', at) - at));
    }
};

// The pool's accepted count in the last status line.
std::uint64_t pool_accepted(const std::string& log) {
    const auto lines = status_lines(log);
    return lines.empty() || lines.back().count("accepted") == 0 ? 0 : std::stoull(lines.back().at("accepted"));
}

// What the run publishes follows the pool: within one status period of the
// pool's count, /api/status shows it (and never more than the pool took).
void expect_api_follows_pool(const HybridRun& run) {
    const std::uint64_t pool = pool_accepted(run.out());
    ASSERT_GT(pool, 0U) << run.out();
    std::optional<std::uint64_t> shown;
    (void)brovand_e2e::poll_until(6s, 250ms, [&] {
        shown = brovand_e2e::api_accepted(run.http_port);
        return shown && *shown >= pool;
    });
    ASSERT_TRUE(shown.has_value()) << run.out();
    EXPECT_GE(*shown, pool) << run.out();
    // The pool counts a share before the miner hears of it.
    const std::size_t lines = status_lines(run.out()).size();
    ASSERT_TRUE(wait_until(run.log, [lines](const std::string& log) { return status_lines(log).size() > lines; }, 10s))
        << run.out();
    EXPECT_LE(*shown, pool_accepted(run.out())) << run.out();
}

TEST(HybridUnit, MinesSharesThePoolAcceptsAndStopsCold) {
    HybridRun run;
    // Setup finished without a password: the boot routes answer reads.
    brovand_common::sim::TempRoot unit_root;
    brovand_e2e::write_setup_opt_out(unit_root);
    run.extra = {"--root", unit_root.root().base().string()};
    run.start("s19jpro", {});
    ASSERT_TRUE(wait_until(run.log, share_accepted, BRING_UP)) << run.out();
    // It keeps mining past the time the active boards it never powered stop
    // answering (their controllers' watchdogs run out): those prove nothing
    // about the board that mines.
    const std::size_t ticks = brovand_e2e::occurrences(run.out(), "fpga_status");
    EXPECT_TRUE(wait_for_text(run.log, "fpga_status", ticks + 7, 45s)) << run.out();
    EXPECT_FALSE(run.logged("it is blind")) << run.out();
    EXPECT_FALSE(run.logged(MANAGEMENT_ONLY)) << run.out();
    expect_api_follows_pool(run);
    // The API's rate is the work the chips return, as the loop's own status
    // line counts it, not the few shares the pool took at its difficulty.
    double hashrate = 0.0;
    (void)brovand_e2e::poll_until(6s, 250ms, [&] {
        const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
        if (status.is_object() && status["hashrate_ghs"].is_number()) hashrate = status["hashrate_ghs"].get<double>();
        return hashrate > 0.0;
    });
    EXPECT_GT(hashrate, 0.0) << run.out();
    const std::string out = run.out();
    const std::size_t rate_at = out.rfind(" TH/s — ");
    ASSERT_NE(rate_at, std::string::npos) << out;
    const std::size_t number_at = out.find_last_of(" \"", rate_at - 1) + 1;
    const double loop_ths = std::stod(out.substr(number_at, rate_at - number_at));
    ASSERT_GT(loop_ths, 0.0) << out;
    EXPECT_GT(hashrate / 1000.0, loop_ths / 3.0) << out;
    EXPECT_LT(hashrate / 1000.0, loop_ths * 3.0) << out;
    // The chain shows its board's sensor, as the thermal supervisor reads it.
    const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(status.is_object() && status["chains"].size() == 1) << status.dump();
    EXPECT_EQ(status["chains"][0]["temp_source"], "board_sensor") << status.dump();
    EXPECT_GT(status["chains"][0].value("temp_c", 0.0), 20.0) << status.dump();
    // The shares the pool side saw are the ones the API lists.
    const auto shares =
        nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/history/shares"), nullptr, false);
    ASSERT_TRUE(shares.is_object()) << shares.dump();
    ASSERT_FALSE(shares["events"].empty()) << shares.dump();
    EXPECT_EQ(shares["events"][0].value("result", ""), "accepted") << shares.dump();
    EXPECT_TRUE(shares["events"][0]["difficulty"].is_number()) << shares.dump();
    // A fleet tool sees the pool alive and the best share the list shows.
    const auto pools =
        nlohmann::json::parse(brovand_e2e::cgminer_reply(run.cgminer_port, R"({"command":"pools"})"), nullptr, false);
    ASSERT_TRUE(pools.is_object() && pools.contains("POOLS") && !pools["POOLS"].empty()) << pools.dump();
    EXPECT_EQ(pools["POOLS"][0].value("Status", ""), "Alive") << pools.dump();
    EXPECT_GT(pools["POOLS"][0].value("Best Share", 0.0), 0.0) << pools.dump();
    // The API shows the run's way to mining and its first accepted share,
    // each step once.
    EXPECT_EQ(brovand_e2e::api_boot_phase(run.http_port), std::optional<std::string>("mining"));
    EXPECT_EQ(brovand_e2e::api_boot_milestones(run.http_port),
              (std::vector<std::string>{"services_start", "chains_enumerated", "first_work_dispatch",
                                        "first_share_accepted"}));
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=3/3")) << run.out();
    EXPECT_TRUE(run.logged("pwr_control=off untouched=no")) << run.out();
    EXPECT_EQ(run.after_end()["pic_heartbeats"], "+0") << run.out();
    EXPECT_EQ(run.after_end()["psu_frames"], "+0") << run.out();
}

// The switches of the serial loops, one chain or two.
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;
const EnvList SERIAL = {{"BROVA_AM2_SERIAL_WORK_DISPATCH", "1"}};
// Two chains: the run powers every active board's dsPIC, so the chain on
// /dev/ttyS3 (slot 2) passes its presence gate too.
const EnvList DUAL = {{"BROVA_AM2_SERIAL_WORK_DISPATCH", "1"},
                      {"BROVA_AM2_DUAL_CHAIN_TTYS3", "1"},
                      {"BROVA_AM2_VOLTAGE_ENABLE_ALL_ACTIVE_PICS", "1"}};

// Each way the bring-up or the mining can fail: the run ends cold, main
// keeps the API up in management-only with the reason, and SIGTERM then
// ends the process with the hardware still cold. A trip once mining is a
// failure too, never a clean stop.
struct FailureCase {
    const char* name;
    std::vector<std::string> faults;
    // In main's failure line: the run's error.
    const char* reason;
    // Still alive two status lines (10 s) after entering management-only.
    bool stays_alive = false;
    // Switches of the run (the serial loops).
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
    // The alert a loopback webhook sink receives for the trip (generic
    // payload's event), when the case checks one.
    const char* alert = nullptr;
    // Logged before main's failure line, when set.
    const char* before_failure = nullptr;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HybridFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HybridFailure, EndsColdInManagementOnly) {
    HybridRun run;
    brovand_common::sim::LoopbackHttpServer sink;
    sink.route("/hook", brovand_common::sim::LoopbackReply{204, "", {}, {}});
    const char* alert = GetParam().alert;
    run.start("s19jpro", GetParam().faults, GetParam().env, alert != nullptr ? sink.base_url() + "/hook" : "");
    ASSERT_TRUE(wait_for_text(run.log, MANAGEMENT_ONLY, 1, BRING_UP)) << run.out();
    if (alert != nullptr) {
        // The trip is told to whoever watches the webhook.
        EXPECT_TRUE(brovand_e2e::awaited_alert(sink, alert)) << sink.requests().size() << " requests\n" << run.out();
    }
    const std::string at_failure = run.out();
    // The reason reaches the operator in main's failure line.
    const std::size_t failed = at_failure.find("mining init failed — entering MANAGEMENT-ONLY mode");
    ASSERT_NE(failed, std::string::npos) << at_failure;
    const std::string failure_line = at_failure.substr(failed, at_failure.find('\n', failed) - failed);
    EXPECT_NE(failure_line.find(GetParam().reason), std::string::npos) << failure_line;
    if (GetParam().before_failure != nullptr) {
        EXPECT_LT(at_failure.find(GetParam().before_failure), failed) << at_failure;
    }
    EXPECT_TRUE(api_answers(run.http_port)) << at_failure;
    // The API tells the same: the reason, every chain switched off, and no
    // power modelled from boards whose rails are cut.
    const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(status.is_object()) << at_failure;
    EXPECT_TRUE(status["mining_stopped_reason"].is_string()) << status.dump();
    EXPECT_EQ(status["hashrate_ghs"], 0.0) << status.dump();
    for (const auto& chain : status["chains"]) EXPECT_EQ(chain["status"], "Disabled") << status.dump();
    EXPECT_LT(status["power"]["watts"].get<double>(), 100.0) << status.dump();
    if (GetParam().stays_alive) {
        ASSERT_TRUE(wait_until(
            run.log, [](const std::string& log) { return status_lines(log, MANAGEMENT_ONLY).size() >= 2; }, 30s))
            << run.out();
        EXPECT_FALSE(run.logged("sim: safe")) << run.out();
        EXPECT_TRUE(api_answers(run.http_port)) << run.out();
    }
    // Cold before the stop: no rail on and PWR_CONTROL off in management-only.
    ASSERT_TRUE(wait_until(
        run.log, [](const std::string& log) { return !status_lines(log, MANAGEMENT_ONLY).empty(); }, 30s))
        << run.out();
    const auto cold = status_lines(run.out(), MANAGEMENT_ONLY).front();
    EXPECT_EQ(cold.at("rails_on"), "0/3") << run.out();
    EXPECT_EQ(cold.at("pwr_control"), "off") << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_FALSE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=3/3")) << run.out();
    EXPECT_TRUE(run.logged("pwr_control=off")) << run.out();
    // Nothing feeds the watchdog in management-only: left armed, it would
    // reboot the unit.
    EXPECT_FALSE(run.logged("watchdog=armed")) << run.out();
}

INSTANTIATE_TEST_SUITE_P(HybridUnit, HybridFailure,
                         ::testing::Values(FailureCase{"FanStall", {"fan-stall"}, "AM2 fan RPM gate"},
                                           FailureCase{"PicSilent", {"pic-silent"}, "PIC GET_VERSION failed at 0x20"},
                                           FailureCase{"ChipsSilent", {"chips-silent"}, "Phase 4-7 ASIC init failed"}),
                         [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// The mining-time trips; the thermal trips of every loop tell the webhook.
INSTANTIATE_TEST_SUITE_P(HybridUnitMining, HybridFailure,
                         ::testing::Values(FailureCase{"NoNonces", {"no-nonces"}, "AM2 no-nonce stall after"},
                                           FailureCase{"Overheat", {"overheat"}, "reached dangerous threshold", true, {},
                                                       "emergency_shutdown"},
                                           // The dead dsPIC also carries the sensors of the one
                                           // board the run powers (the other boards' controllers,
                                           // never powered, prove nothing), so the thermal proof
                                           // before the pool refuses.
                                           FailureCase{"PicHeartbeatDead",
                                                       {"pic-hb-dead"},
                                                       "AM2 thermal supervisor: no valid hash-board temperature "
                                                       "(dsPIC LM75A) during pre-stratum",
                                                       true,
                                                       {},
                                                       "mining_stopped"},
                                           // Every hash-board sensor dies mid-run: the SoC die
                                           // covers nothing, the fans go to the profile maximum
                                           // at the first miss, the short bridge runs out.
                                           FailureCase{"SensorsDie",
                                                       {"temps-die"},
                                                       "AM2 thermal supervisor: no valid hash-board temperature "
                                                       "(dsPIC LM75A) during runtime",
                                                       true,
                                                       {},
                                                       nullptr,
                                                       "AM2 thermal supervisor: no hash-board temperature — fans to "
                                                       "the profile maximum"},
                                           // The serial loops' trips end the run in the trip's error.
                                           FailureCase{"SerialOverheat",
                                                       {"overheat"},
                                                       "AM2 serial-dispatch runtime thermal supervisor tripped — "
                                                       "forcing home hard-stop: AM2 thermal supervisor: max temp",
                                                       false,
                                                       SERIAL,
                                                       "emergency_shutdown"}),
                         [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// The dual-chain loop's trip ends the run in the trip's error.
INSTANTIATE_TEST_SUITE_P(HybridUnitDualChain, HybridFailure,
                         ::testing::Values(FailureCase{"DualChainOverheat",
                                                       {"overheat"},
                                                       "AM2 dual-chain runtime thermal supervisor tripped — forcing "
                                                       "home hard-stop: AM2 thermal supervisor: max temp",
                                                       false,
                                                       DUAL,
                                                       "emergency_shutdown"}),
                         [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// SIGTERM while the run waits out the dsPIC boot grace: the run goes no
// further than the grace and leaves the unit cold.
TEST(HybridUnit, StopDuringTheDspicGraceEndsBeforeTheControllers) {
    HybridRun run;
    run.start("s19jpro", {});
    ASSERT_TRUE(wait_for_text(run.log, "Phase 0p: post-EEPROM dsPIC firmware-boot grace", 1, BRING_UP)) << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_FALSE(run.logged("Phase 3: PIC cold_boot_init starting")) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=3/3")) << run.out();
    EXPECT_TRUE(run.logged("pwr_control=off")) << run.out();
}

std::size_t status_number(const std::map<std::string, std::string>& line, const std::string& key) {
    const auto it = line.find(key);
    return it == line.end() ? 0 : std::stoul(it->second);
}

// The serial work path on one chain: 88-byte work frames out, nonce replies
// back, shares the pool accepts and never one twice; boards at or above hot
// (below dangerous) step the chain frequency down while mining goes on and
// drive the fans up to the cap from the cooler duty they ran at; a stop ends
// the loop clean and the unit cold.
TEST(HybridUnit, SerialDispatchMinesThrottlesWhenHotAndStopsCold) {
    HybridRun run;
    EnvList env = SERIAL;
    env.emplace_back("BROVA_AM2_THERMAL_GRADED_THROTTLE", "1");
    run.start("s19jpro", {"hot"}, env);
    constexpr std::string_view THROTTLED = "AM2 graded thermal throttle: reduced chain frequency";
    ASSERT_TRUE(wait_until(
        run.log,
        [&](const std::string& log) { return share_accepted(log) && log.find(THROTTLED) != std::string::npos; },
        BRING_UP))
        << run.out();
    EXPECT_TRUE(run.logged("AM2 SERIAL-WORK-DISPATCH MINING ACTIVE")) << run.out();
    // The hot boards' curve: the fans at the cap (fan_max_pwm 100), having
    // run cooler before.
    const auto fan_at = [](const std::map<std::string, std::string>& line) { return status_number(line, "fan_pwm"); };
    EXPECT_TRUE(wait_until(
        run.log,
        [&](const std::string& log) {
            const auto lines = status_lines(log, THROTTLED);
            return !lines.empty() && fan_at(lines.back()) == 100;
        },
        30s))
        << run.out();
    const auto before = status_lines(run.out());
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& line) {
        return line.count("fan_pwm") != 0 && fan_at(line) < 100;
    })) << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    const auto last = status_lines(run.out()).back();
    EXPECT_EQ(last.at("invalid"), "0") << run.out();
    EXPECT_EQ(last.at("duplicates"), "0") << run.out();
    EXPECT_TRUE(run.logged("AM2 serial-work-dispatch loop stopped")) << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=3/3")) << run.out();
    EXPECT_TRUE(run.logged("pwr_control=off")) << run.out();
}

// Two chains (/dev/ttyS1 and /dev/ttyS3) on one job draw their extranonce2
// values from one counter (chain A the even ones, chain B the odd ones), so
// the pool sees both chains' shares and never one share twice. (The
// simulated chips of chain A know a nonce for extranonce2 02, those of
// chain B one for 05.)
TEST(HybridUnit, DualChainSharesAcceptedNoneTwice) {
    HybridRun run;
    run.start("s19jpro", {}, DUAL);
    ASSERT_TRUE(wait_until(
        run.log,
        [](const std::string& log) {
            const auto lines = status_lines(log);
            return !lines.empty() && status_number(lines.back(), "valid_even_en2") > 0 &&
                   status_number(lines.back(), "valid_odd_en2") > 0;
        },
        BRING_UP))
        << run.out();
    EXPECT_TRUE(run.logged("AM2 DUAL-CHAIN SERIAL-WORK-DISPATCH MINING ACTIVE")) << run.out();
    EXPECT_TRUE(run.logged("AM2 dual-chain SHARE (chain A)")) << run.out();
    EXPECT_TRUE(run.logged("AM2 dual-chain SHARE (chain B)")) << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    const auto last = status_lines(run.out()).back();
    EXPECT_EQ(last.at("invalid"), "0") << run.out();
    EXPECT_EQ(last.at("duplicates"), "0") << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=3/3")) << run.out();
}

// A WORK_RX that never empties keeps neither the status tick nor the stop
// from the loop.
// Disabled: with no [psu] pwr_control_gpio (line 907 by default) the run
// opens no PWR_CONTROL gate, so the supply's output never comes on, the
// chips stay unpowered and chain initialisation fails; to run again once the
// run asserts the default line.
TEST(HybridUnit, StuckNonceFifoKeepsTheStatusTickAndTheStop) {
    HybridRun run;
    run.start("s19jpro", {"rx-stuck"});
    ASSERT_TRUE(wait_for_text(run.log, "MINING ACTIVE", 1, BRING_UP)) << run.out();
    const std::size_t before = brovand_e2e::occurrences(run.out(), "fpga_status");
    // Two more status ticks within three of their periods.
    EXPECT_TRUE(wait_for_text(run.log, "fpga_status", before + 2, 15s)) << run.out();
    // The run has stopped within 15 s of SIGTERM (brovand-sim's own end
    // windows come after that).
    int status = -1;
    std::thread stopper([&] { status = run.sim->stop(); });
    const bool stopped = wait_for_text(run.log, RUN_STOPPED_CLEANLY, 1, 15s);
    stopper.join();
    EXPECT_TRUE(stopped) << run.out();
    EXPECT_EQ(status, 0) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=3/3")) << run.out();
}

// PWR_CONTROL found asserted at start: whichever way the run ends, the line
// is off at the end (nothing puts the recorded level back) and no heartbeat
// reaches a dsPIC or the supply once the run has returned.
TEST(HybridUnit, SupplyOnAtStartIsLeftOffWithNoHeartbeatAfterTheRun) {
    HybridRun run;
    run.start("s19jpro", {"pwr-on-at-start", "die-temp-fail"});
    ASSERT_TRUE(wait_until(
        run.log,
        [](const std::string& log) {
            return log.find(MANAGEMENT_ONLY) != std::string::npos || log.find("MINING ACTIVE") != std::string::npos;
        },
        BRING_UP))
        << run.out();
    if (run.logged(MANAGEMENT_ONLY)) {
        // Returned: after one status period nothing more arrives.
        ASSERT_TRUE(wait_until(
            run.log, [](const std::string& log) { return status_lines(log, MANAGEMENT_ONLY).size() >= 3; }, 30s))
            << run.out();
        const auto after = status_lines(run.out(), MANAGEMENT_ONLY);
        EXPECT_EQ(after[1].at("pic_heartbeats"), after.back().at("pic_heartbeats")) << run.out();
        EXPECT_EQ(after[1].at("psu_frames"), after.back().at("psu_frames")) << run.out();
        EXPECT_EQ(after.back().at("pwr_control"), "off") << run.out();
    }
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged("pwr_control=off")) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=3/3")) << run.out();
    EXPECT_EQ(run.after_end()["pic_heartbeats"], "+0") << run.out();
    EXPECT_EQ(run.after_end()["psu_frames"], "+0") << run.out();
}

// Another firmware's boards: mined through its chain, and left exactly as
// found (PWR_CONTROL, resets, dsPICs, supply, fans, EEPROMs).
TEST(HybridUnit, PassthroughMinesAndLeavesTheUnitUntouched) {
    HybridRun run;
    run.start("s19jpro-passthrough", {});
    ASSERT_TRUE(wait_until(run.log, share_accepted, BRING_UP)) << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("pwr_control=on untouched=yes")) << run.out();
}

// On a Stratum V2 pool, native or passthrough, whatever channel the
// configuration names (the FPGA path cannot roll version bits, so it opens
// an extended channel):
// the pool rebuilds and hashes every share and takes each one, none twice;
// the API shows the encrypted session to the pool the daemon dialled, and
// SIGTERM ends in a clean stop with the unit as that unit's run leaves it.
struct Sv2Case {
    const char* unit;
    // In the safe line at the end.
    std::vector<std::string> left;
};

void PrintTo(const Sv2Case& c, std::ostream* os) { *os << c.unit; }

class HybridSv2 : public ::testing::TestWithParam<Sv2Case> {};

TEST_P(HybridSv2, MinesOnAStratumV2PoolOverAnExtendedChannel) {
    HybridRun run;
    run.extra = {"--sv2-pool", "standard"};
    run.start(GetParam().unit, {});
    // The pool sends the next job as soon as it took a share: many jobs'
    // worth, so a header hashed twice shows as a duplicate.
    ASSERT_TRUE(wait_until(run.log, [](const std::string& log) { return pool_accepted(log) >= 20; }, BRING_UP))
        << run.out();
    EXPECT_TRUE(run.logged("SV2: OpenExtendedMiningChannel sent")) << run.out();
    // The unit publishes its state every 5 s.
    std::string pool;
    const auto shown = [&] { return brovand_e2e::api_shows_sv2_pool(run.http_port, run.cgminer_port, pool); };
    EXPECT_TRUE(brovand_e2e::poll_until(15s, 500ms, shown)) << pool;
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    for (const std::string& left : GetParam().left) EXPECT_TRUE(run.logged(left)) << run.out();
    // What the pool made of every share the run submitted.
    EXPECT_EQ(brovand_e2e::sv2_pool_refusals(run.out(), 20), "");
}

INSTANTIATE_TEST_SUITE_P(HybridUnit, HybridSv2,
                         ::testing::Values(Sv2Case{"s19jpro",
                                                   {"sim: safe rails_off=3/3", "pwr_control=off untouched=no"}},
                                           Sv2Case{"s19jpro-passthrough", {"pwr_control=on untouched=yes"}}),
                         [](const ::testing::TestParamInfo<Sv2Case>& param_info) {
                             return std::string(param_info.param.unit) == "s19jpro" ? "Native" : "Passthrough";
                         });

}  // namespace
