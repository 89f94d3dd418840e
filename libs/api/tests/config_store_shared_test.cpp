/*
 * Runs the configuration routes against a prepared server state and checks the HTTP answer
 * together with the file it leaves behind. Most tests send a request through the fixture, which
 * finds the handler in the binding table and calls it directly; one goes through the real router
 * to check the bytes on the wire. Reads are checked both as full answers and by building the view
 * from a document, runtime and hardware identity. The temporary root, the state and the command
 * runner are shared within a test, so loops over several cases reset or overwrite the file
 * themselves.
 */
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/routes/config/shared_config.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_stratum/pool_url.hpp>

#include "session_fixture.hpp"

#include "config_store_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_api::test::FailingSync;
using brovand_api::test::ScopedUmask;
namespace rest = brovand_api::rest;
namespace http = brovand_api::http;
using brovand_api::MinerState;
using brovand_api_types::hardware_info::HardwareInfo;
using http::Method;
using http::Response;

// Part of every validation answer expected here, and compared in full, so it has to follow the
// routes' wording.
constexpr std::string_view CONFIG_SUGGESTION = "Check the submitted config fields and retry with supported values.";

// A state whose identity grants the configuration writes (a known S9 on an
// am2 board), with a scripted command runner.
class ConfigRoutes : public brovand_api::test::SessionFixture {
protected:
    // The fake runner stands in for real commands, so the address lookup does not touch the host's
    // network. Without the granted capabilities the writes would stop at 409 before reading their
    // body's settings.
    ConfigRoutes() {
        runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
        state->runner = runner;
        brovand_api::test::grant_every_capability(*state);
    }

    // Replaces the whole channel, with the given value as its current one. Both ends go into the
    // state together, so the receiver the handlers read belongs to the sender stored beside it.
    void set_runtime(MinerState runtime) {
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(runtime));
        state->runtime_rx = rx;
        state->runtime_tx = tx;
    }

    // Looks for an exact method and path in the binding table and calls that handler, leaving out
    // the router and what it does to the answer on the way out.
    Response route(Method method, std::string path, std::string body = {}) {
        for (const http::Binding& b : rest::config_store_routes()) {
            if (b.method == method && b.path == path) {
                // The path is moved only after the comparison, and the function returns at once,
                // so the loop never compares against an emptied string.
                return call(b.handler, brovand_api::test::route_request(method, std::move(path), std::move(body)));
            }
        }
        ADD_FAILURE() << "no binding for " << path;
        // No test expects 599, so a missing binding also fails the caller's own status check.
        return Response::empty(599);
    }

    std::string config_text() const {
        auto text = brovand_common::fs::read_to_string(tmp.root(), "/data/brovand.toml");
        // Keeps a file that was never created distinct from an empty one, which the refusal tests
        // rely on.
        return text ? *text : std::string("<missing>");
    }

    nlohmann::json saved() const {
        auto parsed = rest::parse_config_text(config_text());
        // Null stands for a file that does not parse, and also for a missing one, since
        // "<missing>" is not valid TOML. Looking up a member in it then fails the test.
        return parsed ? rest::toml_to_json_value(*parsed) : nlohmann::json();
    }

    // The same object as state->runner, kept under its concrete type so that tests can queue
    // output and inspect the recorded calls.
    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

// The view tests share the routes' state.
class SharedConfigView : public ConfigRoutes {};

nlohmann::json validation_error(std::string_view message) {
    // Each inner pair starts with a string, so the JSON library builds an object and not an array
    // of arrays. Objects compare without regard to the order in which their keys were written.
    return {{"code", "config_validation"}, {"error", message}, {"suggestion", CONFIG_SUGGESTION}};
}

TEST(SharedConfigPatch, PortReplacementKeepsTheUrlLoadable) {
    struct Case {
        std::string stored;
        std::string saved;
    };
    // A colon is not enough to find the port. Those inside the brackets belong to the IPv6
    // address, the one in "user:pw@" comes before the host, and the ":9" after the slash is part
    // of the path, so "4444" is inserted ahead of "/path:9". Addresses without a scheme, or even
    // without a host, still get their port replaced.
    const std::vector<Case> cases = {
        {"stratum+tcp://pool.example", "stratum+tcp://pool.example:4444"},
        {"stratum+tcp://pool.example:3333", "stratum+tcp://pool.example:4444"},
        {"stratum+tcp://[2001:db8::1]", "stratum+tcp://[2001:db8::1]:4444"},
        {"stratum+tcp://[2001:db8::1]:3333", "stratum+tcp://[2001:db8::1]:4444"},
        {"stratum+tcp://user:pw@pool.example/path:9", "stratum+tcp://user:pw@pool.example:4444/path:9"},
        {":3333", ":4444"},
        {"pool.example:3333", "pool.example:4444"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(rest::replace_pool_url_port(c.stored, 4444), c.saved);
    }
}

TEST_F(ConfigRoutes, SharedPatchWritesOnlyWhatIsGiven) {
    struct Case {
        std::string name;
        std::string stored;
        std::string body;
        std::uint16_t status;
        // The error answer; or, on 200, members of the saved file (JSON
        // pointer, value; null: absent).
        std::optional<nlohmann::json> error;
        std::vector<std::pair<std::string, nlohmann::json>> expect{};
    };
    const std::string pool = "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\nworker = \"w1\"\n";
    // Both spellings of a member, such as frequencyMhz and frequency_mhz, are accepted. A port
    // sent with a new URL wins over the URL's own: 443 becomes 4444. Frequencies are rounded, so
    // 650.5 is saved as 651 and 650.49 as 650. The checks cover the merged document, so a zero
    // chip count that was already stored fails a patch to auth. The last row holds three refusable
    // parts and fixes that network is reported first. Where pool is the number 5, its part is
    // skipped, bad URL included.
    const std::vector<Case> cases = {
        {"empty body rewrites the document", pool, "{}", 200, std::nullopt,
         {{"/general/schema_version", 1}, {"/pool/worker", "w1"}}},
        {"wifi is refused before anything is written", "[general]\nhostname = \"old\"\n",
         R"({"network":{"hostname":"new","ssid":"home"}})", 400,
         validation_error("network.ssid and network.wifiPassword are not supported on BROVA_OS")},
        {"wifi under its other name", "", R"({"network":{"wifi_password":"p"}})", 400,
         validation_error("network.ssid and network.wifiPassword are not supported on BROVA_OS")},
        {"hostname, empty text too", "", R"({"network":{"hostname":""}})", 200, std::nullopt,
         {{"/general/hostname", ""}}},
        {"a given fallback pool is refused", pool, R"({"fallbackPool":{}})", 400,
         validation_error("fallbackPool is not supported on BROVA_OS yet")},
        {"a null fallback pool is not given", pool, R"({"fallback_pool":null})", 200, std::nullopt},
        {"only V1 pool URLs", pool, R"({"primaryPool":{"url":"stratum2+tcp://pool.example:3336"}})", 400,
         validation_error("unsupported scheme; use stratum+tcp://host:port, stratum+tls://host:port, or "
                          "stratum+ssl://host:port")},
        {"port alone replaces the stored port", pool, R"({"primaryPool":{"port":4444}})", 200, std::nullopt,
         {{"/pool/url", "stratum+tcp://pool.example:4444"}}},
        {"port follows a new URL", pool,
         R"({"primary_pool":{"url":"stratum+tls://other.example:443","port":4444,"worker":"w2","password":"pw","protocol":"sv1"}})",
         200, std::nullopt,
         {{"/pool/url", "stratum+tls://other.example:4444"},
          {"/pool/worker", "w2"},
          {"/pool/password", "pw"},
          {"/pool/protocol", "sv1"}}},
        {"a pool that is no table skips the part", "pool = 5\n",
         R"({"primaryPool":{"url":"not a url","worker":"w"}})", 200, std::nullopt, {{"/pool", 5}}},
        {"frequency rounds half away from zero", "", R"({"mining":{"frequencyMhz":650.5,"enabled":false}})", 200,
         std::nullopt, {{"/mining/frequency_mhz", 651}, {"/mining/enabled", false}}},
        {"frequency rounds down below the half", "", R"({"mining":{"frequency_mhz":649.4}})", 200, std::nullopt,
         {{"/mining/frequency_mhz", 649}}},
        {"frequency 650.49", "", R"({"mining":{"frequencyMhz":650.49}})", 200, std::nullopt,
         {{"/mining/frequency_mhz", 650}}},
        {"voltage above the am2 ceiling", "", R"({"mining":{"voltageMv":15000}})", 400,
         validation_error("mining.voltage_mv (15000) exceeds the 14500 mV am2 chip-rail ceiling. An imported config "
                          "cannot safely know the target platform; the am2 beta-gate hardware refuses any chip-rail "
                          "above 14500 mV (risk of dsPIC corruption / EEPROM damage - see .74 hb2 incident "
                          "2026-04-29). Reduce mining.voltage_mv to <= 14500.")},
        {"voltage below the range", "", R"({"mining":{"voltage_mv":4000}})", 400,
         validation_error("mining.voltage_mv 4000 out of range. Valid: 5000-20000 mV.")},
        {"voltage 0 passes", "", R"({"mining":{"voltageMv":0}})", 200, std::nullopt, {{"/mining/voltage_mv", 0}}},
        {"a stored zero chip count fails every patch", "[mining]\nserial_chip_count = 0\n",
         R"({"auth":{"metricsRequireAuth":false}})", 400,
         validation_error("mining.serial_chip_count must be >= 1 (0 chips is not a valid chain geometry; it "
                          "divide-by-zero panics chain address assignment at init)")},
        {"members without effect still rewrite", pool,
         R"({"mining":{"overclockEnabled":true},"auth":{"allowUnsignedOta":true},"primaryPool":{"enabled":false}})",
         200, std::nullopt, {{"/mining", nlohmann::json::object()}, {"/api", nlohmann::json::object()}}},
        {"an empty thermal part adds its table", "", R"({"thermal":{}})", 200, std::nullopt,
         {{"/thermal", nlohmann::json::object()}}},
        {"manual fan speed is refused", "", R"({"thermal":{"targetTempC":70,"manualFanSpeedPct":50}})", 400,
         validation_error("thermal.manualFanSpeedPct is not supported on BROVA_OS")},
        {"thermal target and metrics flag", "", R"({"thermal":{"target_temp_c":70},"auth":{"metrics_require_auth":false}})",
         200, std::nullopt, {{"/thermal/target_temp_c", 70}, {"/api/metrics_require_auth", false}}},
        {"whole-document rules run after the range check", "[thermal]\nhot_temp_c = 60\n",
         R"({"thermal":{"targetTempC":70}})", 400,
         validation_error("thermal.target_temp_c (70) must be less than thermal.hot_temp_c (60)")},
        {"network is checked before the pool URL", pool,
         R"({"primaryPool":{"url":"bad"},"network":{"ssid":"x"},"fallbackPool":{}})", 400,
         validation_error("network.ssid and network.wifiPassword are not supported on BROVA_OS")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(tmp.path("/data/brovand.toml"));
        // All rows use one root, so anything still held for it from the row before is dropped
        // along with the file, before the next one is written.
        rest::forget_primary_config_held(tmp.root());
        // An empty text means no file at all, not an empty file. The earlier content then reads
        // "<missing>", and a refused patch must not create the file.
        if (!c.stored.empty()) tmp.write("/data/brovand.toml", c.stored);
        const std::string before = config_text();
        const Response r = route(Method::Post, "/api/config/shared", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        const nlohmann::json body = brovand_api::test::body_of(r);
        if (c.error) {
            EXPECT_EQ(body, *c.error);
            // Compared with the text read just before the request, which covers rows with and
            // without a stored file alike.
            EXPECT_EQ(config_text(), before) << "a refused patch leaves the file alone";
            continue;
        }
        EXPECT_EQ(body.at("status"), "ok");
        EXPECT_EQ(body.at("config_path"), "/data/brovand.toml");
        EXPECT_EQ(body.at("config").at("schema"), 1);
        const nlohmann::json file = saved();
        for (const auto& [pointer, value] : c.expect) {
            // A member that is absent reads as null, so a mismatch is reported under its pointer
            // and the remaining pointers are still checked.
            EXPECT_EQ(file.value(nlohmann::json::json_pointer(pointer), nlohmann::json()), value) << pointer;
        }
    }
}

TEST_F(ConfigRoutes, SharedPatchBodyReaderRefusals) {
    struct Case {
        std::string body;
        std::uint16_t status;
    };
    // JSON that parses but does not fit the expected members gives 422, and broken JSON gives 400.
    // Sending both spellings of one member counts as a duplicate. The numbers sit just outside
    // their types: 256 and -1 for an 8-bit target, 65536 for a 16-bit port. The unknown section is
    // ignored, so that body gets as far as the range check, where a voltage of 1 is refused with
    // 400.
    const std::vector<Case> cases = {
        {R"({"primaryPool":{"port":1},"primary_pool":{"port":2}})", 422},
        {R"({"mining":{"overclockEnabled":"yes"}})", 422},
        {R"({"thermal":{"targetTempC":256}})", 422},
        {R"({"thermal":{"targetTempC":-1}})", 422},
        {R"({"primaryPool":{"port":65536}})", 422},
        {R"({"mining":{"voltageMv":1},"unknown":{"anything":[1]}})", 400},  // read, then refused by the range check
        {"{", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = route(Method::Post, "/api/config/shared", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Nothing in this test stores a file, so any write by a refused request would show up
        // here.
        EXPECT_EQ(config_text(), "<missing>");
    }
    http::Request plain = brovand_api::test::route_request(Method::Post, "/api/config/shared", "{}");
    // The body is valid JSON, which leaves the content type as the only reason to refuse.
    plain.headers.set("content-type", "text/plain");
    for (const http::Binding& b : rest::config_store_routes()) {
        if (b.method == Method::Post) {
            // The handler is called directly, so the path inside the request plays no part, and
            // one request serves for all the POST bindings.
            EXPECT_EQ(call(b.handler, plain).status, 415) << b.path;
        }
    }
}

// The stored URL has no port to replace, so one has to be appended. The result is then handed to
// the pool code's own validator, which shows that the saved form can be read back where it is
// used.
TEST_F(ConfigRoutes, SharedPatchStoredPortlessUrlStaysLoadable) {
    tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://pool.example\"\n");
    ASSERT_EQ(route(Method::Post, "/api/config/shared", R"({"primaryPool":{"port":4444}})").status, 200);
    const std::string url = saved().at("pool").at("url");
    EXPECT_EQ(url, "stratum+tcp://pool.example:4444");
    EXPECT_TRUE(brovand_stratum::router::validate_pool_url(url, brovand_stratum::router::PoolUrlFamily::V1));
}

TEST_F(ConfigRoutes, SharedPatchAnswerEmbedsTheViewAsAValue) {
    // 649.4 has no exact 32-bit form; the nearest one is 649.4000244140625, and that is what the
    // answer shows once the value is widened to a double. The patch sets only enabled, so the
    // stored frequency has to come through unchanged.
    tmp.write("/data/brovand.toml", "[mining]\nfrequency_mhz = 649.4\n[pool]\nurl = \"stratum+tcp://p.example:3333\"\n");
    const Response r = route(Method::Post, "/api/config/shared", R"({"mining":{"enabled":true}})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Keys in byte order at every level, the f32 widened.
    EXPECT_TRUE(r.body.starts_with(R"({"config":{"auth":{"allowUnsignedOta":false,"metricsRequireAuth":true,)"
                                   R"("passwordSet":false,"sessionAuth":true},"boardTarget":"antminer-zynq-am2",)"))
        << r.body;
    EXPECT_NE(r.body.find(R"("mining":{"enabled":true,"frequencyMhz":649.4000244140625,"overclockEnabled":null,)"
                          R"("voltageMv":null})"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("primaryPool":{"enabled":true,"passwordSet":false,"port":3333,"protocol":"sv1",)"
                          R"("url":"stratum+tcp://p.example:3333","worker":""})"),
              std::string::npos)
        << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("config_path":"/data/brovand.toml","status":"ok"})")) << r.body;
}

// Every writer holds the configuration lock from load to write: requests
// that each set their own key all find their key in the file.
TEST_F(ConfigRoutes, ConcurrentWritersLoseNoUpdate) {
    // The requests are collected first and handed over together, so that they can overlap. If two
    // writers loaded the same file, the later write would drop the earlier one's key.
    std::vector<std::pair<brovand_api::test::HandlerFn, http::Request>> calls;
    http::Handler full;
    http::Handler shared;
    for (const http::Binding& b : rest::config_store_routes()) {
        // Any POST binding other than /api/config lands in shared, so this choice relies on the
        // table having exactly these two.
        if (b.method == Method::Post) (b.path == "/api/config" ? full : shared) = b.handler;
    }
    constexpr int WRITERS = 8;
    for (int i = 0; i < WRITERS; ++i) {
        // For i = 3 the body is {"general":{"k3":3}}. The keys differ, so no writer replaces
        // another's value and a missing key can only mean a lost update.
        const std::string body = R"({"general":{"k)" + std::to_string(i) + R"(":)" + std::to_string(i) + "}}";
        calls.emplace_back(full, brovand_api::test::route_request(Method::Post, "/api/config", body));
    }
    // One request goes through the other route, which shows that the two handlers exclude each
    // other and not just themselves.
    calls.emplace_back(shared, brovand_api::test::route_request(Method::Post, "/api/config/shared",
                                                               R"({"thermal":{"targetTempC":70}})"));
    for (const Response& r : call_all(std::move(calls))) EXPECT_EQ(r.status, 200) << r.body;
    const nlohmann::json file = saved();
    // The fallback of -1 equals none of the values from 0 to 7, so a missing key cannot pass.
    for (int i = 0; i < WRITERS; ++i) EXPECT_EQ(file.at("general").value("k" + std::to_string(i), -1), i);
    EXPECT_EQ(file.at("thermal").at("target_temp_c"), 70);
}

TEST_F(ConfigRoutes, WritesAreGatedOnTheConfigCapability) {
    // Takes away the identity that the fixture had set up, and with it the grant for configuration
    // writes. Both routes then have to answer 409 and leave the stored text as it was.
    state->hardware_info->info.reset();
    tmp.write("/data/brovand.toml", "[general]\nhostname = \"old\"\n");
    const Response shared = route(Method::Post, "/api/config/shared", R"({"network":{"hostname":"new"}})");
    EXPECT_EQ(shared.status, 409);
    EXPECT_EQ(brovand_api::test::body_of(shared).at("message"),
              "/api/v1/config requires runtime capability `config-rw`; current support tier Unknown with identity "
              "confidence Unknown does not grant it.");
    const Response full = route(Method::Post, "/api/config", R"({"general":{"hostname":"new"}})");
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(config_text(), "[general]\nhostname = \"old\"\n");
}

TEST_F(ConfigRoutes, BothWritersLeaveTheFileOwnerOnly) {
    // The umask alone would allow 0644, so the owner-only mode has to be set by the writers.
    const ScopedUmask mask(022);
    struct stat st {};
    // No file exists yet, so this first request covers creation; the second one replaces a file.
    ASSERT_EQ(route(Method::Post, "/api/config/shared", R"({"primaryPool":{"password":"pw"}})").status, 200);
    ASSERT_EQ(::stat(tmp.path("/data/brovand.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    // Loosened between the two writes, so the second check cannot pass on the mode left by the
    // first.
    std::filesystem::permissions(tmp.path("/data/brovand.toml"), std::filesystem::perms(0644));
    ASSERT_EQ(route(Method::Post, "/api/config", R"({"pool":{"worker":"w"}})").status, 200);
    ASSERT_EQ(::stat(tmp.path("/data/brovand.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
}

TEST_F(ConfigRoutes, SharedPatchStorageFailuresKeepTheOldFile) {
    struct Case {
        int errnum;
        nlohmann::json body;
    };
    // The bodies are given in full because both routes have to return the same one, with the
    // system's message under detail and the plain explanation under error.
    const std::vector<Case> cases = {
        {EROFS,
         {{"code", "storage_read_only"},
          {"detail", "Failed to write config: Read-only file system (os error 30)"},
          {"error", "Persistent storage is read-only; configuration was not saved."},
          {"suggestion", "Check the /data mount state and filesystem health, then retry after it is writable."}}},
        {ENOSPC,
         {{"code", "storage_full"},
          {"detail", "Failed to write config: No space left on device (os error 28)"},
          {"error", "Persistent storage is full; configuration was not saved."},
          {"suggestion", "Free space under /data, rotate logs, or move snapshots off-device, then retry."}}},
    };
    // Written once for all four requests, two errors on two routes. That works because each
    // failure has to leave the file unchanged.
    tmp.write("/data/brovand.toml", "[general]\nhostname = \"old\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errnum);
        // Built from tmp.root() each time, so the hooks of one case do not pile up on those of the
        // one before. config_text reads through the plain root and does not see the injected
        // error.
        state->root = tmp.root().with_hooks(std::make_shared<FailingSync>(c.errnum));
        for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
                 {"/api/config/shared", R"({"network":{"hostname":"new"}})"},
                 {"/api/config", R"({"general":{"hostname":"new"}})"}}) {
            const Response r = route(Method::Post, path, body);
            EXPECT_EQ(r.status, 503) << path;
            EXPECT_EQ(brovand_api::test::body_of(r), c.body) << path;
            EXPECT_EQ(config_text(), "[general]\nhostname = \"old\"\n");
        }
    }
}

TEST_F(ConfigRoutes, PostConfigMasksSecretsInTheAnswerOnly) {
    // The mqtt password is not part of the patch, yet it has to be masked, because the answer
    // carries the whole merged document and not just the changes.
    tmp.write("/data/brovand.toml", "[mqtt]\npassword = \"mq\"\n[pool]\npassword = \"old\"\n");
    const Response r = route(Method::Post, "/api/config",
                             R"({"pool":{"password":"p1","failover1":{"password":"p2","worker":"w"}},)"
                             R"("webhook":{"url":"https://hooks.example/x","telegram_bot_token":"t"}})");
    ASSERT_EQ(r.status, 200) << r.body;
    const nlohmann::json body = brovand_api::test::body_of(r);
    EXPECT_EQ(body.at("message"), "Configuration updated. Restart required to apply.");
    EXPECT_EQ(body.at("config_path"), "/data/brovand.toml");
    const nlohmann::json& config = body.at("config");
    EXPECT_EQ(config.at("mqtt").at("password"), "<redacted>");
    EXPECT_EQ(config.at("pool").at("password"), "<redacted>");
    EXPECT_EQ(config.at("pool").at("failover1").at("password"), "<redacted>");
    // The worker next to a masked password stays readable, so masking does not blank the table
    // around it.
    EXPECT_EQ(config.at("pool").at("failover1").at("worker"), "w");
    EXPECT_EQ(config.at("webhook").at("url"), "<redacted>");
    EXPECT_EQ(config.at("webhook").at("telegram_bot_token"), "<redacted>");
    // The masking must not find its way into the saved data. The file is read back to see the real
    // values, including the untouched mqtt password and the new one that replaced "old".
    const nlohmann::json file = saved();
    EXPECT_EQ(file.at("pool").at("password"), "p1");
    EXPECT_EQ(file.at("pool").at("failover1").at("password"), "p2");
    EXPECT_EQ(file.at("mqtt").at("password"), "mq");
}

// The answer is put together from the running state: settings, operating mode and the runtime's
// version. It therefore shows port 8081 and "hacker" although the file says 9999 and "home".
TEST_F(ConfigRoutes, GetConfigShowsTheRunningServer) {
    state->settings.http_bind = "127.0.0.1";
    state->settings.http_port = 8081;
    state->settings.websocket_tickets = true;
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Hacker);
    MinerState runtime;
    runtime.version = "1.2.3";
    set_runtime(runtime);
    // A saved but unapplied change does not show.
    tmp.write("/data/brovand.toml", "[api]\nhttp_port = 9999\n[mode]\nactive = \"home\"\n");
    const Response r = route(Method::Get, "/api/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "application/json");
    // The text is compared as a whole, which fixes the order of the keys as well. The cgminer port
    // is not set by this test and shows its default.
    EXPECT_EQ(r.body,
              R"({"api":{"auth_enabled":false,"cgminer_port":4028,"http_bind":"127.0.0.1","http_port":8081,)"
              R"("websocket_enabled":true,"websocket_tickets":true},"firmware_version":"1.2.3","mode":{"active":"hacker"}})");
    // An empty object is enough to turn auth_enabled on, so what counts here is that the file is
    // there.
    tmp.write("/data/brova/auth.json", "{}");
    EXPECT_EQ(brovand_api::test::body_of(route(Method::Get, "/api/config")).at("api").at("auth_enabled"), true);
}

TEST_F(SharedConfigView, WithNothingConfigured) {
    state->hardware_info->info.reset();
    MinerState runtime;
    // The view falls back to the runtime's pool when no file names one. The blanks around the URL
    // are trimmed and the user information is left out, while the port is also given on its own.
    runtime.pool.url = " stratum+tcp://user:pw@rt.example:3333 ";
    set_runtime(runtime);
    const Response r = route(Method::Get, "/api/config/shared");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "application/json");
    // The GET answer keeps the view's own member order, starting with schema, unlike the answer to
    // a patch, where the keys are sorted. Unknown values are written as null and not left out.
    EXPECT_EQ(r.body,
              R"({"schema":1,"family":"antminer","deviceModel":"Antminer","boardTarget":"antminer-zynq-am1",)"
              R"("boardVersion":"am1-s9","network":{"hostname":"brovaos","ipv4":null,"ssid":null},)"
              R"("primaryPool":{"url":"stratum+tcp://rt.example:3333","port":3333,"worker":"","passwordSet":false,)"
              R"("protocol":"sv1","enabled":true},"fallbackPool":null,)"
              R"("mining":{"enabled":false,"frequencyMhz":null,"voltageMv":null,"overclockEnabled":null},)"
              R"("thermal":{"targetTempC":null,"manualFanSpeedPct":null},)"
              R"("auth":{"passwordSet":false,"metricsRequireAuth":true,"allowUnsignedOta":false,"sessionAuth":true}})");
    // The address is looked up with a single command and exactly these arguments. No output was
    // queued for it, and the view then reports ipv4 as null.
    ASSERT_EQ(runner->calls().size(), 1U);
    EXPECT_EQ(runner->calls()[0].argv(), (std::vector<std::string>{"ip", "-4", "addr", "show", "eth0"}));
}

TEST_F(SharedConfigView, ReadsTheDocumentsValues) {
    struct Case {
        std::string name;
        std::string toml;
        // JSON pointer into the GET answer and the value expected there.
        std::vector<std::pair<std::string, nlohmann::json>> expect;
    };
    // The blanks and the newline are there to be trimmed from the system's hostname. The
    // document's own " rig " is expected back with its blanks.
    tmp.write("/etc/hostname", "  etc-host \n");
    // The view reports what fits its types and does not apply the limits for writing: a voltage of
    // 1300 is shown, though a patch would refuse it. 70000 does not fit 16 bits, 300 does not fit
    // 8, and the voltage 1300.0 is a float, so each reads as null. When [pool] has no url the
    // failover entry supplies the worker too, not just the address, and a password of blanks
    // counts as none.
    const std::vector<Case> cases = {
        {"empty hostname falls back to /etc/hostname", "[general]\nhostname = \"\"\n",
         {{"/network/hostname", "etc-host"}}},
        {"the document's hostname as written", "[general]\nhostname = \" rig \"\n", {{"/network/hostname", " rig "}}},
        {"failover entry when [pool] has no url",
         "[pool]\nworker = \"ignored\"\npassword = \"  \"\n[pool.failover1]\nurl = \" stratum+tcp://b.example:25 \"\n"
         "worker = \"fw\"\nprotocol = \"sv2\"\n",
         {{"/primaryPool/url", "stratum+tcp://b.example:25"},
          {"/primaryPool/port", 25},
          {"/primaryPool/worker", "fw"},
          {"/primaryPool/protocol", "sv2"},
          {"/primaryPool/passwordSet", false}}},
        // The display form drops the user information and keeps the path.
        {"URL without a port", "[pool]\nurl = \"stratum+tcp://u:p@a.example/path\"\npassword = \"x\"\n",
         {{"/primaryPool/url", "stratum+tcp://a.example/path"}, {"/primaryPool/port", nullptr},
          {"/primaryPool/passwordSet", true}, {"/primaryPool/protocol", "sv1"}}},
        {"mining.enabled must be a boolean", "[mining]\nenabled = \"true\"\n", {{"/mining/enabled", false}}},
        {"mining.enabled as stored", "[mining]\nenabled = true\n", {{"/mining/enabled", true}}},
        {"numbers in range", "[mining]\nfrequency_mhz = 650\nvoltage_mv = 1300\n[thermal]\ntarget_temp_c = 75\n",
         {{"/mining/frequencyMhz", 650.0}, {"/mining/voltageMv", 1300}, {"/thermal/targetTempC", 75}}},
        {"numbers out of range or of another kind",
         "[mining]\nfrequency_mhz = \"650\"\nvoltage_mv = 70000\n[thermal]\ntarget_temp_c = 300\n",
         {{"/mining/frequencyMhz", nullptr}, {"/mining/voltageMv", nullptr}, {"/thermal/targetTempC", nullptr}}},
        {"negative and float voltages", "[mining]\nvoltage_mv = -5\nfrequency_mhz = 649.4\n",
         {{"/mining/voltageMv", nullptr}, {"/mining/frequencyMhz", 649.4}}},
        {"float voltage", "[mining]\nvoltage_mv = 1300.0\n", {{"/mining/voltageMv", nullptr}}},
        {"an unparsable file reads as empty", "[mining\n",
         {{"/network/hostname", "etc-host"}, {"/primaryPool/url", ""}, {"/mining/voltageMv", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write("/data/brovand.toml", c.toml);
        const Response r = route(Method::Get, "/api/config/shared");
        ASSERT_EQ(r.status, 200);
        const nlohmann::json view = brovand_api::test::body_of(r);
        for (const auto& [pointer, value] : c.expect) {
            // at() throws for a member that is missing, so the rows that expect null also require
            // the member to be present.
            EXPECT_EQ(view.at(nlohmann::json::json_pointer(pointer)), value) << pointer << " in " << r.body;
        }
    }
}

TEST_F(SharedConfigView, IdentityRuntimeAndAuth) {
    struct Case {
        std::string control_board;
        std::string chip_type;
        std::string model;
        std::string target;
        std::string version;
    };
    // The board names are matched by case: "AML A113D" is recognised, but "aml lower" falls back
    // to the am1 target and version. The chip type is more lenient, as " bm1398 " is found despite
    // its blanks and small letters. An unknown chip leaves the bare family name as the model.
    const std::vector<Case> cases = {
        {"AML A113D", "BM1366", "Antminer S19 XP", "antminer-amlogic", "AML A113D"},
        {"Zynq am2-s17", " bm1398 ", "Antminer S19 Pro", "antminer-zynq-am2", "Zynq am2-s17"},
        {"aml lower", "BM1370", "Antminer S21 Pro", "antminer-zynq-am1", "am1-s9"},
        {"xil", "BM1489", "Antminer", "antminer-zynq-am1", "am1-s9"},
    };
    // An empty document keeps stored settings out of the result, so what the view shows comes from
    // the identity, the runtime and the state.
    const rest::TomlValue empty = rest::toml_table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control_board);
        HardwareInfo info;
        info.control_board = c.control_board;
        info.chip_type = c.chip_type;
        MinerState runtime;
        const rest::SharedConfigView view = rest::build_shared_config_view(*state, empty, runtime, info);
        EXPECT_EQ(view.device_model, c.model);
        EXPECT_EQ(view.board_target, c.target);
        EXPECT_EQ(view.board_version, c.version);
    }

    // Runtime fallbacks for the mining switch; the flag of the running API;
    // the owner password's presence; eth0's address.
    runner->push_output("ip", 0,
                        "2: eth0: <BROADCAST,MULTICAST,UP> mtu 1500\n    inet 192.0.2.7/24 brd 192.0.2.255 scope global eth0\n");
    state->settings.metrics_require_auth = false;
    tmp.write("/data/brova/auth.json", "{}");
    MinerState hashing;
    // The status counts as mining in spite of the blanks around it.
    hashing.pool.status = " Mining ";
    rest::SharedConfigView view = rest::build_shared_config_view(*state, empty, hashing, HardwareInfo{});
    EXPECT_TRUE(view.mining.enabled);
    EXPECT_EQ(view.network.ipv4, "192.0.2.7");
    EXPECT_FALSE(view.auth.metrics_require_auth);
    EXPECT_TRUE(view.auth.password_set);
    MinerState busy;
    // Here no status is set, and a hash rate of 0.5 is enough to report mining as enabled.
    busy.hashrate_ghs = 0.5;
    EXPECT_TRUE(rest::build_shared_config_view(*state, empty, busy, HardwareInfo{}).mining.enabled);
}

// Sends the request through the real router, because the other tests call handlers directly and
// compare parsed JSON, where the order of the keys does not show.
TEST_F(ConfigRoutes, RouterWritesTheNormalisedWireBody) {
    const rest::Router router = rest::build_router();
    http::Request request = brovand_api::test::route_request(Method::Post, "/api/config/shared", R"({"fallbackPool":{}})");
    rest::Router::Match match = router.match(Method::Post, "/api/config/shared");
    // Asserted before the match is moved into the dispatch, which needs a matched route.
    ASSERT_EQ(match.outcome, rest::Router::Outcome::Matched);
    auto done = brovand_common::sim::run_until(io, *clock, router.dispatch(std::move(match), std::move(request), state));
    // Both layers of the result have to hold a value before it is unwrapped twice below. The
    // response stays inside done, and r only refers to it.
    ASSERT_TRUE(done && *done);
    const Response& r = **done;
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type(), "application/json");
    // On the wire error comes first, then code, then suggestion. Sorted keys would put code first,
    // so this text differs from a plain dump of the same object.
    EXPECT_EQ(r.body,
              R"({"error":"fallbackPool is not supported on BROVA_OS yet","code":"config_validation",)"
              R"("suggestion":"Check the submitted config fields and retry with supported values."})");
}

}  // namespace
