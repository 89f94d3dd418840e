// Every REST path under every method, without credentials, in three states
// of the unit: first boot (each request gets its handler, 403 "Password
// setup required" or 403 "Dashboard-origin required", exactly as the
// first-boot rules say), configured (a store with one session: every path
// that is not public gets 401 "No Authorization header provided") and after
// a password opt-out with setup complete (reads reach their handlers, writes
// stay refused). The same matrix runs through the guard and router
// in-process and against the daemon on loopback.
#include "api_unit.hpp"
#include "setup_opt_out.hpp"

#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/router/route_table.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = brovand_api::http;
namespace rest = brovand_api::rest;
using brovand_e2e::HttpAnswer;

constexpr std::string_view PARAM_SEGMENT = "some-profile";
constexpr std::array<std::string_view, 6> METHODS{"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};

// Paths the table does not hold, raw forms of table paths among them.
constexpr std::array<std::string_view, 12> UNKNOWN_PATHS{
    "/api/status/",        "/API/STATUS",          "/api/Config",    "/static/../api/config",
    "/static/%2e%2e/api/config", "/static/app.js", "/api/metrics",   "/api/mcp",
    "/api/profiles/silicon/a/b", "/api/configuration", "/api/%73tatus", "/nope",
};

const std::string SETUP_REQUIRED =
    R"({"detail":"Set a password via the dashboard or POST /api/auth/setup before using write endpoints","error":"Password setup required"})";
const std::string ORIGIN_REQUIRED =
    R"({"detail":"First-boot setup mutations must come from the miner's own dashboard origin","error":"Dashboard-origin required"})";
const std::string NO_AUTHORIZATION = R"({"detail":"No Authorization header provided","error":"Unauthorized"})";

enum class Column { FirstBoot, Configured, OptOut };

std::string column_name(Column c) {
    switch (c) {
        case Column::FirstBoot: return "first boot";
        case Column::Configured: return "configured";
        case Column::OptOut: return "password opt-out";
    }
    return "";
}

// Lays out the files of the column's state under the unit's root.
void prepare(const brovand_common::sim::TempRoot& root, Column column) {
    if (column == Column::Configured) {
        brovand_api::auth::AuthData data;
        data.version = 2;
        data.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        data.sessions.push_back({"id", brovand_api::auth::hash_token("operator token"), "1", "dashboard", std::nullopt,
                                 std::nullopt, brovand_api::auth::SessionRole::Admin, std::nullopt});
        root.write("/data/brova/auth.json", brovand_api::auth::encode_auth_data(data));
    } else if (column == Column::OptOut) {
        brovand_e2e::write_setup_opt_out(root);
    }
}

struct Expected {
    int status = 0;
    std::string body;
    std::string allow;
    // The body follows the unit's state; only the status is compared.
    bool body_varies = false;
    // A handler whose answer to a bare request follows the unit's state (its
    // files, identity and mode): only that the request passed the guard and
    // reached it is checked.
    bool reaches_handler = false;
};

// Bindings whose handler has landed, other than the session and wizard
// routes and the silicon report, whose bare answers the matrix knows.
bool bound_to_handler(std::string_view method, std::string_view pattern) {
    static const std::set<std::pair<std::string, std::string>> handled = [] {
        std::set<std::pair<std::string, std::string>> out;
        const rest::Router router = rest::build_router();
        for (const http::Binding& b : router.bindings()) {
            if (!b.handler || b.path == "/api/autotuner/silicon-report") continue;
            const bool session_route = std::any_of(rest::route_table().begin(), rest::route_table().end(),
                                          [&b](const rest::RouteEntry& e) {
                                              return e.owner == 27 && e.method == b.method && e.path == b.path;
                                          });
            if (!session_route) out.emplace(std::string(http::method_name(b.method)), b.path);
        }
        return out;
    }();
    return handled.contains({std::string(method), std::string(pattern)});
}

// What a session or setup-wizard handler answers a request without body or
// credentials: the readers 200, the logout 401 (no store), the writes 415
// (no JSON body).
std::optional<int> session_route_status(std::string_view method, std::string_view path) {
    // The am2 diagnostics and the health document read without a body.
    static const std::set<std::string_view> system_reads{"/api/env/recipe", "/api/mining/chain/presence",
                                                         "/api/mining/handoff/state", "/api/system/health"};
    if (method == "GET" && system_reads.contains(path)) return 200;
    for (const rest::RouteEntry& e : rest::route_table()) {
        if (e.owner != 27 || e.path != path || http::method_name(e.method) != method) continue;
        if (method == "GET") return 200;
        return method == "DELETE" ? 401 : 415;
    }
    return std::nullopt;
}

// First boot as the operator reads it: the public paths (any method), the
// wizard's writes (only from the dashboard's origin, which these requests do
// not name), and GETs of the dashboard's pages.
bool wizard_write(std::string_view method, std::string_view path) {
    if (method == "GET" || method == "HEAD") return false;
    static const std::set<std::string_view> steps{
        "/api/auth/setup",       "/api/setup/step1-safety", "/api/setup/step2-circuit", "/api/setup/step3-password",
        "/api/setup/step4-mode", "/api/setup/step5-pool",   "/api/setup/step-economics", "/api/setup/quiet-hours",
        "/api/setup/test-pool",  "/api/setup/complete",     "/api/setup/skip-password",  "/api/setup/skip-safety",
    };
    return steps.contains(path);
}

bool public_path(std::string_view path) {
    static const std::set<std::string_view> open_any{
        "/",
        "/api/auth/status",
        "/api/auth/setup",
        "/api/auth/session",
        "/api/setup/status",
        "/api/donation/info",
        "/api/safety/warnings",
        "/api/system/update/metadata",
    };
    return open_any.contains(path) || path.starts_with("/static/");
}

bool open_at_first_boot(std::string_view method, std::string_view path) {
    if (public_path(path)) return true;
    if (method != "GET") return false;
    if (path == "/api/diagnostics/logs/manifest") return true;
    for (std::string_view prefix : {"/api/status", "/api/system/", "/api/config", "/api/stats", "/api/history",
                                    "/api/home/", "/api/pools", "/api/fleet/", "/api/led/", "/api/autotuner/",
                                    "/api/offgrid/", "/api/solar/", "/api/dashboard/"}) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

// What the route table answers: the bound handler (a placeholder but for the
// silicon report, which finds no profiles, and the session and wizard
// routes), 405 or 404.
Expected table_answer(std::string_view method, std::string_view path) {
    std::string pattern(path);
    std::set<std::string_view> bound;
    auto collect = [&bound](std::string_view p) {
        for (const rest::RouteEntry& e : rest::route_table()) {
            if (e.path == p) bound.insert(http::method_name(e.method));
        }
    };
    collect(path);
    const std::string_view param_prefix = "/api/profiles/silicon/";
    if (bound.empty() && path.starts_with(param_prefix) && path.size() > param_prefix.size() &&
        path.substr(param_prefix.size()).find('/') == std::string_view::npos) {
        pattern = "/api/profiles/silicon/:id";
        collect(pattern);
    }
    if (bound.empty()) return {404, "", ""};
    const std::string_view run = (method == "HEAD" && bound.contains("GET")) ? "GET" : method;
    if (!bound.contains(run)) {
        std::string allow;
        for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
            if (!bound.contains(m) && !(m == "HEAD" && bound.contains("GET"))) continue;
            if (!allow.empty()) allow += ',';
            allow += m;
        }
        return {405, "", allow};
    }
    if (const std::optional<int> status = session_route_status(run, path)) return {*status, "", "", true};
    if (bound_to_handler(run, pattern)) return {0, "", "", true, true};
    if (run == "GET" && path == "/api/autotuner/silicon-report") {
        return {404, "{\"error\":\"no_profiles\",\"message\":\"No autotuner profiles found \u2014 run tuning first\"}", ""};
    }
    return {501, R"({"error":")" + std::string(run) + " " + pattern + R"( is not built yet","code":"unclassified_error"})", ""};
}

// Writes a read-only caller may still make.
bool read_only_write_exception(std::string_view method, std::string_view path) {
    return (method == "POST" && path == "/mcp") || (method == "DELETE" && path == "/api/auth/session/current");
}

Expected expected_answer(Column column, std::string_view method, std::string_view path) {
    Expected e;
    const bool read = method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH";
    if (column == Column::Configured) {
        e = public_path(path) ? table_answer(method, path) : Expected{401, NO_AUTHORIZATION, ""};
    } else if (wizard_write(method, path)) {
        e = {403, ORIGIN_REQUIRED, ""};
    } else if (open_at_first_boot(method, path)) {
        e = table_answer(method, path);
    } else if (column == Column::OptOut && (read || read_only_write_exception(method, path))) {
        e = table_answer(method, path);
    } else {
        e = {403, SETUP_REQUIRED, ""};
    }
    if (method == "HEAD") e.body.clear();
    return e;
}

std::vector<std::string> matrix_paths() {
    std::set<std::string> paths;
    for (const rest::RouteEntry& e : rest::route_table()) {
        std::string p(e.path);
        if (p.ends_with("/:id")) p.replace(p.size() - 3, 3, PARAM_SEGMENT);
        paths.insert(std::move(p));
    }
    EXPECT_EQ(paths.size(), 241U);
    paths.insert(UNKNOWN_PATHS.begin(), UNKNOWN_PATHS.end());
    return {paths.begin(), paths.end()};
}

// Runs the whole matrix through `send`; every answer must be the expected
// one, and the three kinds of answer must all occur.
void run_matrix(Column column, const std::function<HttpAnswer(std::string_view, const std::string&)>& send) {
    SCOPED_TRACE(column_name(column));
    std::map<int, int> by_status;
    for (const std::string& path : matrix_paths()) {
        for (std::string_view method : METHODS) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const Expected want = expected_answer(column, method, path);
            const HttpAnswer got = send(method, path);
            if (want.reaches_handler) {
                EXPECT_NE(got.status, 501);
                EXPECT_NE(got.status, 401);
                EXPECT_NE(got.body, SETUP_REQUIRED);
                EXPECT_NE(got.body, ORIGIN_REQUIRED);
                ++by_status[0];
                continue;
            }
            ASSERT_EQ(got.status, want.status);
            if (!want.body_varies) {
                EXPECT_EQ(got.body, want.body);
            }
            EXPECT_EQ(got.header("allow").value_or(""), want.allow);
            if (want.status == 403 || want.body_varies || (!want.body.empty() && want.body.front() == '{')) {
                EXPECT_EQ(got.header("content-type"), "application/json");
            }
            ++by_status[want.status];
        }
    }
    // Floors that keep the matrix from passing vacuously. Every route family
    // has landed, so no binding may still answer the 501 placeholder.
    switch (column) {
        case Column::FirstBoot:
            EXPECT_EQ(by_status.count(501), 0U);
            EXPECT_GT(by_status[0], 10);
            EXPECT_GT(by_status[403], 500);
            EXPECT_GT(by_status[405], 10);
            EXPECT_GT(by_status[404], 10);
            break;
        case Column::Configured:
            EXPECT_GT(by_status[401], 1000);
            EXPECT_GT(by_status[405], 10);
            break;
        case Column::OptOut:
            EXPECT_EQ(by_status.count(501), 0U);
            EXPECT_GT(by_status[0], 50);
            EXPECT_GT(by_status[403], 500);
            break;
    }
}

constexpr std::array<Column, 3> COLUMNS{Column::FirstBoot, Column::Configured, Column::OptOut};

std::shared_ptr<brovand_api::AppState> bare_state(brovand_common::fs::Root root) {
    namespace sync = brovand_common::sync;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    auto state = std::make_shared<brovand_api::AppState>(brovand_api::AppState{
        .runtime_rx = sync::watch::channel(brovand_api::MinerState{}).second,
        .ws_stats_tx = sync::broadcast::channel<std::string>(64).first,
        .mining_sync_tx = sync::broadcast::channel<std::string>(256).first,
        .diagnostic_progress_tx = sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(32).first,
        .ws_secondary_tx = sync::broadcast::channel<std::string>(64).first,
        .root = std::move(root),
    });
#pragma GCC diagnostic pop
    state->clock = std::make_shared<brovand_common::clock::RealClock>();
    state->auth = std::make_shared<brovand_api::auth::AuthRuntime>(state->root, state->clock,
                                                                   brovand_api::auth::system_random_source());
    return state;
}

// The guard and the router as the server chains them, without the server.
TEST(E2eApiAuthMatrix, GuardAndRouterInProcess) {
    for (const Column column : COLUMNS) {
        brovand_common::sim::TempRoot root;
        prepare(root, column);
        auto state = bare_state(root.root());
        const rest::Router router = rest::build_router();
        boost::asio::io_context io;
        run_matrix(column, [&](std::string_view method_text, const std::string& path) {
            http::Request req;
            req.method = http::parse_method(method_text);
            req.method_text = std::string(method_text);
            req.path = path;
            req.headers.add("host", "127.0.0.1:8080");
            http::Response res;
            if (auto refusal = brovand_api::auth::check_request(req, *state)) {
                res = std::move(*refusal);
            } else {
                rest::Router::Match m = router.match(req.method, req.path);
                req.path_params = m.params;
                auto done = brovand_common::sim::run_until(io, router.dispatch(std::move(m), std::move(req), state));
                if (done && done->has_value()) res = std::move(**done);
            }
            HttpAnswer a{.status = res.status, .headers = {}, .body = method_text == "HEAD" ? "" : res.body};
            for (const auto& [n, v] : res.headers.fields()) {
                std::string name = n;
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                a.headers.emplace_back(std::move(name), v);
            }
            return a;
        });
    }
}

// The diagnostics bindings by caller: a read-only session reads them and is
// refused every start and cancel; the scrape needs no credentials only when
// the operator turned metrics authentication off.
TEST(E2eApiAuthMatrix, DiagnosticsBindingsByRole) {
    brovand_common::sim::TempRoot root;
    brovand_api::auth::AuthData data;
    data.version = 2;
    data.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    data.sessions.push_back({"viewer", brovand_api::auth::hash_token("viewer token"), "1", "monitor", std::nullopt,
                             std::nullopt, brovand_api::auth::SessionRole::ReadOnly, std::nullopt});
    root.write("/data/brova/auth.json", brovand_api::auth::encode_auth_data(data));
    auto state = bare_state(root.root());
    const rest::Router router = rest::build_router();
    boost::asio::io_context io;
    auto send = [&](std::string_view method, std::string path, std::optional<std::string> token) {
        http::Request req;
        req.method = http::parse_method(method);
        req.method_text = std::string(method);
        req.path = std::move(path);
        req.headers.add("host", "127.0.0.1:8080");
        if (token) req.headers.add("authorization", "Bearer " + *token);
        if (auto refusal = brovand_api::auth::check_request(req, *state)) return std::move(*refusal);
        rest::Router::Match m = router.match(req.method, req.path);
        auto done = brovand_common::sim::run_until(io, router.dispatch(std::move(m), std::move(req), state));
        return done && done->has_value() ? std::move(**done) : http::Response::empty(599);
    };
    for (const char* path : {"/api/diagnostics/board-health/start", "/api/diagnostics/chip-health/start",
                             "/api/diagnostics/hashreport/start", "/api/diagnostics/hashreport/cancel"}) {
        SCOPED_TRACE(path);
        const http::Response r = send("POST", path, "viewer token");
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body.find("Read-only session"), std::string::npos) << r.body;
    }
    for (const char* path : {"/api/diagnostics/failure_modes", "/api/hardware/pic_info",
                             "/api/diagnostics/reports/recent", "/api/diagnostics/shares/local_rejects"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(send("GET", path, "viewer token").status, 200);
        EXPECT_EQ(send("GET", path, std::nullopt).status, 401);
    }
    state->auth->metrics_require_auth = true;
    EXPECT_EQ(send("GET", "/metrics", std::nullopt).status, 401);
    state->auth->metrics_require_auth = false;
    const http::Response scrape = send("GET", "/metrics", std::nullopt);
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.content_type(), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(scrape.body.starts_with("# HELP brovand_info "));
}

TEST(E2eApiAuthMatrix, DaemonOnLoopback) {
    for (const Column column : COLUMNS) {
        brovand_e2e::ApiUnit unit;
        prepare(unit.root(), column);
        unit.start();
        ASSERT_TRUE(unit.serving()) << "the daemon's HTTP server did not answer GET /";
        run_matrix(column, [&unit](std::string_view method, const std::string& path) {
            return brovand_e2e::http_request(unit.port(), method, path);
        });
    }
}

}  // namespace
