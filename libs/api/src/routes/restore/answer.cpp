#include "internal.hpp"

#include <brovand_api/nullable_json.hpp>
#include <brovand_common/json.hpp>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

namespace {

using ojson = nlohmann::ordered_json;
using nullable_json::optional_or_null;


}  // namespace

std::string response_json(const RestoreToStockResponse& r) {
    ojson out = ojson::object();
    out["status"] = r.status;
    if (r.reason) out["reason"] = *r.reason;
    if (r.backup_path) out["backup_path"] = *r.backup_path;
    if (r.reboot_at_ms) out["reboot_at_ms"] = *r.reboot_at_ms;
    ojson findings = ojson::array();
    for (const IocFinding& f : r.safety_findings) findings.push_back(finding_value(f));
    out["safety_findings"] = std::move(findings);
    if (r.staged_sha256) out["staged_sha256"] = *r.staged_sha256;
    out["slot_plan"] = ojson{{"active_slot", optional_or_null<ojson>(r.slot_plan.active_slot)},
                             {"inactive_slot", optional_or_null<ojson>(r.slot_plan.inactive_slot)},
                             {"inactive_mtd", optional_or_null<ojson>(r.slot_plan.inactive_mtd)}};
    out["hashboard_count_to_use"] = r.hashboard_count_to_use;
    out["dry_run"] = r.dry_run;
    return brovand_common::json::to_string(out);
}

http::Response to_http(const RestoreToStockResponse& response) {
    return http::Response::json(response.status_code, response_json(response));
}

RestoreToStockResponse refusal_response(std::string code, std::string reason, bool confirm,
                                        std::uint8_t hashboard_count_to_use, std::optional<std::string> staged_sha256,
                                        SlotPlan slot_plan, std::vector<IocFinding> findings) {
    RestoreToStockResponse r;
    r.status_code = 400;
    r.status = std::move(code);
    r.reason = std::move(reason);
    r.safety_findings = std::move(findings);
    r.staged_sha256 = std::move(staged_sha256);
    r.slot_plan = std::move(slot_plan);
    r.hashboard_count_to_use = hashboard_count_to_use;
    r.dry_run = !confirm;
    return r;
}

RestoreToStockResponse reject(std::string code, std::string reason, bool confirm, std::uint8_t hashboard_count_to_use,
                              std::optional<std::string> staged_sha256, SlotPlan slot_plan,
                              std::vector<IocFinding> findings) {
    return refusal_response(std::move(code), std::move(reason), confirm, hashboard_count_to_use,
                            std::move(staged_sha256), std::move(slot_plan), std::move(findings));
}

std::string RestoreError::display() const {
    switch (kind) {
        case Kind::Io:
            return a ? fmt::format("io error on {}: {}", *a, b) : fmt::format("io error: {}", b);
        case Kind::CommandFailed:
            return fmt::format("command `{}` failed: {}", a.value_or(""), b);
        case Kind::InvalidTarball:
            return "invalid tarball: " + b;
        case Kind::PathTraversal:
            return "path traversal attempt rejected: " + b;
        case Kind::SafetyPreflight: {
            std::string out = "safety preflight failed: [";
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ", ";
                out += "\"" + list[i] + "\"";
            }
            return out + "]";
        }
        case Kind::NandBackup:
            return fmt::format("nand backup failed at {}: {}", a.value_or(""), b);
        case Kind::FlashDispatch:
            return "flash dispatch failed: " + b;
        case Kind::ConcurrentRestore:
            return "concurrent restore in progress";
        case Kind::Internal:
            return "internal restore-to-stock failure: " + b;
        case Kind::StagedDrift:
            return "staged tarball drifted between preflight and flash dispatch: " + b;
    }
    return b;
}

std::string digest_hex(std::span<const std::uint8_t, 32> digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t byte : digest) {
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0F]);
    }
    return out;
}

}  // namespace brovand_api::routes::restore_to_stock
