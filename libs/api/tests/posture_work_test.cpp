#include <brovand_api/routes/posture/posture.hpp>
#include <brovand_api/state.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::share_history::ShareHistoryEntry;
using brovand_api_types::MiningPipelineSnapshot;
using nlohmann::json;

constexpr std::uint64_t NOW_MS = 1'767'225'600'000;

rest::WorkPostureInputs inputs() {
    rest::WorkPostureInputs in;
    in.snapshot = MiningPipelineSnapshot::disabled_at(NOW_MS);
    in.now_ms = NOW_MS;
    return in;
}

ShareHistoryEntry row(std::string result, std::string job, std::uint64_t ts) {
    ShareHistoryEntry e;
    e.result = std::move(result);
    e.job_id = std::move(job);
    e.timestamp_ms = ts;
    return e;
}

TEST(WorkPosture, StatusWords) {
    struct Case {
        std::string status;
        std::string url;
        double hashrate_5s;
        std::string word;
    };
    const std::vector<Case> cases{
        {" Mining ", "", 0.0, "mining_capable"},
        {" Mining ", "", 0.1, "active"},
        {"Authorized", "", 0.0, "connected"},
        {"connecting", "", 0.0, "connecting"},
        {"disconnected", "  ", 0.0, "unavailable"},
        {"disconnected", "stratum+tcp://pool.example:3333", 0.0, "waiting"},
        {"disconnected", "stratum+tcp://pool.example:3333", 5.0, "waiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status + "|" + c.url);
        rest::WorkPostureInputs in = inputs();
        in.miner.pool.status = c.status;
        in.miner.pool.url = c.url;
        in.miner.hashrate_5s_ghs = c.hashrate_5s;
        const json doc = rest::work_posture_document(in);
        EXPECT_EQ(doc["status"], c.word);
        const bool hashing = c.word == "active" || c.word == "mining_capable";
        EXPECT_EQ(doc["pool"]["active"], hashing);
        EXPECT_EQ(doc["pool"]["mining_capable"], hashing);
        EXPECT_EQ(doc.size(), 22U);
        EXPECT_EQ(doc["pool"].size(), 21U);
    }
}

TEST(WorkPosture, ShareHistorySummary) {
    rest::WorkPostureInputs in = inputs();
    in.history = {row("ACCEPTED", "a", 1000), row("Lucky", " b ", 2000), row("rejected", "a", 3000),
                  row("stale", "", 4000), row("accepted", "c", 0)};
    json s = rest::work_posture_document(in)["shares"];
    EXPECT_EQ(s["accepted_recent"], 3);  // ACCEPTED, Lucky, accepted
    EXPECT_EQ(s["rejected_recent"], 1);
    EXPECT_EQ(s["unknown_recent"], 1);
    EXPECT_EQ(s["latest_event_timestamp_ms"], 4000);  // the newest row stamped 0 is skipped
    EXPECT_EQ(s["latest_result"], "stale");
    EXPECT_EQ(s["latest_event_age_s"], (NOW_MS - 4000) / 1000);
    EXPECT_EQ(s["latest_job_id"], "c");
    json jobs = rest::work_posture_document(in)["jobs"];
    EXPECT_EQ(jobs["recent_job_ids"], (json{"c", "a", "b"}));
    EXPECT_EQ(jobs["latest_observed_job_id"], "c");
    EXPECT_TRUE(jobs["latest_observed_job_age_s"].is_null());  // its timestamp is 0
    EXPECT_EQ(jobs["latest_observed_job_source"], "recent_share_history");
    EXPECT_EQ(jobs["current_job_source"], "not_persisted");

    // Twelve rows: the last ten, newest first; ten distinct ids: eight.
    in.history.clear();
    for (int i = 0; i < 12; ++i) in.history.push_back(row("accepted", "j" + std::to_string(i), 100 + i));
    s = rest::work_posture_document(in)["shares"];
    EXPECT_EQ(s["recent_count"], 12);
    ASSERT_EQ(s["recent_events"].size(), 10U);
    EXPECT_EQ(s["recent_events"][0]["job_id"], "j11");
    EXPECT_EQ(s["recent_events"][9]["job_id"], "j2");
    EXPECT_EQ(s["recent_events"][0].size(), 14U);
    jobs = rest::work_posture_document(in)["jobs"];
    EXPECT_EQ(jobs["recent_job_ids"], (json{"j11", "j10", "j9", "j8", "j7", "j6", "j5", "j4"}));
}

TEST(WorkPosture, TotalsAndRates) {
    struct Case {
        std::uint64_t accepted;
        std::uint64_t rejected;
        bool history;
        json accept;
        json reject;
        bool available;
    };
    const std::vector<Case> cases{
        {3, 1, false, 75.0, 25.0, true},
        {0, 0, false, nullptr, nullptr, false},
        {0, 0, true, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        rest::WorkPostureInputs in = inputs();
        in.miner.accepted = c.accepted;
        in.miner.rejected = c.rejected;
        if (c.history) in.history = {row("accepted", "", 5)};
        const json s = rest::work_posture_document(in)["shares"];
        EXPECT_EQ(s["accept_rate_pct"], c.accept);
        EXPECT_EQ(s["reject_rate_pct"], c.reject);
        EXPECT_EQ(s["total"], c.accepted + c.rejected);
        EXPECT_EQ(s["available"], c.available);
    }
}

TEST(WorkPosture, SnapshotValuesOnlyWhileLive) {
    MiningPipelineSnapshot snap = MiningPipelineSnapshot::disabled_at(NOW_MS);
    snap.last_notify_age_ms = 1999;
    snap.current_job_id = "feed";
    snap.pool_authorized = true;
    snap.pool_authorize_state = "authorized";
    snap.work_ring_occupancy = 3;
    snap.dispatch_queue_depth = 1;
    snap.stale_nonce_drops_total = 2;
    for (bool live : {false, true}) {
        SCOPED_TRACE(live);
        rest::WorkPostureInputs in = inputs();
        snap.snapshot_available = live;
        in.snapshot = snap;
        const json doc = rest::work_posture_document(in);
        if (live) {
            EXPECT_EQ(doc["telemetry_source"], "state_rx_recent_share_history_mining_pipeline_snapshot");
            EXPECT_EQ(doc["pool"]["no_notify_age_s"], 1);
            EXPECT_EQ(doc["work"]["current_notify_age_s"], 1);
            EXPECT_EQ(doc["jobs"]["current_job_id"], "feed");
            EXPECT_EQ(doc["pool"]["published_authorized"], true);
            EXPECT_EQ(doc["work"]["work_ring_occupancy"], 3);
            EXPECT_EQ(doc["work"]["source"], "mining_pipeline_snapshot");
            EXPECT_TRUE(doc["work"]["unsupported_version_drops_total"].is_null());
        } else {
            EXPECT_EQ(doc["telemetry_source"], "state_rx_recent_share_history");
            for (const char* key : {"published_authorized", "published_authorize_state", "no_notify_age_s"}) {
                EXPECT_TRUE(doc["pool"][key].is_null()) << key;
            }
            for (const char* key : {"current_notify_age_s", "work_ring_occupancy", "dispatch_queue_depth",
                                    "stale_nonce_drops_total", "local_validation_drops_total",
                                    "unsupported_version_drops_total"}) {
                EXPECT_TRUE(doc["work"][key].is_null()) << key;
            }
            EXPECT_TRUE(doc["jobs"]["current_job_id"].is_null());
            EXPECT_EQ(doc["jobs"]["current_job_source"], "not_persisted");
            EXPECT_EQ(doc["work"]["source"], "miner_state.hashrate_only");
        }
    }
}

TEST(WorkPosture, JobDeclarationReasons) {
    struct Case {
        std::string name;
        std::optional<std::string> bridge;
        bool candidate;
        bool connected;
        bool token;
        bool configured;
        bool file_enabled;
        std::string reason_start;
    };
    const std::vector<Case> cases{
        {"accepted", "accepted", false, false, false, false, false, "SV2 Job Declaration custom work has been accepted"},
        {"declared", "declared", true, true, true, true, true, "SV2 Job Declaration custom work has been sent"},
        {"other bridge text", "Accepted", true, false, false, false, false, "SV2 Job Declaration has a live Template"},
        {"token", std::nullopt, false, true, true, false, false, "SV2 Job Declaration completed both setup handshakes and"},
        {"connected", std::nullopt, false, true, false, false, false,
         "SV2 Job Declaration completed both setup handshakes. Mining-job"},
        {"configured", std::nullopt, false, false, false, true, true, "SV2 Job Declaration is configured"},
        {"missing endpoints", std::nullopt, false, false, false, false, true, "SV2 Job Declaration is enabled but"},
        {"runtime configured, file off", std::nullopt, false, false, false, true, false,
         "SV2 Job Declaration is disabled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest::WorkPostureInputs in = inputs();
        if (c.bridge) in.miner.pool.last_custom_job = brovand_api::CustomJobRecord{.status = *c.bridge};
        in.jd.custom_job_candidate_ready = c.candidate;
        in.jd.connected = c.connected;
        in.jd.mining_job_token_available = c.token;
        in.jd.configured = c.configured;
        in.jd_file.enabled = c.file_enabled;
        const json jd = rest::work_posture_document(in)["job_declaration"];
        EXPECT_EQ(jd.size(), 17U);
        EXPECT_TRUE(jd["reason"].get<std::string>().starts_with(c.reason_start)) << jd["reason"];
        EXPECT_EQ(jd["custom_job_injection_active"], c.bridge == std::optional<std::string>("accepted"));
        EXPECT_EQ(jd["custom_job_bridge"].is_null(), !c.bridge.has_value());
    }
}

TEST(WorkPosture, PoolAndSv2Blocks) {
    rest::WorkPostureInputs in = inputs();
    in.miner.pool.url = "stratum2+tcp://user:pw@pool.example:3336";
    in.miner.pool.difficulty = std::nan("");
    in.miner.pool.last_share_s = NOW_MS / 1000 - 30;
    json doc = rest::work_posture_document(in);
    EXPECT_EQ(doc["pool"]["url"], "stratum2+tcp://pool.example:3336");
    EXPECT_TRUE(doc["pool"]["difficulty"].is_null() || std::isnan(doc["pool"]["difficulty"].get<double>()));
    EXPECT_EQ(doc["pool"]["last_accepted_share_s"], 30);
    EXPECT_EQ(doc["sv2"]["available"], false);
    EXPECT_TRUE(doc["sv2"]["session"].is_null());

    in.miner.pool.last_share_s = NOW_MS / 1000 + 30;  // clock behind the share
    brovand_stratum::Sv2SessionStats session;
    session.cipher_suite = "ChaCha20-Poly1305";
    in.miner.pool.sv2_session = session;
    doc = rest::work_posture_document(in);
    EXPECT_EQ(doc["pool"]["last_accepted_share_s"], 0);
    EXPECT_EQ(doc["sv2"]["available"], true);
    EXPECT_EQ(doc["sv2"]["session"].size(), 12U);
    EXPECT_EQ(doc["sv2"]["session"]["cipher_suite"], "ChaCha20-Poly1305");
}

class WorkPostureRoute : public brovand_api::test::SessionFixture {};

TEST_F(WorkPostureRoute, ReadsTheFileAndTheSupervisorStatus) {
    auto get = [this] {
        return brovand_api::test::body_of(call(
            rest::work_posture,
            brovand_api::test::route_request(brovand_api::http::Method::Get, "/api/mining/work/posture")));
    };
    json b = get();
    EXPECT_EQ(b["job_declaration"]["enabled"], false);
    EXPECT_EQ(b["job_declaration"]["mode"], "coinbase_only");
    EXPECT_EQ(b["mode"], "standard");

    tmp.write("/data/brovand.toml", "[job_declaration]\nenabled = true\nmode = \"full_template\"\n");
    brovand_stratum::v2::jd::JdRuntimeStatus status;
    status.runtime_state = "partial_connection";
    status.configured = true;
    auto [tx, rx] = brovand_common::sync::watch::channel(status);
    state->jd_status_rx = rx;
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Home);
    b = get();
    EXPECT_EQ(b["job_declaration"]["enabled"], true);
    EXPECT_EQ(b["job_declaration"]["mode"], "full_template");
    EXPECT_EQ(b["job_declaration"]["runtime_state"], "partial_connection");
    EXPECT_TRUE(b["job_declaration"]["reason"].get<std::string>().starts_with("SV2 Job Declaration is configured"));
    EXPECT_EQ(b["mode"], "home");

    tmp.write("/data/brovand.toml", "[job_declaration\n");
    b = get();
    EXPECT_EQ(b["job_declaration"]["enabled"], false);
}

}  // namespace
