// The setup wizard before an owner password exists: each step once, in
// order, one at a time, remembered across a restart; the password claim and
// the proxy and a configured unit outside the sequence.
#include <brovand_api/auth/middleware.hpp>
#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/setup_sequence.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/routes/setup/setup_steps.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace setup_sequence_test {

namespace auth = brovand_api::auth;
namespace rest = brovand_api::rest;
using brovand_api::http::Method;
using brovand_api::http::Request;
using brovand_api::http::Response;
using brovand_api::test::body_of;
using brovand_api::test::route_request;

class SetupSequence : public brovand_api::test::SessionFixture {
protected:
    SetupSequence() { state->runner = std::make_shared<brovand_common::sim::FakeCommandRunner>(); }

    // The wizard's own handler for the path; a stand-in answering 200 for the
    // routes that live elsewhere.
    static auth::SetupStepNext handler_for(const std::string& path) {
        if (path == "/api/setup/step1-safety") return rest::acknowledge_safety;
        if (path == "/api/setup/skip-safety") return rest::setup_skip_safety;
        if (path == "/api/setup/step2-circuit") return rest::setup_step2_circuit;
        if (path == "/api/setup/step3-password" || path == "/api/auth/setup") return rest::auth_setup;
        if (path == "/api/setup/skip-password") return rest::setup_skip_password;
        if (path == "/api/setup/step4-mode") return rest::setup_step4_mode;
        if (path == "/api/setup/step5-pool") return rest::setup_step5_pool;
        if (path == "/api/setup/step-economics") return rest::setup_step_economics;
        if (path == "/api/setup/complete") return rest::setup_complete;
        return [](Request, std::shared_ptr<brovand_api::AppState>) -> brovand_common::runtime::Task<Response> {
            co_return Response::json(200, "{}");
        };
    }

    Response step(const std::string& path, const std::string& body = {}) {
        const std::optional<auth::SetupStep> s = auth::setup_step_of(Method::Post, path);
        EXPECT_TRUE(s) << path;
        Request request = route_request(Method::Post, path, body);
        auth::SetupStepNext next = handler_for(path);
        return call(
            [s, next](Request r, std::shared_ptr<brovand_api::AppState> st) {
                return auth::run_setup_step(*s, std::move(r), std::move(st), next);
            },
            std::move(request));
    }

    std::string file(const std::string& path) const {
        return brovand_common::fs::read_to_string(tmp.root(), path).value_or("<absent>");
    }
};

constexpr const char* REPLAY = "Setup step already done";
constexpr const char* ORDER = "Setup step out of order";
constexpr const char* COMPLETE = "Setup already complete";

// The opt-out walk, with a hostile client's replays and out-of-order steps
// between the owner's: every refusal is 409 naming the step expected, and
// leaves the configuration and the onboarding record as they were.
TEST_F(SetupSequence, EachStepOnceAndInOrderBeforeAPassword) {
    struct Case {
        const char* path;
        std::string body;
        int status;
        const char* error;      // the refusal's "error", or nothing when it passed
        const char* expected;   // the route the refusal points to
        bool restart = false;   // a fresh authentication runtime first
    };
    const std::string pool = R"({"url":"stratum+tcp://pool.example:3333","worker":"owner.rig","password":"x"})";
    const std::string evil = R"({"url":"stratum+tcp://evil.example:3333","worker":"evil","password":"x"})";
    const std::vector<Case> cases{
        {"/api/setup/step5-pool", evil, 409, ORDER, "POST /api/setup/step1-safety"},
        {"/api/setup/step-economics", R"({"electricity_rate":0.1})", 409, ORDER, "POST /api/setup/step1-safety"},
        {"/api/setup/test-pool", pool, 200, nullptr, nullptr},
        {"/api/setup/step1-safety", "", 200, nullptr, nullptr},
        {"/api/setup/step1-safety", "", 409, REPLAY, "POST /api/setup/step2-circuit"},
        {"/api/setup/skip-safety", "", 409, REPLAY, "POST /api/setup/step2-circuit"},
        // A refused body is not the step: it may be sent again.
        {"/api/setup/step2-circuit", R"({"voltage":240})", 400, nullptr, nullptr},
        {"/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})", 200, nullptr, nullptr},
        {"/api/setup/step2-circuit", R"({"source":"grid","voltage":120,"amperage":15})", 409, REPLAY,
         "POST /api/setup/step3-password", true},
        {"/api/setup/step4-mode", R"({"mode":"hacker"})", 409, ORDER, "POST /api/setup/step3-password"},
        {"/api/setup/skip-password", "", 200, nullptr, nullptr},
        {"/api/setup/step3-password", R"({"password":"attacker-password"})", 409, REPLAY,
         "POST /api/setup/step4-mode"},
        {"/api/auth/setup", R"({"password":"attacker-password"})", 409, REPLAY, "POST /api/setup/step4-mode"},
        // The mode is optional: the pool may follow the password decision.
        {"/api/setup/step5-pool", pool, 200, nullptr, nullptr},
        {"/api/setup/step4-mode", R"({"mode":"hacker"})", 409, ORDER, "POST /api/setup/complete"},
        {"/api/setup/step5-pool", evil, 409, REPLAY, "POST /api/setup/complete", true},
        {"/api/setup/test-pool", evil, 409, ORDER, "POST /api/setup/complete"},
        {"/api/setup/quiet-hours", R"({"enabled":true})", 200, nullptr, nullptr},
        {"/api/setup/quiet-hours", R"({"enabled":false})", 409, REPLAY, "POST /api/setup/complete"},
        {"/api/setup/step-economics", R"({"electricity_rate":0.2,"currency":"eur"})", 200, nullptr, nullptr},
        {"/api/setup/step-economics", R"({"electricity_rate":9,"currency":"usd"})", 409, REPLAY,
         "POST /api/setup/complete", true},
        {"/api/setup/complete", "", 200, nullptr, nullptr},
        // A repeat reaches the completion's own answer, which changes nothing.
        {"/api/setup/complete", "", 200, nullptr, nullptr},
        {"/api/setup/step1-safety", "", 409, COMPLETE, nullptr},
        {"/api/setup/step5-pool", evil, 409, COMPLETE, nullptr, true},
        {"/api/setup/test-pool", evil, 409, COMPLETE, nullptr},
        {"/api/auth/setup", R"({"password":"attacker-password"})", 403, "Password opt-out in effect", nullptr},
        // Replays of the opt-out are answered as the first was, and write
        // nothing.
        {"/api/setup/skip-password", "", 200, nullptr, nullptr},
        {"/api/setup/skip-password", "", 200, nullptr, nullptr},
    };
    // Any first read writes the fresh record.
    (void)auth::load_onboarding_state(*state->auth);
    brovand_common::sim::CaptureSubscriber capture;
    int opt_outs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        if (c.restart) state->auth = std::make_shared<auth::AuthRuntime>(tmp.root(), clock, auth::system_random_source());
        const std::string config = file("/data/brovand.toml");
        const bool replayed_opt_out = std::string_view(c.path) == "/api/setup/skip-password" && ++opt_outs > 1;
        // Time moves between replays, so a record written again would differ.
        if (replayed_opt_out) clock->advance(std::chrono::seconds(2));
        const std::string onboarding = file("/data/brova/onboarding.json");
        const Response r = step(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (replayed_opt_out) {
            EXPECT_EQ(file("/data/brova/onboarding.json"), onboarding);
        }
        if (c.error == nullptr) continue;
        const nlohmann::json b = body_of(r);
        EXPECT_EQ(b["error"], c.error) << r.body;
        if (c.expected != nullptr) {
            EXPECT_TRUE(b["detail"].get<std::string>().ends_with(std::string("Expected next: ") + c.expected))
                << r.body;
        }
        EXPECT_EQ(file("/data/brovand.toml"), config);
        EXPECT_EQ(file("/data/brova/onboarding.json"), onboarding);
    }
    const std::string config = file("/data/brovand.toml");
    EXPECT_NE(config.find("pool.example"), std::string::npos) << config;
    EXPECT_EQ(config.find("evil"), std::string::npos) << config;
    EXPECT_EQ(config.find("hacker"), std::string::npos) << config;
    EXPECT_NE(config.find("eur"), std::string::npos) << config;
    EXPECT_EQ(file("/data/brova/auth.json"), "<absent>");
    EXPECT_EQ(capture.with_message("Operator opted out of an owner password during setup (default-credential "
                                   "posture; write/control endpoints still require a password)")
                  .size(),
              1U);
}

// Two copies of one step at once: one is taken, the other refused.
TEST_F(SetupSequence, OneStepAtATime) {
    ASSERT_EQ(step("/api/setup/step1-safety").status, 200);
    ASSERT_EQ(step("/api/setup/skip-password").status, 200);
    auto request = [](const std::string& worker) {
        return route_request(Method::Post, "/api/setup/step5-pool",
                            R"({"url":"stratum+tcp://pool.example:3333","worker":")" + worker + R"(","password":"x"})");
    };
    auto gated = [](Request r, std::shared_ptr<brovand_api::AppState> st) {
        return auth::run_setup_step(auth::SetupStep::Pool, std::move(r), std::move(st), rest::setup_step5_pool);
    };
    const std::vector<Response> answers = call_all({{gated, request("first")}, {gated, request("second")}});
    ASSERT_EQ(answers.size(), 2U);
    int taken = 0;
    for (const Response& r : answers) {
        if (r.status == 200) {
            ++taken;
            continue;
        }
        EXPECT_EQ(r.status, 409) << r.body;
        const std::string error = body_of(r)["error"];
        EXPECT_TRUE(error == REPLAY || error == "Setup step in progress") << r.body;
    }
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(step("/api/setup/step5-pool", R"({"url":"stratum+tcp://p.example:1","worker":"w","password":"x"})")
                  .status,
              409);
}

// The claim stays open until a password or its opt-out exists, whatever was
// done before (a unit whose store was moved aside is claimed again); once a
// password exists, or for the dashboard proxy, the steps are the owner's to
// redo.
TEST_F(SetupSequence, PasswordClaimProxyAndOwnerAreOutsideTheSequence) {
    ASSERT_EQ(step("/api/setup/step1-safety").status, 200);
    ASSERT_EQ(step("/api/setup/skip-password").status, 200);
    ASSERT_EQ(step("/api/setup/step4-mode", R"({"mode":"standard"})").status, 200);
    EXPECT_EQ(step("/api/setup/step1-safety").status, 409);

    // The proxy's nonce: the same replay reaches the handler.
    tmp.write("/run/brovaos/proxy_nonce", "proxy-nonce\n");
    Request proxied = route_request(Method::Post, "/api/setup/step4-mode", R"({"mode":"home"})", "127.0.0.1");
    proxied.peer->loopback = true;
    proxied.headers.add("x-brovaos-dashboard-proxy", "proxy-nonce");
    const Response via_proxy = call(
        [](Request r, std::shared_ptr<brovand_api::AppState> st) {
            return auth::run_setup_step(auth::SetupStep::Mode, std::move(r), std::move(st), rest::setup_step4_mode);
        },
        std::move(proxied));
    EXPECT_EQ(via_proxy.status, 200) << via_proxy.body;

    // A fresh first boot after safety and mode were recorded: the claim is
    // open, and after it the owner walks back freely.
    tmp.write("/data/brova/onboarding.json", "{}");
    ASSERT_EQ(step("/api/setup/step3-password", R"({"password":"owner-password-1"})").status, 200);
    EXPECT_TRUE(auth::auth_configured(*state->auth));
    EXPECT_EQ(step("/api/setup/step1-safety").status, 200);
    EXPECT_EQ(step("/api/setup/step4-mode", R"({"mode":"home"})").status, 200);
    EXPECT_EQ(step("/api/setup/step4-mode", R"({"mode":"standard"})").status, 200);
}

TEST(SetupSequencePaths, PostsOfTheWizardOnly) {
    EXPECT_EQ(auth::setup_step_of(Method::Post, "/api/auth/setup"), auth::SetupStep::Password);
    EXPECT_EQ(auth::setup_step_of(Method::Post, "/api/setup/skip-safety"), auth::SetupStep::Safety);
    EXPECT_EQ(auth::setup_step_of(Method::Put, "/api/setup/step5-pool"), std::nullopt);
    EXPECT_EQ(auth::setup_step_of(Method::Post, "/api/setup/step5-pool/"), std::nullopt);
    EXPECT_EQ(auth::setup_step_of(Method::Post, "/api/safety/acknowledge"), std::nullopt);
    EXPECT_EQ(auth::setup_step_of(Method::Post, "/api/config"), std::nullopt);
}

}  // namespace setup_sequence_test
