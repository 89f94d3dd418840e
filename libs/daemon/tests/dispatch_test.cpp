#include <brovand/entry/main.hpp>

#include <brovand_common/process.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/fake_signals.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand::main::MainOutcome;
using brovand_common::runtime::Signal;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::EnvOverride;
using brovand_common::sim::FakeSignalSource;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;

constexpr const char* CONFIG_PATH = "/data/brovand.toml";

// API listeners on loopback ephemeral ports, so a test never takes a real port.
constexpr const char* API_SECTION = "[api]\nhttp_port = 0\ncgminer_port = 0\nhttp_bind = \"127.0.0.1\"\n";
constexpr const char* MINING_READY =
    "[mining]\nenabled = true\n[pool]\nurl = \"stratum+tcp://pool.example.net:3333\"\nworker = \"rig1\"\n";
constexpr const char* MINING_OFF = "[mining]\nenabled = false\n";

struct DaemonRun {
    std::optional<MainOutcome> outcome;
    std::string out;
    std::string err;
    bool waited_for_signal = false;
    std::vector<brovand_common::sim::CapturedEvent> events;

    [[nodiscard]] bool logged(std::string_view message) const {
        for (const auto& e : events) {
            if (e.message == message) return true;
        }
        return false;
    }
    // The mode label of the management-only state entered, prefixed by its
    // kind; empty when none was entered.
    [[nodiscard]] std::string management_only() const {
        for (const auto& e : events) {
            if (e.message.starts_with("mining startup gated by config (no pool")) return "idle:" + *e.field("mode");
            if (e.message.starts_with("mining init failed — entering MANAGEMENT-ONLY")) {
                return "failure:" + *e.field("mode");
            }
        }
        return "";
    }
};

// Runs async_main in-process: files under a temp root, a virtual clock, a
// fake signal source. After `dwell` of virtual time, SIGTERM is delivered if
// main is still running. `inspect` sees the root once main has ended.
DaemonRun run_daemon(std::vector<std::string> args, const std::map<std::string, std::string>& files,
                     std::chrono::seconds dwell = 3s, const std::function<void(const TempRoot&)>& inspect = {}) {
    TempRoot tmp;
    for (const auto& [path, content] : files) tmp.write(path, content);
    boost::asio::io_context io;
    auto clock = std::make_shared<TestClock>(io);
    auto signals = std::make_shared<FakeSignalSource>();
    DaemonRun run;
    brovand::main::MainSeams seams;
    seams.root = tmp.root();
    seams.clock = clock;
    seams.signals = signals;
    seams.runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    seams.out = [&run](std::string_view s) { run.out += s; };
    seams.err = [&run](std::string_view s) { run.err += s; };
    seams.init_logging = false;

    auto driver = [](brovand::main::MainSeams s, std::vector<std::string> a, std::shared_ptr<TestClock> c,
                     std::shared_ptr<FakeSignalSource> sig, std::chrono::seconds wait,
                     bool* waited) -> Task<MainOutcome> {
        brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
        auto handle = scope.spawn(brovand::main::async_main(std::move(a), std::move(s)));
        co_await c->sleep(wait);
        if (!handle.is_finished()) {
            *waited = true;
            sig->deliver(Signal::Terminate);
        }
        auto joined = co_await handle.join();
        if (!joined) co_return brovand_common::fail("async main did not end normally");
        co_return std::move(*joined);
    };
    CaptureSubscriber capture(brovand_common::log::Level::Debug);
    auto result = brovand_common::sim::run_until(
        io, *clock, driver(seams, std::move(args), clock, signals, dwell, &run.waited_for_signal));
    if (result && *result) run.outcome = std::move(**result);
    run.events = capture.events();
    if (inspect) inspect(tmp);
    return run;
}

std::string config(std::string_view gate, std::string_view extra = "") {
    return std::string(gate) + API_SECTION + std::string(extra);
}

TEST(SimDispatch, ModeOrderTable) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> files;
        const char* entered;  // the "Entering ..." line, or "" for the default mode
        std::string management_only;
        std::optional<std::string> error;  // async main's error; none: exit 0 after SIGTERM
    };
    const std::string ready = config(MINING_READY);
    const std::string off = config(MINING_OFF);
    const std::vector<Case> cases = {
        {"default, gate closed", {}, {{CONFIG_PATH, off}}, "", "", std::nullopt},
        {"default, gate open", {}, {{CONFIG_PATH, ready}}, "", "", std::nullopt},
        {"beaglebone before relay",
         {"--stratum-proxy", "--am3-bb-mining"},
         {{CONFIG_PATH, ready}},
         "Entering AM335x BB mining mode (--am3-bb-mining)",
         "failure:am3-bb",
         std::nullopt},
        {"relay before tap, no section",
         {"--tap-mode", "--stratum-proxy"},
         {{CONFIG_PATH, ready}},
         "Entering STRATUM V1 relay mode (--stratum-proxy) — no hardware access for chain control",
         "failure:stratum-proxy",
         std::nullopt},
        {"tap before hybrid, gated",
         {"--s19j-hybrid", "--tap-mode"},
         {{CONFIG_PATH, off}},
         "Entering S19J TAP mining mode (--tap-mode) — bosminer owns hardware state",
         "idle:tap",
         std::nullopt},
        {"tap start-up failure enters management-only",
         {"--tap-mode"},
         {{CONFIG_PATH, ready}},
         "Entering S19J TAP mining mode (--tap-mode) — bosminer owns hardware state",
         "failure:tap",
         std::nullopt},
        {"hybrid before serial",
         {"--serial-mining", "--s19j-hybrid"},
         {{CONFIG_PATH, ready}},
         "Entering S19J HYBRID mining mode (--s19j-hybrid)",
         "failure:s19j-hybrid",
         std::nullopt},
        {"hybrid gated",
         {"--s19j-hybrid"},
         {{CONFIG_PATH, off}},
         "Entering S19J HYBRID mining mode (--s19j-hybrid)",
         "idle:s19j-hybrid",
         std::nullopt},
        {"serial before stock FPGA",
         {"--stock-fpga", "--serial-mining"},
         {{CONFIG_PATH, ready}},
         "Entering SERIAL mining mode (--serial-mining)",
         "failure:serial",
         std::nullopt},
        {"serial gated waits without a management-only state",
         {"--serial-mining"},
         {{CONFIG_PATH, off}},
         "Serial mining startup gated by config; starting API/dashboard only and skipping hardware init",
         "",
         std::nullopt},
        {"stock FPGA refuses to mine blind and stays in management-only",
         {"--stock-fpga"},
         {{CONFIG_PATH, ready}},
         "Entering STOCK FPGA mining mode (--stock-fpga)",
         "failure:stock-fpga",
         std::nullopt},
        {"stock FPGA gated",
         {"--stock-fpga"},
         {{CONFIG_PATH, off}},
         "Entering STOCK FPGA mining mode (--stock-fpga)",
         "idle:stock-fpga",
         std::nullopt},
        {"detected hybrid on am2",
         {},
         {{CONFIG_PATH, ready},
          {"/etc/rur_platform", "zynq-bm3-am2\n"},
          {"/etc/brovaos/board_target", "am2-s19jpro\n"}},
         "Entering S19J HYBRID mining mode (--s19j-hybrid)",
         "failure:s19j-hybrid",
         std::nullopt},
        {"board-target gate before every mode",
         {"--am3-bb-mining"},
         {{CONFIG_PATH, ready}, {"/etc/brovaos/board_target", "am2-s17pro\n"}},
         "mining startup blocked by board-target gate: platform is an Experimental feature / In development and "
         "remains management-only until promotion gates complete",
         "idle:td003-board-target",
         std::nullopt},
        {"board-target gate needs mining ready",
         {},
         {{CONFIG_PATH, off}, {"/etc/brovaos/board_target", "am2-s17pro\n"}},
         "",
         "",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--config", CONFIG_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const DaemonRun run = run_daemon(args, c.files);
        ASSERT_TRUE(run.outcome.has_value());
        if (c.error) {
            ASSERT_FALSE(run.outcome->has_value());
            EXPECT_EQ(run.outcome->error().display_chain(), *c.error);
            EXPECT_FALSE(run.waited_for_signal);
        } else {
            ASSERT_TRUE(run.outcome->has_value()) << run.outcome->error().display_chain();
            EXPECT_EQ(**run.outcome, 0);
            EXPECT_TRUE(run.waited_for_signal);
            EXPECT_TRUE(run.logged("Received SIGTERM, initiating graceful shutdown"));
        }
        if (*c.entered != '\0') {
            EXPECT_TRUE(run.logged(c.entered));
        }
        EXPECT_EQ(run.management_only(), c.management_only);
    }
}

TEST(SimDispatch, BeagleBoneGateAndStubLoop) {
    const char* refusing =
        "am3-bb: mining is disabled or no pool is configured; keeping API/MCP reachable and refusing hardware "
        "cold-boot";
    {
        EnvOverride unset = EnvOverride::unset("BROVA_AM3_BB_STUB_LOOP");
        const DaemonRun gated =
            run_daemon({"--config", CONFIG_PATH, "--am3-bb-mining"}, {{CONFIG_PATH, config(MINING_OFF)}});
        EXPECT_TRUE(gated.logged(refusing));
        EXPECT_EQ(gated.management_only(), "idle:am3-bb");
    }
    // Present with an empty value still opens the gate.
    EnvOverride stub("BROVA_AM3_BB_STUB_LOOP", "");
    const DaemonRun run = run_daemon({"--config", CONFIG_PATH, "--am3-bb-mining"}, {{CONFIG_PATH, config(MINING_OFF)}});
    EXPECT_FALSE(run.logged(refusing));
    EXPECT_EQ(run.management_only(), "failure:am3-bb");
}

std::size_t position_of(const DaemonRun& run, std::string_view message) {
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        if (run.events[i].message == message) return i;
    }
    return run.events.size();
}

TEST(SimDispatch, DefaultModeWithMiningReadyAndWithout) {
    const char* idle_first =
        "Mining auto-start disabled — skipping hardware bring-up and starting dashboard/API in idle-first mode";
    const char* main_teardown =
        "mining lifecycle errored after hardware init — running graceful hardware-safe-off teardown (voltage cut, "
        "fans to idle, watchdog disarmed) before reporting the error (no-brick #6)";
    const char* bringup_failed =
        "HARDWARE BRING-UP FAILED — running graceful hardware-safe-off teardown, then falling back to "
        "MANAGEMENT-ONLY (API/dashboard stay reachable; mining disabled until the operator acts). The daemon will "
        "NOT hang and will NOT crash on a failed bring-up.";
    // Mining ready on a root without FPGA chains: the bring-up opens none,
    // the run goes on without mining and the stop shuts down once; main has
    // nothing to tear down.
    const DaemonRun open = run_daemon({"--config", CONFIG_PATH}, {{CONFIG_PATH, config(MINING_READY)}});
    ASSERT_TRUE(open.outcome && open.outcome->has_value());
    EXPECT_EQ(**open.outcome, 0);
    EXPECT_FALSE(open.logged(main_teardown));
    EXPECT_FALSE(open.logged(bringup_failed));
    EXPECT_FALSE(open.logged(idle_first));
    EXPECT_LT(position_of(open, "No FPGA chains could be opened — no mining possible"),
              position_of(open, "=== GRACEFUL SHUTDOWN SEQUENCE ==="));
    EXPECT_LT(position_of(open, "=== GRACEFUL SHUTDOWN SEQUENCE ==="),
              position_of(open, "brovand stopped cleanly — all hardware safely powered down"));
    // Not ready: straight to the idle-first API, no bring-up.
    const DaemonRun closed = run_daemon({"--config", CONFIG_PATH}, {{CONFIG_PATH, config(MINING_OFF)}});
    ASSERT_TRUE(closed.outcome && closed.outcome->has_value());
    EXPECT_EQ(**closed.outcome, 0);
    EXPECT_FALSE(closed.logged(bringup_failed));
    EXPECT_FALSE(closed.logged("=== HARDWARE INITIALIZATION ==="));
    EXPECT_TRUE(closed.logged(idle_first));
    EXPECT_TRUE(closed.logged("Idle-first API mode stopping"));
}

TEST(SimDispatch, SerialRefusedOnAm2Bm1362UnlessAllowed) {
    const std::map<std::string, std::string> files = {
        {CONFIG_PATH, config(MINING_READY, "")},
        {"/etc/rur_platform", "zynq-bm3-am2\n"},
        {"/etc/brovaos/board_target", "am2-s19jpro\n"},
    };
    std::map<std::string, std::string> bm1362 = files;
    // The chip in capitals still names BM1362.
    bm1362[CONFIG_PATH] =
        "[mining]\nenabled = true\nserial_chip_type = \"BM1362\"\n[pool]\nurl = "
        "\"stratum+tcp://pool.example.net:3333\"\nworker = \"rig1\"\n" +
        std::string(API_SECTION);
    const std::string refusal =
        "--serial-mining on zynq-bm3-am2/BM1362 is lab-only because native AM2 must dispatch work through FPGA "
        "WORK_TX. Use --s19j-hybrid, or set BROVA_ALLOW_AM2_BM1362_SERIAL_WORK=1 for an explicit diagnostic run.";
    struct Case {
        const char* allow;  // nullptr: unset
        bool refused;
    };
    for (const Case c : {Case{nullptr, true}, Case{"Yes", true}, Case{"yes", false}}) {
        SCOPED_TRACE(c.allow ? c.allow : "unset");
        std::optional<EnvOverride> env;
        if (c.allow) {
            env.emplace("BROVA_ALLOW_AM2_BM1362_SERIAL_WORK", c.allow);
        } else {
            env.emplace(EnvOverride::unset("BROVA_ALLOW_AM2_BM1362_SERIAL_WORK"));
        }
        const DaemonRun run = run_daemon({"--config", CONFIG_PATH, "--serial-mining"}, bm1362);
        ASSERT_TRUE(run.outcome.has_value());
        if (c.refused) {
            ASSERT_FALSE(run.outcome->has_value());
            EXPECT_EQ(run.outcome->error().display_chain(), refusal);
            EXPECT_FALSE(run.logged("API servers started"));
        } else {
            EXPECT_TRUE(run.outcome->has_value());
            EXPECT_EQ(run.management_only(), "failure:serial");
        }
    }
    // Without the BM1362 chip the serial mode is not refused.
    EnvOverride unset = EnvOverride::unset("BROVA_ALLOW_AM2_BM1362_SERIAL_WORK");
    const DaemonRun plain = run_daemon({"--config", CONFIG_PATH, "--serial-mining"}, files);
    ASSERT_TRUE(plain.outcome.has_value());
    EXPECT_TRUE(plain.outcome->has_value());
}

TEST(SimDispatch, RelayAndTapLeaveTheAm2FansAlone) {
    const std::map<std::string, std::string> am2 = {
        {CONFIG_PATH, config(MINING_OFF)},
        {"/etc/rur_platform", "zynq-bm3-am2\n"},
        {"/etc/brovaos/board_target", "am2-s19jpro\n"},
    };
    for (const char* flag : {"--tap-mode", "--stratum-proxy"}) {
        SCOPED_TRACE(flag);
        const DaemonRun run = run_daemon({"--config", CONFIG_PATH, flag}, am2, 12s);
        EXPECT_FALSE(run.management_only().empty());
        for (const auto& e : run.events) {
            EXPECT_FALSE(e.message.starts_with("AM2 low-idle")) << e.message;
            EXPECT_FALSE(e.message.starts_with("AM2 management-only fan-hold refresh")) << e.message;
        }
    }
    // The hybrid mode on the same unit does park them.
    const DaemonRun hybrid = run_daemon({"--config", CONFIG_PATH, "--s19j-hybrid"}, am2, 6s);
    bool refreshed = false;
    for (const auto& e : hybrid.events) refreshed |= e.message.starts_with("AM2 management-only fan-hold refresh");
    EXPECT_TRUE(refreshed);
}

}  // namespace

namespace {

std::size_t index_of(const DaemonRun& run, std::string_view prefix) {
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        if (run.events[i].message.starts_with(prefix)) return i;
    }
    return run.events.size();
}

TEST(SimStartupSequence, EarlyExitsAndGates) {
    const DaemonRun help = run_daemon({"--help"}, {});
    ASSERT_TRUE(help.outcome && help.outcome->has_value());
    EXPECT_EQ(**help.outcome, 0);
    EXPECT_FALSE(help.out.empty());
    EXPECT_TRUE(help.events.empty());

    const DaemonRun typo = run_daemon({"--tap-mod"}, {});
    ASSERT_TRUE(typo.outcome && typo.outcome->has_value());
    EXPECT_EQ(**typo.outcome, 2);
    EXPECT_TRUE(typo.events.empty());

    // The guard runs after the start event and before the profile registry.
    EnvOverride wake("BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE", "1");
    EnvOverride no_bypass = EnvOverride::unset("BROVA_BYPASS_WAVE54_GUARD");
    const DaemonRun refused =
        run_daemon({"--config", CONFIG_PATH}, {{CONFIG_PATH, config(MINING_OFF)},
                                               {"/etc/brovaos/platform", "zynq-bm3-am2\n"},
                                               {"/etc/brovaos/board_target", "am2-s19j-xil-25\n"}});
    ASSERT_TRUE(refused.outcome && refused.outcome->has_value());
    EXPECT_EQ(**refused.outcome, 78);
    EXPECT_FALSE(refused.waited_for_signal);
    EXPECT_LT(index_of(refused, "brovand starting"), index_of(refused, "Wave-55a guard REFUSING"));
    EXPECT_EQ(index_of(refused, "silicon-profile registry"), refused.events.size());
}

TEST(SimStartupSequence, StepsInOrderBeforeTheMode) {
    // Saves killed before their rename left these; the fixed-name one is
    // another writer's and stays.
    const std::map<std::string, std::string> files = {{CONFIG_PATH, config(MINING_OFF)},
                                                      {"/data/brovand.toml.tmp.4242.0.17", "[gen"},
                                                      {"/data/brova/auth.json.tmp.4242.3.99", "{"},
                                                      {"/data/brova/history.json.tmp", "["}};
    bool stale_gone = false;
    bool others_kept = false;
    const DaemonRun run = run_daemon({"--config", CONFIG_PATH}, files, 3s, [&](const TempRoot& tmp) {
        stale_gone = !tmp.exists("/data/brovand.toml.tmp.4242.0.17") && !tmp.exists("/data/brova/auth.json.tmp.4242.3.99");
        others_kept = tmp.exists(CONFIG_PATH) && tmp.exists("/data/brova/history.json.tmp");
    });
    EXPECT_TRUE(stale_gone);
    EXPECT_TRUE(others_kept);
    ASSERT_TRUE(run.outcome && run.outcome->has_value());
    EXPECT_EQ(**run.outcome, 0);
    // The banner goes to standard error: no configuration line came first.
    EXPECT_TRUE(run.err.starts_with("\n")) << run.err;
    EXPECT_NE(run.err.find("  brovand v0.9.0  —  "), std::string::npos);

    const std::size_t started = index_of(run, "brovand starting — loading configuration and preparing hardware");
    ASSERT_LT(started, run.events.size());
    EXPECT_EQ(run.events[started].field("config_path"), CONFIG_PATH);
    EXPECT_EQ(run.events[started].field("version"), "0.9.0");
    std::vector<std::string> removed;
    for (const auto& e : run.events) {
        if (e.message == "Removed a temporary file an interrupted save left behind") removed.push_back(*e.field("path"));
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"/data/brova/auth.json.tmp.4242.3.99", "/data/brovand.toml.tmp.4242.0.17"}));
    const std::size_t cleaned = index_of(run, "Removed a temporary file an interrupted save left behind");
    const std::size_t registry = index_of(run, "silicon-profile registry loaded from disk");
    EXPECT_LT(started, cleaned);
    EXPECT_LT(cleaned, registry);
    const std::size_t mode = index_of(run, "Mining auto-start disabled");
    const std::size_t signal = index_of(run, "Received SIGTERM");
    EXPECT_LT(started, registry);
    EXPECT_LT(registry, mode);
    EXPECT_LT(mode, signal);
    EXPECT_LT(signal, run.events.size());
}

}  // namespace

namespace {

TEST(SimStartupSequence, GrpcServerOnlyForANumericAddress) {
    const char* spawned = "spawned brovand-api-grpc scaffold server (S5.1 — most RPCs return UNIMPLEMENTED)";
    const char* invalid = "invalid [api.grpc] bind/port — gRPC server NOT started";
    struct Case {
        const char* bind;
        bool started;
    };
    for (const Case c : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
        SCOPED_TRACE(c.bind);
        const std::string toml = config(MINING_OFF, "[api.grpc]\nenabled = true\nport = 0\nbind = \"" +
                                                        std::string(c.bind) + "\"\n");
        const DaemonRun run = run_daemon({"--config", CONFIG_PATH}, {{CONFIG_PATH, toml}});
        ASSERT_TRUE(run.outcome && run.outcome->has_value());
        EXPECT_EQ(**run.outcome, 0);
        EXPECT_EQ(run.logged(spawned), c.started);
        EXPECT_EQ(run.logged(invalid), !c.started);
        // The daemon goes on to its mode either way.
        EXPECT_TRUE(run.logged(
            "Mining auto-start disabled — skipping hardware bring-up and starting dashboard/API in idle-first mode"));
    }
}

}  // namespace
