#include "internal.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/flash_guard.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/log.hpp>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;

constexpr std::string_view ROUTE = "/api/system/restore-to-stock";

Task<void> audit(std::shared_ptr<AppState> state, std::string message) {
    brovand_api_types::audit_log::AuditEvent event =
        brovand_api_types::audit_log::Free{.category = "restore_to_stock", .message = std::move(message)};
    Task<void> write = audit_log::record_audit_event(std::move(state), "operator", std::move(event));
    co_await std::move(write);
}

RestoreToStockResponse refusal(std::uint16_t status_code, std::string code, std::string reason,
                               const RestoreToStockBody& body, const RestoreToStockResponse* passed) {
    RestoreToStockResponse r = passed ? *passed : RestoreToStockResponse{};
    r.status_code = status_code;
    r.status = std::move(code);
    r.reason = std::move(reason);
    r.backup_path.reset();
    r.reboot_at_ms.reset();
    r.hashboard_count_to_use = body.hashboard_count_to_use;
    r.dry_run = !body.confirm;
    if (!passed) {
        r.safety_findings.clear();
        r.staged_sha256.reset();
        r.slot_plan = {};
    }
    return r;
}

}  // namespace

Task<RestoreToStockResponse> restore_to_stock(std::shared_ptr<AppState> state, RestoreToStockBody body) {
    std::shared_ptr<RestoreRuntime> runtime = state->restore_to_stock;
    const std::string label = fmt::format("operator_serial{}:{}", body.confirm ? "" : "_dry_run",
                                          mask_operator_serial(body.operator_serial_typed));
    std::optional<InFlightGuard> guard = runtime->try_begin(label);
    if (!guard) {
        BROVAND_WARN(TARGET, "Restore-to-Stock: rejecting concurrent operation (W10-B A1-HIGH-5 / W9-C R4-C1)",
                     blog::display("dry_run", !body.confirm));
        co_return refusal(409,
                          body.confirm ? "rejected_restore_already_in_progress" : "rejected_dry_run_already_in_progress",
                          "Another restore-to-stock operation (dry-run or flash) is already in flight on this miner. "
                          "Wait for the in-progress operation to finish (or fail) before retrying.",
                          body, nullptr);
    }
    Task<RestoreToStockResponse> checking = validate_and_preflight(state, body);
    RestoreToStockResponse passed = co_await std::move(checking);
    if (passed.status != "preflight_ok") co_return passed;

    if (!body.confirm) {
        const std::uint64_t now = now_ms(*state);
        const std::uint64_t reboot_at = now + REBOOT_DELAY_MS;
        runtime->status_write([&](RestoreStatus& s) {
            s = RestoreStatus{};
            s.state = "dry_run";
            s.last_preflight_at_ms = now;
            s.last_preflight_verdict = "dry_run";
            s.last_scheduled_reboot_at_ms = reboot_at;
            s.last_safety_findings = passed.safety_findings;
            s.last_active_slot = passed.slot_plan.active_slot;
            s.last_inactive_slot = passed.slot_plan.inactive_slot;
        });
        Task<void> audited = audit(state, "restore-to-stock dry-run completed: status=dry_run; staged_sha256=" +
                                              passed.staged_sha256.value_or("unknown"));
        co_await std::move(audited);
        passed.status = "dry_run";
        passed.reboot_at_ms = reboot_at;
        co_return passed;
    }

    const bool high = std::any_of(passed.safety_findings.begin(), passed.safety_findings.end(),
                                  [](const IocFinding& f) { return f.severity == IocSeverity::High; });
    if (high && !body.acknowledge_high_findings) {
        co_return refusal(400, "rejected_high_findings_require_acknowledgement",
                          "Preflight returned HIGH-severity safety findings; the operator must set "
                          "`acknowledge_high_findings: true` after reviewing them before `confirm:true` is accepted.",
                          body, &passed);
    }
    const brovand_common::fs::Root root = state->root;
    auto detect = [root] { return detect_platform_signature(root); };
    auto detected = co_await run_blocking(std::move(detect));
    const std::optional<std::string> signature = detected ? *detected : std::nullopt;
    const PlatformProfile* profile = signature ? lookup_profile(*signature) : nullptr;
    if (profile == nullptr) {
        BROVAND_WARN(TARGET,
                     "Restore-to-Stock: refusing confirm:true \u2014 no PROFILE_TABLE entry matches the running platform "
                     "(W12-B layer 1)");
        co_return refusal(400, "rejected_unsupported_platform",
                          "Restore-to-Stock is not code-supported on this platform. The destructive flash path is keyed "
                          "on PROFILE_TABLE entries (signature, mtd list, UBI layout, revert script) that don't match the "
                          "daemon-detected platform signature. Use the manual recovery procedure or wait for a future "
                          "wave to add a PROFILE_TABLE entry for this platform.",
                          body, &passed);
    }
    if (!profile->verified_revertable) {
        BROVAND_WARN(TARGET,
                     "Restore-to-Stock: refusing confirm:true \u2014 platform code-supports but is NOT live-tested "
                     "(W12-B layer 2 \u2014 verified_revertable=false)",
                     blog::text("platform", profile->signature));
        co_return refusal(
            400, "rejected_unsupported_platform_pending_live_test",
            fmt::format("Restore-to-Stock code path supports `{}` (PROFILE_TABLE has an entry: mtd list, revert script, "
                        "slot env keys), but the platform has not been live-tested end-to-end (preflight + NAND backup + "
                        "flash + reboot + revert) on real hardware. Flip `verified_revertable: true` in source "
                        "(PROFILE_TABLE in restore_to_stock) after a successful practical-test on this hardware before "
                        "re-attempting confirm:true. The BROVA_OS team uses `verified_revertable: false` as a hard safety "
                        "gate to avoid bricking unverified miners on the destructive path.",
                        profile->signature),
            body, &passed);
    }
    Task<std::expected<StagedFingerprint, std::string>> fingerprinting =
        fingerprint_staged_file(root, body.stock_firmware_staged_path);
    auto fingerprint = co_await std::move(fingerprinting);
    if (!fingerprint) {
        BROVAND_ERROR(TARGET, "Restore-to-Stock: failed to fingerprint staged tarball",
                      blog::text("error", fingerprint.error()));
        co_return refusal(500, "rejected_fingerprint_failed", "Could not fingerprint staged tarball: " + fingerprint.error(),
                          body, &passed);
    }
    if (!state->background_tasks) {
        co_return refusal(500, "rejected_lock_unavailable",
                          RestoreError::internal("no background task scope on this target").display(), body, &passed);
    }
    // A firmware upgrade and a restore never write flash at once: the hold
    // lasts from the backup until the revert script has ended.
    std::optional<FlashHold> hold = process_flash_guard().try_hold(FlashHolder::Restore);
    if (!hold) {
        const bool restarting = process_flash_guard().holder() == FlashHolder::Restart;
        co_return refusal(409, "rejected_restore_already_in_progress",
                          restarting ? "A reboot or daemon restart is under way on this miner; restore to stock once "
                                       "it runs again."
                                     : "A firmware upgrade is scheduled or running on this miner; wait for it to "
                                       "finish before restoring to stock.",
                          body, &passed);
    }
    auto sweep = [root] { sweep_orphan_partials(root); };
    (void)co_await run_blocking(std::move(sweep));
    runtime->set_phase(RestorePhase::of(PhaseKind::NandBackupRunning), now_ms(*state));
    Task<std::expected<std::string, RestoreError>> backing_up = backup_nand(state, passed.slot_plan, profile);
    auto backup = co_await std::move(backing_up);
    if (!backup) {
        const std::string why = backup.error().display();
        runtime->set_phase(RestorePhase::failed(PhaseKind::NandBackupFailed, why, std::nullopt), now_ms(*state));
        co_return refusal(
            500, "rejected_nand_backup_failed_no_backup_created",
            why + ". NO BACKUP WAS CREATED \u2014 operator should NOT proceed and should investigate the daemon log "
                  "(`tail /tmp/brovand.log` or `journalctl -u brovand`) before retrying. Retrying without understanding "
                  "the failure can leave the miner unrecoverable. If the failure is a free-space precheck (250 MiB cap), "
                  "free /data first; if it is a UBI-shape or LEB-mirror failure, run `ubinfo -a` from a serial console "
                  "and consult `feedback_ubi_inactive_slot_volume_mismatch.md`.",
            body, &passed);
    }
    const std::string backup_dir = *backup;
    runtime->set_phase(RestorePhase::with_backup(PhaseKind::Staging, backup_dir), now_ms(*state));
    const std::uint64_t reboot_at = now_ms(*state) + REBOOT_DELAY_MS;
    auto resolve = [root, script = std::string(profile->revert_script)] { return resolve_revert_script(root, script); };
    auto resolved = co_await run_blocking(std::move(resolve));
    const std::string script = resolved ? *resolved : std::string(profile->revert_script);
    const RestorePhase scheduled = RestorePhase::with_backup(PhaseKind::Scheduled, backup_dir, reboot_at);
    runtime->set_phase(scheduled, now_ms(*state));
    FlashWriterInputs inputs{fingerprint->canonical_path, backup_dir, fingerprint->sha256, script};
    state->background_tasks->spawn(supervise_flash_writer(state, std::move(inputs), std::move(*guard), std::move(*hold)));
    const std::uint64_t now = now_ms(*state);
    runtime->status_write([&](RestoreStatus& s) {
        s.state = "scheduled";
        s.state_detail = scheduled;
        s.last_preflight_at_ms = now;
        s.last_preflight_verdict = "preflight_ok";
        s.last_backup_path = backup_dir;
        s.last_scheduled_reboot_at_ms = reboot_at;
        s.last_safety_findings = passed.safety_findings;
        s.last_active_slot = passed.slot_plan.active_slot;
        s.last_inactive_slot = passed.slot_plan.inactive_slot;
        s.transitions = s.transitions == UINT64_MAX ? s.transitions : s.transitions + 1;
        s.last_transition_at_ms = now;
    });
    Task<void> audited =
        audit(state, fmt::format("restore-to-stock scheduled: backup_path={}; reboot_at_ms={}", backup_dir, reboot_at));
    co_await std::move(audited);
    passed.status = "scheduled";
    passed.reason.reset();
    passed.backup_path = backup_dir;
    passed.reboot_at_ms = reboot_at;
    passed.dry_run = false;
    co_return passed;
}

Task<http::Response> restore_to_stock_route(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<RestoreToStockBody>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = rest::require_capability(*state, Capability::Restore, ROUTE)) co_return std::move(*refused);
    Task<RestoreToStockResponse> running = restore_to_stock(state, std::move(*body));
    RestoreToStockResponse answer = co_await std::move(running);
    co_return to_http(answer);
}

}  // namespace brovand_api::routes::restore_to_stock
