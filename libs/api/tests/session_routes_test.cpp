/*
 * Runs login, logout, ticket, status and setup handlers directly through the fixture's call and
 * call_all, then compares the answers with what was left in the session store, the onboarding
 * record and the in-memory ticket table. Tests that need an owner begin with set_password, which
 * also opens a session, so their session counts start at one rather than zero. Time moves when a
 * test advances the fixture's clock, which makes lock-out and expiry values exact. Settings such
 * as the ticket switch and the random source are changed on state->auth between calls, so the
 * order of those assignments and the requests matters.
 */
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/routes/setup/onboarding_progress.hpp>
#include <brovand_api/routes/setup/session.hpp>
#include <brovand_api/routes/setup/setup_status.hpp>
#include <brovand_api/routes/setup/setup_steps.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <span>
#include <string>

namespace {

namespace rest = brovand_api::rest;
namespace auth = brovand_api::auth;
using brovand_api::http::Method;
using brovand_api::http::Request;
using brovand_api::http::Response;
using brovand_api::test::body_of;
using brovand_api::test::route_request;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "correct horse";

// The helpers take complete header values, scheme included, so a test can send a wrong scheme or a
// malformed credential through the same path as a valid one.
class SessionRoutes : public brovand_api::test::SessionFixture {
protected:
    // Sets the owner password through the wizard; the first session's token.
    std::string set_password() {
        const Response r = call(rest::auth_setup, route_request(Method::Post, "/api/auth/setup",
                                                               nlohmann::json{{"password", PASSWORD}}.dump(), "10.9.9.9"));
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value. After a failure the helper still returns, with an empty token if the
        // answer is an object without one.
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r).value("api_token", "");
    }

    // Leaving out the label omits the key from the body, while an empty string sends it empty. The
    // two are stored differently: the first becomes "dashboard", the second stays "".
    Response login(std::string password, std::string ip = "192.0.2.10", std::optional<std::string> label = {}) {
        nlohmann::json body{{"password", password}};
        if (label) body["label"] = *label;
        return call(rest::auth_login, route_request(Method::Post, "/api/auth/session", body.dump(), std::move(ip)));
    }

    Request with_auth(Request r, std::string value) {
        r.headers.add("authorization", std::move(value));
        return r;
    }

    Response logout(std::string authorization) {
        return call(rest::auth_logout,
                    with_auth(route_request(Method::Delete, "/api/auth/session/current"), std::move(authorization)));
    }

    Response ticket(std::string authorization) {
        return call(rest::auth_ws_ticket,
                    with_auth(route_request(Method::Post, "/api/auth/ws-ticket"), std::move(authorization)));
    }

    // Loads the store anew at each call and returns a copy, so a copy taken before a request does
    // not show what that request changed. A failed load is reported and yields an empty AuthData,
    // letting the caller's own checks go on.
    auth::AuthData store() {
        auto data = auth::load_auth_store(*state->auth);
        EXPECT_TRUE(data);
        return data ? *data : auth::AuthData{};
    }
};

TEST_F(SessionRoutes, LoginAnswers) {
    // No store: "Password not configured", never counted.
    for (int i = 0; i < 6; ++i) {
        // Six tries go one past the five failures that lock an address. If these were counted, the
        // sixth would answer 429 instead of 401.
        const Response r = login("whatever-long");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(body_of(r)["error"], "Password not configured");
    }
    set_password();
    struct Case {
        std::string password;
        int status;
        std::string error;
    };
    // The length limit counts bytes, not characters: "short77" has seven and is refused as too
    // short, while four two-byte UTF-8 letters make eight and get as far as the password check.
    // The two 401 answers stay below the five failures that would lock the address, so the correct
    // login below still passes.
    for (const Case& c : {Case{"short77", 400, "Password too short"}, Case{"wrong-password", 401, "Unauthorized"},
                          Case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 401, "Unauthorized"}}) {
        SCOPED_TRACE(c.password);
        const Response r = login(c.password);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r)["error"], c.error);
    }

    const Response ok = login(PASSWORD);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.headers.get("cache-control"), "no-store");
    const nlohmann::json b = body_of(ok);
    // Tested on the raw text because parsing loses the position of a key. With a start position of
    // 0, rfind can match at the beginning only.
    EXPECT_EQ(ok.body.rfind("{\"api_token\":", 0), 0u);
    EXPECT_EQ(b["message"], "Session created");
    EXPECT_EQ(b["status"], "ok");
    const std::string token = b["api_token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(b["session_token"], token);
    EXPECT_EQ(b["session"]["api_token"], token);
    EXPECT_EQ(b["session"]["session_token"], token);
    EXPECT_EQ(b["session"]["session_id"], b["session_id"]);
    EXPECT_TRUE(b["session"]["expires_at"].is_string());
    // The stored session keeps only the token's hash.
    const auth::AuthData data = store();
    // One session comes from set_password and one from the login. The check is fatal because
    // back() on an empty vector is undefined; the newest session is expected at the end.
    ASSERT_EQ(data.sessions.size(), 2u);
    EXPECT_EQ(data.sessions.back().label, "dashboard");
    EXPECT_EQ(data.sessions.back().token_hash, auth::hash_token(token));
    // Searches the whole stored file, so the plain token would be found under whatever key it had
    // been written.
    EXPECT_EQ(brovand_common::fs::read_to_string(tmp.root(), "/data/brova/auth.json")->find(token), std::string::npos);
    EXPECT_TRUE(auth::load_onboarding_state(*state->auth).auth.token_issued);

    // An empty label is stored as given.
    ASSERT_EQ(login(PASSWORD, "192.0.2.10", "").status, 200);
    EXPECT_EQ(store().sessions.back().label, "");
}

// A random source that fails ends the request, logged, with nothing issued.
TEST_F(SessionRoutes, FailingRandomSourceIssuesNothing) {
    struct Failing final : auth::RandomSource {
        bool fill(std::span<std::uint8_t>) override { return false; }
    };
    // The password has to be set while the random source still works, since that step issues a
    // token too. Tickets are then enabled because a disabled ticket route answers 404, which would
    // hide the failure being tested.
    const std::string token = set_password();
    state->auth->websocket_tickets_enabled = true;
    state->auth->random = std::make_shared<Failing>();
    brovand_common::sim::CaptureSubscriber logs;
    const Response login_answer = login(PASSWORD);
    EXPECT_EQ(login_answer.status, 500);
    EXPECT_EQ(body_of(login_answer)["error"], "Failed to create session");
    EXPECT_EQ(ticket("Bearer " + token).status, 500);
    // One message from the login and one from the ticket request. The capture starts after
    // set_password, and the single session left in the store is the one created there.
    EXPECT_EQ(logs.with_message("failed to generate random bytes").size(), 2u);
    EXPECT_EQ(store().sessions.size(), 1u);
    EXPECT_TRUE(state->auth->ws_tickets.empty());
}

TEST_F(SessionRoutes, LoginBodyRefusedBeforeTheHandlerCounts) {
    // No password is set here, yet the answer is 422 and not "Password not configured", so the
    // body is parsed before the store decides anything. With the content type changed the same bad
    // body gives 415, so the media type is judged before the contents.
    Request r = route_request(Method::Post, "/api/auth/session", R"({"password":5})");
    EXPECT_EQ(call(rest::auth_login, r).status, 422);
    r.headers.set("content-type", "text/plain");
    EXPECT_EQ(call(rest::auth_login, r).status, 415);
}

using SimLoginRoute = SessionRoutes;

TEST_F(SimLoginRoute, FiveFailuresLockTheAddress) {
    set_password();
    brovand_common::sim::CaptureSubscriber logs;
    for (int i = 0; i < 5; ++i) {
        const Response r = login("wrong-password");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(body_of(r)["detail"], "Invalid credentials");
    }
    const auto events = logs.with_message("login brute-force lockout engaged");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "auth_ratelimit");
    EXPECT_EQ(events[0].field("lockouts"), "1");
    EXPECT_EQ(events[0].field("backoff_secs"), "15");
    EXPECT_EQ(events[0].field("ip"), "192.0.2.10");

    // Locked: the right password is refused before it is looked at.
    clock->advance(400ms);
    // 400 ms into a 15 s lock, 14.6 s remain and are reported as 14, the fraction being dropped.
    Response locked = login(PASSWORD);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.headers.get("retry-after"), "14");
    EXPECT_EQ(body_of(locked)["detail"], "Login temporarily locked due to repeated failures. Retry in 14 seconds.");
    EXPECT_EQ(body_of(locked)["error"], "Too many login attempts");
    // Now 14.6 s have passed and 0.4 s remain. Rounding down would give 0, but the answer stays at
    // 1 for as long as the lock holds.
    clock->advance(14200ms);
    EXPECT_EQ(login(PASSWORD).headers.get("retry-after"), "1");
    // The same host over IPv6 has its own record.
    EXPECT_EQ(login(PASSWORD, "::ffff:192.0.2.10").status, 200);
    // 0.4 + 14.2 + 0.4 s is exactly 15 s after the lock began, and that instant is already open.
    // The refused logins in between did not lengthen the lock.
    clock->advance(400ms);
    EXPECT_EQ(login(PASSWORD).status, 200);
}

// Fifteen wrong passwords from one address at once: five are checked, the
// other ten get the lock-out answer without a check, and the lock is
// engaged once, by the fifth failure.
TEST_F(SimLoginRoute, ConcurrentFailuresAreCheckedOnlyUpToTheLimit) {
    set_password();
    brovand_common::sim::CaptureSubscriber logs;
    std::vector<std::pair<brovand_api::test::HandlerFn, Request>> calls;
    for (int i = 0; i < 15; ++i) {
        calls.emplace_back(rest::auth_login, route_request(Method::Post, "/api/auth/session",
                                                           nlohmann::json{{"password", "wrong-password"}}.dump()));
    }
    // Another address is not held back by the burst.
    calls.emplace_back(rest::auth_login, route_request(Method::Post, "/api/auth/session",
                                                       nlohmann::json{{"password", PASSWORD}}.dump(), "192.0.2.11"));
    // The answers are read by position: 0 to 14 belong to the burst, 15 to the other address.
    const std::vector<Response> answers = call_all(std::move(calls));
    ASSERT_EQ(answers.size(), 16u);
    int checked = 0;
    for (std::size_t i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json b = body_of(answers[i]);
        // Which five requests get checked depends on scheduling, so they are counted instead of
        // being expected at fixed positions.
        if (answers[i].status == 401) {
            ++checked;
            EXPECT_EQ(b["detail"], "Invalid credentials");
            continue;
        }
        EXPECT_EQ(answers[i].status, 429);
        EXPECT_EQ(b["error"], "Too many login attempts");
        // The wait is the full 15 s even for a request refused before the fifth failure is
        // recorded: places held by running checks count, and the answer gives the lock they would
        // engage. If finished failures alone counted, more than five of these requests could be
        // checked before the lock existed.
        EXPECT_EQ(b["detail"], "Login temporarily locked due to repeated failures. Retry in 15 seconds.");
        EXPECT_EQ(answers[i].headers.get("retry-after"), "15");
    }
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(answers[15].status, 200) << answers[15].body;
    const auto events = logs.with_message("login brute-force lockout engaged");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("lockouts"), "1");
    EXPECT_EQ(events[0].field("backoff_secs"), "15");
    // The lock holds afterwards, the right password included.
    EXPECT_EQ(login(PASSWORD).status, 429);
    clock->advance(15s);
    EXPECT_EQ(login(PASSWORD).status, 200);
}

TEST_F(SessionRoutes, LogoutRevokesOnlyItsOwnSession) {
    const std::string first = set_password();
    const std::string second = body_of(login(PASSWORD))["api_token"];

    struct Case {
        std::string authorization;
        int status;
        std::string error;
    };
    // The scheme is matched with its case, so "bearer" with a valid token is refused like another
    // scheme, with 400. Sixty-four f's have the length of an issued token but match no session,
    // hence 401.
    for (const Case& c : {Case{"Basic YWRtaW46eA==", 400, "Bearer session required"},
                          Case{"bearer " + second, 400, "Bearer session required"},
                          Case{"Bearer " + std::string(64, 'f'), 401, "Unauthorized"}}) {
        SCOPED_TRACE(c.authorization);
        const Response r = logout(c.authorization);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r)["error"], c.error);
    }

    const Response out = logout("Bearer " + second);
    ASSERT_EQ(out.status, 200) << out.body;
    // Counted after the removal: two sessions less one. Because the first session remains, the
    // onboarding record below still says a token is issued.
    EXPECT_EQ(body_of(out)["active_sessions"], 1);
    EXPECT_EQ(body_of(out)["message"], "Session revoked");
    EXPECT_TRUE(auth::load_onboarding_state(*state->auth).auth.token_issued);
    // Twice: the session left the store.
    const Response again = logout("Bearer " + second);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(body_of(again)["detail"], "Invalid bearer token");
    EXPECT_EQ(store().sessions.size(), 1u);

    // The last one: no session left, no token issued.
    const Response last = logout("Bearer " + first);
    ASSERT_EQ(last.status, 200);
    EXPECT_EQ(body_of(last)["active_sessions"], 0);
    EXPECT_FALSE(auth::load_onboarding_state(*state->auth).auth.token_issued);
}

// Parallel logins and a logout each load, change and save the whole store:
// none may lose another's change.
TEST_F(SessionRoutes, ParallelLoginsAndLogoutKeepEverySession) {
    const std::string first = set_password();
    std::vector<std::pair<brovand_api::test::HandlerFn, Request>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.emplace_back(rest::auth_login,
                           route_request(Method::Post, "/api/auth/session", nlohmann::json{{"password", PASSWORD}}.dump(),
                                        "10.0.0." + std::to_string(i)));
    }
    calls.emplace_back(rest::auth_logout,
                       with_auth(route_request(Method::Delete, "/api/auth/session/current"), "Bearer " + first));
    const std::vector<Response> answers = call_all(std::move(calls));
    ASSERT_EQ(answers.size(), 17u);
    std::set<std::string> issued;
    for (std::size_t i = 0; i < 16; ++i) {
        ASSERT_EQ(answers[i].status, 200) << answers[i].body;
        issued.insert(auth::hash_token(body_of(answers[i])["api_token"].get<std::string>()));
    }
    EXPECT_EQ(answers[16].status, 200) << answers[16].body;
    std::set<std::string> stored;
    // The loop names a data member of the returned temporary directly, which keeps the whole copy
    // alive until the loop ends.
    for (const auth::AuthSession& s : store().sessions) stored.insert(s.token_hash);
    // Equality covers both kinds of lost update: a login overwritten by another leaves a hash
    // missing, and a logout overwritten by a login leaves the first session's hash as an extra
    // one.
    EXPECT_EQ(stored, issued);
}

TEST_F(SessionRoutes, WsTicketsAndStatus) {
    const Response before = call(rest::auth_status, route_request(Method::Get, "/api/auth/status"));
    EXPECT_EQ(before.body, R"({"active_sessions":0,"auth_required":true,"password_set":false})");

    const std::string token = set_password();
    // Off unless [api].websocket_tickets: 404 whatever the header holds.
    for (const std::string& header : {"Bearer " + token, std::string("Basic YWRtaW46eA==")}) {
        // The switch is examined before the credentials, so even the Basic header gets 404 here.
        // Once tickets are enabled, the same header gets 401.
        const Response off = ticket(header);
        EXPECT_EQ(off.status, 404);
        EXPECT_EQ(body_of(off)["error"], "WebSocket tickets disabled");
    }
    state->auth->websocket_tickets_enabled = true;
    const Response basic = ticket("Basic YWRtaW46eA==");
    EXPECT_EQ(basic.status, 401);
    EXPECT_EQ(body_of(basic)["detail"], "Bearer session required");
    EXPECT_TRUE(basic.headers.contains("www-authenticate"));

    const Response ok = ticket("Bearer " + token);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.headers.get("cache-control"), "no-store");
    const nlohmann::json b = body_of(ok);
    EXPECT_EQ(b["expires_in_s"], 30);
    EXPECT_EQ(b["query_param"], "ticket");
    {
        // The block ends the lock before more tickets are requested, as those requests change the
        // same table.
        const std::lock_guard lock(state->auth->ws_tickets_lock);
        // The table is keyed by the hash of the ticket, and the entry refers to its session by
        // hash as well, so neither lookup value is the plain token.
        const auto it = state->auth->ws_tickets.find(auth::hash_token(b["ticket"].get<std::string>()));
        ASSERT_NE(it, state->auth->ws_tickets.end());
        EXPECT_EQ(it->second.session_token_hash, auth::hash_token(token));
        EXPECT_EQ(it->second.expires_at, state->auth->unix_now() + 30);
    }

    // 200 tickets: never more than 129 held.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(ticket("Bearer " + token).status, 200);
    {
        const std::lock_guard lock(state->auth->ws_tickets_lock);
        // With the first ticket, 201 were issued while the clock stood still. None has reached its
        // 30 s expiry, so the bound has to come from dropping entries that are still valid, and
        // each request is nevertheless answered with 200.
        EXPECT_LE(state->auth->ws_tickets.size(), 129u);
    }

    const Response after = call(rest::auth_status, route_request(Method::Get, "/api/auth/status"));
    EXPECT_EQ(after.body, R"({"active_sessions":1,"auth_required":true,"password_set":true})");
}

// Once a password exists, a forged same-origin header alone does not reveal
// the pool, worker and trust record.
TEST_F(SessionRoutes, SetupStatusNeedsABearerForTheFullAnswer) {
    tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\nworker = \"bc1qworker\"\n");
    auto status = [this](std::vector<std::pair<std::string, std::string>> headers) {
        Request r = route_request(Method::Get, "/api/setup/status");
        for (auto& [k, v] : headers) r.headers.add(k, v);
        return body_of(call(rest::setup_status, std::move(r)));
    };
    // Before a password: full for anyone.
    EXPECT_EQ(status({})["current"]["pool"]["url"], "stratum+tcp://pool.example:3333");

    const std::string token = set_password();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        bool full;
    };
    // The full answer takes both a bearer and a matching origin. The fourth case shows that a
    // valid token sent with a foreign origin is not enough.
    const std::vector<Case> cases{
        {"no headers", {}, false},
        {"origin = host, no bearer", {{"host", "miner.lan"}, {"origin", "http://miner.lan"}}, false},
        {"sec-fetch-site, no bearer", {{"host", "miner.lan"}, {"sec-fetch-site", "same-origin"}}, false},
        {"bearer, foreign origin",
         {{"host", "miner.lan"}, {"origin", "http://evil.lan"}, {"authorization", "Bearer " + token}},
         false},
        {"origin = host and bearer",
         {{"host", "miner.lan"}, {"origin", "http://miner.lan"}, {"authorization", "Bearer " + token}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json b = status(c.headers);
        // Looking up a missing key in a const json object is undefined, so these checks rely on
        // withheld fields being present as null rather than left out.
        EXPECT_EQ(b["current"].is_null(), !c.full);
        EXPECT_EQ(b["trust"].is_null(), !c.full);
        EXPECT_EQ(b["power_source"].is_null(), !c.full);
        // The reduced answer says false although set_password did issue a token. Whether a
        // password is set, and the seven steps, are told in both forms.
        EXPECT_EQ(b["auth"]["token_issued"], c.full);
        EXPECT_TRUE(b["auth"]["password_set"]);
        EXPECT_EQ(b["steps"].size(), 7u);
    }
}

}  // namespace

namespace {

// A unit set up without a password cannot be claimed by whoever asks next;
// before the opt-out is complete the claim is still open.
TEST_F(SessionRoutes, PasswordOptOutClosesTheClaim) {
    // The opt-out flag alone does not count as an opt-out in effect, as the check after it shows.
    // The second update sets just the steps and relies on the flag saved by this one, so progress
    // updates must build on the stored record instead of starting afresh.
    ASSERT_TRUE(rest::record_onboarding_progress(*state->auth, [](auth::OnboardingState& s) {
        s.auth.password_opt_out = true;
    }));
    ASSERT_FALSE(auth::password_opt_out_active(*state->auth));
    ASSERT_TRUE(rest::record_onboarding_progress(*state->auth, [](auth::OnboardingState& s) {
        s.steps.complete = true;
        s.steps.mode_configured = true;
        s.steps.safety_ack = true;
    }));
    ASSERT_TRUE(auth::password_opt_out_active(*state->auth));
    const Response r = call(rest::auth_setup, route_request(Method::Post, "/api/auth/setup",
                                                           nlohmann::json{{"password", PASSWORD}}.dump(), "10.9.9.9"));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(body_of(r)["error"], "Password opt-out in effect");
    // The refusal must also leave nothing behind: a password stored despite the 403 would make the
    // unit count as configured.
    EXPECT_FALSE(auth::auth_configured(*state->auth));
}

}  // namespace
