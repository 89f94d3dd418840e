// The diagnostics routes of the daemon on loopback, read with curl as a
// monitoring system or an operator reads them: the Prometheus scrape checked
// by promtool, the log manifest, the catalogue views.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_api_types/prometheus.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_e2e::curl;

// The promtool scripts/deps unpacked; none when it is missing, and the
// checks that need it are skipped.
std::optional<std::string> promtool_path() {
    const char* promtool = std::getenv("BROVAND_PROMTOOL");
    if (promtool == nullptr || *promtool == '\0' || ::access(promtool, X_OK) != 0) return std::nullopt;
    return std::string(promtool);
}

// promtool's exit status and what it printed, fed `exposition` on stdin:
// 0 only when it parsed and no lint rule (units, counter names, help)
// found anything.
std::pair<int, std::string> promtool_check(const brovand_common::sim::TempRoot& scratch, const std::string& exposition) {
    const std::optional<std::string> promtool = promtool_path();
    if (!promtool) return {-1, "promtool is missing: run scripts/deps"};
    scratch.write("/metrics.txt", exposition);
    const std::string command =
        *promtool + " check metrics < " + scratch.path("/metrics.txt").string() + " 2>&1";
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
    if (!promtool_path()) GTEST_SKIP() << "promtool is missing: run scripts/deps";
    brovand_common::sim::TempRoot scratch;
    const auto [status, output] = promtool_check(scratch, scrape.body);
    EXPECT_EQ(status, 0) << output << "\n" << scrape.body;

    // Every family the renderer can write, live power, pool, integrations,
    // autotuner and supervisor included, passes as well.
    brovand_api_types::prometheus::PrometheusSnapshot every;
    every.version = "0.9.0";
    every.mode = "standard";
    every.hashrate_15m_ghs = 104000.0;
    every.hashrate_24h_ghs = 103000.0;
    every.power_live_available = true;
    every.power_watts = 1300.0;
    every.wall_watts = 1480.0;
    every.efficiency_jth = 30.1;
    every.btu_h = 5050.0;
    every.chains = {{0, 34000.0, 3, 114, 250, 13600, 65.5F}};
    every.fans = {{0, 4200, 60}};
    every.pool = "stratum+tcp://pool.example";
    every.worker = "rig1";
    every.pool_latency_ms = 42;
    every.mqtt_up = brovand_api_types::prometheus::IntegrationState::Up;
    every.webhook_up = brovand_api_types::prometheus::IntegrationState::Down;
    every.autotuner_percent_complete = 50.0;
    every.autotuner_active_chips = 3;
    every.autotuner_total_chips = 342;
    every.silicon_grades = brovand_api_types::prometheus::SiliconGrades{1, 2, 3, 4};
    every.thermal_supervisor_enabled = true;
    every.chip_imbalance_worst_celsius = 4.0;
    every.chip_imbalance_threshold_celsius = 8.0;
    const std::string rendered = brovand_api_types::prometheus::render(every);
    const auto [every_status, every_output] = promtool_check(scratch, rendered);
    EXPECT_EQ(every_status, 0) << every_output << "\n" << rendered;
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

// brovand-sim's S9 with its owner onboarded: every diagnostics read answers,
// a board-health snapshot round-trips, the scrape passes promtool.
TEST(E2eDiagnosticsRoutes, SimulatedS9WithCurl) {
    brovand_common::sim::TempRoot unit_root;
    brovand_common::sim::TempRoot logs;
    const std::uint16_t port = brovand_e2e::free_loopback_port();
    const std::string log = logs.path("/sim.log").string();
    std::optional<brovand_e2e::SimProcess> sim;
    sim.emplace(std::vector<std::string>{"--unit", "s9", "--seconds", "600", "--http-port", std::to_string(port),
                                         "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()), "--root",
                                         unit_root.root().base().string()},
                log);
    ASSERT_TRUE(sim->started());
    auto sim_log = [&logs] { return brovand_common::fs::read_to_string(logs.root(), "/sim.log").value_or("<no log>"); };
    ASSERT_EQ(curl(port, "/api/setup/status", {"--retry", "120", "--retry-delay", "1", "--retry-connrefused"}).status, 200)
        << sim_log();
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port);
    auto wizard = [&](std::string_view target, std::string body) {
        std::vector<std::string> o{"-X", "POST", "-H", origin};
        if (!body.empty()) o.insert(o.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        return curl(port, target, o);
    };
    ASSERT_EQ(wizard("/api/setup/step1-safety", "").status, 200);
    const brovand_e2e::HttpAnswer password = wizard("/api/setup/step3-password", R"({"password":"owner-password-1"})");
    ASSERT_EQ(password.status, 200) << password.body;
    const std::string token = nlohmann::json::parse(password.body, nullptr, false)["api_token"];
    const std::string bearer = "Authorization: Bearer " + token;
    const brovand_e2e::HttpAnswer pool = curl(
        port, "/api/setup/step5-pool",
        {"-X", "POST", "-H", origin, "-H", bearer, "-H", "Content-Type: application/json", "--data-binary",
         R"({"url":"stratum+tcp://pool.example:3333","worker":"bc1qoperator.rig-7","password":"x"})"});
    ASSERT_EQ(pool.status, 200) << pool.body;
    ASSERT_EQ(curl(port, "/api/setup/complete", {"-X", "POST", "-H", origin, "-H", bearer}).status, 200);

    for (const char* path : {"/api/diagnostics/troubleshoot/i2c-scan", "/api/diagnostics/troubleshoot/asic-comm",
                             "/api/diagnostics/troubleshoot/fpga", "/api/diagnostics/troubleshoot/psu",
                             "/api/diagnostics/troubleshoot/network", "/api/diagnostics/failure_modes",
                             "/api/diagnostics/shares/local_rejects", "/api/diagnostics/reports/recent",
                             "/api/diagnostics/logs/manifest", "/api/hardware/pic_info",
                             "/api/hardware/thermal/bm1368/chip_temps"}) {
        SCOPED_TRACE(path);
        const brovand_e2e::HttpAnswer a = curl(port, path, {"-H", bearer});
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.header("content-type"), "application/json");
    }

    const brovand_e2e::HttpAnswer started =
        curl(port, "/api/diagnostics/board-health/start",
             {"-X", "POST", "-H", bearer, "-H", "Content-Type: application/json", "--data-binary", "{}"});
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = nlohmann::json::parse(started.body, nullptr, false)["test_id"];
    const brovand_e2e::HttpAnswer status = curl(port, "/api/diagnostics/board-health/status?test_id=" + id, {"-H", bearer});
    EXPECT_EQ(nlohmann::json::parse(status.body, nullptr, false)["status"], "complete") << status.body;
    const brovand_e2e::HttpAnswer page = curl(port, "/api/diagnostics/board-health/report?test_id=" + id, {"-H", bearer});
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("Zelvane Board Health Snapshot"), std::string::npos);
    EXPECT_TRUE(unit_root.exists("/data/reports/" + id + ".json"));

    const brovand_e2e::HttpAnswer scrape = curl(port, "/metrics", {"-H", bearer});
    ASSERT_EQ(scrape.status, 200);
    if (promtool_path()) {
        brovand_common::sim::TempRoot scratch;
        const auto [code, output] = promtool_check(scratch, scrape.body);
        EXPECT_EQ(code, 0) << output << "\n" << scrape.body;
    }
    EXPECT_EQ(sim->stop(), 0) << sim_log();
}

}  // namespace
