// curl -F against brovand-sim's firmware upgrade route on an S9 (an exact
// beta anchor on a Zynq board, so flash-ota is granted): a signed package is
// staged and tested by "sysupgrade --test", then flashed by "sysupgrade -f"
// two seconds after the apply; refusals for a foreign archive, a stock
// archive and a path outside the staging area.
#include "api_unit.hpp"
#include "sim_process.hpp"

#include <brovand_common/sim/ota_bundle.hpp>
#include <brovand_common/sim/temp_root.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_e2e::HttpAnswer;
using brovand_e2e::read_file;
using brovand_e2e::wait_for_text;
using nlohmann::json;

TEST(E2eApiUpgrade, CurlUploadIsVerifiedTestedAndFlashedOnce) {
    TempRoot unit_root;
    TempRoot files;
    const brovand_common::sim::TestSigningKey key;
    unit_root.write("/etc/brovaos/release_ed25519.pub", key.public_pem());
    files.write("/fw.bin", brovand_common::sim::bundle_tar("sysupgrade-s9", brovand_common::sim::signed_members(key)));
    files.write("/stock.bin", std::string("\x1f\x8b\x08\x00stock", 9));
    unit_root.write("/tmp/outside.tar", "x");

    const std::uint16_t http = brovand_e2e::free_loopback_port();
    const std::string log = files.path("/sim.log").string();
    brovand_e2e::SimProcess sim({"--unit", "s9", "--seconds", "300", "--http-port", std::to_string(http),
                                 "--cgminer-port", std::to_string(brovand_e2e::free_loopback_port()), "--root",
                                 unit_root.root().base().string(), "--tool", "sysupgrade"},
                                log);
    ASSERT_TRUE(sim.started());
    const HttpAnswer up = brovand_e2e::curl(http, "/api/auth/status",
                                            {"--retry", "180", "--retry-connrefused", "--retry-delay", "1"});
    ASSERT_EQ(up.status, 200) << read_file(log);

    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(http);
    EXPECT_EQ(brovand_e2e::curl(http, "/api/setup/step1-safety", {"-X", "POST", "-H", origin}).status, 200);
    const HttpAnswer password =
        brovand_e2e::curl(http, "/api/setup/step3-password",
                          {"-X", "POST", "-H", origin, "-H", "Content-Type: application/json", "--data-binary",
                           R"({"password":"upgrade-owner-password"})"});
    ASSERT_EQ(password.status, 200) << password.body;
    const std::string bearer = "Authorization: Bearer " + json::parse(password.body)["api_token"].get<std::string>();
    // Operational writes wait for the finished wizard.
    auto step = [&](std::string path, std::string data) {
        std::vector<std::string> options{"-X", "POST", "-H", origin, "-H", bearer};
        if (!data.empty()) options.insert(options.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
        return brovand_e2e::curl(http, path, options).status;
    };
    EXPECT_EQ(step("/api/setup/step2-circuit", R"({"source":"grid","voltage":240,"amperage":30})"), 200);
    EXPECT_EQ(step("/api/setup/step4-mode", R"({"mode":"standard"})"), 200);
    EXPECT_EQ(step("/api/setup/step5-pool", R"({"url":"stratum+tcp://127.0.0.1:9","worker":"s9.rig","password":"x"})"),
              200);
    EXPECT_EQ(step("/api/setup/complete", {}), 200);
    auto upload = [&](std::string path, std::vector<std::string> fields) {
        std::vector<std::string> options{"-H", bearer, "-H", "Expect:"};
        for (std::string& f : fields) options.insert(options.end(), {"-F", std::move(f)});
        return brovand_e2e::curl(http, path, options);
    };

    // Staged under its last name component and tested, not flashed.
    const HttpAnswer staged = upload("/api/system/upgrade", {"package=@" + files.path("/fw.bin").string() +
                                                             ";filename=../../etc/x.tar"});
    ASSERT_EQ(staged.status, 200) << staged.body << read_file(log);
    const json body = json::parse(staged.body);
    const std::string staged_path = body["staged_path"];
    EXPECT_TRUE(staged_path.starts_with("/tmp/brovaos-upgrade/")) << staged_path;
    EXPECT_TRUE(staged_path.ends_with("/x.tar")) << staged_path;
    EXPECT_EQ(body["validation_only"], true);
    const std::string real = unit_root.path(staged_path).string();
    EXPECT_TRUE(wait_for_text(log, "sim: ran sysupgrade --test " + real, 1, std::chrono::seconds(10))) << read_file(log);

    // Named again with apply: scheduled, and flashed by the background task.
    const HttpAnswer applied = upload("/api/v1/firmware/update", {"staged_path=" + staged_path, "apply=1"});
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(json::parse(applied.body)["update_started"], true);
    EXPECT_EQ(json::parse(applied.body)["reused_staged_path"], true);
    EXPECT_TRUE(wait_for_text(log, "sim: ran sysupgrade -f " + real, 1, std::chrono::seconds(30))) << read_file(log);

    struct Refusal {
        std::vector<std::string> fields;
        int status;
        std::string message_start;
    };
    const std::vector<Refusal> refusals = {
        {{"package=@" + files.path("/fw.bin").string() + ";filename=image.zip"}, 400, "Only sysupgrade packages"},
        {{"staged_path=/tmp/brovaos-upgrade/../outside.tar"}, 400,
         "Refusing to use a package outside the browser update staging area"},
        {{}, 400, "Upload a firmware package or provide a previously staged package path"},
    };
    for (const Refusal& r : refusals) {
        const HttpAnswer a = upload("/api/system/upgrade", r.fields.empty() ? std::vector<std::string>{"apply=1"} : r.fields);
        EXPECT_EQ(a.status, r.status) << a.body;
        // The API's error shape carries the route's message as "error".
        const json answer = json::parse(a.body, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.value("error", "").starts_with(r.message_start)) << a.body;
    }
    // gzip content under a ".tar" name is a stock archive: parked only.
    const HttpAnswer stock = upload("/api/v1/system/upgrade", {"package=@" + files.path("/stock.bin").string() +
                                                                ";filename=stock.tar", "apply=1"});
    ASSERT_EQ(stock.status, 200) << stock.body;
    EXPECT_EQ(json::parse(stock.body)["shape"], "stock_bitmain");
    // The reused package was tested again before its flash; nothing else ran.
    EXPECT_EQ(brovand_e2e::occurrences(read_file(log), "sim: ran sysupgrade --test " + real), 2U) << read_file(log);
    EXPECT_EQ(brovand_e2e::occurrences(read_file(log), "sim: ran sysupgrade"), 3U) << read_file(log);
    EXPECT_EQ(sim.stop(), 0) << read_file(log);
}

}  // namespace
