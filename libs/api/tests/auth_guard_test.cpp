/*
 * Tests the guard that decides, before a request reaches its handler, whether it passes or is
 * answered at once. The pure rules come first: path classes, header values, origin and host
 * comparison. Then check_request runs over files in a temporary root, whose presence selects the
 * state of the unit: first boot, password set, password declined or release image. The second half
 * adds a runtime with sessions, WebSocket tickets, a proxy nonce and a virtual clock. Most results
 * are compared as "pass" or as status and body, so the text of a refusal also shows which rule
 * gave it.
 */
#include <brovand_api/auth/file_permissions.hpp>
#include <brovand_api/auth/middleware.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include "app_state_fixture.hpp"
#include "auth_fixture.hpp"

#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <thread>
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

// The refusal bodies are compared as whole text, so a changed word or another order of the keys
// makes the tests fail.
constexpr std::string_view SETUP_REQUIRED =
    R"({"detail":"Set a password via the dashboard or POST /api/auth/setup before using write endpoints","error":"Password setup required"})";
constexpr std::string_view ORIGIN_REQUIRED =
    R"({"detail":"First-boot setup mutations must come from the miner's own dashboard origin","error":"Dashboard-origin required"})";
constexpr std::string_view NO_AUTHORIZATION = R"({"detail":"No Authorization header provided","error":"Unauthorized"})";

// The path is stored as given: a "?" in it is not split off, so tests that need a query set it
// separately. The headers are taken by value because their strings are moved into the request.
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
    // A path that is public or part of the setup phase is also open without a password. The public
    // flag ignores the method, as DELETE on the status path shows, while the other two depend on
    // it: HEAD on /api/status is not open although GET is. Some entries match by prefix, such as
    // /api/stats, and others match exactly, such as the log manifest, where a further "/x" closes
    // the path.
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
        // The last argument of the two calls below says whether this is a release image; the table
        // is for other images.
        EXPECT_EQ(auth::is_public_path(c.path), c.is_public);
        EXPECT_EQ(auth::is_setup_phase_path(c.path, c.method, false), c.setup);
        EXPECT_EQ(auth::allowed_without_password(c.path, c.method, false), c.open);
    }
    // A release image keeps the skip steps out of the setup phase.
    EXPECT_FALSE(auth::is_setup_phase_path("/api/setup/skip-safety", Method::Post, true));
    EXPECT_TRUE(auth::is_setup_phase_path("/api/setup/step4-mode", Method::Post, true));
    // The same path counts as a logout with DELETE alone; POST to it is an ordinary write.
    EXPECT_TRUE(auth::is_setup_or_logout_path("/api/auth/session/current", Method::Delete, true));
    EXPECT_FALSE(auth::is_setup_or_logout_path("/api/auth/session/current", Method::Post, true));

    // The first argument says whether the session is read-only. Such a session may still read, log
    // out and post to /mcp, and for a session with full rights this rule forbids nothing.
    EXPECT_TRUE(auth::read_only_forbids(true, "/api/config", Method::Post));
    EXPECT_FALSE(auth::read_only_forbids(true, "/mcp", Method::Post));
    EXPECT_FALSE(auth::read_only_forbids(true, "/api/auth/session/current", Method::Delete));
    EXPECT_FALSE(auth::read_only_forbids(true, "/api/config", Method::Get));
    EXPECT_FALSE(auth::read_only_forbids(false, "/api/config", Method::Post));
}

// The check goes eight bytes at a time: every byte value, at every place of
// a word and of the tail behind it, is judged as on its own.
TEST(ApiAuthGuard, UsableHeaderValueJudgesEveryByteWherever) {
    // The lengths cover each mix of whole words and tail: 1 and 7 are tail alone, 8 and 16 are
    // whole words, 9 is a word and one byte, 21 is two words and five bytes.
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 21u}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string value(length, 'a');
                value[at] = static_cast<char>(b);
                // The rule stated byte by byte: a tab or a character from the space to "~".
                // Control characters, 0x7F and everything from 0x80 up make a value unusable.
                const bool usable = b == '\t' || (b >= 0x20 && b <= 0x7E);
                // ASSERT stops at the first wrong byte; otherwise one broken rule could print
                // thousands of failures.
                ASSERT_EQ(auth::usable_header_value(value), usable) << "byte " << b << " at " << at << " of " << length;
            }
        }
    }
    EXPECT_TRUE(auth::usable_header_value(""));
    // A tab in a word beside a byte that does not count.
    EXPECT_FALSE(auth::usable_header_value(std::string("ab\tcd\x7f" "ef")));
    // The value has ten bytes, so one tab lies in the first word and the other in the tail. The
    // "~" is 0x7E, the highest byte allowed.
    EXPECT_TRUE(auth::usable_header_value(std::string("ab\tcd~ ef\t")));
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
        // "null" names no origin, whatever Host says.
        {"null origin and host", {{"host", "null"}, {"origin", "null"}}, false},
        {"null origin beats referer", {{"host", "h"}, {"origin", "null"}, {"referer", "http://h/"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Headers h;
        for (const auto& [n, v] : c.headers) h.add(n, v);
        EXPECT_EQ(auth::dashboard_origin_ok(h), c.ok);
    }
}

// Builds a new application state for each check, so files and settings changed between two checks
// take effect and nothing in memory carries over.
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
    // Nothing is written to the root, and the missing password store is what makes this a first
    // boot.
    GuardFixture f;
    const std::vector<std::pair<std::string, std::string>> same_origin{{"host", "m:80"}, {"origin", "http://m:80"}};
    struct Case {
        http::Request request;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({head(Method::Get, "/api/status"), "pass"});
    // HEAD is refused although GET on the same path passes: the first-boot list names the method
    // as well.
    cases.push_back({head(Method::Head, "/api/status"), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Post, "/api/config"), "403 " + std::string(SETUP_REQUIRED)});
    // The right origin does not help here, because the path belongs neither to the public nor to
    // the setup class.
    cases.push_back({head(Method::Post, "/api/config", same_origin), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Get, "/api/debug/i2c"), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Get, "/metrics"), "403 " + std::string(SETUP_REQUIRED)});
    cases.push_back({head(Method::Get, ""), "pass"});
    cases.push_back({head(Method::Post, "/api/auth/session"), "pass"});
    // The refusal names the origin and not the password: the path is open in this state, but a
    // request that changes something has to show where it comes from.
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
    // The escaped "c" is not decoded before the comparison, so the path matches no open entry and
    // gets the ordinary refusal.
    cases.push_back({head(Method::Post, "/api/%63onfig"), "403 " + std::string(SETUP_REQUIRED)});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::method_name(c.request.method)) + " " + c.request.path);
        EXPECT_EQ(outcome(f.check(c.request)), c.expected);
    }
    const auto refused = f.check(head(Method::Post, "/api/config"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->content_type(), "application/json");
    // A 403 carries no challenge, since on a first boot no credential exists that the client could
    // send.
    EXPECT_FALSE(refused->headers.contains("www-authenticate"));
}

TEST(ApiAuthGuard, ReleaseImageTakesTheSkipStepsOutOfTheWizard) {
    GuardFixture f;
    // The marker file is empty: its presence alone makes the unit a release image.
    f.root.write("/etc/brovaos/release-image", "");
    const std::vector<std::pair<std::string, std::string>> same_origin{{"host", "m"}, {"origin", "http://m"}};
    // The right origin changes nothing, since the skip step has left the setup class and is
    // handled like any other write. The same answer without an origin, below, shows that the
    // origin rule is not reached.
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/setup/skip-safety", same_origin))),
              "403 " + std::string(SETUP_REQUIRED));
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/setup/skip-safety"))), "403 " + std::string(SETUP_REQUIRED));
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/setup/step2-circuit", same_origin))), "pass");
}

TEST(ApiAuthGuard, ConfiguredUnitRefusesEverythingButPublicPaths) {
    GuardFixture f;
    // A store without a password or sessions is enough: its existence ends the first-boot rules,
    // so /api/status and the setup steps now need a credential.
    f.root.write("/data/brova/auth.json", "{}");
    EXPECT_EQ(outcome(f.check(head(Method::Post, "/api/auth/setup"))), "pass");
    EXPECT_EQ(outcome(f.check(head(Method::Get, "/api/setup/status"))), "pass");
    // The unknown path gets a 401 as well, so the decision does not depend on whether a route
    // exists.
    for (const auto& [method, path] : std::vector<std::pair<Method, std::string>>{
             {Method::Get, "/api/status"}, {Method::Post, "/api/setup/step1-safety"}, {Method::Get, "/metrics"},
             {Method::Get, "/ws"}, {Method::Get, "/api/nope"}}) {
        SCOPED_TRACE(path);
        const auto refused = f.check(head(method, path));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->body, NO_AUTHORIZATION);
        // Both schemes are offered in a single header value. A Basic credential is nevertheless
        // not accepted for a request, as the bearer tests below show.
        EXPECT_EQ(refused->headers.get("www-authenticate"), R"(Bearer realm="brovand", Basic realm="brovand")");
        // An unknown token also gives a 401, but the body differs from that of a missing header.
        const auto unknown = f.check(head(method, path, {{"authorization", "Bearer 0123"}}));
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->status, 401);
        EXPECT_EQ(unknown->body, R"({"detail":"Invalid bearer token","error":"Unauthorized"})");
    }
}

TEST(ApiAuthGuard, MetricsOpenOnlyWhenTheSettingSaysSo) {
    // The setting works the same with and without a password store.
    for (const bool configured : {false, true}) {
        GuardFixture f;
        if (configured) f.root.write("/data/brova/auth.json", "{}");
        f.settings.metrics_require_auth = false;
        EXPECT_EQ(outcome(f.check(head(Method::Get, "/metrics"))), "pass");
        EXPECT_EQ(outcome(f.check(head(Method::Post, "/metrics"))), "pass");
        // The match is exact, so a trailing slash makes it another path that still needs a
        // credential.
        EXPECT_NE(outcome(f.check(head(Method::Get, "/metrics/"))), "pass");
    }
}

TEST(ApiAuthGuard, MiddlewareAnswersAsTheCheck) {
    GuardFixture f;
    boost::asio::io_context io;
    auto state = brovand_api::test::app_state(f.root.root());
    auto refused = brovand_common::sim::run_until(io, auth::auth_middleware(head(Method::Post, "/api/config"), state));
    // There are three layers to take off: whether the coroutine finished, whether it gave a value,
    // and whether that value holds a response. An empty innermost layer means that the request
    // goes on to its handler.
    ASSERT_TRUE(refused && refused->has_value());
    ASSERT_TRUE(refused->value().has_value());
    EXPECT_EQ(refused->value()->status, 403);
    auto passed = brovand_common::sim::run_until(io, auth::auth_middleware(head(Method::Get, "/api/status"), state));
    ASSERT_TRUE(passed && passed->has_value());
    EXPECT_FALSE(passed->value().has_value());
}

// Keeps the nine permission bits and drops the file type that stat reports in the same field. The
// structure starts out zeroed, so a failed stat gives 0 besides the recorded failure.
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
    // The test is for bits beyond the wanted ones, not for a larger number. 0640 has the group's
    // read bit on top of 0600 and is set to 0600. 0400 differs from 0600 too, but has no extra
    // bit, so it stays as it is and nothing is logged.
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
        // Sets the mode explicitly, because the mode a new file gets depends on the umask of the
        // test run.
        ASSERT_EQ(::chmod(root.path("/data/brova/auth.json").c_str(), c.mode), 0);
        // Capturing starts after the preparation, so the events are those of the check alone.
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

    // With no file to look at, the check warns and gives the reason instead of failing.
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
        // With nothing on disk the startup check stays silent, unlike the check of a single file,
        // which warns when the file is missing.
        TempRoot root;
        CaptureSubscriber capture;
        auth::check_auth_store_permissions(root.root());
        EXPECT_TRUE(capture.events().empty());
    }
    TempRoot root;
    root.write("/data/brova/auth.json", "{}");
    ASSERT_EQ(::chmod(root.path("/data/brova").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.path("/data/brova/auth.json").c_str(), 0644), 0);
    // Giving a file away takes root. As root the test hands it to uid 1234; otherwise the file
    // belongs to the user of the test run, who is not uid 0 either. The owner warning is thus
    // expected both ways, and just the logged uid differs.
    const bool can_chown = ::geteuid() == 0;
    if (can_chown) {
        ASSERT_EQ(::chown(root.path("/data/brova/auth.json").c_str(), 1234, 0), 0);
    }
    CaptureSubscriber capture;
    auth::check_auth_store_permissions(root.root());
    // The directory is checked along with the file, each against its own mode and with its own
    // message: 0755 becomes 0700 and 0644 becomes 0600.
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

// ---- the guard over a store, an onboarding record and a TestClock ----

constexpr std::string_view INVALID_BEARER = R"({"detail":"Invalid bearer token","error":"Unauthorized"})";
constexpr std::string_view INVALID_TICKET = R"({"detail":"Invalid or expired WebSocket ticket","error":"Unauthorized"})";
constexpr std::string_view UNSUPPORTED = R"({"detail":"Unsupported authorization scheme","error":"Unauthorized"})";
constexpr std::string_view BEARER_REQUIRED =
    R"({"detail":"Use POST /api/auth/session to exchange the owner password for a session token","error":"Bearer session required"})";
constexpr std::string_view READ_ONLY =
    R"({"detail":"This session has read-only (monitoring) scope and cannot perform write operations","error":"Read-only session"})";
constexpr std::string_view SETUP_INCOMPLETE =
    R"({"detail":"Finish first-boot setup before using operational write endpoints","error":"Setup incomplete"})";
constexpr std::string_view NOT_CONFIGURED =
    R"({"detail":"Set a password via POST /api/auth/setup before using the API","error":"Password not configured"})";
// 64 lower-case hexadecimal digits, the form that the proxy rule demands on a release image.
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Adds an application state to the authentication fixture. The base class is built first, so its
// root, clock, random source and runtime exist when the initializer of the state uses them. Tests
// can therefore change the runtime and see the effect in the guard.
struct SimGuard : brovand_api::test::AuthFixture {
    std::shared_ptr<brovand_api::AppState> state = [this] {
        auto s = brovand_api::test::app_state(root.root(), {}, clock, random);
        s->auth = rt;
        return s;
    }();

    std::string check(const http::Request& r) {
        // restart() replaces the runtime of the fixture, so the state is pointed at the current
        // one before each check; otherwise it would go on using the old one.
        state->auth = rt;
        return outcome(auth::check_request(r, *state));
    }
    // Setup finished (the completion marker) with a password.
    void complete_setup() { root.write("/data/brova/setup.json", "{}"); }
    // A ticket for the session of `token`, as the ticket route makes it.
    std::string issue_ticket(const std::string& token, std::uint64_t lifetime = 30) {
        // The token is made before the lock is taken, so the lock covers just the work on the
        // table.
        const std::string ticket = *auth::generate_token(*rt);
        std::lock_guard lock(rt->ws_tickets_lock);
        auth::purge_ws_tickets(*rt, now());
        // The table is keyed by the hash of the ticket, so the ticket itself is not stored. The
        // entry also names the session by its token hash, which lets the guard check later that
        // the session is still active.
        rt->ws_tickets[auth::hash_token(ticket)] = auth::WsTicket{now() + lifetime, auth::hash_token(token)};
        return ticket;
    }
};

// Sets the peer by hand. The loopback flag is given separately and is not worked out from the
// address, so each test has to pass a matching pair.
http::Request from(http::Request r, std::string ip, bool loopback) {
    r.peer = http::PeerAddress{std::move(ip), 40000, loopback};
    return r;
}

http::Request with_query(http::Request r, std::string query) {
    r.query = std::move(query);
    return r;
}

TEST(SimAuthGuard, BearerSessions) {
    SimGuard g;
    g.configure("good");
    // With setup unfinished, the write to /api/config below would get a 409 even with a valid
    // session.
    g.complete_setup();
    const auto bearer = [](std::string v) { return std::vector<std::pair<std::string, std::string>>{{"authorization", std::move(v)}}; };
    struct Case {
        Method method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    // The scheme is matched exactly, with its case and one space. "bearer good" is therefore an
    // unsupported scheme, while "Bearer  good" has the right scheme and a token that starts with a
    // space, which matches no session. Basic gets a 400 that points to the session route, even
    // with nothing behind the scheme.
    const std::vector<Case> cases{
        {Method::Get, "/api/status", bearer("Bearer good"), "pass"},
        {Method::Post, "/api/config", bearer("Bearer good"), "pass"},
        {Method::Get, "/api/status", {}, "401 " + std::string(NO_AUTHORIZATION)},
        {Method::Get, "/api/status", bearer("Bearer bad"), "401 " + std::string(INVALID_BEARER)},
        {Method::Get, "/api/status", bearer("Bearer "), "401 " + std::string(INVALID_BEARER)},
        {Method::Get, "/api/status", bearer("Bearer  good"), "401 " + std::string(INVALID_BEARER)},
        {Method::Get, "/api/status", bearer("bearer good"), "401 " + std::string(UNSUPPORTED)},
        {Method::Get, "/api/status", bearer("Token good"), "401 " + std::string(UNSUPPORTED)},
        {Method::Get, "/api/status", bearer("Basic b3duZXI6cHc="), "400 " + std::string(BEARER_REQUIRED)},
        {Method::Post, "/api/config", bearer("Basic "), "400 " + std::string(BEARER_REQUIRED)},
        // An unusable value counts as absent.
        {Method::Get, "/api/status", bearer("Bearer good\x80"), "401 " + std::string(NO_AUTHORIZATION)},
        // The token query is for "/ws" only.
        {Method::Get, "/api/status?token=good", {}, "401 " + std::string(NO_AUTHORIZATION)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers[0].second));
        http::Request r = head(c.method, c.path, c.headers);
        // head() does not split the path, so the query is taken off here; for
        // "/api/status?token=good" the guard sees the path and "token=good" apart.
        if (const auto q = c.path.find('?'); q != std::string::npos) {
            r.query = c.path.substr(q + 1);
            r.path = c.path.substr(0, q);
        }
        EXPECT_EQ(g.check(r), c.expected);
    }
    const auto refused = auth::check_request(head(Method::Get, "/api/status", bearer("Basic x")), *g.state);
    ASSERT_TRUE(refused);
    // The 400 carries no challenge, which would invite the client to send the same kind of
    // credential again.
    EXPECT_FALSE(refused->headers.contains("www-authenticate"));
}

TEST(SimAuthGuard, IdleSessionsAreRefusedUntilTheOwnerLogsInAgain) {
    SimGuard g;
    g.configure("good");
    const http::Request r = head(Method::Get, "/api/status", {{"authorization", "Bearer good"}});
    // This request counts as activity, so the idle time below runs from here.
    EXPECT_EQ(g.check(r), "pass");
    // Moves on by the limit exactly, and the session is already refused: a session may be idle for
    // less than the limit, not for as long as the limit.
    g.clock->advance(std::chrono::seconds(auth::SESSION_IDLE_LIMIT_S));
    EXPECT_EQ(g.check(r), "401 " + std::string(INVALID_BEARER));
    g.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(g.check(r), "401 " + std::string(INVALID_BEARER));
    // The idle expiry is kept in the store: a restart does not bring the
    // session back.
    g.restart();
    EXPECT_EQ(g.check(r), "401 " + std::string(INVALID_BEARER));
    // An expired session is refused whatever its activity.
    g.configure("good");
    // The rewritten store is taken up without another restart, so the old verdict on this token is
    // not held in memory.
    EXPECT_EQ(g.check(r), "pass");
    // The fixture sets the expiry to the time of writing plus the lifetime, so this is the expiry
    // second itself, and the session has already ended in it.
    g.clock->set_wall(g.clock->wall_now() + std::chrono::seconds(auth::SESSION_LIFETIME_S));
    EXPECT_EQ(g.check(r), "401 " + std::string(INVALID_BEARER));
}

TEST(SimAuthGuard, ReadOnlySessionsAndUnfinishedSetup) {
    SimGuard g;
    auth::AuthData data;
    data.version = 2;
    // The two sessions differ in their role; configure() stores just one, so the store is written
    // by hand here.
    data.sessions.push_back({"a", auth::hash_token("admin"), "1", "", std::nullopt, std::nullopt, auth::SessionRole::Admin, std::nullopt});
    data.sessions.push_back(
        {"r", auth::hash_token("viewer"), "1", "", std::nullopt, std::nullopt, auth::SessionRole::ReadOnly, std::nullopt});
    g.root.write("/data/brova/auth.json", auth::encode_auth_data(data));
    const auto as = [](std::string token) {
        return std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + std::move(token)}};
    };
    struct Case {
        Method method;
        std::string path;
        std::string token;
        std::string incomplete;  // setup not finished
        std::string complete;
    };
    const std::string ro = "403 " + std::string(READ_ONLY);
    const std::string busy = "409 " + std::string(SETUP_INCOMPLETE);
    // The rows show the order of the rules. A write to /api/config by the read-only session gives
    // a 403 in both phases, so the role is judged before the state of setup. A post to /mcp is
    // allowed for that role and so meets the next rule, which gives a 409 until setup is finished.
    // The setup steps and the logout are exempt from that second rule, since setup could otherwise
    // not be completed.
    const std::vector<Case> cases{
        {Method::Get, "/api/status", "viewer", "pass", "pass"},
        {Method::Head, "/api/status", "viewer", "pass", "pass"},
        {Method::Post, "/mcp", "viewer", busy, "pass"},
        {Method::Post, "/api/auth/ws-ticket", "viewer", busy, "pass"},
        {Method::Delete, "/api/auth/session/current", "viewer", "pass", "pass"},
        {Method::Post, "/api/config", "viewer", ro, ro},
        {Method::Post, "/api/setup/complete", "viewer", ro, ro},
        {Method::Post, "/api/config", "admin", busy, "pass"},
        {Method::Put, "/api/nope", "admin", busy, "pass"},
        {Method::Post, "/api/setup/complete", "admin", "pass", "pass"},
        {Method::Post, "/api/setup/step4-mode", "admin", "pass", "pass"},
        {Method::Delete, "/api/auth/session/current", "admin", "pass", "pass"},
    };
    for (const bool complete : {false, true}) {
        // The marker stays on disk once written, so the unfinished phase has to come first.
        if (complete) g.complete_setup();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.path + " " + c.token);
            EXPECT_EQ(g.check(head(c.method, c.path, as(c.token))), complete ? c.complete : c.incomplete);
        }
    }
}

TEST(SimAuthGuard, UnusableStoreAnswersPasswordNotConfigured) {
    SimGuard g;
    g.root.mkdir("/data/brova/auth.json");  // exists, cannot be read
    // The store exists, so the first-boot rules, under which this GET would pass without a
    // credential, do not apply. A store that cannot be read keeps the unit closed.
    EXPECT_EQ(g.check(head(Method::Get, "/api/status", {{"authorization", "Bearer x"}})),
              "401 " + std::string(NOT_CONFIGURED));
    // Public paths are decided before the store is needed, so the status stays reachable.
    EXPECT_EQ(g.check(head(Method::Get, "/api/auth/status")), "pass");
}

TEST(SimAuthGuard, WebSocketTicketsAndTokens) {
    SimGuard g;
    g.configure("good");
    g.rt->websocket_tickets_enabled = true;
    // Puts the query into its own field; the credentials of a WebSocket request may come from
    // there or from a header.
    const auto ws = [](std::string query, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return with_query(head(Method::Get, "/ws", std::move(headers)), std::move(query));
    };
    const std::string bad_ticket = "401 " + std::string(INVALID_TICKET);
    // An empty ticket is still a ticket that was presented, so the answer speaks of a bad ticket
    // and not of a missing header.
    EXPECT_EQ(g.check(ws("ticket=")), bad_ticket);
    EXPECT_EQ(g.check(ws("a=1&ticket=nope")), bad_ticket);
    EXPECT_EQ(g.check(ws("")), "401 " + std::string(NO_AUTHORIZATION));
    EXPECT_EQ(g.check(ws("token=good")), "pass");
    // The first "token" in the query counts: the good one behind it does not rescue the request.
    EXPECT_EQ(g.check(ws("x=1&token=bad&token=good")), "401 " + std::string(INVALID_BEARER));
    // A token or a header takes precedence over a ticket.
    EXPECT_EQ(g.check(ws("token=good&ticket=nope")), "pass");
    EXPECT_EQ(g.check(ws("ticket=nope", {{"authorization", "Bearer good"}})), "pass");

    // A ticket works once. The same request is sent twice, and the second finds the entry gone.
    const std::string once = g.issue_ticket("good");
    EXPECT_EQ(g.check(ws("ticket=" + once)), "pass");
    EXPECT_EQ(g.check(ws("ticket=" + once)), bad_ticket);
    // Expired: refused, and gone.
    const std::string late = g.issue_ticket("good");
    // Tickets here live for 30 seconds, and at 30 seconds exactly the ticket has expired.
    g.clock->set_wall(g.clock->wall_now() + std::chrono::seconds(30));
    EXPECT_EQ(g.check(ws("ticket=" + late)), bad_ticket);
    // Bound to a session that must still be active.
    const std::string orphan = g.issue_ticket("some other session");
    EXPECT_EQ(g.check(ws("ticket=" + orphan)), bad_ticket);
    // Tickets switched off: refused before the table is looked at.
    const std::string off = g.issue_ticket("good");
    g.rt->websocket_tickets_enabled = false;
    EXPECT_EQ(g.check(ws("ticket=" + off)), bad_ticket);
    g.rt->websocket_tickets_enabled = true;
    // The refusal while tickets were off left the entry in the table, so the same ticket works
    // once they are on again.
    EXPECT_EQ(g.check(ws("ticket=" + off)), "pass");
    // No ticket is left, which includes the one whose session was not active: it was refused and
    // removed all the same.
    EXPECT_TRUE(g.rt->ws_tickets.empty());
}

TEST(SimAuthGuard, TicketPurgeKeepsTheLatest128) {
    SimGuard g;
    const std::uint64_t now = g.now();
    for (std::uint64_t i = 0; i < 140; ++i) {
        // The first ten expire at the present second, which counts as expired. The other 130
        // expire later, each a second after the one before.
        g.rt->ws_tickets["t" + std::to_string(i)] = auth::WsTicket{now + (i < 10 ? 0 : i), "s"};
    }
    std::lock_guard lock(g.rt->ws_tickets_lock);
    auth::purge_ws_tickets(*g.rt, now);
    ASSERT_EQ(g.rt->ws_tickets.size(), 128U);
    // Of the 130 that are still valid, the two that expire first, t10 and t11, go to reach the
    // limit. That leaves t12 to t139, which makes 128.
    for (std::uint64_t i = 12; i < 140; ++i) EXPECT_TRUE(g.rt->ws_tickets.contains("t" + std::to_string(i))) << i;
}

TEST(SimAuthGuard, DashboardProxyRule) {
    struct Case {
        std::string name;
        bool release;
        std::optional<std::string> nonce_file;
        std::optional<std::string> dev_value;
        std::string header;
        std::string ip;
        bool loopback;
        bool trusted;
    };
    // Has the right length and valid hexadecimal digits, so its case alone is what the release
    // image refuses.
    const std::string upper(NONCE.size(), 'A');
    // The request has to come from a loopback peer and carry a value that equals the nonce in the
    // file or the development value. White space around the nonce in the file is ignored. An empty
    // header matches neither a missing nonce nor an empty development value. On a release image
    // the development value does not count, and the nonce must be 64 lower-case hexadecimal
    // digits; elsewhere a short one such as "abc" will do.
    const std::vector<Case> cases{
        {"nonce", false, "  " + std::string(NONCE) + "\n", std::nullopt, std::string(NONCE), "127.0.0.1", true, true},
        {"nonce from 127.9.9.9", false, std::string(NONCE), std::nullopt, std::string(NONCE), "127.9.9.9", true, true},
        {"nonce from ::1", false, std::string(NONCE), std::nullopt, std::string(NONCE), "::1", true, true},
        {"mapped IPv4 is not loopback", false, std::string(NONCE), std::nullopt, std::string(NONCE),
         "::ffff:127.0.0.1", false, false},
        {"LAN peer", false, std::string(NONCE), std::nullopt, std::string(NONCE), "10.0.0.9", false, false},
        {"wrong value", false, std::string(NONCE), std::nullopt, std::string(NONCE) + "0", "127.0.0.1", true, false},
        {"no nonce, no dev value", false, std::nullopt, std::nullopt, "", "127.0.0.1", true, false},
        {"dev value", false, std::nullopt, "dev-proxy", "dev-proxy", "127.0.0.1", true, true},
        {"dev value beside a nonce", false, std::string(NONCE), "dev-proxy", "dev-proxy", "127.0.0.1", true, true},
        {"empty dev value", false, std::nullopt, "", "", "127.0.0.1", true, false},
        {"dev value on a release image", true, std::string(NONCE), "dev-proxy", "dev-proxy", "127.0.0.1", true, false},
        {"nonce on a release image", true, std::string(NONCE), std::nullopt, std::string(NONCE), "127.0.0.1", true, true},
        {"uppercase nonce on a release image", true, upper, std::nullopt, upper, "127.0.0.1", true, false},
        {"short nonce on a release image", true, "abc", std::nullopt, "abc", "127.0.0.1", true, false},
        {"short nonce elsewhere", false, "abc", std::nullopt, "abc", "127.0.0.1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new guard for each case, so that a nonce or a release marker from one row does not
        // reach the next.
        SimGuard g;
        g.configure("good");
        if (c.release) g.root.write("/etc/brovaos/release-image", "");
        if (c.nonce_file) g.root.write("/run/brovaos/proxy_nonce", *c.nonce_file);
        g.rt->dev_proxy_value = c.dev_value;
        const http::Request r = from(head(Method::Post, "/api/config", {{"x-brovaos-dashboard-proxy", c.header}}), c.ip,
                                     c.loopback);
        EXPECT_EQ(auth::dashboard_proxy_trusted(*g.rt, r), c.trusted);
        // The request has no Authorization header and the unit has a password, so it can pass
        // through the proxy rule alone. Setup is not finished either, so a match also goes ahead
        // of the 409 for unfinished setup.
        EXPECT_EQ(g.check(r) == "pass", c.trusted);
    }
    // A rotated nonce takes over at once: the old value stops working and
    // the new one works without a restart; a removed file trusts nothing.
    SimGuard g;
    g.configure("good");
    g.root.write("/run/brovaos/proxy_nonce", std::string(NONCE));
    const auto proxied = [](std::string value) {
        return from(head(Method::Get, "/api/status", {{"x-brovaos-dashboard-proxy", std::move(value)}}), "127.0.0.1",
                    true);
    };
    EXPECT_EQ(g.check(proxied(std::string(NONCE))), "pass");
    g.root.write("/run/brovaos/proxy_nonce", "changed");
    EXPECT_NE(g.check(proxied(std::string(NONCE))), "pass");
    EXPECT_EQ(g.check(proxied("changed")), "pass");
    ASSERT_TRUE(brovand_common::fs::remove(g.root.root(), "/run/brovaos/proxy_nonce"));
    // The value worked just before, so this shows that the last nonce is not remembered once its
    // file is gone.
    EXPECT_NE(g.check(proxied("changed")), "pass");
}

// Browsers send any page's origin with a WebSocket upgrade and apply no CORS
// to it: a foreign origin is refused whatever the credential state.
// Setup finished with the owner password declined.
void write_password_opt_out(SimGuard& g) {
    // Starts from the default record and sets what a finished setup has: the completion time, the
    // flags of the steps and the opt-out. The opt-out flag without the completed steps does not
    // open reads, as a later test shows.
    auth::OnboardingState s = auth::OnboardingState::default_record();
    s.created_at = s.updated_at = "1s_since_epoch";
    s.completed_at = "1s_since_epoch";
    s.auth.password_opt_out = true;
    s.steps.safety_ack = s.steps.mode_configured = s.steps.complete = true;
    // The phase is derived from the flags, so it is refreshed after they are set and before the
    // record is encoded.
    s.refresh_phase();
    g.root.write("/data/brova/onboarding.json", auth::encode_onboarding_state(s));
}

TEST(SimAuthGuard, WebSocketOriginIsCheckedInEveryState) {
    const std::string refused =
        R"(403 {"detail":"WebSocket connections must come from the miner's own dashboard origin","error":"Origin not allowed"})";
    const auto ws = [](std::string origin, std::string query = {}) {
        std::vector<std::pair<std::string, std::string>> headers{{"host", "10.0.0.5"}};
        // An empty argument leaves the header out altogether; a header with an empty value would
        // be another case, because a header that is present decides.
        if (!origin.empty()) headers.emplace_back("origin", std::move(origin));
        return with_query(head(Method::Get, "/ws", std::move(headers)), std::move(query));
    };
    // Each state is prepared by a function on a new guard. The query carries the credential which
    // that state needs, so a refusal below cannot be put down to a missing one.
    struct State {
        const char* name;
        std::function<void(SimGuard&)> make;
        std::string query;
    };
    const std::vector<State> states{
        {"first boot", [](SimGuard&) {}, ""},
        {"password opt-out", write_password_opt_out, ""},
        {"password with a token", [](SimGuard& g) { g.configure("good"); g.complete_setup(); }, "token=good"},
    };
    for (const State& st : states) {
        SCOPED_TRACE(st.name);
        SimGuard g;
        st.make(g);
        // The last origin begins with the text of the host, so a comparison of the beginning alone
        // would let it through: the whole host has to be equal.
        for (const char* origin : {"http://evil.example", "null", "http://10.0.0.5.evil.example"}) {
            SCOPED_TRACE(origin);
            EXPECT_EQ(g.check(ws(origin, st.query)), refused);
        }
        // The unit's own page, and clients that send no origin, pass this rule.
        EXPECT_NE(g.check(ws("http://10.0.0.5", st.query)), refused);
        // Compared with the origin refusal and not with "pass", because on a first boot /ws is
        // refused for another reason: it is not among the paths open without a password.
        EXPECT_NE(g.check(ws("", st.query)), refused);
    }
    SimGuard open;
    write_password_opt_out(open);
    // With the password declined no other rule stands in the way, so the right origin leads to an
    // actual pass.
    EXPECT_EQ(open.check(ws("http://10.0.0.5")), "pass");
}

// The dashboard-origin check of first boot comes before the proxy rule: the
// nonce does not stand in for the dashboard's own origin.
TEST(SimAuthGuard, OriginCheckRunsBeforeTheProxyRule) {
    SimGuard g;
    // There is no password store, so the first-boot rules apply; the nonce and the loopback peer
    // below satisfy the proxy rule in full.
    g.root.write("/run/brovaos/proxy_nonce", std::string(NONCE));
    const auto r = from(head(Method::Post, "/api/setup/step1-safety",
                             {{"host", "m"}, {"origin", "http://evil"}, {"x-brovaos-dashboard-proxy", std::string(NONCE)}}),
                        "127.0.0.1", true);
    EXPECT_EQ(g.check(r), "403 " + std::string(ORIGIN_REQUIRED));
    // Other first-boot refusals yield to a trusted proxy.
    const auto write = from(head(Method::Post, "/api/config", {{"x-brovaos-dashboard-proxy", std::string(NONCE)}}),
                            "127.0.0.1", true);
    // The same write without the proxy header gets a 403 on a first boot, so the pass here is due
    // to the proxy rule.
    EXPECT_EQ(g.check(write), "pass");
}

// A declined password opens reads only.
TEST(SimAuthGuard, PasswordOptOutOpensReadsOnly) {
    struct Case {
        Method method;
        std::string path;
        std::string expected;
    };
    const std::string setup_required = "403 " + std::string(SETUP_REQUIRED);
    // Compared with a first boot, more is open: HEAD on /api/status, /metrics and the capabilities
    // path pass here. Besides reads, the post to /mcp and the logout pass. Other writes still ask
    // for a password, and a setup step still asks for the dashboard's origin first, which these
    // requests do not send.
    const std::vector<Case> cases{
        {Method::Get, "/api/v1/capabilities", "pass"},
        {Method::Head, "/api/status", "pass"},
        {Method::Get, "/metrics", "pass"},
        {Method::Post, "/mcp", "pass"},
        {Method::Delete, "/api/auth/session/current", "pass"},
        {Method::Post, "/api/system/restart", setup_required},
        {Method::Post, "/api/system/firmware/upload", setup_required},
        {Method::Put, "/api/config", setup_required},
        {Method::Post, "/api/setup/step4-mode", "403 " + std::string(ORIGIN_REQUIRED)},
    };
    SimGuard g;
    write_password_opt_out(g);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.path);
        EXPECT_EQ(g.check(head(c.method, c.path)), c.expected);
    }
    EXPECT_TRUE(auth::password_opt_out_active(*g.rt));
    // Not on a release image, and not before setup is complete.
    SimGuard release;
    release.root.write("/etc/brovaos/release-image", "");
    write_password_opt_out(release);
    // The same record opened this path on the first guard, so the release marker alone makes the
    // difference.
    EXPECT_EQ(release.check(head(Method::Get, "/api/v1/capabilities")), setup_required);
    SimGuard unfinished;
    auth::OnboardingState s = auth::OnboardingState::default_record();
    s.created_at = s.updated_at = "1s_since_epoch";
    // The flag is set, but neither the completion time nor the flags of the steps are, so the
    // first-boot rules stay in force.
    s.auth.password_opt_out = true;
    unfinished.root.write("/data/brova/onboarding.json", auth::encode_onboarding_state(s));
    EXPECT_EQ(unfinished.check(head(Method::Get, "/api/v1/capabilities")), setup_required);
}

// Guard loads of the onboarding record run beside a wizard step's update;
// the step's flag is kept.
TEST(SimAuthGuard, GuardLoadsBesideStepUpdatesKeepBothFlags) {
    // Whether the threads overlap in a harmful way is a matter of timing, so the scene is played
    // ten times, each on new files.
    for (int round = 0; round < 10; ++round) {
        SimGuard g;
        g.configure("good");
        std::vector<std::jthread> threads;
        // An update reads the record, changes it and writes it back. If the two updates were not
        // kept apart, the later write could be based on a record read before the other's flag was
        // set, and would drop that flag.
        threads.emplace_back([&g] {
            ASSERT_TRUE(auth::update_onboarding_state(*g.rt, [](auth::OnboardingState& s) { s.steps.safety_ack = true; }));
        });
        threads.emplace_back([&g] {
            ASSERT_TRUE(
                auth::update_onboarding_state(*g.rt, [](auth::OnboardingState& s) { s.steps.mode_configured = true; }));
        });
        for (int i = 0; i < 4; ++i) {
            // Calls check_request directly and not the helper of the fixture, because the helper
            // assigns the runtime pointer of the state, and several threads doing so at once would
            // be a data race. The result does not matter here; just the loading of the record
            // beside the updates does.
            threads.emplace_back([&g] {
                (void)auth::check_request(head(Method::Post, "/api/config", {{"authorization", "Bearer good"}}),
                                          *g.state);
            });
        }
        // Destroying a jthread joins it, so both updates and all four checks are finished before
        // the record is loaded.
        threads.clear();
        const auto s = auth::load_onboarding_state(*g.rt);
        EXPECT_TRUE(s.steps.safety_ack);
        EXPECT_TRUE(s.steps.mode_configured);
    }
}

}  // namespace
