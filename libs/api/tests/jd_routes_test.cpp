#include <brovand_api/routes/protocol/jd.hpp>

#include <brovand_stratum/v2/jd.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace jd = brovand_api::routes::jd;
using nlohmann::json;
using JdRuntimeStatus = brovand_stratum::v2::jd::JdRuntimeStatus;

TEST(ApiJdSettings, ModesFoldToTheirCanonicalFormOrAreRefusedAsFolded) {
    struct Case {
        std::string mode;
        std::string result;  // the canonical mode or the failure text
    };
    const Case cases[] = {
        {"Full-Template", "full_template"},
        {"  FULL ", "full_template"},
        {" declare-tx-data ", "full_template"},
        {"", "coinbase_only"},
        {"Coinbase", "coinbase_only"},
        {"coinbase-only", "coinbase_only"},
        {" coinbase only ", "unsupported Job Declaration mode 'coinbase only'"},
        {"Full_Templates", "unsupported Job Declaration mode 'full_templates'"},
        // Only "-" is folded to "_"; a space stays.
        {" Full Mode ", "unsupported Job Declaration mode 'full mode'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto got = jd::normalize_jd_mode(c.mode);
        EXPECT_EQ(got ? *got : got.error(), c.result);
    }
}

TEST(ApiJdSettings, NormalisationTrimsClampsTiesTheModeAndRequiresEndpointsWhenEnabled) {
    jd::JdConfigRequest r;
    r.mode = "coinbase";
    r.declare_tx_data = true;
    r.bitcoind_rpc_url = " http://n:8332 ";
    r.bitcoind_rpc_password = " pw ";
    r.template_refresh_interval_s = 4;
    const auto n = jd::normalize_jd_request(r);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->mode, "coinbase_only");
    EXPECT_FALSE(n->declare_tx_data);
    EXPECT_EQ(n->bitcoind_rpc_url, "http://n:8332");
    EXPECT_EQ(n->bitcoind_rpc_password, " pw ");
    EXPECT_EQ(n->template_refresh_interval_s, 5U);

    for (const auto& [interval, want] : {std::pair{0U, 5U}, {5U, 5U}, {300U, 300U}, {301U, 300U}}) {
        r.template_refresh_interval_s = interval;
        EXPECT_EQ(jd::normalize_jd_request(r)->template_refresh_interval_s, want);
    }
    r.mode = "full";
    r.declare_tx_data = false;
    EXPECT_TRUE(jd::normalize_jd_request(r)->declare_tx_data);

    r.enabled = true;
    r.template_provider_url = "  ";
    r.job_declarator_url = "";
    EXPECT_EQ(jd::normalize_jd_request(r).error(), "template_provider_url is required when Job Declaration is enabled");
    r.template_provider_url = "tp+tcp://h";
    r.job_declarator_url = " \t";
    EXPECT_EQ(jd::normalize_jd_request(r).error(), "job_declarator_url is required when Job Declaration is enabled");
    r.mode = "nope";
    EXPECT_EQ(jd::normalize_jd_request(r).error(), "unsupported Job Declaration mode 'nope'");
}

TEST(ApiJdSettings, TheViewHidesThePassword) {
    jd::JdConfigRequest r;
    r.bitcoind_rpc_password = "secret";
    const json view = jd::jd_config_view(r);
    EXPECT_EQ(view["bitcoind_rpc_password_set"], true);
    EXPECT_EQ(view["configured"], false);
    EXPECT_EQ(view.dump().find("secret"), std::string::npos);
    EXPECT_EQ(view.size(), 15U);
}

TEST(ApiJdSettings, TheSavedSectionIsReadKeyByKeyAndFallsBackWhole) {
    struct Case {
        std::string toml;
        jd::JobDeclarationConfig want;
    };
    jd::JobDeclarationConfig clamped;
    clamped.template_refresh_interval_s = 300;
    jd::JobDeclarationConfig full;
    full.mode = "full_template";
    full.declare_tx_data = true;
    full.bitcoind_rpc_user = "u";
    const Case cases[] = {
        {"", {}},
        {"job_declaration = 3\n", {}},
        {"[job_declaration]\nenabled = true\njob_declarator_url = \"\"\n", {}},
        {"[job_declaration]\ntemplate_refresh_interval_s = \"10\"\n", {}},
        {"[job_declaration]\ntemplate_refresh_interval_s = 1000\n", clamped},
        {"[job_declaration]\ncoinbase_output_max_additional_sigops = 65536\n", {}},
        {"[job_declaration]\nmode = \"full\"\nbitcoind_rpc_user = \" u \"\nold_key = 1\n", full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto doc = brovand_api::rest::parse_config_text(c.toml);
        ASSERT_TRUE(doc);
        EXPECT_EQ(jd::jd_config_from_document(*doc), c.want);
    }
}

class SimApiJdRoutes : public brovand_api::test::RouteCallFixture {
protected:
    void supervisor(JdRuntimeStatus status) {
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(status));
        jd_tx.emplace(std::move(tx));
        state->jd_status_rx.emplace(std::move(rx));
    }
    void bridge(std::optional<brovand_api::CustomJobRecord> record, bool encrypted = false) {
        brovand_api::MinerState miner;
        miner.pool.last_custom_job = std::move(record);
        miner.pool.encrypted = encrypted;
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(miner));
        miner_tx.emplace(std::move(tx));
        state->runtime_rx = std::move(rx);
    }
    json status() {
        auto r = get("/api/jd/status");
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body);
    }
    // A supervisor running the saved settings below, connected.
    static JdRuntimeStatus running() {
        JdRuntimeStatus s;
        s.enabled = true;
        s.configured = true;
        s.connected = true;
        s.template_provider_url = "tp+tcp://tp:8442";
        s.job_declarator_url = "stratum2+tcp://jd:1/key";
        s.runtime_state = "connected_setup_complete";
        s.last_declared_job_id = 5;
        return s;
    }
    void save_running() {
        tmp.write("/data/brovand.toml",
                  "[job_declaration]\nenabled = true\ntemplate_provider_url = \"tp+tcp://tp:8442\"\n"
                  "job_declarator_url = \"stratum2+tcp://user:pw@jd:1/key\"\n");
    }

    std::optional<brovand_common::sync::watch::Sender<JdRuntimeStatus>> jd_tx;
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> miner_tx;
};

TEST_F(SimApiJdRoutes, StatusWithoutAFileShowsTheDefaults) {
    JdRuntimeStatus off;
    off.template_provider_url = "sv2+tcp://127.0.0.1:8442";
    off.runtime_state = "disabled";
    supervisor(off);
    const json s = status();
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["config"], jd::jd_config_view({}));
    EXPECT_EQ(s["restart_required"], false);
    EXPECT_EQ(s["reason"], "SV2 Job Declaration is disabled.");
    EXPECT_EQ(s["status"], "disabled");
    EXPECT_EQ(s["current_fees_btc"], nullptr);
    EXPECT_EQ(s["custom_job_bridge"], nullptr);
}

TEST_F(SimApiJdRoutes, SavedCredentialsInAnEndpointDoNotAskForARestart) {
    save_running();
    supervisor(running());
    const json s = status();
    EXPECT_EQ(s["restart_required"], false);
    EXPECT_EQ(s["reason"],
              "SV2 Job Declaration supervisor completed Template Provider and Job Declarator setup handshakes. "
              "Custom-job injection remains gated until the full declaration pipeline is enabled.");

    JdRuntimeStatus off = running();
    off.enabled = false;
    supervisor(off);
    EXPECT_EQ(status()["restart_required"], true);
}

TEST_F(SimApiJdRoutes, TheBridgeStatusDecidesInjectionAndTheJobIds) {
    save_running();
    JdRuntimeStatus s = running();
    s.custom_job_candidate_ready = true;
    supervisor(s);
    struct Case {
        std::optional<brovand_api::CustomJobRecord> bridge;
        bool active;
        json last_declared;
        std::string reason_start;
    };
    const Case cases[] = {
        {brovand_api::CustomJobRecord{.status = "accepted", .job_id = 7}, true, 7, "SV2 custom work was accepted"},
        {brovand_api::CustomJobRecord{.status = "declared"}, false, 5, "SV2 custom work was sent"},
        {brovand_api::CustomJobRecord{.status = "rejected"}, false, 5, "SV2 Job Declaration supervisor has a"},
        {std::nullopt, false, 5, "SV2 Job Declaration supervisor has a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason_start);
        bridge(c.bridge, true);
        const json got = status();
        EXPECT_EQ(got["custom_job_injection_active"], c.active);
        EXPECT_EQ(got["custom_job_injection_ready"], true);
        EXPECT_EQ(got["last_declared_job_id"], c.last_declared);
        EXPECT_TRUE(got["reason"].get<std::string>().starts_with(c.reason_start)) << got["reason"];
    }
}

TEST_F(SimApiJdRoutes, SaveKeepsTheStoredPasswordAndOtherKeys) {
    tmp.write("/data/brovand.toml",
              "[pool]\nurl = \"x\"\n[job_declaration]\nbitcoind_rpc_password = \"old\"\nlegacy = 1\n");
    auto r = post("/api/jd/config", R"({"mode":"full","template_refresh_interval_s":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer["config"]["bitcoind_rpc_password_set"], false);
    EXPECT_EQ(answer["restart_required"], true);
    EXPECT_EQ(answer["config_path"], "/data/brovand.toml");

    auto doc = brovand_api::rest::parse_config_text(tmp.read("/data/brovand.toml"));
    ASSERT_TRUE(doc);
    const jd::JobDeclarationConfig saved = jd::jd_config_from_document(*doc);
    EXPECT_EQ(saved.bitcoind_rpc_password, "old");
    EXPECT_EQ(saved.mode, "full_template");
    EXPECT_TRUE(saved.declare_tx_data);
    EXPECT_EQ(saved.template_refresh_interval_s, 5U);
    const auto* section = brovand_api::rest::table_get(*doc, "job_declaration");
    EXPECT_NE(brovand_api::rest::table_get(*section, "legacy"), nullptr);
    EXPECT_NE(brovand_api::rest::table_get(*doc, "pool"), nullptr);

    ASSERT_EQ(post("/api/jd/config", R"({"bitcoind_rpc_password":"new"})").status, 200);
    EXPECT_NE(tmp.read("/data/brovand.toml").find("\"new\""), std::string::npos);

    // Kept only for the node it was saved for: another URL needs the
    // password entered again, and nothing is written meanwhile.
    const std::string before = tmp.read("/data/brovand.toml");
    r = post("/api/jd/config", R"({"bitcoind_rpc_url":"http://attacker:8332"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error"], "The saved bitcoind RPC password is kept only for the saved "
                                              "bitcoind_rpc_url — enter the password to save another URL");
    EXPECT_EQ(tmp.read("/data/brovand.toml"), before);
    EXPECT_EQ(post("/api/jd/config", R"({"bitcoind_rpc_url":"http://node2:8332","bitcoind_rpc_password":"p2"})").status,
              200);
}

// Credentials written into an endpoint's URL are shown to no session, and a
// save of what the views show keeps them.
TEST_F(SimApiJdRoutes, EndpointCredentialsAreNeverShownAndSurviveASaveOfTheView) {
    tmp.write("/data/brovand.toml",
              "[job_declaration]\nenabled = true\nbitcoind_rpc_url = \"http://alice:s3cret@node:8332\"\n"
              "template_provider_url = \"tp+tcp://tp:8442\"\njob_declarator_url = \"stratum2+tcp://user:pw@jd:1/key\"\n");
    supervisor(running());
    const std::string shown = get("/api/jd/status").body;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("user:pw"), std::string::npos) << shown;
    const json view = json::parse(shown)["config"];
    EXPECT_EQ(view["bitcoind_rpc_url"], "http://node:8332");
    EXPECT_EQ(json::parse(shown)["bitcoind_url"], "http://node:8332");
    EXPECT_EQ(view["job_declarator_url"], "stratum2+tcp://jd:1/key");

    // The form sent back as shown: the saved credentials stay.
    json form = view;
    form.erase("bitcoind_rpc_password_set");
    form.erase("configured");
    ASSERT_EQ(post("/api/jd/config", form.dump()).status, 200);
    auto doc = brovand_api::rest::parse_config_text(tmp.read("/data/brovand.toml"));
    ASSERT_TRUE(doc);
    jd::JobDeclarationConfig saved = jd::jd_config_from_document(*doc);
    EXPECT_EQ(saved.bitcoind_rpc_url, "http://alice:s3cret@node:8332");
    EXPECT_EQ(saved.job_declarator_url, "stratum2+tcp://user:pw@jd:1/key");

    // A new URL is taken as sent.
    form["bitcoind_rpc_url"] = "http://bob:pw2@other:8332";
    ASSERT_EQ(post("/api/jd/config", form.dump()).status, 200);
    doc = brovand_api::rest::parse_config_text(tmp.read("/data/brovand.toml"));
    ASSERT_TRUE(doc);
    saved = jd::jd_config_from_document(*doc);
    EXPECT_EQ(saved.bitcoind_rpc_url, "http://bob:pw2@other:8332");
}

TEST_F(SimApiJdRoutes, SaveRefusalsLeaveTheFileAlone) {
    tmp.write("/data/brovand.toml", "job_declaration = 3\n");
    struct Case {
        std::string body;
        int status;
    };
    const Case cases[] = {
        {R"({"enabled":true,"template_provider_url":"","job_declarator_url":"jd+tcp://h"})", 400},
        {R"({"template_refresh_interval_s":-1})", 422},
        {R"({"template_refresh_interval_s":4294967296})", 422},
        {R"({"template_refresh_interval_s":30.5})", 422},
        {R"({"coinbase_output_max_additional_sigops":65536})", 422},
        {R"({"bitcoind_rpc_password":null})", 422},
        {R"({"mode":"a","mode":"b"})", 422},
        {"{", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post("/api/jd/config", c.body).status, c.status);
        EXPECT_EQ(tmp.read("/data/brovand.toml"), "job_declaration = 3\n");
    }
    // The route's own refusal reaches the wire in the API's error form.
    auto refused = post("/api/jd/config", cases[0].body);
    EXPECT_EQ(json::parse(refused.body)["error"], "template_provider_url is required when Job Declaration is enabled");

    // A plain value where the section belongs is replaced by the section.
    ASSERT_EQ(post("/api/jd/config", R"({"coinbase_output_max_additional_sigops":65535,"x":1})").status, 200);
    auto doc = brovand_api::rest::parse_config_text(tmp.read("/data/brovand.toml"));
    EXPECT_EQ(jd::jd_config_from_document(*doc).coinbase_output_max_additional_sigops, 65535U);
}

}  // namespace
