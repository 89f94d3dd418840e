// The serial mode whole, through brovand-sim over its simulated units: real
// shares at the pool and a safe unit after SIGTERM on the S21 and on the
// S19j Pro rig; every failure ends safe in management-only with its reason
// and the API up; and a real brovand in passthrough mining against a chain
// another process simulates.

#include "setup_opt_out.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_data.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_e2e::api_answers;
using brovand_e2e::read_file;
using brovand_e2e::SimProcess;
using brovand_e2e::wait_for_text;

constexpr std::string_view MANAGEMENT_ONLY = "brovand is alive in management-only mode";
constexpr std::string_view RUN_STOPPED_CLEANLY = "brovand (serial) stopped cleanly";
constexpr std::string_view STATUS = "sim: status ";
constexpr auto BRING_UP = 180s;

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

bool wait_until(const std::string& path, const std::function<bool(const std::string&)>& holds,
                std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::string text = read_file(path); !holds(text); text = read_file(path)) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0s) return false;
        (void)wait_for_text(path, "\n", brovand_e2e::occurrences(text, "\n") + 1,
                            std::min<std::chrono::seconds>(left, 6s));
    }
    return true;
}

bool share_accepted(const std::string& log) {
    const auto lines = status_lines(log);
    return !lines.empty() && lines.back().count("accepted") == 1 && lines.back().at("accepted") != "0";
}

// The value of the first `key` anywhere in `j`.
const nlohmann::json* find_key(const nlohmann::json& j, const std::string& key) {
    if (j.is_object()) {
        if (auto it = j.find(key); it != j.end()) return &*it;
        for (const auto& [k, v] : j.items()) {
            if (const auto* found = find_key(v, key)) return found;
        }
    } else if (j.is_array()) {
        for (const auto& v : j) {
            if (const auto* found = find_key(v, key)) return found;
        }
    }
    return nullptr;
}

struct SerialRun {
    brovand_common::sim::TempRoot logs;
    std::string log = logs.path("/sim.log").string();
    std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    std::uint16_t cgminer_port = brovand_common::sim::free_loopback_port();
    std::optional<SimProcess> sim;
    // More brovand-sim arguments.
    std::vector<std::string> extra;

    void start(std::string_view unit, const std::vector<std::string>& faults, const std::string& trace = {}) {
        std::vector<std::string> args = {"--unit", std::string(unit), "--seconds", "600", "--http-port",
                                         std::to_string(http_port), "--cgminer-port", std::to_string(cgminer_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const std::string& f : faults) {
            args.emplace_back("--fault");
            args.push_back(f);
        }
        if (!trace.empty()) {
            args.emplace_back("--trace");
            args.push_back(trace);
        }
        sim.emplace(args, log);
        ASSERT_TRUE(sim->started());
    }
    [[nodiscard]] std::string out() const { return read_file(log); }
    [[nodiscard]] bool logged(std::string_view text) const { return out().find(text) != std::string::npos; }
};

// Mines shares the pool accepts, and SIGTERM ends in a clean stop with the
// PSU off (and, on the S21, the fans parked). The S21's trace holds what its
// devices saw: chain frames, sensor reads, the PSU line on then off.
TEST(SerialUnit, S21MinesSharesThePoolAcceptsAndStopsSafe) {
    SerialRun run;
    const std::string trace = run.logs.path("/trace.txt").string();
    run.start("s21-serial", {}, trace);
    ASSERT_TRUE(wait_until(run.log, share_accepted, BRING_UP)) << run.out();
    EXPECT_TRUE(run.logged("=== MINING ACTIVE — 108 BM1368 chips on /dev/ttyS2 at 500 MHz ===")) << run.out();
    // The API rates the chain as the BM1368s it is (1.235 GH/s per MHz per
    // chip at the family's 500 MHz), not as a chip the mode never named.
    const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(status.is_object()) << run.out();
    EXPECT_NEAR(status["nominal_hashrate_ths"].get<double>(), 1.235 * 500 * 108 / 1000.0, 0.01) << status.dump();
    // The fans' speeds are measured off their tach lines, and each follows
    // its duty (60 rpm per % on this unit; the synthesized 900 + 40 x % would
    // read high) on the API and the cgminer stats alike. Edges a late sampler
    // missed may only lower a figure.
    EXPECT_TRUE(run.logged("Amlogic fan tach: GPIO falling-edge counters armed on gpio447-450")) << run.out();
    // A read lands at every 2 s thermal tick.
    nlohmann::json fans_shown;
    const auto measured = [&] {
        const auto now = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
        if (!now.is_object() || !now.contains("fans")) return false;
        fans_shown = now["fans"];
        return fans_shown["per_fan"].is_array() && fans_shown["per_fan"].size() == 4;
    };
    ASSERT_TRUE(brovand_e2e::poll_until(10s, 500ms, measured)) << fans_shown.dump();
    const auto& per_fan = fans_shown["per_fan"];
    const auto stats =
        nlohmann::json::parse(brovand_e2e::cgminer_reply(run.cgminer_port, R"({"command":"stats"})"), nullptr, false);
    for (const auto& fan : per_fan) {
        const double expected = fan["pwm_percent"].get<double>() * 60.0;
        const double rpm = fan["rpm"].get<double>();
        EXPECT_GE(rpm, expected / 2) << fans_shown.dump();
        EXPECT_LE(rpm, expected * 1.05 + 60.0) << fans_shown.dump();
        const auto* listed = find_key(stats, "fan" + std::to_string(fan["id"].get<int>() + 1));
        ASSERT_NE(listed, nullptr) << stats.dump();
        EXPECT_GE(listed->get<double>(), expected / 2) << stats.dump();
        EXPECT_LE(listed->get<double>(), expected * 1.05 + 60.0) << stats.dump();
    }
    // The control board is the Amlogic A113D the unit runs on.
    const auto info = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/system/info"), nullptr, false);
    EXPECT_EQ(info.value("platform_key", ""), "am3-aml") << info.dump();
    EXPECT_EQ(info.value("board", ""), "AML Amlogic") << info.dump();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off fan_duty=30000")) << run.out();
    const std::string traced = read_file(trace);
    EXPECT_NE(traced.find("tty /dev/ttyS2 115200 h2d 55AA"), std::string::npos);
    EXPECT_NE(traced.find("tty /dev/ttyS2 115200 d2h AA55"), std::string::npos);
    EXPECT_NE(traced.find("i2c 1 0x48 r "), std::string::npos);
    const std::size_t on = traced.find("gpio 437 value 1\n");
    ASSERT_NE(on, std::string::npos) << traced.substr(0, 2000);
    EXPECT_NE(traced.find("gpio 437 value 0\n", on), std::string::npos);
}

// On a Stratum V2 pool, over an extended channel (on a standard one these
// chips, which roll version bits themselves, repeat some headers): the pool
// rebuilds and hashes every share and takes each one, none twice; the API
// shows the encrypted session to the pool the daemon dialled, and SIGTERM
// ends in a clean stop with the PSU off.
TEST(SerialUnit, S21MinesOnAStratumV2PoolOverAnExtendedChannel) {
    SerialRun run;
    run.extra = {"--sv2-pool", "extended"};
    run.start("s21-serial", {});
    ASSERT_TRUE(wait_until(run.log, share_accepted, BRING_UP)) << run.out();
    EXPECT_TRUE(run.logged("SV2: OpenExtendedMiningChannel sent")) << run.out();
    std::string pool;
    EXPECT_TRUE(brovand_e2e::api_shows_sv2_pool(run.http_port, run.cgminer_port, pool)) << pool;
    // Many jobs' worth of shares: a header hashed twice shows as a duplicate.
    const auto many = [](const std::string& log) {
        const auto lines = status_lines(log);
        return !lines.empty() && std::stoul(lines.back().at("accepted")) >= 50;
    };
    ASSERT_TRUE(wait_until(run.log, many, 120s)) << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off fan_duty=30000")) << run.out();
    // What the pool made of every share the run submitted.
    EXPECT_EQ(brovand_e2e::sv2_pool_refusals(run.out(), 50), "");
}

// The Stratum V2 pool goes away after its first share and comes back: while
// it is away /api/status shows no live V2 session and no encrypted link (the
// pool in use stays the V2 one), and once it is back the daemon mines on it again, the pool taking
// each share once.
TEST(SerialUnit, S21RidesOutAStratumV2PoolOutage) {
    SerialRun run;
    run.extra = {"--sv2-pool", "extended"};
    run.start("s21-serial", {"pool-gone=5"});
    const auto gone = [](const std::string& log) { return log.find("sim: pool gone for 5 s") != std::string::npos; };
    ASSERT_TRUE(wait_until(run.log, gone, BRING_UP)) << run.out();
    // /api/status carries the session figures /api/pool/sv2/* answer from.
    std::string seen;
    const auto session_shown = [&](bool live) {
        const std::string body = brovand_e2e::http_get_body(run.http_port, "/api/status");
        const auto status = nlohmann::json::parse(body, nullptr, false);
        if (!status.is_object() || !status["pool"].is_object()) return false;
        const nlohmann::json& pool = status["pool"];
        seen = pool.dump();
        return pool.value("protocol", "") == "sv2" && pool.value("url", "").starts_with("stratum2+tcp://") &&
               live == pool["sv2_session"].is_object() && pool.value("encrypted", !live) == live;
    };
    EXPECT_TRUE(brovand_e2e::poll_until(5s, 100ms, [&] { return session_shown(false); })) << seen;
    const auto back = [](const std::string& log) {
        const auto lines = status_lines(log, "sim: pool back");
        return !lines.empty() && std::stoul(lines.back().at("accepted")) >= 20;
    };
    ASSERT_TRUE(wait_until(run.log, back, 120s)) << run.out();
    EXPECT_TRUE(brovand_e2e::poll_until(15s, 500ms, [&] { return session_shown(true); })) << seen;
    std::string pool;
    EXPECT_TRUE(brovand_e2e::api_shows_sv2_pool(run.http_port, run.cgminer_port, pool)) << pool;
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off fan_duty=30000")) << run.out();
    // A share of the session before the outage is not the next one's.
    EXPECT_EQ(brovand_e2e::sv2_pool_refusals(run.out(), 20), "");
}

// Chips an earlier run left at 3 Mbaud: the live handle found by the probe is
// re-initialised warm and mines at that rate.
TEST(SerialUnit, S21LeftWarmIsReinitialisedOnTheLiveHandleAndMines) {
    SerialRun run;
    run.start("s21-serial", {"warm"});
    ASSERT_TRUE(wait_until(run.log, share_accepted, BRING_UP)) << run.out();
    EXPECT_TRUE(run.logged("=== BM1368 WARM INIT COMPLETE — 108 chips at 3 Mbaud ===")) << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off fan_duty=30000")) << run.out();
}

TEST(SerialUnit, S19jProMinesSharesThePoolAcceptsAndStopsSafe) {
    SerialRun run;
    // Setup finished without a password: the boot routes answer reads.
    brovand_common::sim::TempRoot unit_root;
    brovand_e2e::write_setup_opt_out(unit_root);
    run.extra = {"--root", unit_root.root().base().string()};
    run.start("s19jpro-serial", {});
    ASSERT_TRUE(wait_until(run.log, share_accepted, BRING_UP)) << run.out();
    EXPECT_TRUE(run.logged("=== MINING ACTIVE — 126 BM1362 chips on /dev/ttyS2 at 500 MHz ===")) << run.out();
    // The run's own API shows its way to mining and its first accepted
    // share, each step once.
    EXPECT_EQ(brovand_e2e::api_boot_phase(run.http_port), std::optional<std::string>("mining"));
    EXPECT_EQ(brovand_e2e::api_boot_milestones(run.http_port),
              (std::vector<std::string>{"services_start", "chains_enumerated", "first_work_dispatch",
                                        "first_share_accepted"}));
    // The rail the board's PIC was commanded to, alike in every view.
    const auto status = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/status"), nullptr, false);
    ASSERT_TRUE(status.is_object() && status["chains"].size() == 1) << status.dump();
    EXPECT_EQ(status["chains"][0].value("voltage_mv", 0), 13700) << status.dump();
    EXPECT_EQ(status["chains"][0].value("voltage_source", ""), "commanded_not_measured") << status.dump();
    const auto info = nlohmann::json::parse(brovand_e2e::http_get_body(run.http_port, "/api/system/info"), nullptr, false);
    EXPECT_EQ(info.value("coreVoltage", 0), 13700) << info.dump();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off")) << run.out();
}

// SIGTERM while the chips are initialised: the stop is served there (the
// chips are never clocked up or switched to the fast rate), the supply goes
// off and the process stops clean.
TEST(SerialUnit, StopDuringChipInitEndsItThereAndStopsSafe) {
    struct Case {
        const char* unit;
        const char* at;     // SIGTERM once this line is logged
        const char* never;  // a later step of the init
    };
    const Case cases[] = {
        {"s21-serial", "Step 5: Per-chip init loop (108 chips)", "Step 7: PLL final"},
        {"s19jpro-serial", "Step 2: Chain Inactive x3", "Step 6: Host baud upgraded to 3.125 Mbaud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        SerialRun run;
        run.start(c.unit, {});
        ASSERT_TRUE(wait_for_text(run.log, c.at, 1, BRING_UP)) << run.out();
        EXPECT_EQ(run.sim->stop(), 0) << run.out();
        EXPECT_TRUE(run.logged("Stop requested during serial bring-up — bring-up abandoned, powering the chain down"))
            << run.out();
        EXPECT_FALSE(run.logged(c.never)) << run.out();
        EXPECT_TRUE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
        EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off")) << run.out();
    }
}

// Every hash-board sensor of the S19j Pro rig (the LM75s behind the dsPIC
// pass-through) dies mid-run: fans to the cap at once, the rails off after
// the grace, management-only with the reason and the API up, and no
// automatic restart.
TEST(SerialUnit, S19jProSensorsDyingMidRunEndInManagementOnlyWithTheRailsOff) {
    SerialRun run;
    run.start("s19jpro-serial", {"temps-die"});
    ASSERT_TRUE(wait_for_text(run.log, "sim: every hash-board sensor silent", 1, BRING_UP)) << run.out();
    ASSERT_TRUE(wait_for_text(run.log, MANAGEMENT_ONLY, 1, 120s)) << run.out();
    const std::string out = run.out();
    const std::size_t died = out.find("sim: every hash-board sensor silent");
    const std::size_t blind = out.find("No hash-board temperature — fans to the highest allowed duty while blind", died);
    const std::size_t failed = out.find("mining init failed — entering MANAGEMENT-ONLY mode", died);
    ASSERT_NE(blind, std::string::npos) << out;
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_LT(blind, failed);
    const std::string failure_line = out.substr(failed, out.find('\n', failed) - failed);
    EXPECT_NE(failure_line.find("No valid hash-board temperatures (dsPIC LM75 pass-through) after startup grace"),
              std::string::npos)
        << failure_line;
    EXPECT_NE(out.find("Thermal stop: no automatic restart"), std::string::npos) << out;
    EXPECT_TRUE(api_answers(run.http_port)) << out;
    ASSERT_TRUE(wait_until(
        run.log, [](const std::string& log) { return !status_lines(log, MANAGEMENT_ONLY).empty(); }, 30s))
        << run.out();
    const auto idle = status_lines(run.out(), MANAGEMENT_ONLY).front();
    EXPECT_EQ(idle.at("rails_on"), "0/1") << run.out();
    EXPECT_EQ(idle.at("psu"), "off") << run.out();
    // Every cut confirmed: the quiet park.
    EXPECT_EQ(idle.at("fan_duty"), "10") << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_FALSE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off")) << run.out();
}

// A bus that stops taking transfers mid-run: the run stops, but the
// teardown cannot get the dsPIC's disable through, so the management-only
// state holds the fans at the unit's fan_max_pwm (100 %) instead of the quiet
// 10 % park, and says why.
TEST(SerialUnit, S19jProStopWhoseDisableCannotGetThroughHoldsTheFansAtTheMaximum) {
    SerialRun run;
    run.start("s19jpro-serial", {"dspic-nack"});
    ASSERT_TRUE(wait_for_text(run.log, "sim: the dsPIC's bus stuck", 1, BRING_UP)) << run.out();
    ASSERT_TRUE(wait_for_text(run.log, MANAGEMENT_ONLY, 1, 120s)) << run.out();
    EXPECT_TRUE(run.logged("serial am2 dsPIC voltage disable failed during teardown")) << run.out();
    EXPECT_TRUE(run.logged("The mode's teardown could NOT confirm every hash-board rail off")) << run.out();
    EXPECT_TRUE(run.logged("brovand is alive in management-only mode (mining disabled, a rail not confirmed off)"))
        << run.out();
    ASSERT_TRUE(wait_until(
        run.log, [](const std::string& log) { return status_lines(log, MANAGEMENT_ONLY).size() >= 2; }, 30s))
        << run.out();
    // Past the first refresh too.
    EXPECT_EQ(status_lines(run.out(), MANAGEMENT_ONLY).back().at("fan_duty"), "100") << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
}

// Each way the run fails: the PSU off, main in management-only with the
// run's reason and the API up (also when the run failed before starting its
// own), and SIGTERM then ends the process safe, never as a clean stop.
struct FailureCase {
    const char* name;
    std::vector<std::string> faults;
    const char* reason;
    // The event a webhook that names only the stop's own kind hears first.
    const char* alert = nullptr;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SerialFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SerialFailure, EndsSafeInManagementOnly) {
    SerialRun run;
    brovand_common::sim::LoopbackHttpServer sink;
    sink.route("/hook", brovand_common::sim::LoopbackReply{204, "", {}, {}});
    run.extra = {"--webhook", sink.base_url() + "/hook"};
    run.start("s21-serial", GetParam().faults);
    ASSERT_TRUE(wait_for_text(run.log, MANAGEMENT_ONLY, 1, BRING_UP)) << run.out();
    const std::string at_failure = run.out();
    const std::size_t failed = at_failure.find("mining init failed — entering MANAGEMENT-ONLY mode");
    ASSERT_NE(failed, std::string::npos) << at_failure;
    const std::string failure_line = at_failure.substr(failed, at_failure.find('\n', failed) - failed);
    EXPECT_NE(failure_line.find(GetParam().reason), std::string::npos) << failure_line;
    // Whoever watches the webhook hears that mining stopped, and why.
    const std::optional<nlohmann::json> stopped = brovand_e2e::awaited_alert(sink, "mining_stopped");
    EXPECT_NE((stopped ? stopped->value("reason", "") : std::string()).find(GetParam().reason), std::string::npos)
        << sink.requests().size() << " requests\n" << run.out();
    if (GetParam().alert) {
        EXPECT_TRUE(brovand_e2e::posted_alert(sink.requests(), GetParam().alert)) << run.out();
    }
    EXPECT_TRUE(api_answers(run.http_port)) << at_failure;
    ASSERT_TRUE(wait_until(
        run.log, [](const std::string& log) { return !status_lines(log, MANAGEMENT_ONLY).empty(); }, 30s))
        << run.out();
    const auto idle = status_lines(run.out(), MANAGEMENT_ONLY).front();
    EXPECT_EQ(idle.at("rails_on"), "0/1") << run.out();
    EXPECT_EQ(idle.at("psu"), "off") << run.out();
    EXPECT_EQ(run.sim->stop(), 0) << run.out();
    EXPECT_FALSE(run.logged(RUN_STOPPED_CLEANLY)) << run.out();
    EXPECT_TRUE(run.logged("sim: safe rails_off=1/1 psu=off fan_duty=30000")) << run.out();
}

INSTANTIATE_TEST_SUITE_P(
    SerialUnit, SerialFailure,
    ::testing::Values(
        FailureCase{"NoProofAfterPsuEnable",
                    {"chips-silent", "temps-missing"},
                    "NoPic PSU enable produced no board-temperature or ASIC-response proof — refusing to continue blind"},
        FailureCase{"DangerousBoard", {"overheat"}, "DANGEROUS TEMP — emergency PSU disable!", "emergency_shutdown"},
        // Already dangerous before the supply goes on: it never does.
        FailureCase{"DangerousBeforeThePsu", {"lm75=80"}, "HASH BOARD TOO HOT TO SWITCH ON"},
        FailureCase{"FansStalled", {"fan-stall"}, "FAN FAILURE — every fan reads 0 RPM", "fan_failure"},
        FailureCase{"TemperaturesMissing",
                    {"temps-missing"},
                    "No valid Amlogic board temperatures after startup grace — shutting down NoPic mining for safety"}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// The real daemon as a child process under `root`, its output in `log`.
class DaemonProcess {
public:
    DaemonProcess(const std::string& root, const std::vector<std::string>& args, const std::string& log) {
        std::vector<std::string> argv_text = {brovand_common::sim::test_path_from_env("BROVAND_BIN")};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("BROVAND_") || entry.starts_with("BROVA_") || entry.starts_with("BROVAOS_")) continue;
            env_text.emplace_back(entry);
        }
        env_text.push_back("BROVAND_ROOT=" + root);
        env_text.push_back("BROVAOS_LOG_RING_DISABLE=1");
        env_text.push_back("NO_COLOR=1");
        m_reports.apply(env_text);
        std::vector<char*> envp;
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    ~DaemonProcess() { (void)stop(); }

    [[nodiscard]] bool started() const { return m_pid > 0; }

    // SIGTERM, then the exit status (-1 when it had to be killed after 60 s).
    int stop() {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, SIGTERM);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        bool exited = true;
        if (pidfd >= 0) {
            pollfd watch{pidfd, POLLIN, 0};
            exited = ::poll(&watch, 1, 60000) > 0;
            ::close(pidfd);
        }
        if (!exited) ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_status = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        m_reports.expect_none();
        return m_status;
    }

private:
    brovand_e2e::ChildReports m_reports;
    pid_t m_pid = -1;
    int m_status = -1;
};

// Another firmware's chain, left addressed at 3.125 Mbaud and simulated by
// another process with its pool: a real brovand in passthrough keeps the
// line's rate, mines through it, and the pool accepts its shares.
TEST(SerialUnit, RealDaemonInPassthroughMinesAgainstAChainAnotherProcessSimulates) {
    brovand_common::sim::TempRoot root;
    brovand_common::sim::TempRoot logs;
    const std::string chain_log = logs.path("/chain.log").string();
    const std::string daemon_log = logs.path("/daemon.log").string();
    const std::string link = root.path("/dev/ttyS2").string();
    SimProcess chain({"--chain", "bm1362", "--link", link, "--baud", "3125000", "--seconds", "600"}, chain_log);
    ASSERT_TRUE(chain.started());
    ASSERT_TRUE(wait_for_text(chain_log, "sim: pool ", 1, 60s)) << read_file(chain_log);
    const std::string text = read_file(chain_log);
    const std::size_t at = text.find("sim: pool ") + std::string_view("sim: pool ").size();
    const std::string url = text.substr(at, text.find('\n', at) - at);
    const std::uint16_t http_port = brovand_common::sim::free_loopback_port();
    const std::uint16_t cgminer_port = brovand_common::sim::free_loopback_port();
    root.write("/data/brovand.toml", "[mining]\nenabled = true\npassthrough = true\nserial_device = \"/dev/ttyS2\"\n"
                                     "frequency_mhz = 500\n[pool]\nurl = \"" + url +
                                         "\"\nworker = \"pt.worker\"\n[api]\nhttp_bind = \"127.0.0.1\"\nhttp_port = " +
                                         std::to_string(http_port) + "\ncgminer_port = " +
                                         std::to_string(cgminer_port) + "\n[watchdog]\nenabled = false\n");
    std::string root_dir = root.path("/").string();
    while (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();
    DaemonProcess daemon(root_dir, {"--serial-mining"}, daemon_log);
    ASSERT_TRUE(daemon.started());
    EXPECT_TRUE(wait_until(chain_log, share_accepted, 120s)) << read_file(daemon_log) << read_file(chain_log);
    EXPECT_EQ(daemon.stop(), 0) << read_file(daemon_log);
    const std::string out = read_file(daemon_log);
    EXPECT_NE(out.find("PASSTHROUGH MODE — skipping PIC/ASIC init"), std::string::npos) << out;
    EXPECT_NE(out.find("Serial chain opened in passthrough mode (baud 3125000 preserved)"), std::string::npos) << out;
    EXPECT_NE(out.find(RUN_STOPPED_CLEANLY), std::string::npos) << out;
    EXPECT_EQ(chain.stop(), 0) << read_file(chain_log);
}

}  // namespace
