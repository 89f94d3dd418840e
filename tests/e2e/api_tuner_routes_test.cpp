// curl against brovand-sim's autotuner and silicon-profile routes: the owner
// of an S9 sets and steps the target (persisted into [autotuner], then
// handed to the running autotuner), reads it back, imports a bundle by form
// upload and deletes it again; an S19 Pro is refused the target change.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::HttpAnswer;
using nlohmann::json;

constexpr const char* PASSWORD = "tuner-owner-password";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json json_of(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// brovand-sim on a unit, onboarded by its owner; requests carry the owner's
// session.
class E2eApiTunerRoutes : public ::testing::Test {
protected:
    void start(const std::string& unit) {
        http = brovand_e2e::free_loopback_port();
        log = logs.path("/sim.log").string();
        const std::vector<std::string> args = {"--unit", unit, "--seconds", "300", "--http-port", std::to_string(http),
                                               "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()),
                                               "--root", unit_root.root().base().string()};
        sim = std::make_unique<brovand_e2e::SimProcess>(args, log);
        ASSERT_TRUE(sim->started());
        const HttpAnswer first =
            brovand_e2e::curl(http, "/api/setup/status", {"--retry", "180", "--retry-connrefused", "--retry-delay", "1"});
        ASSERT_EQ(first.status, 200) << read_file(log);
        ASSERT_EQ(request("POST", "/api/setup/step1-safety").status, 200);
        const HttpAnswer password = request("POST", "/api/setup/step3-password", json{{"password", PASSWORD}}.dump());
        ASSERT_EQ(password.status, 200) << password.body;
        token = json_of(password)["api_token"];
        ASSERT_EQ(request("POST", "/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})").status,
                  200);
        ASSERT_EQ(request("POST", "/api/setup/step4-mode", R"({"mode":"standard"})").status, 200);
        ASSERT_EQ(request("POST", "/api/setup/complete").status, 200);
    }

    HttpAnswer request(const std::string& method, std::string_view target, const std::string& body = {},
                       std::vector<std::string> extra = {}) {
        std::vector<std::string> o{"-X", method, "-H", "Origin: http://127.0.0.1:" + std::to_string(http)};
        if (!body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        if (!token.empty()) o.insert(o.end(), {"-H", "Authorization: Bearer " + token});
        o.insert(o.end(), extra.begin(), extra.end());
        return brovand_e2e::curl(http, target, o);
    }

    [[nodiscard]] std::string config() const { return read_file(unit_root.path("/data/brovand.toml").string()); }

    TempRoot unit_root;
    TempRoot logs;
    std::uint16_t http = 0;
    std::string log;
    std::string token;
    std::unique_ptr<brovand_e2e::SimProcess> sim;
};

TEST_F(E2eApiTunerRoutes, S9TargetIsPersistedSteppedAndReadBack) {
    start("s9");
    if (HasFatalFailure()) return;
    const HttpAnswer set = request("PUT", "/api/autotuner/active", R"({"mode":"power_target","watts":1000})");
    ASSERT_EQ(set.status, 200) << set.body << read_file(log);
    const json answer = json_of(set);
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["mode"], (json{{"mode", "power_target"}, {"watts", 1000}}));
    EXPECT_NE(config().find("target_watts = 1000"), std::string::npos) << config();

    const HttpAnswer refused = request("PUT", "/api/autotuner/active", R"({"mode":"power_target","watts":1801})");
    EXPECT_EQ(refused.status, 400);
    // The router gives every refusal the API's one error shape.
    EXPECT_NE(refused.body.find("autotuner.tuner_mode power target (1801) must be in [1, 1800]"), std::string::npos)
        << refused.body;
    EXPECT_EQ(config().find("1801"), std::string::npos);

    const json target = json_of(request("GET", "/api/autotuner/target"));
    EXPECT_EQ(target["active"], "power");
    EXPECT_EQ(target["operating_mode"], "standard");

    const HttpAnswer stepped = request("POST", "/api/autotuner/increment_power_target");
    ASSERT_EQ(stepped.status, 200) << stepped.body;
    EXPECT_EQ(json_of(stepped)["step"]["next"], 1300);
    EXPECT_NE(config().find("target_watts = 1300"), std::string::npos) << config();
    // No autotuner runs on this unit, yet the target holds the wall power:
    // once the boards mine, the dispatcher's cap follows it.
    json shown;
    EXPECT_TRUE(brovand_e2e::poll_until(std::chrono::seconds(90), std::chrono::milliseconds(500), [&] {
        shown = json_of(request("GET", "/api/status"));
        const json cap = shown.is_object() && shown.contains("power") ? shown["power"].value("watt_cap", json()) : json();
        if (!cap.is_object() || cap.value("cap_watts", 0.0) != 1300.0) return false;
        // The S9 draws more than that at its defaults: the cap holds it.
        for (const json& chain : shown.value("chains", json::array())) {
            if (chain.value("frequency_limited_by", json()) == "power_cap") return true;
        }
        return false;
    })) << shown.dump();

    // One handler behind both paths; only the age may move between them.
    json status = json_of(request("GET", "/api/autotuner/status"));
    json state = json_of(request("GET", "/api/autotuner/state"));
    ASSERT_TRUE(status.is_object() && state.is_object());
    status.erase("age_s");
    state.erase("age_s");
    EXPECT_EQ(status, state);
    // The autotuner is not enabled on this unit, so its end of the channel
    // is gone: the target waits for the next start.
    EXPECT_EQ(status["live_command_channel"], false) << status.dump();
    EXPECT_EQ(answer["runtime"]["status"], "closed") << set.body;
    EXPECT_EQ(answer["applies"], "next_autotuner_cycle_or_daemon_restart");
    EXPECT_EQ(sim->stop(), 0) << read_file(log);
}

TEST_F(E2eApiTunerRoutes, S9ImportedBundleLandsInTheOperatorDirectoryAndIsDeleted) {
    start("s9");
    if (HasFatalFailure()) return;
    const std::string bundle =
        R"({"schema_version":1,"miner_model":"antminer_s9","hashboard":"e2e board","chip":"bm1387","source":{"vendor":"v","firmware_version":"1.0","extracted_from_sha256":"s","extraction_date":"d"},"source_class":"operator_confirmed","presets":[{"step":0,"freq_mhz":600,"voltage_v":8.8,"source":"operator_confirmed"}]})";
    const std::string file = logs.path("/bundle.json").string();
    std::ofstream(file) << bundle;
    const HttpAnswer imported =
        request("POST", "/api/profiles/silicon/import", {}, {"-F", "profile=@" + file + ";type=application/json"});
    ASSERT_EQ(imported.status, 201) << imported.body << read_file(log);
    const std::string id = "antminer_s9__e2e board__bm1387__operator_confirmed";
    EXPECT_EQ(json_of(imported)["id"], id);
    const std::string path = "/etc/brovand/profiles.d/operator/antminer-s9-e2e-board-1-0.json";
    EXPECT_EQ(json_of(imported)["path"], path);
    EXPECT_TRUE(unit_root.exists(path));

    const json list = json_of(request("GET", "/api/profiles/silicon"));
    ASSERT_TRUE(list.is_array());
    bool listed = false;
    for (const json& s : list) listed = listed || s["id"] == id;
    EXPECT_TRUE(listed) << list.dump();

    const HttpAnswer deleted = request("DELETE", "/api/profiles/silicon/antminer_s9__e2e%20board__bm1387__operator_confirmed");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(json_of(deleted)["deleted"], id);
    EXPECT_FALSE(unit_root.exists(path));
    EXPECT_EQ(sim->stop(), 0) << read_file(log);
}

TEST_F(E2eApiTunerRoutes, S19ProIsRefusedTheTargetChange) {
    start("s19pro");
    if (HasFatalFailure()) return;
    const std::string before = config();
    const HttpAnswer set = request("PUT", "/api/autotuner/active", R"({"mode":"power_target","watts":1000})");
    EXPECT_TRUE(set.status == 409 || set.status == 501) << set.status << set.body;
    EXPECT_EQ(json_of(set)["capability"], "asic-options") << set.body;
    EXPECT_EQ(config(), before);
    EXPECT_EQ(sim->stop(), 0) << read_file(log);
}

}  // namespace
