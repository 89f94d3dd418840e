#include <brovand_api/flash_guard.hpp>
#include <brovand_api/routes/restore/restore_to_stock.hpp>
#include <brovand_common/sim/env_override.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/ota_bundle.hpp>

#include "session_fixture.hpp"
#include "route_call_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

namespace rts = brovand_api::routes::restore_to_stock;
using brovand_api::test::body_of;
using brovand_common::sim::FakeCommandRunner;
using brovand_common::sim::PipedScript;
using namespace std::chrono_literals;

constexpr std::string_view STAGED = "/tmp/brovaos-upgrade/u1/stock.tar.gz";
constexpr std::string_view SERIAL = "SN1234567890";
const std::string UBINFO =
    "Volume ID:   0 (on ubi0)\nSize:        25 LEBs (3174400 bytes, 3.0 MiB)\nName:        kernel\n"
    "Volume ID:   1 (on ubi0)\nName:        rootfs\nSize:        166 LEBs\n"
    "Volume ID:   2 (on ubi0)\nSize:        525 LEBs\nName:  rootfs_data  \n";

// A verified S9 with everything a restore needs, under a temporary root:
// every child process is the fake runner's.
class RestoreRequest : public brovand_api::test::RouteCallFixture {
protected:
    RestoreRequest() {
        grant_capabilities();
        auto info = *state->hardware_info->get();
        info.miner_serial = std::string(SERIAL);
        state->hardware_info->set(info);
        state->runner = runner;
        state->background_tasks = std::make_shared<brovand_common::runtime::TaskScope>(io.get_executor());
        state->restore_to_stock->free_space = [](const brovand_common::fs::Root&, std::string_view) {
            return std::expected<std::uint64_t, std::string>(1ULL << 30);
        };
        tmp.write("/proc/cpuinfo", "Hardware : Xilinx Zynq Platform\n");
        tmp.write("/proc/device-tree/model", "Antminer-S9");
        tmp.write("/proc/mtd", "dev: size erasesize name\n");
        tmp.write(STAGED, "stock image bytes");
        tmp.write("/usr/bin/setsid", "x");
        tmp.write("/usr/sbin/revert_to_stock_s9.sh", "#!/bin/sh\n");
        ::chmod(tmp.path("/usr/sbin/revert_to_stock_s9.sh").c_str(), 0755);
        ::chmod(tmp.path("/usr/sbin").c_str(), 0755);
        tmp.write("/usr/sbin/fw_setenv", "fw");
        tmp.mkdir("/data");
        // dd writes a UBI image of whatever it is asked for.
        runner->on_run([this](const brovand_common::process::Command& c) {
            if (c.program != "dd") return;
            const std::string of = c.args[1].substr(3);
            std::filesystem::create_directories(std::filesystem::path(of).parent_path());
            FILE* f = std::fopen(of.c_str(), "wb");
            std::fputs(dd_bytes.c_str(), f);
            std::fclose(f);
        });
        runner->push_output("fw_printenv", 0, "b\n");
        runner->push_output("ubinfo", 0, UBINFO);
    }
    ~RestoreRequest() override {
        state->background_tasks->cancel();
        (void)brovand_common::sim::run_until(io, *clock, state->background_tasks->join_all());
    }

    std::string body(bool confirm, std::string extra = {}) {
        return R"({"stock_firmware_staged_path":")" + std::string(STAGED) + R"(","operator_serial_typed":")" +
               std::string(SERIAL) + R"(","acknowledge_breaker_warning":true,"confirm_string_typed":"RESTORE TO STOCK",)" +
               R"("confirm":)" + (confirm ? "true" : "false") + extra + "}";
    }
    brovand_api::http::Response restore(bool confirm, std::string extra = {}) {
        runner->push_piped("tar", listing);
        return post("/api/system/restore-to-stock", body(confirm, std::move(extra)));
    }
    // Runs the unit on until the flash writer has recorded its outcome.
    rts::RestoreStatus until_writer_done() {
        auto wait = [](std::shared_ptr<brovand_api::AppState> s,
                       std::shared_ptr<brovand_common::sim::TestClock> c) -> brovand_common::runtime::Task<void> {
            while (true) {
                const std::string st = s->restore_to_stock->read_status().state;
                if (st == "flash_succeeded" || st == "flash_failed") co_return;
                co_await c->sleep(1s);
            }
        };
        auto done = brovand_common::sim::run_until(io, *clock, wait(state, clock));
        EXPECT_TRUE(done && *done);
        return state->restore_to_stock->read_status();
    }
    std::vector<std::string> programs() const {
        std::vector<std::string> out;
        for (const auto& c : runner->calls()) out.push_back(c.program);
        return out;
    }
    std::size_t call_of(std::string_view program) const {
        const auto calls = runner->calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].program == program) return i;
        }
        return calls.size();
    }

    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    PipedScript listing = PipedScript{}.out("-rw-r--r-- root/root 17 2024-01-01 12:00 etc/version\n");
    std::string dd_bytes = "UBI#image";
    brovand_common::sim::EnvOverride tmpdir{"TMPDIR", "/tmp"};
};

TEST_F(RestoreRequest, DryRunRecordsAndAnswers) {
    const auto r = restore(false);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto b = body_of(r);
    EXPECT_EQ(b["status"], "dry_run");
    EXPECT_EQ(b["dry_run"], true);
    EXPECT_EQ(b["reboot_at_ms"], rts::now_ms(*state) + 30'000);
    EXPECT_EQ(b["slot_plan"], nlohmann::json({{"active_slot", "b"}, {"inactive_slot", "a"}, {"inactive_mtd", "/dev/mtd7"}}));
    EXPECT_EQ(b["safety_findings"].back()["id"], "BROVA-2026-020");
    const rts::RestoreStatus s = state->restore_to_stock->read_status();
    EXPECT_EQ(s.state, "dry_run");
    EXPECT_EQ(s.last_preflight_verdict, "dry_run");
    EXPECT_EQ(s.transitions, 0u);
    EXPECT_FALSE(s.state_detail.has_value());
    EXPECT_FALSE(state->restore_to_stock->in_flight());
    const std::vector<brovand_api_types::audit_log::AuditRecord> ring = audit_records();
    ASSERT_FALSE(ring.empty());
    EXPECT_NE(brovand_api_types::audit_log::to_json(ring.back()).find("restore-to-stock dry-run completed: status=dry_run; staged_sha256="),
              std::string::npos);
}

TEST_F(RestoreRequest, ConfirmedRunBacksUpSchedulesAndFlashesWithoutFlashTools) {
    // The built-in manifest is unsigned: its high finding must be acknowledged.
    auto r = restore(true);
    ASSERT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["status"], "rejected_high_findings_require_acknowledgement");
    EXPECT_EQ(call_of("dd"), runner->calls().size());

    PipedScript script;
    script.out("writing stock image\n").err("a\n").out("done\n").err("b\n");
    runner->push_piped("setsid", script);
    runner->push_output("fw_printenv", 0, "b\n");
    r = restore(true, R"(,"acknowledge_high_findings":true)");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto b = body_of(r);
    EXPECT_EQ(b["status"], "scheduled");
    const std::string backup = b["backup_path"];
    EXPECT_EQ(backup, "/data/restore-backup-1767225600");
    EXPECT_TRUE(tmp.exists(backup + "/SHA256SUMS"));
    EXPECT_TRUE(tmp.exists(backup + "/fw_setenv"));
    EXPECT_EQ(tmp.read(backup + "/ubinfo.txt"), "");  // a second, unscripted ubinfo run
    EXPECT_FALSE(tmp.exists(backup + ".partial"));
    rts::RestoreStatus s = state->restore_to_stock->read_status();
    EXPECT_EQ(s.state, "scheduled");
    EXPECT_EQ(s.transitions, 4u);
    EXPECT_EQ(s.last_backup_fw_setenv_present, true);

    // While the flash waits its dwell, a second restore is refused.
    runner->push_piped("tar", listing);
    const auto second = post("/api/system/restore-to-stock", body(false));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(body_of(second)["status"], "rejected_dry_run_already_in_progress");

    s = until_writer_done();
    EXPECT_EQ(s.state, "flash_succeeded");
    EXPECT_EQ(s.transitions, 6u);
    // Each stream in its own order; the two pumps interleave as they run.
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;
    for (const std::string& l : s.recent_log_lines) (l.starts_with("[err] ") ? err_lines : out_lines).push_back(l);
    EXPECT_EQ(out_lines, (std::vector<std::string>{"writing stock image", "done"}));
    EXPECT_EQ(err_lines, (std::vector<std::string>{"[err] a", "[err] b"}));
    const auto calls = runner->calls();
    const std::size_t writer = call_of("setsid");
    ASSERT_LT(writer, calls.size());
    EXPECT_EQ(calls[writer].args[0], "sh");
    EXPECT_EQ(calls[writer].args[1], tmp.path("/usr/sbin/revert_to_stock_s9.sh").string());
    EXPECT_EQ(calls[writer].args[2], tmp.path(STAGED).string());
    EXPECT_EQ(calls[writer].args[3], b["staged_sha256"]);
    EXPECT_EQ(runner->stdin_of(writer), "REVERT\n");
    EXPECT_EQ(calls.back().argv(), (std::vector<std::string>{"setsid", "reboot"}));
    for (const std::string& p : programs()) {
        EXPECT_TRUE(p != "nandwrite" && p != "flash_erase" && p != "fw_setenv") << p;
    }
    EXPECT_FALSE(state->restore_to_stock->in_flight());
    EXPECT_FALSE(brovand_api::process_flash_guard().busy());
}

TEST_F(RestoreRequest, WriterOutcomes) {
    struct Case {
        const char* name;
        PipedScript script;
        const char* state;
        std::string reason;
        bool rebooted;
    };
    std::string mib;
    for (int i = 0; i < 16384; ++i) mib += std::string(63, 'x') + "\n";
    std::vector<Case> cases;
    {
        // A line that is not text, then far more than a pipe holds: the
        // pumps read on, so the script ends and the flash completes.
        PipedScript s;
        s.out("\xff\n").out(mib);
        cases.push_back({"undecodable line then 1 MiB", s, "flash_succeeded", "", true});
    }
    {
        PipedScript s;
        s.exit_code = 3;
        cases.push_back({"exit 3, nothing on stderr", s, "flash_failed", "writer exit code Some(3); stderr=(empty)", false});
    }
    {
        PipedScript s;
        s.err("first\n").err("last words\n");
        s.exit_code.reset();
        s.signal = 9;
        cases.push_back({"killed", s, "flash_failed", "writer exit code None; stderr=last words", false});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner->clear_calls();
        runner->push_piped("setsid", c.script);
        runner->push_output("fw_printenv", 0, "b\n");
        runner->push_output("ubinfo", 0, UBINFO);
        const auto r = restore(true, R"(,"acknowledge_high_findings":true)");
        ASSERT_EQ(r.status, 200) << r.body;
        const rts::RestoreStatus s = until_writer_done();
        EXPECT_EQ(s.state, c.state);
        if (!c.reason.empty()) {
            EXPECT_EQ(s.state_detail->reason, c.reason);
        }
        EXPECT_EQ(runner->calls().back().argv() == std::vector<std::string>({"setsid", "reboot"}), c.rebooted);
    }
}

TEST_F(RestoreRequest, StagedImageChangedDuringTheDwell) {
    runner->push_piped("setsid", PipedScript{});
    ASSERT_EQ(restore(true, R"(,"acknowledge_high_findings":true)").status, 200);
    tmp.write(STAGED, "another image");
    rts::RestoreStatus s = until_writer_done();
    EXPECT_EQ(s.state, "flash_failed");
    EXPECT_TRUE(s.state_detail->reason.starts_with("staged tarball drifted between preflight and dispatch (preflight sha "));
    EXPECT_EQ(call_of("setsid"), runner->calls().size());

    runner->push_output("fw_printenv", 0, "b\n");
    runner->push_output("ubinfo", 0, UBINFO);
    ASSERT_EQ(restore(true, R"(,"acknowledge_high_findings":true)").status, 200);
    std::filesystem::remove(tmp.path(STAGED));
    s = until_writer_done();
    EXPECT_EQ(s.state, "flash_failed");
    EXPECT_EQ(s.state_detail->reason, "post-dwell fingerprint failed: canonicalize " + std::string(STAGED) +
                                          ": No such file or directory (os error 2)");
}

// A stop during the dwell (the system rebooting or powering off) would race
// the writer: nothing is run, and the restore reads failed with the reason.
TEST_F(RestoreRequest, AStopDuringTheDwellRunsNoWriter) {
    runner->push_piped("setsid", PipedScript{});
    ASSERT_EQ(restore(true, R"(,"acknowledge_high_findings":true)").status, 200);
    state->shutdown.cancel();
    const rts::RestoreStatus s = until_writer_done();
    EXPECT_EQ(s.state, "flash_failed");
    EXPECT_EQ(s.state_detail->reason, "daemon stopping before the flash; nothing written");
    EXPECT_EQ(call_of("setsid"), runner->calls().size());
}

TEST_F(RestoreRequest, HeldFlashGuardRefusesBeforeAnyBackup) {
    auto upgrade = brovand_api::process_flash_guard().try_hold();
    ASSERT_TRUE(upgrade);
    const auto r = restore(true, R"(,"acknowledge_high_findings":true)");
    EXPECT_EQ(r.status, 409);
    const auto b = body_of(r);
    EXPECT_EQ(b["status"], "rejected_restore_already_in_progress");
    EXPECT_EQ(b["reason"], "A firmware upgrade is scheduled or running on this miner; wait for it to finish before "
                           "restoring to stock.");
    EXPECT_EQ(call_of("dd"), runner->calls().size());
    EXPECT_FALSE(state->restore_to_stock->in_flight());
}

TEST_F(RestoreRequest, FailedBackupLeavesNoDirectoryAndFreesTheSlot) {
    dd_bytes.clear();
    runner->push_output("dd", 1, "", "dd: /dev/mtd4: Input/output error\n");
    auto r = restore(true, R"(,"acknowledge_high_findings":true)");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r)["status"], "rejected_nand_backup_failed_no_backup_created");
    rts::RestoreStatus s = state->restore_to_stock->read_status();
    EXPECT_EQ(s.state, "nand_backup_failed");
    EXPECT_EQ(s.transitions, 2u);
    EXPECT_EQ(s.state_detail->backup_path, std::nullopt);
    EXPECT_TRUE(s.state_detail->reason.starts_with("nand backup failed at dd /dev/mtd4: dd: /dev/mtd4: Input/output"));
    EXPECT_FALSE(tmp.exists("/data/restore-backup-1767225600.partial"));

    // dd that succeeds but leaves nothing: the zero-byte refusal.
    runner->push_output("fw_printenv", 0, "b\n");
    r = restore(true, R"(,"acknowledge_high_findings":true)");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(body_of(r)["reason"].get<std::string>().find("nand backup failed at dd /dev/mtd4: zero-byte dump"),
              std::string::npos);
    EXPECT_FALSE(state->restore_to_stock->in_flight());
}

TEST_F(RestoreRequest, PlatformGatesComeBeforeAnyBackup) {
    tmp.write("/proc/device-tree/model", "Antminer-S19");
    runner->push_output("fw_printenv", 0, "b\n");
    auto r = restore(true, R"(,"acknowledge_high_findings":true)");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["status"], "rejected_unsupported_platform_pending_live_test");
    tmp.write("/proc/cpuinfo", "BCM2835\n");
    r = restore(true, R"(,"acknowledge_high_findings":true)");
    EXPECT_EQ(body_of(r)["status"], "rejected_unsupported_platform");
    EXPECT_EQ(call_of("dd"), runner->calls().size());
    EXPECT_EQ(state->restore_to_stock->read_status().state, "preflight_ok");
}

TEST_F(RestoreRequest, RequestChecks) {
    tmp.write("/tmp/brovaos-upgrade/direct.tar.gz", "x");
    tmp.write("/elsewhere/stock.tar.gz", "x");
    tmp.mkdir("/tmp/brovaos-upgrade/u2");
    std::filesystem::create_symlink(tmp.path("/elsewhere/stock.tar.gz"), tmp.path("/tmp/brovaos-upgrade/u2/link.tar.gz"));
    const std::string digest = brovand_common::sim::sha256_hex("stock image bytes");
    auto with = [&](std::string key, std::string value) {
        nlohmann::json b = nlohmann::json::parse(body(false));
        b[key] = nlohmann::json::parse(value);
        return b.dump();
    };
    struct Case {
        std::string body;
        int status;
        const char* code;
    };
    const std::vector<Case> cases = {
        {with("acknowledge_breaker_warning", "false"), 400, "rejected_breaker_warning_not_acknowledged"},
        {with("confirm_string_typed", R"("restore to stock")"), 400, "rejected_confirm_string_mismatch"},
        {with("hashboard_count_to_use", "0"), 400, "rejected_invalid_hashboard_count"},
        {with("hashboard_count_to_use", "4"), 400, "rejected_invalid_hashboard_count"},
        {with("operator_serial_typed", R"("SN000")"), 400, "rejected_serial_mismatch"},
        {with("stock_firmware_staged_path", R"("/tmp/brovaos-upgrade/u1/missing")"), 400,
         "rejected_stock_firmware_not_found"},
        {with("stock_firmware_staged_path", R"("/tmp/brovaos-upgrade/direct.tar.gz")"), 400,
         "rejected_stock_firmware_path_outside_staging"},
        {with("stock_firmware_staged_path", R"("/tmp/brovaos-upgrade/u2/link.tar.gz")"), 400,
         "rejected_stock_firmware_path_outside_staging"},
        {with("stock_firmware_sha256", "\"" + std::string(64, '0') + "\""), 400, "rejected_sha256_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post("/api/system/restore-to-stock/preflight", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r)["status"], c.code);
        EXPECT_EQ(body_of(r)["dry_run"], true);
    }
    const auto mismatch = body_of(post("/api/system/restore-to-stock/preflight",
                                       with("stock_firmware_sha256", "\"" + std::string(64, '0') + "\"")));
    EXPECT_EQ(mismatch["staged_sha256"], digest);
    EXPECT_EQ(body_of(post("/api/system/restore-to-stock/preflight", with("operator_serial_typed", R"("SN000")")))["reason"],
              "Operator typed serial does not match the miner serial. Expected 'SN1234567890', got 'SN000'.");
    // Blanks around the phrase and an upper-case digest pass.
    runner->push_piped("tar", listing);
    nlohmann::json ok = nlohmann::json::parse(with("confirm_string_typed", R"("  RESTORE TO STOCK ")"));
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ok["stock_firmware_sha256"] = upper;
    ok["confirm"] = true;
    const auto passed = post("/api/system/restore-to-stock/preflight", ok.dump());
    EXPECT_EQ(passed.status, 200) << passed.body;
    EXPECT_EQ(body_of(passed)["status"], "preflight_ok");
    EXPECT_EQ(body_of(passed)["dry_run"], false);
    EXPECT_EQ(state->restore_to_stock->read_status().state, "preflight_ok");
    // The slot plan follows the active slot's whole text only.
    runner->push_output("fw_printenv", 0, "B\n");
    runner->push_piped("tar", listing);
    EXPECT_EQ(body_of(post("/api/system/restore-to-stock/preflight", body(false)))["slot_plan"]["inactive_slot"], nullptr);

    state->hardware_info->set([&] {
        auto info = *state->hardware_info->get();
        info.miner_serial = "  ";
        return info;
    }());
    EXPECT_EQ(body_of(post("/api/system/restore-to-stock/preflight", body(false)))["status"], "rejected_serial_unknown");
}

TEST_F(RestoreRequest, MalformedBodiesNeverReachTheChecks) {
    struct Case {
        std::string body;
        int status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {R"({"operator_serial_typed":"x","acknowledge_breaker_warning":true})", 422,
         "missing field `stock_firmware_staged_path`"},
        {R"({"stock_firmware_staged_path":"a","operator_serial_typed":"x","acknowledge_breaker_warning":true,)"
         R"("hashboard_count_to_use":256})",
         422, "u8"},
        {R"(["a","b"])", 422, "invalid length 2, expected struct RestoreToStockBody with 8 elements"},
        {R"({"stock_firmware_staged_path":"a","stock_firmware_staged_path":"b"})", 422,
         "duplicate field `stock_firmware_staged_path`"},
        {"{", 400, "Failed to parse the request body as JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        for (const char* path : {"/api/system/restore-to-stock", "/api/system/restore-to-stock/preflight"}) {
            const auto r = post(path, c.body);
            EXPECT_EQ(r.status, c.status);
            EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
        }
    }
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(RestoreRequest, WrongModelInTheManifestRefuses) {
    const brovand_common::sim::TestSigningKey key;
    const std::string doc = R"({"schema_version":1,"stock_images":[{"model":"S21","platform_signature":)"
                            R"("amlogic-a113d-bm1368","sha256":")" +
                            brovand_common::sim::sha256_hex("stock image bytes") + R"("}]})";
    state->restore_to_stock->manifest = rts::ManifestInputs{doc, key.sign(doc), brovand_common::sim::hex_of(key.public_key())};
    const auto r = restore(false);
    EXPECT_EQ(r.status, 400);
    const auto b = body_of(r);
    EXPECT_EQ(b["status"], "rejected_critical_safety_finding");
    EXPECT_EQ(b["reason"], "Critical no-override IOCs detected in staged tarball: BROVA-2026-017: Stock image is for the "
                           "wrong model");
    EXPECT_EQ(b["slot_plan"]["inactive_mtd"], "/dev/mtd7");
    EXPECT_EQ(state->restore_to_stock->read_status().state, "idle");
}

TEST(RestoreSerialMask, Labels) {
    EXPECT_EQ(rts::mask_operator_serial("abc"), "REDACTED");
    EXPECT_EQ(rts::mask_operator_serial(" ABCDEFGHIJKL "), "ABCD\u2026IJKL");
    EXPECT_EQ(rts::mask_operator_serial("\U0001F600\U0001F600\U0001F600"), "REDACTED");
}

}  // namespace
