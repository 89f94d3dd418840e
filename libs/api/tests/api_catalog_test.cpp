#include <brovand_api/identity.hpp>
#include <brovand_api/routes/catalogs/api_catalog.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include "app_state_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace http = brovand_api::http;
namespace rest = brovand_api::rest;
using brovand_api::http::Method;
using brovand_api_types::OperatingMode;

const rest::Router& router() {
    static const rest::Router r = rest::build_router();
    return r;
}

http::Response serve(Method method, std::string path, std::shared_ptr<brovand_api::AppState> state) {
    boost::asio::io_context io;
    rest::Router::Match m = router().match(method, path);
    http::Request req;
    req.method = method;
    req.method_text = std::string(http::method_name(method));
    req.path = std::move(path);
    auto result = brovand_common::sim::run_until(io, router().dispatch(std::move(m), std::move(req), std::move(state)));
    if (!result || !result->has_value()) {
        ADD_FAILURE() << "dispatch did not finish";
        return {};
    }
    return std::move(**result);
}

struct CatalogFixture : ::testing::Test {
    brovand_common::sim::TempRoot temp;
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    std::shared_ptr<brovand_api::AppState> state = brovand_api::test::app_state(temp.root(), {}, clock);
};

std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(ApiCatalog, IndexCountsRoutesAndCommandsPerSurface) {
    const nlohmann::json index = rest::api_index();
    EXPECT_EQ(index["route_count"], 72);
    EXPECT_EQ(index["routes"].size(), 72u);
    EXPECT_EQ(index["command_count"], 13);
    EXPECT_EQ(index["commands"].size(), 13u);
    EXPECT_EQ(index["surface_count"], 5);

    const std::vector<std::string> ids = {"brova-rest", "pyasic-axeos-rest", "v1-firmware-aliases", "cgminer-tcp",
                                          "websocket"};
    const std::vector<int> routes = {61, 3, 7, 0, 1};
    const std::vector<int> commands = {0, 0, 0, 13, 0};
    ASSERT_EQ(index["surfaces"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& s = index["surfaces"][i];
        EXPECT_EQ(s["id"], ids[i]);
        EXPECT_EQ(s["route_count"], routes[i]) << ids[i];
        EXPECT_EQ(s["command_count"], commands[i]) << ids[i];
    }
    EXPECT_EQ(index["surfaces"][3]["default_port"], 4028);
    EXPECT_EQ(index["surfaces"][3]["default_bind"], "127.0.0.1 unless cgminer_bind_lan=true");

    // Rows carry exactly these keys, in byte order once written.
    const nlohmann::ordered_json wire = nlohmann::ordered_json::parse(index.dump());
    EXPECT_EQ(keys_in_order(wire["routes"][0]),
              (std::vector<std::string>{"method", "mutates", "path", "support", "surface"}));
    EXPECT_EQ(keys_in_order(wire["commands"][0]), (std::vector<std::string>{"mutates", "name", "support", "surface"}));
    const std::vector<std::string> top = keys_in_order(wire);
    EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
    EXPECT_EQ(top.size(), 13u);
    EXPECT_EQ(wire["aliases"]["pools.failover"], "/api/pools/failover_policy");
}

TEST(ApiCatalog, SupportValuesMutatingRowsAndUniqueness) {
    std::map<std::string, int> per_support;
    std::set<std::string> mutating;
    std::set<std::string> seen;
    for (const rest::CatalogSurface& s : rest::api_catalog()) {
        for (const rest::CatalogRoute& r : s.routes) {
            const std::string key = std::string(r.method) + " " + std::string(r.path);
            EXPECT_TRUE(seen.insert(key).second) << "listed twice: " << key;
            ++per_support[std::string(r.support)];
            if (r.mutates) mutating.insert(key);
            EXPECT_FALSE(r.provenance.empty()) << key;
            EXPECT_FALSE(r.compatibility.empty()) << key;
        }
    }
    EXPECT_EQ(mutating, (std::set<std::string>{"POST /api/config/donation", "PUT /api/autotuner/active",
                                               "POST /api/network/hostname", "POST /api/system/identify",
                                               "POST /api/system/upgrade", "POST /api/v1/system/upgrade",
                                               "POST /api/v1/firmware/update"}));
    EXPECT_EQ(per_support["implemented"], 17);
    EXPECT_EQ(per_support["implemented_alias"], 6);
    EXPECT_EQ(per_support["implemented_catalog"], 27);
    EXPECT_EQ(per_support["implemented_local_snapshot"], 5);
    EXPECT_EQ(per_support["implemented_read_only"], 3);
    EXPECT_EQ(per_support["implemented_manifest_only"], 3);
    EXPECT_EQ(per_support["implemented_ring_snapshot"], 2);
    EXPECT_EQ(per_support.size(), 16u);
}

// The catalog names routes the router serves: a catalog row for a path the
// router does not bind would tell fleet tools about an endpoint that 404s.
// "/ws" is taken over by the server before routing.
TEST(ApiCatalog, EveryListedRouteIsBoundByTheRouter) {
    for (const rest::CatalogSurface& s : rest::api_catalog()) {
        for (const rest::CatalogRoute& r : s.routes) {
            if (r.path == "/ws") continue;
            const Method method = http::parse_method(r.method);
            ASSERT_NE(method, Method::Other) << r.method;
            EXPECT_EQ(router().match(method, std::string(r.path)).outcome, rest::Router::Outcome::Matched)
                << r.method << " " << r.path;
        }
    }
}

TEST_F(CatalogFixture, ManifestIsIdenticalOnBothPathsAndWrittenInFieldOrder) {
    const http::Response a = serve(Method::Get, "/api/system/api-compatibility/manifest", state);
    const http::Response b = serve(Method::Get, "/api/compatibility/manifest", state);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type(), "application/json");
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.body, rest::compatibility_manifest_json());

    const auto doc = nlohmann::ordered_json::parse(a.body);
    EXPECT_EQ(keys_in_order(doc),
              (std::vector<std::string>{"status", "schema_version", "read_only", "content_collected",
                                        "probe_performed", "handlers_executed", "surfaces", "omissions",
                                        "limitations"}));
    ASSERT_EQ(doc["surfaces"].size(), 5u);
    for (const auto& s : doc["surfaces"]) {
        EXPECT_EQ(keys_in_order(s),
                  (std::vector<std::string>{"id", "label", "protocol", "default_port", "default_bind",
                                            "compatibility", "routes", "commands", "limitations"}));
        EXPECT_EQ(s["default_port"], s["id"] == "cgminer-tcp" ? 4028 : 8080);
        if (s["id"] == "cgminer-tcp") {
            EXPECT_EQ(s["routes"], nlohmann::ordered_json::array());
            EXPECT_EQ(s["commands"].size(), 13u);
        } else {
            EXPECT_EQ(s["commands"], nlohmann::ordered_json::array());
        }
    }
    const auto& status = doc["surfaces"][0]["routes"][0];
    EXPECT_EQ(status.dump(),
              R"({"method":"GET","path":"/api/status","support":"implemented","mutates":false,)"
              R"("compatibility":["BROVA dashboard"],"provenance":"mounted in rest::build_router",)"
              R"("unsupported_fields":[],"limitations":["BROVA-native contract; not a Bitmain/VNish OpenAPI clone."]})");
    const auto& addpool = doc["surfaces"][3]["commands"][10];
    EXPECT_EQ(addpool["name"], "addpool");
    EXPECT_EQ(addpool["mutates"], true);
    EXPECT_EQ(keys_in_order(addpool),
              (std::vector<std::string>{"name", "support", "mutates", "provenance", "limitations"}));
    EXPECT_EQ(doc["omissions"][0]["path"], nullptr);
    EXPECT_EQ(doc["limitations"].size(), 4u);
}

TEST_F(CatalogFixture, ReadinessIsServedInEveryModeAndClampsAPreEpochClock) {
    for (OperatingMode mode : {OperatingMode::Standard, OperatingMode::Home, OperatingMode::Hacker}) {
        state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(mode);
        const http::Response r = serve(Method::Get, "/api/competitive/readiness", state);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto doc = nlohmann::json::parse(r.body);
        EXPECT_EQ(doc["schema"], "brovaos.competitive.readiness.v1");
    }
    clock->set_wall(brovand_common::clock::SystemTime{} + std::chrono::seconds(1'700'000'000) +
                    std::chrono::milliseconds(999));
    EXPECT_EQ(nlohmann::json::parse(serve(Method::Get, "/api/competitive/readiness", state).body)["fetched_at_ms"],
              1'700'000'000'999u);
    clock->set_wall(brovand_common::clock::SystemTime{} - std::chrono::seconds(5));
    EXPECT_EQ(nlohmann::json::parse(serve(Method::Get, "/api/competitive/readiness", state).body)["fetched_at_ms"], 0);
}

TEST_F(CatalogFixture, CapabilitiesDescribeTheResolvedIdentityOrAnUnidentifiedMachine) {
    http::Response r = serve(Method::Get, "/api/v1/capabilities", state);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "application/json");
    auto doc = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(keys_in_order(doc),
              (std::vector<std::string>{"schemaVersion", "family", "identity", "support", "board", "controlBoard",
                                        "asic", "topology", "fanTopology", "tempSensors", "thermal", "power",
                                        "controllers", "operatingEnvelopes", "references", "runtimeCaps", "install",
                                        "safeDefaults", "failSafe"}));
    EXPECT_EQ(doc["schemaVersion"], 2);
    EXPECT_EQ(doc["support"], "unknown");
    EXPECT_EQ(doc["failSafe"]["readOnly"], true);
    EXPECT_EQ(doc["failSafe"]["mutatingRoutesAllowed"], false);
    EXPECT_TRUE(doc["install"].contains("proofScope"));

    brovand_api::HardwareInfo s9;
    s9.chip_type = "BM1387";
    s9.identification_confidence = "exact";
    s9.control_board = "Zynq xil";
    state->hardware_info->set(s9);
    doc = nlohmann::ordered_json::parse(serve(Method::Get, "/api/v1/capabilities", state).body);
    EXPECT_EQ(doc["asic"]["chipId"], 0x1387);
    EXPECT_NE(doc["support"], "unknown");
    EXPECT_TRUE(doc["runtimeCaps"].is_array());
}

}  // namespace
