#include <brovand_api/routes/restore/restore_to_stock.hpp>

#include "route_call_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace rts = brovand_api::routes::restore_to_stock;

rts::IocFinding finding(std::string id, rts::IocSeverity severity, std::optional<std::string> path = {}) {
    return {std::move(id), severity, "title", std::move(path), "fix it", false};
}

TEST(RestoreStatus, IdleViewThenFirstTransitionStartsFromTheEmptyRecord) {
    rts::RestoreRuntime runtime;
    EXPECT_EQ(rts::status_json(runtime.read_status()),
              R"({"state":"idle","state_detail":{"phase":"idle"},"last_preflight_at_ms":null,)"
              R"("last_preflight_verdict":null,"last_backup_path":null,"last_scheduled_reboot_at_ms":null,)"
              R"("last_safety_findings":[],"last_active_slot":null,"last_inactive_slot":null,"transitions":0,)"
              R"("last_transition_at_ms":null})");
    runtime.set_phase(rts::RestorePhase::failed(rts::PhaseKind::NandBackupFailed, "no room", std::nullopt), 0);
    runtime.set_phase(rts::RestorePhase::with_backup(rts::PhaseKind::Scheduled, "/data/restore-backup-7", 31000), 42);
    const rts::RestoreStatus s = runtime.read_status();
    EXPECT_EQ(s.transitions, 2u);
    EXPECT_EQ(s.last_transition_at_ms, 42u);
    EXPECT_FALSE(s.last_preflight_verdict.has_value());
    EXPECT_EQ(rts::status_json(s),
              R"({"state":"scheduled","state_detail":{"phase":"scheduled","reboot_at_ms":31000,)"
              R"("backup_path":"/data/restore-backup-7"},"last_preflight_at_ms":null,"last_preflight_verdict":null,)"
              R"("last_backup_path":null,"last_scheduled_reboot_at_ms":null,"last_safety_findings":[],)"
              R"("last_active_slot":null,"last_inactive_slot":null,"transitions":2,"last_transition_at_ms":42})");
}

TEST(RestoreStatus, PhasePayloadForms) {
    struct Case {
        rts::RestorePhase phase;
        const char* json;
    };
    const std::vector<Case> cases = {
        {rts::RestorePhase::failed(rts::PhaseKind::FlashFailed, "r", std::nullopt),
         R"({"phase":"flash_failed","reason":"r","backup_path":null})"},
        {rts::RestorePhase::failed(rts::PhaseKind::PreflightFailed, "r", std::nullopt),
         R"({"phase":"preflight_failed","reason":"r"})"},
        {rts::RestorePhase::with_backup(rts::PhaseKind::FlashSucceeded, "/b", 9),
         R"({"phase":"flash_succeeded","completed_at_ms":9,"backup_path":"/b"})"},
        {rts::RestorePhase::with_backup(rts::PhaseKind::Staging, "/b"), R"({"phase":"staging","backup_path":"/b"})"},
        {rts::RestorePhase::of(rts::PhaseKind::NandBackupRunning), R"({"phase":"nand_backup_running"})"},
    };
    for (const Case& c : cases) {
        rts::RestoreStatus s;
        s.state_detail = c.phase;
        const std::string json = rts::status_json(s);
        SCOPED_TRACE(json);
        EXPECT_NE(json.find(std::string("\"state_detail\":") + c.json), std::string::npos);
    }
}

TEST(RestoreStatus, LogRingKeepsTheNewestHundredClipped) {
    rts::RestoreRuntime runtime;
    for (int i = 1; i <= 101; ++i) runtime.push_recent_log_line("line " + std::to_string(i));
    rts::RestoreStatus s = runtime.read_status();
    ASSERT_EQ(s.recent_log_lines.size(), 100u);
    EXPECT_EQ(s.recent_log_lines.front(), "line 2");
    EXPECT_EQ(s.recent_log_lines.back(), "line 101");
    EXPECT_EQ(s.transitions, 0u);
    EXPECT_EQ(s.state, "");  // a line alone makes the empty record, not the idle view
    std::string exact;
    for (int i = 0; i < 1024; ++i) exact += "\u00e9";  // two bytes, one character
    EXPECT_EQ(rts::clip_log_line(exact), exact);
    EXPECT_EQ(rts::clip_log_line(exact + "x"), exact + "\u2026");
    s.recent_log_lines = {"a"};
    s.last_backup_fw_setenv_present = false;
    const std::string json = rts::status_json(s);
    EXPECT_NE(json.find(R"("last_backup_fw_setenv_present":false,"recent_log_lines":["a"]})"), std::string::npos);
}

TEST(RestoreAnswer, BodyLeavesAbsentMembersOut) {
    rts::RestoreToStockResponse r;
    r.status = "dry_run";
    r.safety_findings.push_back(finding("BROVA-INFO-000", rts::IocSeverity::Info));
    r.safety_findings.push_back(finding("BROVA-INTERNAL-004", rts::IocSeverity::Critical, "/tmp/x/d"));
    EXPECT_EQ(rts::response_json(r),
              R"({"status":"dry_run","safety_findings":[{"id":"BROVA-INFO-000","severity":"info","title":"title",)"
              R"("remediation":"fix it","no_override":false},{"id":"BROVA-INTERNAL-004","severity":"critical",)"
              R"("title":"title","matched_path":"/tmp/x/d","remediation":"fix it","no_override":false}],)"
              R"("slot_plan":{"active_slot":null,"inactive_slot":null,"inactive_mtd":null},)"
              R"("hashboard_count_to_use":1,"dry_run":true})");
    const rts::RestoreToStockResponse refused =
        rts::refusal_response("rejected_x", "why", false, 3, "ab", {"a", "b", "/dev/mtd8"}, {});
    EXPECT_EQ(refused.status_code, 400);
    EXPECT_TRUE(refused.dry_run);
    EXPECT_EQ(rts::response_json(refused),
              R"({"status":"rejected_x","reason":"why","safety_findings":[],"staged_sha256":"ab",)"
              R"("slot_plan":{"active_slot":"a","inactive_slot":"b","inactive_mtd":"/dev/mtd8"},)"
              R"("hashboard_count_to_use":3,"dry_run":true})");
}

TEST(RestoreAnswer, ErrorTexts) {
    using K = rts::RestoreError::Kind;
    EXPECT_EQ(rts::RestoreError::io("/a", "boom").display(), "io error on /a: boom");
    EXPECT_EQ(rts::RestoreError::io(std::nullopt, "boom").display(), "io error: boom");
    EXPECT_EQ(rts::RestoreError::nand("dd /dev/mtd4", "x").display(), "nand backup failed at dd /dev/mtd4: x");
    EXPECT_EQ((rts::RestoreError{K::SafetyPreflight, {}, {}, {"a", "b"}}).display(),
              R"(safety preflight failed: ["a", "b"])");
    std::array<std::uint8_t, 32> d{};
    d[0] = 0xAB;
    EXPECT_EQ(rts::digest_hex(d), "ab" + std::string(62, '0'));
}

class RestoreStatusRoute : public brovand_api::test::RouteCallFixture {};

TEST_F(RestoreStatusRoute, ServesTheRecord) {
    auto r = get("/api/system/restore-to-stock/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type(), "application/json");
    EXPECT_TRUE(r.body.starts_with(R"({"state":"idle","state_detail":{"phase":"idle"})"));
    state->restore_to_stock->push_recent_log_line("hello");
    r = get("/api/system/restore-to-stock/status");
    EXPECT_TRUE(r.body.ends_with(R"("recent_log_lines":["hello"]})"));
}

}  // namespace
