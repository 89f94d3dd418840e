// curl against brovand-sim's restore-to-stock routes on an S9 (an exact beta
// anchor on a Zynq board, so "restore" is granted) with the real tar confined
// to the unit's root: the checks route, a preflight and a dry run of a staged
// stock archive, and the real run's gates up to its NAND backup, which the
// simulated unit's fake dd cannot fill.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::HttpAnswer;
using brovand_e2e::read_file;
using nlohmann::json;

// Drives one S9 unit from first boot through the wizard to restore-to-stock, with each stage
// supplying what the next one needs. The password step's reply gives the bearer token, the system
// info document gives the serial that has to be typed, and both go into each restore request.
// Requests then climb the gates in order: preflight, dry run, a confirmed run lacking one
// acknowledgement, and a fully acknowledged run. The serial is looked up depth first through
// nested objects but not arrays, and a `miner_serial` that is not a string does not end the
// search.
std::optional<std::string> find_serial(const json& v) {
    if (v.is_object()) {
        for (const auto& [k, x] : v.items()) {
            if (k == "miner_serial" && x.is_string()) return x.get<std::string>();
            if (auto s = find_serial(x)) return s;
        }
    }
    return std::nullopt;
}

TEST(E2eApiRestore, CurlPreflightDryRunAndRealRunGates) {
    TempRoot unit_root;
    // The identity files and the staged archive are written before the process starts, so they are
    // already in the tree that `--root` hands it.
    unit_root.write("/proc/cpuinfo", "Hardware : Xilinx Zynq Platform\n");
    unit_root.write("/proc/device-tree/model", "Antminer-S9");
    unit_root.write("/sys/class/net/eth0/address", "02:00:00:00:43:43\n");
    // Type '5' is tar's directory entry; the second entry is an ordinary file inside that
    // directory.
    unit_root.write("/tmp/brovaos-upgrade/u1/stock.tar",
                    brovand_common::sim::build_tar({{.name = "etc/", .type = '5'},
                                                    {.name = "etc/version", .content = "stock 2017\n"}}));

    const std::uint16_t http = brovand_e2e::free_loopback_port();
    const std::string log = unit_root.path("/sim.log").string();
    brovand_e2e::SimProcess sim({"--unit", "s9", "--seconds", "300", "--http-port", std::to_string(http),
                                 "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()), "--root",
                                 unit_root.root().base().string(), "--real-program", "tar"},
                                log);
    ASSERT_TRUE(sim.started());
    // curl does not count a refused connection as worth retrying unless told to, hence
    // `--retry-connrefused`. With 180 retries one second apart, startup has about three minutes.
    ASSERT_EQ(brovand_e2e::curl(http, "/api/auth/status", {"--retry", "180", "--retry-connrefused", "--retry-delay", "1"})
                  .status,
              200)
        << read_file(log);

    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
    EXPECT_EQ(brovand_e2e::curl(http, "/api/setup/step1-safety", {"-X", "POST", "-H", origin}).status, 200);
    const HttpAnswer password =
        brovand_e2e::curl(http, "/api/setup/step3-password",
                          {"-X", "POST", "-H", origin, "-H", "Content-Type: application/json", "--data-binary",
                           R"({"password":"restore-owner-password"})"});
    ASSERT_EQ(password.status, 200) << password.body;
    const std::string bearer = "Authorization: Bearer " + json::parse(password.body)["api_token"].get<std::string>();
    // An empty `data` leaves out both the content type and the body, which is how the wizard's
    // last step is posted.
    auto post = [&](std::string path, std::string data) {
        std::vector<std::string> options{"-X", "POST", "-H", origin, "-H", bearer};
        if (!data.empty()) options.insert(options.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
        return brovand_e2e::curl(http, path, options);
    };
    // Step 2 comes after step 3 because `post` sends the bearer token, and that exists only once
    // the password step has answered.
    EXPECT_EQ(post("/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})").status, 200);
    EXPECT_EQ(post("/api/setup/step4-mode", R"({"mode":"standard"})").status, 200);
    EXPECT_EQ(post("/api/setup/step5-pool", R"({"url":"stratum+tcp://127.0.0.1:9","worker":"s9.rig","password":"x"})")
                  .status,
              200);
    EXPECT_EQ(post("/api/setup/complete", {}).status, 200);

    const HttpAnswer checks = brovand_e2e::curl(http, "/api/system/restore-to-stock/preflight-checks", {"-H", bearer});
    ASSERT_EQ(checks.status, 200) << checks.body;
    const json c = json::parse(checks.body);
    EXPECT_EQ(c["platform_signature"], "zynq-am1-bm1387");
    EXPECT_EQ(c["platform_verified_revertable"], true);
    EXPECT_EQ(c["tar_path"], "/usr/bin/tar");
    EXPECT_EQ(c["all_present"], false);  // no revert script, no flash tools on the simulated unit

    // Parsing without exceptions turns a malformed answer into a discarded value, which is no
    // object, so `find_serial` returns nothing and the assertion below reports it.
    const std::optional<std::string> serial =
        find_serial(json::parse(brovand_e2e::curl(http, "/api/system/info", {"-H", bearer}).body, nullptr, false));
    ASSERT_TRUE(serial.has_value());
    // `extra` is spliced in just before the closing brace, so it must be empty or begin with a
    // comma: `,"confirm":false` becomes the fifth field. `serial` is dereferenced here, which is
    // why its presence is asserted first.
    auto body = [&](std::string extra) {
        return R"({"stock_firmware_staged_path":"/tmp/brovaos-upgrade/u1/stock.tar","operator_serial_typed":")" +
               *serial + R"(","acknowledge_breaker_warning":true,"confirm_string_typed":"RESTORE TO STOCK")" + extra + "}";
    };
    const HttpAnswer preflight = post("/api/system/restore-to-stock/preflight", body(""));
    ASSERT_EQ(preflight.status, 200) << preflight.body << read_file(log);
    const json p = json::parse(preflight.body);
    EXPECT_EQ(p["status"], "preflight_ok");
    ASSERT_EQ(p["safety_findings"].size(), 2u) << preflight.body;
    EXPECT_EQ(p["safety_findings"][0]["id"], "BROVA-INFO-000");
    EXPECT_EQ(p["safety_findings"][1]["id"], "BROVA-2026-020");

    // Same body as the preflight plus `confirm` set to false, so the answer stops at a dry run.
    const HttpAnswer dry = post("/api/system/restore-to-stock", body(R"(,"confirm":false)"));
    ASSERT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(json::parse(dry.body)["status"], "dry_run");

    // Confirming is not enough: with `acknowledge_high_findings` absent, the request is turned
    // down before any backup is tried.
    EXPECT_EQ(json::parse(post("/api/system/restore-to-stock", body(R"(,"confirm":true)")).body)["status"],
              "rejected_high_findings_require_acknowledgement");
    // With both flags set the request passes that gate and fails at the backup, and the status
    // route read afterwards still reports that outcome.
    const HttpAnswer real = post("/api/system/restore-to-stock", body(R"(,"confirm":true,"acknowledge_high_findings":true)"));
    EXPECT_EQ(real.status, 500) << real.body;
    EXPECT_EQ(json::parse(real.body)["status"], "rejected_nand_backup_failed_no_backup_created") << real.body;
    const json status = json::parse(brovand_e2e::curl(http, "/api/system/restore-to-stock/status", {"-H", bearer}).body);
    EXPECT_EQ(status["state"], "nand_backup_failed");
    // A zero exit shows that the failed restore did not bring the daemon down.
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
}

}  // namespace
