// The home-heater, schedule and profile routes through the router over a
// temporary root: what they answer and what they leave in the files.

#include "route_call_fixture.hpp"

#include <brovand_api/state.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brovand_api::rest {
// Declared by hand, so the namespace and parameter types must match the definition or the test no
// longer links. Taking the time as an argument lets the schedule test pin the hour, which the
// route itself would not allow.
std::string tou_schedule_answer(const brovand_common::fs::Root& root, std::uint64_t now_unix_s);
}

namespace {

using brovand_api::test::RouteCallFixture;
using nlohmann::json;

// Helpers for answers that must be JSON with status 200. These routes also report a refused value
// with status 200 and "status": "error" in the body, so the helpers serve those checks too; the
// 4xx cases call get() or post() directly.
class HomeRoutes : public RouteCallFixture {
protected:
    HomeRoutes() { grant_capabilities(); }

    json post_json(const std::string& path, const std::string& body) {
        const auto r = post(path, body);
        // Does not stop the test, so the body is printed and then parsed. An answer that is not
        // JSON makes the parse throw, which ends the test there.
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    json get_json(const std::string& path) {
        const auto r = get(path);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    void set_live_wall(double watts) {
        brovand_api::LivePowerState live;
        live.watts = watts;
        live.board_watts = watts * 0.9;
        live.source = "apw";
        // Keeps the receiving end alone; the value given to the channel stays readable without a
        // sender. The whole reading is replaced, so floor values set by an earlier one are gone.
        state->live_power = brovand_common::sync::watch::channel(live).second;
    }
};

TEST_F(HomeRoutes, StatusCircuitLoadAndNoiseFollowTheLiveReading) {
    struct Case {
        double watts;
        const char* capacity_toml;
        const char* usage;
        const char* status;
    };
    // The default capacity follows from the first row: 900 W is 50 %, so the circuit holds 1800 W.
    // Then 1300 W is 72.2 %, shown as "72" and a warning; 1600 W is 88.9 %, rounded to "89"; 2000
    // W would be 111 % and is capped at "100". A capacity of 0 must not be divided by and answers
    // "0" and "ok".
    const Case cases[] = {
        {900, "", "50", "ok"},       {1260, "", "70", "ok"},      {1300, "", "72", "warning"},
        {1600, "", "89", "danger"},  {2000, "", "100", "danger"}, {900, "[power]\ncircuit_capacity_watts = 0\n", "0", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watts);
        tmp.write("/data/brovand.toml", c.capacity_toml);
        // The configuration is read through a cache, so a new one per row makes sure the file just
        // written is the one that counts.
        state->config_cache = std::make_shared<brovand_api::rest::DaemonConfigCache>();
        set_live_wall(c.watts);
        const json s = get_json("/api/home/status");
        EXPECT_EQ(s["circuit_usage_pct"], c.usage);
        EXPECT_EQ(s["circuit_status"], c.status);
        EXPECT_EQ(s["daily_cost_power_watts"], static_cast<int>(c.watts));
        if (c.watts == 900) {
            EXPECT_EQ(s["cost_today_usd"], 2.59);
        }
    }
    // No live reading: nothing costed, the circuit unknown.
    state->live_power.reset();
    brovand_api::MinerState m;
    m.fans.rpm = 4800;
    // The single fan turns faster than the 4800 rpm summary, which shows that max_rpm is taken
    // from the per-fan list.
    m.fans.per_fan = {{0, 6000, 50}};
    state->runtime_rx = brovand_common::sync::watch::channel(m).second;
    const json s = get_json("/api/home/status");
    EXPECT_EQ(s["circuit_status"], "unavailable");
    EXPECT_EQ(s["daily_cost_usd"], 0.0);
    EXPECT_EQ(s["daily_cost_power_modeled"], false);
    EXPECT_EQ(s["fans"]["max_rpm"], 6000);
    EXPECT_EQ(s["noise_db"], 75);
    EXPECT_EQ(s["airflow_cfm"], 200);
    EXPECT_EQ(s["sats_today"], 0);
    EXPECT_EQ(s["room_temp_c"], nullptr);
    // The file left by the last row holds nothing but [power], so this is the preset used when
    // none is saved.
    EXPECT_EQ(s["preset"], "medium");
}

TEST_F(HomeRoutes, TargetTakesAPresetOrWattsAndKeepsTheFileWhole) {
    tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://p:3333\"\n");
    json ok = post_json("/api/home/target", R"({"preset":"medium"})");
    EXPECT_EQ(ok["target_watts"], 800);
    EXPECT_EQ(ok["preset"], "medium");
    ok = post_json("/api/home/target", R"({"watts":950})");
    EXPECT_EQ(ok["preset"], nullptr);
    const std::string saved = tmp.read("/data/brovand.toml");
    EXPECT_NE(saved.find("target_watts = 950"), std::string::npos) << saved;
    // Setting watts answers with a null preset but leaves the preset saved by the first request in
    // the file, beside the new target_watts.
    EXPECT_NE(saved.find("preset = \"medium\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("stratum+tcp://p:3333"), std::string::npos) << saved;
    EXPECT_EQ(audit_count(), 2U);

    struct Refusal {
        const char* body;
        const char* message;
    };
    // The limits 50 and 1800 are probed one step outside. The second row sends a valid preset as
    // well: the watts are checked first and their error wins. Preset names are case-sensitive, and
    // two nulls count as nothing given.
    const Refusal refusals[] = {
        {R"({"watts":49})", "watts 49 out of range. Valid: 50-1800 W."},
        {R"({"watts":1801,"preset":"low"})", "watts 1801 out of range. Valid: 50-1800 W."},
        {R"({"preset":"Medium"})", "Unknown preset 'Medium'. Valid: whisper, low, medium, high, max"},
        {R"({"preset":null,"watts":null})", "Either 'preset' or 'watts' must be provided"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.body);
        const json e = post_json("/api/home/target", r.body);
        EXPECT_EQ(e, (json{{"message", r.message}, {"status", "error"}}));
    }
    // 49 is decoded and then refused by the range check with status 200; a negative number is
    // refused with 422 instead of the range message.
    EXPECT_EQ(post("/api/home/target", R"({"watts":-1})").status, 422);

    // A [home] that is no table: nothing saved, nothing audited, and the
    // answer says why.
    tmp.write("/data/brovand.toml", "home = \"x\"\n");
    const json blocked = post_json("/api/home/target", R"({"watts":1000})");
    EXPECT_EQ(blocked, (json{{"message", "Failed to save: [home] is not a TOML table"}, {"status", "error"}}));
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "home = \"x\"\n");
    // Still the two accepted changes: the four refusals, the 422 and the blocked save add no audit
    // entry.
    EXPECT_EQ(audit_count(), 2U);

    const json presets = get_json("/api/home/presets");
    ASSERT_EQ(presets["presets"].size(), 5U);
    EXPECT_EQ(presets["presets"][0]["wall_watts"], 340);
    EXPECT_EQ(presets["presets"][4]["btu_h"], 4777);
}

TEST_F(HomeRoutes, TargetAnswerSaysWhereAUnitThatCannotReachItSettles) {
    // The dispatcher's estimate with the chains at their 200 MHz floor.
    brovand_api::LivePowerState live;
    live.watts = 1480;
    live.board_watts = 1370;
    live.source = "estimated";
    // With a target of 800 W the cap can lower the chains no further than this, which is why the
    // answer gives 1228, the rounded floor, as the place where the unit settles.
    live.floor_wall_watts = 1227.6;
    live.floor_frequency_mhz = 200;
    state->live_power = brovand_common::sync::watch::channel(live).second;

    struct Case {
        const char* body;
        bool reachable;
    };
    // 1200 W with its 36 W band reaches 1227.6 W; 1190 W (band 36 W) does not.
    for (const Case& c : {Case{R"({"preset":"medium"})", false}, Case{R"({"watts":1190})", false},
                          Case{R"({"watts":1200})", true}, Case{R"({"preset":"max"})", true}}) {
        SCOPED_TRACE(c.body);
        const json answer = post_json("/api/home/target", c.body);
        // An unreachable target is still accepted, so the status cannot tell the two cases apart.
        // Clients must look at "reachable"; the two extra keys are present just when it is false.
        EXPECT_EQ(answer["status"], "ok");
        EXPECT_EQ(answer["message"], "Home power target updated");
        EXPECT_EQ(answer["reachable"], c.reachable);
        EXPECT_EQ(answer.contains("settles_at_watts"), !c.reachable);
        EXPECT_EQ(answer.contains("note"), !c.reachable);
    }
    const json medium = post_json("/api/home/target", R"({"preset":"medium"})");
    EXPECT_EQ(medium["settles_at_watts"], 1228);
    EXPECT_EQ(medium["note"],
              "This unit cannot reach 800 W: with its chains at their lowest frequency (200 MHz) the estimated wall "
              "power is 1228 W, and the power cap holds it there");
    // Saved all the same: the target holds the unit at its floor.
    EXPECT_NE(tmp.read("/data/brovand.toml").find("target_watts = 800"), std::string::npos);

    // A reading without the floor (a mode without the dispatcher's model)
    // answers as before.
    set_live_wall(900);
    // set_live_wall leaves the floor fields at their defaults. The key is then left out
    // altogether, since neither true nor false would be known.
    EXPECT_FALSE(post_json("/api/home/target", R"({"watts":800})").contains("reachable"));
}

TEST_F(HomeRoutes, NightModeIsSavedOnlyAndReadBack) {
    EXPECT_EQ(get_json("/api/home/night-mode")["schemaSource"], "defaults");
    EXPECT_EQ(get_json("/api/home/night-mode")["savedOnly"], false);
    tmp.write("/data/brovand.toml", "[home.night_mode]\nstart_hour = 21\n");
    const json legacy = get_json("/api/home/night-mode");
    EXPECT_EQ(legacy["schemaSource"], "legacy.home.night_mode");
    EXPECT_EQ(legacy["start_hour"], 21);

    for (const char* path : {"/api/home/night-mode", "/api/setup/quiet-hours"}) {
        SCOPED_TRACE(path);
        const json saved = post_json(path, R"({"enabled":true,"max_fan_pwm":80,"power_reduction_pct":150})");
        // The two fields are treated differently: a fan limit of 80 is brought down to 30, while a
        // reduction of 150 is stored as sent.
        EXPECT_EQ(saved["max_fan_pwm"], 30);
        EXPECT_EQ(saved["power_reduction_pct"], 150);
        // The request names no hours. On the first pass the file still has the older table with
        // 21, yet the answer is 22, so omitted hours come from the defaults and not from that
        // table.
        EXPECT_EQ(saved["start_hour"], 22);
        EXPECT_EQ(saved["end_hour"], 7);
        const json back = get_json("/api/home/night-mode");
        EXPECT_EQ(back["schemaSource"], "mode.home.night_mode");
        EXPECT_EQ(back["enabled"], true);
        EXPECT_EQ(back["power_reduction_pct"], 150);
    }
    // 24 is decoded and then refused by the range check with status 200, while 256 already fails
    // with 422. So does a request without "enabled", which has no default.
    EXPECT_EQ(post_json("/api/home/night-mode", R"({"enabled":true,"start_hour":24})")["message"], "Hours must be 0-23");
    EXPECT_EQ(post("/api/home/night-mode", R"({"enabled":true,"start_hour":256})").status, 422);
    EXPECT_EQ(post("/api/home/night-mode", R"({"start_hour":1})").status, 422);

    tmp.write("/data/brovand.toml", "[mode]\nhome = 3\n");
    EXPECT_EQ(post_json("/api/home/night-mode", R"({"enabled":false})")["status"], "error");
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "[mode]\nhome = 3\n");
}

TEST_F(HomeRoutes, RoomTemperatureReachesTheStatusScreen) {
    const json ok = post_json("/api/home/room-temp", R"({"temp_c":21.37})");
    // The temperature passes through a float, and 21.37 widened from float to double is not the
    // double 21.37. Comparing with the plain literal would fail.
    EXPECT_EQ(ok["room_temp_c"], static_cast<double>(21.37F));
    // No control loop reads it, and the answer says so.
    EXPECT_EQ(ok["message"],
              "Room temperature updated — shown by the home status and swarm views; thermal control does not read it");
    // The shared cell holds whole tenths and the rest is cut off: 21.37 becomes 213, and 21.5
    // below becomes 215 and reads back exactly.
    EXPECT_EQ(state->room_temp_tenths->load(), 213U);
    post_json("/api/home/room-temp", R"({"temp_c":21.5})");
    EXPECT_EQ(get_json("/api/home/status")["room_temp_c"], 21.5);
    EXPECT_EQ(audit_count(), 2U);
    for (const char* body : {R"({"temp_c":80.1})", R"({"temp_c":-0.1})"}) {
        EXPECT_EQ(post_json("/api/home/room-temp", body)["message"], "temp_c must be in range [0.0, 80.0]");
    }
    // The two refused values leave the cell and the audit count as the last accepted request left
    // them.
    EXPECT_EQ(state->room_temp_tenths->load(), 215U);
    EXPECT_EQ(audit_count(), 2U);
    EXPECT_EQ(get_json("/api/home/history")["count"], 0);
}

TEST_F(HomeRoutes, TouScheduleStoresWhatTheRequestSaysAndReportsTheLocalHour) {
    tmp.write("/data/brovand.toml", "[pool]\nurl = \"u\"\n[autotuner.schedule]\nslots = [{start_hour = 1}]\n");
    // An empty object is a valid request made of defaults: disabled, with no slots. It replaces
    // the slot already in the file, so leaving a field out does not keep its old value.
    json r = post_json("/api/tou/schedule", "{}");
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["message"],
              "TOU schedule disabled — mining at full power; the wall-power cap is the configured limit again within "
              "5 s.");
    json g = json::parse(brovand_api::rest::tou_schedule_answer(tmp.root(), 0));
    EXPECT_EQ(g["slots"], json::array());
    EXPECT_EQ(g["ramp_duration_s"], 60);

    r = post_json("/api/tou/schedule",
                  R"({"enabled":true,"timezone_offset_hours":2,"ramp_duration_s":-5,)"
                  R"("slots":[{"start_hour":22,"end_hour":6,"target_watts":800,"label":"night","priority":1},7]})");
    EXPECT_EQ(r["persisted"], true);
    const std::string saved = tmp.read("/data/brovand.toml");
    EXPECT_EQ(saved.find("priority"), std::string::npos) << saved;
    EXPECT_NE(saved.find("url = \"u\""), std::string::npos) << saved;
    // 23:30 UTC with offset 2 is hour 1.
    g = json::parse(brovand_api::rest::tou_schedule_answer(tmp.root(), 23 * 3600 + 1800));
    // 84600 s is hour 23; adding the offset 2 gives 25, which wraps to 1.
    EXPECT_EQ(g["current_hour"], 1);
    // The -5 sent above is not refused; it reads back as the default of 60.
    EXPECT_EQ(g["ramp_duration_s"], 60);
    ASSERT_EQ(g["slots"].size(), 2U);
    EXPECT_EQ(g["slots"][0], (json{{"end_hour", 6}, {"label", "night"}, {"start_hour", 22}, {"target_watts", 800}}));
    // The bare 7 in the list is not an object, yet it keeps its place as a slot of zeros and an
    // empty label.
    EXPECT_EQ(g["slots"][1], (json{{"end_hour", 0}, {"label", ""}, {"start_hour", 0}, {"target_watts", 0}}));

    for (const char* body : {R"({"timezone_offset_hours":15})", R"({"timezone_offset_hours":-13})"}) {
        EXPECT_EQ(post_json("/api/tou/schedule", body)["message"], "timezone_offset_hours must be between -12 and 14");
    }
    // A refused offset is caught before the file is written, so the schedule saved earlier stays
    // byte for byte.
    EXPECT_EQ(tmp.read("/data/brovand.toml"), saved);

    tmp.write("/data/brovand.toml", "autotuner = 5\n");
    r = post_json("/api/tou/schedule", R"({"enabled":true})");
    EXPECT_EQ(r["status"], "warning");
    EXPECT_EQ(r["persisted"], false);
    // Nothing saved reaches the mining run, so the answer must not say it is in force.
    EXPECT_EQ(r["message"],
              "TOU schedule NOT saved — the configuration file could not be written; the wall-power cap is unchanged.");
    EXPECT_EQ(tmp.read("/data/brovand.toml"), "autotuner = 5\n");
}

TEST_F(HomeRoutes, ProfilesAndTheSiliconTable) {
    const json list = get_json("/api/profiles");
    EXPECT_EQ(list["active_profile"], "balanced");
    ASSERT_EQ(list["profiles"].size(), 4U);
    EXPECT_EQ(list["profiles"][3]["id"], "overclock");

    const json saved = post_json("/api/profiles", R"({"name":"../my quiet.profile!","fan":30})");
    // Slashes, dots, the blank and the exclamation mark are dropped, so the name cannot lead out
    // of the profiles directory. The path is answered as seen from the root, without the temporary
    // directory in front.
    EXPECT_EQ(saved["path"], "/data/brova/profiles/myquietprofile.json");
    EXPECT_TRUE(tmp.exists("/data/brova/profiles/myquietprofile.json"));
    EXPECT_EQ(post("/api/profiles", R"({"name":"--"})").status, 400);

    // Home mode closes the profile list with 403, but the silicon table below is still answered in
    // the same mode.
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Home);
    EXPECT_EQ(get("/api/profiles").status, 403);

    const std::string table = get("/api/profiles/silicon-table").body;
    const json t = json::parse(table);
    ASSERT_EQ(t["levels"].size(), 21U);
    EXPECT_EQ(t["levels"][16]["name"], "default");
    EXPECT_EQ(t["levels"][15]["name"], "520MHz");
    // Searched in the raw text because the digits matter: these are floats widened to double, so
    // 28.1 prints as 28.100000381469727. The keys stand in alphabetical order, as nlohmann::json
    // writes them.
    EXPECT_NE(table.find(R"("efficiency_jth":35.48042678833008,"freq_mhz":145,"hashrate_ths":28.100000381469727,)"
                         R"("heat_btu_per_hour":3401.763916015625)"),
              std::string::npos);
    EXPECT_NE(table.find(R"("efficiency_jth":30.639999389648438)"), std::string::npos);
    EXPECT_EQ(get("/api/profiles/silicon-table").body, table);
}

}  // namespace
