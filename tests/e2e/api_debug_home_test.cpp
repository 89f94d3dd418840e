// curl against brovand-sim's debug, home and history routes. On an S9 (an
// exact beta anchor, so the debug capabilities are granted) in hacker mode
// with a supply reporting an APW12 version and scripted i2ctransfer and
// devmem answers: the log tail, the I2C read through the daemon's service
// (no tool run), the register window (its argv seen in the sim's "sim: ran"
// lines), the supply driven over I2C, the home screen, the
// schedule and the history views, every saved file loading again as a
// configuration. On the default S19 Pro (Experimental) in home mode: the
// gates' refusals, each the whole answer, nothing run.
#include "sim_owner_session.hpp"

#include <brovand/config/load.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using brovand_e2e::occurrences;
using nlohmann::json;

// The bus routes reach the I2C service once the run has handed it to the API
// (before that they answer 503); the thermal task starts after it.
void wait_for_the_i2c_service(brovand_e2e::SimOwnerSession& sim) {
    ASSERT_TRUE(brovand_e2e::wait_for_text(sim.log_path(), "Thermal controller armed", 1, std::chrono::seconds(120)))
        << sim.log();
}

TEST(E2eApiDebugHome, GrantedRoutesOnAnS9InHackerMode) {
    brovand_e2e::SimOwnerSession sim;
    sim.root().write("/tmp/brovand.log", "boot\npool.password = hunter2\nready\n");
    ASSERT_NO_FATAL_FAILURE(sim.start({"--unit", "s9", "--mode", "hacker", "--psu", "APW121215f", "--tool",
                                       "i2ctransfer=0: 0x1a\n", "--tool", "devmem=0:0x0000002a"},
                                      "hacker"));
    ASSERT_NO_FATAL_FAILURE(wait_for_the_i2c_service(sim));

    json tail = sim.get_json("/api/debug/log?lines=2");
    EXPECT_EQ(tail["count"], 2);
    EXPECT_EQ(tail["lines"][1], "ready");
    EXPECT_EQ(tail.dump().find("hunter2"), std::string::npos) << tail.dump();
    EXPECT_EQ(sim.get_json("/api/debug/log?grep=boot")["lines"], json{"boot"});

    // The I2C read goes through the daemon's I2C service (here to the first
    // hash board's EEPROM); a register read writes the pointer, so it takes
    // the confirmation; an address that does not parse reaches nothing.
    const json eeprom = sim.get_json("/api/debug/i2c?bus=0&addr=0x50&reg=0x00&confirm=true");
    EXPECT_EQ(eeprom["status"], "ok") << eeprom.dump();
    EXPECT_EQ(eeprom["data"].get<std::string>().size(), 4U) << eeprom.dump();
    EXPECT_EQ(sim.get_json("/api/debug/i2c?bus=0&addr=0x50&reg=0x00", 403)["error"],
              "Hacker mode write operation requires confirmation");
    EXPECT_EQ(sim.get_json("/api/debug/i2c?bus=0&addr=zz&reg=6&confirm=true", 400)["error"], "Invalid addr");
    EXPECT_EQ(sim.get_json("/api/debug/i2c?bus=0&addr=0x48", 502)["status"], "NACK/EIO — device not responding");
    const json window = sim.get_json("/api/debug/registers?chain=7&offset=0x10&count=2");
    ASSERT_EQ(window["values"].size(), 2U) << window.dump();
    EXPECT_EQ(window["values"][1]["addr"], "0x43C10014");
    EXPECT_EQ(window["values"][1]["value"], "0x0000002a");
    const std::string ran = sim.log();
    EXPECT_EQ(occurrences(ran, "sim: ran i2ctransfer"), 0U) << ran;
    EXPECT_EQ(occurrences(ran, "sim: ran devmem 0x43C10010 32\n"), 1U);
    EXPECT_EQ(occurrences(ran, "sim: ran devmem 0x43C10014 32\n"), 1U);

    // The supply: its version read back, the APW12 range applied, the
    // output gate not wired on this board.
    json psu = sim.post_json("/api/debug/psu/control", R"({"action":"feed_watchdog","confirm":true})");
    EXPECT_EQ(psu["model"], "APW121215f");
    EXPECT_EQ(psu["message"], "Smart PSU watchdog fed");
    psu = sim.post_json("/api/debug/psu/control", R"({"action":"set_voltage","voltage_v":13.5,"confirm":true})");
    EXPECT_EQ(psu["message"], "Smart PSU voltage updated and watchdog re-armed");
    EXPECT_TRUE(psu["measured_voltage_v"].is_number()) << psu.dump();
    psu = sim.post_json("/api/debug/psu/control", R"({"action":"set_voltage","voltage_v":16,"confirm":true})", 400);
    EXPECT_EQ(psu["error"], "Target voltage 16.00V is outside this PSU's supported range (11.96V - 15.20V)");
    EXPECT_EQ(psu["code"], "legacy_error");
    EXPECT_EQ(sim.post_json("/api/debug/psu/control", R"({"action":"enable_output","confirm":true})", 501)["status"],
              "not_implemented");
    EXPECT_EQ(sim.post_json("/api/debug/psu/control", R"({"action":"feed_watchdog"})", 403)["error"],
              "Hacker mode write operation requires confirmation");
    EXPECT_EQ(sim.post("/api/debug/chip/voltage", R"({"chain":6,"pic_value":100,"confirm":true})").status, 501);
    EXPECT_EQ(sim.get_json("/api/debug/pid-state")["available"], true);
    EXPECT_EQ(sim.post_json("/api/debug/pid-params", R"({"kp":3,"ki":0.5,"kd":0.5,"confirm":true})")["kp"], 3.0);

    // Home screen, schedule and profiles: what they save loads again.
    EXPECT_EQ(sim.post_json("/api/home/target", R"({"preset":"medium"})")["target_watts"], 800);
    EXPECT_EQ(sim.post_json("/api/home/night-mode", R"({"enabled":true,"start_hour":23,"end_hour":6})")["status"], "ok");
    EXPECT_EQ(sim.post_json("/api/setup/quiet-hours", R"({"enabled":true,"max_fan_pwm":25})")["max_fan_pwm"], 25);
    EXPECT_EQ(sim.post_json("/api/home/room-temp", R"({"temp_c":19.5})")["status"], "ok");
    EXPECT_EQ(sim.post_json("/api/tou/schedule",
                            R"({"enabled":true,"slots":[{"start_hour":22,"end_hour":6,"target_watts":700}]})")["persisted"],
              true);
    EXPECT_EQ(sim.get_json("/api/home/night-mode")["schemaSource"], "mode.home.night_mode");
    EXPECT_EQ(sim.get_json("/api/home/status")["room_temp_c"], 19.5);
    EXPECT_EQ(sim.get_json("/api/tou/schedule")["slots"][0]["target_watts"], 700);
    EXPECT_EQ(sim.post_json("/api/profiles", R"({"name":"quiet","fan":30})")["path"],
              "/data/brova/profiles/quiet.json");
    EXPECT_TRUE(sim.root().exists("/data/brova/profiles/quiet.json"));
    const auto reloaded = brovand::config::load(sim.root().root(), brovand::config::PRIMARY_CONFIG_PATH);
    EXPECT_TRUE(reloaded) << reloaded.error().display_chain() << "\n" << sim.root().read("/data/brovand.toml");

    // History and statistics views; the four upgrade-status paths alike.
    EXPECT_TRUE(sim.get_json("/api/history")["history"].is_array());
    EXPECT_TRUE(sim.get_json("/api/history/shares")["events"].is_array());
    EXPECT_EQ(sim.get_json("/api/stats")["chains"].size(), 3U);
    EXPECT_TRUE(sim.get_json("/api/system/stats")["disks"].is_array());
    const json upgrade = sim.get_json("/api/system/upgrade/status");
    EXPECT_EQ(upgrade["read_only"], true);
    for (const char* path : {"/api/system/update/status", "/api/v1/firmware/update/status",
                             "/api/v1/system/upgrade/status"}) {
        EXPECT_EQ(sim.get_json(path)["limitations"], upgrade["limitations"]) << path;
    }
    EXPECT_GE(occurrences(sim.log(), "sim: ran fw_printenv -n bootcount\n"), 4U);
    EXPECT_EQ(sim.get_json("/api/profiles/silicon-table")["levels"].size(), 21U);
}

// A hostile LAN client's requests against an owned S9 in hacker mode, each
// refused with its status before anything reaches a bus, a tool or a file:
// bus and register reads, rebinding Hosts, the PSU without its
// confirmation and the saves the loader refuses. (The first-boot and
// session rows are in api_hostile_replay_test.cpp.)
TEST(E2eApiDebugHome, HostileRequestsReachNothing) {
    brovand_e2e::SimOwnerSession sim;
    ASSERT_NO_FATAL_FAILURE(sim.start({"--unit", "s9", "--mode", "hacker", "--tool", "i2ctransfer=0: 0x1a\n", "--tool",
                                       "devmem=0:0x0000002a"},
                                      "hacker"));
    ASSERT_NO_FATAL_FAILURE(wait_for_the_i2c_service(sim));
    const std::string audit_before = sim.root().exists("/data/audit.log") ? sim.root().read("/data/audit.log") : "";
    struct Case {
        const char* path;
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases{
        // Addresses that do not parse never become the general call 0x00.
        {"/api/debug/i2c?bus=0&addr=zz&reg=6", {}, 400},
        {"/api/debug/i2c?bus=0&addr=zz&reg=6&confirm=true", {}, 400},
        {"/api/debug/i2c?bus=0&addr=-1", {}, 400},
        {"/api/debug/i2c?bus=0&addr=0x1ff", {}, 400},
        {"/api/debug/i2c?bus=0&addr=0x00", {}, 400},
        // A register pointer write without the confirmation.
        {"/api/debug/i2c?bus=0&addr=0x50&reg=0x00", {}, 403},
        // A bus the daemon's service does not own.
        {"/api/debug/i2c?bus=1&addr=0x10", {}, 400},
        // Register windows: unparsable, unaligned, past the region.
        {"/api/debug/registers?chain=6&offset=zz", {}, 400},
        {"/api/debug/registers?chain=6&offset=0x2", {}, 400},
        {"/api/debug/registers?chain=6&offset=0xffc&count=16", {}, 400},
        {"/api/debug/registers?chain=5&offset=0", {}, 400},
        // DNS rebinding: the page's own name as Host, or none that names one.
        {"/api/status", {"Host: evil.example"}, 421},
        {"/api/debug/registers?chain=6&offset=0", {"Host: null", "Origin: null"}, 421},
        {"/api/config/export", {"Host: rebind.attacker.example:8080"}, 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> options{"--max-time", "60"};
        if (c.headers.empty()) {
            const brovand_e2e::HttpAnswer a = sim.get(c.path);
            EXPECT_EQ(a.status, c.status) << a.body;
            continue;
        }
        for (const std::string& h : c.headers) options.insert(options.end(), {"-H", h});
        const brovand_e2e::HttpAnswer a = brovand_e2e::curl(sim.port(), c.path, options);
        EXPECT_EQ(a.status, c.status) << a.body;
    }
    // Writes: the PSU without the confirmation, and saves the loader would
    // refuse at the next start, each answered 400 with nothing written.
    const std::string config_before = sim.root().read("/data/brovand.toml");
    EXPECT_EQ(sim.post("/api/debug/psu/control", R"({"action":"set_voltage","voltage_v":13.5})").status, 403);
    sim.root().write("/tmp/hostname-1mb.json", json{{"general", {{"hostname", std::string(1'000'000, 'a')}}}}.dump());
    const auto imp = [](const std::string& toml) { return nlohmann::json{{"config_toml", toml}}.dump(); };
    const std::vector<std::pair<std::string, std::string>> saves{
        {"/api/config", R"({"api":{"http_port":1e400}})"},
        {"/api/config", R"({"api":{"http_port":99999}})"},
        {"/api/config", R"({"api":{"http_port":"8080"}})"},
        {"/api/config", R"({"mining":{"frequency_mhz":-1}})"},
        {"/api/config", R"({"thermal":{"no_such_key":1}})"},
        {"/api/config", R"({"general":{"hostname":"a\nb"}})"},
        // A megabyte goes from a file: no argument to curl may be that long.
        {"/api/config", "@" + sim.root().path("/tmp/hostname-1mb.json").string()},
        {"/api/config/import", imp("[api]\nhttp_port = 1e400\n")},
        {"/api/config/import", imp("[api]\nhttp_port = 99999\n")},
        {"/api/config/import", imp("[[pool]]\nurl = \"stratum+tcp://p.example:3333\"\n")},
        {"/api/config/import", imp("[mining]\nfrequency_mhz = -1\n")},
        {"/api/network/hostname", json{{"hostname", std::string(3000, 'a')}}.dump()},
    };
    for (const auto& [path, body] : saves) {
        SCOPED_TRACE(path + " " + body.substr(0, 60));
        const brovand_e2e::HttpAnswer a = sim.post(path, body);
        EXPECT_EQ(a.status, 400) << a.body.substr(0, 300);
    }
    EXPECT_EQ(sim.root().read("/data/brovand.toml"), config_before);
    const std::string log = sim.log();
    EXPECT_EQ(occurrences(log, "sim: ran i2ctransfer"), 0U) << log;
    EXPECT_EQ(occurrences(log, "sim: ran devmem"), 0U) << log;
    EXPECT_EQ(occurrences(log, "sim: ran hostname"), 0U) << log;
    const std::string audit_after = sim.root().exists("/data/audit.log") ? sim.root().read("/data/audit.log") : "";
    EXPECT_EQ(audit_after, audit_before);
}

TEST(E2eApiDebugHome, GateRefusalsOnTheDefaultUnitInHomeMode) {
    brovand_e2e::SimOwnerSession sim;
    sim.root().write("/tmp/brovand.log", "boot\n");
    ASSERT_NO_FATAL_FAILURE(
        sim.start({"--mode", "home", "--tool", "i2ctransfer=0: 0x1a", "--tool", "devmem=0:0x1"}, "home"));

    // The capability first: the S19 Pro is Experimental.
    for (const char* path : {"/api/debug/chip/voltage", "/api/debug/psu/control", "/api/debug/pid-params",
                             "/api/debug/registers", "/api/debug/i2c"}) {
        SCOPED_TRACE(path);
        const json refused =
            sim.post_json(path, R"({"action":"feed_watchdog","chain":6,"pic_value":1,"kp":1,"ki":1,"kd":1,)"
                                R"("bus":1,"addr":"0x10","data":[],"offset":"0x0","value":"0x0","confirm":true})",
                          409);
        EXPECT_EQ(refused["kind"], "conflict") << refused.dump();
        EXPECT_NE(refused["message"].get<std::string>().find("current support tier Experimental"), std::string::npos);
    }
    // Then the mode, on the reads that need no capability.
    for (const char* path : {"/api/debug/log", "/api/debug/pid-state", "/api/debug/i2c?bus=0&addr=0x48",
                             "/api/debug/registers?chain=6&offset=0"}) {
        EXPECT_EQ(sim.get_json(path, 403)["required_mode"], "hacker") << path;
    }
    EXPECT_EQ(sim.get_json("/api/history/shares", 403)["required_mode"], "standard");
    EXPECT_EQ(sim.get_json("/api/home/status")["room_temp_c"], nullptr);
    const std::string log = sim.log();
    EXPECT_EQ(occurrences(log, "sim: ran i2ctransfer"), 0U) << log;
    EXPECT_EQ(occurrences(log, "sim: ran devmem"), 0U);
}

}  // namespace
