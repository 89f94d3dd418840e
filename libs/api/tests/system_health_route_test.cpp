#include <brovand_api/routes/diagnostics/system_health.hpp>

#include "session_fixture.hpp"

#include <brovand_common/fs.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::MinerState;
using brovand_api::http::Method;
using brovand_api::serde_types::RuntimeHealthMode;
using brovand_api::test::body_of;
using brovand_api::test::route_request;

constexpr std::string_view WD = "/sys/class/watchdog/watchdog0";

std::string wd(std::string_view name) { return std::string(WD) + "/" + std::string(name); }

TEST(SystemHealth, SysfsNumbersAndTexts) {
    brovand_common::sim::TempRoot tmp;
    struct Case {
        const char* content;  // nullptr: no file
        std::optional<std::string> text;
        std::optional<std::uint64_t> number;
    };
    const std::vector<Case> cases{
        {nullptr, {}, {}},
        {"  \n", {}, {}},
        {"30\n", "30", 30},
        {"+30", "+30", 30},
        {"-1", "-1", {}},
        {"+", "+", {}},
        {"1 2", "1 2", {}},
        {"0x10", "0x10", {}},
        {"18446744073709551615", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", "18446744073709551616", {}},
        {" active\n", "active", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        std::filesystem::remove(tmp.path("/sys/x"));
        if (c.content) tmp.write("/sys/x", c.content);
        EXPECT_EQ(brovand_common::fs::read_trimmed_nonempty(tmp.root(), "/sys/x"), c.text);
        EXPECT_EQ(rest::read_sysfs_u64(tmp.root(), "/sys/x"), c.number);
    }
}

TEST(SystemHealth, WatchdogBlock) {
    brovand_common::sim::TempRoot tmp;
    EXPECT_EQ(rest::watchdog_block(tmp.root()),
              (nlohmann::json{{"available", false},
                              {"reason", "watchdog0 sysfs entry is not present on this target"},
                              {"source", "/sys/class/watchdog/watchdog0"},
                              {"state", "unavailable"}}));

    tmp.write(wd("identity"), "OMAP Watchdog\n");
    tmp.write(wd("status"), "0x8000\n");
    tmp.write(wd("state"), "active\n");
    tmp.write(wd("bootstatus"), "-1\n");
    tmp.write(wd("timeout"), "+30\n");
    tmp.write(wd("nowayout"), "0\n");
    // No "timeleft": that key alone is null.
    EXPECT_EQ(rest::watchdog_block(tmp.root()), (nlohmann::json{{"available", true},
                                                                {"bootstatus", nullptr},
                                                                {"identity", "OMAP Watchdog"},
                                                                {"nowayout", false},
                                                                {"read_only", true},
                                                                {"source", "/sys/class/watchdog/watchdog0"},
                                                                {"state", "reported"},
                                                                {"state_text", "active"},
                                                                {"status", "0x8000"},
                                                                {"timeleft_s", nullptr},
                                                                {"timeout_s", 30}}));
    tmp.write(wd("nowayout"), "1");
    EXPECT_EQ(rest::watchdog_block(tmp.root())["nowayout"], true);
}

TEST(SystemHealth, DaemonBlockVersionAndUptime) {
    struct Case {
        const char* name;
        std::string version;
        std::uint64_t uptime_s;
        std::uint64_t started_ms;
        std::uint64_t now_ms;
        std::string want_version;
        std::uint64_t want_uptime;
    };
    const std::vector<Case> cases{
        {"runtime uptime wins", "1.2.3", 77, 1000, 99'000, "1.2.3", 77},
        {"API started 5.9 s ago", "1.2.3", 0, 1'000'000, 1'005'900, "1.2.3", 5},
        {"API not started", "1.2.3", 0, 0, 1'005'900, "1.2.3", 0},
        {"clock behind the start", "1.2.3", 0, 2'000, 1'000, "1.2.3", 0},
        {"empty version", "", 0, 0, 0, "0.9.0", 0},
        {"blank version", " \t\n", 0, 0, 0, "0.9.0", 0},
        {"trailing blank kept", "2.0.0 ", 0, 0, 0, "2.0.0 ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest::SystemHealthInputs in;
        in.runtime.version = c.version;
        in.runtime.uptime_s = c.uptime_s;
        in.api_started_ms = c.started_ms;
        in.now_ms = c.now_ms;
        in.pid = 4242;
        const nlohmann::json doc = rest::system_health_document(in, nlohmann::json::object());
        EXPECT_EQ(doc["daemon"], (nlohmann::json{{"is_mining", false},
                                                 {"pid", 4242},
                                                 {"uptime_s", c.want_uptime},
                                                 {"version", c.want_version}}));
    }
}

// One installed bosminer record per mode (and none): the rail checklist,
// the next action and the scrape block follow the record.
TEST(SystemHealth, BosminerRecordPerMode) {
    const nlohmann::json pending_steps{
        {{"id", "fw_86_ack"}, {"label", "PIC 0x21 fw=0x86 ACK"}, {"status", "pending"}},
        {{"id", "set_voltage_ack"}, {"label", "SET_VOLTAGE bare ACK"}, {"status", "pending"}},
        {{"id", "uart_rx_post_enable"}, {"label", "Chain UART RX post-ENABLE"}, {"status", "pending"}},
        {{"id", "multimeter_chain_vdd"}, {"label", "Multimeter chain VDD ~13.7 V"}, {"status", "pending"}},
    };
    struct Case {
        const char* name;
        std::optional<RuntimeHealthMode> installed;  // none: no record
        bool alive;
        const char* mode;
        const char* kind;
    };
    const std::vector<Case> cases{
        {"no record", std::nullopt, false, "native", "none"},
        {"native", RuntimeHealthMode::Native, true, "native", "none"},
        {"proxy, bosminer alive", RuntimeHealthMode::Proxy, true, "proxy", "monitor_proxy"},
        {"proxy, bosminer gone", RuntimeHealthMode::Proxy, false, "proxy", "bench_multimeter"},
        {"hybrid, bosminer alive", RuntimeHealthMode::Hybrid, true, "hybrid", "bench_multimeter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brovand_common::sync::OnceCell<brovand_api::serde_types::RuntimeHealthReceiver> slot;
        std::optional<brovand_common::sync::watch::Sender<rest::BosminerSnapshot>> sender;
        if (c.installed) {
            auto snapshot = rest::BosminerSnapshot::for_mode(*c.installed);
            snapshot.bosminer_alive = c.alive;
            snapshot.pid = 812;
            snapshot.pid_history = {700, 812};
            snapshot.blockers = {"psu_locked"};
            snapshot.accepted = 10;
            snapshot.rejected = 1;
            snapshot.mhs_5s = std::numeric_limits<double>::quiet_NaN();
            snapshot.last_poll_ms = 5000;
            snapshot.consecutive_failures = 2;
            auto [tx, rx] = brovand_common::sync::watch::channel(snapshot);
            sender.emplace(std::move(tx));
            ASSERT_TRUE(slot.set(std::move(rx)));
        }
        rest::SystemHealthInputs in;
        in.bosminer = rest::bosminer_snapshot(slot);
        const nlohmann::json doc = rest::system_health_document(in, nlohmann::json::object());
        EXPECT_EQ(doc["api_contract_version"], "brovaos.api.v1");
        EXPECT_EQ(doc["mode"], c.mode);
        EXPECT_EQ(doc["recovery"]["next_action"]["kind"], c.kind);
        const bool applies = std::string(c.mode) != "native";
        EXPECT_EQ(doc["rail"], (nlohmann::json{
                                   {"applicable", applies},
                                   {"last_multimeter_reading_v", nullptr},
                                   {"last_reading_at_ms", nullptr},
                                   {"steps_url", applies ? nlohmann::json("/docs/hardware-probe-playbook") : nullptr},
                                   {"test_steps", applies ? pending_steps : nlohmann::json::array()},
                                   {"uart_rx_bytes_post_enable", 0},
                                   {"verdict", applies ? "PENDING" : "NOT_APPLICABLE"},
                               }));
        if (!c.installed) {
            EXPECT_EQ(doc["scrape"], (nlohmann::json{{"cgminer_reachable", nullptr},
                                                     {"cgminer_url", nullptr},
                                                     {"consecutive_failures", 0},
                                                     {"last_poll_ms", nullptr}}));
            EXPECT_EQ(doc["bosminer"], (nlohmann::json{{"alive", false},
                                                       {"blockers", nlohmann::json::array()},
                                                       {"last_seen_ms", 0},
                                                       {"last_summary", {{"accepted", 0}, {"mhs_5s", 0.0}, {"rejected", 0}}},
                                                       {"pid", nullptr},
                                                       {"pid_history", nlohmann::json::array()}}));
        } else {
            EXPECT_EQ(doc["bosminer"]["pid"], 812);
            EXPECT_EQ(doc["bosminer"]["pid_history"], (nlohmann::json{700, 812}));
            EXPECT_EQ(doc["bosminer"]["blockers"], (nlohmann::json{"psu_locked"}));
            EXPECT_EQ(doc["bosminer"]["last_summary"], (nlohmann::json{{"accepted", 10}, {"mhs_5s", nullptr}, {"rejected", 1}}));
            EXPECT_EQ(doc["scrape"]["last_poll_ms"], 5000);
            EXPECT_EQ(doc["scrape"]["consecutive_failures"], 2);
        }
        if (std::string(c.kind) == "bench_multimeter") {
            EXPECT_EQ(doc["recovery"]["next_action"]["doc_url"], "/docs/hardware-probe-playbook#step-1");
        }
    }
}

// Through the handler: 200 on a bare root, every block present, the
// fingerprint from the identity files.
class SystemHealthRoute : public brovand_api::test::SessionFixture {};

TEST_F(SystemHealthRoute, AnswersOnABareTargetAndReadsTheFingerprint) {
    auto bare = call(rest::system_health, route_request(Method::Get, "/api/system/health"));
    EXPECT_EQ(bare.status, 200);
    nlohmann::json doc = body_of(bare);
    EXPECT_EQ(doc["watchdog"]["state"], "unavailable");
    EXPECT_EQ(doc["fingerprint"], (nlohmann::json{{"board_target", nullptr},
                                                  {"is_xil_25_class", false},
                                                  {"platform", nullptr},
                                                  {"psu_hardware_variant", nullptr}}));
    EXPECT_EQ(doc["daemon"]["pid"], static_cast<std::uint32_t>(::getpid()));

    tmp.write("/etc/brovaos/platform", "zynq-bm3-am2");
    tmp.write("/etc/brovaos/board_target", "am2-xil-25");
    tmp.write("/etc/brovaos/psu_hardware_variant", "kovu");
    tmp.write(wd("timeout"), "30");
    doc = body_of(call(rest::system_health, route_request(Method::Get, "/api/system/health")));
    EXPECT_EQ(doc["fingerprint"], (nlohmann::json{{"board_target", "am2-xil-25"},
                                                  {"is_xil_25_class", true},
                                                  {"platform", "zynq-bm3-am2"},
                                                  {"psu_hardware_variant", "kovu"}}));
    EXPECT_EQ(doc["watchdog"]["timeout_s"], 30);
}

}  // namespace
