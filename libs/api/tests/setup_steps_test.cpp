#include <brovand_api/auth/onboarding.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_api/config/config_document.hpp>
#include <brovand_api/routes/setup/onboarding_progress.hpp>
#include <brovand_api/routes/setup/setup_readers.hpp>
#include <brovand_api/routes/setup/setup_status.hpp>
#include <brovand_api/routes/setup/setup_steps.hpp>
#include <brovand_api/routes/energy/solar_provider.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace rest = brovand_api::rest;
namespace auth = brovand_api::auth;
using brovand_api::http::Method;
using brovand_api::http::Request;
using brovand_api::http::Response;
using brovand_api::test::body_of;
using brovand_api::test::route_request;

class ApiSetupSteps : public brovand_api::test::SessionFixture {
protected:
    ApiSetupSteps() {
        runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
        state->runner = runner;
    }

    Response post(const brovand_api::test::HandlerFn& handler, std::string path, std::string body = {},
                  std::string ip = "192.0.2.10") {
        return call(handler, route_request(Method::Post, std::move(path), std::move(body), std::move(ip)));
    }

    std::string config() const {
        auto text = brovand_common::fs::read_to_string(tmp.root(), "/data/brovand.toml");
        return text ? *text : std::string();
    }

    auth::OnboardingState onboarding() { return auth::load_onboarding_state(*state->auth); }

    // Safety, circuit, mode, pool and the password opt-out: what a first
    // boot walks before it completes.
    void walk_every_step_but_completion() {
        post(rest::acknowledge_safety, "/api/setup/step1-safety");
        post(rest::setup_step2_circuit, "/api/setup/step2-circuit", R"({"voltage":240,"amperage":30})");
        post(rest::setup_step4_mode, "/api/setup/step4-mode", R"({"mode":"standard"})");
        post(rest::setup_step5_pool, "/api/setup/step5-pool", R"({"url":"stratum+tcp://p.example:3333","worker":"w"})");
        post(rest::setup_skip_password, "/api/setup/skip-password");
    }

    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

TEST_F(ApiSetupSteps, CircuitStep) {
    struct Case {
        std::string body;
        int status;
        std::string expect;  // the message (400) or circuit_watts (200, "null" when none)
    };
    const std::vector<Case> cases{
        {R"({"voltage":90,"amperage":4})", 200, "288"},
        {R"({"voltage":300,"amperage":200})", 200, "48000"},
        {R"({"voltage":90,"amperage":3})", 400, "declared circuit power (voltage x amperage) must be between 300 and 60000 W"},
        {R"({"voltage":89,"amperage":10})", 400, "circuit voltage must be between 90 and 300 V"},
        {R"({"voltage":120,"amperage":0})", 400, "circuit amperage must be between 1 and 200 A"},
        {R"({"voltage":120,"amperage":201})", 400, "circuit amperage must be between 1 and 200 A"},
        {R"({"voltage":120})", 400, "Both voltage and amperage are required together"},
        {R"({"source":"Grid"})", 400, "source must be one of: grid, direct_dc, solar_battery, hybrid"},
        {R"({"source":" grid "})", 200, "null"},
        {R"({})", 200, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = post(rest::setup_step2_circuit, "/api/setup/step2-circuit", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        const nlohmann::json b = body_of(r);
        if (c.status == 400) {
            EXPECT_EQ(b, (nlohmann::json{{"message", c.expect}, {"status", "error"}}));
        } else {
            EXPECT_EQ(b["circuit_watts"].dump(), c.expect);
            EXPECT_TRUE(b["persisted"]);
        }
    }
    // The last circuit written stays; the source-only step wrote the trimmed
    // word; the empty request wrote nothing and cleared the flag.
    EXPECT_NE(config().find("circuit_capacity_watts = 48000"), std::string::npos) << config();
    EXPECT_NE(config().find("source_profile = \"grid\""), std::string::npos) << config();
    EXPECT_FALSE(onboarding().steps.circuit_configured);
    EXPECT_EQ(onboarding().power_source, "grid");

    const Response spaced = post(rest::setup_step2_circuit, "/api/setup/step2-circuit",
                                 R"({"source":" grid ","voltage":240,"amperage":30})");
    EXPECT_EQ(body_of(spaced)["source"], " grid ");
    EXPECT_EQ(body_of(spaced)["declared_watts"], 7200);
    EXPECT_TRUE(onboarding().steps.circuit_configured);
}

TEST_F(ApiSetupSteps, EconomicsStep) {
    struct Case {
        std::string body;
        int status;
        std::string message_or_currency;
    };
    const std::vector<Case> cases{
        {R"({})", 400, "electricity_rate is required"},
        {R"({"electricity_rate":null})", 400, "electricity_rate is required"},
        {R"({"electricity_rate":10.000001})", 400, "electricity_rate must be a finite value between 0 and 10 per kWh"},
        {R"({"electricity_rate":-0.01})", 400, "electricity_rate must be a finite value between 0 and 10 per kWh"},
        {R"({"electricity_rate":0})", 200, "USD"},
        {R"({"electricity_rate":10,"currency":"   "})", 200, "USD"},
        {R"({"electricity_rate":1,"currency":" eur "})", 200, "eur"},
    };
    const auth::OnboardingState before = onboarding();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = post(rest::setup_step_economics, "/api/setup/step-economics", c.body);
        EXPECT_EQ(r.status, c.status);
        const nlohmann::json b = body_of(r);
        EXPECT_EQ(b["persisted"], c.status == 200);
        if (c.status == 400) {
            EXPECT_EQ(b["message"], c.message_or_currency);
        }
        if (c.status == 200) {
            EXPECT_EQ(b["currency"], c.message_or_currency);
            EXPECT_TRUE(b["electricity_rate_calibrated"]);
        }
    }
    // An integer rate is written as a float; the first-boot record is untouched.
    EXPECT_NE(config().find("electricity_rate = 1.0"), std::string::npos) << config();
    EXPECT_NE(config().find("currency = \"eur\""), std::string::npos);
    EXPECT_EQ(onboarding().steps, before.steps);
}

TEST_F(ApiSetupSteps, ModeStep) {
    const Response r = post(rest::setup_step4_mode, "/api/setup/step4-mode", R"({"mode":"turbo","hostname":"rig-1"})");
    EXPECT_EQ(r.body, R"({"mode":"turbo","persisted":true,"status":"ok"})");
    EXPECT_NE(config().find("active = \"turbo\""), std::string::npos);
    EXPECT_NE(config().find("hostname = \"rig-1\""), std::string::npos);
    EXPECT_TRUE(onboarding().steps.mode_configured);
    EXPECT_EQ(post(rest::setup_step4_mode, "/api/setup/step4-mode", R"({"hostname":"x"})").status, 422);
}

// A [mode] that is not a table cannot take the key: the step says so, the
// host name is still written, and the record is not marked.
TEST_F(ApiSetupSteps, ModeStepIntoANonTableSectionIsNotPersisted) {
    tmp.write("/data/brovand.toml", "mode = 5\n");
    const Response r = post(rest::setup_step4_mode, "/api/setup/step4-mode", R"({"mode":"home","hostname":"rig-2"})");
    EXPECT_EQ(body_of(r)["persisted"], false);
    EXPECT_NE(config().find("mode = 5"), std::string::npos) << config();
    EXPECT_NE(config().find("hostname = \"rig-2\""), std::string::npos) << config();
    EXPECT_FALSE(onboarding().steps.mode_configured);
}

TEST_F(ApiSetupSteps, PoolStep) {
    struct Case {
        std::string body;
        int status;
        bool mining_ready;
        std::string error;
    };
    const std::string scheme = "unsupported scheme; use stratum+tcp://host:port, stratum+tls://host:port, or "
                               "stratum+ssl://host:port";
    const std::vector<Case> cases{
        {R"({"url":"stratum+tcp://pool.example:3333","worker":"bc1qexampleworker.rig"})", 200, true, ""},
        {R"({})", 200, false, ""},
        {R"({"url":"   ","worker":"w"})", 200, false, ""},
        {R"({"url":" stratum+tcp://pool.example:3333","worker":"w"})", 400, false,
         "URL must not contain leading or trailing whitespace"},
        {R"({"url":"sv2+tcp://pool.example:3333"})", 400, false, scheme},
        {R"({"url":"stratum2+tcp://pool.example:3333"})", 400, false, scheme},
    };
    brovand_common::sim::CaptureSubscriber logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = post(rest::setup_step5_pool, "/api/setup/step5-pool", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        const nlohmann::json b = body_of(r);
        if (c.status == 400) {
            EXPECT_EQ(b, (nlohmann::json{{"code", "pool_validation"},
                                         {"error", c.error},
                                         {"suggestion", "Check the pool URL format, worker name, and failover split "
                                                        "settings."}}));
            continue;
        }
        EXPECT_EQ(b["mining_ready"], c.mining_ready);
        EXPECT_TRUE(b["persisted"]);
        EXPECT_EQ(onboarding().steps.pool_configured, c.mining_ready);
    }
    // Echoed as sent, logged masked.
    const auto logged = logs.with_message("Pool configured in setup wizard");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].body.find("bc1qexampleworker.rig"), std::string::npos);
    EXPECT_NE(config().find("url = \"   \""), std::string::npos) << config();

    const Response secret = post(rest::setup_step5_pool, "/api/setup/step5-pool",
                                 R"({"url":"stratum+tcp://p.example:3333","worker":"w","password":"hunter22"})");
    EXPECT_EQ(secret.body.find("hunter22"), std::string::npos);
    EXPECT_EQ(body_of(secret)["pool"], (nlohmann::json{{"url", "stratum+tcp://p.example:3333"}, {"worker", "w"}}));
}

TEST_F(ApiSetupSteps, SafetyStepAndWarnings) {
    auto warnings = [this] {
        return body_of(call(rest::safety_warnings, route_request(Method::Get, "/api/safety/warnings")));
    };
    EXPECT_FALSE(warnings()["acknowledged"]);
    for (int i = 0; i < 2; ++i) {
        const Response r = post(rest::acknowledge_safety, "/api/setup/step1-safety");
        EXPECT_EQ(r.body, R"({"acknowledged":true,"status":"ok"})");
    }
    EXPECT_EQ(*brovand_common::fs::read_to_string(tmp.root(), "/data/brova/safety_ack.json"),
              "{\n  \"acknowledged\": true\n}");
    EXPECT_TRUE(onboarding().steps.safety_ack);
    EXPECT_EQ(audit_count(), 2u);
    const nlohmann::json w = warnings();
    EXPECT_TRUE(w["acknowledged"]);
    ASSERT_EQ(w["warnings"].size(), 4u);
    EXPECT_EQ(w["warnings"][0]["id"], "circuit_capacity");
    EXPECT_EQ(w["warnings"][3]["severity"], "info");
}

TEST_F(ApiSetupSteps, SkipSafetyLooksOnlyAtTheMarker) {
    struct Case {
        std::optional<std::string> marker;
        int status;
    };
    for (const Case& c : {Case{std::nullopt, 200}, Case{R"({"acknowledged":false})", 200},
                          Case{R"({"acknowledged":"true"})", 200}, Case{R"({"acknowledged":1})", 200},
                          Case{R"({"acknowledged":true})", 409}}) {
        SCOPED_TRACE(c.marker.value_or("(none)"));
        if (c.marker) tmp.write("/data/brova/safety_ack.json", *c.marker);
        const Response r = post(rest::setup_skip_safety, "/api/setup/skip-safety");
        EXPECT_EQ(r.status, c.status);
        if (c.status == 409) {
            EXPECT_EQ(body_of(r)["error"], "Safety already acknowledged");
        } else {
            EXPECT_TRUE(onboarding().steps.safety_opt_out);
        }
    }
}

// Each opt-out's answer and log line once taken, and its refusal once the
// step it skips is done.
TEST_F(ApiSetupSteps, OptOutsAnswerLogAndRefuseWithTheirTexts) {
    struct Case {
        std::string path;
        brovand_api::test::HandlerFn handler;
        std::string answer;
        std::string log;
        std::function<void()> finish_step;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"/api/setup/skip-safety", rest::setup_skip_safety,
         R"({"message":"Continuing without the circuit/safety check. We strongly recommend verifying your circuit )"
         R"(can handle the load — you can complete this anytime in Settings.","safety_opt_out":true,"status":"ok"})",
         "Operator opted out of the circuit/safety acknowledgement during setup (running without the recommended "
         "circuit check; dashboard/log access and write/control gating are unchanged)",
         [this] { tmp.write("/data/brova/safety_ack.json", R"({"acknowledged":true})"); },
         R"({"detail":"The circuit/safety check is already acknowledged; opting out is not applicable",)"
         R"("error":"Safety already acknowledged"})"},
        {"/api/setup/skip-password", rest::setup_skip_password,
         R"({"message":"Continuing without an owner password. You can set one anytime in Settings — write and )"
         R"(control actions stay locked until you do.","password_opt_out":true,"status":"ok"})",
         "Operator opted out of an owner password during setup (default-credential posture; write/control endpoints "
         "still require a password)",
         [this] {
             post(rest::auth_setup, "/api/auth/setup", R"({"password":"long enough"})");
         },
         R"({"detail":"An owner password is already configured; opting out is not applicable",)"
         R"("error":"Password already set"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        brovand_common::sim::CaptureSubscriber capture;
        const Response taken = post(c.handler, c.path);
        EXPECT_EQ(taken.status, 200);
        EXPECT_EQ(taken.body, c.answer);
        EXPECT_EQ(capture.with_message(c.log).size(), 1u);
        c.finish_step();
        const Response refused = post(c.handler, c.path);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(refused.body, c.refusal);
    }
}

TEST_F(ApiSetupSteps, CompletionAfterOptOutOnlyIsIdle) {
    const Response early = post(rest::setup_complete, "/api/setup/complete");
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(body_of(early)["error"], "Password decision required");
    EXPECT_FALSE(brovand_common::fs::exists(tmp.root(), "/data/brova/setup.json"));

    EXPECT_EQ(post(rest::setup_skip_password, "/api/setup/skip-password").status, 200);
    EXPECT_EQ(post(rest::setup_skip_safety, "/api/setup/skip-safety").status, 200);
    const Response done = post(rest::setup_complete, "/api/setup/complete");
    EXPECT_EQ(body_of(done)["message"],
              "Setup complete — reboot to enter dashboard-ready idle mode. Mining stays disabled until you opt in.");
    EXPECT_NE(config().find("enabled = false"), std::string::npos) << config();
    const auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv(), (std::vector<std::string>{"/usr/sbin/brova-enable-ssh", "wizard"}));
    const auth::OnboardingState ob = onboarding();
    EXPECT_TRUE(ob.steps.complete);
    // The skipped safety check is not turned into an acknowledgement.
    EXPECT_TRUE(ob.steps.safety_opt_out);
    EXPECT_FALSE(ob.steps.safety_ack);
    EXPECT_FALSE(onboarding().steps.safety_ack) << "a later load leaves it so";
    EXPECT_TRUE(ob.setup_complete());
    ASSERT_TRUE(ob.completed_at);
    EXPECT_TRUE(ob.completed_at->ends_with("s_since_epoch"));
    const auto marker = nlohmann::json::parse(*brovand_common::fs::read_to_string(tmp.root(), "/data/brova/setup.json"));
    EXPECT_TRUE(marker["complete"]);

    // A store now exists: the opt-out no longer applies.
    tmp.write("/data/brova/auth.json", auth::encode_auth_data(auth::AuthData{.version = 2, .password_hash = "x",
                                                                              .api_token = std::nullopt, .sessions = {}}));
    EXPECT_EQ(post(rest::setup_skip_password, "/api/setup/skip-password").status, 409);
}

TEST_F(ApiSetupSteps, CompletionWithEveryStepEnablesMiningAndSurvivesAFailedGate) {
    walk_every_step_but_completion();

    struct Case {
        std::function<void()> script;
        std::string warn;
    };
    const std::vector<Case> cases{
        {[] {}, ""},
        {[this] { runner->push_output("/usr/sbin/brova-enable-ssh", 3, "", " boom \n"); },
         "/usr/sbin/brova-enable-ssh exited Some(3): boom"},
        {[this] {
             runner->push_run("/usr/sbin/brova-enable-ssh",
                              std::unexpected(brovand_common::process::CommandError{
                                  brovand_common::process::CommandErrorKind::SpawnFailed, 2,
                                  "No such file or directory (os error 2)"}));
         },
         "failed to spawn /usr/sbin/brova-enable-ssh: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warn);
        // Each case completes a setup that is open again.
        (void)brovand_common::fs::remove(tmp.root(), "/data/brova/setup.json");
        ASSERT_TRUE(rest::record_onboarding_progress(*state->auth, [](auth::OnboardingState& s) { s.steps.complete = false; }));
        brovand_common::sim::CaptureSubscriber logs;
        c.script();
        const Response r = post(rest::setup_complete, "/api/setup/complete");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r)["message"], "Setup complete — reboot to begin mining with your configured pool.");
        const auto warned = logs.with_message(
            "Failed to enable SSH gate after wizard completion; SSH stays disabled until brova-enable-ssh runs");
        if (c.warn.empty()) {
            EXPECT_TRUE(warned.empty());
        } else {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].field("error"), c.warn);
        }
    }
    EXPECT_NE(config().find("enabled = true"), std::string::npos) << config();
    EXPECT_EQ(onboarding().phase, "configured");
}

// The pool step left out of a wizard over a configuration that already
// names a pool and a worker: completion leaves `[mining] enabled` as the file
// has it (it wrote a mining unit off). Without both, completion switches
// mining off as before.
TEST_F(ApiSetupSteps, CompletionLeavesMiningAsAConfiguredPoolHasIt) {
    constexpr const char* POOL = "[pool]\nurl = \"stratum+tcp://p.example:3333\"\nworker = \"w\"\n";
    struct Case {
        const char* name;
        std::string config;
        const char* enabled;
    };
    const std::vector<Case> cases{
        {"pool and worker, mining on", std::string("[mining]\nenabled = true\n") + POOL, "enabled = true"},
        {"pool and worker, mining off", std::string("[mining]\nenabled = false\n") + POOL, "enabled = false"},
        {"a blank worker", "[mining]\nenabled = true\n[pool]\nurl = \"stratum+tcp://p.example:3333\"\nworker = \" \"\n",
         "enabled = false"},
        {"no pool", "", "enabled = false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)brovand_common::fs::remove(tmp.root(), "/data/brova/setup.json");
        (void)brovand_common::fs::remove(tmp.root(), "/data/brova/onboarding.json");
        rest::forget_primary_config_held(tmp.root());
        tmp.write("/data/brovand.toml", c.config);
        post(rest::acknowledge_safety, "/api/setup/step1-safety");
        post(rest::setup_step2_circuit, "/api/setup/step2-circuit", R"({"voltage":240,"amperage":30})");
        post(rest::setup_step4_mode, "/api/setup/step4-mode", R"({"mode":"standard"})");
        post(rest::setup_skip_password, "/api/setup/skip-password");
        EXPECT_EQ(post(rest::setup_complete, "/api/setup/complete").status, 200);
        EXPECT_NE(config().find(c.enabled), std::string::npos) << config();
    }
}

// A repeated completion changes nothing: mining stays as the operator set it
// since, and the SSH gate program does not run again.
TEST_F(ApiSetupSteps, ARepeatedCompletionChangesNothing) {
    walk_every_step_but_completion();
    ASSERT_EQ(post(rest::setup_complete, "/api/setup/complete").status, 200);
    ASSERT_EQ(runner->calls().size(), 1u);
    // The operator then stops mining by hand.
    tmp.write("/data/brovand.toml", "[mining]\nenabled = false\n");
    const std::string marker = *brovand_common::fs::read_to_string(tmp.root(), "/data/brova/setup.json");
    for (int i = 0; i < 2; ++i) {
        const Response again = post(rest::setup_complete, "/api/setup/complete");
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(body_of(again)["message"], "Setup already complete — nothing was changed.");
    }
    EXPECT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(config(), "[mining]\nenabled = false\n");
    EXPECT_EQ(*brovand_common::fs::read_to_string(tmp.root(), "/data/brova/setup.json"), marker);
}

// Steps saved at the same moment, with status reads loading the record
// between them, keep each other's flags.
TEST_F(ApiSetupSteps, ConcurrentStepsKeepBothFlags) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        (void)brovand_common::fs::remove(tmp.root(), "/data/brova/onboarding.json");
        std::vector<std::pair<brovand_api::test::HandlerFn, Request>> calls;
        calls.emplace_back(rest::acknowledge_safety, route_request(Method::Post, "/api/setup/step1-safety"));
        calls.emplace_back(rest::setup_step4_mode,
                           route_request(Method::Post, "/api/setup/step4-mode", R"({"mode":"standard"})"));
        for (int i = 0; i < 4; ++i) calls.emplace_back(rest::setup_status, route_request(Method::Get, "/api/setup/status"));
        for (const Response& r : call_all(std::move(calls))) EXPECT_EQ(r.status, 200);
        const auth::OnboardingState ob = onboarding();
        EXPECT_TRUE(ob.steps.safety_ack);
        EXPECT_TRUE(ob.steps.mode_configured);
    }
}

TEST_F(ApiSetupSteps, PasswordStep) {
    struct Case {
        std::string ip;
        std::string password;
        int status;
        std::string error;
    };
    const std::vector<Case> cases{
        {"10.0.0.1", "short77", 400, "Password too short"},
        {"10.0.0.1", "short77", 400, "Password too short"},
        {"10.0.0.1", "short77", 400, "Password too short"},
        {"10.0.0.1", "long enough", 429, "Too many requests"},
        {"10.0.0.2", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 200, ""},
        {"10.0.0.3", "another password", 409, "Password already configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + " " + c.password);
        const Response r =
            post(rest::auth_setup, "/api/auth/setup", nlohmann::json{{"password", c.password}}.dump(), c.ip);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 429) {
            EXPECT_EQ(r.headers.get("retry-after"), "60");
        }
        if (c.status != 200) {
            EXPECT_EQ(body_of(r)["error"], c.error);
            continue;
        }
        const nlohmann::json b = body_of(r);
        EXPECT_EQ(b["message"], "Password configured successfully");
        EXPECT_EQ(r.headers.get("cache-control"), "no-store");
        EXPECT_EQ(b["session"]["api_token"], b["api_token"]);
    }
    const auth::AuthData data = *auth::load_auth_store(*state->auth);
    ASSERT_EQ(data.sessions.size(), 1u);
    EXPECT_EQ(data.sessions[0].label, "dashboard-setup");
    EXPECT_TRUE(data.password_hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    const auth::OnboardingState ob = onboarding();
    EXPECT_TRUE(ob.auth.password_set);
    EXPECT_TRUE(ob.auth.token_issued);
    EXPECT_TRUE(ob.trust.credentials_rotated);
    EXPECT_EQ(ob.phase, "owner_auth_set");
}

// Two setups racing past the first check: one password is stored.
TEST_F(ApiSetupSteps, ConcurrentPasswordSetupsStoreOne) {
    std::vector<std::pair<brovand_api::test::HandlerFn, Request>> calls;
    for (int i = 0; i < 2; ++i) {
        calls.emplace_back(rest::auth_setup, route_request(Method::Post, "/api/auth/setup",
                                                          nlohmann::json{{"password", "password-" + std::to_string(i)}}.dump(),
                                                          "10.1.0." + std::to_string(i)));
    }
    const std::vector<Response> answers = call_all(std::move(calls));
    ASSERT_EQ(answers.size(), 2u);
    const int ok = (answers[0].status == 200) + (answers[1].status == 200);
    const int conflict = (answers[0].status == 409) + (answers[1].status == 409);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, 1);
    EXPECT_EQ(auth::load_auth_store(*state->auth)->sessions.size(), 1u);
}

TEST_F(ApiSetupSteps, SetupStatusSolarCommissioningAndMiningReadiness) {
    auto status = [this] { return body_of(call(rest::setup_status, route_request(Method::Get, "/api/setup/status"))); };
    // Not solar: nothing to commission.
    nlohmann::json s = status();
    EXPECT_EQ(s["commissioning"], (nlohmann::json{{"solar_provider", nullptr},
                                                  {"solar_provider_required", false},
                                                  {"solar_provider_runtime_adopted", false},
                                                  {"solar_provider_saved", false},
                                                  {"solar_provider_trust", nullptr}}));
    EXPECT_TRUE(s["progress"]["solar_provider"]);
    EXPECT_FALSE(s["mining_ready"]);

    struct Case {
        std::string solar;
        bool live;
        bool saved;
        std::string trust;
    };
    const std::vector<Case> cases{
        {"enabled = true\ninverter_brand = \"manual\"\n", false, true, "manual"},
        {"enabled = true\ninverter_brand = \" manual\"\n", true, false, "manual"},
        {"enabled = true\ninverter_brand = \" manual\"\napi_endpoint = \"http://inv\"\n", true, true, "manual"},
        {"enabled = false\ninverter_brand = \"victron\"\napi_endpoint = \"mqtt://x\"\n", true, false, "telemetry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.solar);
        tmp.write("/data/brovand.toml", "[power]\nsource_profile = \"solar_battery\"\n\n[power.solar]\n" + c.solar);
        state->solar_status.reset();
        if (c.live) state->solar_status = brovand_common::sync::watch::channel(rest::SolarRuntimeStatus{}).second;
        s = status();
        EXPECT_EQ(s["commissioning"]["solar_provider_required"], true);
        EXPECT_EQ(s["commissioning"]["solar_provider_saved"], c.saved);
        EXPECT_EQ(s["commissioning"]["solar_provider_trust"], c.trust);
        EXPECT_EQ(s["commissioning"]["solar_provider_runtime_adopted"], c.live);
        EXPECT_EQ(s["progress"]["solar_provider"], c.live);
        EXPECT_EQ(s["power_source"], "solar_battery");
    }

    // Hashing shows as mining-ready even while setup is open.
    brovand_api::MinerState hashing;
    hashing.hashrate_5s_ghs = 1.0;
    state->runtime_rx = brovand_common::sync::watch::channel(hashing).second;
    s = status();
    EXPECT_TRUE(s["mining_ready"]);
    EXPECT_TRUE(s["needs_setup"]);
}

TEST_F(ApiSetupSteps, ConfigReaders) {
    EXPECT_EQ(rest::read_solar_config(tmp.root()), rest::SolarConfig{});
    tmp.write("/data/brovand.toml", R"([power]
source_profile = ""
circuit_voltage_v = 70000
circuit_amperage_a = 30

[power.solar]
enabled = true
inverter_brand = 7
inverterBrand = "victron"
battery_threshold_pct = 300
batteryThresholdPct = 30
battery_wake_hysteresis_pct = "x"
batteryWakeHysteresisPct = 9
provider_max_sample_age_ms = -5
manual_battery_soc_pct = "55"
manualBatterySocPct = 40
)");
    const rest::SolarConfig solar = rest::read_solar_config(tmp.root());
    EXPECT_TRUE(solar.enabled);
    EXPECT_EQ(solar.inverter_brand, "victron");
    EXPECT_EQ(solar.battery_threshold_pct, 20);
    EXPECT_EQ(solar.battery_wake_hysteresis_pct, 9);
    EXPECT_EQ(solar.provider_max_sample_age_ms, 60000u);
    EXPECT_FALSE(solar.manual_battery_soc_pct);

    auth::OnboardingState ob;
    ob.power_source = "hybrid";
    const rest::SetupConfigSummary summary = rest::read_setup_config_summary(tmp.root(), ob);
    EXPECT_EQ(summary.power_source, "hybrid");
    EXPECT_FALSE(summary.circuit_voltage_v);
    EXPECT_EQ(summary.circuit_amperage_a, 30);
    EXPECT_EQ(summary.electricity_rate, 0.12);
    EXPECT_EQ(summary.currency, "USD");
}

TEST_F(ApiSetupSteps, OnboardingProgressStampsAndDerivesThePhase) {
    auto& rt = *state->auth;
    ASSERT_TRUE(rest::record_onboarding_progress(rt, [](auth::OnboardingState& s) { s.steps.complete = true; }));
    auth::OnboardingState ob = onboarding();
    EXPECT_FALSE(ob.created_at.empty());
    ASSERT_TRUE(ob.completed_at);
    EXPECT_EQ(ob.phase, "first_boot");
    const std::string completed = *ob.completed_at;
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(rest::record_onboarding_progress(rt, [](auth::OnboardingState& s) {
        s.steps.mode_configured = true;
        s.steps.safety_opt_out = true;
        s.auth.password_opt_out = true;
    }));
    ob = onboarding();
    EXPECT_EQ(ob.completed_at, completed);
    EXPECT_NE(ob.updated_at, completed);
    EXPECT_EQ(ob.phase, "configured");
    ASSERT_TRUE(rest::record_onboarding_progress(rt, [](auth::OnboardingState& s) { s.trust.ssh_keys_enrolled = true; }));
    EXPECT_EQ(onboarding().phase, "hardened");

    // A record that cannot be saved reports the write error.
    (void)brovand_common::fs::remove(tmp.root(), "/data/brova/onboarding.json");
    tmp.write("/data/brova/onboarding.json/blocker", "");
    const auto failed = rest::record_onboarding_progress(rt, [](auth::OnboardingState&) {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to save onboarding state: ")) << failed.error();
}

}  // namespace
