#include <brovand_api/routes/pipeline/pipeline.hpp>
#include <brovand_api/router/router.hpp>
#include <brovand_common/json.hpp>

#include "document_checks.hpp"
#include "pipeline_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::http::Handler;
using brovand_api::http::Response;
using brovand_api_types::OperatingMode;

constexpr std::int64_t NOW = 1'767'225'601'999;

std::string golden(const std::string& name) { return brovand_api::test::golden_document("pipeline/" + name + ".json"); }

// Each fixed document: its golden file and the key both answers embed it under.
struct FixedDocument {
    const char* file;
    const char* key;
    nlohmann::json (*build)();
};

const FixedDocument FIXED_DOCUMENTS[] = {
    {"freshness_contract", "freshness_contract", rest::freshness_contract_document},
    {"freshness_classifier", "freshness_classifier", rest::freshness_classifier_document},
    {"publisher_design", "publisher_design", rest::publisher_design_document},
    {"snapshot_design", "snapshot_design", rest::snapshot_design_document},
    {"promotion_checklist", "publisher_promotion_checklist", rest::promotion_checklist_document},
    {"fleet_parser_notes", "fleet_parser_notes", rest::fleet_parser_notes_document},
};

TEST(PipelineDocuments, FixedDocumentsMatchTheirGoldenBytes) {
    for (const FixedDocument& d : FIXED_DOCUMENTS) {
        SCOPED_TRACE(d.file);
        const std::string first = brovand_common::json::to_string(d.build());
        EXPECT_EQ(first, golden(d.file));
        // Built afresh, the same bytes every time.
        EXPECT_EQ(brovand_common::json::to_string(d.build()), first);
    }
}

TEST(PipelineDocuments, ClassifierVerdicts) {
    struct Case {
        std::optional<std::uint64_t> last_update;
        std::uint64_t stale_after;
        rest::FreshnessClass verdict;
        const char* snapshot_status;
    };
    using enum rest::FreshnessClass;
    const Case cases[] = {
        {std::nullopt, 0, Invalid, "unavailable"},  // a zero window wins over a missing timestamp
        {std::nullopt, 5000, Unavailable, "unavailable"},
        {10000, 0, Invalid, "unavailable"},
        {5000, 5000, Live, "live"},
        {4999, 5000, Stale, "stale"},
        {0, 10000, Live, "live"},
        {10001, 5000, Invalid, "unavailable"},  // future, within the skew allowance
        {11000, 5000, Invalid, "unavailable"},
        {11001, 5000, FutureClockSkew, "unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_update ? std::to_string(*c.last_update) : "null");
        const rest::FreshnessClass v = rest::classify_freshness(c.last_update, 10000, c.stale_after, 1000);
        EXPECT_EQ(v, c.verdict);
        EXPECT_EQ(brovand_api_types::to_string(rest::snapshot_status_of(v)), c.snapshot_status);
    }
}

class PipelineDocumentRoutes : public brovand_api::test::PipelineFixture {
protected:
    Response schema() { return get(rest::get_mining_pipeline_snapshot_schema, "/api/mining/pipeline/snapshot/schema"); }
    Response manifest() { return get(rest::get_mining_pipeline_manifest, "/api/mining/pipeline/manifest"); }

    void install_live_receiver() {
        brovand_api_types::MiningPipelineSnapshot live = brovand_api_types::MiningPipelineSnapshot::disabled();
        live.publisher_enabled = true;
        live.publisher_last_update_ms = NOW;
        live.source = "mining_sync_bounded_publisher";
        auto [tx, rx] = brovand_common::sync::watch::channel(std::move(live));
        sender.emplace(std::move(tx));
        state->mining_pipeline_snapshot_rx.emplace(std::move(rx));
    }

    std::optional<brovand_common::sync::watch::Sender<brovand_api_types::MiningPipelineSnapshot>> sender;
};

TEST_F(PipelineDocumentRoutes, SchemaAndManifestMatchTheirGoldenBytes) {
    set_wall_ms(NOW);
    const Response s = schema();
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.content_type(), "application/json");
    EXPECT_EQ(s.body, golden("snapshot_schema"));
    const Response m = manifest();
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.content_type(), "application/json");
    EXPECT_EQ(m.body, golden("manifest_without_receiver"));
}

// A receiver changes the manifest's receiver members only: the snapshot
// contract stays the disabled default and nothing claims a live snapshot,
// even while the channel holds one. The schema answer ignores it.
TEST_F(PipelineDocumentRoutes, ReceiverChangesOnlyTheManifestsReceiverMembers) {
    set_wall_ms(NOW);
    install_live_receiver();
    EXPECT_EQ(schema().body, golden("snapshot_schema"));

    nlohmann::json expected = nlohmann::json::parse(golden("manifest_without_receiver"));
    expected["status"] = "publisher_enabled";
    expected["publisher_live"] = true;
    expected["publisher_gate"]["receiver_configured"] = true;
    expected["live_publisher"] = {
        {"available", true},
        {"enabled", true},
        {"reason",
         "A bounded watch receiver is configured. Current snapshot availability is reported by "
         "/api/mining/pipeline/snapshot."},
        {"snapshot_available", false},
        {"source", "receiver_present"},
    };
    EXPECT_EQ(nlohmann::json::parse(manifest().body), expected);
}

TEST_F(PipelineDocumentRoutes, EmbeddedDocumentsAreByteIdenticalInBothAnswers) {
    set_wall_ms(NOW);
    const std::string s = schema().body;
    const std::string m = manifest().body;
    for (const FixedDocument& d : FIXED_DOCUMENTS) {
        SCOPED_TRACE(d.key);
        const std::string member = "\"" + std::string(d.key) + "\":" + brovand_common::json::to_string(d.build());
        EXPECT_NE(s.find(member), std::string::npos);
        EXPECT_NE(m.find(member), std::string::npos);
    }
    const std::string contract = brovand_api_types::MiningPipelineSnapshot::disabled_at(NOW).to_json_value().dump();
    EXPECT_EQ(nlohmann::json::parse(s)["default_snapshot"].dump(), contract);
    EXPECT_EQ(nlohmann::json::parse(m)["snapshot_contract"].dump(), contract);
}

// The three request times: milliseconds, whole seconds with the remainder
// dropped, and the embedded snapshot's stamp; all 0 before the epoch.
TEST_F(PipelineDocumentRoutes, TimesFollowTheWallClock) {
    struct Case {
        std::int64_t wall_ms;
        std::uint64_t ms;
        std::uint64_t s;
    };
    for (const Case& c : {Case{1999, 1999, 1}, Case{1000, 1000, 1}, Case{999, 999, 0}, Case{-1, 0, 0},
                          Case{-86'400'000, 0, 0}}) {
        SCOPED_TRACE(c.wall_ms);
        set_wall_ms(c.wall_ms);
        const nlohmann::json s = nlohmann::json::parse(schema().body);
        EXPECT_EQ(s["fetched_at_ms"], c.ms);
        EXPECT_EQ(s["generated_at_s"], c.s);
        EXPECT_EQ(s["default_snapshot"]["generated_at_ms"], c.ms);
        const nlohmann::json m = nlohmann::json::parse(manifest().body);
        EXPECT_EQ(m["fetched_at_ms"], c.ms);
        EXPECT_EQ(m["generated_at_s"], c.s);
        EXPECT_EQ(m["snapshot_contract"]["generated_at_ms"], c.ms);
    }
}

TEST_F(PipelineDocumentRoutes, AnsweredInEveryOperatingMode) {
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(OperatingMode::Standard);
    for (OperatingMode mode : {OperatingMode::Home, OperatingMode::Standard, OperatingMode::Hacker}) {
        SCOPED_TRACE(static_cast<int>(mode));
        state->operating_mode->set(mode);
        EXPECT_EQ(schema().status, 200);
        EXPECT_EQ(manifest().status, 200);
        EXPECT_EQ(get(rest::get_mining_pipeline_snapshot, "/api/mining/pipeline/snapshot").status, 200);
    }
}

// Served through the full router, not its 501 placeholder.
TEST_F(PipelineDocumentRoutes, RouterServesTheThreeBindings) {
    const rest::Router router = rest::build_router();
    for (const char* path :
         {"/api/mining/pipeline/snapshot", "/api/mining/pipeline/snapshot/schema", "/api/mining/pipeline/manifest"}) {
        SCOPED_TRACE(path);
        brovand_api::http::Request request;
        request.method = brovand_api::http::Method::Get;
        request.method_text = "GET";
        request.path = path;
        auto match = router.match(request.method, request.path);
        auto done = brovand_common::sim::run_until(io, *clock, router.dispatch(std::move(match), std::move(request), state));
        ASSERT_TRUE(done && *done);
        EXPECT_EQ((**done).status, 200);
    }
}

}  // namespace
