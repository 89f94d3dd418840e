#include "brovand_api_types/re_catalog.hpp"

namespace brovand_api_types::re_catalog {

namespace {

constexpr std::string_view OPERATION_KINDS[] = {"read", "write", "lifecycle", "destructive"};

// Labels for the two logins that LuxOS ships enabled; the credentials
// themselves are never part of the catalog.
constexpr std::string_view SSH_FACTORY_LOGIN = "factory_root_pass";
constexpr std::string_view HTTPD_DIGEST_LOGIN = "digest_htpasswd_partial";

constexpr LuxosPortExposure LUXOS_PORTS[] = {
    {"ssh22", 22, "sshd", SSH_FACTORY_LOGIN, false, "critical", false},
    {"httpd80", 80, "busybox httpd", HTTPD_DIGEST_LOGIN, false, "high", false},
    {"rpcbind111", 111, "rpcbind", "none", false, "low", true},
    {"cgminer4028", 4028, "luxminer", "api_password", false, "medium", false},
    {"luxminer8080", 8080, "luxminer", "api_password", false, "medium", false},
    {"luxupdate9012", 9012, "luxupdate", "none", false, "low", false},
    {"rpc_statd55065", 55065, "rpc.statd", "none", false, "low", true},
};

constexpr VnishEndpointRow VNISH_ENDPOINTS[] = {
    {"unlock", "POST", "/api/v1/unlock", "none", 0, false},
    {"info", "GET", "/api/v1/info", "bearer", 0, false},
    {"summary", "GET", "/api/v1/summary", "bearer", 0, false},
    {"perf_summary", "GET", "/api/v1/perf-summary", "bearer", 0, false},
    {"chips", "GET", "/api/v1/chips", "bearer", 0, false},
    {"layout", "GET", "/api/v1/layout", "bearer", 0, false},
    {"status", "GET", "/api/v1/status", "bearer", 0, false},
    {"settings_get", "GET", "/api/v1/settings", "bearer", 0, false},
    {"settings_set", "POST", "/api/v1/settings", "bearer", 1, false},
    {"pools_get", "GET", "/api/v1/pools", "bearer", 0, false},
    {"pools_set", "POST", "/api/v1/pools", "bearer", 1, false},
    {"autotune_presets_get", "GET", "/api/v1/autotune/presets", "bearer", 0, false},
    {"autotune_presets_set", "POST", "/api/v1/autotune/presets", "bearer", 1, false},
    {"metrics", "GET", "/api/v1/metrics", "bearer", 0, false},
    {"factory_info", "GET", "/api/v1/factory-info", "bearer", 0, false},
    {"mining_restart", "POST", "/api/v1/mining/restart", "bearer", 2, false},
    {"mining_pause", "POST", "/api/v1/mining/pause", "bearer", 2, false},
    {"mining_resume", "POST", "/api/v1/mining/resume", "bearer", 2, false},
    {"mining_stop", "POST", "/api/v1/mining/stop", "bearer", 2, false},
    {"mining_start", "POST", "/api/v1/mining/start", "bearer", 2, false},
    {"system_reboot", "POST", "/api/v1/system/reboot", "bearer", 2, false},
    {"find_miner", "POST", "/api/v1/find-miner", "bearer", 1, false},
    {"upgrade", "POST", "/api/v1/upgrade", "bearer", 3, true},
    {"factory_reset", "POST", "/api/v1/factory-reset", "bearer", 3, true},
    {"restore_stock", "POST", "/api/v1/restore-stock", "bearer", 3, true},
};

constexpr std::string_view ORCHESTRATION_PHASES[] = {
    "pre_boot",      "hal_ready",         "pic_ready",      "psu_ready",       "asic_enumerated",
    "thermal_armed", "stratum_connected", "mining_capable", "autotuner_armed",
};

constexpr std::string_view BOOT_SUBSYSTEMS[] = {
    "init",      "hal",       "asic",            "pic",       "psu",      "thermal", "stratum",
    "autotuner", "mining_api", "dashboard", "fleet_installer", "telemetry", "recovery",
};

enum Sub : std::uint8_t {
    INIT, HAL, ASIC, PIC, PSU, THERMAL, STRATUM, AUTOTUNER, MINING_API, DASHBOARD, FLEET_INSTALLER, TELEMETRY,
    RECOVERY,
};

constexpr std::array<std::uint8_t, 2> DEPENDENCIES[] = {
    {HAL, INIT},       {PIC, HAL},        {PSU, PIC},        {ASIC, PSU},       {ASIC, HAL},   {THERMAL, HAL},
    {THERMAL, ASIC},   {STRATUM, INIT},   {AUTOTUNER, ASIC}, {AUTOTUNER, THERMAL}, {MINING_API, INIT},
    {DASHBOARD, INIT}, {FLEET_INSTALLER, INIT}, {TELEMETRY, MINING_API}, {RECOVERY, INIT}, {RECOVERY, PIC},
};

constexpr std::uint8_t BRINGUP_ORDER[] = {INIT,       HAL,       PIC,             PSU,       ASIC,
                                          THERMAL,    STRATUM,   AUTOTUNER,       MINING_API, DASHBOARD,
                                          FLEET_INSTALLER, TELEMETRY, RECOVERY};

constexpr BootFlowStep AM1_ZYNQ[] = {
    {"boot_rom", 0, 50, "Zynq BootROM (silicon)"},
    {"fsbl", 50, 400, "FSBL from BOOT.bin in mtd0 @ 0x0"},
    {"u_boot", 400, 700, "U-Boot 2014.07 \u2014 DTB + uImage in mtd0"},
    {"kernel", 700, 1500, "Linux 4.6.x \u2014 JFFS2 root from mtd2"},
    {"init", 1500, 2500, "/sbin/init \u2192 rc.S \u2192 runlevel 5"},
    {"services", 2000, 8000, "dropbear + lighttpd + bmminer.sh + monitor-ipsig.sh"},
    {"mining_started", 8000, 12000, "bmminer enumerates chains"},
    {"first_nonce", 15000, 20000, "First accepted shares on Stratum"},
};
constexpr BootFlowStep AM2_ZYNQ[] = {
    {"boot_rom", 0, 50, "Zynq BootROM"},
    {"fsbl", 50, 400, "FSBL from BOOT.bin at mtd0 @ 0x0"},
    {"u_boot", 400, 700, "U-Boot 2014.07 \u2014 DTB at mtd0 @ 0x1A00000"},
    {"kernel", 700, 1000, "Linux loads uramdisk from mtd1 (recovery: mtd4)"},
    {"init", 1000, 2000, "initrd /init \u2192 /sbin/init \u2192 rc 5"},
    {"services", 2000, 5000, "Same scripts as am1 but BM1397+ via dsPIC33EP"},
    {"mining_started", 5000, 10000, "Chain enumeration + power-up"},
    {"first_nonce", 10000, 15000, "First mining work dispatched"},
};
constexpr BootFlowStep AM3[] = {
    {"boot_rom", 0, 100, "Amlogic BootROM \u2192 BL2"},
    {"fsbl", 100, 800, "BL2 / FIP"},
    {"u_boot", 800, 1400, "U-Boot 2015.01 \u2014 kernel from NAND"},
    {"kernel", 1400, 3000, "Linux 4.9.113 \u2014 uImage-wrapped CPIO rootfs"},
    {"init", 3000, 4500, "BusyBox init \u2192 S37bitmainer_setup"},
    {"services", 4500, 12000, "dropbear + lighttpd + brovand"},
    {"mining_started", 12000, 25000, "Chain cold-boot (Phase A\u2192READY) \u2014 slow due to PSU PMBus"},
    {"first_nonce", 25000, 60000, "First accepted shares (S21 typical 30-45 s)"},
};
constexpr BootFlowTimeline BOOT_FLOWS[] = {
    {"am1_zynq", AM1_ZYNQ},
    {"am2_zynq", AM2_ZYNQ},
    {"am3_aml", AM3},
    {"am3_bb", AM3},
};

}  // namespace

std::string_view operation_kind_name(std::uint8_t kind) {
    return kind < std::size(OPERATION_KINDS) ? OPERATION_KINDS[kind] : OPERATION_KINDS[0];
}
std::span<const LuxosPortExposure> luxos_port_exposure() { return LUXOS_PORTS; }
std::span<const VnishEndpointRow> vnish_endpoints() { return VNISH_ENDPOINTS; }
std::span<const std::string_view> orchestration_phases() { return ORCHESTRATION_PHASES; }
std::string_view boot_subsystem_name(std::uint8_t subsystem) {
    return subsystem < std::size(BOOT_SUBSYSTEMS) ? BOOT_SUBSYSTEMS[subsystem] : std::string_view{};
}
std::span<const std::array<std::uint8_t, 2>> subsystem_dependencies() { return DEPENDENCIES; }
std::span<const std::uint8_t> subsystem_bringup_order() { return BRINGUP_ORDER; }
std::span<const BootFlowTimeline> boot_flow_timelines() { return BOOT_FLOWS; }

}  // namespace brovand_api_types::re_catalog
