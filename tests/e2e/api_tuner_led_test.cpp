// The LED routes and the autotuner's telemetry on brovand-sim's S9 (the
// default run with its LED engine, API on a loopback port), driven with curl
// and python3 after the owner finished the wizard: the LED engine takes the
// commands, [led] is saved beside the wizard's settings, and the telemetry
// answers read back through Python's own JSON and CSV readers.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/fs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;

nlohmann::json json_of(const HttpAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

// brovand-sim's S9 with its owner's session.
class LedUnit {
public:
    void start() {
        port = brovand_e2e::free_loopback_port();
        sim.emplace(std::vector<std::string>{"--unit", "s9", "--seconds", "600", "--http-port", std::to_string(port),
                                             "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()),
                                             "--root", unit_root.root().base().string()},
                    logs.path("/sim.log").string());
        ASSERT_TRUE(sim->started());
        const HttpAnswer first =
            curl(port, "/api/setup/status", {"--retry", "120", "--retry-delay", "1", "--retry-connrefused"});
        ASSERT_EQ(first.status, 200) << sim_log();
        origin = "Origin: http://127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(wizard("/api/setup/step1-safety").status, 200);
        const HttpAnswer password = wizard("/api/setup/step3-password", R"({"password": "owner-password-1"})");
        ASSERT_EQ(password.status, 200) << password.body;
        token = json_of(password)["api_token"];
        ASSERT_EQ(wizard("/api/setup/step5-pool",
                         R"({"url": "stratum+tcp://pool.example:3333", "worker": "rig", "password": "x"})")
                      .status,
                  200);
        ASSERT_EQ(wizard("/api/setup/complete").status, 200);
    }

    ~LedUnit() {
        if (sim) {
            EXPECT_EQ(sim->stop(), 0) << sim_log();
        }
    }

    std::string sim_log() const {
        return brovand_common::fs::read_to_string(logs.root(), "/sim.log").value_or("<no log>");
    }

    HttpAnswer wizard(std::string_view target, std::string body = {}) {
        std::vector<std::string> o{"-X", "POST", "-H", origin};
        if (!body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        if (!token.empty()) o.insert(o.end(), {"-H", "Authorization: Bearer " + token});
        return curl(port, target, o);
    }

    HttpAnswer get(std::string_view target) { return curl(port, target, {"-H", "Authorization: Bearer " + token}); }

    HttpAnswer post(std::string_view target, const std::string& body) {
        return curl(port, target,
                    {"-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                     "--data-binary", body});
    }

    // python3 fetching `target` with the session and running `check` on
    // the answer's bytes (bound to `body`); its output and exit status.
    std::pair<int, std::string> python(std::string_view target, std::string_view check) const {
        const std::string script =
            "import csv, io, json, sys, urllib.request\n"
            "req = urllib.request.Request('http://127.0.0.1:" + std::to_string(port) + std::string(target) +
            "', headers={'Authorization': 'Bearer " + token + "'})\n"
            "try:\n"
            "    resp = urllib.request.urlopen(req, timeout=20)\n"
            "    status, te, body = resp.status, resp.headers.get('Transfer-Encoding'), resp.read()\n"
            "except urllib.error.HTTPError as e:\n"
            "    status, te, body = e.code, e.headers.get('Transfer-Encoding'), e.read()\n" +
            std::string(check);
        logs.write("/client.py", script);
        const std::string command = "/usr/bin/python3 " + logs.path("/client.py").string() + " 2>&1";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return {-1, "python3 could not be started"};
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        return {pclose(pipe), output};
    }

    TempRoot unit_root;
    TempRoot logs;
    std::optional<brovand_e2e::SimProcess> sim;
    std::uint16_t port = 0;
    std::string origin;
    std::string token;
};

class E2eApiTunerRoutesLed : public ::testing::Test {
protected:
    static LedUnit& s9() {
        if (!shared) {
            shared = std::make_unique<LedUnit>();
            shared->start();
        }
        return *shared;
    }
    static void TearDownTestSuite() { shared.reset(); }
    static inline std::unique_ptr<LedUnit> shared;
};

TEST_F(E2eApiTunerRoutesLed, TheEngineTakesPatternAndLocateCommands) {
    LedUnit& unit = s9();
    ASSERT_FALSE(unit.token.empty()) << "the S9 did not come up";
    const nlohmann::json patterns = json_of(unit.get("/api/led/patterns"));
    EXPECT_EQ(patterns["locate_count"], 10);
    EXPECT_EQ(patterns["locate_patterns"][1]["duration_s"], 1.7999999523162842);

    const nlohmann::json before = json_of(unit.get("/api/led/status"));
    EXPECT_FALSE(before.contains("note")) << before.dump() << "\n" << unit.sim_log();

    const HttpAnswer pattern = unit.post("/api/led/pattern", R"({"pattern": "Idle"})");
    EXPECT_EQ(pattern.status, 200) << pattern.body;
    EXPECT_EQ(json_of(pattern), (nlohmann::json{{"pattern", "Idle"}, {"status", "ok"}}));
    EXPECT_EQ(unit.post("/api/led/pattern", R"({"pattern": " idle"})").status, 400);

    // The id goes to the engine as sent; it finds no exact match for it.
    const HttpAnswer locate = unit.post("/api/led/locate", R"({"pattern_id": "CYLON"})");
    EXPECT_EQ(locate.status, 200) << locate.body;
    EXPECT_EQ(json_of(locate),
              (nlohmann::json{{"message", "Locate pattern started"}, {"pattern_id", "CYLON"}, {"status", "ok"}}));
    EXPECT_NE(unit.sim_log().find("Find My Miner triggered via API"), std::string::npos);
    EXPECT_EQ(json_of(unit.post("/api/led/locate/stop", "{}")),
              (nlohmann::json{{"message", "Locate stopped"}, {"status", "ok"}}));
}

TEST_F(E2eApiTunerRoutesLed, LedSettingsAreSavedBesideTheWizardsOwn) {
    LedUnit& unit = s9();
    ASSERT_FALSE(unit.token.empty()) << "the S9 did not come up";
    const HttpAnswer saved =
        unit.post("/api/led/config", R"({"heartbeat_on_ms": 250, "locate_pattern": "mario_coin", "enabled": null})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    const nlohmann::json led = json_of(unit.get("/api/led/config"));
    EXPECT_EQ(led["heartbeat_on_ms"], 250);
    EXPECT_EQ(led["locate_pattern"], "mario_coin");
    const std::string file =
        brovand_common::fs::read_to_string(unit.unit_root.root(), "/data/brovand.toml").value_or("");
    EXPECT_NE(file.find("heartbeat_on_ms = 250"), std::string::npos) << file;
    EXPECT_NE(file.find("pool.example:3333"), std::string::npos) << file;
    EXPECT_EQ(unit.post("/api/led/config", R"({"locate_duration_s": 256})").status, 422);
    // Without a session the route is closed.
    EXPECT_EQ(curl(unit.port, "/api/led/config", {"-X", "POST", "-H", "Content-Type: application/json",
                                                  "--data-binary", "{}"})
                  .status,
              401);
}

TEST_F(E2eApiTunerRoutesLed, TelemetryReadsBackThroughPython) {
    LedUnit& unit = s9();
    ASSERT_FALSE(unit.token.empty()) << "the S9 did not come up";
    // The JSON document comes chunked and parses whole.
    const auto [json_status, json_out] = unit.python(
        "/api/autotuner/telemetry",
        "doc = json.loads(body)\n"
        "assert status == 200, status\n"
        "assert te == 'chunked', te\n"
        "assert sorted(doc) == ['age_s', 'last_update_s', 'live_runtime', 'message', 'recording', 'runs', 'source', "
        "'stale'], sorted(doc)\n"
        "print(len(doc['runs']))\n");
    ASSERT_EQ(json_status, 0) << json_out;
    const int runs = std::stoi(json_out);
    // The CSV: the header and nine fields a row through Python's csv reader,
    // or the JSON refusal while no run has finished.
    const auto [csv_status, csv_out] = unit.python(
        "/api/autotuner/telemetry/csv",
        "if status == 404:\n"
        "    doc = json.loads(body)\n"
        "    assert doc['error'] == 'no_runs', doc\n"
        "    print('no_runs')\n"
        "else:\n"
        "    rows = list(csv.reader(io.StringIO(body.decode('utf-8'))))\n"
        "    assert rows[0] == ['elapsed_s', 'chain_id', 'chip_index', 'nonces', 'errors', 'freq_mhz', "
        "'board_temp_c', 'state', 'difficulty'], rows[0]\n"
        "    assert all(len(r) == 9 for r in rows), rows[:3]\n"
        "    assert all(len(r[0].split('.')[1]) == 3 for r in rows[1:]), rows[:3]\n"
        "    print('rows', len(rows) - 1)\n");
    ASSERT_EQ(csv_status, 0) << csv_out;
    if (runs == 0) {
        EXPECT_EQ(csv_out, "no_runs\n");
    } else {
        EXPECT_TRUE(csv_out.starts_with("rows ")) << csv_out;
    }
}

}  // namespace
