#include "cgminer_fixture.hpp"

#include <brovand_api/cgminer_luxos/rest_reuse.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using brovand_api::MinerState;
using brovand_api::test::CgminerFixture;
using brovand_api::test::status_of;
using brovand_api_types::hardware_info::HardwareInfo;
namespace luxos = brovand_api::cgminer_luxos;
namespace http = brovand_api::http;

std::string msg(const nlohmann::json& reply) { return status_of(reply).at("Msg").get<std::string>(); }
int code(const nlohmann::json& reply) { return status_of(reply).at("Code").get<int>(); }

// A recognised but experimental unit: the base reads only, no writes.
void grant_reads_only(CgminerFixture& f) {
    HardwareInfo info;
    info.chip_type = "BM1366";
    info.identification_confidence = "low";
    info.control_board = "am2";
    info.identification_note = std::nullopt;
    f.state->hardware_info->set(info);
}

std::string read_file(const CgminerFixture& f, std::string_view logical) {
    std::ifstream in(f.tmp.path(logical));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LuxosRestReuse, AnswersBecomeRepliesWithTheBodyInTheSection) {
    CgminerFixture f;
    struct Case {
        std::string name;
        std::uint16_t status;
        std::string body;
        std::string letter;
        int code;
        std::string msg;
        nlohmann::json element;
    };
    const std::vector<Case> cases = {
        {"ok with message", 200, R"({"message":"Configuration updated. Restart required to apply.","status":"ok"})",
         "S", 33, "Configuration updated. Restart required to apply.",
         {{"message", "Configuration updated. Restart required to apply."}, {"status", "ok"}}},
        {"error body without message", 400, R"({"code":"bad","error":"nope","suggestion":"fix"})", "E", 28,
         "rejected", {{"code", "bad"}, {"error", "nope"}, {"suggestion", "fix"}}},
        {"2xx with status error", 200, R"({"message":"no","status":"error"})", "E", 28, "no",
         {{"message", "no"}, {"status", "error"}}},
        {"empty 204", 204, "", "S", 33, "OK", {{"raw", ""}}},
        {"text 500", 500, "Internal Server Error", "E", 28, "rejected", {{"raw", "Internal Server Error"}}},
        {"2xx status not text", 200, R"({"status":5})", "S", 33, "OK", {{"status", 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response response;
        response.status = c.status;
        response.body = c.body;
        const luxos::RestAnswer answer = luxos::collect_body_bytes(response);
        const nlohmann::json reply = luxos::wrap_luxos_envelope(*f.state, "NETWORK", answer.success, answer.body, 33);
        EXPECT_EQ(status_of(reply).at("STATUS"), c.letter);
        EXPECT_EQ(code(reply), c.code);
        EXPECT_EQ(msg(reply), c.msg);
        EXPECT_EQ(reply.at("NETWORK"), nlohmann::json::array({c.element}));
        EXPECT_EQ(reply.at("id"), 1);
    }
    http::Response huge;
    huge.body = std::string(luxos::MAX_REST_BODY_BYTES + 1, ' ');
    EXPECT_EQ(luxos::collect_body_bytes(huge).body, (nlohmann::json{{"raw", ""}}));
}

TEST(LuxosResponders, ReadOnlyAnswers) {
    CgminerFixture f;
    MinerState ms;
    brovand_api::ChainState chain;
    chain.id = 6;
    chain.voltage_mv = 13800;
    chain.temp_c = -5.0f;
    ms.chains = {chain};
    f.set_miner(ms);
    for (int i = 0; i < 40; ++i) {
        brovand_api::share_history::ShareHistoryEntry e;
        e.result = "accepted";
        e.timestamp_ms = static_cast<std::uint64_t>(i);
        if (i == 39) e.difficulty = std::nullopt;
        brovand_api::share_history::push_recent_share(*f.state->recent_share_history, e);
    }

    const nlohmann::json metrics = f.ask_json("metrics|ignored");
    const nlohmann::json& m = metrics.at("METRICS").at(0);
    EXPECT_EQ(code(metrics), 70);
    EXPECT_EQ(m.at("Power"), 0);
    EXPECT_EQ(m.at("Wall Power"), 0);
    EXPECT_EQ(m.at("Power Live Available"), false);
    EXPECT_TRUE(m.at("Power Calibration Multiplier").is_null());
    EXPECT_EQ(m.at("Temperature"), 0.0);
    EXPECT_EQ(msg(metrics), "Metrics");

    const nlohmann::json events = f.ask_json("events").at("EVENTS");
    ASSERT_EQ(events.size(), 32u);
    EXPECT_EQ(events[0].at("timestampMs"), 39);
    EXPECT_EQ(events[31].at("timestampMs"), 8);
    EXPECT_TRUE(events[0].at("difficulty").is_null());

    const std::string limits = f.ask("limits");
    EXPECT_NE(limits.find("\"voltage_mv\":{\"default\":13700,\"max\":14500,\"min\":5000}"), std::string::npos);
    const nlohmann::json health = f.ask_json("healthchipget").at("HEALTHCHIP");
    EXPECT_EQ(health.at(0).at("Voltage"), 13.8);
    EXPECT_EQ(health.at(0).at("ID"), 6);
    const std::string audit = f.ask("systemaudit");
    EXPECT_TRUE(audit.starts_with("{\"STATUS\":[")) << audit;
    EXPECT_NE(audit.find("\"SYSTEMAUDIT\":[]"), std::string::npos);
    {
        std::lock_guard lock(f.state->audit_ring->mutex);
        for (std::uint64_t i = 0; i < 100; ++i) {
            f.state->audit_ring->ring.push({i, 1, "rest_dashboard",
                                            brovand_api_types::audit_log::PoolSwitch{std::nullopt, "stratum+tcp://x"}});
        }
    }
    const nlohmann::json records = f.ask_json("systemaudit").at("SYSTEMAUDIT");
    ASSERT_EQ(records.size(), 64u);
    EXPECT_EQ(records.front().at("timestamp_ms"), 36);
    EXPECT_EQ(records.back(), (nlohmann::json{{"actor", "rest_dashboard"},
                                              {"event", "pool_switch"},
                                              {"from", nullptr},
                                              {"schema_version", 1},
                                              {"timestamp_ms", 99},
                                              {"to", "stratum+tcp://x"}}));
}

TEST(LuxosSettings, UsageErrorsComeBeforeAnyHandler) {
    CgminerFixture f;
    const std::string id = f.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();
    struct Case {
        std::string request;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"fanset|" + id, "fanset: expected <sid>,speed=<percent>"},
        {"fanset|" + id + ",speed=abc", "fanset: expected <sid>,speed=<percent>"},
        {"fanset|" + id + ",speed=50,speed=x", "fanset: expected <sid>,speed=<percent>"},
        {"fanset|" + id + ",volume=50", "fanset: expected <sid>,speed=<percent>"},
        {"netset|" + id + ",ip=1", "netset: expected <sid>,dhcp=<bool>[,hostname=<name>]"},
        {"tempctrlset|" + id + ",target=70.5", "tempctrlset: expected <sid>,target=<c>[,hot=<c>,panic=<c>]"},
        {"voltageset|" + id + ",14.2", "voltageset: '14.2' is not an integer"},
        {"frequencyset|" + id, "frequencyset: expected <sid>,<value>"},
        {"profileset|" + id, "profileset: expected <sid>,<profile_name>"},
        {"profilenew|" + id + ",eco,1", "profilenew: expected <sid>,<name>,<freq>,<voltage>"},
        {"autotunerset|" + id + ",true", "autotunerset/atmset: expected <sid>,enabled=<true|false>"},
        {"atmset|" + id + ",enabled=TRUE", "autotunerset/atmset: expected <sid>,enabled=<true|false>"},
        {"powertargetset|" + id + ",power=1200,power=abc", "powertargetset: expected <sid>,power=<watts>"},
        {"powertargetset|" + id + ",power=4294967296", "powertargetset: expected <sid>,power=<watts>"},
        {"curtail|" + id + ",Resume", "curtail: unknown mode 'resume' (use sleep|wakeup)"},
        {"addpool|" + id + ",a,b", "addpool: expected <sid>,<url>,<user>,<password>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const nlohmann::json reply = f.ask_json(c.request);
        EXPECT_EQ(code(reply), 28);
        EXPECT_EQ(msg(reply), c.msg);
        EXPECT_EQ(reply.size(), 2u);
    }
    const nlohmann::json off = f.ask_json("autotunerset|" + id + ",enabled=true,enabled=no");
    EXPECT_EQ(code(off), 33);
    EXPECT_EQ(off.at("AUTOTUNER"), (nlohmann::json::array({{{"applied", false}, {"enabled", false}}})));
}

TEST(LuxosSettings, ConfigurationCommandsPatchTheFileThroughTheConfigHandler) {
    CgminerFixture f;
    brovand_api::test::grant_every_capability(*f.state);
    f.tmp.write("/data/brovand.toml", "[pool]\nurl = \"stratum+tcp://pool.example:3333\"\npassword = \"hunter2\"\n");
    const std::string id = f.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();
    const nlohmann::json freq = f.ask_json("frequencyset|" + id + ",600,700");
    // The merged configuration in the answer masks the pool password; the
    // file keeps it.
    EXPECT_EQ(freq.dump().find("hunter2"), std::string::npos) << freq.dump();
    EXPECT_NE(read_file(f, "/data/brovand.toml").find("hunter2"), std::string::npos);
    // The configuration handler answered past the capability gate and its
    // patch service saved the value.
    EXPECT_EQ(freq.at("CONFIG").at(0).at("status"), "ok") << freq.dump();
    EXPECT_EQ(freq.at("CONFIG").at(0).at("config").at("mining").at("frequency_mhz"), 600) << freq.dump();
    EXPECT_NE(read_file(f, "/data/brovand.toml").find("frequency_mhz = 600"), std::string::npos);

    // A value the patch service refuses comes back as the section's error.
    const nlohmann::json high = f.ask_json("frequencyset|" + id + ",5000");
    EXPECT_EQ(high.at("CONFIG").at(0).at("error"), "mining.frequency_mhz 5000 out of range. Valid: 50-1200 MHz.")
        << high.dump();
    EXPECT_EQ(code(high), 28);

    // Refused by the capability gate: the refusal body rides in the section.
    CgminerFixture denied;
    grant_reads_only(denied);
    const std::string sid = denied.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();
    const nlohmann::json refused = denied.ask_json("netset|" + sid + ",dhcp=TRUE");
    EXPECT_EQ(status_of(refused).at("STATUS"), "E");
    EXPECT_EQ(code(refused), 28);
    EXPECT_EQ(refused.at("NETWORK").at(0).at("capability"), "config-rw");
    EXPECT_FALSE(std::filesystem::exists(denied.tmp.path("/data/brovand.toml")));
}

TEST(LuxosSettings, ProfileActivationAppliesTheStoredValuesAndKeepsTheFile) {
    CgminerFixture f;
    brovand_api::test::grant_every_capability(*f.state);
    const std::string id = f.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();
    const nlohmann::json saved = f.ask_json("profilenew|" + id + ",eco,600,13800");
    ASSERT_EQ(code(saved), 33) << saved.dump();
    EXPECT_EQ(msg(saved), "Profile 'eco' saved");
    const std::string stored = read_file(f, "/data/brova/profiles/eco.json");
    ASSERT_FALSE(stored.empty());

    const nlohmann::json activated = f.ask_json("profileset|" + id + ",eco");
    // The stored values went to the configuration handler as a patch and
    // were saved; the profile stays as it was.
    EXPECT_EQ(activated.at("PROFILE").at(0).at("status"), "ok") << activated.dump();
    const std::string config = read_file(f, "/data/brovand.toml");
    EXPECT_NE(config.find("frequency_mhz = 600"), std::string::npos) << config;
    EXPECT_NE(config.find("voltage_mv = 13800"), std::string::npos) << config;
    EXPECT_EQ(read_file(f, "/data/brova/profiles/eco.json"), stored);

    const nlohmann::json missing = f.ask_json("profileset|" + id + ",nosuch");
    EXPECT_EQ(code(missing), 28);
    EXPECT_EQ(msg(missing), "Profile 'nosuch' not found");
    f.tmp.write("/data/brova/profiles/bare.json", R"({"name":"bare","frequency_mhz":"600"})");
    EXPECT_EQ(msg(f.ask_json("profileset|" + id + ",bare")), "Profile 'bare' has no frequency_mhz or voltage_mv");
}

// Both tuner setters on a unit whose file holds `stored`: each answer goes
// to `check` with its section; the file is left alone and nothing reaches
// the autotuner.
template <class Check>
void expect_tuner_setters_refused(CgminerFixture& f, const std::string& stored, Check check) {
    f.tmp.write("/data/brovand.toml", stored);
    auto [tx, rx] = brovand_common::sync::mpsc::channel<brovand_autotuner::LiveTunerCommand>(4);
    f.state->live_tuner_tx = tx;
    const std::string id = f.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();
    for (const std::string& request : {"powertargetset|" + id + ",1200", "autotunerset|" + id + ",enabled=true"}) {
        SCOPED_TRACE(request);
        const nlohmann::json refused = f.ask_json(request);
        EXPECT_EQ(status_of(refused).at("STATUS"), "E");
        EXPECT_EQ(code(refused), 28);
        const char* section = request.starts_with("power") ? "POWER" : "AUTOTUNER";
        ASSERT_TRUE(refused.contains(section)) << refused.dump();
        check(refused, refused.at(section).at(0));
    }
    EXPECT_EQ(read_file(f, "/data/brovand.toml"), stored);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(LuxosAutotuner, TargetChangesNeedTheAsicOptionsCapability) {
    CgminerFixture f;
    grant_reads_only(f);
    expect_tuner_setters_refused(f, "[autotuner]\ntuner_mode = \"efficiency\"\n",
                                 [](const nlohmann::json& refused, const nlohmann::json& body) {
                                     EXPECT_EQ(body.at("capability"), "asic-options");
                                     EXPECT_EQ(msg(refused), body.at("message"));
                                 });
}

// Home mode keeps its own power target: the tuner setters are closed there,
// as the REST tuner routes are.
TEST(LuxosAutotuner, TargetChangesAreClosedInHomeMode) {
    CgminerFixture f;
    brovand_api::test::grant_every_capability(*f.state);
    f.state->operating_mode =
        std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Home);
    expect_tuner_setters_refused(f, "[home]\ntarget_watts = 1000\n",
                                 [](const nlohmann::json&, const nlohmann::json& body) {
                                     EXPECT_EQ(body.at("error"),
                                               "Endpoint /api/autotuner/active is not available in home mode");
                                 });
}

TEST(LuxosAddpool, ServicesNotYetBuiltAnswerAsRefusals) {
    CgminerFixture f;
    grant_reads_only(f);
    const std::string id = f.ask_json("logon").at("SESSION").at(0).at("SessionID").get<std::string>();
    const nlohmann::json gated = f.ask_json("addpool|" + id + ",stratum+tcp://p:3333,w,secret");
    EXPECT_EQ(code(gated), 28);
    EXPECT_EQ(gated.at("POOLS").at(0).at("capability"), "pools-rw");
    EXPECT_EQ(gated.dump().find("secret"), std::string::npos);
    const nlohmann::json curtail = f.ask_json("curtail|" + id + ",WakeUp");
    EXPECT_EQ(code(curtail), 28);
    EXPECT_TRUE(curtail.at("CURTAIL").at(0).at("message").get<std::string>().starts_with(
        "/api/action/wake requires runtime capability `power-control`"));
}

}  // namespace
