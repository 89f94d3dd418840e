#include <brovand_api/routes/catalogs/api_catalog.hpp>

#include <array>

namespace brovand_api::rest {
namespace {

using Texts = std::span<const std::string_view>;

// The texts a route row carries besides its method, path, support and
// mutates flag: most rows share them with others of the same kind.
struct RowTexts {
    Texts compatibility;
    std::string_view provenance;
    Texts unsupported_fields;
    Texts limitations;
};

constexpr Texts NONE{};

constexpr std::string_view DASHBOARD[] = {"BROVA dashboard"};
constexpr std::string_view DASHBOARD_DIAGNOSTICS[] = {"BROVA dashboard", "operator diagnostics"};
constexpr std::string_view DIAGNOSTICS_INVENTORY[] = {"BROVA diagnostics", "operator inventory"};
constexpr std::string_view MULTI_FAMILY[] = {"BROVA multi-family contract", "brova-schema"};
constexpr std::string_view READINESS_COMPAT[] = {"BROVA dashboard", "operator diagnostics",
                                                 "Braiins/VNish/LuxOS parity planning"};
constexpr std::string_view FLEET_COMPAT[] = {"BROVA dashboard", "fleet tooling"};
constexpr std::string_view AXEOS_COMPAT[] = {"pyasic", "AxeOS", "ESP-Miner"};
constexpr std::string_view AXEOS_LOCATE[] = {"AxeOS locate"};
constexpr std::string_view UPDATE_CLIENTS[] = {"BROVA firmware update clients"};

constexpr std::string_view STATUS_LIMITS[] = {"BROVA-native contract; not a Bitmain/VNish OpenAPI clone."};
constexpr std::string_view CAPABILITIES_UNSUPPORTED[] = {"live_install_execution", "tier_promotion"};
constexpr std::string_view CAPABILITIES_LIMITS[] = {
    "Read-only descriptor only; support tier never promotes a SKU without exact evidence and grants only "
    "read-only caps when identity is incomplete."};
constexpr std::string_view MANIFEST_LIMITS[] = {
    "Firmware-declared manifest only; listed endpoints are not called or probed."};
constexpr std::string_view MANIFEST_ALIAS_LIMITS[] = {
    "Alias route for tools that discover compatibility metadata under /api/compatibility."};
constexpr std::string_view READINESS_UNSUPPORTED[] = {"live_competitor_probe", "donation_off_soak_result",
                                                      "hardware_promotion"};
constexpr std::string_view READINESS_LIMITS[] = {
    "Read-only readiness contract; it does not probe competitors, pools, hardware, logs, or filesystem state."};
constexpr std::string_view IDENTIFY_LIMITS[] = {
    "Side-effecting locate action; this manifest declares the route but never calls it."};
constexpr std::string_view WS_LIMITS[] = {"Streaming contract, not a REST endpoint."};

constexpr std::string_view LIVE_LIMITS[] = {"Built from live daemon state on each request; nothing is cached."};
constexpr std::string_view LIVE_WRITE_LIMITS[] = {
    "Side-effecting route; this manifest declares the route but never calls it."};
constexpr std::string_view CATALOG_LIMITS[] = {
    "Static catalog declared by firmware source; it does not probe hardware, pools, or files."};
constexpr std::string_view SNAPSHOT_UNSUPPORTED[] = {"historical_trend"};
constexpr std::string_view SNAPSHOT_LIMITS[] = {
    "Point-in-time local snapshot; it does not drive hardware or keep history."};
constexpr std::string_view READ_ONLY_LIMITS[] = {"Read-only view of local system state; it changes no setting."};
constexpr std::string_view MANIFEST_ONLY_LIMITS[] = {
    "Manifest-only contract; it does not probe the network, pools, or hardware."};
constexpr std::string_view RING_UNSUPPORTED[] = {"persisted_history"};
constexpr std::string_view RING_LIMITS[] = {
    "Bounded in-memory ring; entries older than the ring holds are not reported."};
constexpr std::string_view SCHEMA_ONLY_LIMITS[] = {
    "Schema document only; it describes the snapshot without reading live state."};
constexpr std::string_view LOCAL_ONLY_UNSUPPORTED[] = {"remote_miner_stats", "network_scan"};
constexpr std::string_view LOCAL_ONLY_LIMITS[] = {
    "Local-node statistics only; no other miner is contacted and no network scan is performed."};
constexpr std::string_view READ_ONLY_GATE_LIMITS[] = {
    "Read-only snapshot behind its configuration switch; a disabled publisher answers a disabled snapshot."};
constexpr std::string_view SEAM_UNSUPPORTED[] = {"live_pic_register_read"};
constexpr std::string_view SEAM_LIMITS[] = {
    "Catalog facts with a seam for a live snapshot; it never writes to the controller."};
constexpr std::string_view STATUS_CONTRACT_LIMITS[] = {
    "Status contract for one chip family; other families report their own sources."};
constexpr std::string_view OBSERVABILITY_LIMITS[] = {
    "Start-up timeline of this process only; earlier boots are not retained."};
constexpr std::string_view SUPERVISOR_LIMITS[] = {
    "Live view of the thermal supervisor; it changes no fan, frequency, or voltage."};
constexpr std::string_view SAFE_WRITE_LIMITS[] = {
    "Validated write of one setting; this manifest declares the route but never calls it."};
constexpr std::string_view AXEOS_UNSUPPORTED[] = {"wifi_status", "ssid"};
constexpr std::string_view AXEOS_LIMITS[] = {
    "AxeOS-shaped view; fields without a BROVA source are marked unsupported instead of guessed."};
constexpr std::string_view UPDATE_LIMITS[] = {
    "Upgrade status and upload contract; this manifest declares the route but never calls it."};

constexpr RowTexts STATUS{DASHBOARD, "mounted in rest::build_router", NONE, STATUS_LIMITS};
constexpr RowTexts CAPABILITIES{
    MULTI_FAMILY,
    "mounted in rest::build_router and projected from MinerState plus HardwareInfo into brova_schema::capability",
    CAPABILITIES_UNSUPPORTED, CAPABILITIES_LIMITS};
constexpr RowTexts MANIFEST{DIAGNOSTICS_INVENTORY, "mounted in rest::build_router", NONE, MANIFEST_LIMITS};
constexpr RowTexts MANIFEST_ALIAS{
    DIAGNOSTICS_INVENTORY,
    "mounted in rest::build_router as an alias for /api/system/api-compatibility/manifest", NONE,
    MANIFEST_ALIAS_LIMITS};
constexpr RowTexts READINESS{
    READINESS_COMPAT,
    "mounted in rest::build_router and declared from static Competitive Firmware Rezevezad RUVER contract",
    READINESS_UNSUPPORTED, READINESS_LIMITS};
constexpr RowTexts LIVE{DASHBOARD, "mounted in rest::build_router", NONE, LIVE_LIMITS};
constexpr RowTexts LIVE_WRITE{DASHBOARD, "mounted in rest::build_router", NONE, LIVE_WRITE_LIMITS};
constexpr RowTexts CATALOG{DASHBOARD_DIAGNOSTICS,
                           "mounted in rest::build_router and served from a static catalog compiled into the daemon",
                           NONE, CATALOG_LIMITS};
constexpr RowTexts LOCAL_SNAPSHOT{
    DASHBOARD_DIAGNOSTICS,
    "mounted in rest::build_router and read from a local snapshot of runtime state, sysfs, or the environment",
    SNAPSHOT_UNSUPPORTED, SNAPSHOT_LIMITS};
constexpr RowTexts READ_ONLY{DASHBOARD_DIAGNOSTICS, "mounted in rest::build_router and read from local system state",
                             NONE, READ_ONLY_LIMITS};
constexpr RowTexts MANIFEST_ONLY{DASHBOARD_DIAGNOSTICS,
                                 "mounted in rest::build_router and declared from a static manifest", NONE,
                                 MANIFEST_ONLY_LIMITS};
constexpr RowTexts RING{DASHBOARD_DIAGNOSTICS, "mounted in rest::build_router and read from an in-memory ring buffer",
                        RING_UNSUPPORTED, RING_LIMITS};
constexpr RowTexts SCHEMA_ONLY{DASHBOARD_DIAGNOSTICS,
                               "mounted in rest::build_router and declared from the snapshot's static schema", NONE,
                               SCHEMA_ONLY_LIMITS};
constexpr RowTexts LOCAL_ONLY{FLEET_COMPAT, "mounted in rest::build_router and computed from this node's pool state",
                              LOCAL_ONLY_UNSUPPORTED, LOCAL_ONLY_LIMITS};
constexpr RowTexts READ_ONLY_GATE{DASHBOARD_DIAGNOSTICS,
                                  "mounted in rest::build_router and read from the mining pipeline publisher", NONE,
                                  READ_ONLY_GATE_LIMITS};
constexpr RowTexts CATALOG_SEAM{DASHBOARD_DIAGNOSTICS,
                                "mounted in rest::build_router and served from the controller catalog", SEAM_UNSUPPORTED,
                                SEAM_LIMITS};
constexpr RowTexts STATUS_CONTRACT{DASHBOARD_DIAGNOSTICS,
                                   "mounted in rest::build_router and read from the chip temperature status", NONE,
                                   STATUS_CONTRACT_LIMITS};
constexpr RowTexts OBSERVABILITY{DASHBOARD_DIAGNOSTICS,
                                 "mounted in rest::build_router and read from the start-up timeline", NONE,
                                 OBSERVABILITY_LIMITS};
constexpr RowTexts LIVE_SUPERVISOR{DASHBOARD, "mounted in rest::build_router and read from the thermal supervisor",
                                   NONE, SUPERVISOR_LIMITS};
constexpr RowTexts SAFE_WRITE{DASHBOARD, "mounted in rest::build_router and validated before the write", NONE,
                              SAFE_WRITE_LIMITS};
constexpr RowTexts AXEOS{AXEOS_COMPAT, "mounted in rest::build_router and projected from MinerState plus HardwareInfo",
                         AXEOS_UNSUPPORTED, AXEOS_LIMITS};
constexpr RowTexts IDENTIFY{AXEOS_LOCATE, "mounted in rest::build_router and routed to the LED locate handler", NONE,
                            IDENTIFY_LIMITS};
constexpr RowTexts UPDATE{UPDATE_CLIENTS, "mounted in rest::build_router", NONE, UPDATE_LIMITS};
constexpr RowTexts UPDATE_ALIAS{UPDATE_CLIENTS, "mounted in rest::build_router as an alias of the upgrade routes", NONE,
                                UPDATE_LIMITS};
constexpr RowTexts WEBSOCKET{
    DASHBOARD, "mounted by brovand-api::lib when composing REST, WebSocket, and dashboard routes", NONE, WS_LIMITS};

constexpr CatalogRoute route(std::string_view method, std::string_view path, std::string_view support,
                             const RowTexts& texts, bool mutates) {
    return CatalogRoute{method, path, support, texts.compatibility, texts.provenance, texts.unsupported_fields,
                        texts.limitations, mutates};
}

constexpr CatalogRoute REST_ROUTES[] = {
    route("GET", "/api/status", "implemented", STATUS, false),
    route("GET", "/api/v1/capabilities", "implemented_shared_contract", CAPABILITIES, false),
    route("GET", "/api/config/donation", "implemented", LIVE, false),
    route("POST", "/api/config/donation", "implemented", LIVE_WRITE, true),
    route("GET", "/api/stats", "implemented", LIVE, false),
    route("GET", "/api/network/block", "implemented_manifest_only", MANIFEST_ONLY, false),
    route("GET", "/api/mining/work/posture", "implemented", LIVE, false),
    route("GET", "/api/mining/pipeline/manifest", "implemented_manifest_only", MANIFEST_ONLY, false),
    route("GET", "/api/mining/pipeline/snapshot/schema", "implemented_schema_only", SCHEMA_ONLY, false),
    route("GET", "/api/history/shares", "implemented", LIVE, false),
    route("GET", "/api/diagnostics/logs/manifest", "implemented", LIVE, false),
    route("GET", "/api/system/api-compatibility/manifest", "implemented", MANIFEST, false),
    route("GET", "/api/compatibility/manifest", "implemented_alias", MANIFEST_ALIAS, false),
    route("GET", "/api/dashboard/version", "implemented", LIVE, false),
    route("GET", "/api/dashboard/health", "implemented", LIVE, false),
    route("GET", "/api/competitive/readiness", "implemented_manifest_only", READINESS, false),
    route("GET", "/api/fleet/pool-stats", "implemented_local_only", LOCAL_ONLY, false),
    route("GET", "/api/mining/pipeline/snapshot", "implemented_read_only_gate", READ_ONLY_GATE, false),
    route("GET", "/api/diagnostics/failure_modes", "implemented_catalog", CATALOG, false),
    route("GET", "/api/diagnostics/chain", "implemented_local_snapshot", LOCAL_SNAPSHOT, false),
    route("GET", "/api/diagnostics/shares/local_rejects", "implemented_ring_snapshot", RING, false),
    route("GET", "/api/hardware/pic_info", "implemented_catalog_with_live_snapshot_seam", CATALOG_SEAM, false),
    route("GET", "/api/hardware/thermal/bm1368/chip_temps", "implemented_status_contract", STATUS_CONTRACT, false),
    route("GET", "/api/diagnostics/recovery_actions", "implemented_catalog", CATALOG, false),
    route("GET", "/api/system/boot_timeline", "implemented_observability", OBSERVABILITY, false),
    route("GET", "/api/history/audit", "implemented_ring_snapshot", RING, false),
    route("GET", "/api/hardware/psu_catalog", "implemented_catalog", CATALOG, false),
    route("GET", "/api/cgminer/catalog", "implemented_catalog", CATALOG, false),
    route("GET", "/api/profiles/presets", "implemented_catalog", CATALOG, false),
    route("PUT", "/api/autotuner/active", "implemented", LIVE_WRITE, true),
    route("GET", "/api/diagnostics/state_machine", "implemented_catalog", CATALOG, false),
    route("GET", "/api/system/update_capability", "implemented_catalog", CATALOG, false),
    route("GET", "/api/diagnostics/error_vocab", "implemented_catalog", CATALOG, false),
    route("GET", "/api/mining/ramp", "implemented_catalog", CATALOG, false),
    route("GET", "/api/stratum/protocol", "implemented_catalog", CATALOG, false),
    route("GET", "/api/hardware/psu_bypass_matrix", "implemented_catalog", CATALOG, false),
    route("GET", "/api/thermal/cold_environment", "implemented_catalog", CATALOG, false),
    route("GET", "/api/pools/failover_policy", "implemented_catalog", CATALOG, false),
    route("GET", "/api/tuning/constraints", "implemented_catalog", CATALOG, false),
    route("GET", "/api/diagnostics/sensor_outlier", "implemented_catalog", CATALOG, false),
    route("GET", "/api/firmware/vnish_schema", "implemented_catalog", CATALOG, false),
    route("GET", "/api/firmware/luxos_architecture", "implemented_catalog", CATALOG, false),
    route("GET", "/api/thermal/cooling_modes", "implemented_catalog", CATALOG, false),
    route("GET", "/api/thermal/supervisor", "implemented_live", LIVE_SUPERVISOR, false),
    route("GET", "/api/power/dps", "implemented_catalog", CATALOG, false),
    route("GET", "/api/network/config_schema", "implemented_catalog", CATALOG, false),
    route("GET", "/api/network/info", "implemented_read_only", READ_ONLY, false),
    route("POST", "/api/network/hostname", "implemented_safe_write", SAFE_WRITE, true),
    route("GET", "/api/miner/type", "implemented_read_only", READ_ONLY, false),
    route("GET", "/api/log/backup", "implemented_read_only", READ_ONLY, false),
    route("GET", "/api/firmware/luxos_web_map", "implemented_catalog", CATALOG, false),
    route("GET", "/api/firmware/proto_wire_types", "implemented_catalog", CATALOG, false),
    route("GET", "/api/firmware/luxos_responses", "implemented_catalog", CATALOG, false),
    route("GET", "/api/firmware/luxos_status_codes", "implemented_catalog", CATALOG, false),
    route("GET", "/api/firmware/vnish_overlay", "implemented_catalog", CATALOG, false),
    route("GET", "/api/hardware/thermal/sensors", "implemented_catalog", CATALOG, false),
    route("GET", "/api/chips", "implemented_local_snapshot", LOCAL_SNAPSHOT, false),
    route("GET", "/api/env/recipe", "implemented_local_snapshot", LOCAL_SNAPSHOT, false),
    route("GET", "/api/mining/chain/presence", "implemented_local_snapshot", LOCAL_SNAPSHOT, false),
    route("GET", "/api/mining/handoff/state", "implemented_local_snapshot", LOCAL_SNAPSHOT, false),
    route("GET", "/api/re/catalog", "implemented_catalog", CATALOG, false),
};

constexpr CatalogRoute AXEOS_ROUTES[] = {
    route("GET", "/api/system/info", "implemented", AXEOS, false),
    route("GET", "/api/system/asic", "implemented", AXEOS, false),
    route("POST", "/api/system/identify", "implemented", IDENTIFY, true),
};

constexpr CatalogRoute UPDATE_ROUTES[] = {
    route("GET", "/api/system/upgrade/status", "implemented", UPDATE, false),
    route("GET", "/api/system/update/status", "implemented_alias", UPDATE_ALIAS, false),
    route("GET", "/api/v1/system/upgrade/status", "implemented_alias", UPDATE_ALIAS, false),
    route("GET", "/api/v1/firmware/update/status", "implemented_alias", UPDATE_ALIAS, false),
    route("POST", "/api/system/upgrade", "implemented", UPDATE, true),
    route("POST", "/api/v1/system/upgrade", "implemented_alias", UPDATE_ALIAS, true),
    route("POST", "/api/v1/firmware/update", "implemented_alias", UPDATE_ALIAS, true),
};

constexpr CatalogRoute WS_ROUTES[] = {
    route("GET", "/ws", "implemented", WEBSOCKET, false),
};

constexpr std::string_view HANDLED = "recognized by cgminer::handle_command";
constexpr std::string_view REFUSED = "recognized by cgminer::handle_command and returns explicit CGMiner error 15";

constexpr std::string_view SUMMARY_LIMITS[] = {
    "Compatibility response includes BROVA field provenance for unsupported counters."};
constexpr std::string_view STATS_LIMITS[] = {
    "Reports the current BROVA chain/stat contract through CGMiner-shaped JSON."};
constexpr std::string_view POOLS_LIMITS[] = {
    "Reports configured pool view; pool management commands remain explicitly unsupported."};
constexpr std::string_view DEVS_LIMITS[] = {"Reports chain-level devices from the runtime state."};
constexpr std::string_view SWITCHPOOL_LIMITS[] = {"Pool switching is not performed."};
constexpr std::string_view ENABLEPOOL_LIMITS[] = {"Pool enable is not performed."};
constexpr std::string_view DISABLEPOOL_LIMITS[] = {"Pool disable is not performed."};
constexpr std::string_view ADDPOOL_LIMITS[] = {
    "Writes/extends the configured pool set; does not hot-switch the active pool (failover is priority/FSM-driven)."};
constexpr std::string_view RESTART_LIMITS[] = {"Restarts the brovand daemon, not a full SoC reboot."};
constexpr std::string_view QUIT_LIMITS[] = {
    "Daemon shutdown is not performed through the CGMiner TCP compatibility API."};

constexpr CatalogCommand CGMINER_COMMANDS[] = {
    {"summary", "implemented", HANDLED, SUMMARY_LIMITS, false},
    {"stats", "implemented", HANDLED, STATS_LIMITS, false},
    {"pools", "implemented", HANDLED, POOLS_LIMITS, false},
    {"devs", "implemented", HANDLED, DEVS_LIMITS, false},
    {"version", "implemented", HANDLED, NONE, false},
    {"coin", "implemented", HANDLED, NONE, false},
    {"config", "implemented", HANDLED, NONE, false},
    {"switchpool", "recognized_unsupported", REFUSED, SWITCHPOOL_LIMITS, false},
    {"enablepool", "recognized_unsupported", REFUSED, ENABLEPOOL_LIMITS, false},
    {"disablepool", "recognized_unsupported", REFUSED, DISABLEPOOL_LIMITS, false},
    {"addpool", "implemented",
     "cgminer::handle_command routes addpool to rest::grpc_bridge_set_pools (validate_and_write_pool_config core: <=3 "
     "pools, V1-URL validation, atomic TOML write)",
     ADDPOOL_LIMITS, true},
    {"restart", "implemented",
     "cgminer::handle_command routes restart to rest::grpc_bridge_reboot (trigger_daemon_restart \u2014 respawns the "
     "daemon, preserving fan management)",
     RESTART_LIMITS, true},
    {"quit", "recognized_unsupported", REFUSED, QUIT_LIMITS, false},
};

constexpr std::string_view REST_COMPAT[] = {"BROVA dashboard", "operator tooling"};
constexpr std::string_view REST_SURFACE_LIMITS[] = {
    "This is a declared subset of production-relevant REST routes, not a full OpenAPI export."};
constexpr std::string_view AXEOS_SURFACE_LIMITS[] = {
    "Compatibility-only fields with unavailable source data are marked as unsupported instead of guessed."};
constexpr std::string_view UPDATE_SURFACE_LIMITS[] = {
    "Only the mounted firmware status/update aliases are declared; this is not a full VNish /api/v1 surface."};
constexpr std::string_view CGMINER_COMPAT[] = {"CGMiner", "pyasic", "hass-miner"};
constexpr std::string_view CGMINER_SURFACE_LIMITS[] = {
    "Unauthenticated TCP compatibility API is localhost-only by default unless explicitly configured for LAN "
    "binding."};
constexpr std::string_view WS_SURFACE_LIMITS[] = {
    "The manifest declares that the WebSocket route is mounted; it does not open a socket."};

constexpr std::string_view ANY_ADDRESS = "0.0.0.0";

const CatalogSurface SURFACES[] = {
    {"brova-rest", "BROVA REST API", "http-json", 8080, ANY_ADDRESS, REST_COMPAT, REST_ROUTES, {}, REST_SURFACE_LIMITS},
    {"pyasic-axeos-rest", "AxeOS / ESP-Miner discovery REST", "http-json", 8080, ANY_ADDRESS, AXEOS_COMPAT,
     AXEOS_ROUTES, {}, AXEOS_SURFACE_LIMITS},
    {"v1-firmware-aliases", "/api/v1 firmware aliases", "http-json", 8080, ANY_ADDRESS, UPDATE_CLIENTS, UPDATE_ROUTES,
     {}, UPDATE_SURFACE_LIMITS},
    {"cgminer-tcp", "CGMiner TCP API", "cgminer-tcp-json", 4028, "127.0.0.1 unless cgminer_bind_lan=true",
     CGMINER_COMPAT, {}, CGMINER_COMMANDS, CGMINER_SURFACE_LIMITS},
    {"websocket", "BROVA WebSocket stream", "websocket-json", 8080, ANY_ADDRESS, DASHBOARD, WS_ROUTES, {},
     WS_SURFACE_LIMITS},
};

}  // namespace

std::span<const CatalogSurface> api_catalog() { return SURFACES; }

}  // namespace brovand_api::rest
