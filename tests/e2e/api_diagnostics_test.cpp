// The diagnostics routes of the daemon on loopback, read with curl as a
// monitoring system or an operator reads them: the Prometheus scrape checked
// by promtool, the log manifest, the catalogue views.
#include "api_unit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using brovand_e2e::curl;

// promtool's exit status and what it printed, fed `exposition` on stdin.
std::pair<int, std::string> promtool_check(const brovand_common::sim::TempRoot& scratch, const std::string& exposition) {
    const char* promtool = std::getenv("BROVAND_PROMTOOL");
    if (promtool == nullptr || *promtool == '\0') return {-1, "promtool is missing: run scripts/deps"};
    scratch.write("/metrics.txt", exposition);
    const std::string command =
        std::string(promtool) + " check metrics < " + scratch.path("/metrics.txt").string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(E2eDiagnosticsRoutes, MetricsScrapePassesPromtool) {
    brovand_e2e::ApiUnit unit("metrics_require_auth = false\n");
    unit.start();
    ASSERT_TRUE(unit.serving());
    const brovand_e2e::HttpAnswer scrape = curl(unit.port(), "/metrics");
    ASSERT_EQ(scrape.status, 200) << scrape.body;
    EXPECT_EQ(scrape.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(scrape.body.find("# TYPE brovand_chain_errors_total counter\n"), std::string::npos);
    // Lint findings only (exit 3, such as the unit-less brovand_btu_h), never
    // a parse error (exit 1).
    brovand_common::sim::TempRoot scratch;
    const auto [status, output] = promtool_check(scratch, scrape.body);
    EXPECT_TRUE(status == 0 || status == 3) << status << "\n" << output << "\n" << scrape.body;
    EXPECT_EQ(output.find("error while linting"), std::string::npos) << output;
}

TEST(E2eDiagnosticsRoutes, FirstBootReadsOnlyTheLogManifest) {
    brovand_e2e::ApiUnit unit;
    unit.root().write("/tmp/brovand.log", "line\n");
    unit.start();
    ASSERT_TRUE(unit.serving());
    const brovand_e2e::HttpAnswer manifest = curl(unit.port(), "/api/diagnostics/logs/manifest");
    ASSERT_EQ(manifest.status, 200) << manifest.body;
    const nlohmann::json body = nlohmann::json::parse(manifest.body, nullptr, false);
    EXPECT_EQ(body["content_collected"], false);
    EXPECT_EQ(body["sources"][0]["exists"], true);
    EXPECT_EQ(curl(unit.port(), "/api/diagnostics/failure_modes").status, 403);
    // The scrape asks for credentials by default.
    EXPECT_NE(curl(unit.port(), "/metrics").status, 200);
}

}  // namespace
