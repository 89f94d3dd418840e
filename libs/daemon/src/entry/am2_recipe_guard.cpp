#include <brovand/entry/am2_recipe_guard.hpp>

#include <brovand/board/board_identity.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

namespace {

namespace ascii_case = brovand_common::ascii_case;

}  // namespace

namespace brovand::wave55a_recipe_guard {
namespace {

namespace blog = brovand_common::log;
namespace text = brovand_common::text;

constexpr std::string_view AM2_PLATFORM = "zynq-bm3-am2";

bool switch_on(std::string_view name) {
    const std::optional<std::string> value = brovand_common::env::var(name);
    return value && text::is_truthy(*value);
}

std::string read_trimmed(const brovand_common::fs::Root& root, std::string_view path, bool& ok) {
    auto content = brovand_common::fs::read_to_string(root, path);
    ok = content.has_value();
    return ok ? std::string(text::trim(*content)) : std::string();
}

}  // namespace

bool am2_xil25_fingerprint(std::string_view platform, std::string_view board_target,
                           const std::optional<std::string>& psu_hardware_variant) {
    if (text::trim(platform) != AM2_PLATFORM) return false;
    if (!text::trim(board_target).ends_with("xil-25")) return false;
    if (!psu_hardware_variant) return true;
    const std::string_view variant = text::trim(*psu_hardware_variant);
    return variant.empty() || ascii_case::to_lower(variant) == "kovu";
}

bool am2_bm1362_recipe_matches(std::string_view platform, std::string_view recipe_id,
                               const std::optional<std::string>& chip) {
    if (text::trim(platform) != AM2_PLATFORM) return false;
    if (chip && !text::trim(*chip).empty()) {
        const std::string lowered = ascii_case::to_lower(text::trim(*chip));
        return lowered == "1362" || lowered == "bm1362" || lowered == "0x1362";
    }
    const std::string id = ascii_case::to_lower(text::trim(recipe_id));
    return id == "am2-s19jpro" || id == "am2-s19j" || id.ends_with("s19jpro-xil-25") || id.ends_with("xil-25");
}

GuardIdentity read_identity(const brovand_common::fs::Root& root) {
    GuardIdentity identity;
    bool ok = false;
    identity.platform = read_trimmed(root, "/etc/brovaos/platform", ok);
    if (!ok) identity.platform = read_trimmed(root, "/etc/rur_platform", ok);
    identity.board_target = read_trimmed(root, "/etc/brovaos/board_target", ok);
    std::string variant = read_trimmed(root, "/etc/brovaos/psu_hardware_variant", ok);
    if (ok) identity.psu_hardware_variant = std::move(variant);
    return identity;
}

GuardDecision evaluate(const GuardIdentity& id) {
    bool matches = am2_xil25_fingerprint(id.platform, id.board_target, id.psu_hardware_variant);
    if (!matches && switch_on(FINGERPRINT_OVERRIDE_SWITCH) && id.board_target == "am2-s19j") {
        matches = am2_xil25_fingerprint(id.platform, "am2-xil-25", id.psu_hardware_variant);
    }
    if (!matches) return {GuardOutcome::NotApplicable, {}};

    GuardDecision decision;
    const bool exempt_pic_reset = switch_on(STANDALONE_RE_FIX_SWITCH);
    for (std::size_t i = 0; i < FORBIDDEN_SWITCHES.size(); ++i) {
        if (exempt_pic_reset && i < 2) continue;
        if (switch_on(FORBIDDEN_SWITCHES[i])) decision.offenders.emplace_back(FORBIDDEN_SWITCHES[i]);
    }
    if (decision.offenders.empty()) {
        decision.outcome = GuardOutcome::Compatible;
        return decision;
    }

    if (switch_on(BYPASS_SWITCH)) {
        decision.outcome = GuardOutcome::Bypassed;
        BROVAND_WARN(LOG_TARGET,
                     "Wave-55a guard BYPASSED via {} — proceeding despite recipe-broken env. This is a LAB-ONLY "
                     "override; production launchers MUST NOT set this. See "
                     "feedback_am2_25_proven_mining_recipe_2026_05_24.md.",
                     BYPASS_SWITCH, blog::debug("offenders", decision.offenders), blog::text("platform", id.platform),
                     blog::text("board_target", id.board_target),
                     blog::debug("psu_hardware_variant", id.psu_hardware_variant),
                     blog::text("bypass_env", BYPASS_SWITCH));
        return decision;
    }

    decision.outcome = GuardOutcome::Refused;
    std::string names;
    for (const std::string& name : decision.offenders) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    BROVAND_ERROR(LOG_TARGET,
                  "Wave-55a guard REFUSING to start: {} forbidden env var(s) set on `.25`-class XIL hardware. Each of "
                  "these env vars has been LIVE-FALSIFIED on `.25` — setting any one re-breaks the Wave-54 PROVEN "
                  "MINING RECIPE (proof run: 12 shares accepted by a public pool in 165 s through a bosminer "
                  "handoff). Forbidden vars set: {}. Runbook: docs/dev/2026-05-24-25-proven-mining/RUNBOOK.md. "
                  "Load-bearing rule: feedback_am2_25_proven_mining_recipe_2026_05_24.md. To override for "
                  "lab/recovery only, set {}=1 (loud warning + continue). Exiting with EX_CONFIG ({}).",
                  decision.offenders.size(), names, BYPASS_SWITCH, REFUSAL_EXIT_STATUS,
                  blog::debug("offenders", decision.offenders), blog::text("platform", id.platform),
                  blog::text("board_target", id.board_target),
                  blog::debug("psu_hardware_variant", id.psu_hardware_variant));
    return decision;
}

GuardDecision run_guard(const brovand_common::fs::Root& root) {
    return evaluate(read_identity(root));
}

}  // namespace brovand::wave55a_recipe_guard

namespace brovand::main {

bool is_am2_platform(std::string_view platform) {
    return platform.size() >= 12 && platform.starts_with("zynq-bm3-am2");
}

bool configured_model_for_cli(const brovand::config::BrovandConfig& config) {
    const auto& mining = config.mining;
    if (mining.serial_chip_type && ascii_case::to_lower(*mining.serial_chip_type) == "bm1362") return true;
    if (mining.model) {
        const auto info = brovand::board_identity::chip_label_for_model(*mining.model);
        if (info && info->chip_id == 0x1362) return true;
    }
    return false;
}

bool am2_bm1362_serial_work_allowed() {
    const std::optional<std::string> value = brovand_common::env::var("BROVA_ALLOW_AM2_BM1362_SERIAL_WORK");
    return value && brovand_common::text::is_truthy(*value);
}

}  // namespace brovand::main
