/*
 * Checks the dashboard health, dashboard version and update metadata answers against expected
 * JSON. The uptime helper is called with plain numbers, while the handlers run through the
 * fixture, which gives them a temporary root, a settable clock and a state the test fills first.
 * Version, signature and install-intent answers come from files under that root, so steps within a
 * test build on the files left by earlier steps. The API start stamp is a process-wide variable,
 * so the test that changes it must put the old value back.
 */
#include "system_views_fixture.hpp"

#include <brovand_api/routes/diagnostics/system_health.hpp>
#include <brovand_api/routes/system/system_views.hpp>
#include <brovand_api/server.hpp>
#include <brovand_common/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>

#include <fmt/format.h>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::MinerState;
using brovand_api_types::hardware_info::HardwareInfo;
using nlohmann::json;

constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Uptime is the difference of two unsigned millisecond values divided by 1000. A start of 0 gives
// 0, and so must a now below the start, where a plain unsigned subtraction would wrap to a huge
// number. Worked case: 1'700'000'061'999 - 1'700'000'000'000 = 61'999 ms, which is cut to 61 s,
// not rounded to 62.
TEST(DashboardHealth, UptimeCountsFromTheApiStart) {
    struct Case {
        std::string name;
        std::uint64_t started_ms;
        std::uint64_t now_ms;
        std::uint64_t uptime_s;
    };
    const Case cases[] = {
        {"API not started yet", 0, 1'700'000'000'000, 0},
        {"whole seconds, remainder dropped", 1'700'000'000'000, 1'700'000'061'999, 61},
        {"clock set back behind the start", 1'700'000'000'000, 1'600'000'000'000, 0},
        {"clock before the epoch reads 0", 1'700'000'000'000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rest::dashboard_health_json(4242, c.started_ms, c.now_ms),
                  (json{{"alive", true},
                        {"api_bound", true},
                        {"brovand_status", "alive"},
                        {"pid", 4242},
                        {"source", "brovand"},
                        {"uptime_s", c.uptime_s},
                        {"version", "0.9.0"}}));
    }
}

class DashboardViews : public brovand_api::test::SystemViewsFixture {
protected:
    // The file must already exist, or utimensat fails. A failed ASSERT leaves just this helper, so
    // the calling test would run on with the wrong time.
    void set_mtime(std::string_view logical, std::int64_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, tmp.path(logical).c_str(), times, 0), 0);
    }
};

TEST_F(DashboardViews, HealthAnswersWithThisProcess) {
    const json b = get(brovand_api::http::at_once(rest::dashboard_health), "/api/dashboard/health");
    EXPECT_EQ(b["pid"], static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(b["alive"], true);
    EXPECT_TRUE(b["uptime_s"].is_number_unsigned());
}

// A board without a real-time clock starts near 1970 and NTP steps its wall
// clock by decades: the uptime both liveness views show must not follow.
TEST_F(DashboardViews, UptimeIgnoresWallClockSteps) {
    // The stamp is shared by the whole process, so it is saved here and restored at the end. The
    // EXPECTs in between let a failed check still reach the restore; an ASSERT would return before
    // it.
    const std::uint64_t before = brovand_api::API_STARTED_MONOTONIC_MS.load();
    brovand_api::API_STARTED_MONOTONIC_MS.store(brovand_api::monotonic_ms(clock.get()));
    // Monotonic time moves by 30 + 31 = 61 s while the wall clock jumps from 600 s after the epoch
    // to 1'772'323'200 s. An uptime taken from wall time would come out in decades instead of 61.
    clock->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(600)});
    clock->advance(std::chrono::seconds(30));
    clock->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(1'772'323'200)});
    clock->advance(std::chrono::seconds(31));
    EXPECT_EQ(get(brovand_api::http::at_once(rest::dashboard_health), "/api/dashboard/health")["uptime_s"], 61);
    EXPECT_EQ(get(brovand_api::http::at_once(rest::system_health), "/api/system/health")["daemon"]["uptime_s"], 61);
    clock->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(600)});
    EXPECT_EQ(get(brovand_api::http::at_once(rest::dashboard_health), "/api/dashboard/health")["uptime_s"], 61);
    brovand_api::API_STARTED_MONOTONIC_MS.store(before);
}

TEST_F(DashboardViews, VersionPicksTheInstalledDashboard) {
    constexpr std::string_view PACKAGED = "/usr/share/brovaos-dashboard/index.html";
    constexpr std::string_view DEPLOYED = "/root/web/static/index.html";

    EXPECT_EQ(get(rest::dashboard_version, "/api/dashboard/version"),
              (json{{"built_at", nullptr}, {"path", nullptr}, {"sha256", nullptr}, {"size_bytes", 0}, {"version", "missing"}}));

    // Size 0 alone does not mean missing: the empty file still gets a path, a digest and a
    // version. The path in the answer is the logical one, without the temporary root.
    tmp.write(DEPLOYED, "");
    set_mtime(DEPLOYED, 1'700'000'000);
    EXPECT_EQ(get(rest::dashboard_version, "/api/dashboard/version"),
              (json{{"built_at", 1'700'000'000},
                    {"path", DEPLOYED},
                    {"sha256", EMPTY_SHA256},
                    {"size_bytes", 0},
                    {"version", "0.9.0"}}));

    // The packaged copy wins; a time before the epoch is no build time.
    tmp.write(PACKAGED, "abc");
    set_mtime(PACKAGED, -10);
    const json b = get(rest::dashboard_version, "/api/dashboard/version");
    EXPECT_EQ(b["path"], PACKAGED);
    EXPECT_EQ(b["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(b["size_bytes"], 3);
    EXPECT_TRUE(b["built_at"].is_null());
}

TEST_F(DashboardViews, UpdateMetadataFollowsTheBoardTarget) {
    struct Case {
        std::string control_board;
        std::string chip_type;
        std::string board_target;
        std::string device_model;
        bool zynq;
    };
    const Case cases[] = {
        // Before the identity is resolved: the am1 Zynq values.
        {"", "", "antminer-zynq-am1", "Antminer", true},
        {"xil-am2-s19jpro", "BM1362", "antminer-zynq-am2", "Antminer S19j Pro", true},
        {"AML-A113D", "bm1398", "antminer-amlogic", "Antminer S19 Pro", false},
    };
    MinerState miner;
    miner.version = "1.4.0";
    set_miner(miner);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control_board);
        // The blank case must come first: set_hardware stays in force for the rest of the test, so
        // an unresolved identity can't be tested after another case has set one.
        if (!c.control_board.empty()) {
            HardwareInfo info;
            info.control_board = c.control_board;
            info.chip_type = c.chip_type;
            set_hardware(info);
        }
        // Calls the handler directly instead of through get, because the comparison is on the raw
        // text. Parsing into json would sort the keys and hide a change of their order.
        const auto r = call(rest::update_metadata,
                            brovand_api::test::route_request(brovand_api::http::Method::Get, "/api/system/update/metadata"));
        ASSERT_EQ(r.status, 200);
        const json upload = c.zynq ? json("/api/system/upgrade") : json(nullptr);
        // Doubled braces come out as single literal ones, and the bools print as true or false,
        // which is valid JSON. For the Amlogic case the text therefore has packageType
        // unsupported, null endpoints and false in both inactive-slot fields.
        const std::string body = fmt::format(
            R"({{"schema":1,"product":"BROVA_OS","family":"antminer","deviceModel":"{}","boardTarget":"{}",)"
            R"("currentVersion":"1.4.0","packageType":"{}","uploadEndpoint":{},"boardTargetHeader":null,)"
            R"("deviceModelHeader":null,"inactiveSlotSupported":{},"signatureCapable":false,)"
            R"("signatureRequired":false,"allowUnsigned":false,"keyId":null,"installIntent":null,)"
            R"("toolbox":{{"installCommand":"brova install <ip> -f brovaos-sysupgrade.tar",)"
            R"("updateCommand":"brova install <ip> -f brovaos-sysupgrade.tar","uploadEndpoint":{},)"
            R"("boardTargetHeader":null,"deviceModelHeader":null,"requiresInactiveSlot":{}}}}})",
            c.device_model, c.board_target, c.zynq ? "sysupgrade" : "unsupported", upload.dump(), c.zynq,
            upload.dump(), c.zynq);
        EXPECT_EQ(r.body, body);
    }
}

TEST_F(DashboardViews, UpdateMetadataSignatureNeedsARegularKeyFile) {
    constexpr std::string_view KEY = "/etc/brovaos/release_ed25519.pub";
    EXPECT_FALSE(get(rest::update_metadata, "/api/system/update/metadata")["signatureCapable"]);
    // A directory at the key's path exists but is no regular file, so the capability must stay
    // off. It has to go before the write below can use the name for a file.
    tmp.mkdir(KEY);
    EXPECT_FALSE(get(rest::update_metadata, "/api/system/update/metadata")["signatureCapable"]);
    std::filesystem::remove(tmp.path(KEY));
    tmp.write(KEY, "key");
    const json b = get(rest::update_metadata, "/api/system/update/metadata");
    EXPECT_TRUE(b["signatureCapable"]);
    EXPECT_TRUE(b["signatureRequired"]);
    EXPECT_FALSE(b["allowUnsigned"]);
}

// A missing or unparsable file gives null, while a parsed document gives the full set of keys,
// with defaults for what is absent or unusable. Snake_case keys come out in camelCase, and an
// unknown one such as extra is dropped.
TEST_F(DashboardViews, InstallIntentFile) {
    constexpr std::string_view INTENT = "/data/brova/install_intent.json";
    const json defaults = {
        {"schemaVersion", 1},     {"installer", "brova-toolbox"}, {"installOrigin", "unknown"},
        {"bootstrapTransport", "unknown"}, {"installMethod", "unknown"}, {"hardeningProfile", "standard"},
        {"targetIp", nullptr},    {"model", nullptr},             {"hostname", nullptr},
        {"mac", nullptr},         {"hwid", nullptr},              {"packageVersion", nullptr},
        {"packageModel", nullptr}, {"boardTarget", nullptr},      {"packageType", nullptr},
        {"createdAt", ""},
    };
    auto with = [&defaults](std::initializer_list<std::pair<const char*, json>> changes) {
        json j = defaults;
        for (const auto& [k, v] : changes) j[k] = v;
        return j;
    };
    struct Case {
        std::string name;
        std::optional<std::string> file;
        json expected;
    };
    // The schema version 258 becomes 258 - 256 = 2, but a negative or fractional number falls back
    // to 1. Texts of a wrong type also fall back: installer 5 gives brova-toolbox and hwid 7 gives
    // null, not the string 7.
    const std::vector<Case> cases{
        {"missing", std::nullopt, nullptr},
        {"not JSON", "{\"installer\":", nullptr},
        {"an array reads as an empty object", "[1,2]", defaults},
        {"schema version modulo 256", R"({"schema_version":258})", with({{"schemaVersion", 2}})},
        {"negative schema version", R"({"schema_version":-1})", defaults},
        {"fractional schema version", R"({"schema_version":2.5})", defaults},
        {"texts of another type", R"({"installer":5,"hwid":7,"created_at":false})", defaults},
        {"every text",
         R"({"schema_version":3,"installer":"flasher","install_origin":"lan","bootstrap_transport":"ssh",
             "install_method":"sysupgrade","hardening_profile":"strict","target_ip":"192.0.2.9","model":"S19j Pro",
             "hostname":"rig","mac":"aa:bb","hwid":"h1","package_version":"1.0","package_model":"s19jpro",
             "board_target":"am2","package_type":"tar","created_at":"2026-01-01","extra":1})",
         json{{"schemaVersion", 3},          {"installer", "flasher"},        {"installOrigin", "lan"},
              {"bootstrapTransport", "ssh"}, {"installMethod", "sysupgrade"}, {"hardeningProfile", "strict"},
              {"targetIp", "192.0.2.9"},     {"model", "S19j Pro"},           {"hostname", "rig"},
              {"mac", "aa:bb"},              {"hwid", "h1"},                  {"packageVersion", "1.0"},
              {"packageModel", "s19jpro"},   {"boardTarget", "am2"},          {"packageType", "tar"},
              {"createdAt", "2026-01-01"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the case before, so that a case without a file sees none whatever its
        // place in the list. Removing an absent path returns false and does not throw.
        std::filesystem::remove(tmp.path(INTENT));
        if (c.file) tmp.write(INTENT, *c.file);
        EXPECT_EQ(get(rest::update_metadata, "/api/system/update/metadata")["installIntent"], c.expected);
    }
    // The intent's keys keep their documented order.
    tmp.write(INTENT, "{}");
    // Serialised straight from the helper, since get hands back a json whose keys are sorted and
    // could not show their order.
    const std::string text = brovand_common::json::to_string(rest::install_intent_json(tmp.root()));
    EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"installer":"brova-toolbox","installOrigin":"unknown",)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"("packageType":null,"createdAt":""})")) << text;
}

}  // namespace
