// brovand-sim's S19 Pro in home mode with a home power target written to its
// configuration file while it mines (the experimental S19 Pro refuses the
// target route, so the file is how it gets one): the dispatcher's wall-power
// cap drops from the configured 1500 W to the target within a tick of the
// follower, the status route shows the target in force, and clearing it
// gives the configured cap back. Where the estimate settles under a target
// is shown on virtual time by the in-process run and the power-cap unit
// tests; this run is the wiring.
#include "sim_owner_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

// Polls /api/status (real time, bounded) until `done` holds for it.
bool status_until(const brovand_e2e::SimOwnerSession& sim, const std::function<bool(const json&)>& done,
                  std::chrono::seconds limit, json* last) {
    return brovand_e2e::poll_until(limit, std::chrono::milliseconds(500), [&] {
        const brovand_e2e::HttpAnswer a = sim.get("/api/status");
        if (a.status != 200) return false;
        *last = json::parse(a.body, nullptr, false);
        return !last->is_discarded() && done(*last);
    });
}

std::uint32_t cap_of(const json& status) {
    const json& cap = status["power"]["watt_cap"];
    return cap.is_object() ? cap.value("cap_watts", 0U) : 0U;
}

TEST(E2eHomeTarget, AHomeTargetLowersTheCapAndClearingItGivesTheConfiguredCapBack) {
    brovand_e2e::SimOwnerSession sim;
    ASSERT_NO_FATAL_FAILURE(sim.start({"--mode", "home"}, "home"));
    json status;
    ASSERT_TRUE(status_until(sim, [](const json& s) { return cap_of(s) == 1500; }, std::chrono::seconds(240), &status))
        << status.dump() << sim.log();
    const std::string config = sim.root().path("/data/brovand.toml").string();
    const std::string original = brovand_e2e::read_file(config);

    {
        std::ofstream out(config, std::ios::app);
        out << "\n[home]\ntarget_watts = 800\npreset = \"medium\"\n";
    }
    ASSERT_TRUE(status_until(sim, [](const json& s) { return cap_of(s) == 800; }, std::chrono::seconds(30), &status))
        << status.dump() << sim.log();
    EXPECT_EQ(status["power"]["targeting"]["source"], "home") << status.dump();
    EXPECT_EQ(status["power"]["targeting"]["target_watts"], 800) << status.dump();
    EXPECT_NE(sim.log().find("Power target in force — the wall-power cap follows it"), std::string::npos);
    // Above 800 W the next power-cap tick throttles every chain against the
    // target at once.
    ASSERT_TRUE(brovand_e2e::wait_for_text(sim.log_path(), "W over the 800W cap", 1, std::chrono::seconds(30)))
        << sim.log();

    {
        std::ofstream out(config, std::ios::trunc);
        out << original;
    }
    ASSERT_TRUE(status_until(sim, [](const json& s) { return cap_of(s) == 1500; }, std::chrono::seconds(30), &status))
        << status.dump() << sim.log();
    EXPECT_NE(status["power"]["targeting"]["source"], "home") << status.dump();
    EXPECT_NE(sim.log().find("Power target cleared — the wall-power cap is the configured limit again"),
              std::string::npos);
}

}  // namespace
