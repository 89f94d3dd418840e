#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand/solar/providers.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/run_until.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using brovand::config::SolarConfig;
using brovand_common::sim::LoopbackHttpServer;
using brovand_common::sim::LoopbackReply;
using nlohmann::json;
namespace solar = brovand::solar;

namespace {

SolarConfig config(std::string brand, std::string endpoint, std::string key = "") {
    SolarConfig c;
    c.inverterBrand = std::move(brand);
    c.apiEndpoint = std::move(endpoint);
    c.apiKey = brovand_common::SecretString(std::move(key));
    return c;
}

solar::PollOptions fast() {
    solar::PollOptions o;
    o.http_timeout = 1000ms;
    o.now_unix_ms = 1'700'000'000'000;
    return o;
}

LoopbackReply ok(std::string body) { return LoopbackReply{200, std::move(body), {}, {}}; }

}  // namespace

TEST(SolarMetrics, FlattenUnwrapsValueAndIndexesArrays) {
    solar::MetricMap m;
    solar::flatten_json_metrics(
        "", json::parse(R"({"site":{"load":{"power":412.5}},"soc":{"value":87},"a":[1,"x",{"b":true,"c":2}]})"), m);
    solar::MetricMap want{{"a/0", 1}, {"a/2/c", 2}, {"site/load/power", 412.5}, {"soc", 87}};
    EXPECT_EQ(m, want);
}

TEST(SolarMetrics, AliasesMatchNormalizedSubstringsSmallestKeyFirst) {
    EXPECT_EQ(solar::normalize_metric_key("Sample-Age_Ms"), "sampleagems");
    solar::MetricMap m{{"batterySocPercent", 80}, {"site/grid/power/total", 5}, {"zgrid/power", 6}};
    auto soc = solar::find_metric(m, {"soc"});
    ASSERT_TRUE(soc);
    EXPECT_EQ(soc->second, "batterySocPercent");
    auto grid = solar::find_metric(m, {"grid/power"});
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->second, "site/grid/power/total");
    EXPECT_FALSE(solar::find_metric(m, {"nothing"}));
    // One entry found by two keys counts once.
    auto sum = solar::sum_metrics(m, {"grid/power", "site/grid", "zgrid"});
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->first, 11);
    EXPECT_EQ(sum->second, (std::vector<std::string>{"site/grid/power/total", "zgrid/power"}));
}

// A sample time a little ahead of the unit's clock (two NTP clocks) is taken
// as now; further ahead it stays as stale as its value, since it could not
// age while a frozen provider kept serving it.
TEST(SolarMetrics, SampleAgeBoundaries) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        double value;
        std::optional<std::uint64_t> age;
    };
    for (const Case& c : {Case{1'000'000'000'000.0, 1'000'000'000'000ULL}, Case{1'000'000'000'001.0, 699'999'999'999ULL},
                          Case{1'699'999'999'000.0, 1000}, Case{1'700'000'000'250.0, 0},
                          Case{1'700'000'005'000.0, 0}, Case{1'700'000'005'001.0, 1'700'000'005'001ULL},
                          Case{1'800'000'000'000.0, 1'800'000'000'000ULL},
                          Case{12.4, 12}, Case{-5, std::nullopt}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(solar::metric_sample_age_ms({{"sampleAgeMs", c.value}}, {"sample_age_ms"}, now), c.age);
    }
}

TEST(SolarMetrics, MqttHostPortAndEndpointKinds) {
    EXPECT_EQ(solar::parse_mqtt_host_port("mqtt://gx.local/x"), (std::pair<std::string, std::uint16_t>{"gx.local", 1883}));
    EXPECT_EQ(solar::parse_mqtt_host_port("gx:+1884"), (std::pair<std::string, std::uint16_t>{"gx", 1884}));
    EXPECT_EQ(solar::parse_mqtt_host_port(":1883").error(), "Victron MQTT endpoint must include a hostname");
    EXPECT_EQ(solar::parse_mqtt_host_port("gx:65536").error(), "Invalid MQTT port: 65536");
    EXPECT_EQ(solar::parse_mqtt_host_port("gx:x1").error(), "Invalid MQTT port: x1");
    EXPECT_EQ(brovand_api::rest::classify_provider_endpoint("ecoflow", "wss://x"), "ecoflow-mqtt-bridge");
    EXPECT_EQ(brovand_api::rest::classify_provider_endpoint("ecoflow", "ftp://x"), "ecoflow-unsupported");
    EXPECT_EQ(brovand_api::rest::classify_provider_endpoint("victron", "https://x"), "http-json");
    EXPECT_EQ(brovand_api::rest::classify_provider_endpoint("victron", "gx:1883"), "mqtt");
    EXPECT_EQ(brovand_api::rest::classify_provider_endpoint("sma", "http://x"), "staged");
}

TEST(SolarPoll, ManualAndConfigurationFaults) {
    SolarConfig c = config("  manual ", "");
    c.manualProductionWatts = 0;
    c.manualSiteLoadWatts = 0;
    auto s = solar::poll_provider_blocking(c, 1200);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->site_load_watts, 1200u);
    EXPECT_EQ(s->net_grid_watts, 1200);
    EXPECT_EQ(s->source, "manual");
    EXPECT_EQ(s->sample_age_ms, 0u);
    EXPECT_FALSE(s->stale);

    EXPECT_EQ(solar::poll_provider_blocking(config("tesla", "  "), 0).error(), "tesla endpoint is empty");
    EXPECT_EQ(solar::poll_provider_blocking(config("sma", "http://x"), 0).error(),
              "Unknown solar provider. Use manual, victron, bridge, ecoflow, enphase, solaredge, or tesla.");
    EXPECT_EQ(solar::poll_provider_blocking(config("tesla", "gateway.local"), 0).error(),
              "Tesla local backend requires an http:// or https:// gateway endpoint");
}

TEST(SolarPoll, ApiKeyUrlQuery) {
    EXPECT_EQ(solar::append_api_key_query("https://h/site/1/currentPowerFlow", "abc"),
              "https://h/site/1/currentPowerFlow?api_key=abc");
    EXPECT_EQ(solar::append_api_key_query("https://h/x?a=1", "abc"), "https://h/x?a=1&api_key=abc");
    EXPECT_EQ(solar::append_api_key_query("https://h/x?api_key=z", "abc"), "https://h/x?api_key=z");
    EXPECT_EQ(solar::append_api_key_query("https://h/x", " "), "https://h/x");
}

TEST(SimSolarProviders, BridgeFloorsSiteLoadAndKeepsRawGrid) {
    LoopbackHttpServer server;
    server.route("/solar", ok(R"({"productionWatts":3000,"consumptionWatts":1800,"batterySocPercent":55,"sampleAgeMs":90000})"));
    SolarConfig c = config("bridge", server.base_url() + "/solar", "tok");
    c.baseLoadWatts = 500;
    c.providerMaxSampleAgeMs = 60000;
    auto s = solar::poll_provider_blocking(c, 1500, fast());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->production_watts, 3000u);
    EXPECT_EQ(s->site_load_watts, 2000u);
    EXPECT_EQ(s->net_grid_watts, -1200);
    EXPECT_EQ(s->battery_soc_pct, 55.0f);
    EXPECT_EQ(s->sample_age_ms, 90000u);
    EXPECT_TRUE(s->stale);
    EXPECT_EQ(s->source, "http-json");
    EXPECT_EQ(s->detail,
              "Bridge http-json provider connected. Fields matched: productionWatts, consumptionWatts, "
              "batterySocPercent, using productionWatts as normalized production.");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
    EXPECT_EQ(req.header("X-Api-Key"), "tok");
    EXPECT_FALSE(req.header("Cookie"));

    c.providerMaxSampleAgeMs = 0;
    auto fresh = solar::poll_provider_blocking(c, 1500, fast());
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->stale);
}

TEST(SimSolarProviders, EcoflowShapes) {
    LoopbackHttpServer server;
    server.route("/contract", ok(R"({"productionWatts":100,"netGridWatts":-50})"));
    server.route("/site", ok(R"({"pvWatts":2000,"homeLoadWatts":900,"batteryPercent":70,"timestampMs":1699999990000})"));
    server.route("/power", ok(R"({"solarInputWatts":800,"outputWatts":1200,"telemetryTimestampMs":1699999999000})"));
    server.route("/none", ok(R"({"foo":1})"));
    struct Case {
        const char* path;
        const char* shape;
        std::uint32_t production;
        std::int64_t grid;
        std::optional<std::uint64_t> age;
    };
    for (const Case& k : {Case{"/contract", "bridge-contract", 100, -50, std::nullopt},
                          Case{"/site", "site-summary", 2000, -1100, 10000},
                          Case{"/power", "power-summary", 800, 400, 1000}}) {
        SCOPED_TRACE(k.path);
        SolarConfig c = config("ecoflow", server.base_url() + k.path);
        c.baseLoadWatts = 0;
        auto s = solar::poll_provider_blocking(c, 0, fast());
        ASSERT_TRUE(s) << s.error();
        EXPECT_NE(s->detail.find(std::string("shape '") + k.shape + "'"), std::string::npos) << s->detail;
        EXPECT_EQ(s->production_watts, k.production);
        EXPECT_EQ(s->net_grid_watts, k.grid);
        EXPECT_EQ(s->sample_age_ms, k.age);
        EXPECT_EQ(s->source, "ecoflow-http-bridge");
    }
    auto none = solar::poll_provider_blocking(config("ecoflow", server.base_url() + "/none"), 0, fast());
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("EcoFlow provider did not match any supported normalized HTTP payload shape."));
}

TEST(SimSolarProviders, VictronJsonSumsPhases) {
    LoopbackHttpServer server;
    server.route("/v", ok(R"({"/Ac/Grid/L1/Power":400,"/Ac/Grid/L2/Power":-100,"/Dc/Pv/Power":1500,"/Dc/Battery/Soc":{"value":64}})"));
    SolarConfig c = config("victron", server.base_url() + "/v");
    c.baseLoadWatts = 500;
    auto s = solar::poll_provider_blocking(c, 1000, fast());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->net_grid_watts, 300);
    EXPECT_EQ(s->production_watts, 1500u);
    EXPECT_EQ(s->site_load_watts, 1500u);
    EXPECT_EQ(s->battery_soc_pct, 64.0f);
    EXPECT_EQ(s->detail,
              "Victron http-json provider connected. Fields matched: /Dc/Pv/Power, /Ac/Grid/L1/Power, "
              "/Ac/Grid/L2/Power, /Dc/Battery/Soc.");
}

TEST(SimSolarProviders, EnphaseProductionAndSecurityControl) {
    const char* production = R"({"production":[{"type":"inverters","activeCount":10,"wNow":2100},
        {"type":"eim","measurementType":"production","activeCount":1,"wNow":2500}],
        "consumption":[{"measurementType":"total-consumption","activeCount":1,"wNow":1800},
                       {"measurementType":"net-consumption","activeCount":1,"wNow":-700}]})";
    struct Case {
        LoopbackReply secctrl;
        std::optional<float> soc;
        bool fails;
    };
    for (const Case& k : {Case{ok(R"({"agg_soc":76})"), 76.0f, false}, Case{LoopbackReply{401, "", {}, {}}, std::nullopt, false},
                          Case{LoopbackReply{404, "", {}, {}}, std::nullopt, false},
                          Case{LoopbackReply{500, "", {}, {}}, std::nullopt, true}}) {
        SCOPED_TRACE(k.secctrl.status);
        LoopbackHttpServer server(true);
        server.route("/production.json", ok(production));
        server.route("/ivp/ensemble/secctrl", k.secctrl);
        auto s = solar::poll_provider_blocking(config("enphase", server.base_url() + "/", "tok"), 0, fast());
        if (k.fails) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), "Enphase local HTTP endpoint returned status 500 Internal Server Error");
            continue;
        }
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->production_watts, 2500u);
        EXPECT_EQ(s->site_load_watts, 1800u);
        EXPECT_EQ(s->net_grid_watts, -700);
        EXPECT_EQ(s->battery_soc_pct, k.soc);
        EXPECT_EQ(server.requests().at(0).target, "/production.json?details=1");
    }
}

TEST(SimSolarProviders, SolarEdgeKwAndKeyOnlyInQuery) {
    LoopbackHttpServer server;
    server.route("/site/1/currentPowerFlow",
                 ok(R"({"siteCurrentPowerFlow":{"unit":"kW","PV":{"currentPower":2.5},"LOAD":{"currentPower":1.0},
                    "GRID":{"currentPower":1.5},"connections":[{"from":"PV","to":"GRID"}]}})"));
    server.route("/site/1/overview", LoopbackReply{500, "", {}, {}});
    auto s = solar::poll_provider_blocking(config("solaredge", server.base_url() + "/site/1/", "abc"), 0, fast());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->production_watts, 2500u);
    EXPECT_EQ(s->site_load_watts, 1000u);
    EXPECT_EQ(s->net_grid_watts, -1500);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/site/1/currentPowerFlow?api_key=abc");
    EXPECT_EQ(reqs[1].target, "/site/1/overview?api_key=abc");
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_FALSE(reqs[0].header("X-Api-Key"));
}

TEST(SimSolarProviders, SolarEdgeVerifiesCertificatesAndKeepsKeyOutOfErrors) {
    LoopbackHttpServer server(true);
    server.route("/currentPowerFlow", ok("{}"));
    const std::string key = "secretkey123";
    auto s = solar::poll_provider_blocking(config("solaredge", server.base_url(), key), 0, fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().find(key), std::string::npos) << s.error();
    EXPECT_TRUE(server.requests().empty());

    LoopbackHttpServer slow;
    slow.route("/currentPowerFlow", LoopbackReply{200, "{}", {}, 400ms});
    solar::PollOptions o = fast();
    o.http_timeout = 100ms;
    auto timed_out = solar::poll_provider_blocking(config("solaredge", slow.base_url(), key), 0, o);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().find(key), std::string::npos) << timed_out.error();
}

TEST(SimSolarProviders, TeslaAggregatesSoeAndAuthCookie) {
    LoopbackHttpServer server(true);
    server.route("/api/meters/aggregates",
                 ok(R"({"solar":{"instant_power":3200.4},"load":{"instant_power":1500},"site":{"instant_power":-1700.5}})"));
    server.route("/api/system_status/soe", ok(R"({"percentage":81.5})"));
    auto s = solar::poll_provider_blocking(config("tesla", server.base_url() + "/", "tok"), 0, fast());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->production_watts, 3200u);
    EXPECT_EQ(s->net_grid_watts, -1701);
    EXPECT_EQ(s->battery_soc_pct, 81.5f);
    EXPECT_EQ(s->detail, "Tesla local provider connected via Powerwall/Gateway API.");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.header("Cookie"), "AuthCookie=tok");
    EXPECT_EQ(req.header("Authorization"), "Bearer tok");
}

TEST(SimSolarProviders, CookieKeyAndRejectedAuth) {
    LoopbackHttpServer server;
    server.route("/b", LoopbackReply{401, "", {}, {}});
    auto s = solar::poll_provider_blocking(config("bridge", server.base_url() + "/b", "session=xyz"), 0, fast());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "Bridge HTTP endpoint rejected the request with status 401 Unauthorized. Authentication is missing or "
              "invalid.");
    auto req = server.requests().at(0);
    EXPECT_EQ(req.header("Cookie"), "session=xyz");
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_FALSE(req.header("X-Api-Key"));
}

TEST(SimSolarProviders, AsyncPollRunsOnTheBlockingPool) {
    LoopbackHttpServer server;
    server.route("/b", ok(R"({"productionWatts":1000,"netGridWatts":200})"));
    boost::asio::io_context io;
    SolarConfig c = config("bridge", server.base_url() + "/b");
    c.baseLoadWatts = 0;
    auto done = brovand_common::sim::run_until(io, solar::poll_provider(c, 0, fast()));
    ASSERT_TRUE(done && *done);
    const auto& sample = **done;
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->production_watts, 1000u);
    EXPECT_EQ(sample->site_load_watts, 1200u);
    EXPECT_EQ(sample->net_grid_watts, 200);
}
