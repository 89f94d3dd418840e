// curl against the daemon's API on loopback, paths sent exactly as written
// (--path-as-is): the root notice, a CORS preflight, raw paths, 404 and 405,
// the empty solar verification history, and the silicon report.
#include "api_unit.hpp"

#include <brovand_autotuner/profile.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;

class E2eApiClients : public ::testing::Test {
protected:
    void SetUp() override {
        unit.start();
        ASSERT_TRUE(unit.serving()) << "the daemon's HTTP server did not answer GET /";
    }

    brovand_e2e::ApiUnit unit;
};

TEST_F(E2eApiClients, RootNoticeForGetAndHead) {
    const std::string notice =
        "brovand no longer serves the dashboard SPA on `/`.\n\n"
        "The dashboard is served by server.py from /usr/share/brovaos-dashboard/index.html on the platform's HTTP "
        "port (:80). brovand hosts `/api/*` only.\n\n"
        "Self-detection: GET /api/dashboard/version returns the on-disk SHA-256 + build timestamp so the React shell "
        "can detect drift.\n\n"
        "See projects/brovaos/brovand/brovand-api/src/dashboard for the W5.1 decoupling rationale.\n";
    const HttpAnswer get = curl(unit.port(), "/");
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get.body, notice);
    const HttpAnswer head = curl(unit.port(), "/", {"--head"});
    EXPECT_EQ(head.status, 404);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(E2eApiClients, PreflightIsAnsweredBeforeTheGuard) {
    const HttpAnswer pre = curl(unit.port(), "/api/config",
                                {"--request", "OPTIONS", "--header", "Origin: http://localhost:5173", "--header",
                                 "Access-Control-Request-Method: PUT"});
    EXPECT_EQ(pre.status, 200);
    EXPECT_TRUE(pre.body.empty());
    EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
    const std::string methods = pre.header("access-control-allow-methods").value_or("");
    for (const char* m : {"GET", "POST", "OPTIONS"}) EXPECT_NE(methods.find(m), std::string::npos) << methods;
    EXPECT_EQ(methods.find("PUT"), std::string::npos) << methods;
}

TEST_F(E2eApiClients, RawPathsNotFoundAndMethodNotAllowed) {
    struct Case {
        std::string target;
        std::vector<std::string> options;
        int status;
        std::string allow;
    };
    const std::vector<Case> cases{
        {"/static/../api/config", {}, 404, ""},
        {"/static/%2e%2e/api/config", {}, 404, ""},
        {"/static/./../api/config", {}, 404, ""},
        {"/api/status/", {}, 404, ""},
        {"/api/auth/status", {"--request", "PUT"}, 405, "GET,HEAD"},
        {"/api/auth/session", {}, 405, "POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpAnswer a = curl(unit.port(), c.target, c.options);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.body.empty()) << a.body;
        EXPECT_EQ(a.header("allow").value_or(""), c.allow);
    }
}

// The run without a solar policy serves an empty verification history.
TEST_F(E2eApiClients, VerificationHistoryStartsEmpty) {
    const HttpAnswer a = curl(unit.port(), "/api/solar/verification-history");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json");
    const nlohmann::json b = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(b["entries"], nlohmann::json::array());
    EXPECT_TRUE(b["generatedAtMs"].is_number_unsigned()) << a.body;
}

TEST_F(E2eApiClients, SiliconReportFollowsTheSavedProfiles) {
    const HttpAnswer none = curl(unit.port(), "/api/autotuner/silicon-report");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "{\"error\":\"no_profiles\",\"message\":\"No autotuner profiles found \u2014 run tuning first\"}");

    namespace profile = brovand_autotuner::profile;
    profile::TuningProfile p;
    p.chain_id = 6;
    p.chip_type = "BM1362";
    p.tuned_at = "1734567890";
    profile::ChipProfile chip;
    chip.max_stable_mhz = 525;
    chip.operating_mhz = 525;
    chip.nonces_counted = 4096;
    p.chips.push_back(chip);
    p.chip_count = 1;
    ASSERT_TRUE(profile::save_profile(unit.root().root(), p, "/data/brova").has_value());

    const HttpAnswer report = curl(unit.port(), "/api/autotuner/silicon-report");
    EXPECT_EQ(report.status, 200);
    EXPECT_EQ(report.header("content-type"), "application/json");
    EXPECT_TRUE(report.body.starts_with("{\"characterized\":true,")) << report.body;
    EXPECT_NE(report.body.find("\"best_chip_mhz\":525,"), std::string::npos) << report.body;
}

}  // namespace
