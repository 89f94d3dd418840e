// The solar provider layer: the HTTP fetch against a loopback peer, the
// metric map, the vendor readers, the MQTT links against a real mosquitto
// broker on loopback, and POST /api/solar/test through the whole router.
#include "route_call_fixture.hpp"

#include <brovand_api/live_power.hpp>
#include <brovand_api/routes/energy/solar_providers.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api/routes/energy/solar_test.hpp>
#include <brovand_common/sim/loopback_http.hpp>
#include <brovand_common/sim/mosquitto_broker.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sync/watch.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using brovand_api::http::Response;
using brovand_common::sim::LoopbackHttpServer;
using brovand_common::sim::LoopbackReply;
using nlohmann::json;
namespace rest = brovand_api::rest;

// Builds one canned answer for the loopback peer. With no delay given it is zero, so a route
// answers at once; only the timeout case below passes one.
LoopbackReply reply(std::uint16_t status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::chrono::milliseconds delay = {}) {
    return LoopbackReply{status, std::move(body), std::move(headers), delay};
}

// Drives one coroutine to its end on an io_context of its own, so nothing queued by one call can
// leak into the next. The result comes in two layers, both checked before the value is moved out:
// whether the run finished, and whether the task ended with a value. EXPECT is used because the
// fatal ASSERT forms only compile in functions that return void.
template <class T>
T run(brovand_common::runtime::Task<T> task) {
    boost::asio::io_context io;
    auto done = brovand_common::sim::run_until(io, std::move(task));
    EXPECT_TRUE(done && *done);
    return std::move(**done);
}

// Runs the real HTTP client to completion and hands back its JSON or its error text. Tests that
// care about timeouts pass their own options; the others take the defaults.
std::expected<json, std::string> fetch(rest::ProviderFetch f, rest::ProviderLinkOptions o = {}) {
    return run(rest::http_get_json(std::move(f), std::move(o)));
}

// ---- HTTP fetch ------------------------------------------------------------------

TEST(SolarProviderFetch, CredentialHeadersFollowTheKey) {
    // One peer serves every case and keeps its request log between them, which is why the checks
    // below compare counts with a value taken just before each call.
    LoopbackHttpServer peer;
    peer.route("/doc", reply(200, R"({"a":1})"));
    struct Case {
        const char* key;
        bool cookie;
        std::optional<std::string> authorization;
        std::optional<std::string> api_key;
        std::optional<std::string> cookie_header;
    };
    // The key is trimmed first, so "  k3y  " travels as k3y in both the bearer and x-api-key
    // headers, and cookie mode adds AuthCookie=k3y beside them. A key that already holds
    // name=value pairs is sent as the Cookie header alone in cookie mode. A blank key sends no
    // credentials, and neither does a pair list broken by a newline, yet both of those requests
    // still go out and succeed.
    const std::vector<Case> cases{
        {"  k3y  ", false, "Bearer k3y", "k3y", std::nullopt},
        {"  k3y  ", true, "Bearer k3y", "k3y", "AuthCookie=k3y"},
        {" sid=1; tok=2 ", true, std::nullopt, std::nullopt, "sid=1; tok=2"},
        {"   ", true, std::nullopt, std::nullopt, std::nullopt},
        {"a=1\nb=2", true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::size_t before = peer.requests().size();
        auto got = fetch({.url = peer.base_url() + "/doc", .key = c.key, .label = "Bridge", .send_key_as_cookie = c.cookie});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ((*got)["a"], 1);
        // Kept in a named local because req refers to its last element, and that storage has to
        // live until the header checks are done.
        const std::vector<brovand_common::sim::LoopbackRequest> seen = peer.requests();
        // Exactly one more request than before shows that the fetch neither retried nor probed the
        // peer first.
        ASSERT_EQ(seen.size(), before + 1);
        const brovand_common::sim::LoopbackRequest& req = seen.back();
        EXPECT_EQ(req.header("authorization"), c.authorization);
        EXPECT_EQ(req.header("x-api-key"), c.api_key);
        EXPECT_EQ(req.header("cookie"), c.cookie_header);
    }
    // A key that cannot travel in a header stops the request unsent.
    const std::size_t before = peer.requests().size();
    // Outside cookie mode the newline leaves no usable header form, so the fetch fails instead of
    // going out without credentials. The error must carry the label but not echo the key, and the
    // unchanged count proves that nothing reached the peer.
    auto refused = fetch({.url = peer.base_url() + "/doc", .key = "ab\ncd", .label = "Bridge"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Bridge HTTP request failed: ")) << refused.error();
    EXPECT_EQ(refused.error().find("ab\ncd"), std::string::npos);
    EXPECT_EQ(peer.requests().size(), before);
}

// Covers each way a fetch can fail after the URL has been accepted: an unknown path, a refusal, a
// body that is not JSON, a redirect and a timeout. Only the start of each text is pinned where the
// rest comes from a library. Error texts can end up in front of users, so neither the target nor a
// secret in its query may appear in them.
TEST(SolarProviderFetch, FailureTextsStartWithTheLabelAndNeverNameTheUrl) {
    LoopbackHttpServer peer;
    peer.route("/forbidden?api_key=s3cret", reply(403, "{}"));
    peer.route("/html", reply(200, "<html>hi</html>", {{"Content-Type", "text/html"}}));
    // The redirect points at a route that exists, so a client that followed it would report the
    // HTML body as invalid JSON. Expecting the 302 itself proves that redirects are not followed.
    peer.route("/moved", reply(302, "", {{"Location", "/html"}}));
    // The 400 ms delay is well past the 150 ms timeout set below, so this request has to end as a
    // transport failure although the reply would have been a valid document.
    peer.route("/slow", reply(200, "{}", {}, 400ms));
    struct Case {
        std::string target;
        std::string starts;
    };
    // The peer answers 404 for /missing because no route was added for it. The 403 text differs
    // from the other status texts: it adds a hint about authentication.
    const std::vector<Case> cases{
        {"/missing", "Tesla local HTTP endpoint returned status 404 Not Found"},
        {"/forbidden?api_key=s3cret",
         "Tesla local HTTP endpoint rejected the request with status 403 Forbidden. Authentication is missing or invalid."},
        {"/html", "Tesla local HTTP response was not valid JSON: "},
        {"/moved", "Tesla local HTTP endpoint returned status 302 Found"},
        {"/slow", "Tesla local HTTP request failed: "},
    };
    rest::ProviderLinkOptions quick;
    quick.http_timeout = 150ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = fetch({.url = peer.base_url() + c.target, .key = "", .label = "Tesla local"}, quick);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with(c.starts)) << got.error();
        EXPECT_EQ(got.error().find(c.target), std::string::npos) << got.error();
        EXPECT_EQ(got.error().find("s3cret"), std::string::npos) << got.error();
    }
}

// Both calls use the same URL and the same TLS peer; apart from the label, only accept_self_signed
// differs. Left at its default, the certificate is refused and the failure is reported as a failed
// request, not as an HTTP status.
TEST(SolarProviderFetch, SelfSignedCertificatesOnlyWhenAccepted) {
    LoopbackHttpServer gateway(true);
    gateway.route("/api/meters/aggregates", reply(200, R"({"ok":true})"));
    const std::string url = "https://localhost:" + std::to_string(gateway.port()) + "/api/meters/aggregates";
    EXPECT_TRUE(fetch({.url = url, .key = "", .label = "Tesla local", .accept_self_signed = true}));
    auto refused = fetch({.url = url, .key = "", .label = "SolarEdge cloud"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("SolarEdge cloud HTTP request failed: ")) << refused.error();
}

// The separator depends on whether the URL already has a query: "?" without one, "&" with one. An
// api_key already present wins over the new key, and a blank key leaves the URL untouched.
// Trimming only decides whether the key is blank; the text is appended as given, as " K " shows.
TEST(SolarProviderUrl, ApiKeyParameter) {
    EXPECT_EQ(rest::append_api_key_param("https://x/site/1/overview", "K"), "https://x/site/1/overview?api_key=K");
    EXPECT_EQ(rest::append_api_key_param("https://x/a?b=1", " K "), "https://x/a?b=1&api_key= K ");
    EXPECT_EQ(rest::append_api_key_param("https://x/a?api_key=old", "K"), "https://x/a?api_key=old");
    EXPECT_EQ(rest::append_api_key_param("https://x/a", "  "), "https://x/a");
}

// ---- metric maps ----------------------------------------------------------------------

TEST(SolarMetricMap, FlatteningAndLookups) {
    rest::MetricMap m;
    // Object keys and array indexes are joined with slashes, so soc:[55,60] gives soc/0 and soc/1.
    // Strings produce no entry, which is why name is absent from the result.
    rest::flatten_metrics("", json::parse(R"({"site":{"load":{"power":800}},"soc":[55,60],"name":"gw"})"), m);
    EXPECT_EQ(m, (rest::MetricMap{{"site/load/power", 800.0}, {"soc/0", 55.0}, {"soc/1", 60.0}}));
    rest::MetricMap v;
    // An object with a numeric value member is stored twice, under the plain name and under
    // name/value. Lookups by topic path therefore work whether the source sends a bare number or
    // wraps it.
    rest::flatten_metrics("Ac/Grid/L1/Power", json::parse(R"({"value":5,"unit":"W"})"), v);
    EXPECT_EQ(v, (rest::MetricMap{{"Ac/Grid/L1/Power", 5.0}, {"Ac/Grid/L1/Power/value", 5.0}}));
    rest::MetricMap bare;
    // A bare number with no prefix has no name to be stored under, so it is dropped.
    rest::flatten_metrics("", json(7), bare);
    EXPECT_TRUE(bare.empty());

    // Letters are lowered and slashes kept, while underscores, dashes, dots, spaces and non-ASCII
    // characters vanish. Both sides of a lookup need the same treatment, which is how timestampMs
    // and timestamp_ms come to mean the same metric below.
    EXPECT_EQ(rest::normalize_metric_key("/Ac/Grid_L1-Power.x é"), "/ac/gridl1powerx");
    const rest::MetricMap map{{"solarProductionWatts", 1.0}, {"Ac/Grid/L1/Power", 2.0}, {"x/Ac/Grid/L1/Power", 3.0},
                              {"a/soc", 4.0}, {"b/soc", 5.0}, {"timestamp_ms", 6.0}};
    // A longer name that ends in the wanted one counts as a hit: solarproductionwatts ends in
    // productionwatts.
    EXPECT_EQ(rest::find_metric(map, {"productionWatts"}), (std::pair<std::string, double>{"solarProductionWatts", 1.0}));
    EXPECT_EQ(rest::find_metric(map, {"timestampMs"}), rest::find_metric(map, {"timestamp_ms"}));
    // The leading slash is part of the wanted name. Ac/Grid/L1/Power has none and is passed over,
    // while x/Ac/Grid/L1/Power ends in the whole wanted text and is returned.
    EXPECT_EQ(rest::find_metric(map, {"/Ac/Grid/L1/Power"}), (std::pair<std::string, double>{"x/Ac/Grid/L1/Power", 3.0}));
    // Both a/soc and b/soc end in soc; the first by name is taken. In the next check the
    // candidates are tried in the order given, so a name without a match simply leads on to the
    // following one.
    EXPECT_EQ(rest::find_metric(map, {"soc"}), (std::pair<std::string, double>{"a/soc", 4.0}));
    EXPECT_EQ(rest::find_metric(map, {"nothing", "b/soc"}), (std::pair<std::string, double>{"b/soc", 5.0}));
    EXPECT_FALSE(rest::find_metric(map, {"nothing"}));

    // Two names that hit the same metric count it once.
    const auto sum = rest::sum_metric_group(map, {"a/soc", "soc", "b/soc"});
    ASSERT_TRUE(sum);
    // a/soc and soc both resolve to the metric a/soc, so the total is 4 + 5 = 9 and not 13, and
    // the list of matched names holds it once too.
    EXPECT_EQ(sum->first, 9.0);
    EXPECT_EQ(sum->second, (std::vector<std::string>{"a/soc", "b/soc"}));
    EXPECT_FALSE(rest::sum_metric_group(map, {"none"}));
}

// One field may carry either an age or a wall-clock time in milliseconds, and the size of the
// number decides which. Large values are taken as times and subtracted from NOW, small ones are
// ages already.
TEST(SolarMetricMap, SampleAgeFromAgesAndTimestamps) {
    constexpr std::uint64_t NOW = 1'700'000'001'000;
    struct Case {
        double value;
        std::optional<std::uint64_t> age;
    };
    // Exactly 1'000'000'000'000 still counts as an age; read as a time it would give
    // 700'000'001'000. 1'700'000'000'000 is a time, so the age is NOW minus it, 1000. A negative
    // number gives no age. The last value lies an hour after NOW, where a subtraction would go
    // below zero, and it comes back unchanged.
    const std::vector<Case> cases{
        {1500, 1500},
        {1'000'000'000'000.0, 1'000'000'000'000},
        {1'700'000'000'000.0, 1000},
        {-5, std::nullopt},
        {1'700'003'601'000.0, 1'700'003'601'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(rest::metric_sample_age_ms({{"timestampMs", c.value}}, {"timestamp_ms"}, NOW), c.age);
    }
    EXPECT_FALSE(rest::metric_sample_age_ms({{"x", 1}}, {"timestampMs"}, NOW));
}

// ---- vendor readers -----------------------------------------------------------------------

TEST(SolarVendorReaders, Tesla) {
    // Fractions are rounded to whole watts. Grid power keeps its sign, and negative means export:
    // 850 used minus 3120 produced is the -2270 expected below.
    const json aggregates = json::parse(
        R"({"solar":{"instant_power":3120.4},"load":{"instant_power":850},"site":{"instant_power":-2270.4}})");
    auto r = rest::read_tesla_gateway(aggregates, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->production_watts, 3120U);
    EXPECT_EQ(r->consumption_watts, 850U);
    EXPECT_EQ(r->net_grid_watts, -2270);
    EXPECT_EQ(r->matched_fields.size(), 3U);
    // The battery document is optional. Without it the reading still succeeds, and the message
    // says what was unavailable.
    EXPECT_EQ(r->message, "Tesla local provider connected, but battery SoC was unavailable from /api/system_status/soe.");
    r = rest::read_tesla_gateway(aggregates, json::parse(R"({"percentage":81.5})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->battery_soc_pct, 81.5f);
    EXPECT_EQ(r->matched_fields.back(), "percentage");
    // A number sent as a string is not converted and counts as missing, just like an absent site
    // object. Either way the error is the same text naming all three fields, so it does not tell
    // which one was at fault.
    for (const char* broken : {R"({"solar":{"instant_power":"3120"},"load":{"instant_power":1},"site":{"instant_power":1}})",
                               R"({"solar":{"instant_power":1},"load":{"instant_power":1}})"}) {
        SCOPED_TRACE(broken);
        EXPECT_EQ(rest::read_tesla_gateway(json::parse(broken), std::nullopt).error(),
                  "Tesla local API response is missing one or more required fields: solar.instant_power, "
                  "load.instant_power, site.instant_power");
    }
}

TEST(SolarVendorReaders, Enphase) {
    // The production entry reports no active devices, so the inverters entry with 12 active ones
    // supplies 3900 W in place of 4000. Net grid follows from total consumption: 2500 - 3900 =
    // -1400. The matched name stays production.wNow even though the inverters entry was used.
    auto r = rest::read_enphase_production(
        json::parse(R"({"production":[{"measurementType":"production","activeCount":0,"wNow":4000},)"
                    R"({"type":"inverters","activeCount":12,"wNow":3900}],)"
                    R"("consumption":[{"measurementType":"total-consumption","wNow":2500}]})"),
        std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->production_watts, 3900U);
    EXPECT_EQ(r->net_grid_watts, -1400);
    EXPECT_EQ(r->matched_fields, (std::vector<std::string>{"production.wNow", "consumption.total-consumption.wNow"}));

    // With only net consumption given, the load is derived the other way round: 3000 + (-1000) =
    // 2000. An entry without activeCount is usable. The battery level comes from storage here, yet
    // is listed under the same field name as one from the ensemble document.
    r = rest::read_enphase_production(
        json::parse(R"({"production":[{"measurementType":"production","wNow":3000}],)"
                    R"("consumption":[{"measurementType":"net-consumption","wNow":-1000}],"storage":[{"percentFull":85}]})"),
        std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->consumption_watts, 2000U);
    EXPECT_EQ(r->net_grid_watts, -1000);
    EXPECT_EQ(r->battery_soc_pct, 85.0f);
    EXPECT_EQ(r->matched_fields, (std::vector<std::string>{"production.wNow", "consumption.net-consumption.wNow",
                                                           "ensemble.agg_soc"}));
    EXPECT_EQ(r->message, "Enphase local provider connected via Envoy / IQ Gateway.");

    EXPECT_EQ(rest::read_enphase_production(json::parse(R"({"production":[]})"), std::nullopt).error(),
              "Enphase local response is missing solar production telemetry (production[].wNow or inverters[].wNow)");
    // Production and a battery level are not enough: without either kind of consumption the whole
    // reading is refused.
    EXPECT_EQ(rest::read_enphase_production(json::parse(R"({"production":[{"measurementType":"production","wNow":1}]})"),
                                            json::parse(R"({"agg_soc":50})"))
                  .error(),
              "Enphase local response is missing both total-consumption and net-consumption telemetry");
}

TEST(SolarVendorReaders, SolarEdgeDirectionAndUnits) {
    struct Case {
        const char* connections;
        std::int64_t net;
    };
    // GRID currentPower carries no sign, so the direction comes from connections, compared without
    // regard to case. The GRID to Load case proves that this wins over the balance, which would
    // give 1000 - 2500 = -1500. With no connections that balance is the result.
    const std::vector<Case> cases{
        {R"([{"from":"LOAD","to":"GRID"}])", -1500},
        {R"([{"from":"GRID","to":"Load"}])", 1500},
        {"[]", -1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connections);
        // Assembled as text so that each case can splice in its own connections array; the closing
        // braces are added after it.
        const json flow = json::parse(std::string(R"({"siteCurrentPowerFlow":{"unit":"kW","PV":{"currentPower":2.5},)"
                                                  R"("LOAD":{"currentPower":1.0},"GRID":{"currentPower":1.5},"connections":)") +
                                      c.connections + "}}");
        auto r = rest::read_solaredge_flow(flow, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->production_watts, 2500U);
        EXPECT_EQ(r->consumption_watts, 1000U);
        EXPECT_EQ(r->net_grid_watts, c.net);
        EXPECT_EQ(r->transport, "cloud-http");
        EXPECT_EQ(r->matched_fields.size(), 3U);
    }
    // Without PV in the flow document, production is taken from the overview. Its 1.8 is scaled by
    // the unit of the flow document, kW, which gives 1800 W.
    auto r = rest::read_solaredge_flow(json::parse(R"({"siteCurrentPowerFlow":{"unit":"kW","LOAD":{"currentPower":1}}})"),
                                       json::parse(R"({"overview":{"currentPower":{"power":1.8}}})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->production_watts, 1800U);
    EXPECT_EQ(rest::read_solaredge_flow(json::parse("{}"), std::nullopt).error(),
              "SolarEdge response is missing siteCurrentPowerFlow");
    EXPECT_EQ(rest::read_solaredge_flow(json::parse(R"({"siteCurrentPowerFlow":{"PV":{"currentPower":1}}})"), std::nullopt)
                  .error(),
              "SolarEdge response is missing LOAD currentPower");
}

TEST(SolarVendorReaders, Victron) {
    // Grid power is the sum of the phases, 400 + 100 = 500. No load metric is present, so
    // consumption is the sum of the two numeric arguments, 1000 + 500 = 1500, and not the balance
    // of 900 + 500 = 1400.
    auto r = rest::read_victron_metrics({{"/Ac/Grid/L1/Power", 400}, {"/Ac/Grid/L2/Power", 100}, {"/Dc/Pv/Power", 900}},
                                        1000, 500, "mqtt");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->production_watts, 900U);
    EXPECT_EQ(r->consumption_watts, 1500U);
    EXPECT_EQ(r->net_grid_watts, 500);
    EXPECT_EQ(r->message, "Victron mqtt provider connected. Fields matched: /Dc/Pv/Power, /Ac/Grid/L1/Power, "
                          "/Ac/Grid/L2/Power.");

    // Names from a nested document carry no leading slash.
    rest::MetricMap nested;
    rest::flatten_metrics("", json::parse(R"({"Ac":{"Grid":{"L1":{"Power":400}}},"Dc":{"Pv":{"Power":900},)"
                                          R"("Battery":{"Soc":64}}})"),
                          nested);
    // The 400 W on L1 is not picked up under its name without the slash, while solar and battery
    // are. Consumption is therefore 100 + 500 = 600, and net grid is worked out from it as 600 -
    // 900 = -300.
    r = rest::read_victron_metrics(nested, 100, 500, "http-json");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->production_watts, 900U);
    EXPECT_EQ(r->consumption_watts, 600U);
    EXPECT_EQ(r->net_grid_watts, -300);
    EXPECT_EQ(r->battery_soc_pct, 64.0f);

    // A grid metric alone does not make a reading; it takes production, load or battery data as
    // well.
    EXPECT_TRUE(rest::read_victron_metrics({{"/Ac/Grid/L1/Power", 400}}, 0, 0, "mqtt")
                    .error()
                    .starts_with("Victron provider connected but no recognizable production/load/battery metrics"));
}

TEST(SolarVendorReaders, EcoFlowShapes) {
    constexpr std::uint64_t NOW = 1'700'000'000'000;
    const auto& shapes = rest::ecoflow_payload_shapes();
    ASSERT_EQ(shapes.size(), 3U);
    // The balance gives 1200 + 300 = 1500, below the floor of 1000 + 600, so consumption is raised
    // to 1600. The net grid value stays as the payload reported it and is not recomputed from the
    // raised figure.
    auto r = rest::match_ecoflow_shape({{"productionWatts", 1200}, {"netGridWatts", 300}}, 1000, 600, shapes[0], NOW);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->consumption_watts, 1600U);
    EXPECT_EQ(r->net_grid_watts, 300);
    EXPECT_EQ(r->matched_fields, (std::vector<std::string>{"productionWatts", "netGridWatts"}));
    EXPECT_EQ(r->transport, "ecoflow-http-bridge");
    EXPECT_FALSE(r->sample_age_ms);

    // updatedAtMs is a time, so it is turned into an age of one hour, which counts as stale. The
    // next call gives sampleAgeMs directly, and 5000 is still fresh.
    r = rest::match_ecoflow_shape({{"pvWatts", 800}, {"homeLoadWatts", 500}, {"updatedAtMs", NOW - 3'600'000}}, 0, 0,
                                  shapes[1], NOW);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sample_age_ms, 3'600'000U);
    EXPECT_TRUE(r->stale);
    r = rest::match_ecoflow_shape({{"pvWatts", 800}, {"homeLoadWatts", 500}, {"sampleAgeMs", 5000}}, 0, 0, shapes[1], NOW);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sample_age_ms, 5000U);
    EXPECT_FALSE(r->stale);
    // A shape matches only as a whole. Without the load field there is no result, even though
    // production was found.
    EXPECT_FALSE(rest::match_ecoflow_shape({{"pvWatts", 800}}, 0, 0, shapes[1], NOW));
}

// ---- MQTT links -----------------------------------------------------------------------------

TEST(SolarMqttEndpoint, BrokerAddresses) {
    struct Case {
        const char* endpoint;
        std::expected<rest::BrokerAddress, std::string> want;
    };
    const std::vector<Case> cases{
        {" mqtt://mqtt://gx:1884/x", rest::BrokerAddress{"gx", 1884}},
        {"gx", rest::BrokerAddress{"gx", 1883}},
        {"gx:+80", rest::BrokerAddress{"gx", 80}},
        {"gx:1883:7", rest::BrokerAddress{"gx", 1883}},
        {"mqtts://gx:8883/x", std::unexpected(std::string("Invalid MQTT port: "))},
        {"gx::5", std::unexpected(std::string("Invalid MQTT port: "))},
        {"gx:99999", std::unexpected(std::string("Invalid MQTT port: 99999"))},
        {"gx: 1883", std::unexpected(std::string("Invalid MQTT port:  1883"))},
        {":1883", std::unexpected(std::string("Victron MQTT endpoint must include a hostname"))},
        {"", std::unexpected(std::string("Victron MQTT endpoint must include a hostname"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(rest::parse_mqtt_endpoint(c.endpoint), c.want);
    }
}

// A peer that takes the connection but never answers CONNECT: the first
// wait passes in silence, which is "no metrics", not a connection error.
TEST(SolarMqttSilentPeer, NoAnswerEndsTheProbeWithoutMetrics) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads it
    // back into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // accept is never called. The kernel completes the TCP handshake from the listen backlog, so
    // the client sees an open connection on which nobody speaks.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    rest::ProviderLinkOptions o;
    // The window is ten times the single wait, so it is the 200 ms of silence that ends the probe
    // early, not the end of the window.
    o.mqtt_window = 2000ms;
    o.mqtt_max_wait = 200ms;
    auto probe = run(rest::probe_victron("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "", o));
    ::close(fd);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(),
              "No Victron MQTT metrics were received. Enable GX LAN MQTT and verify retained system/0 topics are "
              "available.");
}

// Gives each test its own mosquitto process on loopback, started without accounts. Tests that need
// a login call set_users and then start again, since the accounts are expected to take effect only
// with that start. The broker is a member, so it goes away together with the fixture.
class SolarMqttLinks : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so machines without the broker
        // report these tests as skipped, not failed.
        if (!brovand_common::sim::MosquittoBroker::binary()) GTEST_SKIP() << "mosquitto broker not installed";
        ASSERT_TRUE(broker.start());
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(broker.port()); }
    // Retained messages arrive as soon as the subscription lands; the window
    // only has to outlast that.
    static rest::ProviderLinkOptions quick() {
        rest::ProviderLinkOptions o;
        o.mqtt_window = 1500ms;
        o.mqtt_max_wait = 300ms;
        return o;
    }
    brovand_common::sim::MosquittoBroker broker;
};

TEST_F(SolarMqttLinks, VictronProbeCollectsRetainedSystemTopics) {
    // Published as retained before the probe connects, otherwise the broker would have nothing to
    // deliver to a late subscriber. Only the first two messages yield metrics: the third has no
    // path after system/0/, the fourth is not JSON, and the fifth belongs to another service.
    ASSERT_TRUE(broker.publish({{"N/abc/system/0/Ac/Grid/L1/Power", R"({"value": 400})"},
                                {"N/abc/system/0/Dc/Pv/Power", R"({"value": 900})"},
                                {"N/abc/system/0/", R"({"value": 1})"},
                                {"N/abc/system/0/Serial", "plain text"},
                                {"N/abc/battery/0/Soc", R"({"value": 12})"}},
                               true));
    auto probe = run(rest::probe_victron("mqtt://" + authority(), "  ", quick()));
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->transport, "mqtt");
    // Names are the topic with everything up to system/0 cut off, which leaves the leading slash
    // that the Victron reader looks for. Each payload is an object with a value member, so it
    // appears twice.
    EXPECT_EQ(probe->metrics, (rest::MetricMap{{"/Ac/Grid/L1/Power", 400},
                                               {"/Ac/Grid/L1/Power/value", 400},
                                               {"/Dc/Pv/Power", 900},
                                               {"/Dc/Pv/Power/value", 900}}));
}

TEST_F(SolarMqttLinks, RefusedLoginAndEmptyBroker) {
    // The broker accepts the connection but holds no messages, so the outcome is the same text as
    // for the silent peer, not a polling failure.
    auto quiet = run(rest::probe_victron(authority(), "", quick()));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(),
              "No Victron MQTT metrics were received. Enable GX LAN MQTT and verify retained system/0 topics are "
              "available.");

    broker.set_users({{"brovaos", "right"}});
    ASSERT_TRUE(broker.start());
    // The key serves as the password. A refused login is a polling failure, distinct from the "no
    // metrics" case above, and its text must not repeat the password.
    auto refused = run(rest::probe_victron(authority(), "wrong", quick()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Victron MQTT polling failed: ")) << refused.error();
    EXPECT_EQ(refused.error().find("wrong"), std::string::npos);
    auto bridge = run(rest::read_bridge_mqtt("mqtt://" + authority() + "/brovaos/solar", " wrong ", quick()));
    ASSERT_FALSE(bridge);
    EXPECT_TRUE(bridge.error().starts_with("Bridge MQTT polling failed: ")) << bridge.error();
}

TEST_F(SolarMqttLinks, BridgeReadsTheFirstDocumentOnItsTopic) {
    broker.set_users({{"brovaos", "k3y"}});
    ASSERT_TRUE(broker.start());
    const brovand_common::sim::BrokerUser user{"brovaos", "k3y"};
    // Publishing needs the account too, now that the broker asks for a login. The extra subtopic
    // is a decoy: its 1 W must not show up, because the bridge reads exactly the topic it was
    // given.
    ASSERT_TRUE(broker.publish({{"brovaos/solar/extra", R"({"productionWatts": 1})"},
                                {"brovaos/solar", R"({"productionWatts": 1200, "site": {"netGridWatts": -300}})"},
                                {"brovaos/text", R"({"name": "only text"})"},
                                {"brovaos/broken", "{nope"}},
                               true, user));
    // Extra slashes around the topic and spaces around the endpoint and key are trimmed. An MQTT
    // topic may itself begin with a slash, so an untrimmed one would name a different topic.
    auto map = run(rest::read_bridge_mqtt("mqtt://" + authority() + "//brovaos/solar/ ", " k3y ", quick()));
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(*map, (rest::MetricMap{{"productionWatts", 1200}, {"site/netGridWatts", -300}}));

    // Valid JSON that holds no number flattens to an empty map and is reported as no metrics, with
    // the topic named. A payload that does not parse gets its own error, so the two causes stay
    // apart.
    auto text = run(rest::read_bridge_mqtt(authority() + "/brovaos/text", "k3y", quick()));
    EXPECT_EQ(text.error(), "No bridge MQTT metrics were received on topic 'brovaos/text'");
    auto broken = run(rest::read_bridge_mqtt(authority() + "/brovaos/broken", "k3y", quick()));
    EXPECT_TRUE(broken.error().starts_with("Bridge MQTT payload on 'brovaos/broken' was not valid JSON: "))
        << broken.error();
    // A lone slash leaves nothing after trimming, which is treated as a missing topic and refused.
    auto no_topic = run(rest::read_bridge_mqtt("mqtt://" + authority() + "/", "k3y", quick()));
    EXPECT_EQ(no_topic.error(),
              "Bridge MQTT endpoint must include a topic path, for example mqtt://broker:1883/brovaos/solar");
}

// ---- POST /api/solar/test --------------------------------------------------------------------

class SolarTestRoute : public brovand_api::test::RouteCallFixture {
protected:
    SolarTestRoute() {
        auto channel = brovand_common::sync::watch::channel(brovand_api::LivePowerState{});
        power_tx.emplace(std::move(channel.first));
        state->live_power = channel.second;
    }
    void live(double wall) {
        brovand_api::LivePowerState s;
        s.watts = wall;
        s.source = "estimated";
        (void)power_tx->send_replace(s);
    }
    // Parsing without exceptions turns a malformed body into a discarded value, so the test fails
    // on its own checks instead of aborting on a throw. The default of 200 applies to provider
    // failures as well: they are told by ok:false, not by the status.
    json test(const json& body, int status = 200) {
        const Response r = post("/api/solar/test", body.dump());
        EXPECT_EQ(r.status, status) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json provider(const char* brand, const std::string& endpoint, const char* key = "") {
        return test({{"inverterBrand", brand}, {"apiEndpoint", endpoint}, {"apiKey", key}});
    }
    // An optional, because the sender only exists once the constructor body has split the channel.
    std::optional<brovand_common::sync::watch::Sender<brovand_api::LivePowerState>> power_tx;
    LoopbackHttpServer peer;
};

TEST_F(SolarTestRoute, ManualAndUnmatchedNamesContactNothing) {
    json a = test({{"inverterBrand", "manual"}});
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["connected"], true);
    EXPECT_EQ(a["transport"], "manual");
    EXPECT_EQ(a["message"], "Manual provider does not require a live connection test.");
    EXPECT_EQ(a["providerStage"], "live");
    // Pins the size of the reply, so a field added or dropped by accident is noticed even though
    // it is not checked by name.
    EXPECT_EQ(a.size(), 12U);

    // Brand names are compared exactly. The leading space makes this an unknown provider, echoed
    // back as sent, and the peer must see no request for it.
    a = provider(" victron", peer.base_url());
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["provider"], " victron");
    EXPECT_EQ(a["message"], " victron backend is not implemented yet.");
    EXPECT_EQ(a["transport"], "http-json");
    EXPECT_TRUE(peer.requests().empty());

    const Response refused = post("/api/solar/test", R"({"inverterBrand":"bridge","apiEndpoint":"  "})");
    EXPECT_EQ(refused.status, 400);
    // The body is compared as text, which works because nlohmann objects are written with their
    // keys in sorted order.
    EXPECT_EQ(refused.body, R"({"message":"apiEndpoint is required for non-manual solar providers","ok":false})");
}

TEST_F(SolarTestRoute, BridgeDerivesTheMissingHalfAndRaisesConsumptionToTheFloor) {
    peer.route("/a", reply(200, R"({"productionWatts":1200,"netGridWatts":-300})"));
    peer.route("/b", reply(200, R"({"productionWatts":1500.5,"consumptionWatts":200})"));
    peer.route("/c", reply(200, R"({"consumptionWatts":200})"));
    json a = provider("bridge", " " + peer.base_url() + "/a ");
    EXPECT_EQ(a["ok"], true) << a;
    // 1200 produced and 300 exported leave 900 used. That is above the floor, so it stands.
    EXPECT_EQ(a["consumptionWatts"], 900);
    EXPECT_EQ(a["netGridWatts"], -300);
    EXPECT_EQ(a["matchedFields"], json::array({"productionWatts", "netGridWatts"}));
    EXPECT_EQ(a["transport"], "http-json");
    EXPECT_EQ(a["message"], "Bridge http-json provider connected. Fields matched: productionWatts, netGridWatts, using "
                            "productionWatts as normalized production.");

    // Lifts the floor to 1400 + 500 = 1900, far above the 200 W the peer reports at /b.
    live(1400.0);
    a = provider("bridge", peer.base_url() + "/b");
    EXPECT_EQ(a["productionWatts"], 1501);
    EXPECT_EQ(a["consumptionWatts"], 1900);
    // Net grid comes from the reported load, 200 - 1501 = -1301, where 1501 is the rounded 1500.5.
    // Taken from the raised consumption it would have been 1900 - 1501 = 399.
    EXPECT_EQ(a["netGridWatts"], -1301);

    // Consumption alone is refused because production cannot be derived without a grid value.
    a = provider("bridge", peer.base_url() + "/c");
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["message"], "Bridge provider did not expose a normalized productionWatts field");
    EXPECT_EQ(a["providerTelemetryBacked"], true);
}

TEST_F(SolarTestRoute, EnphaseSolarEdgeAndTeslaUrls) {
    peer.route("/production.json?details=1",
               reply(200, R"({"production":[{"measurementType":"production","wNow":3000}],)"
                          R"("consumption":[{"measurementType":"total-consumption","wNow":1000}]})"));
    // The battery request is answered with 401, and the reading must succeed all the same.
    peer.route("/ivp/ensemble/secctrl", reply(401, "{}"));
    json a = provider("enphase", peer.base_url() + "/", "tok");
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_EQ(a["netGridWatts"], -2000);
    // Naming the document outright must lead to the same request as the bare host did, with
    // details=1 added. The peer matches the full target, so the plain path would get a 404.
    a = provider("enphase", peer.base_url() + "/production.json", "tok");
    EXPECT_EQ(a["ok"], true) << a;

    peer.route("/site/currentPowerFlow?api_key=K",
               reply(200, R"({"siteCurrentPowerFlow":{"unit":"W","PV":{"currentPower":900},)"
                          R"("LOAD":{"currentPower":400}}})"));
    // The overview URL is made from the flow URL by swapping the last path segment. It is asked
    // for even though the flow document has PV, and its failure does not spoil the reading.
    peer.route("/site/overview?api_key=K", reply(500, ""));
    a = provider("solaredge", peer.base_url() + "/site/currentPowerFlow", "K");
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_EQ(a["transport"], "cloud-http");
    EXPECT_EQ(a["netGridWatts"], -500);

    // Without a scheme the endpoint is turned down before any request is made, so it adds nothing
    // to the target list below. Such a failure reply is short, with five fields.
    a = provider("tesla", "gateway.local", "pw");
    EXPECT_EQ(a["message"], "Tesla local backend requires an http:// or https:// gateway endpoint");
    EXPECT_EQ(a["transport"], "http-json");
    EXPECT_EQ(a.size(), 5U);

    std::vector<std::string> targets;
    for (const auto& r : peer.requests()) targets.push_back(r.target);
    // The order matters as well as the content: the main document comes first, then the optional
    // one. The header checks after this pick requests by their position in this list.
    EXPECT_EQ(targets, (std::vector<std::string>{"/production.json?details=1", "/ivp/ensemble/secctrl",
                                                 "/production.json?details=1", "/ivp/ensemble/secctrl",
                                                 "/site/currentPowerFlow?api_key=K", "/site/overview?api_key=K"}));
    // SolarEdge's key travels in the query only.
    EXPECT_EQ(peer.requests()[4].header("authorization"), std::nullopt);
    EXPECT_EQ(peer.requests()[0].header("authorization"), "Bearer tok");
}

// A GX document over HTTP is flattened without a prefix; EcoFlow answers
// its support record and the sample's age with the reading.
TEST_F(SolarTestRoute, VictronAndEcoFlowOverHttp) {
    peer.route("/gx", reply(200, R"({"Dc":{"Pv":{"Power":900}},"Ac":{"Grid":{"L1":{"Power":{"value":400}}}}})"));
    json a = provider("victron", " " + peer.base_url() + "/gx");
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_EQ(a["transport"], "http-json");
    EXPECT_EQ(a["productionWatts"], 900);
    // The 400 W from L1 is not used here either. With no live reading the floor is 0 + 500, so
    // consumption is 500 and net grid 500 - 900 = -400.
    EXPECT_EQ(a["consumptionWatts"], 500);
    EXPECT_EQ(a["netGridWatts"], -400);
    EXPECT_EQ(a["providerTelemetryBacked"], true);
    EXPECT_EQ(a.size(), 11U);

    peer.route("/eco", reply(200, R"({"pvWatts":800,"homeLoadWatts":500,"sampleAgeMs":5000})"));
    peer.route("/odd", reply(200, R"({"x":1})"));
    a = provider("ecoflow", peer.base_url() + "/eco");
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_EQ(a["transport"], "ecoflow-http-bridge");
    EXPECT_EQ(a["sampleAgeMs"], 5000);
    EXPECT_EQ(a["stale"], false);
    EXPECT_EQ(a["providerStage"], "limited");
    EXPECT_TRUE(a["message"].get<std::string>().starts_with(
        "EcoFlow provider connected via normalized HTTP payload shape 'site-summary'."));
    EXPECT_EQ(a.size(), 19U);
    // The document loads and parses but fits none of the shapes, so the error names the payload
    // and not the connection, and the transport is still the EcoFlow bridge.
    a = provider("ecoflow", peer.base_url() + "/odd");
    EXPECT_EQ(a["ok"], false);
    EXPECT_TRUE(a["message"].get<std::string>().starts_with("EcoFlow provider did not match any supported normalized"));
    EXPECT_EQ(a["transport"], "ecoflow-http-bridge");
}

}  // namespace
