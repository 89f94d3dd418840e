// The read-only views of published runtime records: chip health, the boot
// timeline and phase, and the Stratum V2 session.

#include <brovand_api/routes/system/boot_phase.hpp>
#include <brovand_api_types/boot_timeline.hpp>
#include <brovand_autotuner/telemetry/records.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

namespace bt = brovand_api_types;
namespace at = brovand_autotuner;

class SimApiRuntimeViews : public brovand_api::test::RouteCallFixture {
protected:
    void publish_chips(at::telemetry::ChipHealthSnapshot snapshot) {
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(snapshot));
        chips_tx.emplace(std::move(tx));
        state->chip_health.emplace(std::move(rx));
    }
    void publish_miner(brovand_api::MinerState miner) {
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(miner));
        miner_tx.emplace(std::move(tx));
        state->runtime_rx = std::move(rx);
    }

    std::optional<brovand_common::sync::watch::Sender<at::telemetry::ChipHealthSnapshot>> chips_tx;
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> miner_tx;
};

TEST_F(SimApiRuntimeViews, ChipHealthAnswersThePublishedSnapshotOnly) {
    const std::string none = R"({"available":false,"total_chips":0,"last_update_s":0,"chips":[]})";
    EXPECT_EQ(get("/api/chips/health").body, none);
    publish_chips({});
    EXPECT_EQ(get("/api/chips/health").body, none);

    at::chip_health::ChipHealth dead;
    dead.chain_id = 1;
    dead.chip_index = 62;
    dead.status = at::chip_health::ChipHealthStatus::Dead;
    dead.health_score = 0.0;
    dead.error_rate_pct = std::nan("");
    dead.hashrate_ratio = 0.25;
    dead.freq_mhz = 525;
    publish_chips({.updated_at_unix_s = 1700, .chips = {dead}});
    const auto r = get("/api/chips/health");
    EXPECT_EQ(r.content_type(), "application/json");
    EXPECT_EQ(r.body,
              R"({"available":true,"total_chips":1,"last_update_s":1700,"chips":[{"chain_id":1,"chip_index":62,)"
              R"("hashrate_ratio":0.25,"error_rate_pct":null,"health_score":0.0,"freq_mhz":525,"status":"Dead"}]})");
    publish_chips({.updated_at_unix_s = 1800, .chips = {}});
    EXPECT_EQ(get("/api/chips/health").body, R"({"available":true,"total_chips":0,"last_update_s":1800,"chips":[]})");
}

TEST_F(SimApiRuntimeViews, BootTimelineNeedsTheExposureFlagThePhaseNeedsAStartTime) {
    auto timeline = get("/api/boot/timeline");
    EXPECT_EQ(timeline.status, 404);
    EXPECT_NE(timeline.body.find("boot timeline not exposed"), std::string::npos);
    auto phase = get("/api/boot/phase");
    EXPECT_EQ(phase.status, 404);
    EXPECT_EQ(phase.body, "");
    state->settings.expose_boot_timeline = true;
    EXPECT_EQ(get("/api/boot/timeline").body, R"({"entries":[]})");
    // The routes read the state's timeline as its recorder leaves it.
    {
        const std::lock_guard lock(state->boot_timeline->entries_mutex);
        state->boot_timeline->entries.push_back({bt::GenericBootState::Mining, 5, std::nullopt});
    }
    {
        const std::lock_guard lock(state->boot_timeline->started_mutex);
        state->boot_timeline->current_started_at_unix_ms = 5;
    }
    EXPECT_EQ(get("/api/boot/timeline").body,
              R"({"entries":[{"phase":{"kind":"generic","phase":"mining"},"started_at_unix_ms":5,"ended_at_unix_ms":null}]})");
    EXPECT_EQ(get("/api/boot/phase").body,
              R"({"phase":{"kind":"generic","phase":"booting"},"started_at_unix_ms":5,"is_live":true})");

    namespace bp = brovand_api::routes::boot_phase;
    bt::BootTimeline recorded;
    recorded.entries = {
        {bt::GenericBootState::Starting, 10, 20},
        {bt::HybridModeNoApi{}, 20, std::nullopt},
    };
    EXPECT_EQ(bp::boot_timeline_response(recorded, false).status, 404);
    EXPECT_EQ(bp::boot_timeline_response(recorded, true).body,
              R"({"entries":[{"phase":{"kind":"generic","phase":"starting"},"started_at_unix_ms":10,)"
              R"("ended_at_unix_ms":20},{"phase":{"kind":"hybrid_mode_no_api"},"started_at_unix_ms":20,)"
              R"("ended_at_unix_ms":null}]})");
    recorded.current = bt::Cv1835BootStep::MiscCtrlTripleWrite;
    EXPECT_EQ(bp::boot_phase_response(recorded).status, 404);
    recorded.current_started_at_unix_ms = 1234;
    EXPECT_EQ(bp::boot_phase_response(recorded).body,
              R"({"phase":{"kind":"cv1835","phase":"boot_misc_ctrl_triple_write"},"started_at_unix_ms":1234,)"
              R"("is_live":true})");
}

TEST_F(SimApiRuntimeViews, Sv2ViewsWithoutASessionSayOnlyThatAndWithOneTheirOwnMembers) {
    for (const char* path : {"/api/pool/sv2/status", "/api/pool/sv2/handshake", "/api/pool/sv2/messages"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).body, R"({"connected":false,"protocol":"sv1"})");
    }
    brovand_api::MinerState miner;
    miner.pool.protocol = "sv1";
    miner.pool.encrypted = true;
    miner.pool.sv2_session = brovand_api::Sv2SessionInfo{.cipher_suite = "ChaChaPoly",
                                                         .handshake_latency_ms = 12,
                                                         .pool_pubkey_fingerprint = "ab:cd",
                                                         .certificate_valid_from = 1,
                                                         .certificate_not_after = 2,
                                                         .channel_id = std::nullopt,
                                                         .noise_nonce_tx = 3,
                                                         .noise_nonce_rx = 4,
                                                         .bytes_encrypted = 5,
                                                         .bytes_decrypted = 6,
                                                         .messages_sent = 7,
                                                         .messages_received = 8};
    miner.pool.last_custom_job = brovand_api::CustomJobRecord{.status = "accepted", .job_id = 9};
    publish_miner(miner);
    EXPECT_EQ(get("/api/pool/sv2/status").body,
              R"({"connected":true,"custom_job":{"channel_id":null,"job_id":9,"last_error":null,"request_id":null,)"
              R"("status":"accepted","template_id":null,"updated_at_s":null},"encrypted":true,"protocol":"sv2",)"
              R"("session":{"bytes_decrypted":6,"bytes_encrypted":5,"channel_id":null,"cipher_suite":"ChaChaPoly",)"
              R"("messages_received":8,"messages_sent":7,"noise_nonce_rx":4,"noise_nonce_tx":3}})");
    EXPECT_EQ(get("/api/pool/sv2/handshake").body,
              R"({"connected":true,"handshake":{"certificate_not_after":2,"certificate_valid_from":1,)"
              R"("cipher_suite":"ChaChaPoly","latency_ms":12,"pool_pubkey_fingerprint":"ab:cd"},"protocol":"sv2"})");
    EXPECT_EQ(get("/api/pool/sv2/messages").body,
              R"({"connected":true,"history":[],"messages":{"bytes_decrypted":6,"bytes_encrypted":5,"received":8,)"
              R"("sent":7},"protocol":"sv2"})");
}

}  // namespace
