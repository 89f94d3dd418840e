// Other firmwares' interfaces: the VNish overlay and REST shapes, the LuxOS
// status codes, replies, web pages and system layout, the BraiinsOS unit
// wrappers and network schema.

#include <brovand_api/rest/late/descriptors.hpp>

#include "envelope.hpp"

#include <brovand_api_types/descriptors.hpp>

namespace brovand_api::rest::late {

namespace d = brovand_api_types::descriptors;
using descriptor::envelope;
using descriptor::INTEROP;
using descriptor::NOTES;
using descriptor::texts;
using nlohmann::json;

namespace {

constexpr std::string_view BOOTOS_PHASES[] = {
    "kill_stock_processes",      "stop_stock_init_scripts", "remove_stock_binaries", "remove_stock_init_scripts",
    "gpio_psu_and_chain_reset",  "disable_exception_trace", "bind_mount_stock_config",
    "bind_mount_anthill_config", "extract_overlay",         "symlink_preserved_configs",
    "restore_factory_configs",   "reset_shadow_password",   "rmmod_uart_trans_if_cv", "start_anthill_services",
};

struct LuxosStatus {
    std::string_view status;
    std::uint16_t http_code;
};
constexpr LuxosStatus LUXOS_STATUSES[] = {
    {"ok", 200},        {"bad_request", 400},           {"unauthorized", 401},        {"forbidden", 403},
    {"not_found", 404}, {"internal_server_error", 500}, {"service_unavailable", 503},
};

// One LuxOS reply in its default state: the shared STATUS list, the
// command's own payload list and id 0.
json luxos_reply(std::string_view payload_key) {
    json reply = json::object();
    reply["STATUS"] = json::array();
    reply[std::string(payload_key)] = json::array();
    reply["id"] = 0;
    return reply;
}

}  // namespace

std::string vnish_overlay_document() {
    json doc = envelope("vnish_overlay_layout",
                        "RE'd VNish-on-stock overlay layout + recovery reference. Read-only; touches no VNish unit, no "
                        "flash/network/hardware I/O.",
                        INTEROP,
                        "BROVA_OS documents the VNish overlay-on-stock layout + the exact recovery command so a "
                        "VNish\u2192BROVA_OS migration can be planned safely from one transparent reference.",
                        "vnish_overlay_layout");
    constexpr std::string_view START_ORDER[] = {"/etc/init.d/S15timezone", "/etc/init.d/S12hwscan",
                                                "/etc/init.d/S80dashd",    "/etc/init.d/S70miner",
                                                "/etc/init.d/S71monitor",  "/etc/init.d/S50dropbear"};
    constexpr std::string_view DISABLED[] = {"/etc/init.d/S70cgminer", "/etc/init.d/S65monitor-ipsig",
                                             "/etc/init.d/S66monitor-recobtn", "/etc/init.d/S52miner_act",
                                             "/etc/init.d/S71monitorcg"};
    constexpr std::string_view KILLED[] = {"lighttpd", "syslogd", "daemons", "S52miner_act", "S71monitorcg"};
    doc["anthill_service_start_order"] = texts(START_ORDER);
    doc["bootos_sh_phases"] = texts(BOOTOS_PHASES);
    doc["recovery_remove_overlay_command"] = "rm -rf /nvdata/anthillos";
    doc["stock_disabled_init_scripts"] = texts(DISABLED);
    doc["stock_killed_processes"] = texts(KILLED);
    return descriptor::body(doc);
}

std::string vnish_schema_document() {
    json doc = envelope("vnish_settings",
                        "RE-derived VNish REST response-shape reference (default-instantiated). Read-only; touches no "
                        "VNish unit, no network, no hardware I/O.",
                        INTEROP,
                        "BROVA_OS ships a clean-room RE reference of VNish REST shapes so fleet tooling can "
                        "detect/interop across firmwares from one API.",
                        "vnish_settings");
    json shapes = json::object();
    shapes["chain_entry"] = {{"chips", json::array()}, {"index", 0}};
    shapes["chip_entry"] = {{"frequency", 0.0}, {"hashrate", 0.0},        {"hw_errors", 0},
                            {"id", 0},          {"power_consumption", 0.0}, {"status", ""},
                            {"temperature", 0.0}, {"throttled", false}};
    shapes["chips"] = {{"chains", json::array()}};
    shapes["factory_info"] = {{"board_type", ""}, {"has_pics", false}, {"mac", ""},   {"model", ""},
                              {"psu_model", ""},  {"psu_serial", ""},  {"serial", ""}};
    shapes["info"] = {{"build_name", ""},  {"build_uuid", ""},  {"firmware_version", ""}, {"hostname", ""},
                      {"ip_address", ""},  {"mac_address", ""}, {"miner_type", ""},       {"uptime", 0}};
    shapes["settings"] = {{"cooling_mode", ""},
                          {"fan_max", 0},
                          {"fan_min", 0},
                          {"fan_mode", ""},
                          {"fan_speed", 0},
                          {"ignore_chip_temp_sensors", false},
                          {"immersion_mode", false},
                          {"min_boards", 0},
                          {"mode", ""},
                          {"power_limit", nullptr},
                          {"preset", ""},
                          {"skip_broken_temp_sensors", false},
                          {"startup_delay", 0},
                          {"temp_critical", 0},
                          {"temp_target", 0}};
    doc["shapes"] = std::move(shapes);
    return descriptor::body(doc);
}

std::string luxos_status_codes_document() {
    json doc = envelope("luxos_rest_envelope",
                        "RE'd LuxOS REST status-code reference. Read-only; touches no LuxOS unit, no network or "
                        "hardware I/O.",
                        INTEROP,
                        "BROVA_OS publishes the LuxOS REST status-code + HTTP-status contract so fleet tooling can "
                        "decode LuxOS responses through one transparent reference.",
                        "luxos_rest_envelope");
    json statuses = json::array();
    for (const LuxosStatus& s : LUXOS_STATUSES) statuses.push_back({{"http_code", s.http_code}, {"status", s.status}});
    doc["http_statuses"] = std::move(statuses);
    doc["named_status_codes"] = {{"groups_list", 324},       {"kill_session", 318},    {"miner_events", 357},
                                 {"missing_parameter", 400}, {"profiles_list", 323},   {"session_created", 316},
                                 {"session_info", 319}};
    return descriptor::body(doc);
}

std::string luxos_responses_document() {
    json doc = envelope("luxos_response_payloads",
                        "RE'd LuxOS CGMiner-compat response-shape reference (default-instantiated). Read-only; touches "
                        "no LuxOS unit, no network or hardware I/O.",
                        INTEROP,
                        "BROVA_OS publishes a clean-room RE reference of LuxOS CGMiner-compat response shapes so "
                        "pyasic/hass-miner tooling can interop across firmwares from one API.",
                        "luxos_response_payloads");
    json shapes = json::object();
    shapes["atm"] = luxos_reply("ATM");
    shapes["devs"] = luxos_reply("DEVS");
    shapes["fans"] = luxos_reply("FANS");
    shapes["summary"] = luxos_reply("SUMMARY");
    shapes["tempctrl"] = luxos_reply("TEMPCTRL");
    shapes["version"] = luxos_reply("VERSION");
    doc["shapes"] = std::move(shapes);
    return descriptor::body(doc);
}

std::string luxos_web_map_document() {
    json doc = envelope("luxos_web_pages",
                        "RE'd LuxOS web-UI surface map. Read-only; touches no LuxOS unit, no network or hardware I/O.",
                        INTEROP,
                        "BROVA_OS documents the LuxOS web-UI surface so operators migrating off LuxOS have a "
                        "transparent map of what BROVA_OS replaces.",
                        "luxos_web_pages");
    json pages = json::array();
    for (const d::LuxosWebPage& p : d::luxos_web_pages()) {
        pages.push_back({{"action", p.action},
                         {"page", p.page},
                         {"path", p.path},
                         {"requires_auth", p.requires_auth},
                         {"title", p.title}});
    }
    doc["page_count"] = pages.size();
    doc["pages"] = std::move(pages);
    return descriptor::body(doc);
}

std::string luxos_architecture_document() {
    json doc = envelope("luxos_system_architecture",
                        "RE'd LuxOS NAND/MTD + init + kernel layout. Read-only recovery-planning reference; issues no "
                        "flash, network, or hardware I/O.",
                        INTEROP,
                        "BROVA_OS documents the LuxOS NAND/init/kernel layout so uninstall-to-stock / BROVA_OS install "
                        "can be planned safely from one transparent reference.",
                        "luxos_system_architecture");
    doc["kernel"] = {{"default_hostname", "Antminer"},
                     {"inittab_default_runlevel", 5},
                     {"platform", "bone66"},
                     {"ramdisk_tmpfs_size_mb", 128},
                     {"version", "5.4.242"},
                     {"version_tag", "5.4.242-v2023.11.1-u0-58-g9f143660-dirty-bone66"}};
    json scripts = json::array();
    scripts.push_back({{"filename", "S00mount-config-partition.sh"}, {"script", "s00_mount_config_partition"}});
    scripts.push_back({{"filename", "S20httpd-init"}, {"script", "s20_httpd_init"}});
    scripts.push_back({{"filename", "S89ramdisk.sh"}, {"script", "s89_ramdisk"}});
    scripts.push_back({{"filename", "S90luxminer-init"}, {"script", "s90_luxminer_init"}});
    doc["luxos_specific_init_scripts"] = std::move(scripts);
    json partitions = json::array();
    for (const d::MtdPartition& p : d::luxos_mtd_partitions()) {
        partitions.push_back({{"mtd_index", p.mtd_index},
                              {"name", p.name},
                              {"partition", p.partition},
                              {"role", p.role},
                              {"size_bytes", p.size_bytes}});
    }
    doc["mtd_partitions"] = std::move(partitions);
    return descriptor::body(doc);
}

std::string proto_wire_types_document() {
    json doc = envelope("braiinsos_proto_wire_types",
                        "BraiinsOS gRPC proto unit-wrapper reference (default-instantiated). Read-only; no network or "
                        "hardware I/O.",
                        INTEROP,
                        "BROVA_OS publishes the BraiinsOS gRPC proto unit-type contract + conversions transparently "
                        "for cross-firmware tooling.",
                        "braiinsos_proto_wire_types");
    constexpr std::string_view CONVERSIONS[] = {
        "Power::from_watts(u64)", "TeraHashrate::from_giga(GigaHashrate)", "GigaHashrate::from_mega(MegaHashrate)",
        "GigaHashrate::from_tera(TeraHashrate)", "PowerEfficiency::from_watts_and_ths(watts:u64, ths:f64)"};
    doc["conversions"] = texts(CONVERSIONS);
    doc["real_hashrate"] = "RealHashrate is a 10-window sliding aggregator (not instantiated here).";
    doc["unit_types"] = {
        {"frequency", {{"hertz", 0.0}}},
        {"giga_hashrate", {{"gigahash_per_second", 0.0}}},
        {"hours", {{"hours", 0}}},
        {"mega_hashrate", {{"megahash_per_second", 0.0}}},
        {"power", {{"watt", 0}}},
        {"power_efficiency", {{"joule_per_terahash", 0.0}}},
        {"temperature", {{"degree_c", 0.0}}},
        {"tera_hashrate", {{"terahash_per_second", 0.0}}},
        {"voltage", {{"volt", 0.0}}},
    };
    return descriptor::body(doc);
}

std::string network_config_schema_document() {
    json doc = envelope("network_configuration",
                        "Network-configuration schema reference. Read-only; changes no network state and issues no "
                        "network or hardware I/O.",
                        NOTES, "BROVA_OS publishes its network-config schema + RFC-1035 hostname bound transparently.",
                        "braiinsos_network_configuration");
    doc["configuration_default"] = {{"dns_servers", json::array()}, {"gateway", nullptr}, {"hostname", ""},
                                    {"mode", nullptr},              {"netmask", nullptr}, {"static_ip", nullptr}};
    doc["info_default"] = {{"dns_servers", json::array()},    {"gateway", nullptr},
                           {"ipv4_addresses", json::array()}, {"ipv6_addresses", json::array()},
                           {"kernel_version", nullptr},       {"mac", ""}};
    doc["max_hostname_len"] = 253;
    doc["network_info_introduced_version"] = "1.1.0";
    doc["network_modes"] = json::array({{{"mode", "DHCP"}}, {{"mode", "STATIC"}}});
    return descriptor::body(doc);
}

}  // namespace brovand_api::rest::late
