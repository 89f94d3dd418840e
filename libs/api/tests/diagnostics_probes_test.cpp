// The metrics scrape's snapshot, the troubleshooting probes over the fake
// command runner and the simulated fan blocks and PSU, the chain verdicts,
// the local rejects and the two catalogue views.

#include <brovand_api/routes/diagnostics/reports.hpp>
#include <brovand_api/history.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/toml.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>

#include "supply_bus_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::ChainState;
using brovand_api::MinerState;
using brovand_api::http::Method;
using brovand_api::test::body_of;
using brovand_api::test::route_request;
using brovand_common::sim::FakeCommandRunner;
using json = nlohmann::json;

// Gives the session fixture a scripted command runner and shortcuts for the miner state, hardware
// identity and files the probes read. Tests queue command results first, then call a handler, then
// inspect both the answer and the commands it ran.
class DiagnosticsProbes : public brovand_api::test::SessionFixture {
protected:
    // The fixture keeps its own pointer to the runner, so a test can still queue results and read
    // calls through it while the handlers reach it through the state.
    DiagnosticsProbes() : runner(std::make_shared<FakeCommandRunner>()) { state->runner = runner; }

    // Keeps the receiving end alone, so the handlers see this one value with no later updates.
    // Calling it again replaces the receiver and with it the whole miner state.
    void set_miner(MinerState m) { state->runtime_rx = brovand_common::sync::watch::channel(std::move(m)).second; }
    void set_identity(std::string control_board, std::string chip_type = "BM1387") {
        // Starts from an empty record, so an earlier PSU override or model is wiped; tests that
        // need those fields fill in the record themselves.
        brovand_api_types::hardware_info::HardwareInfo info;
        info.control_board = std::move(control_board);
        info.chip_type = std::move(chip_type);
        state->hardware_info->set(std::move(info));
    }
    // Calls the handler passed in, so the path plays no part in choosing it. A wrong status is
    // recorded with the body but does not stop the test, and the body is parsed either way.
    json get(const brovand_api::test::HandlerFn& h, std::string query = {}, std::uint16_t status = 200) {
        auto request = route_request(Method::Get, "/probe");
        request.query = std::move(query);
        const auto r = call(h, std::move(request));
        EXPECT_EQ(r.status, status) << r.body;
        return body_of(r);
    }
    // Program names in call order, for checks where the arguments do not matter.
    std::vector<std::string> programs() const {
        std::vector<std::string> out;
        for (const auto& c : runner->calls()) out.push_back(c.program);
        return out;
    }
    void write_file(const std::string& logical, const std::string& text) {
        // Absolute paths such as /sys/... are mapped below the temporary root. An ofstream does
        // not create directories, so the parents have to exist first.
        std::filesystem::create_directories(tmp.path(logical).parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a probe reads it.
        std::ofstream(tmp.path(logical)) << text;
    }

    std::shared_ptr<FakeCommandRunner> runner;
};

// ---- metrics ---------------------------------------------------------------------

TEST(DiagnosticsMetricsConfig, IntegrationFlagsFollowTheConfiguredIntent) {
    struct Case {
        const char* toml;
        // Three answers: no value when there is no such table, false when there is one that cannot
        // work as written, true when it is enabled and has a target.
        std::optional<bool> mqtt;
        std::optional<bool> webhook;
    };
    // A broker of blanks counts as missing, and the string "yes" does not count as true. An mqtt
    // key that is a number is treated as if there were no such table, while an empty webhook table
    // is present and so gives false.
    for (const Case& c : std::vector<Case>{
             {"", std::nullopt, std::nullopt},
             {"[mqtt]\nenabled = true\nbroker = \"   \"\n", false, std::nullopt},
             {"[mqtt]\nenabled = true\nbroker = \"mqtt://b\"\n", true, std::nullopt},
             {"[mqtt]\nenabled = \"yes\"\nbroker = \"b\"\n", false, std::nullopt},
             {"[webhook]\nenabled = true\nurl = \"https://h\"\n", std::nullopt, true},
             {"mqtt = 3\n[webhook]\n", std::nullopt, false},
         }) {
        SCOPED_TRACE(c.toml);
        auto table = brovand_common::toml::parse(c.toml);
        ASSERT_TRUE(table) << c.toml;
        // Despite its name the function returns the flags for both integrations, so they are
        // compared together.
        EXPECT_EQ(rest::mqtt_enabled_in_config(*table), (rest::IntegrationFlags{c.mqtt, c.webhook}));
    }
}

TEST_F(DiagnosticsProbes, MetricsSnapshotDerivesItsValues) {
    // A fixed wall time lets the samples sit one second on either side of the 900-second limit.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(100'000)));
    brovand_api::history::HistorySample near;
    // 899 seconds old: just inside the 15-minute window, and inside the 24-hour one as well.
    near.timestamp = 100'000 - 899;
    near.hashrate_ghs = 100.0;
    brovand_api::history::HistorySample old = near;
    // 901 seconds old: outside the 15-minute window, but still counted over 24 hours.
    old.timestamp = 100'000 - 901;
    old.hashrate_ghs = 300.0;
    brovand_api::history::HistorySample bad = near;
    // One NaN in a sum makes the mean NaN, so this sample has to be left out rather than averaged.
    bad.hashrate_ghs = std::numeric_limits<double>::quiet_NaN();
    brovand_api::history::HistorySample negative = near;
    // Must be skipped too: averaged with the sample of 100 it would give 47.5 for the 15-minute
    // figure.
    negative.hashrate_ghs = -5.0;
    // Saved before a power cut that brought the clock back behind it.
    brovand_api::history::HistorySample ahead = near;
    ahead.timestamp = 100'000 + 3'600;
    // Large enough to swamp either mean if a sample from the future were let in.
    ahead.hashrate_ghs = 99'999.0;
    state->history_rows = std::make_shared<brovand_api::history::HistoryRows>();
    state->history_rows->rows = brovand_api::history::samples_to_json({old, near, bad, negative, ahead});

    MinerState m;
    // Carries a user, a password and a path at once, to see which parts survive into the metric
    // label.
    m.pool.url = "stratum2+tcp://user:pw@pool.example:34254/authority-key";
    m.pool.worker = "bc1qexampleworkername.rig";
    m.pool.status = "Connecting";
    m.fans.rpm = 4200;
    m.fans.pwm_percent = 55;
    m.chains.push_back(ChainState{});
    set_miner(m);
    // The integration states come from the configuration file on disk, so it has to be written
    // before the snapshot is taken. It has no mqtt table on purpose.
    write_file("/data/brovand.toml", "[webhook]\nenabled = true\nurl = \"https://h\"\n");
    // The seed copy is taken once at start; the gauges follow what the
    // autotuner publishes as it tunes.
    state->autotuner_status = brovand_autotuner::telemetry::AutotunerStatus::runtime_unavailable();
    brovand_autotuner::telemetry::AutotunerStatus tuning;
    tuning.enabled = true;
    tuning.percent_complete = 40;
    tuning.active_chips = 63;
    tuning.total_chips = 189;
    // Naming the sender keeps it alive until the end of the test, as in a running daemon where the
    // autotuner goes on publishing.
    auto [tuner_tx, tuner_rx] = brovand_common::sync::watch::channel(tuning);
    state->autotuner_status_rx = std::move(tuner_rx);

    const auto s = rest::metrics_snapshot(*state);
    // The seed status was set to unavailable, so these figures can come from nowhere but the
    // receiver.
    EXPECT_TRUE(s.autotuner_enabled);
    EXPECT_EQ(s.autotuner_percent_complete, 40.0);
    EXPECT_EQ(s.autotuner_active_chips, 63U);
    EXPECT_EQ(s.autotuner_total_chips, 189U);
    ASSERT_TRUE(s.hashrate_15m_ghs);
    // The sample of 100 is the only valid one within 15 minutes.
    EXPECT_DOUBLE_EQ(*s.hashrate_15m_ghs, 100.0);
    ASSERT_TRUE(s.hashrate_24h_ghs);
    // (300 + 100) / 2 = 200, with the NaN, negative and future samples left out.
    EXPECT_DOUBLE_EQ(*s.hashrate_24h_ghs, 200.0);
    // The path stays in the label; user and password never do.
    EXPECT_EQ(s.pool, "stratum2+tcp://pool.example:34254/authority-key");
    // The wallet part is cut to its first six characters and an ellipsis, while the rig name after
    // the dot stays whole, so rigs can still be told apart.
    EXPECT_EQ(s.worker, "bc1qex\u2026.rig");
    // The status "Connecting" sets this flag alone; it must not count as connected.
    EXPECT_TRUE(s.pool_connecting);
    EXPECT_FALSE(s.pool_connected);
    ASSERT_EQ(s.fans.size(), 1U);
    EXPECT_EQ(s.fans[0].rpm, 4200U);
    EXPECT_EQ(s.fans[0].pwm, 55);
    EXPECT_EQ(s.model_source, "unknown");
    // Without an mqtt table the state is "not reported", which is different from down.
    EXPECT_EQ(s.mqtt_up, brovand_api_types::prometheus::IntegrationState::NotReported);
    EXPECT_EQ(s.webhook_up, brovand_api_types::prometheus::IntegrationState::Up);
    EXPECT_FALSE(s.thermal_supervisor_enabled);
    EXPECT_FALSE(s.power_live_available);
    EXPECT_EQ(s.power_source, "static_model_fallback");

    auto request = route_request(Method::Get, "/metrics");
    const auto r = call(rest::prometheus_metrics, std::move(request));
    EXPECT_EQ(r.content_type(), "text/plain; version=0.0.4; charset=utf-8");
    // The trailing newline is part of the search, so a value that merely starts with 1 would not
    // match.
    EXPECT_NE(r.body.find("brovand_integration_up{kind=\"webhook\"} 1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("# TYPE brovand_temp_c gauge\n"), std::string::npos);
}

// ---- I2C, ASIC communication, FPGA -------------------------------------------------

TEST_F(DiagnosticsProbes, I2cScanMarksEachAddress) {
    // Results are used up in order: seven failures and then one success, so the eighth address is
    // the one that answers.
    for (int i = 0; i < 7; ++i) runner->push_output("i2ctransfer", 1);
    runner->push_output("i2ctransfer", 0);
    const json body = get(rest::troubleshoot_i2c_scan);
    EXPECT_EQ(body.at("found_count"), 1);
    EXPECT_EQ(body.at("message"), "I2C scan complete");
    // Index 7 takes the eighth result; the first seven commands exited with 1 and read as NACK.
    EXPECT_EQ(body.at("devices")[7].at("addr"), "0x58");
    EXPECT_EQ(body.at("devices")[7].at("status"), "ACK");
    EXPECT_EQ(body.at("devices")[0].at("status"), "NACK");
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 8U);
    // A read of one byte from address 0x48 on bus 0, with -y to skip the tool's confirmation
    // prompt, which would otherwise wait for input.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-y", "0", "r1@0x48"}));

    // No runner at all: every device NACKs.
    state->runner = nullptr;
    const json none = get(rest::troubleshoot_i2c_scan);
    // The probe still answers with status 200 here; the empty result is explained in the message
    // instead.
    EXPECT_EQ(none.at("found_count"), 0);
    EXPECT_EQ(none.at("message"),
              "No I2C devices responding \u2014 hash boards may lack PSU power (12V via 6-pin connectors)");
}

TEST_F(DiagnosticsProbes, AsicCommSummarisesTheChains) {
    MinerState m;
    ChainState dead;
    dead.id = 6;
    dead.errors = 12;
    // Copied from the dead chain, so both carry 12 errors and differ in id and chip count. What
    // makes comm_ok false is the missing chips, not the errors.
    ChainState live = dead;
    live.id = 7;
    live.chips = 63;
    m.chains = {dead, live};
    set_miner(m);
    const json body = get(rest::troubleshoot_asic_comm);
    EXPECT_EQ(body.at("chain_count"), 2);
    EXPECT_EQ(body.at("chains_with_comm"), 1);
    // The dead chain adds 0, which leaves the 63 chips of the live one.
    EXPECT_EQ(body.at("total_responding_chips"), 63);
    EXPECT_EQ(body.at("chains")[0].at("comm_ok"), false);
    EXPECT_EQ(body.at("chains")[0].at("crc_errors"), 12);
}

TEST(DiagnosticsDevmem, OutputParsing) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // Upper or lower case prefixes, a repeated prefix, a plus sign and a trailing newline are
    // accepted. A prefix without digits is no value, and 0x1FFFFFFFF needs 33 bits, so it is
    // refused rather than cut down to 32.
    for (const Case& c : std::vector<Case>{{"0x00901002\n", 0x00901002},
                                           {"0X0000ABCD", 0xABCD},
                                           {"0x0x12", 0x12},
                                           {"+1f", 0x1F},
                                           {"", std::nullopt},
                                           {"zz", std::nullopt},
                                           {"0x", std::nullopt},
                                           {"0x1FFFFFFFF", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rest::parse_devmem_value(c.text), c.value);
    }
}

TEST_F(DiagnosticsProbes, FpgaProbeReadsZynqBlocksAndTheFans) {
    // The board name has to say Zynq, as the probe reads physical addresses on that platform
    // alone.
    set_identity("Zynq S9");
    brovand_hal::sim::FanBlocks::Layout layout;
    layout.fan_control = 3;
    const brovand_hal::sim::FanBlocks fans(tmp, layout);
    // Sets all eight bits, yet the commanded PWM is reported as 127, while 0x40 in the next
    // register comes out unchanged as 64.
    fans.fan_control().write(0x10, 0xFF);
    fans.fan_control().write(0x14, 0x40);
    // A tach figure of 100 is reported as 6000 RPM, a factor of 60.
    fans.set_tach(1, 100);
    // The queue is used up in reading order: version, build id and control register of the first
    // chain, then version and build id of the second. Adding a read to the probe shifts the
    // results after it.
    runner->push_output("devmem", 0, "0x00901002\n");
    runner->push_output("devmem", 0, "0X0000ABCD\n");
    runner->push_output("devmem", 0, "");
    runner->push_output("devmem", 0, "0x00000000\n");
    runner->push_output("devmem", 0, "zz\n");
    const json body = get(rest::troubleshoot_fpga);
    const json& c6 = body.at("chains")[0];
    EXPECT_EQ(c6.at("base_addr"), "0x43C00000");
    EXPECT_EQ(c6.at("version"), "0x00901002");
    EXPECT_EQ(c6.at("version_name"), "s9io v1.0.2 (OK)");
    EXPECT_EQ(c6.at("build_id"), "0x0000ABCD");
    // Empty output is not a number, so the field is null rather than 0.
    EXPECT_EQ(c6.at("ctrl_reg"), nullptr);
    // A known version is enough for ok; the unreadable control register does not spoil it.
    EXPECT_EQ(c6.at("ok"), true);
    // 0x00000000 parses as a value but matches no known version, while the text zz does not parse
    // and gives null.
    EXPECT_EQ(body.at("chains")[1].at("version_name"), "Unknown");
    EXPECT_EQ(body.at("chains")[1].at("build_id"), nullptr);
    EXPECT_EQ(body.at("fan").at("commanded_pwm0"), 127);
    EXPECT_EQ(body.at("fan").at("commanded_pwm1"), 64);
    EXPECT_EQ(body.at("fan").at("max_rpm"), 6000);
    EXPECT_EQ(body.at("fan").at("variant"), "Am1S9");
    EXPECT_EQ(body.at("fan_commanded_pwm"), "127");
    EXPECT_EQ(body.at("fan_pwm_reg"), "127");
    EXPECT_EQ(body.at("uio_count"), 14);
    const auto calls = runner->calls();
    // Eleven reads in all, five of them scripted above. The count pins the set of addresses
    // touched, and the last call is checked by address as well.
    ASSERT_EQ(calls.size(), 11U);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"0x43C00000", "32"}));
    EXPECT_EQ(calls[10].args, (std::vector<std::string>{"0x41210000", "32"}));
}

TEST_F(DiagnosticsProbes, FpgaProbeReadsNoPhysicalAddressOffZynq) {
    set_identity("AMLCB-2 (S19j)");
    const json body = get(rest::troubleshoot_fpga);
    // The point of the test: on another platform these addresses mean something else, so not one
    // command may run.
    EXPECT_TRUE(runner->calls().empty());
    // The chains stay listed with null fields, so the shape of the answer is the same on either
    // platform.
    for (const json& c : body.at("chains")) {
        EXPECT_EQ(c.at("version"), nullptr);
        EXPECT_EQ(c.at("ok"), false);
    }
    EXPECT_EQ(body.at("gpio_input_reg"), nullptr);
    // No fan blocks were set up here, so opening them fails. The failure is told inside the body,
    // and the request still succeeds.
    EXPECT_TRUE(std::string(body.at("fan").at("error")).starts_with("open fan-control UIO failed: "));
    EXPECT_EQ(body.at("fan_commanded_pwm"), nullptr);
}

// ---- PSU -------------------------------------------------------------------------------

TEST_F(DiagnosticsProbes, PsuProbePaths) {
    // Override: nothing is touched.
    brovand_api_types::hardware_info::HardwareInfo info;
    info.control_board = "Zynq am2-s17";
    // The board named above would lead to a real probe; the override has to win over it.
    info.psu_override_active = true;
    info.psu_model = "Generic 12V";
    state->hardware_info->set(info);
    json body = get(rest::troubleshoot_psu);
    EXPECT_EQ(body.at("transport"), "override");
    EXPECT_EQ(body.at("model"), "Generic 12V");

    // Amlogic: the enable line only.
    info.psu_override_active = false;
    // The same record is reused, so the model text is still set, but with the override off it no
    // longer decides the path.
    info.control_board = "AMLCB";
    state->hardware_info->set(info);
    // On this board the answer comes from the value file of one GPIO line; the trailing newline
    // matches what sysfs delivers.
    write_file("/sys/class/gpio/gpio437/value", "1\n");
    body = get(rest::troubleshoot_psu);
    EXPECT_EQ(body.at("transport"), "gpio");
    EXPECT_EQ(body.at("output_enabled"), true);

    // No bus under the root: the kernel path is unavailable.
    state->hardware_info->set(brovand_api_types::hardware_info::HardwareInfo{});
    // An empty identity takes the kernel I2C path, and nothing has been attached to it in this
    // test.
    body = get(rest::troubleshoot_psu);
    EXPECT_EQ(body.at("detected"), false);
    // Compared as a prefix because the remainder carries the reason for the failure.
    EXPECT_TRUE(std::string(body.at("message")).starts_with("Smart PSU kernel I2C path unavailable: "));
}

TEST_F(DiagnosticsProbes, PsuProbeAsksTheLegacySupply) {
    namespace hsim = brovand_hal::sim;
    // The supply model and the bus get the same simulated clock, so their timing agrees and no
    // real waiting is needed.
    auto hw_clock = std::make_shared<hsim::FakeHwClock>();
    auto supply = std::make_shared<hsim::LegacyApwModel>(hw_clock, "APW121215f");
    // Set on the supply itself, apart from the GPIO file below, because the answer reports the
    // output state and the output gate as two separate fields.
    supply->set_status_word(0x0001);
    brovand_api::test::attach_supply_bus(*state, hw_clock, supply);
    set_identity("Zynq am2-s17");
    write_file("/sys/class/gpio/gpio907/value", "1");

    const json body = get(rest::troubleshoot_psu);
    EXPECT_EQ(body.at("detected"), true);
    EXPECT_EQ(body.at("model"), "APW121215f");
    EXPECT_EQ(body.at("voltage_range"), "11.96 V - 15.20 V");
    EXPECT_EQ(body.at("output_enabled"), true);
    EXPECT_EQ(body.at("output_gate_enabled"), true);
    EXPECT_EQ(body.at("supports_output_gate"), true);
    // The reading's type is checked, not its value, so the test does not hang on the model's
    // scaling.
    EXPECT_TRUE(body.at("voltage_out").is_number());
    // Only the three read commands reach the supply.
    for (const auto& f : supply->frames()) EXPECT_TRUE(f.cmd == 0x01 || f.cmd == 0x04 || f.cmd == 0x05);
    // A diagnostic read must not change the supply's state: an armed watchdog would expect regular
    // service that a one-off probe does not give.
    EXPECT_FALSE(supply->watchdog_armed());
}

// ---- network -------------------------------------------------------------------------------

TEST_F(DiagnosticsProbes, NetworkProbeWalksThePath) {
    write_file("/sys/class/net/eth0/address", "02:00:00:aa:bb:cc\n");
    write_file("/sys/class/net/eth0/carrier", "1\n");
    // Two results for the same program: the first answers the address query and the second the
    // route query. Swapping them would leave both the address and the gateway unparsed.
    runner->push_output("ip", 0, "2: eth0: <UP>\n    inet 192.168.1.10/24 brd 192.168.1.255 scope global eth0\n");
    runner->push_output("ip", 0, "default via 192.168.1.1 dev eth0\n");
    // Exit status 0 is what makes the gateway count as reachable; no output is needed.
    runner->push_output("ping", 0);
    runner->push_output("nslookup", 0);
    MinerState m;
    // Credentials and a path surround a one-letter host, so sloppy splitting would give a wrong
    // DNS name.
    m.pool.url = "stratum2+tcp://user:pw@h:34254/key";
    m.pool.status = "Alive";
    set_miner(m);
    const json body = get(rest::troubleshoot_network);
    EXPECT_EQ(body.at("ethernet").at("mac"), "02:00:00:aa:bb:cc");
    // The prefix length stays with the address as the tool printed it.
    EXPECT_EQ(body.at("ethernet").at("ip"), "192.168.1.10/24");
    EXPECT_EQ(body.at("ethernet").at("gateway"), "192.168.1.1");
    EXPECT_EQ(body.at("ethernet").at("link_up"), true);
    EXPECT_EQ(body.at("gateway_reachable"), true);
    // Only the authority is parsed: the key path does not spoil the host.
    EXPECT_EQ(body.at("dns_test_host"), "h");
    EXPECT_EQ(body.at("dns_ok"), true);
    // User and password are removed before the address is shown, while port and path are kept.
    EXPECT_EQ(body.at("pool_url"), "stratum2+tcp://h:34254/key");
    EXPECT_EQ(body.at("pool_connected"), true);
    const auto calls = runner->calls();
    // Two ip calls, one ping and one nslookup, in that order, since the ping needs the gateway
    // found by the route query.
    ASSERT_EQ(calls.size(), 4U);
    // One packet with a two-second limit, so a dead gateway cannot hold the request up for long.
    // The address is the one parsed from the route output.
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-c", "1", "-W", "2", "192.168.1.1"}));
    EXPECT_EQ(calls[3].args, (std::vector<std::string>{"h"}));
}

TEST_F(DiagnosticsProbes, NetworkProbeNeverPassesAnOptionToNslookup) {
    MinerState m;
    // A host beginning with a dash would be read by nslookup as an option, not as a name.
    m.pool.url = "stratum+tcp://-x:1";
    set_miner(m);
    const json body = get(rest::troubleshoot_network);
    EXPECT_EQ(body.at("dns_test_host"), "-x");
    // Answered as a failed lookup without running the tool, while the host is still shown so the
    // user can see what was configured.
    EXPECT_EQ(body.at("dns_ok"), false);
    // No sysfs files and no command output were prepared, and each missing part gives "unknown"
    // instead of an error.
    EXPECT_EQ(body.at("ethernet").at("mac"), "unknown");
    EXPECT_EQ(body.at("ethernet").at("ip"), "unknown");
    EXPECT_EQ(body.at("ethernet").at("gateway"), "unknown");
    for (const auto& p : programs()) EXPECT_NE(p, "nslookup");
}

// ---- chains, failure modes, rejects ---------------------------------------------------------------

TEST_F(DiagnosticsProbes, ChainVerdicts) {
    auto chain = [](std::uint8_t id, std::uint8_t chips, double ghs) {
        ChainState c;
        c.id = id;
        c.chips = chips;
        c.hashrate_ghs = ghs;
        return c;
    };
    MinerState m;
    // One set of chains serves the whole table. Chain 6 has a hashrate but no chips, chain 9 has
    // chips but no hashrate, and chains 8 and 10 lie near the expected counts.
    m.chains = {chain(6, 0, 100.0), chain(8, 60, 100.0), chain(9, 114, 0.0), chain(10, 120, 5.0)};
    set_miner(m);
    // The chip profile of the unit's chip type counts the chips, as the
    // presence route does: BM1387 63, BM1398 114, BM1362 126 (an S19j Pro,
    // which a model-name table would count as an S19's 114). Without a known
    // chip type the model-name table gives 63.
    struct Case {
        const char* chip_type;
        const char* id;
        const char* verdict;
        // Held as JSON so that a row can expect null where there is no break.
        json break_point;
        int expected;
    };
    // The break is placed just after the last chip that answered: 60 chips give 61, and 120 of 126
    // give 121. Chain 10 is healthy against 63 or 114, as more chips than expected is not a break.
    // Chain 6 shows that missing chips outweigh a reported hashrate.
    for (const Case& c : std::vector<Case>{{"BM1387", "6", "no_chips_detected", nullptr, 63},
                                           {"BM1387", "8", "partial_chain_break", 61, 63},
                                           {"BM1398", "9", "nonces_not_returning", nullptr, 114},
                                           {"BM1387", "10", "healthy", nullptr, 63},
                                           {"BM1398", "10", "healthy", nullptr, 114},
                                           {"BM1362", "10", "partial_chain_break", 121, 126},
                                           {"", "8", "partial_chain_break", 61, 63}}) {
        SCOPED_TRACE(std::string(c.chip_type) + " " + c.id);
        // Changed per row while the chains stay the same, so a different verdict for chain 10
        // comes from the chip type alone.
        set_identity("Zynq am2", c.chip_type);
        const json body = get(rest::diagnostics_chain, std::string("id=") + c.id);
        EXPECT_EQ(body.at("verdict"), c.verdict);
        EXPECT_EQ(body.at("break_point_chip_idx"), c.break_point);
        EXPECT_EQ(body.at("observation").at("chips_expected"), c.expected);
    }
    const json missing = get(rest::diagnostics_chain, "id=7", 404);
    // The 404 lists the ids that do exist, so a caller can correct the request.
    EXPECT_EQ(missing.at("known_chain_ids"), (json{6, 8, 9, 10}));
    // 256 does not fit an eight-bit id, -1 is negative and the last query has no id at all. These
    // are malformed and get 400, unlike the well-formed but unknown id 7.
    for (const char* q : {"id=256", "id=-1", ""}) {
        SCOPED_TRACE(q);
        auto request = route_request(Method::Get, "/c");
        request.query = q;
        EXPECT_EQ(call(rest::diagnostics_chain, std::move(request)).status, 400);
    }
    EXPECT_EQ(rest::expected_chips_for_model("Antminer S21"), 108);
    // A text that names no known model falls back to 63.
    EXPECT_EQ(rest::expected_chips_for_model("0.9.0"), 63);
}

TEST_F(DiagnosticsProbes, FailureModeCatalogue) {
    const json body = get(rest::diagnostics_failure_modes);
    // The count is stated separately from the list, so both have to change when a mode is added.
    EXPECT_EQ(body.at("count"), 47);
    ASSERT_EQ(body.at("modes").size(), 47U);
    // The whole object is compared, so an extra or missing key fails here too.
    EXPECT_EQ(body.at("modes")[0], (json{{"mode", "fsbl_corruption"}, {"recovery", "operator_intervention"},
                                         {"severity", "critical"}}));
    // Together with the first entry this pins both ends of the catalogue's order.
    EXPECT_EQ(body.at("modes")[46].at("mode"), "am2_degraded_dspic_firmware");
}

TEST_F(DiagnosticsProbes, LocalRejectsNewestFirstWithinTheLimit) {
    EXPECT_EQ(get(rest::diagnostics_local_rejects).at("returned"), 0);
    {
        // The inner block releases the lock before the handler is called on the same thread;
        // holding a std::mutex while the handler locked it again would hang the test.
        const std::lock_guard lock(state->local_rejects->mutex);
        for (std::uint64_t seq = 1; seq <= 100; ++seq) {
            brovand_api_types::share_validation::LocalRejectEntry e;
            e.seq = seq;
            // Only the newest entry gets another reason, so finding its label in the last place
            // proves where the newest one sits.
            e.reason = seq == 100 ? 1 : 0;
            state->local_rejects->ring.push(e);
        }
    }
    const json all = get(rest::diagnostics_local_rejects);
    EXPECT_EQ(all.at("ring_capacity"), 64);
    // Counts what was pushed, not what is still held, so a reader can tell that entries were lost.
    EXPECT_EQ(all.at("total_seen"), 100);
    EXPECT_EQ(all.at("returned"), 64);
    // The ring keeps the last 64 of 100, which are 37 to 100. The list runs from the oldest kept
    // to the newest, so index 0 is 37 and index 63 is 100.
    EXPECT_EQ(all.at("rejects")[0].at("seq"), 37);
    EXPECT_EQ(all.at("rejects")[63].at("reason"), "stale_slot");
    EXPECT_EQ(all.at("rejects")[0].at("computed_hash_be_first8").size(), 8U);
    const json five = get(rest::diagnostics_local_rejects, "limit=5");
    ASSERT_EQ(five.at("returned"), 5);
    // A limit keeps the newest entries without turning the order round: five of them are 96 to
    // 100, starting with 96.
    EXPECT_EQ(five.at("rejects")[0].at("seq"), 96);
    // Zero is taken literally and gives an empty list, not the default.
    EXPECT_EQ(get(rest::diagnostics_local_rejects, "limit=0").at("returned"), 0);
    // A limit above the capacity is cut to the 64 entries held.
    EXPECT_EQ(get(rest::diagnostics_local_rejects, "limit=1000").at("returned"), 64);
}

// ---- hardware views -----------------------------------------------------------------------------------

TEST_F(DiagnosticsProbes, Bm1368ViewFormsAndPlaceholder) {
    // Unresolved identity.
    json body = get(rest::bm1368_chip_temps);
    // An unknown chip is answered as unsupported within a normal 200 answer, so a dashboard can
    // show it without handling an error.
    EXPECT_EQ(body.at("status"), "unsupported");
    EXPECT_EQ(body.at("chip_type"), "unknown");
    EXPECT_EQ(body.at("model"), "unknown");

    set_identity("AMLCB", "BM1366");
    body = get(rest::bm1368_chip_temps);
    EXPECT_EQ(body.at("model"), "Antminer (BM1366)");
    EXPECT_EQ(body.at("chain_count"), 0);

    // Spaces and lower case are there on purpose: the chip type has to be recognised after
    // trimming and regardless of case.
    set_identity("AMLCB", " bm1368 ");
    body = get(rest::bm1368_chip_temps);
    EXPECT_EQ(body.at("status"), "not_proven");
    // With no live chains one placeholder chain is shown, carrying the chip type's expected count
    // and address interval.
    ASSERT_EQ(body.at("chains").size(), 1U);
    EXPECT_EQ(body.at("chains")[0].at("expected_chip_count"), 108);
    EXPECT_EQ(body.at("chains")[0].at("address_interval"), 2);

    MinerState m;
    // Three boards: a normal one, one that reports nothing, and one with a single chip and a
    // negative temperature.
    for (auto [chips, temp] : std::vector<std::pair<std::uint8_t, float>>{{110, 55.5F}, {0, 0.0F}, {1, -1.0F}}) {
        ChainState c;
        c.chips = chips;
        c.temp_c = temp;
        m.chains.push_back(c);
    }
    set_miner(m);
    const auto r = call(rest::bm1368_chip_temps, route_request(Method::Get, "/b"));
    // The raw text is checked because nlohmann's default object sorts its keys, so the order of
    // schema and status would be lost after parsing.
    EXPECT_TRUE(r.body.starts_with(R"({"schema":"brovaos.hardware.bm1368_chip_temperatures.v1","status":"not_proven",)"));
    body = body_of(r);
    EXPECT_EQ(body.at("chains")[0].at("address_interval"), 2);
    EXPECT_EQ(body.at("chains")[0].at("board_temp_c"), 55.5);
    // With no chips detected the expected count falls back to 108.
    EXPECT_EQ(body.at("chains")[1].at("expected_chip_count"), 108);
    // A reading of 0.0 on a board without chips is not taken as a measurement, so no source is
    // named.
    EXPECT_EQ(body.at("chains")[1].at("board_temp_source"), nullptr);
    // A single chip gives no usable spacing, and the field is null instead of an invented figure.
    EXPECT_EQ(body.at("chains")[2].at("address_interval"), nullptr);
}

TEST_F(DiagnosticsProbes, PicInfoCatalogue) {
    const auto first = call(rest::pic_info, route_request(Method::Get, "/p"));
    const auto second = call(rest::pic_info, route_request(Method::Get, "/p"));
    // Two calls must give the same bytes, which holds as long as the answer is a fixed catalogue
    // with no time or live data in it.
    EXPECT_EQ(first.body, second.body);
    EXPECT_TRUE(first.body.starts_with(R"({"schema":"brovaos.hardware.pic_info.v2","status":"catalog_only",)"));
    const json body = body_of(first);
    EXPECT_EQ(body.at("count"), 10);
    int refused = 0;
    for (const json& v : body.at("variants")) {
        if (v.at("voltage_refused_by_default") == true) {
            // The counter guards the loop: if no variant were refused, the check inside would not
            // run and the test would prove nothing without the total below.
            ++refused;
            EXPECT_EQ(v.at("fw_byte"), "0x86");
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(body.at("variants")[8].at("fw_byte"), "0x8a");
    // The catalogue describes known variants, and this field tells the reader that nothing here
    // was read from the boards.
    EXPECT_EQ(body.at("live_per_slot").at("status"), "not_wired");
}

}  // namespace
