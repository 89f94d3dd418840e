#pragma once
// The AM2 ".25-class" recipe guard and the small AM2 predicates around it.
//
// On AM2 control boards with the xil-25 FPGA image exactly one combination of
// settings is known to mine, and a handful of lab environment switches is
// known to break it. Before any mode is chosen the guard refuses to start
// such a unit while one of those switches is on, unless the lab bypass is on
// too. Unreadable identity files never fail the guard; they only make a match
// less likely.

#include <brovand/config/config.hpp>
#include <brovand_common/fs.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::wave55a_recipe_guard {

inline constexpr std::string_view LOG_TARGET = "brovand::wave55a_recipe_guard";

// Switches known to break the proven recipe, in the order offenders are
// listed.
inline constexpr std::array<std::string_view, 6> FORBIDDEN_SWITCHES = {
    "BROVA_AM2_PIC_RESET_AND_START_APP",  "BROVA_AM2_PIC_RESET_STRACE_DERIVED",
    "BROVA_AM2_PSU_KOVU_REGISTER_POINTER", "BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE",
    "BROVA_AM2_ALLOW_LAB_OVERVOLT",        "BROVA_AM2_TRUST_DEGRADED_FW",
};
// When on, the first two forbidden switches are not tested.
inline constexpr std::string_view STANDALONE_RE_FIX_SWITCH = "BROVA_AM2_STANDALONE_RE_FIX";
inline constexpr std::string_view FINGERPRINT_OVERRIDE_SWITCH = "BROVA_AM2_XIL25_FINGERPRINT_OVERRIDE";
inline constexpr std::string_view BYPASS_SWITCH = "BROVA_BYPASS_WAVE54_GUARD";

// The status the process ends with when the guard refuses (EX_CONFIG).
inline constexpr int REFUSAL_EXIT_STATUS = 78;

// The ".25-class" fingerprint: platform exactly "zynq-bm3-am2", board target
// ending in "xil-25", PSU variant absent, blank or "kovu" in any ASCII case.
// Every text is trimmed first.
[[nodiscard]] bool am2_xil25_fingerprint(std::string_view platform, std::string_view board_target,
                                         const std::optional<std::string>& psu_hardware_variant);

// Whether the S19j hybrid mode's BM1362 recipe applies. Only on the
// "zynq-bm3-am2" platform; a present chip text decides alone ("1362",
// "bm1362", "0x1362" in any case), else the recipe id does ("am2-s19jpro",
// "am2-s19j", or ending in "xil-25").
[[nodiscard]] bool am2_bm1362_recipe_matches(std::string_view platform, std::string_view recipe_id,
                                             const std::optional<std::string>& chip);

// The identity the guard reads, trimmed.
struct GuardIdentity {
    std::string platform;      // "/etc/brovaos/platform", else "/etc/rur_platform", else ""
    std::string board_target;  // "/etc/brovaos/board_target", else ""
    std::optional<std::string> psu_hardware_variant;  // "/etc/brovaos/psu_hardware_variant"
};

[[nodiscard]] GuardIdentity read_identity(const brovand_common::fs::Root& root);

enum class GuardOutcome {
    NotApplicable,  // not ".25-class" hardware
    Compatible,     // matching hardware, no forbidden switch on
    Bypassed,       // offenders, but the bypass is on (WARN logged)
    Refused,        // offenders without the bypass (ERROR logged): exit 78
};

struct GuardDecision {
    GuardOutcome outcome = GuardOutcome::NotApplicable;
    std::vector<std::string> offenders;
};

// Decides from the identity and the environment switches, logging the WARN
// or ERROR line of a bypass or a refusal.
[[nodiscard]] GuardDecision evaluate(const GuardIdentity& identity);

// read_identity, then evaluate.
[[nodiscard]] GuardDecision run_guard(const brovand_common::fs::Root& root);

}  // namespace brovand::wave55a_recipe_guard

namespace brovand::main {

// The platform text starts with "zynq-bm3-am2".
[[nodiscard]] bool is_am2_platform(std::string_view platform);

// The configuration declares BM1362 chips: `mining.serial_chip_type` is
// "bm1362" in any ASCII case, or `mining.model` maps exactly to chip 0x1362.
[[nodiscard]] bool configured_model_for_cli(const brovand::config::BrovandConfig& config);

// BROVA_ALLOW_AM2_BM1362_SERIAL_WORK is on.
[[nodiscard]] bool am2_bm1362_serial_work_allowed();

}  // namespace brovand::main
