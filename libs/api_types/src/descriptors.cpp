#include "brovand_api_types/descriptors.hpp"

#include <cmath>

namespace brovand_api_types::descriptors {

namespace {

constexpr LuxosWebPage WEB_PAGES[] = {
    {"dashboard", "/dashboard", "Dashboard", "read", true},
    {"presets", "/presets", "Preset Profiles", "write", true},
    {"temperature", "/temperature", "Temperature & ATM", "write", true},
    {"pools", "/pools", "Pools", "write", true},
    {"logs_current", "/logs/current", "Logs \u2014 Current", "read", true},
    {"logs_history", "/logs/history", "Logs \u2014 History", "read", true},
    {"logs_audit", "/logs/audit", "Logs \u2014 Audit", "read", true},
    {"settings", "/settings", "Settings", "write", true},
    {"recovery", "/firmware/recovery.html", "Recovery", "destructive", true},
};

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
constexpr MtdPartition MTD_PARTITIONS[] = {
    {0, "spl", "spl0", "spl_backup", 128 * KIB},
    {1, "spl.bak1", "spl1", "spl_backup", 128 * KIB},
    {2, "spl.bak2", "spl2", "spl_backup", 128 * KIB},
    {3, "spl.bak3", "spl3", "spl_backup", 128 * KIB},
    {4, "u-boot", "u_boot", "bootloader", 1700 * KIB},
    {5, "bootenv", "bootenv", "boot_env", 128 * KIB},
    {6, "fdt", "fdt", "device_tree", 128 * KIB},
    {7, "kernel", "kernel", "kernel", 5 * MIB},
    {8, "root", "factory_root", "factory_rootfs", 20 * MIB},
    {9, "config", "config", "config", 2 * MIB},
    {10, "sig", "sig", "signature", 2 * MIB},
    {11, "nvdata", "nvdata", "active_rootfs", 96 * MIB},
};

using S = ConstraintSlot;
constexpr TuningConstraint CONSTRAINTS[] = {
    {"power_target_watts", "performance", S::U32, 500, 5500, 3500},
    {"hashrate_target_ths", "performance", S::F64, 1.0, 500.0, 110.0},
    {"fan_speed_pct", "fan", S::Pct, 0, 100, 70},
    {"min_fan_speed_pct", "fan", S::Pct, 0, 100, 20},
    {"max_fan_speed_pct", "fan", S::Pct, 0, 100, 100},
    {"target_temperature_c", "thermal", S::F64, 60.0, 90.0, 75.0},
    {"hot_temperature_c", "thermal", S::F64, 70.0, 95.0, 85.0},
    {"dangerous_temperature_c", "thermal", S::F64, 80.0, 100.0, 90.0},
    {"power_step_watts", "performance", S::U32, 10, 500, 100},
    {"hashrate_step_ths", "performance", S::F64, 0.5, 50.0, 5.0},
    {"min_power_target_watts", "performance", S::U32, 100, 2000, 500},
    {"min_hashrate_target_ths", "performance", S::F64, 0.5, 100.0, 10.0},
    {"shutdown_duration_hours", "autotuner", S::U32, 1, 168, 4},
    {"autotuner_startup_minutes", "autotuner", S::U32, 0, 240, 30},
    {"atm_temp_window_c", "thermal", S::F64, 1.0, 20.0, 5.0},
};

constexpr std::string_view S19_MINERS = "S19, S19 Pro, S19j, S19j Pro, T19";
constexpr PsuModel apw12_1215(std::string_view model, std::string_view label, bool feedback) {
    return {model, label, 12.0F, 15.0F, 233, 3600, std::nullopt, 200, 240, 94, feedback, S19_MINERS};
}
constexpr auto NONE = std::nullopt;
constexpr PsuModel PSU_MODELS[] = {
    {"apw3", "APW3 / APW3++", 11.6F, 13.0F, 133, 1600, 1200, 100, 264, 93, false, "S7, S9, S9i, S9j, S9k, SE, T9"},
    {"apw5", "APW5", 12.0F, 12.0F, 125, 1500, NONE, 200, 240, 93, false, "S5, S7 (early)"},
    {"apw7", "APW7", 11.6F, 13.0F, 150, 1800, 1000, 100, 264, 95, false, "S9, S9i, L3+, D3, T9+, Z9"},
    {"apw8_low_v", "APW8 (8-9.2 V)", 8.0F, 9.2F, NONE, NONE, NONE, 200, 240, 93, false, "DR5"},
    {"apw8_mid_v", "APW8 (10-11 V)", 10.0F, 11.0F, NONE, NONE, NONE, 200, 240, 93, false, "S11"},
    {"apw8_high_v", "APW8 (16-20 V)", 16.32F, 20.04F, NONE, NONE, NONE, 200, 240, 93, false, "S15, T15"},
    {"apw9", "APW9", 14.5F, 21.0F, 170, 3600, NONE, 200, 240, 90, false, "S17, S17 Pro, T17"},
    {"apw9_plus", "APW9+", 14.5F, 21.0F, 200, 3600, NONE, 200, 240, 90, false, "S17+, S17e, T17+, T17e"},
    apw12_1215("apw12_1215a", "APW121215a", false),
    apw12_1215("apw12_1215b", "APW121215b", false),
    apw12_1215("apw12_1215c", "APW121215c", false),
    apw12_1215("apw12_1215d", "APW121215d", true),
    apw12_1215("apw12_1215e", "APW121215e", true),
    apw12_1215("apw12_1215f", "APW121215f", true),
    apw12_1215("apw12_1215g", "APW121215g", true),
    {"apw12_1417", "APW12 (1417)", 14.0F, 17.0F, 233, 3600, NONE, 200, 240, 94, false, "L7, K7, DR7, HS3, KA3"},
    {"apw12_a", "APW12A", 12.0F, 12.0F, NONE, NONE, NONE, 200, 240, 93, false, "Older models (no voltage adj.)"},
    {"apw17_1215", "APW17 (1215)", 12.0F, 15.0F, 267, 3600, NONE, 220, 277, 94, true,
     "S21, S21 Pro, S21 XP, S19j XP, KS5"},
};

constexpr RampMilestone REFERENCE_RAMP[] = {
    {"csv_begin", 0, 0, 0.0F, "CSV begins; PIC controller starting on all chains"},
    {"chains_enumerated", 15, 0, 0.0F, "All three chains enumerate full 126 chips"},
    {"cold_env_adjusted", 45, 470, 0.0F, "Cold-environment profile adjustment (T<27C ambient)"},
    {"open_core_voltage_ramp", 47, 590, 0.0F, "Voltage ramped to 14.92 V (open-core overshoot)"},
    {"first_hashrate", 115, 400, 3.18F, "First non-zero hashrate (~3 GH/s open-core noise)"},
    {"freq_ramp_start", 130, 1000, 30.0F, "Frequency ramp begins (5 MHz/step)"},
    {"voltage_trimmed", 200, 2500, 80.0F, "Voltage trimmed from 14.92 V to autotune target ~13.8 V"},
    {"steady_state_warmup", 300, 3000, 100.0F, "Steady-state warm-up nearly complete"},
    {"autotune_converged", 600, 3300, 110.0F, "Autotune converged; per-chip freq stable"},
};

constexpr PowerPreset S9_PRESETS[] = {
    {620, 5.36F, 115.7F},  {750, 7.5F, 100.0F},   {880, 9.64F, 91.3F},  {1320, 13.5F, 97.8F},
    {1500, 14.43F, 103.9F}, {1720, 15.4F, 111.7F}, {1980, 16.3F, 121.5F},
};
constexpr PowerPreset S19_PRESETS[] = {
    {1630, 67.0F, 24.3F},  {1780, 71.0F, 25.1F},  {1920, 76.0F, 25.3F},  {2103, 81.0F, 26.0F},
    {2270, 86.0F, 26.4F},  {2475, 91.0F, 27.2F},  {2710, 96.0F, 28.2F},  {2900, 101.0F, 28.7F},
    {3095, 105.0F, 29.5F}, {3310, 110.0F, 30.1F}, {3600, 115.0F, 31.3F}, {3900, 120.0F, 32.5F},
    {4300, 125.0F, 34.4F}, {4700, 130.0F, 36.2F},
};
constexpr PowerPreset S19J_PRO_A_PRESETS[] = {
    {1740, 65.0F, 26.8F},  {1800, 70.0F, 25.7F},  {1850, 76.0F, 24.3F},  {2000, 80.0F, 25.0F},
    {2150, 83.0F, 25.9F},  {2300, 87.0F, 26.4F},  {2500, 92.0F, 27.2F},  {2700, 96.0F, 28.1F},
    {2970, 100.0F, 29.7F}, {3320, 110.0F, 30.2F}, {3670, 120.0F, 30.6F}, {4110, 130.0F, 31.6F},
    {5760, 160.0F, 36.0F},
};
constexpr PowerPreset S19J_PRO_PLUS_PRESETS[] = {
    {1450, 65.0F, 22.3F}, {1600, 70.0F, 22.9F}, {1750, 75.0F, 23.3F},  {1900, 80.0F, 23.8F},
    {2050, 85.0F, 24.1F}, {2500, 94.0F, 26.6F}, {2800, 108.0F, 25.9F}, {3200, 116.0F, 27.6F},
};
constexpr PowerPreset S21_PRESETS[] = {
    {2700, 150.0F, 18.0F}, {2950, 165.0F, 17.9F}, {3120, 175.0F, 17.8F}, {3300, 188.0F, 17.6F}, {3500, 200.0F, 17.5F},
};
constexpr PresetModel PRESET_MODELS[] = {
    {"antminer_s9", "bm1387", S9_PRESETS},
    {"antminer_s17", "bm1397", {}},
    {"antminer_s19", "bm1398", S19_PRESETS},
    {"antminer_s19j_pro_a", "bm1362", S19J_PRO_A_PRESETS},
    {"antminer_s19j_pro_plus", "bm1362", S19J_PRO_PLUS_PRESETS},
    {"antminer_s19k_pro", "bm1366", {}},
    {"antminer_s21", "bm1368", S21_PRESETS},
    {"antminer_s21_pro", "bm1370", {}},
    {"antminer_l3_plus", "bm1485", {}},
    {"antminer_l7", "bm1489", {}},
};

// kind, LuxOS extension, destructive.
constexpr CgminerCatalogEntry set(std::string_view name, bool lux, bool destructive, std::string_view doc) {
    return {name, "set", lux, destructive, doc};
}
constexpr CgminerCatalogEntry get(std::string_view name, bool lux, std::string_view doc) {
    return {name, "get", lux, false, doc};
}
constexpr CgminerCatalogEntry CGMINER_CATALOG[] = {
    set("switchpool", false, false, "Switch active mining pool"),
    set("enablepool", false, false, "Enable a configured pool"),
    set("disablepool", false, false, "Disable a configured pool"),
    set("addpool", false, false, "Add a pool (url, user, password)"),
    set("removepool", false, false, "Remove a configured pool"),
    set("fanset", false, false, "Set fan speed or fan mode"),
    set("frequencyset", true, false, "Set hashboard frequency"),
    set("frequencystop", true, false, "Stop a running frequency change"),
    set("reboot", false, true, "Soft reboot the daemon"),
    set("voltageset", true, false, "Set hashboard voltage"),
    set("tunerswitch", true, false, "Enable or disable the tuner"),
    set("healthctrlset", true, false, "Set health-control options"),
    set("healthchipset", true, false, "Set per-chip health options"),
    set("ledset", false, false, "Set the front-panel LED state"),
    set("profileset", true, false, "Select the active power profile"),
    set("tunableswitch", true, false, "Enable or disable tunable mode"),
    set("removegroup", false, false, "Remove a pool group"),
    set("groupquota", true, false, "Set a pool group's quota"),
    set("rebootdevice", false, true, "Hard reboot the device (kernel reboot)"),
    set("resetminer", false, true, "Reset miner state to first-boot"),
    set("tempctrlset", true, false, "Set temperature-control targets"),
    set("immersionswitch", true, false, "Switch immersion-cooling mode"),
    set("updateset", true, false, "Set firmware update options"),
    set("updaterun", true, true, "Execute a staged firmware update"),
    set("curtail", false, true, "Curtail mining (sleep state)"),
    set("netset", true, false, "Set network configuration"),
    set("profilenew", true, false, "Create a custom power profile"),
    set("profilerem", true, false, "Remove a custom power profile"),
    set("atmset", true, false, "Set advanced thermal management options"),
    set("enableboard", true, false, "Enable a hashboard"),
    set("disableboard", true, false, "Disable a hashboard"),
    set("pooloptsset", true, false, "Update [app.pool_options] at runtime"),
    set("resetconfig", true, true, "Wipe configuration to defaults"),
    set("tempsensorset", true, false, "Set temperature-sensor options"),
    set("logset", false, false, "Set log levels"),
    set("uninstallluxos", true, true, "Wipe LuxOS install (clean uninstall path)"),
    set("autotunerset", true, false, "Set autotuner options"),
    set("profilerestore", true, false, "Restore a power profile to its defaults"),
    set("powertargetset", true, false, "Set the power target in watts"),
    set("psuset", true, false, "Set power-supply options"),
    get("config", false, "Read the miner configuration"),
    get("devdetails", false, "Read device details"),
    get("edevs", false, "Read enabled devices"),
    get("summary", false, "Read the mining summary"),
    get("stats", false, "Read detailed statistics"),
    get("estats", false, "Read extended statistics"),
    get("check", false, "Check whether a command exists"),
    get("lcd", false, "Read the one-line status summary"),
    get("temps", false, "Read temperatures"),
    get("frequencyget", true, "Read hashboard frequencies"),
    get("voltageget", true, "Read hashboard voltages"),
    get("tunerstatus", true, "Read tuner status"),
    get("healthctrl", true, "Read health-control options"),
    get("healthchipget", true, "Read per-chip health"),
    get("logon", false, "Open a session"),
    get("logoff", false, "Close a session"),
    get("session", false, "Read the current session"),
    get("groups", false, "Read pool groups"),
    get("limits", true, "Read configuration bounds (for dashboard wizard)"),
    get("profileget", true, "Read a power profile"),
    get("tempsensor", true, "Read temperature-sensor options"),
    get("autotunerget", true, "Read autotuner options"),
    get("hashboardopts", true, "Read per-hashboard options (NoPic, OvertempAuto)"),
    get("updatecheck", true, "Check for a firmware update"),
    get("events", true, "Read recent events from the audit log"),
    get("metrics", true, "Read metric buckets"),
    get("system", true, "Read system information"),
    get("audit", true, "Read /var/log/audit.json events"),
    get("psuget", true, "Read power-supply status"),
    get("version", false, "Read version information"),
    get("pools", false, "Read configured pools"),
    get("profiles", true, "Read available power profiles"),
    get("devs", false, "Read devices"),
    get("coin", false, "Read coin and network details"),
    get("tempctrl", true, "Read temperature-control targets"),
    get("asccount", false, "Read the ASIC device count"),
    get("kill", false, "Daemon kill (terminate)"),
    get("addgroup", false, "Add a new pool group (no-arg variant: list groups)"),
};

constexpr TimelineRow BROVA_OS_TIMELINE[] = {
    {0, 0.0F, "BootROM (per SoC)"},
    {1, 0.4F, "FSBL + U-Boot"},
    {3, 0.7F, "Linux mounts UBI rootfs"},
    {4, 1.5F, "/sbin/init runs procd (Buildroot)"},
    {5, 3.5F, "S80dashboard + S82brovand + S99upgrade"},
    {6, 10.0F, "brovand cold-boot init Phase A\u2192READY"},
    {8, 13.5F, "First nonces"},
};

}  // namespace

std::span<const LuxosWebPage> luxos_web_pages() { return WEB_PAGES; }
std::span<const MtdPartition> luxos_mtd_partitions() { return MTD_PARTITIONS; }
std::span<const TuningConstraint> tuning_constraints() { return CONSTRAINTS; }
std::span<const PsuModel> psu_models() { return PSU_MODELS; }
std::span<const RampMilestone> luxos_reference_ramp() { return REFERENCE_RAMP; }
std::span<const PresetModel> power_preset_models() { return PRESET_MODELS; }
std::span<const CgminerCatalogEntry> cgminer_catalog() { return CGMINER_CATALOG; }
std::span<const TimelineRow> brova_os_timeline() { return BROVA_OS_TIMELINE; }

const PowerPreset* sweet_spot(std::span<const PowerPreset> presets) {
    const PowerPreset* best = nullptr;
    for (const PowerPreset& p : presets) {
        if (!std::isfinite(p.j_per_th) || !(p.j_per_th > 0.0F)) continue;
        if (best == nullptr || p.j_per_th < best->j_per_th) best = &p;
    }
    return best;
}

}  // namespace brovand_api_types::descriptors
