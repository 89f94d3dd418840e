#include <brovand_api/auth/file_permissions.hpp>
#include <brovand_api/auth/middleware.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include "app_state_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace auth = brovand_api::auth;
namespace http = brovand_api::http;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using http::Method;

constexpr std::string_view SETUP_REQUIRED =
    R"({"detail":"Set a password via the dashboard or POST /api/auth/setup before using write endpoints","error":"Password setup required"})";
constexpr std::string_view ORIGIN_REQUIRED =
    R"({"detail":"First-boot setup mutations must come from the miner's own dashboard origin","error":"Dashboard-origin required"})";
constexpr std::string_view NO_AUTHORIZATION = R"({"detail":"No Authorization header provided","error":"Unauthorized"})";

http::Request head(Method method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = method;
    r.path = std::move(path);
    for (auto& [n, v] : headers) r.headers.add(std::move(n), std::move(v));
    return r;
}

TEST(ApiAuthGuard, PathClasses) {
    struct Case {
        Method method;
        std::string_view path;
        bool is_public;
        bool setup;
        bool open;  // allowed_without_password
    };
    const std::vector<Case> cases{
        {Method::Get, "/", true, false, true},
        {Method::Delete, "/api/auth/status", true, false, true},
        {Method::Post, "/api/auth/session", true, false, true},
        {Method::Post, "/api/auth/setup", true, true, true},
        {Method::Get, "/api/auth/setup", true, false, true},
        {Method::Put, "/api/system/update/metadata", true, false, true},
        {Method::Get, "/static/app.js", true, false, true},
        {Method::Get, "/static", false, false, false},
        {Method::Get, "/static/../api/config", true, false, true},
        {Method::Post, "/api/setup/step1-safety", false, true, true},
        {Method::Patch, "/api/setup/complete", false, true, true},
        {Method::Get, "/api/setup/complete", false, false, false},
        {Method::Post, "/api/setup/test-pool", false, true, true},
        {Method::Post, "/api/setup/skip-password", false, true, true},
        {Method::Post, "/api/setup/step1-safety/", false, false, false},
        {Method::Get, "/api/status", false, false, true},
        {Method::Head, "/api/status", false, false, false},
        {Method::Get, "/api/stats-anything", false, false, true},
        {Method::Get, "/api/configx", false, false, true},
        {Method::Get, "/api/system", false, false, false},
        {Method::Get, "/api/diagnostics/logs/manifest", false, false, true},
        {Method::Get, "/api/diagnostics/logs/manifest/x", false, false, false},
        {Method::Get, "/api/debug/i2c", false, false, false},
        {Method::Post, "/api/config", false, false, false},
        {Method::Get, "/metrics", false, false, false},
        {Method::Get, "/ws", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + std::string(c.path));
        EXPECT_EQ(auth::is_public_path(c.path), c.is_public);
        EXPECT_EQ(auth::is_setup_phase_path(c.path, c.method, false), c.setup);
        EXPECT_EQ(auth::allowed_without_password(c.path, c.method, false), c.open);
    }
    // A release image keeps the skip steps out of the setup phase.
    EXPECT_FALSE(auth::is_setup_phase_path("/api/setup/skip-safety", Method::Post, true));
    EXPECT_TRUE(auth::is_setup_phase_path("/api/setup/step4-mode", Method::Post, true));
    EXPECT_TRUE(auth::is_setup_or_logout_path("/api/auth/session/current", Method::Delete, true));
    EXPECT_FALSE(auth::is_setup_or_logout_path("/api/auth/session/current", Method::Post, true));

    EXPECT_TRUE(auth::read_only_forbids(true, "/api/config", Method::Post));
    EXPECT_FALSE(auth::read_only_forbids(true, "/mcp", Method::Post));
    EXPECT_FALSE(auth::read_only_forbids(true, "/api/auth/session/current", Method::Delete));
    EXPECT_FALSE(auth::read_only_forbids(true, "/api/config", Method::Get));
    EXPECT_FALSE(auth::read_only_forbids(false, "/api/config", Method::Post));
}

TEST(ApiAuthGuard, OriginHost) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"http://10.0.0.5:8080", "10.0.0.5:8080"},
        {"https://miner.local/setup?x=1", "miner.local"},
        {"http://http://host", "host"},
        {"http://https://host/x", "host"},
        {"https://http://host", "http:"},
        {"HTTP://host", "HTTP:"},
        {"host:80", "host:80"},
        {"", ""},
        {"null", "null"},
        {"http://", ""},
    };
    for (const auto& [value, host] : cases) {
        EXPECT_EQ(auth::origin_host(value), host) << value;
    }
}

TEST(ApiAuthGuard, DashboardOriginCheck) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        bool ok;
    };
    const std::vector<Case> cases{
        {"same origin", {{"Host", "10.0.0.5:8080"}, {"Origin", "http://10.0.0.5:8080"}}, true},
        {"other origin beats sec-fetch-site",
         {{"host", "10.0.0.5:8080"}, {"origin", "http://evil.example"}, {"sec-fetch-site", "same-origin"}}, false},
        {"port differs", {{"host", "10.0.0.5:8080"}, {"origin", "http://10.0.0.5"}}, false},
        {"empty origin is used", {{"host", "h"}, {"origin", ""}, {"referer", "http://h/x"}}, false},
        {"referer", {{"host", "h:1"}, {"referer", "https://h:1/setup"}}, true},
        {"unusable origin falls to referer", {{"host", "h"}, {"origin", "http://h\xC3\xA9"}, {"referer", "http://h/"}}, true},
        {"sec-fetch-site", {{"host", "h"}, {"sec-fetch-site", "same-origin"}}, true},
        {"sec-fetch-site other", {{"host", "h"}, {"sec-fetch-site", "same-site"}}, false},
        {"no host", {{"origin", "http://h"}, {"sec-fetch-site", "same-origin"}}, false},
        {"unusable host", {{"host", "h\x7F"}, {"origin", "http://h\x7F"}}, false},
        {"nothing", {{"host", "h"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Headers h;
        for (const auto& [n, v] : c.headers) h.add(n, v);
        EXPECT_EQ(auth::dashboard_origin_ok(h), c.ok);
    }
}

struct GuardFixture {
    TempRoot root;
    brovand_api::ApiSettings settings{};

    std::optional<http::Response> check(const http::Request& r) const {
        return auth::check_request(r, *brovand_api::test::app_state(root.root(), settings));
    }
};

// Nothing for a request let through; else "<status> <body>".
std::string outcome(const std::optional<http::Response>& r) {
    if (!r) return "pass";
    return std::to_string(r->status) + " " + r->body;
}

TEST(ApiAuthGuard, FirstBootOpensPublicSetupAndDashboardReadsOnly) {
    GuardFixture f;
    const std::vector<std::pair<std::string, std::string>> same_origin{{"host", "m:80"}, {"origin", "http://m:80"}};
    struct Case {
        http::Request request;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({head(Method::Get, "/api/status"), "pass"});
    cases.push_back({head(Method::Head, "/api/status"), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Post, "/api/config"), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Post, "/api/config", same_origin), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Get, "/api/debug/i2c"), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Get, "/metrics"), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Get, ""), "pass"});
    cases.push_back({head(Method::Post, "/api/auth/session"), "pass"});
    cases.push_back({head(Method::Post, "/api/auth/setup"), "403 " + std::string(ORIGIN_REQUIRED)});
    cases.push_back({head(Method::Post, "/api/auth/setup", same_origin), "pass"});
    cases.push_back({head(Method::Post, "/api/setup/step1-safety", {{"host", "m"}, {"sec-fetch-site", "same-origin"}}),
                     "pass"});
    cases.push_back({head(Method::Post, "/api/setup/step1-safety", {{"host", "m"}, {"origin", "http://x"}}),
                     "403 " + std::string(ORIGIN_REQUIRED)});
    cases.push_back({head(Method::Post, "/api/setup/skip-password"), "403 " + std::string(ORIGIN_REQUIRED)});
    // Raw paths: "/static/" is public, so a dot segment or an escape behind
    // it must not reach anything but the router's 404.
    cases.push_back({head(Method::Get, "/static/../api/config"), "pass"});
    cases.push_back({head(Method::Post, "/static/%2e%2e/api/config"), "pass"});
    cases.push_back({head(Method::Post, "/api/%63onfig"), "403 " + std::string(SETUP_REQUIRED)});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::method_name(c.request.method)) + " " + c.request.path);
        EXPECT_EQ(outcome(f.check(c.request)), c.expected);
    }
    const auto refused = f.check(head(Method::Post, "/api/config"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->content_type(), "application/json");
    EXPECT_FALSE(refused->headers.contains("www-authenticate"));
}

TEST(ApiAuthGuard, ReleaseImageTakesTheSkipStepsOutOfTheWizard) {
    GuardFixture f;
    f.root.write("/etc/brovaos/release-image", "");
    const std::vector<std::pair<std::string, std::string>> same_origin{{"host", "m"}, {"origin", "http://m"}};
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/setup/skip-safety", same_origin))),
              "403 " + std::string(SETUP_REQUIRED));
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/setup/skip-safety"))), "403 " + std::string(SETUP_REQUIRED));
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/setup/step2-circuit", same_origin))), "pass");
}

TEST(ApiAuthGuard, ConfiguredUnitRefusesEverythingButPublicPaths) {
    GuardFixture f;
    f.root.write("/data/brova/auth.json", "{}");
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/auth/setup"))), "pass");
    EXPECT_EQ(outcome(f.check(head(Method::Get, "/api/setup/status"))), "pass");
    for (const auto& [method, path] : std::vector<std::pair<Method, std::string>>{
             {Method::Get, "/api/status"}, {Method::Post, "/api/setup/step1-safety"}, {Method::Get, "/metrics"},
             {Method::Get, "/ws"}, {Method::Get, "/api/nope"}}) {
        SCOPED_TRACE(path);
        http::Request r = head(method, path, {{"authorization", "Bearer 0123"}});
        const auto refused = f.check(r);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->body, NO_AUTHORIZATION);
        EXPECT_EQ(refused->headers.get("www-authenticate"), R"(Bearer realm="brovand", Basic realm="brovand")");
    }
}

TEST(ApiAuthGuard, MetricsOpenOnlyWhenTheSettingSaysSo) {
    for (const bool configured : {false, true}) {
        GuardFixture f;
        if (configured) f.root.write("/data/brova/auth.json", "{}");
        f.settings.metrics_require_auth = false;
        EXPECT_EQ(outcome(f.check(head(Method::Get, "/metrics"))), "pass");
        EXPECT_EQ(outcome(f.check(head(Method::Post, "/metrics"))), "pass");
        EXPECT_NE(outcome(f.check(head(Method::Get, "/metrics/"))), "pass");
    }
}

TEST(ApiAuthGuard, MiddlewareAnswersAsTheCheck) {
    GuardFixture f;
    boost::asio::io_context io;
    auto state = brovand_api::test::app_state(f.root.root());
    auto refused = brovand_common::sim::run_until(io, auth::auth_middleware(head(Method::Post, "/api/config"), state));
    ASSERT_TRUE(refused && refused->has_value());
    ASSERT_TRUE(refused->value().has_value());
    EXPECT_EQ(refused->value()->status, 403);
    auto passed = brovand_common::sim::run_until(io, auth::auth_middleware(head(Method::Get, "/api/status"), state));
    ASSERT_TRUE(passed && passed->has_value());
    EXPECT_FALSE(passed->value().has_value());
}

std::uint32_t mode_of(const TempRoot& root, std::string_view logical) {
    struct stat st {};
    EXPECT_EQ(::stat(root.path(logical).c_str(), &st), 0);
    return static_cast<std::uint32_t>(st.st_mode) & 0777U;
}

TEST(ApiAuthGuard, FilePermissionsAreTightenedNeverWidened) {
    struct Case {
        std::uint32_t mode;
        std::uint32_t wanted;
        std::uint32_t after;
        std::optional<std::pair<std::string, std::string>> logged;  // actual, wanted
    };
    const std::vector<Case> cases{
        {0640, 0600, 0600, std::pair{"0o640", "0o600"}},
        {0644, 0600, 0600, std::pair{"0o644", "0o600"}},
        {0777, 0700, 0700, std::pair{"0o777", "0o700"}},
        {0400, 0600, 0400, std::nullopt},
        {0600, 0600, 0600, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempRoot root;
        root.write("/data/brova/auth.json", "{}");
        ASSERT_EQ(::chmod(root.path("/data/brova/auth.json").c_str(), c.mode), 0);
        CaptureSubscriber capture;
        auth::check_auth_file_permissions(root.root(), "/data/brova/auth.json", c.wanted, "auth file");
        EXPECT_EQ(mode_of(root, "/data/brova/auth.json"), c.after);
        const auto events = capture.with_message("auth file perms wider than expected — tightening");
        if (c.logged) {
            ASSERT_EQ(events.size(), 1U);
            EXPECT_EQ(events[0].level, brovand_common::log::Level::Warn);
            EXPECT_EQ(events[0].target, "auth_perms");
            EXPECT_EQ(events[0].field("path"), "/data/brova/auth.json");
            EXPECT_EQ(events[0].field("actual_mode"), c.logged->first);
            EXPECT_EQ(events[0].field("wanted_mode"), c.logged->second);
        } else {
            EXPECT_TRUE(capture.events().empty());
        }
    }

    TempRoot root;
    CaptureSubscriber capture;
    auth::check_auth_file_permissions(root.root(), "/data/brova/auth.json", 0600, "auth file");
    const auto missing = capture.with_message("could not stat auth file for perm check");
    ASSERT_EQ(missing.size(), 1U);
    EXPECT_EQ(missing[0].level, brovand_common::log::Level::Warn);
    EXPECT_EQ(missing[0].field("path"), "/data/brova/auth.json");
    EXPECT_TRUE(missing[0].field("error").has_value());
}

TEST(ApiAuthGuard, StartupCheckCoversTheDirectoryTheStoreAndItsOwner) {
    {
        TempRoot root;
        CaptureSubscriber capture;
        auth::check_auth_store_permissions(root.root());
        EXPECT_TRUE(capture.events().empty());
    }
    TempRoot root;
    root.write("/data/brova/auth.json", "{}");
    ASSERT_EQ(::chmod(root.path("/data/brova").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.path("/data/brova/auth.json").c_str(), 0644), 0);
    const bool can_chown = ::geteuid() == 0;
    if (can_chown) {
        ASSERT_EQ(::chown(root.path("/data/brova/auth.json").c_str(), 1234, 0), 0);
    }
    CaptureSubscriber capture;
    auth::check_auth_store_permissions(root.root());
    EXPECT_EQ(mode_of(root, "/data/brova"), 0700U);
    EXPECT_EQ(mode_of(root, "/data/brova/auth.json"), 0600U);
    EXPECT_EQ(capture.with_message("auth parent dir perms wider than expected — tightening").size(), 1U);
    EXPECT_EQ(capture.with_message("auth file perms wider than expected — tightening").size(), 1U);
    const auto drift = capture.with_message("auth file not owned by root (uid 0) — possible privilege drift");
    if (can_chown || ::geteuid() != 0) {
        ASSERT_EQ(drift.size(), 1U);
        EXPECT_EQ(drift[0].level, brovand_common::log::Level::Error);
        EXPECT_EQ(drift[0].field("uid"), can_chown ? "1234" : std::to_string(::geteuid()));
    }
}

}  // namespace
