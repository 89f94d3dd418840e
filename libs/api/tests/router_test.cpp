#include <brovand_api/router/route_table.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/routes/autotuner/silicon_report_route.hpp>
#include <brovand_autotuner/profile.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include "app_state_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using brovand_api::http::Method;
using brovand_api::rest::AliasGroup;
using brovand_api::rest::FamilyRoutes;
using brovand_api::rest::Router;
using Outcome = Router::Outcome;
namespace http = brovand_api::http;
namespace rest = brovand_api::rest;
namespace profile = brovand_autotuner::profile;

const Router& full_router() {
    static const Router router = rest::build_router();
    return router;
}

http::Request request(Method method, std::string path) {
    http::Request r;
    r.method = method;
    r.method_text = std::string(http::method_name(method));
    r.path = std::move(path);
    return r;
}

// Match and dispatch as the server does, on a context of its own.
http::Response serve(const Router& router, Method method, std::string path,
                     std::shared_ptr<brovand_api::AppState> state = nullptr) {
    boost::asio::io_context io;
    Router::Match m = router.match(method, path);
    http::Request req = request(method, std::move(path));
    req.path_params = m.params;
    auto result = brovand_common::sim::run_until(io, router.dispatch(std::move(m), std::move(req), std::move(state)));
    if (!result || !result->has_value()) {
        ADD_FAILURE() << "dispatch did not finish";
        return {};
    }
    return std::move(**result);
}

// The table as the API documents it: paths and bindings per owning subsystem.
TEST(ApiRouter, TableHas258BindingsOn241PathsPerOwner) {
    const auto table = rest::route_table();
    EXPECT_EQ(table.size(), 258U);
    std::set<std::string_view> paths;
    std::map<int, std::pair<std::set<std::string_view>, int>> per_owner;
    std::set<std::pair<Method, std::string_view>> bindings;
    for (const rest::RouteEntry& e : table) {
        paths.insert(e.path);
        per_owner[e.owner].first.insert(e.path);
        ++per_owner[e.owner].second;
        EXPECT_TRUE(bindings.emplace(e.method, e.path).second) << e.path << " listed twice";
        EXPECT_TRUE(e.method == Method::Get || e.method == Method::Post || e.method == Method::Put ||
                    e.method == Method::Delete)
            << e.path;
    }
    EXPECT_EQ(paths.size(), 241U);
    const std::map<int, std::pair<std::size_t, int>> expected{
        {18, {1, 1}},   {27, {17, 17}}, {28, {27, 30}}, {29, {12, 13}}, {30, {33, 35}}, {31, {27, 32}},
        {32, {19, 25}}, {33, {29, 29}}, {34, {23, 23}}, {35, {4, 4}},   {36, {48, 48}}, {38, {1, 1}},
    };
    ASSERT_EQ(per_owner.size(), expected.size());
    for (const auto& [owner, counts] : expected) {
        SCOPED_TRACE(owner);
        EXPECT_EQ(per_owner[owner].first.size(), counts.first);
        EXPECT_EQ(per_owner[owner].second, counts.second);
    }
}

// Every path belongs to one route family; the families merge in the order
// their first rows stand in the table.
TEST(ApiRouter, FamiliesSplitThePathsAsTheModulesDeclareThem) {
    std::map<std::string_view, std::set<std::string_view>> per_family;
    std::map<std::string_view, std::set<std::string_view>> families_of_path;
    std::vector<std::string_view> first_seen;
    for (const rest::RouteEntry& e : rest::route_table()) {
        per_family[e.family].insert(e.path);
        families_of_path[e.path].insert(e.family);
        if (std::find(first_seen.begin(), first_seen.end(), e.family) == first_seen.end()) first_seen.push_back(e.family);
    }
    const std::vector<std::pair<std::string_view, std::size_t>> expected{
        {"autotuner", 11}, {"setup", 17},   {"catalogs", 53}, {"config", 7},       {"system", 11},  {"diagnostics", 29},
        {"fleet", 5},      {"actions", 7},  {"pools", 3},     {"pipeline", 3},     {"posture", 3},  {"status", 2},
        {"reports", 11},   {"chips", 3},    {"led", 6},       {"profiles", 10},    {"debug", 9},    {"history", 5},
        {"home", 8},       {"upgrade", 7},  {"integrations", 6}, {"energy", 9},    {"mcp", 1},      {"metrics", 5},
        {"protocol", 6},   {"restore", 4},
    };
    ASSERT_EQ(rest::route_families().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rest::route_families()[i], expected[i].first);
        EXPECT_EQ(per_family[expected[i].first].size(), expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(first_seen, std::vector<std::string_view>(rest::route_families().begin(), rest::route_families().end()));
    for (const auto& [path, families] : families_of_path) {
        EXPECT_EQ(families.size(), 1U) << path;
    }
    // Paths whose handlers sit in another family's files, and aliases that
    // keep their group's family.
    const std::vector<std::pair<std::string_view, std::string_view>> placed{
        {"system", "/api/log/backup"},   {"profiles", "/api/profiles/silicon-table"}, {"fleet", "/api/swarm"},
        {"metrics", "/metrics"},         {"chips", "/api/chips"},                     {"mcp", "/mcp"},
        {"home", "/api/setup/quiet-hours"}, {"pools", "/api/setup/test-pool"},       {"upgrade", "/api/system/update/status"},
        {"integrations", "/api/config/psu-override"}, {"actions", "/api/action/sleep"},
    };
    for (const auto& [family, path] : placed) EXPECT_TRUE(per_family[family].contains(path)) << family << " " << path;
}

TEST(ApiRouter, AliasGroupsHoldTheirMembers) {
    std::map<AliasGroup, std::set<std::string>> groups;
    for (const rest::RouteEntry& e : rest::route_table()) {
        if (e.alias == AliasGroup::None) continue;
        groups[e.alias].insert(std::string(http::method_name(e.method)) + " " + std::string(e.path));
    }
    const std::map<AliasGroup, std::set<std::string>> expected{
        {AliasGroup::AutotunerStatus, {"GET /api/autotuner/status", "GET /api/autotuner/state"}},
        {AliasGroup::CompatibilityManifest,
         {"GET /api/compatibility/manifest", "GET /api/system/api-compatibility/manifest"}},
        {AliasGroup::Restart, {"POST /api/system/restart", "POST /api/action/restart"}},
        {AliasGroup::PoolTest, {"POST /api/pools/test", "POST /api/setup/test-pool"}},
        {AliasGroup::NightMode, {"POST /api/home/night-mode", "POST /api/setup/quiet-hours"}},
        {AliasGroup::ReCatalogIndex, {"GET /api/re/catalog", "GET /api/re/catalog/index"}},
        {AliasGroup::UpgradeStatus,
         {"GET /api/system/upgrade/status", "GET /api/system/update/status", "GET /api/v1/system/upgrade/status",
          "GET /api/v1/firmware/update/status"}},
        {AliasGroup::Upgrade,
         {"POST /api/system/upgrade", "POST /api/v1/system/upgrade", "POST /api/v1/firmware/update"}},
    };
    EXPECT_EQ(groups, expected);
}

// The router carries every table row once, in family order, and every
// family binds every row it owns.
TEST(ApiRouter, BuiltRouterBindsEveryRowOnceInTableOrder) {
    const auto& bindings = full_router().bindings();
    ASSERT_EQ(bindings.size(), rest::route_table().size());
    std::set<std::pair<Method, std::string>> seen;
    std::size_t family_index = 0;
    std::vector<std::string_view> families(rest::route_families().begin(), rest::route_families().end());
    std::map<int, int> handlers_per_owner;
    std::map<int, int> rows_per_owner;
    for (const http::Binding& b : bindings) {
        EXPECT_TRUE(seen.emplace(b.method, b.path).second);
        const auto row = std::find_if(rest::route_table().begin(), rest::route_table().end(),
                                      [&b](const rest::RouteEntry& e) { return e.method == b.method && e.path == b.path; });
        ASSERT_NE(row, rest::route_table().end()) << b.path;
        while (family_index < families.size() && families[family_index] != row->family) ++family_index;
        EXPECT_LT(family_index, families.size()) << b.path << " out of family order";
        ++rows_per_owner[row->owner];
        if (b.handler) ++handlers_per_owner[row->owner];
    }
    // Every family has landed: no row is left to answer the placeholder.
    for (const auto& [owner, rows] : rows_per_owner) {
        EXPECT_EQ(handlers_per_owner[owner], rows) << "owner " << owner;
    }
}

TEST(ApiRouter, MergingRefusesUnknownForeignAndDoubleBindings) {
    auto list = [](std::string_view family, std::vector<std::pair<Method, std::string>> rows) {
        FamilyRoutes f{family, {}};
        for (auto& [m, p] : rows) f.routes.push_back(http::Binding{.method = m, .path = std::move(p), .handler = {}});
        return f;
    };
    struct Case {
        std::vector<FamilyRoutes> families;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({{list("status", {{Method::Get, "/api/nope"}})}, "GET /api/nope is not in the route table"});
    cases.push_back({{list("status", {{Method::Put, "/api/status"}})}, "PUT /api/status is not in the route table"});
    cases.push_back({{list("status", {{Method::Get, "/api/chips/health"}})},
                     "GET /api/chips/health belongs to the chips routes, not status"});
    cases.push_back({{list("home", {{Method::Get, "/api/stats"}})}, "GET /api/stats belongs to the history routes, not home"});
    cases.push_back({{list("status", {{Method::Get, "/api/status"}}), list("status", {{Method::Get, "/api/status"}})},
                     "GET /api/status is bound twice"});
    cases.push_back({{list("protocol", {{Method::Get, "/api/pool/sv2/status"}, {Method::Get, "/api/pool/sv2/status"}})},
                     "GET /api/pool/sv2/status is bound twice"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto built = rest::build_router_from(std::move(c.families));
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), c.error);
    }
    EXPECT_TRUE(rest::build_router_from({list("chips", {{Method::Get, "/api/chips/health"}})}).has_value());
}

TEST(ApiRouter, EveryBindingIsReachedByItsOwnMethodAndPath) {
    for (const rest::RouteEntry& e : rest::route_table()) {
        std::string path(e.path);
        if (path.ends_with("/:id")) path.replace(path.size() - 3, 3, "abc");
        const Router::Route r = full_router().find(e.method, path);
        ASSERT_EQ(r.outcome, Outcome::Matched) << path;
        EXPECT_EQ(r.binding->path, e.path);
        EXPECT_EQ(r.binding->method, e.method);
    }
}

TEST(ApiRouter, MatchingIsExactRawAndPrefersLiterals) {
    struct Case {
        Method method;
        std::string_view path;
        Outcome outcome;
        std::string_view bound_path = {};
        std::string_view allow = {};
    };
    const std::vector<Case> cases{
        {Method::Get, "/api/status", Outcome::Matched, "/api/status"},
        {Method::Head, "/api/status", Outcome::Matched, "/api/status"},
        {Method::Get, "/api/status/", Outcome::NotFound},
        {Method::Get, "/API/STATUS", Outcome::NotFound},
        {Method::Get, "/api/Status", Outcome::NotFound},
        {Method::Put, "/api/status", Outcome::MethodNotAllowed, {}, "GET,HEAD"},
        {Method::Options, "/api/status", Outcome::MethodNotAllowed, {}, "GET,HEAD"},
        {Method::Patch, "/api/config", Outcome::MethodNotAllowed, {}, "GET,HEAD,POST"},
        {Method::Other, "/api/config", Outcome::MethodNotAllowed, {}, "GET,HEAD,POST"},
        {Method::Head, "/mcp", Outcome::MethodNotAllowed, {}, "POST"},
        // Literal paths win over the parameter path, whatever the method.
        {Method::Get, "/api/profiles/silicon/active", Outcome::MethodNotAllowed, {}, "PUT"},
        {Method::Get, "/api/profiles/silicon/reload", Outcome::MethodNotAllowed, {}, "POST"},
        {Method::Delete, "/api/profiles/silicon/import", Outcome::MethodNotAllowed, {}, "POST"},
        {Method::Delete, "/api/profiles/silicon/import-json", Outcome::MethodNotAllowed, {}, "POST"},
        {Method::Get, "/api/profiles/silicon/s19-bin2", Outcome::Matched, "/api/profiles/silicon/:id"},
        {Method::Delete, "/api/profiles/silicon/s19-bin2", Outcome::Matched, "/api/profiles/silicon/:id"},
        {Method::Post, "/api/profiles/silicon/s19-bin2", Outcome::MethodNotAllowed, {}, "GET,HEAD,DELETE"},
        {Method::Get, "/api/profiles/silicon/a/b", Outcome::NotFound},
        {Method::Get, "/api/profiles/silicon/", Outcome::NotFound},
        {Method::Get, "/api/profiles/silicon", Outcome::Matched, "/api/profiles/silicon"},
        {Method::Get, "/api/profiles/silicon-table", Outcome::Matched, "/api/profiles/silicon-table"},
        {Method::Get, "/api/metrics/rolling", Outcome::Matched, "/api/metrics/rolling"},
        {Method::Get, "/api/metrics/rolling.csv", Outcome::Matched, "/api/metrics/rolling.csv"},
        {Method::Get, "/api/autotuner/telemetry/csv", Outcome::Matched, "/api/autotuner/telemetry/csv"},
        {Method::Get, "/metrics", Outcome::Matched, "/metrics"},
        {Method::Post, "/mcp", Outcome::Matched, "/mcp"},
        {Method::Get, "/api/metrics", Outcome::NotFound},
        {Method::Post, "/api/mcp", Outcome::NotFound},
        // The path is read raw: no decoding, no dot segments, no slash merging.
        {Method::Get, "/static/../api/config", Outcome::NotFound},
        {Method::Get, "/static/%2e%2e/api/config", Outcome::NotFound},
        {Method::Get, "/api/%73tatus", Outcome::NotFound},
        {Method::Get, "/api/./status", Outcome::NotFound},
        {Method::Get, "//api/status", Outcome::NotFound},
        {Method::Get, "/api/status?x=1", Outcome::NotFound},
        {Method::Get, "", Outcome::NotFound},
        {Method::Get, "/", Outcome::NotFound},
        {Method::Get, "/ws", Outcome::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + std::string(c.path));
        const Router::Match m = full_router().match(c.method, c.path);
        ASSERT_EQ(m.outcome, c.outcome);
        if (c.outcome == Outcome::Matched) {
            EXPECT_EQ(m.binding->path, c.bound_path);
        }
        EXPECT_EQ(m.allow, c.allow);
    }
}

// A binding without a handler answers the normalised placeholder.
TEST(ApiRouter, PlaceholdersAnswerTheNormalised501AndHeadDropsTheBody) {
    auto built = rest::build_router_from(
        {FamilyRoutes{"status", {http::Binding{.method = Method::Get, .path = "/api/status", .handler = {}}}}});
    ASSERT_TRUE(built.has_value()) << built.error();
    const http::Response get = serve(*built, Method::Get, "/api/status");
    EXPECT_EQ(get.status, 501);
    EXPECT_EQ(get.content_type(), "application/json");
    EXPECT_EQ(get.body, R"({"error":"GET /api/status is not built yet","code":"unclassified_error"})");

    const http::Response head = serve(*built, Method::Head, "/api/status");
    EXPECT_EQ(head.status, 501);
    EXPECT_EQ(head.content_type(), "application/json");
    EXPECT_TRUE(head.body.empty());
}

TEST(ApiRouter, UnknownPathAndUnboundMethodAnswerEmpty) {
    const http::Response missing = serve(full_router(), Method::Get, "/api/status/");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
    EXPECT_TRUE(missing.headers.empty());

    const http::Response wrong = serve(full_router(), Method::Put, "/api/status");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_TRUE(wrong.body.empty());
    EXPECT_EQ(wrong.headers.get("allow"), "GET,HEAD");
    EXPECT_FALSE(wrong.content_type().has_value());
}

// The id reaches the handler %-decoded; one that does not decode never does.
TEST(ApiRouter, ParameterIsDecodedAfterMatching) {
    auto seen = std::make_shared<std::vector<std::string>>();
    http::Handler record = [seen](http::Request req, std::shared_ptr<brovand_api::AppState>)
        -> brovand_common::runtime::Task<http::Response> {
        seen->emplace_back(req.param("id").value_or("<none>"));
        co_return http::Response::text(200, "ok");
    };
    auto built = rest::build_router_from({FamilyRoutes{
        "profiles", {http::Binding{.method = Method::Get, .path = "/api/profiles/silicon/:id", .handler = record}}}});
    ASSERT_TRUE(built.has_value());

    struct Case {
        std::string_view path;
        std::uint16_t status;
        std::string_view id;
    };
    const std::vector<Case> cases{
        {"/api/profiles/silicon/s19%20bin%2F2", 200, "s19 bin/2"},
        {"/api/profiles/silicon/%C3%A9t%C3%A9", 200, "\xC3\xA9t\xC3\xA9"},
        {"/api/profiles/silicon/a+b", 200, "a+b"},
        {"/api/profiles/silicon/%zz", 400, {}},
        {"/api/profiles/silicon/%4", 400, {}},
        {"/api/profiles/silicon/%ff", 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        seen->clear();
        const http::Response r = serve(*built, Method::Get, std::string(c.path));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            ASSERT_EQ(seen->size(), 1U);
            EXPECT_EQ(seen->front(), c.id);
            EXPECT_EQ(built->match(Method::Get, c.path).params,
                      (std::vector<std::pair<std::string, std::string>>{{"id", std::string(c.id)}}));
        } else {
            EXPECT_TRUE(seen->empty());
            EXPECT_EQ(r.body,
                      R"({"error":"Invalid URL: cannot decode path parameter `id`","code":"unclassified_error"})");
            EXPECT_TRUE(built->match(Method::Get, c.path).params.empty());
        }
    }
}

profile::TuningProfile saved_chain(std::uint8_t chain_id) {
    profile::TuningProfile p;
    p.chain_id = chain_id;
    p.chip_type = "BM1362";
    p.tuned_at = "1734567890";
    for (std::uint8_t i = 0; i < 2; ++i) {
        profile::ChipProfile c;
        c.chip_index = i;
        c.max_stable_mhz = static_cast<std::uint16_t>(500 + 10 * i);
        c.operating_mhz = c.max_stable_mhz;
        c.nonces_counted = 1000;
        p.chips.push_back(c);
    }
    p.chip_count = 2;
    return p;
}

TEST(ApiRouter, SiliconReportReadsTheSavedProfilesOfChains6To8) {
    brovand_common::sim::TempRoot root;
    auto state = brovand_api::test::app_state(root.root());

    const http::Response none = serve(full_router(), Method::Get, "/api/autotuner/silicon-report", state);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.content_type(), "application/json");
    EXPECT_EQ(none.body, "{\"error\":\"no_profiles\",\"message\":\"No autotuner profiles found \u2014 run tuning first\"}");

    // Chain 5 is never looked up.
    for (std::uint8_t chain : {5, 7}) {
        ASSERT_TRUE(profile::save_profile(root.root(), saved_chain(chain), rest::DEFAULT_TUNING_PROFILE_DIR).has_value());
    }
    const http::Response report = serve(full_router(), Method::Get, "/api/autotuner/silicon-report", state);
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.content_type(), "application/json");
    EXPECT_TRUE(report.body.starts_with("{\"characterized\":true,")) << report.body;
    EXPECT_NE(report.body.find("\"total_chips\":2,"), std::string::npos) << report.body;

    const http::Response head = serve(full_router(), Method::Head, "/api/autotuner/silicon-report", state);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

}  // namespace
