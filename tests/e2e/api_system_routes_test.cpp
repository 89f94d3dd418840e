// The status, configuration-store and system routes on brovand-sim's
// simulated units (the daemon's default run, API on a loopback port), driven
// with curl and python3 as an operator's tools drive them: onboarding first,
// then each route family's main routes. The S9's identity grants
// configuration writes; the S19 Pro (experimental tier) is refused them and
// its file stays as it was.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand/config/donation.hpp>
#include <brovand_api/routes/config/donation_config.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;

constexpr const char* PASSWORD = "owner-password-1";
constexpr const char* POOL_PASSWORD = "pool-pass-1";
constexpr const char* WORKER = "bc1qoperator.rig-7";

// The donation view's defaults are the daemon's own.
static_assert(brovand_api::rest::DEFAULT_DONATION_POOL_URL == brovand::config::DONATION_POOL_URL);
static_assert(brovand_api::rest::DEFAULT_DONATION_FALLBACK_POOL_URL == brovand::config::DONATION_FALLBACK_POOL_URL);
static_assert(brovand_api::rest::DEFAULT_DONATION_WORKER == brovand::config::DONATION_WORKER);

nlohmann::json json_of(const HttpAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

// One brovand-sim unit with its owner's session.
class OnboardedUnit {
public:
    OnboardedUnit() = default;
    OnboardedUnit(const OnboardedUnit&) = delete;
    OnboardedUnit& operator=(const OnboardedUnit&) = delete;
    ~OnboardedUnit() { stop(); }

    // Starts brovand-sim's unit `name` ("s9": its identity grants
    // configuration writes; "s19pro": experimental tier) with the API on a
    // loopback port, and walks the owner through the wizard; `token` is the
    // owner's session.
    void start(const std::string& name) {
        port = brovand_e2e::free_loopback_port();
        log = logs.path("/sim.log").string();
        sim.emplace(std::vector<std::string>{"--unit", name, "--seconds", "600", "--http-port", std::to_string(port),
                                             "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()),
                                             "--root", unit_root.root().base().string()},
                    log);
        ASSERT_TRUE(sim->started());
        // The API listens once the run is wired; curl waits for the listener.
        const HttpAnswer first = curl(port, "/api/setup/status", {"--retry", "120", "--retry-delay", "1", "--retry-connrefused"});
        ASSERT_EQ(first.status, 200) << sim_log();
        origin = "Origin: http://127.0.0.1:" + std::to_string(port);
        unit_root.write("/usr/sbin/brova-enable-ssh", "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(::chmod(unit_root.path("/usr/sbin/brova-enable-ssh").c_str(), 0755), 0);

        ASSERT_EQ(wizard("/api/setup/step1-safety").status, 200);
        const HttpAnswer password = wizard("/api/setup/step3-password", nlohmann::json{{"password", PASSWORD}}.dump());
        ASSERT_EQ(password.status, 200) << password.body;
        token = json_of(password)["api_token"];
        const HttpAnswer pool = wizard("/api/setup/step5-pool",
                                       nlohmann::json{{"url", "stratum+tcp://pool.example:3333"},
                                                      {"worker", WORKER},
                                                      {"password", POOL_PASSWORD}}
                                           .dump());
        ASSERT_EQ(pool.status, 200) << pool.body;
        ASSERT_EQ(wizard("/api/setup/complete").status, 200);
    }

    // The run must end cleanly, every rail off.
    void stop() {
        if (sim) {
            EXPECT_EQ(sim->stop(), 0) << sim_log();
            sim.reset();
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

    // A JSON POST with the owner's session; the body goes through a file.
    HttpAnswer post(std::string_view target, const std::string& body) {
        logs.write("/request.json", body);
        return curl(port, target,
                    {"-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                     "--data-binary", "@" + logs.path("/request.json").string()});
    }

    std::string config_text() const {
        return brovand_common::fs::read_to_string(unit_root.root(), "/data/brovand.toml").value_or("");
    }

    // Python's own TOML reader on `text`: its complaint, or empty when the
    // text parses.
    std::string python_toml_error(const std::string& text) const {
        logs.write("/export.toml", text);
        const std::string command = "/usr/bin/python3 -c 'import sys, tomllib; tomllib.load(open(sys.argv[1], \"rb\"))' " +
                                    logs.path("/export.toml").string() + " 2>&1";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return "python3 could not be started";
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        const int status = pclose(pipe);
        return status == 0 ? std::string() : "python3 exit " + std::to_string(status) + ": " + output;
    }

    TempRoot unit_root;
    TempRoot logs;
    std::string log;
    std::optional<brovand_e2e::SimProcess> sim;
    std::uint16_t port = 0;
    std::string origin;
    std::string token;
};

class E2eApiSystemRoutes : public ::testing::Test {
protected:
    // The S9 the cases share, started and onboarded by the first case that
    // needs it: a unit takes most of a minute to start and stop.
    static OnboardedUnit& s9() {
        if (!shared_s9) {
            shared_s9 = std::make_unique<OnboardedUnit>();
            shared_s9->start("s9");
        }
        return *shared_s9;
    }
    static void TearDownTestSuite() { shared_s9.reset(); }

    static inline std::unique_ptr<OnboardedUnit> shared_s9;
};

// ---- configuration store, donation and swarm -------------------------------

TEST_F(E2eApiSystemRoutes, ExportReimportedOnTheSameUnitKeepsItsSecrets) {
    OnboardedUnit& unit = s9();
    ASSERT_FALSE(unit.token.empty()) << "the shared S9 did not come up";
    // A second stored secret, of a section the wizard does not write.
    std::string before = unit.config_text();
    ASSERT_NE(before.find(POOL_PASSWORD), std::string::npos) << before;
    if (before.find("[mqtt]") == std::string::npos) {
        before += "\n[mqtt]\nbroker = \"mqtt://ha:ha-pass@broker.example:1883\"\npassword = \"mqtt-secret\"\n";
        unit.unit_root.write("/data/brovand.toml", before);
    }

    const HttpAnswer exported = unit.get("/api/config/export");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.header("content-type"), "application/json");
    const nlohmann::json body = json_of(exported);
    const std::string toml = body["config_toml"];
    EXPECT_EQ(unit.python_toml_error(toml), "");
    for (const char* secret : {POOL_PASSWORD, WORKER, "mqtt-secret", "ha-pass"}) {
        EXPECT_EQ(toml.find(secret), std::string::npos) << secret << " leaked:\n" << toml;
    }
    EXPECT_EQ(body["schema_version"], 1);

    const HttpAnswer imported = unit.post("/api/config/import", nlohmann::json{{"config_toml", toml}}.dump());
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_TRUE(json_of(imported)["restart_required"]);

    const std::string after = unit.config_text();
    for (const char* kept : {POOL_PASSWORD, WORKER, "mqtt-secret"}) {
        EXPECT_NE(after.find(kept), std::string::npos) << kept << " lost:\n" << after;
    }
    EXPECT_EQ(after.find("<redacted>"), std::string::npos) << after;
    struct stat st {};
    ASSERT_EQ(::stat(unit.unit_root.path("/data/brovand.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const nlohmann::json manifest = json_of(unit.get("/api/config/backup/manifest"));
    EXPECT_EQ(manifest["sources"][0]["active"], true);
    EXPECT_EQ(manifest["sources"][0]["exists"], true);
    EXPECT_EQ(manifest["sources"][1]["active"], false);

    // A refusal comes back in the API's error shape and changes nothing.
    const HttpAnswer refused = unit.post("/api/config/import", R"({"config_toml":"schema_version = 2\n"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["code"], "config_validation");
    EXPECT_EQ(unit.config_text(), after);
}

TEST_F(E2eApiSystemRoutes, SwarmAndDonation) {
    OnboardedUnit& unit = s9();
    ASSERT_FALSE(unit.token.empty()) << "the shared S9 did not come up";
    EXPECT_EQ(unit.post("/api/swarm/room-temp", R"({"tempC":21.57,"source":"thermostat"})").status, 200);
    const HttpAnswer out_of_range = unit.post("/api/swarm/room-temp", R"({"tempC":80.5})");
    EXPECT_EQ(out_of_range.status, 400);
    // The handler's {"message","status":"error"} reaches the wire in the
    // API's common shape.
    EXPECT_EQ(json_of(out_of_range)["error"], "temp_c must be in range [0.0, 80.0]");
    EXPECT_EQ(json_of(out_of_range)["code"], "legacy_error");

    const HttpAnswer swarm = unit.get("/api/swarm");
    ASSERT_EQ(swarm.status, 200) << swarm.body;
    EXPECT_TRUE(swarm.body.starts_with(R"({"schema":1,"nodeId":"brovaos-)")) << swarm.body;
    const nlohmann::json s = json_of(swarm);
    EXPECT_EQ(s["observedRoomTempC"], 21.5);
    EXPECT_EQ(s["controlMode"], "thermal");
    EXPECT_EQ(s["role"], "worker");
    EXPECT_EQ(s["local"]["display_name"], "Antminer S9");

    const HttpAnswer donation = unit.get("/api/config/donation");
    ASSERT_EQ(donation.status, 200) << donation.body;
    const nlohmann::json view = json_of(donation)["config"];
    EXPECT_EQ(view["enabled"], true);
    EXPECT_EQ(view["percent"], 2.0);
    EXPECT_EQ(view["password"], "<redacted>");
    EXPECT_EQ(json_of(unit.post("/api/config/donation", "[1]"))["error"], "Donation config update body must be a JSON object");

    const HttpAnswer changed = unit.post("/api/config/donation", R"({"enabled":false})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(json_of(unit.get("/api/config/donation"))["config"]["enabled"], false);
    struct stat st {};
    ASSERT_EQ(::stat(unit.unit_root.path("/data/brovand.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(E2eApiSystemRoutes, ExperimentalTierUnitIsRefusedConfigurationWrites) {
    OnboardedUnit unit;
    ASSERT_NO_FATAL_FAILURE(unit.start("s19pro"));
    const std::string before = unit.config_text();
    const HttpAnswer exported = unit.get("/api/config/export");
    ASSERT_EQ(exported.status, 200) << exported.body;
    for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/config/import", nlohmann::json{{"config_toml", json_of(exported)["config_toml"]}}.dump()},
             {"/api/config/donation", R"({"enabled":false})"},
         }) {
        SCOPED_TRACE(target);
        const HttpAnswer refused = unit.post(target, body);
        EXPECT_EQ(refused.status, 409) << refused.body;
        const nlohmann::json b = json_of(refused);
        EXPECT_EQ(b["kind"], "conflict");
        EXPECT_EQ(b["capability"], "config-rw");
        EXPECT_NE(b["message"].get<std::string>().find("current support tier Experimental"), std::string::npos)
            << refused.body;
    }
    EXPECT_EQ(unit.config_text(), before);
    // Reads stay open to the owner.
    EXPECT_EQ(unit.get("/api/config/donation").status, 200);
    EXPECT_EQ(unit.get("/api/swarm").status, 200);
}

// ---- other families ----------------------------------------------------------

TEST_F(E2eApiSystemRoutes, ConfigurationViewsCatalogAndSystemDocuments) {
    OnboardedUnit& unit = s9();
    ASSERT_FALSE(unit.token.empty()) << "the shared S9 did not come up";

    const HttpAnswer shared = unit.get("/api/config/shared");
    ASSERT_EQ(shared.status, 200) << shared.body;
    const nlohmann::json view = json_of(shared);
    EXPECT_EQ(view["deviceModel"], "Antminer S9");
    // The payout worker is shortened, as the pool routes show it.
    EXPECT_EQ(view["primaryPool"]["worker"], brovand_common::wallet_mask::mask_middle(WORKER));
    EXPECT_EQ(shared.body.find(WORKER), std::string::npos);
    EXPECT_EQ(view["primaryPool"]["passwordSet"], true);
    EXPECT_EQ(view["primaryPool"]["port"], 3333);
    EXPECT_EQ(view["auth"]["passwordSet"], true);
    EXPECT_EQ(shared.body.find(POOL_PASSWORD), std::string::npos);

    const HttpAnswer config = unit.get("/api/config");
    ASSERT_EQ(config.status, 200) << config.body;
    EXPECT_EQ(config.body.find(POOL_PASSWORD), std::string::npos);

    const HttpAnswer capabilities = unit.get("/api/v1/capabilities");
    ASSERT_EQ(capabilities.status, 200) << capabilities.body;
    EXPECT_EQ(json_of(capabilities)["asic"]["chipId"], 0x1387);
    EXPECT_NE(json_of(capabilities)["support"], "unknown");

    const HttpAnswer index = unit.get("/api/index");
    ASSERT_EQ(index.status, 200) << index.body;
    EXPECT_EQ(json_of(index)["route_count"], 72);
    EXPECT_EQ(json_of(index)["command_count"], 13);
    const HttpAnswer manifest = unit.get("/api/system/api-compatibility/manifest");
    ASSERT_EQ(manifest.status, 200);
    EXPECT_EQ(unit.get("/api/compatibility/manifest").body, manifest.body);

    for (const char* target : {"/api/system/info", "/api/system/asic", "/api/dashboard/version", "/api/dashboard/health",
                               "/api/system/health", "/api/mining/handoff/state", "/api/mining/chain/presence",
                               "/api/env/recipe", "/api/competitive/readiness", "/api/system/update/metadata"}) {
        const HttpAnswer answer = unit.get(target);
        EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
        EXPECT_TRUE(json_of(answer).is_object()) << target << ": " << answer.body;
    }

    // A pool that nobody listens on is reported, not saved.
    const std::string closed =
        "stratum+tcp://127.0.0.1:" + std::to_string(brovand_e2e::free_loopback_port());
    const HttpAnswer probe =
        unit.post("/api/pools/test", nlohmann::json{{"url", closed}, {"worker", WORKER}, {"password", "x"}}.dump());
    EXPECT_EQ(probe.status, 502) << probe.body;
}

}  // namespace
