// GET /api/status from the daemon on loopback, read with curl before
// onboarding (the status read stays open at first boot).
#include "api_unit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using brovand_e2e::curl;
using brovand_e2e::HttpAnswer;

TEST(E2eApiStatus, StatusAnswersOnLoopbackWithoutCredentialsInUrls) {
    brovand_e2e::ApiUnit unit("[donation]\nenabled = false\npool_url = \"stratum+tcp://u:p@d.example:3333\"\n");
    unit.start();
    ASSERT_TRUE(unit.serving()) << "the daemon's HTTP server did not answer GET /";

    const HttpAnswer status = curl(unit.port(), "/api/status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.header("content-type"), "application/json");
    const nlohmann::json s = nlohmann::json::parse(status.body, nullptr, false);
    ASSERT_TRUE(s.is_object()) << status.body;
    EXPECT_TRUE(s.at("chains").is_array());
    EXPECT_EQ(s.at("donation").at("pool_url"), "stratum+tcp://d.example:3333");
    EXPECT_EQ(status.body.find("u:p@"), std::string::npos);
    EXPECT_TRUE(s.at("power").contains("source_detail"));
}

}  // namespace
