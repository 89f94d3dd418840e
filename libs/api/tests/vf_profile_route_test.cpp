// The operator's V/F profile document through the router: kept byte for
// byte in the API's data directory (not the autotuner's), refused whole
// when it is not a JSON object or the gates refuse.

#include "route_call_fixture.hpp"

#include <brovand_api/state.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class VfProfileRoute : public brovand_api::test::RouteCallFixture {
protected:
    VfProfileRoute() {
        grant_capabilities();
        state->operating_mode =
            std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Standard);
        state->autotuner_data_dir = "/data/tuner";
    }
};

TEST_F(VfProfileRoute, StoresTheBodyAsSentAndReturnsItUnchanged) {
    const auto none = get("/api/profile/download");
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("no_profile"), std::string::npos) << none.body;

    const std::string doc = "{ \"chains\": [ {\"freq\": 525} ],\n  \"a\": 1 }";
    const auto saved = post("/api/profile/upload", doc);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json::parse(saved.body), (json{{"bytes", doc.size()}, {"status", "saved"}}));
    EXPECT_EQ(tmp.read("/data/brova/vf_profile_active.json"), doc);
    EXPECT_FALSE(tmp.exists("/data/tuner/vf_profile_active.json"));
    const auto back = get("/api/profile/download");
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.content_type(), "application/json");
    EXPECT_EQ(back.body, doc);
}

TEST_F(VfProfileRoute, RefusalsLeaveTheStoredDocument) {
    ASSERT_EQ(post("/api/profile/upload", R"({"kept":true})").status, 200);
    struct Case {
        const char* body;
        const char* text;
    };
    for (const Case c : {Case{"", "empty body"}, Case{"{\"a\":", "invalid JSON: "}, Case{"[1]", "profile must be a JSON object"},
                         Case{"null", "profile must be a JSON object"}}) {
        SCOPED_TRACE(c.body);
        const auto r = post("/api/profile/upload", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    }
    state->operating_mode = std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Home);
    EXPECT_EQ(post("/api/profile/upload", R"({"home":true})").status, 403);
    EXPECT_EQ(tmp.read("/data/brova/vf_profile_active.json"), R"({"kept":true})");
}

}  // namespace
