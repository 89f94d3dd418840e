#include <brovand_api/config/config_patch.hpp>
#include <brovand_api/config/config_update.hpp>
#include <brovand_api/routes/autotuner/live_tuner.hpp>
#include <brovand_api/config/pool_config.hpp>
#include <brovand_api/routes/pools/pool_save.hpp>
#include <brovand_api/config/power_target.hpp>
#include <brovand_api/config/profile_store.hpp>
#include <brovand_api/routes/actions/remote.hpp>
#include <brovand_api/routes/metrics/rolling_metrics.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api/types/preset_slugs.hpp>

#include "../src/config/write_gates.hpp"

#include <brovand_common/json.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>
#include "clocked_state_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
namespace sync = brovand_common::sync;
using brovand_api_types::OperatingMode;
using brovand_autotuner::config::TunerMode;
using brovand_common::runtime::Task;
using brovand_common::sim::CaptureSubscriber;
using brovand_common::sim::TempRoot;
using brovand_common::sim::TestClock;
namespace audit = brovand_api_types::audit_log;

nlohmann::json json_of(std::string_view text) { return nlohmann::json::parse(text); }

// A state over a temporary root, its audit log inside it.
class StateFixture : public brovand_api::test::ClockedStateFixture {
protected:
    StateFixture() : ClockedStateFixture(OperatingMode::Standard) {}
};

// ---- pool-configuration requests -----------------------------------------------

using ApiPoolConfig = StateFixture;

TEST_F(ApiPoolConfig, BodyForms) {
    const std::string mismatch = "data did not match any variant of untagged enum PoolConfigRequest";
    rest::PoolRequest p{"stratum+tcp://a:3333", "w", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        std::string body;
        std::optional<rest::PoolConfigRequest> expect;  // none: the mismatch error
    };
    const std::vector<Case> cases = {
        {R"({"url":"stratum+tcp://a:3333","worker":"w","password":"","pools":[]})", rest::PoolConfigRequest{{p}, {}, true}},
        {R"({"pools":[{"url":"stratum+tcp://a:3333","worker":"w","password":""}]})",
         rest::PoolConfigRequest{{p}, {}, false}},
        {R"({"pools":[{"url":"stratum+tcp://a:3333","worker":"w","password":""}],"hashrate_split":null})",
         rest::PoolConfigRequest{{p}, {}, false}},
        {R"({"pools":[{"url":"stratum+tcp://a:3333","worker":"w","password":""}],"hashrate_split":{"enabled":true,"secondary_pct":30}})",
         rest::PoolConfigRequest{{p}, rest::HashrateSplitRequest{true, std::nullopt, 30, std::nullopt}, false}},
        {R"(["stratum+tcp://a:3333","w","",null,null,null,null])", rest::PoolConfigRequest{{p}, {}, true}},
        {R"({"pools":[{"url":"stratum+tcp://a:3333"}]})", std::nullopt},
        {R"({"url":"u","worker":"w","password":"p","priority":300})", std::nullopt},
        {R"({"pools":[{"url":"u","worker":"w","password":"p","priority":-1}]})", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = rest::read_pool_config_request(json_of(c.body));
        if (c.expect) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, *c.expect);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), mismatch);
        }
    }
}

TEST_F(ApiPoolConfig, SinglePoolErrorsNameTheField) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"worker":"w","password":"p"})", "missing field `url`"},
        {R"({"url":"u","password":"p"})", "missing field `worker`"},
        {R"(["u"])", "invalid length 1, expected struct PoolRequest with 7 elements"},
        {R"(5)", "invalid type: integer `5`, expected struct PoolRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = rest::read_pool_entry_content(json_of(c.body));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.message);
    }
    auto ok = rest::read_pool_entry_content(json_of(R"({"url":"u","worker":"w","password":"p","extra":1,"split_bps":65535})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->split_bps, 65535);
}

TEST_F(ApiPoolConfig, RemoteEntriesKeepOrderAndCapPriority) {
    std::vector<brovand_api_grpc::Pool> pools{{"a", "w1", brovand_common::SecretString("p1"), 300},
                                              {"b", "w2", brovand_common::SecretString(""), 1}};
    const auto got = rest::remote_pool_requests(pools);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0], (rest::PoolRequest{"a", "w1", "p1", 255, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(got[1].priority, 1);
}

TEST_F(ApiPoolConfig, RemoteSetPoolsIsRefusedBeforeAnythingIsTouched) {
    auto refused = run(rest::apply_remote_set_pools(state, {{"a", "w", brovand_common::SecretString("p"), 0}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "bridge:set_pools requires runtime capability `pools-rw`; current support tier Unknown "
                               "with identity confidence Unknown does not grant it.");
    EXPECT_FALSE(tmp.exists("/data"));

    auto save = run(rest::save_pool_config(state, {}, std::nullopt));
    EXPECT_EQ(save.error(), (rest::PoolSaveError{400, "At least one pool URL is required"}));
    EXPECT_FALSE(tmp.exists("/data"));
}

// ---- configuration update ------------------------------------------------------------

class ApiConfigUpdate : public StateFixture {
protected:
    // The patch service stand-in: answers the body back as the merged
    // configuration, or refuses as scripted.
    rest::ConfigPatchFn patch_ok() {
        return [this](const brovand_common::fs::Root&, std::string_view path, const nlohmann::json& body)
                   -> std::expected<nlohmann::json, rest::RestError> {
            patched_path = std::string(path);
            return body;
        };
    }
    std::string patched_path;
};

TEST_F(ApiConfigUpdate, ModeChangeIsAuditedOnlyWhenTheModeDiffers) {
    struct Case {
        OperatingMode mode;
        std::string body;
        std::optional<audit::ModeChange> record;
    };
    const std::vector<Case> cases = {
        {OperatingMode::Standard, R"({"mode":{"active":"hacker"}})", audit::ModeChange{"standard", "hacker"}},
        {OperatingMode::Hacker, R"({"mode":{"active":"hacker"}})", std::nullopt},
        {OperatingMode::Standard, R"({"mode":{"active":5}})", std::nullopt},
        {OperatingMode::Home, R"({"pool":{"url":"x"},"mode":{"active":"Home"}})", audit::ModeChange{"home", "Home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::size_t before = audit_records().size();
        state->operating_mode->set(c.mode);
        CaptureSubscriber capture;
        const auto body = json_of(c.body);
        const auto response = rest::update_config_with(*state, body, patch_ok());
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(patched_path, "/data/brovand.toml");
        nlohmann::json expected;
        expected["status"] = "ok";
        expected["message"] = "Configuration updated. Restart required to apply.";
        expected["config_path"] = "/data/brovand.toml";
        expected["config"] = body;
        EXPECT_EQ(response.body, brovand_common::json::to_string(expected));
        EXPECT_TRUE(capture.contains("Config update request received"));
        EXPECT_TRUE(capture.contains("Config updated — restart required to apply"));
        const auto records = audit_records();
        if (c.record) {
            ASSERT_EQ(records.size(), before + 1);
            EXPECT_EQ(records.back().actor, "rest_dashboard");
            EXPECT_EQ(records.back().event, audit::AuditEvent(*c.record));
        } else {
            EXPECT_EQ(records.size(), before);
        }
        EXPECT_EQ(state->operating_mode->get(), c.mode) << "the running mode changes only at restart";
    }
}

// The answer shows the merged configuration as every other view does: the
// pool password redacted, a payout address as the worker shortened.
TEST_F(ApiConfigUpdate, TheAnswerShowsSecretsRedactedAndWorkersShortened) {
    const auto body = json_of(R"({"pool":{"url":"stratum+tcp://p.example:3333","worker":"bc1qoperatorwallet.rig1",)"
                              R"("password":"hunter2"},"pools":[{"worker":"bc1qsecondwallet.rig2"}]})");
    const auto response = rest::update_config_with(*state, body, patch_ok());
    ASSERT_EQ(response.status, 200);
    const nlohmann::json shown = json_of(response.body)["config"];
    EXPECT_EQ(shown["pool"]["worker"], "bc1qop…rig1");
    EXPECT_EQ(shown["pool"]["password"], "<redacted>");
    EXPECT_EQ(shown["pools"][0]["worker"], "bc1qse…rig2");
    EXPECT_EQ(shown["pool"]["url"], "stratum+tcp://p.example:3333");
}

TEST_F(ApiConfigUpdate, RejectedPatchAnswersTheSaveErrorWithoutAudit) {
    CaptureSubscriber capture;
    rest::ConfigPatchFn refuse = [](const brovand_common::fs::Root&, std::string_view, const nlohmann::json&)
        -> std::expected<nlohmann::json, rest::RestError> {
        return std::unexpected(rest::RestError{rest::RestError::BadRequest{"Disallowed config keys: foo"}});
    };
    const auto response = rest::update_config_with(*state, json_of(R"({"foo":{},"mode":{"active":"hacker"}})"), refuse);
    EXPECT_EQ(response.status, 400);
    EXPECT_NE(response.body.find("\"code\":\"config_validation\""), std::string::npos) << response.body;
    const auto errors = capture.with_message("Failed to save config update");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].field("error"), "Disallowed config keys: foo");
    EXPECT_TRUE(audit_records().empty());
}

TEST_F(ApiConfigUpdate, CapabilityRefusalComesFirstAndLogsNothing) {
    CaptureSubscriber capture;
    const auto response = rest::apply_config_json_update(*state, json_of(R"({"mode":{"active":"hacker"}})"));
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body,
              "{\"schemaVersion\":2,\"kind\":\"unknown-hardware\",\"capability\":null,\"httpStatus\":409,"
              "\"message\":\"/api/config requires runtime capability `config-rw`; current support tier Unknown with "
              "identity confidence Unknown does not grant it.\"}");
    EXPECT_FALSE(capture.contains("Config update request received"));
    EXPECT_TRUE(audit_records().empty());
    EXPECT_FALSE(std::filesystem::exists(tmp.path("/data/brovand.toml")));
}

// Before a bring-up resolved the hardware, mining can still be switched on
// or off: that is the way back for a unit whose mining was switched off.
// Everything else waits for the identity.
TEST_F(ApiConfigUpdate, AnIdentityAwaitingBringUpStillTakesTheMiningSwitch) {
    state->identity_awaits_bring_up = true;
    tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\nworker = \"w\"\n");
    struct Case {
        const char* body;
        int status;
    };
    const Case cases[] = {
        {R"({"mining":{"enabled":false}})", 200},
        {R"({"mining":{"enabled":true}})", 200},
        {R"({"mining":{"model":"s9"}})", 409},
        {R"({"mining":{"enabled":true,"model":"s9"}})", 409},
        {R"({"mining":{"enabled":true,"frequency_mhz":600}})", 409},
        {R"({"mining":{"enabled":true},"pool":{"worker":"x"}})", 409},
        {R"({"mining":{}})", 409},
        {R"({"mode":{"active":"hacker"}})", 409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(rest::apply_config_json_update(*state, json_of(c.body)).status, c.status);
    }
    const std::string saved = tmp.read("/data/brovand.toml");
    EXPECT_NE(saved.find("enabled = true"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("s9"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("600"), std::string::npos) << saved;
}

TEST_F(ApiConfigUpdate, DashboardActionsLeaveAFreeRecord) {
    rest::audit_dashboard_action(*state, "Curtailment sleep requested via API");
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].event, audit::AuditEvent(audit::Free{"curtailment", "Curtailment sleep requested via API"}));
    EXPECT_NE(tmp.read("/data/audit.log").find("Curtailment sleep requested via API"), std::string::npos);
}

// ---- named profiles -------------------------------------------------------------------

using ApiProfileStore = StateFixture;

TEST_F(ApiProfileStore, NamesBecomeSafeFileNames) {
    struct Case {
        std::string name;
        std::string file;  // empty: refused
    };
    const std::string refused = "Profile name must contain at least one alphanumeric character";
    const std::vector<Case> cases = {
        {"My Profile #1", "MyProfile1"},
        {"../../etc/passwd", "etcpasswd"},
        {"Größe_٣-Ⅻ½", "Größe_٣-Ⅻ½"},
        {"   ", ""},
        {"!?.", ""},
        {"-_-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json body;
        body["name"] = c.name;
        body["freq"] = 500;
        const auto response = rest::save_named_profile_after_gates(*state, body);
        if (c.file.empty()) {
            EXPECT_EQ(response.status, 400);
            EXPECT_EQ(response.body, "{\"message\":\"" + refused + "\",\"status\":\"error\"}");
            continue;
        }
        const std::string path = "/data/brova/profiles/" + c.file + ".json";
        ASSERT_EQ(response.status, 200) << response.body;
        nlohmann::json expected;
        expected["status"] = "ok";
        expected["message"] = "Profile '" + c.file + "' saved";
        expected["path"] = path;
        expected["profile"] = body;
        EXPECT_EQ(response.body, brovand_common::json::to_string(expected));
        EXPECT_EQ(tmp.read(path), brovand_common::json::to_string(body, true));
    }
    // Nothing was written outside the profile directory.
    EXPECT_FALSE(tmp.exists("/etc"));
}

TEST_F(ApiProfileStore, BodyWithoutATextNameIsRefused) {
    for (const std::string body : {R"({"name":5})", R"(["name"])", R"({})"}) {
        SCOPED_TRACE(body);
        const auto response = rest::save_named_profile_after_gates(*state, json_of(body));
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, R"({"message":"Missing required field: name","status":"error"})");
    }
    EXPECT_FALSE(tmp.exists("/data/brova/profiles"));
}

// A name the file system cannot hold is the client's fault, not a 500.
TEST_F(ApiProfileStore, NamesPastTheFileNameLimitAreRefused) {
    nlohmann::json body;
    body["name"] = std::string(128, 'a') + " !";
    EXPECT_EQ(rest::save_named_profile_after_gates(*state, body).status, 200);
    body["name"] = std::string(129, 'a');
    const auto refused = rest::save_named_profile_after_gates(*state, body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"message":"Profile name must be at most 128 bytes","status":"error"})");
    body["name"] = std::string(10000, 'b');
    EXPECT_EQ(rest::save_named_profile_after_gates(*state, body).status, 400);
    EXPECT_FALSE(tmp.exists("/data/brova/profiles/" + std::string(129, 'a') + ".json"));
}

TEST_F(ApiProfileStore, SameSanitisedNameKeepsTheLaterProfile) {
    ASSERT_EQ(rest::save_named_profile_after_gates(*state, json_of(R"({"name":"a b","v":1})")).status, 200);
    ASSERT_EQ(rest::save_named_profile_after_gates(*state, json_of(R"({"name":"a.b","v":2})")).status, 200);
    EXPECT_EQ(json_of(tmp.read("/data/brova/profiles/ab.json"))["v"], 2);
}

TEST_F(ApiProfileStore, GatesAnswerBeforeTheBodyIsRead) {
    EXPECT_EQ(rest::save_named_profile(state, json_of("[]")).status, 409);
    state->operating_mode->set(OperatingMode::Home);
    const auto refused = brovand_api::config_gates::require_standard_mode(*state, "/api/profiles");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body,
              "{\"error\":\"Endpoint /api/profiles is not available in home mode\",\"current_mode\":\"home\","
              "\"required_mode\":\"standard\",\"suggestion\":\"Switch to standard mode via POST /api/config { "
              "\\\"mode\\\": { \\\"active\\\": \\\"standard\\\" } }\"}");
    state->operating_mode->set(OperatingMode::Hacker);
    EXPECT_FALSE(brovand_api::config_gates::require_standard_mode(*state, "/api/profiles"));
}

// ---- live autotuner command ---------------------------------------------------------------

using ApiLiveTuner = StateFixture;

using brovand_autotuner::LiveTunerAck;
using brovand_autotuner::LiveTunerAckStatus;

// An autotuner stand-in: answers the first target-mode command as scripted
// (nothing: drops the ack sender), after `delay`.
Task<void> answer_once(brovand_autotuner::LiveTunerCommandReceiver rx, std::shared_ptr<TestClock> clock,
                       std::optional<LiveTunerAck> reply, std::chrono::milliseconds delay) {
    auto command = co_await rx.recv();
    if (!command) co_return;
    auto pause = clock->sleep(delay);
    co_await std::move(pause);
    auto& change = std::get<brovand_autotuner::LiveTunerCommand::TargetModeCommand>(*command);
    if (reply) (void)change.ack.send(std::move(*reply));
}

TEST_F(ApiLiveTuner, AnswersForEveryOutcome) {
    const TunerMode power = TunerMode::PowerTarget{1200};
    auto no_channel = run(rest::send_live_autotuner_command(state, power));
    EXPECT_EQ(no_channel.to_json(),
              R"({"accepted":false,"applied_runtime":false,"channel_available":false,"message":"live autotuner command channel is not available in this runtime","status":"unavailable"})");
    const auto records = audit_records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].event, audit::AuditEvent(audit::AutotunerProfileSelect{"PowerTarget { watts: 1200 }"}));

    {
        auto [tx, rx] = sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
        state->live_tuner_tx = tx;
        rx.close();
        EXPECT_EQ(run(rest::send_live_autotuner_command(state, power)).status, "closed");
    }
    struct Case {
        std::string name;
        std::optional<LiveTunerAck> reply;
        std::chrono::milliseconds delay;
        std::string status;
        bool channel_available;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"dropped reply", std::nullopt, std::chrono::milliseconds(10), "closed_before_ack", false, false},
        {"late answer", LiveTunerAck{power, "ok", true, LiveTunerAckStatus::AppliedLive},
         std::chrono::milliseconds(2500), "ack_timeout", true, false},
        {"deferred", LiveTunerAck{power, "saved for next cycle", false, LiveTunerAckStatus::Deferred},
         std::chrono::milliseconds(1900), "deferred", true, false},
        {"rejected", LiveTunerAck{power, "out of range", false, LiveTunerAckStatus::Rejected},
         std::chrono::milliseconds(5), "rejected", true, false},
        {"applied", LiveTunerAck{power, "applied", true, LiveTunerAckStatus::AppliedLive},
         std::chrono::milliseconds(5), "applied", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
        state->live_tuner_tx = tx;
        brovand_common::runtime::TaskScope scope(io.get_executor());
        scope.spawn(answer_once(std::move(rx), clock, c.reply, c.delay));
        const auto start = clock->now();
        auto got = run(rest::send_live_autotuner_command(state, power));
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.channel_available, c.channel_available);
        EXPECT_EQ(got.applied_runtime, c.applied);
        EXPECT_LE(clock->now() - start, std::chrono::seconds(2));
        const bool answered = c.status == "deferred" || c.status == "rejected" || c.status == "applied";
        EXPECT_EQ(got.mode.has_value(), answered);
        scope.cancel();
        io.poll();
    }
}

// The state's live channel with room for one command, taken by a filler.
brovand_autotuner::LiveTunerCommandReceiver full_queue_of_one(const std::shared_ptr<brovand_api::AppState>& state) {
    auto [tx, rx] = sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(1);
    state->live_tuner_tx = tx;
    auto [filler_reply, filler_rx] = sync::oneshot::channel<LiveTunerAck>();
    EXPECT_TRUE(tx.try_send(brovand_autotuner::LiveTunerCommand::TargetModeCommand{TunerMode::Performance{},
                                                                                   std::move(filler_reply)})
                    .has_value());
    return std::move(rx);
}

// A full queue is waited for within the acknowledgement's 2 s; one that stays
// full (nobody reads it) is answered then, not waited out.
TEST_F(ApiLiveTuner, AFullQueueIsWaitedForWithinTheAckWait) {
    auto rx = full_queue_of_one(state);
    brovand_common::runtime::TaskScope scope(io.get_executor());
    auto pending = scope.spawn(rest::send_live_autotuner_command(state, TunerMode::PowerTarget{900}));
    auto got = run(pending.join());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_json(),
              R"x({"accepted":false,"applied_runtime":false,"channel_available":true,)x"
              R"x("message":"live autotuner command queue stayed full for 2s; the command was not sent )x"
              R"x((the saved setting stands)","status":"ack_timeout"})x");
    // Nothing of it was queued.
    ASSERT_TRUE(rx.try_recv().has_value());
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(ApiLiveTuner, AcknowledgedModeIsShownInItsJsonForm) {
    // A queue full for a moment holds the command until there is room.
    auto rx = full_queue_of_one(state);
    brovand_common::runtime::TaskScope scope(io.get_executor());
    auto pending = scope.spawn(rest::send_live_autotuner_command(state, TunerMode::HashrateTarget{95.5}));
    clock->advance(std::chrono::seconds(1));
    io.poll();
    EXPECT_FALSE(pending.is_finished());
    ASSERT_TRUE(rx.try_recv().has_value());
    // The answer shows the mode the autotuner took, not the one sent.
    scope.spawn(answer_once(std::move(rx), clock,
                            LiveTunerAck{TunerMode::HashrateTarget{95.0}, "target set", true,
                                         LiveTunerAckStatus::AppliedLive},
                            std::chrono::milliseconds(100)));
    auto got = run(pending.join());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_json(),
              R"({"accepted":true,"applied_runtime":true,"channel_available":true,"message":"target set","mode":{"mode":"hashrate_target","ths":95.0},"status":"applied"})");
}

TEST_F(ApiLiveTuner, SiliconSelectionCarriesItsRowsAndEchoesTheAck) {
    EXPECT_EQ(run(rest::send_live_silicon_selection(state, "antminer_s9", "b1", "id", {})).to_json(),
              R"({"accepted":false,"applied_runtime":false,"channel_available":false,"message":"live autotuner command channel is not available in this runtime","status":"unavailable"})");
    auto [tx, rx] = sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
    state->live_tuner_tx = tx;
    auto answer = [](brovand_autotuner::LiveTunerCommandReceiver commands) -> Task<void> {
        auto command = co_await commands.recv();
        if (!command) co_return;
        auto& selection = std::get<brovand_autotuner::LiveTunerCommand::SiliconProfileCommand>(*command);
        EXPECT_EQ(selection.presets.size(), 1U);
        (void)selection.ack.send(brovand_autotuner::SiliconProfileAck{selection.profile_id, selection.miner_model,
                                                                      selection.hashboard, "kept for next cycle",
                                                                      false, LiveTunerAckStatus::Deferred});
    };
    brovand_common::runtime::TaskScope scope(io.get_executor());
    scope.spawn(answer(std::move(rx)));
    auto got = run(rest::send_live_silicon_selection(state, "antminer_s9", "b1", "antminer_s9__b1__bm1387__datasheet",
                                                     {{0, 650, 8.8F}}));
    EXPECT_EQ(got.to_json(),
              R"({"accepted":true,"applied_runtime":false,"channel_available":true,"hashboard":"b1","message":"kept for next cycle","miner_model":"antminer_s9","profile_id":"antminer_s9__b1__bm1387__datasheet","status":"deferred"})");
    // A selection records no audit event of its own here.
    EXPECT_TRUE(audit_records().empty());
}

TEST(ApiTunerTargetOutcome, FlagsOnlyFromBooleans) {
    const TunerMode mode = TunerMode::PowerTarget{1200};
    const nlohmann::json step = {{"source", "x"}};
    struct Case {
        nlohmann::json runtime;
        std::string applies;
        bool channel;
    };
    const std::vector<Case> cases = {
        {{{"applied_runtime", true}, {"channel_available", true}}, "persisted_and_applied_to_live_autotuner", true},
        {{{"applied_runtime", 1}, {"channel_available", "true"}}, "next_autotuner_cycle_or_daemon_restart", false},
        {nlohmann::json::array({true}), "next_autotuner_cycle_or_daemon_restart", false},
        {{{"applied_runtime", false}, {"channel_available", true}}, "next_autotuner_cycle_or_daemon_restart", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime.dump());
        const nlohmann::json out = rest::tuner_target_outcome("set_active", mode, step, c.runtime);
        EXPECT_EQ(out["applies"], c.applies);
        EXPECT_EQ(out["live_command_channel"], c.channel);
        EXPECT_EQ(out["runtime"], c.runtime);
        EXPECT_EQ(out["runtime_command"], c.runtime);
        EXPECT_EQ(out["mode"], nlohmann::json::parse(R"({"mode":"power_target","watts":1200})"));
        EXPECT_EQ(out["config_path"], "/data/brovand.toml");
        EXPECT_EQ(out["status"], "ok");
        EXPECT_EQ(out["step"], step);
        EXPECT_EQ(out["action"], "set_active");
    }
}

// ---- power target ----------------------------------------------------------------------------

TEST(ApiPowerSchedule, SourcesAndComparison) {
    const std::string schedule =
        "[autotuner]\ntarget_mode = \"power\"\ntarget_watts = 3000\n[autotuner.schedule]\nenabled = true\n"
        "timezone_offset_hours = -5\n[[autotuner.schedule.slots]]\nstart_hour = 6\nend_hour = 22\ntarget_watts = 1000\n"
        "[[autotuner.schedule.slots]]\nstart_hour = 22\nend_hour = 6\ntarget_watts = 0\nlabel = \"night-zero\"\n"
        "[[autotuner.schedule.slots]]\nstart_hour = 22\nend_hour = 6\ntarget_watts = 800\nlabel = \"night\"\n";
    const std::string home = "[home]\ntarget_watts = 800\npreset = \"quiet\"\n";
    // 2026-01-01T00:00:00Z; 03:30 UTC is 22:30 at -5.
    const std::int64_t day0 = 1767225600;
    const std::int64_t at_0330 = day0 + 3 * 3600 + 1800;
    const rest::WallPowerReading none{};
    struct Case {
        std::string name;
        std::optional<std::string> toml;  // none: unreadable file
        OperatingMode mode;
        std::int64_t when;
        rest::WallPowerReading reading;
        rest::PowerTargetSummary expect;
    };
    auto summary = [](std::optional<std::string> source, std::optional<std::string> mode,
                      std::optional<std::string> preset, std::optional<std::string> label,
                      std::optional<std::uint32_t> target) {
        rest::PowerTargetSummary s;
        s.active = source.has_value();
        s.source = std::move(source);
        s.mode = std::move(mode);
        s.preset = std::move(preset);
        s.schedule_label = std::move(label);
        s.target_watts = target;
        return s;
    };
    auto measured = [](rest::PowerTargetSummary s, std::uint32_t watts, std::string detail, std::int32_t delta,
                       std::string comparison) {
        s.current_wall_watts = watts;
        s.current_wall_watts_measured = true;
        s.current_wall_watts_source_detail = std::move(detail);
        s.delta_watts = delta;
        s.comparison = std::move(comparison);
        return s;
    };
    const std::vector<Case> cases = {
        {"home mode wins over the schedule", home + schedule, OperatingMode::Home, at_0330, none,
         summary("home", "power", "quiet", std::nullopt, 800)},
        {"standard mode ignores home; night slot after a zero target", home + schedule, OperatingMode::Standard,
         at_0330, none, summary("schedule", "power", std::nullopt, "night", 800)},
        // A board without a clock reads 1970 until time sync: no slot is in
        // force but one that holds every hour.
        {"clock not yet set", schedule, OperatingMode::Standard, at_0330 - day0, none,
         summary("autotuner", "power", std::nullopt, std::nullopt, 3000)},
        {"clock not yet set, all-day slot",
         "[autotuner.schedule]\nenabled = true\nslots = [{start_hour = 9, end_hour = 9, target_watts = 5}]\n",
         OperatingMode::Standard, 3600, none, summary("schedule", "power", std::nullopt, std::nullopt, 5)},
        {"day slot", schedule, OperatingMode::Standard, day0 + 15 * 3600, none,
         summary("schedule", "power", std::nullopt, std::nullopt, 1000)},
        {"all-day slot", "[autotuner.schedule]\nenabled = true\nslots = [{start_hour = 9, end_hour = 9, target_watts = 5}]\n",
         OperatingMode::Standard, day0, none, summary("schedule", "power", std::nullopt, std::nullopt, 5)},
        {"no slot: the autotuner's own target",
         "[autotuner]\ntarget_mode = \"power\"\ntarget_watts = 3000\n[autotuner.schedule]\nenabled = true\n"
         "slots = [{start_hour = 1, end_hour = 2, target_watts = 5}]\n",
         OperatingMode::Standard, day0 + 12 * 3600, none,
         summary("autotuner", "power", std::nullopt, std::nullopt, 3000)},
        // Watts a power target left behind hold nothing under another mode.
        {"another mode's stale watts", "[autotuner]\ntarget_mode = \"hashrate\"\ntarget_watts = 3000\n",
         OperatingMode::Standard, day0, none,
         summary("autotuner", "hashrate", std::nullopt, std::nullopt, std::nullopt)},
        {"preset alone", "[autotuner]\npreset = \"eco\"\n", OperatingMode::Standard, day0, none,
         summary("autotuner", "power", "eco", std::nullopt, std::nullopt)},
        {"schedule disabled, nothing else", "[autotuner.schedule]\nenabled = \"true\"\n", OperatingMode::Standard, day0,
         none, summary(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"target 1000, 1020 measured", "[autotuner]\ntarget_watts = 1000\n", OperatingMode::Standard, day0,
         {1020, true, "adc_measured"},
         measured(summary("autotuner", std::nullopt, std::nullopt, std::nullopt, 1000), 1020, "adc_measured", 20,
                  "near")},
        {"target 1000, 1040 measured", "[autotuner]\ntarget_watts = 1000\n", OperatingMode::Standard, day0,
         {1040, true, "pmbus_measured"},
         measured(summary("autotuner", std::nullopt, std::nullopt, std::nullopt, 1000), 1040, "pmbus_measured", 40,
                  "over")},
        {"target 500, tolerance floor 25", "[autotuner]\ntarget_watts = 500\n", OperatingMode::Standard, day0,
         {470, true, "adc_measured"},
         measured(summary("autotuner", std::nullopt, std::nullopt, std::nullopt, 500), 470, "adc_measured", -30,
                  "under")},
        {"modelled reading", "[autotuner]\ntarget_watts = 500\n", OperatingMode::Standard, day0,
         {470, true, "live_runtime_model"}, summary("autotuner", std::nullopt, std::nullopt, std::nullopt, 500)},
        {"broken file still fills the measurement", std::nullopt, OperatingMode::Standard, day0,
         {470, true, "adc_measured"},
         [] {
             rest::PowerTargetSummary s;
             s.current_wall_watts = 470;
             s.current_wall_watts_measured = true;
             s.current_wall_watts_source_detail = "adc_measured";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<rest::TomlValue> doc;
        if (c.toml) {
            auto parsed = rest::parse_config_text(*c.toml);
            ASSERT_TRUE(parsed) << parsed.error();
            doc = std::move(*parsed);
        }
        EXPECT_EQ(rest::evaluate_power_target(doc ? &*doc : nullptr, c.mode, c.when, c.reading), c.expect);
    }
}

TEST(ApiPowerSchedule, ReadsTheFileOnEveryCall) {
    boost::asio::io_context io;
    TestClock clock(io);
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50 + 15)));
    TempRoot tmp;
    rest::DaemonConfigCache cache;
    const rest::WallPowerReading reading{};
    EXPECT_FALSE(rest::active_schedule_target(tmp.root(), cache, clock, OperatingMode::Standard, reading).active);
    tmp.write("/etc/brovand.toml", "[autotuner]\ntarget_watts = 900\n");
    EXPECT_EQ(rest::active_schedule_target(tmp.root(), cache, clock, OperatingMode::Standard, reading).target_watts, 900U);
    tmp.write("/data/brovand.toml", "[autotuner]\ntarget_watts = 1100\n");
    EXPECT_EQ(rest::active_schedule_target(tmp.root(), cache, clock, OperatingMode::Standard, reading).target_watts, 1100U);
    tmp.write("/data/brovand.toml", "[autotuner\n");
    EXPECT_FALSE(rest::active_schedule_target(tmp.root(), cache, clock, OperatingMode::Standard, reading).active);
}

// ---- rolling metrics and preset slugs --------------------------------------------------------------

TEST(ApiRollingMetrics, RingKeepsTheNewest600) {
    brovand_api::routes::rolling_metrics::RollingMetrics metrics;
    EXPECT_EQ(metrics.capacity(), 600U);
    for (std::uint64_t i = 0; i < 601; ++i) metrics.push({i}, static_cast<std::uint8_t>(i % 256));
    EXPECT_EQ(metrics.size(), 600U);
    EXPECT_EQ(metrics.sample(0).timestamp_ms, 1U);
    EXPECT_EQ(metrics.byte(0), 1U);
    EXPECT_EQ(metrics.sample(599).timestamp_ms, 600U);
    EXPECT_EQ(metrics.byte(599), 600 % 256);
}

TEST(ApiRollingMetrics, OneSharedStoreWhoeverAsksFirst) {
    using brovand_api::routes::rolling_metrics::shared_rolling_metrics;
    brovand_api::routes::rolling_metrics::SharedRollingMetrics* seen[2] = {nullptr, nullptr};
    std::thread a([&seen] { seen[0] = &shared_rolling_metrics(); });
    std::thread b([&seen] { seen[1] = &shared_rolling_metrics(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->metrics.capacity(), 600U);
}

TEST(ApiRollingMetrics, PresetSlugsFollowTheSummary) {
    nlohmann::ordered_json summary;
    summary["profile_key"] = "s19";
    brovand_api::types::serialize_supported_preset_slugs(summary, {"quiet", "eco", "max"});
    EXPECT_EQ(summary.dump(), R"({"profile_key":"s19","supported_preset_slugs":["quiet","eco","max"]})");
    nlohmann::ordered_json empty;
    brovand_api::types::serialize_supported_preset_slugs(empty, {});
    EXPECT_EQ(empty.dump(), R"({"supported_preset_slugs":[]})");
}

}  // namespace
