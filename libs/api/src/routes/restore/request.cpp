#include "internal.hpp"

#include <brovand_api/capability.hpp>
#include <brovand_api/capability_gate.hpp>
#include <brovand_api/http/readers.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>

#include "ascii_case.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

const brovand_common::decode::RecordSpec<RestoreToStockBody>& decode_spec(std::type_identity<RestoreToStockBody>) {
    namespace decode = brovand_common::decode;
    using B = RestoreToStockBody;
    static const decode::RecordSpec<B> spec = decode::record<B>(
        "RestoreToStockBody", decode::UnknownKeys::Skip,
        {decode::field<&B::stock_firmware_staged_path>("stock_firmware_staged_path", decode::Need::Required),
         decode::field<&B::stock_firmware_sha256>("stock_firmware_sha256"),
         decode::field<&B::operator_serial_typed>("operator_serial_typed", decode::Need::Required),
         decode::field<&B::acknowledge_breaker_warning>("acknowledge_breaker_warning", decode::Need::Required),
         decode::field<&B::hashboard_count_to_use>("hashboard_count_to_use"),
         decode::field<&B::confirm_string_typed>("confirm_string_typed"),
         decode::field<&B::confirm>("confirm"),
         decode::field<&B::acknowledge_high_findings>("acknowledge_high_findings")});
    return spec;
}

namespace {

namespace process = brovand_common::process;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;
using brovand_common::text::trim;

constexpr std::string_view CONFIRM_PHRASE = "RESTORE TO STOCK";

std::string join_critical(const std::vector<IocFinding>& findings, bool only_no_override) {
    std::string out;
    for (const IocFinding& f : findings) {
        if (f.severity != IocSeverity::Critical || (only_no_override && !f.no_override)) continue;
        if (!out.empty()) out += "; ";
        out += f.id + ": " + f.title;
    }
    return out;
}

// The first slot variable that fw_printenv prints a value for.
std::optional<std::string> active_slot(process::CommandRunner* runner, const std::vector<std::string>& keys) {
    if (runner == nullptr) return std::nullopt;
    for (const std::string& key : keys) {
        auto ran = runner->run({"fw_printenv", {"-n", key}, std::nullopt, std::nullopt});
        if (!ran || !ran->status.success()) continue;
        const std::string text = brovand_common::text::lossy_utf8(ran->out);
        const std::string_view value = trim(text);
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

struct Platform {
    std::optional<std::string> signature;
    SlotPlan plan;
};

Platform probe_platform(const brovand_common::fs::Root& root, process::CommandRunner* runner) {
    Platform p;
    p.signature = detect_platform_signature(root);
    const PlatformProfile* row = p.signature ? lookup_profile(*p.signature) : nullptr;
    std::vector<std::string> keys;
    if (row != nullptr) {
        for (auto k : row->slot_env_keys) keys.emplace_back(k);
    } else {
        for (auto k : DEFAULT_SLOT_ENV_KEYS) keys.emplace_back(k);
    }
    p.plan.active_slot = active_slot(runner, keys);
    if (p.plan.active_slot == "1" || p.plan.active_slot == "a") {
        p.plan.inactive_slot = "b";
        p.plan.inactive_mtd = "/dev/mtd8";
    } else if (p.plan.active_slot == "2" || p.plan.active_slot == "b") {
        p.plan.inactive_slot = "a";
        p.plan.inactive_mtd = "/dev/mtd7";
    }
    return p;
}

}  // namespace

std::string mask_operator_serial(std::string_view typed) {
    const std::string_view t = trim(typed);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    if (t.size() < 9 || starts.size() < 4) return "REDACTED";
    const std::string_view first = t.substr(0, starts.size() > 4 ? starts[4] : t.size());
    const std::string_view last = t.substr(starts[starts.size() - 4]);
    return std::string(first) + "\u2026" + std::string(last);
}

Task<RestoreToStockResponse> validate_and_preflight(std::shared_ptr<AppState> state, RestoreToStockBody body) {
    const bool confirm = body.confirm;
    const std::uint8_t boards = body.hashboard_count_to_use;
    auto refuse = [&](std::string code, std::string reason) {
        return refusal_response(std::move(code), std::move(reason), confirm, boards, std::nullopt, {}, {});
    };
    if (!body.acknowledge_breaker_warning) {
        co_return refuse("rejected_breaker_warning_not_acknowledged",
                         "The operator must explicitly acknowledge the breaker / noise warning before stock flashing.");
    }
    if (trim(body.confirm_string_typed) != CONFIRM_PHRASE) {
        co_return refuse("rejected_confirm_string_mismatch",
                         "Operator must type the exact phrase 'RESTORE TO STOCK' (uppercase) to proceed.");
    }
    if (boards < 1 || boards > 3) {
        co_return refuse("rejected_invalid_hashboard_count", "hashboard_count_to_use must be 1, 2, or 3.");
    }
    std::optional<std::string> serial;
    if (auto info = state->hardware_info->get()) serial = info->miner_serial;
    if (!serial || trim(*serial).empty()) {
        co_return refuse("rejected_serial_unknown",
                         "Daemon has no miner serial yet; refusing to skip the typed-serial confirmation.");
    }
    if (trim(body.operator_serial_typed) != trim(*serial)) {
        co_return refuse("rejected_serial_mismatch",
                         fmt::format("Operator typed serial does not match the miner serial. Expected '{}', got '{}'.",
                                     *serial, body.operator_serial_typed));
    }
    const brovand_common::fs::Root root = state->root;
    const std::string path = body.stock_firmware_staged_path;
    auto place = [root, path] {
        struct stat st {};
        const bool regular = ::stat(root.resolve(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        return std::pair{regular, regular && is_within_staging(root, path)};
    };
    auto placed = co_await run_blocking(std::move(place));
    if (!placed || !placed->first) {
        co_return refuse("rejected_stock_firmware_not_found", "Staged stock firmware tarball not found: " + path);
    }
    if (!placed->second) {
        co_return refuse("rejected_stock_firmware_path_outside_staging",
                         "stock_firmware_staged_path must live inside /tmp/brovaos-upgrade/<uuid>/.");
    }
    Task<std::expected<std::string, RestoreError>> hashing = sha256_file_hex(root, path);
    auto digest = co_await std::move(hashing);
    if (!digest) {
        RestoreToStockResponse r = refuse("rejected_sha256_failed", "Failed to hash staged tarball: " + digest.error().display());
        r.status_code = 500;
        co_return r;
    }
    if (body.stock_firmware_sha256) {
        const std::string_view expected = trim(*body.stock_firmware_sha256);
        if (!expected.empty() && !ascii_case::equals_ignoring_case(expected, *digest)) {
            co_return refusal_response("rejected_sha256_mismatch",
                                       fmt::format("stock_firmware_sha256 mismatch: expected {}, computed {}",
                                                   *body.stock_firmware_sha256, *digest),
                                       confirm, boards, *digest, {}, {});
        }
    }
    std::shared_ptr<process::CommandRunner> runner = state->runner;
    auto probe = [root, runner] { return probe_platform(root, runner.get()); };
    auto platform = co_await run_blocking(std::move(probe));
    const Platform found = platform ? std::move(*platform) : Platform{};

    const ManifestInputs manifest = state->restore_to_stock->manifest.value_or(built_in_manifest());
    const ManifestVerdict verdict = lookup_stock_manifest(manifest, *digest, found.signature);
    Task<std::vector<IocFinding>> content = run_preflight(state, path);
    std::vector<IocFinding> findings = co_await std::move(content);
    findings.push_back(manifest_finding(verdict, found.signature));

    if (std::string ids = join_critical(findings, true); !ids.empty()) {
        co_return refusal_response("rejected_critical_safety_finding",
                                   "Critical no-override IOCs detected in staged tarball: " + ids, confirm, boards,
                                   *digest, found.plan, std::move(findings));
    }
    if (std::string ids = join_critical(findings, false); !ids.empty()) {
        co_return refusal_response("rejected_critical_safety_finding", "Critical IOCs detected in staged tarball: " + ids,
                                   confirm, boards, *digest, found.plan, std::move(findings));
    }
    const std::uint64_t now = now_ms(*state);
    state->restore_to_stock->status_write([&](RestoreStatus& s) {
        s = RestoreStatus{};
        s.state = "preflight_ok";
        s.last_preflight_at_ms = now;
        s.last_preflight_verdict = "preflight_ok";
        s.last_safety_findings = findings;
        s.last_active_slot = found.plan.active_slot;
        s.last_inactive_slot = found.plan.inactive_slot;
    });
    RestoreToStockResponse ok;
    ok.status_code = 200;
    ok.status = "preflight_ok";
    ok.safety_findings = std::move(findings);
    ok.staged_sha256 = std::move(*digest);
    ok.slot_plan = found.plan;
    ok.hashboard_count_to_use = boards;
    ok.dry_run = !confirm;
    co_return ok;
}

Task<http::Response> restore_to_stock_preflight(http::Request request, std::shared_ptr<AppState> state) {
    auto body = http::read_json<RestoreToStockBody>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = rest::require_capability(*state, Capability::Restore, "/api/system/restore-to-stock/preflight")) {
        co_return std::move(*refused);
    }
    Task<RestoreToStockResponse> preflight = validate_and_preflight(state, std::move(*body));
    RestoreToStockResponse answer = co_await std::move(preflight);
    co_return to_http(answer);
}

}  // namespace brovand_api::routes::restore_to_stock
