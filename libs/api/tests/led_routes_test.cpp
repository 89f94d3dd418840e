// The LED routes: the [led] section of the configuration file (read, saved
// under the configuration lock, replaced whole) and the engine's queue and
// status.

#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/led/led.hpp>

#include "route_call_fixture.hpp"

#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

namespace {

namespace led = brovand_hal::led;
using brovand_api::http::Method;
using nlohmann::json;

constexpr std::string_view DATA_CONFIG = "/data/brovand.toml";
constexpr std::string_view ETC_CONFIG = "/etc/brovand.toml";

constexpr std::string_view SEEDED = R"(# operator notes
[general]
hostname = "rig"

[led]
enabled = true
custom = "kept"

[pool]
url = "stratum+tcp://pool.example:3333"
)";

class LedRoutes : public brovand_api::test::RouteCallFixture {
protected:
    json body_of(const brovand_api::http::Response& r) { return json::parse(r.body); }

    // Every command waiting on the queue, in order.
    std::vector<led::LedCommand> drain(led::LedCommandReceiver& rx) {
        std::vector<led::LedCommand> out;
        while (auto c = rx.try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

TEST_F(LedRoutes, ConfigReadShowsTheFileOrTheDefaults) {
    const json defaults = {{"celebration_on_lucky_share", true}, {"chain_status_blink_codes", true},
                           {"enabled", true},                    {"flash_on_accepted_share", true},
                           {"flash_on_rejected_share", true},    {"heartbeat_off_ms", 900},
                           {"heartbeat_on_ms", 100},             {"locate_duration_s", 30},
                           {"locate_pattern", "imperial_march"}, {"night_mode_disable", false}};
    struct Case {
        std::string name;
        std::optional<std::string> file;
        json expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, defaults},
        {"no [led]", "[general]\nhostname = \"x\"\n", defaults},
        {"only enabled", "[led]\nenabled = false\n", json{{"enabled", false}}},
        {"not a table", "led = 5\n", json(5)},
        {"bad TOML", "[led\n", defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) tmp.write(DATA_CONFIG, *c.file);
        const auto r = get("/api/led/config");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), c.expected);
    }
}

TEST_F(LedRoutes, ConfigSaveSetsOnlyTheGivenKeysAndKeepsTheRest) {
    grant_capabilities();
    tmp.write(DATA_CONFIG, SEEDED);
    const auto r = post("/api/led/config",
                        R"({"enabled": null, "heartbeat_off_ms": 500, "heartbeat_on_ms": 65535, "unknown": 1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (json{{"message", "LED configuration saved. Changes take effect on next daemon restart."},
                                {"status", "ok"}}));
    const std::string file = tmp.read(DATA_CONFIG);
    EXPECT_EQ(file.find("# operator notes"), std::string::npos);
    // The file holds secrets: replaced by one readable by its owner only.
    const auto meta = brovand_common::fs::metadata(tmp.root(), DATA_CONFIG);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->mode & 0777, 0600U);
    auto doc = brovand_api::rest::parse_config_text(file);
    ASSERT_TRUE(doc);
    const json led_json = json::parse(get("/api/led/config").body);
    EXPECT_EQ(led_json, (json{{"custom", "kept"}, {"enabled", true}, {"heartbeat_off_ms", 500},
                              {"heartbeat_on_ms", 65535}}));
    EXPECT_NE(file.find("hostname = \"rig\""), std::string::npos);
    EXPECT_NE(file.find("url = \"stratum+tcp://pool.example:3333\""), std::string::npos);
}

TEST_F(LedRoutes, ConfigSaveRefusalsLeaveTheFileByteIdentical) {
    grant_capabilities();
    tmp.write(DATA_CONFIG, SEEDED);
    struct Case {
        std::string body;
        std::uint16_t status;
    };
    for (const Case& c : std::vector<Case>{{R"({"heartbeat_on_ms": 65536})", 422},
                                           {R"({"heartbeat_on_ms": -1})", 422},
                                           {R"({"locate_duration_s": 256})", 422},
                                           {R"({"enabled": 1})", 422},
                                           {R"({"enabled": true, "enabled": false})", 422}}) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post("/api/led/config", c.body).status, c.status);
        EXPECT_EQ(tmp.read(DATA_CONFIG), SEEDED);
    }
    // The body is read before the gate: without a JSON type it is 415 even
    // for a caller without the capability.
    state->hardware_info->info.reset();
    EXPECT_EQ(call(Method::Post, "/api/led/config", "{}", "text/plain").status, 415);
    EXPECT_NE(post("/api/led/config", "{}").status, 200);
    EXPECT_EQ(tmp.read(DATA_CONFIG), SEEDED);
}

TEST_F(LedRoutes, ConfigSaveWritesTheFileItRead) {
    grant_capabilities();
    // No /data file: /etc's is read and rewritten; /data stays absent.
    tmp.write(ETC_CONFIG, "[general]\nhostname = \"etc\"\n");
    ASSERT_EQ(post("/api/led/config", R"({"locate_pattern": "no_such_sequence"})").status, 200);
    EXPECT_FALSE(tmp.exists(DATA_CONFIG));
    EXPECT_NE(tmp.read(ETC_CONFIG).find("locate_pattern = \"no_such_sequence\""), std::string::npos);
    // An empty body adds an empty [led].
    tmp.write(ETC_CONFIG, "[general]\nhostname = \"etc\"\n");
    ASSERT_EQ(post("/api/led/config", "{}").status, 200);
    EXPECT_NE(tmp.read(ETC_CONFIG).find("[led]"), std::string::npos);
}

TEST_F(LedRoutes, ConfigSaveFailuresAnswer500AndKeepTheOldFile) {
    grant_capabilities();
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::string detail_prefix;
    };
    const std::vector<Case> cases = {
        {"no file at all", std::nullopt, "No such file or directory"},
        {"bad TOML", std::string("[led\n"), "TOML parse error at line 1"},
        {"led is no table", std::string("led = 5\n"), "[led] is not a TOML table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) tmp.write(DATA_CONFIG, *c.file);
        const auto r = post("/api/led/config", R"({"enabled": false})");
        EXPECT_EQ(r.status, 500);
        const json b = body_of(r);
        EXPECT_EQ(b["error"], "Failed to save LED config");
        EXPECT_TRUE(b["detail"].get<std::string>().starts_with(c.detail_prefix)) << b["detail"];
        if (c.file) {
            EXPECT_EQ(tmp.read(DATA_CONFIG), *c.file);
        }
    }
}

// A full disk while the new file is written: the old one stays whole.
class FullDisk final : public brovand_common::fs::FsHooks {
public:
    int before_fsync(std::string_view path) override {
        return path.find("brovand.toml") != std::string_view::npos ? ENOSPC : 0;
    }
};

TEST_F(LedRoutes, ConfigSaveOnAFullDiskKeepsTheOldFile) {
    grant_capabilities();
    tmp.write(DATA_CONFIG, SEEDED);
    state->root = tmp.root().with_hooks(std::make_shared<FullDisk>());
    const auto r = post("/api/led/config", R"({"enabled": false})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r)["detail"], "No space left on device (os error 28)");
    EXPECT_EQ(tmp.read(DATA_CONFIG), SEEDED);
}

// Reads the file while recording whether another writer could take the
// configuration lock at that moment.
class LockProbe final : public brovand_common::fs::FsHooks {
public:
    std::optional<std::expected<std::string, int>> on_read(std::string_view path) override {
        if (path == DATA_CONFIG) {
            std::thread other([this] {
                if (brovand_api::rest::config_file_lock().try_lock()) {
                    lock_was_free = true;
                    brovand_api::rest::config_file_lock().unlock();
                }
            });
            other.join();
        }
        return std::nullopt;
    }
    bool lock_was_free = false;
};

TEST_F(LedRoutes, ConfigSaveHoldsTheConfigurationLockAndKeepsOtherSaves) {
    tmp.write(DATA_CONFIG, SEEDED);
    auto probe = std::make_shared<LockProbe>();
    const brovand_common::fs::Root probed = tmp.root().with_hooks(probe);
    brovand_api::rest::LedConfigUpdateRequest request;
    request.enabled = false;
    ASSERT_TRUE(brovand_api::rest::save_led_config(probed, DATA_CONFIG, request));
    EXPECT_FALSE(probe->lock_was_free);
    // A pool save and an LED save, one after the other, both survive.
    ASSERT_TRUE(brovand_api::rest::save_config_document(
        tmp.root(), "pool", {{"worker", brovand_api::rest::toml_string("rig.1")}}));
    request.enabled = true;
    request.heartbeat_on_ms = 250;
    ASSERT_TRUE(brovand_api::rest::save_led_config(tmp.root(), DATA_CONFIG, request));
    const std::string file = tmp.read(DATA_CONFIG);
    EXPECT_NE(file.find("worker = \"rig.1\""), std::string::npos);
    EXPECT_NE(file.find("heartbeat_on_ms = 250"), std::string::npos);
    // Emptied under it (a rewrite in place, the flash): no save keeps only [led].
    tmp.write(DATA_CONFIG, "");
    const auto saved = brovand_api::rest::save_led_config(tmp.root(), DATA_CONFIG, request);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Failed to read config: the file is empty, though it held a configuration earlier; restore it first");
    EXPECT_EQ(tmp.read(DATA_CONFIG), "");
    // Gone, with a fallback in its place: the save would land where the unit
    // stops reading once the primary is back.
    std::filesystem::remove(tmp.path(DATA_CONFIG));
    tmp.write("/etc/brovand.toml", SEEDED);
    const auto into_fallback = brovand_api::rest::save_led_config(tmp.root(), "/etc/brovand.toml", request);
    ASSERT_FALSE(into_fallback);
    EXPECT_EQ(into_fallback.error(),
              "Failed to read config: the file is gone, though it held a configuration earlier; restore it first");
    EXPECT_EQ(tmp.read("/etc/brovand.toml"), SEEDED);
}

TEST_F(LedRoutes, PatternNamesAndAliases) {
    struct Case {
        std::string_view name;
        std::optional<led::LedPattern> pattern;
    };
    const std::vector<Case> cases = {
        {"mining", led::LedPattern::Mining},
        {"MiNiNg", led::LedPattern::Mining},
        {"idle", led::LedPattern::PoolDisconnected},
        {"off", led::LedPattern::Shutdown},
        {"shutdown", led::LedPattern::Shutdown},
        {"update", led::LedPattern::FirmwareUpdate},
        {"init", led::LedPattern::Initializing},
        {"FanFailure", led::LedPattern::FanFailure},
        {" mining", std::nullopt},
        {"min", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(brovand_api::rest::parse_led_pattern_name(c.name), c.pattern);
    }
}

TEST_F(LedRoutes, PatternRouteGatesThenLooksUpThenQueues) {
    // Without the capability: the gate's refusal, before the name lookup.
    EXPECT_EQ(post("/api/led/pattern", R"({"pattern": "nope"})").status, 409);
    grant_capabilities();
    EXPECT_EQ(post("/api/led/pattern", "{}").status, 422);
    // An unknown name is 400 even without an engine; the detail echoes it.
    const auto unknown = post("/api/led/pattern", R"({"pattern": " mining"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(body_of(unknown),
              (json{{"detail",
                     "Pattern ' mining' not recognized. Valid: mining, error, sleep, initializing, pool_disconnected, "
                     "thermal_warning, fan_failure, firmware_update, shutdown, booting"},
                    {"error", "Unknown pattern"}}));
    EXPECT_EQ(body_of(post("/api/led/pattern", R"({"pattern": "Mining"})")),
              (json{{"error", "LED engine not available"}}));

    auto [tx, rx] = led::led_command_channel();
    state->led_tx = tx;
    const auto ok = post("/api/led/pattern", R"({"pattern": "MINING"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(body_of(ok), (json{{"pattern", "MINING"}, {"status", "ok"}}));
    const auto sent = drain(rx);
    ASSERT_EQ(sent.size(), 1U);
    ASSERT_TRUE(std::holds_alternative<led::SetPattern>(sent[0]));
    EXPECT_EQ(std::get<led::SetPattern>(sent[0]).pattern, led::LedPattern::Mining);
}

TEST_F(LedRoutes, LocateSendsTheIdAsGivenWithoutAGate) {
    EXPECT_EQ(body_of(post("/api/led/locate", "{}")),
              (json{{"detail", "GPIO controller not initialized (running on non-S9 hardware?)"},
                    {"error", "LED engine not available"}}));
    auto [tx, rx] = led::led_command_channel();
    state->led_tx = tx;
    struct Case {
        std::string body;
        std::string id;
    };
    for (const Case& c : std::vector<Case>{{"{}", ""}, {R"({"pattern_id": null})", ""}, {R"({"pattern_id": "CYLON"})", "CYLON"}}) {
        SCOPED_TRACE(c.body);
        const auto r = post("/api/led/locate", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), (json{{"message", "Locate pattern started"}, {"pattern_id", c.id}, {"status", "ok"}}));
        const auto sent = drain(rx);
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(std::get<led::Locate>(sent[0]).pattern, c.id);
    }
}

TEST_F(LedRoutes, AFullOrClosedQueueFailsPatternAndLocateButNotStop) {
    grant_capabilities();
    const json stopped = {{"message", "Locate stopped"}, {"status", "ok"}};
    EXPECT_EQ(body_of(post("/api/led/locate/stop", "")), (json{{"message", "LED engine not available"}, {"status", "ok"}}));
    {
        auto [tx, rx] = led::led_command_channel();
        state->led_tx = tx;
        for (std::size_t i = 0; i < led::LED_COMMAND_CAPACITY; ++i) ASSERT_TRUE(tx.try_send(led::StopLocate{}));
        const json full = {{"detail", "no available capacity"}, {"error", "Failed to send LED command"}};
        EXPECT_EQ(body_of(post("/api/led/pattern", R"({"pattern": "sleep"})")), full);
        EXPECT_EQ(body_of(post("/api/led/locate", "{}")), full);
        const auto stop = post("/api/led/locate/stop", "");
        EXPECT_EQ(stop.status, 200);
        EXPECT_EQ(body_of(stop), stopped);
    }
    auto [tx, rx] = led::led_command_channel();
    state->led_tx = tx;
    { auto gone = std::move(rx); }
    const json closed = {{"detail", "channel closed"}, {"error", "Failed to send LED command"}};
    EXPECT_EQ(body_of(post("/api/led/locate", "{}")), closed);
    EXPECT_EQ(body_of(post("/api/led/locate/stop", "")), stopped);
}

TEST_F(LedRoutes, PatternListCarriesTheCatalogue) {
    const json b = body_of(get("/api/led/patterns"));
    EXPECT_EQ(b["locate_count"], 10);
    ASSERT_EQ(b["background_patterns"].size(), 10U);
    EXPECT_EQ(b["background_patterns"][6], (json{{"description", "Alternating green/red (0.5Hz)"}, {"id", "pool_disconnected"}}));
    ASSERT_EQ(b["locate_patterns"].size(), 10U);
    struct Case {
        std::size_t index;
        std::string id;
        std::size_t frames;
        std::string duration;
    };
    for (const Case& c : std::vector<Case>{{0, "imperial_march", 20, "4.75"},
                                           {1, "zelda_secret", 14, "1.7999999523162842"},
                                           {2, "mario_coin", 6, "0.8799999952316284"},
                                           {9, "close_encounters", 10, "3.0999999046325684"}}) {
        SCOPED_TRACE(c.id);
        const json& p = b["locate_patterns"][c.index];
        EXPECT_EQ(p["id"], c.id);
        EXPECT_EQ(p["frame_count"], c.frames);
        EXPECT_EQ(brovand_common::json::to_string(p["duration_s"]), c.duration);
    }
    EXPECT_EQ(b["locate_patterns"][0]["description"], "Star Wars villain theme — heavy red bass notes");
}

TEST_F(LedRoutes, StatusWithAndWithoutAnEngine) {
    EXPECT_EQ(get("/api/led/status").body,
              R"({"current_pattern":"Shutdown","enabled":false,"locate_active":false,"locate_remaining_s":null,)"
              R"x("night_mode_active":false,"note":"LED engine not available (GPIO controller not initialized)",)x"
              R"("temperature_c":0.0})");
    auto [status_tx, status_rx] = led::led_status_channel(true);
    state->led_status = status_rx;
    EXPECT_EQ(get("/api/led/status").body,
              R"({"current_pattern":"Booting","enabled":true,"locate_active":false,"locate_remaining_s":null,)"
              R"("night_mode_active":false,"temperature_c":40.0})");
    led::LedStatus s;
    s.current_pattern = led::LedPattern::PoolDisconnected;
    s.locate_active = true;
    s.locate_remaining_s = 12;
    s.temperature_c = std::numeric_limits<float>::quiet_NaN();
    (void)status_tx.send_replace(s);
    const json b = body_of(get("/api/led/status"));
    EXPECT_EQ(b["current_pattern"], "PoolDisconnected");
    EXPECT_EQ(b["locate_remaining_s"], 12);
    EXPECT_TRUE(b["temperature_c"].is_null());
}

}  // namespace
