/*
 * Builds the competitive readiness document and the SSH setup state from temporary root
 * directories and compares them with expected values. Each test hands the builder a root path and
 * a fetch time in milliseconds, so the time stamps are exact inputs rather than clock readings.
 * Only the SSH test plants files in its root; the others leave it empty. The later tests also hold
 * the document against itself, checking counts against array sizes and one build against another.
 */
#include <brovand_api/routes/catalogs/readiness.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace {

using brovand_api::rest::competitive_readiness_document;
using brovand_api::rest::setup_ssh_state;
using brovand_common::sim::TempRoot;
using nlohmann::json;

TEST(ApiReadiness, TimeStampsAreTheFetchTimeAndItsWholeSeconds) {
    struct Case {
        std::uint64_t ms;
        std::uint64_t s;
    };
    // Seconds are the milliseconds divided by 1000 and rounded down, so 999 gives 0 and 1999 gives
    // 1. The last row does not fit in 32 bits, so a narrower type on the way would change it.
    const Case cases[] = {{0, 0}, {999, 0}, {1999, 1}, {1'767'225'600'123, 1'767'225'600}};
    TempRoot root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        const json doc = competitive_readiness_document(root.root(), c.ms);
        EXPECT_EQ(doc.at("fetched_at_ms").get<std::uint64_t>(), c.ms);
        EXPECT_EQ(doc.at("generated_at_s").get<std::uint64_t>(), c.s);
    }
}

TEST(ApiReadiness, SshStateFollowsTheMarkerThenKeysThenTheAuthStore) {
    struct Case {
        const char* name;
        bool marker;
        std::optional<std::string> keys;
        bool auth;
        std::string_view state;
    };
    // Without the marker the state is "disabled" whatever else is present. With it, non-empty keys
    // win over the store, and an empty keys file counts as no keys, which leaves the decision to
    // the store.
    const Case cases[] = {
        {"nothing", false, std::nullopt, false, "disabled"},
        {"keys and store without the marker", false, "ssh-ed25519 AAAA", true, "disabled"},
        {"marker alone", true, std::nullopt, false, "disabled"},
        {"marker and keys", true, "ssh-ed25519 AAAA", false, "enabled-by-keys"},
        {"marker, keys and store", true, "ssh-ed25519 AAAA", true, "enabled-by-keys"},
        {"marker, empty keys and store", true, "", true, "enabled-by-wizard"},
        {"marker and store", true, std::nullopt, true, "enabled-by-wizard"},
        {"marker and empty keys", true, "", false, "disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row keeps one row's marker or keys from deciding the next row's
        // state.
        TempRoot root;
        root.mkdir("/data/brova");
        if (c.marker) root.write("/data/brova/.ssh-enabled", "");
        // An absent value leaves no file at all, while "" creates an empty one; the table covers
        // both.
        if (c.keys) root.write("/data/brova/authorized_keys", *c.keys);
        if (c.auth) root.write("/data/brova/auth.json", "{}");
        EXPECT_EQ(setup_ssh_state(root.root()), c.state);
        EXPECT_EQ(competitive_readiness_document(root.root(), 0).at("setup_ssh_state"), c.state);
    }
}

TEST(ApiReadiness, DocumentIsConsistentAndSortedByKey) {
    TempRoot root;
    const json doc = competitive_readiness_document(root.root(), 1'000);
    const std::string text = brovand_common::json::to_string(doc);

    // Every object's keys come out in byte order, whatever order they were built in.
    EXPECT_EQ(text.rfind(R"({"content_collected":false,"control_actions":false,"decentralization_gate":{)"
                         R"("activation_required":false,"docs_link":)",
                         0),
              0U);
    // These two look at the text because a parsed comparison treats 2.0 and 2 as equal. The
    // percentage must keep its decimal point and the duration must have none.
    EXPECT_NE(text.find(R"("default_percent":2.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("cycle_duration_s_default":3600,)"), std::string::npos);
    EXPECT_EQ(doc.at("schema"), "brovaos.competitive.readiness.v1");
    EXPECT_EQ(doc.at("read_only"), true);
    EXPECT_EQ(doc.at("limitations").size(), 4U);
    EXPECT_EQ(doc.at("promotion_allowed_only_when").size(), 4U);

    const json& features = doc.at("features");
    EXPECT_EQ(doc.at("feature_count").get<std::size_t>(), features.size());
    std::vector<std::string> ids;
    for (const auto& row : features) {
        SCOPED_TRACE(row.at("id").get<std::string>());
        ids.push_back(row.at("id"));
        EXPECT_EQ(row.at("recovery_link"), row.at("docs_link"));
        EXPECT_EQ(row.at("decentralization").at("source_basis"), json::array({row.at("source_basis")}));
        EXPECT_EQ(row.at("promotion_allowed"), false);
        EXPECT_FALSE(row.at("blockers").empty());
    }
    // Sorting applies to object keys, not to array elements, so the rows keep this order, and the
    // index 1 used below depends on it.
    EXPECT_EQ(ids, (std::vector<std::string>{"decentralization_gate", "s19jpro_139_native_mining",
                                             "donation_transparency", "watt_target_mining", "autotuning",
                                             "pool_failover", "home_safe_profiles", "stock_liveness_supervisor",
                                             "fleet_management"}));
    EXPECT_EQ(features.at(1).at("telemetry_source"), brovand_api::rest::PROJECT_REPOSITORY_URL);

    const json& matrix = doc.at("firmware_matrix");
    const json& rows = matrix.at("rows");
    EXPECT_EQ(matrix.at("row_count").get<std::size_t>(), rows.size());
    // Stops the test here on a wrong count, since the fixed indexes up to 7 below need all eight
    // rows.
    ASSERT_EQ(rows.size(), 8U);
    // Collects the flavors with a non-zero mask, so an additional one fails the comparison as
    // surely as a missing one.
    std::set<std::string> masked;
    for (const auto& row : rows) {
        const std::string mask = row.at("version_rolling_mask");
        if (mask == "0x1fffe000") {
            masked.insert(row.at("flavor"));
        } else {
            EXPECT_EQ(mask, "0x00000000");
        }
        EXPECT_EQ(row.at("stratum_v1"), "default");
        EXPECT_EQ(row.at("dev_fee_in_factory"), false);
    }
    EXPECT_EQ(masked, (std::set<std::string>{"braiins_os_zynq", "brova_os"}));
    EXPECT_EQ(rows.at(1).at("dev_fee_runtime_pct_low"), 1.5);
    EXPECT_EQ(rows.at(7).at("dev_fee_runtime_pct_high"), 5.0);
    EXPECT_EQ(rows.at(5).at("version_rolling"), "opt_in");
}

TEST(ApiReadiness, TwoFetchesDifferOnlyInTheirTimeStamps) {
    TempRoot root;
    json first = competitive_readiness_document(root.root(), 1'000);
    json second = competitive_readiness_document(root.root(), 2'500);
    // Shows that the times reach the document (1 and 2 in whole seconds). Without this, the
    // equality at the end would also hold for a builder that ignored its time argument.
    EXPECT_NE(first, second);
    for (json* doc : {&first, &second}) {
        doc->erase("fetched_at_ms");
        doc->erase("generated_at_s");
    }
    EXPECT_EQ(first, second);
}

}  // namespace
