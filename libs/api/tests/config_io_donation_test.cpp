#include <brovand_api/config/config_table.hpp>
#include <brovand_api/routes/config/donation_config.hpp>

#include "config_io_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

namespace rest = brovand_api::rest;
using brovand_api::test::body_of;
using nlohmann::json;

class DonationConfig : public brovand_api::test::ConfigIoFixture {};

TEST_F(DonationConfig, ViewFillsDefaultsAndMasksPasswords) {
    const json defaults = json::parse(R"({"cycle_duration_s":3600,"enabled":true,"fallback_enabled":true,
        "fallback_password":"<redacted>","fallback_pool_url":"stratum+tcp://public-pool.example:3333",
        "fallback_worker":"brovaos-donor","password":"<redacted>","percent":2.0,
        "pool_url":"stratum+tcp://donate.brovaos.example:3333","worker":"brovaos-donor"})");
    struct Case {
        const char* file;
        json changes;  // over the defaults
    };
    const std::vector<Case> cases{
        {"", json::object()},
        {"donation = 5\n", json::object()},
        {"[donation]\npercent = 3\n", {{"percent", 3.0}}},
        {"[donation]\npercent = \"3\"\n", json::object()},
        {"[donation]\npercent = inf\n", {{"percent", nullptr}}},
        {"[donation]\ncycle_duration_s = 90.9\n", {{"cycle_duration_s", 90}}},
        {"[donation]\ncycle_duration_s = nan\n", {{"cycle_duration_s", 0}}},
        {"[donation]\nenabled = \"no\"\nfallback_enabled = false\npassword = \"real\"\nworker = \"me\"\n",
         {{"fallback_enabled", false}, {"worker", "me"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto doc = rest::parse_config_text(c.file);
        ASSERT_TRUE(doc) << doc.error();
        json expected = defaults;
        expected.update(c.changes);
        EXPECT_EQ(rest::donation_config_view(*doc), expected);
    }

    // The route: the same view, and an unreadable file is no failure.
    write_config("[donation\n");
    const auto response = get(rest::get_donation_config, "/api/config/donation");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"config\":" + brovand_common::json::to_string(defaults) +
                                 ",\"restart_required\":false,\"status\":\"ok\"}");
}

TEST_F(DonationConfig, UpdateWrapsTheBodyAndMasksTheSavedSection) {
    json seen;
    rest::ConfigPatchFn patch = [&seen](const brovand_common::fs::Root&, std::string_view path,
                                        const json& p) -> std::expected<json, rest::RestError> {
        seen = p;
        EXPECT_EQ(path, "/data/brovand.toml");
        return json{{"donation", {{"enabled", false}, {"password", "p"}, {"fallback_password", ""},
                                  {"pool_api_key", "k"}, {"percent", 1.5}}},
                    {"pool", {{"password", "pool-secret"}}}};
    };
    const auto r = rest::update_donation_config_with(tmp.root(), json{{"enabled", false}}, patch);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(seen, (json{{"donation", {{"enabled", false}}}}));
    EXPECT_EQ(r.body,
              R"({"config":{"enabled":false,"fallback_password":"<redacted>","password":"<redacted>",)"
              R"("percent":1.5,"pool_api_key":"<redacted>"},"config_path":"/data/brovand.toml",)"
              R"("message":"Donation configuration updated. Restart required to apply.","restart_required":true,)"
              R"("status":"ok"})");

    // Not an object: refused before the patch service sees it.
    for (const json& body : {json::array({1, 2}), json("x"), json(nullptr)}) {
        SCOPED_TRACE(body.dump());
        seen = nullptr;
        const auto refused = rest::update_donation_config_with(tmp.root(), body, patch);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.body,
                  R"({"error":"Donation config update body must be a JSON object","code":"config_validation",)"
                  R"("suggestion":"Submit a JSON object containing only donation config fields."})");
        EXPECT_TRUE(seen.is_null());
    }

    // The service's refusals are answered as failed saves.
    rest::ConfigPatchFn full = [](const brovand_common::fs::Root&, std::string_view,
                                  const json&) -> std::expected<json, rest::RestError> {
        return std::unexpected(rest::RestError{rest::RestError::Storage{"Failed to write config: No space left on "
                                                                        "device (os error 28)",
                                                                        rest::StorageErrorKind::StorageFull}});
    };
    const auto failed = rest::update_donation_config_with(tmp.root(), json::object(), full);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(body_of(failed)["code"], "storage_full");
}

TEST_F(DonationConfig, RouteReadsTheBodyThenChecksTheCapability) {
    write_config("[donation]\npercent = 1\n");
    // Unresolved identity: the gate refuses and nothing is written.
    const auto refused = post(rest::update_donation_config, "/api/config/donation", R"({"percent":2})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body_of(refused)["kind"], "unknown-hardware");
    EXPECT_EQ(post(rest::update_donation_config, "/api/config/donation", "{").status, 400);
    auto no_type = brovand_api::test::route_request(brovand_api::http::Method::Post, "/api/config/donation");
    no_type.body = "{}";
    EXPECT_EQ(call(rest::update_donation_config, no_type).status, 415);
    EXPECT_EQ(config_text(), "[donation]\npercent = 1\n");
}

// Through the configuration patch service itself: the service must validate
// the merged document and keep the file owner-only.
TEST_F(DonationConfig, SavesThroughThePatchService) {
    grant_config_writes();
    write_config("[pool]\nurl = \"stratum+tcp://pool.example:3333\"\n");
    ASSERT_EQ(::chmod(tmp.path("/data/brovand.toml").c_str(), 0644), 0);
    brovand_api::test::ScopedUmask umask(022);
    const auto first = post(rest::update_donation_config, "/api/config/donation", R"({"enabled":false})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(body_of(first)["config"], (json{{"enabled", false}}));
    EXPECT_EQ(config_mode(), 0600U);
    EXPECT_EQ(body_of(get(rest::get_donation_config, "/api/config/donation"))["config"]["enabled"], false);

    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"percent":5.0})", 200, ""},
        {R"({"percent":5.01})", 400, "donation.percent (5.01) must be between 0.0 and 5.0"},
        {R"({"percent":-1})", 400, "donation.percent (-1) must be between 0.0 and 5.0"},
        {R"({"cycle_duration_s":86400})", 200, ""},
        {R"({"cycle_duration_s":59})", 400, "donation.cycle_duration_s (59) must be between 60 and 86400"},
        {R"({"worker":null})", 400, "null values are not supported in config updates"},
        {R"({"percent":"high","custom_key":"kept"})", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post(rest::update_donation_config, "/api/config/donation", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 400) {
            EXPECT_EQ(body_of(r)["error"], c.error);
        }
    }
    const json view = body_of(get(rest::get_donation_config, "/api/config/donation"))["config"];
    EXPECT_EQ(view["percent"], 2.0) << "a text percent is saved unchecked and shown as the default";
    EXPECT_EQ(view["cycle_duration_s"], 86400);
    EXPECT_NE(config_text().find("custom_key = \"kept\""), std::string::npos) << config_text();
}

}  // namespace
