// brovand-sim paired with a bridge accessory on loopback: the accessory
// checks both signatures, and its reading becomes the unit's room
// temperature.

#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_bridge/crypto.hpp>
#include <brovand_bridge/sim/accessory.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <chrono>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::read_file;
using brovand_e2e::wait_for_text;

// The bytes 0..31 in base32.
constexpr const char* KEY = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";

// The gateway does two jobs in brovand-sim: it becomes gateway_override in the [bridge] section,
// with 5 s heartbeats and 2 s polls, and the answer to the default-route query. The HTTP port
// comes from the caller, which needs it for its own requests. After 180 s the simulator sends
// itself SIGTERM, so that limit must outlast the waits in the tests.
std::vector<std::string> sim_args(std::uint16_t http, const std::string& gateway) {
    return {"--unit",         "s9", "--seconds", "180", "--http-port", std::to_string(http), "--cgminer-port",
            std::to_string(brovand_e2e::free_loopback_port()), "--bridge-gateway", gateway};
}

TEST(E2eBridgeSim, PairsHeartbeatsAndFeedsTheRoomTemperature) {
    auto key = brovand_bridge::crypto::decode_unit_secret(KEY);
    ASSERT_TRUE(key.has_value());
    brovand_bridge::sim::BridgeAccessorySim accessory(*key);
    accessory.set_temperature(21.37F);
    TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    // The key travels only in the environment, since the configuration brovand-sim writes has no
    // line for it. Declared last, the process object is destroyed before the log directory and the
    // accessory it talks to.
    brovand_e2e::SimProcess sim(sim_args(http, accessory.gateway()), log,
                                {.append_log = false, .env = {{"BROVA_BRIDGE_UNIT_SECRET", KEY}}});
    ASSERT_TRUE(sim.started());

    ASSERT_TRUE(wait_for_text(log, "paired with brova-pack bridge", 1, std::chrono::seconds(120))) << read_file(log);
    // Heartbeats every 5 s, each signed over its exact body.
    ASSERT_TRUE(accessory.wait_for_heartbeats(2, std::chrono::seconds(30))) << read_file(log);
    EXPECT_EQ(accessory.bad_signatures(), 0U);
    // Still one after several heartbeats: they run on the first pairing instead of pairing again.
    EXPECT_EQ(accessory.verified_pairs(), 1U);
    const auto beats = accessory.requests_to("/api/v1/miner/heartbeat");
    ASSERT_FALSE(beats.empty());
    // With exceptions off, a malformed body parses to a discarded value, so the next check fails
    // and prints it.
    const auto body = nlohmann::json::parse(beats.back().body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << beats.back().body;
    EXPECT_TRUE(body.contains("uptime_s"));
    EXPECT_TRUE(body.contains("shares_accepted"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(body["device_id"].get<std::string>().rfind("brovaos-", 0), 0U);

    // Polls every 2 s: by now the reading is the unit's room temperature.
    // The view needs the owner's token, so the wizard sets a password first.
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
    // Without data the request carries no body and no content type, which is why the method is
    // named explicitly.
    auto post = [&](std::string_view target, std::string data) {
        std::vector<std::string> o{"-X", "POST", "-H", origin};
        if (!data.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
        return brovand_e2e::curl(http, target, o);
    };
    EXPECT_EQ(post("/api/setup/step1-safety", {}).status, 200);
    const auto password = post("/api/setup/step3-password", R"({"password":"bridge-owner-password"})");
    ASSERT_EQ(password.status, 200) << password.body;
    const std::string token = nlohmann::json::parse(password.body, nullptr, false).value("api_token", "");
    const auto swarm = brovand_e2e::curl(http, "/api/swarm", {"-H", "Authorization: Bearer " + token});
    ASSERT_EQ(swarm.status, 200) << swarm.body;
    const auto view = nlohmann::json::parse(swarm.body, nullptr, false);
    // The reading is cut to tenths, not rounded: 21.37 would round to 21.4.
    EXPECT_EQ(view["observedRoomTempC"], 21.3) << swarm.body;
    // brovand-sim exits 0 only if the daemon returned 0, its runtime came to rest and every rail
    // is off.
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
}

TEST(E2eBridgeSim, WithoutAKeyItSaysSoOnceAndAsksNothing) {
    // The accessory does hold a key, so the missing one on the unit's side is the only difference
    // from a pairing run.
    brovand_bridge::sim::BridgeAccessorySim accessory(*brovand_bridge::crypto::decode_unit_secret(KEY));
    TempRoot logs;
    const std::string log = logs.path("/sim.log").string();
    const std::uint16_t http = brovand_e2e::free_loopback_port();
    brovand_e2e::SimProcess sim(sim_args(http, accessory.gateway()), log,
                                {.append_log = false, .env = {{"BROVA_BRIDGE_UNIT_SECRET", std::nullopt}}});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(wait_for_text(log, "bridge client enabled but no unit secret provisioned; not pairing", 1,
                              std::chrono::seconds(120)))
        << read_file(log);
    // Stopping first makes the log and the request list final, so a late repeat or request would
    // still be caught below.
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
    const std::string text = read_file(log);
    // First and last match coincide only for a single occurrence; the wait above already ruled out
    // none, where both would be npos.
    EXPECT_EQ(text.find("not pairing"), text.rfind("not pairing"));
    EXPECT_TRUE(accessory.requests().empty());
}

}  // namespace
