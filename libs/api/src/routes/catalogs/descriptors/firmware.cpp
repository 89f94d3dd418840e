// Other firmwares' interfaces: the VNish overlay and REST shapes, the LuxOS
// status codes, replies, web pages and system layout, the BraiinsOS unit
// wrappers and network schema.

#include <brovand_api/routes/catalogs/descriptors.hpp>

#include "envelopes.hpp"

#include <brovand_api_types/descriptors.hpp>

namespace brovand_api::rest {

namespace d = brovand_api_types::descriptors;
using namespace descriptor;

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
// command's own payload list and id 0, keys in byte order.
void luxos_reply(Writer& w, std::string_view member, std::string_view payload_key) {
    w.key(member).begin_object();
    const bool payload_first = payload_key < std::string_view("STATUS");
    if (payload_first) w.key(payload_key).begin_array().end_array();
    w.key("STATUS").begin_array().end_array();
    if (!payload_first) w.key(payload_key).begin_array().end_array();
    w.member("id", 0).end_object();
}

void empty_list(Writer& w, std::string_view key) { w.key(key).begin_array().end_array(); }

}  // namespace

std::string vnish_overlay_document() {
    return document(VNISH_OVERLAY, [](Body& w) {
        constexpr std::string_view START_ORDER[] = {"/etc/init.d/S15timezone", "/etc/init.d/S12hwscan",
                                                    "/etc/init.d/S80dashd",    "/etc/init.d/S70miner",
                                                    "/etc/init.d/S71monitor",  "/etc/init.d/S50dropbear"};
        constexpr std::string_view DISABLED[] = {"/etc/init.d/S70cgminer", "/etc/init.d/S65monitor-ipsig",
                                                 "/etc/init.d/S66monitor-recobtn", "/etc/init.d/S52miner_act",
                                                 "/etc/init.d/S71monitorcg"};
        constexpr std::string_view KILLED[] = {"lighttpd", "syslogd", "daemons", "S52miner_act", "S71monitorcg"};
        texts(w, "anthill_service_start_order", START_ORDER);
        texts(w, "bootos_sh_phases", BOOTOS_PHASES);
        w.member("recovery_remove_overlay_command", "rm -rf /nvdata/anthillos");
        texts(w, "stock_disabled_init_scripts", DISABLED);
        texts(w, "stock_killed_processes", KILLED);
    });
}

std::string vnish_schema_document() {
    return document(VNISH_SCHEMA, [](Body& body) {
        object(body, "shapes", [](Writer& w) {
            w.key("chain_entry").begin_object();
            empty_list(w, "chips");
            w.member("index", 0).end_object();
            w.key("chip_entry").begin_object();
            w.member("frequency", 0.0)
                .member("hashrate", 0.0)
                .member("hw_errors", 0)
                .member("id", 0)
                .member("power_consumption", 0.0)
                .member("status", "")
                .member("temperature", 0.0)
                .member("throttled", false)
                .end_object();
            w.key("chips").begin_object();
            empty_list(w, "chains");
            w.end_object();
            w.key("factory_info").begin_object();
            w.member("board_type", "")
                .member("has_pics", false)
                .member("mac", "")
                .member("model", "")
                .member("psu_model", "")
                .member("psu_serial", "")
                .member("serial", "")
                .end_object();
            w.key("info").begin_object();
            w.member("build_name", "")
                .member("build_uuid", "")
                .member("firmware_version", "")
                .member("hostname", "")
                .member("ip_address", "")
                .member("mac_address", "")
                .member("miner_type", "")
                .member("uptime", 0)
                .end_object();
            w.key("settings").begin_object();
            w.member("cooling_mode", "")
                .member("fan_max", 0)
                .member("fan_min", 0)
                .member("fan_mode", "")
                .member("fan_speed", 0)
                .member("ignore_chip_temp_sensors", false)
                .member("immersion_mode", false)
                .member("min_boards", 0)
                .member("mode", "");
            w.key("power_limit").null();
            w.member("preset", "")
                .member("skip_broken_temp_sensors", false)
                .member("startup_delay", 0)
                .member("temp_critical", 0)
                .member("temp_target", 0)
                .end_object();
        });
    });
}

std::string luxos_status_codes_document() {
    return document(LUXOS_STATUS_CODES, [](Body& w) {
        objects(w, "http_statuses", LUXOS_STATUSES, [](Writer& o, const LuxosStatus& s) {
            o.member("http_code", s.http_code).member("status", s.status);
        });
        object(w, "named_status_codes", [](Writer& o) {
            o.member("groups_list", 324)
                .member("kill_session", 318)
                .member("miner_events", 357)
                .member("missing_parameter", 400)
                .member("profiles_list", 323)
                .member("session_created", 316)
                .member("session_info", 319);
        });
    });
}

std::string luxos_responses_document() {
    return document(LUXOS_RESPONSES, [](Body& body) {
        object(body, "shapes", [](Writer& w) {
            luxos_reply(w, "atm", "ATM");
            luxos_reply(w, "devs", "DEVS");
            luxos_reply(w, "fans", "FANS");
            luxos_reply(w, "summary", "SUMMARY");
            luxos_reply(w, "tempctrl", "TEMPCTRL");
            luxos_reply(w, "version", "VERSION");
        });
    });
}

std::string luxos_web_map_document() {
    return document(LUXOS_WEB_MAP, [](Body& w) {
        const auto pages = d::luxos_web_pages();
        counted_objects(w, "page_count", "pages", pages, [](Writer& o, const d::LuxosWebPage& p) {
            o.member("action", p.action)
                .member("page", p.page)
                .member("path", p.path)
                .member("requires_auth", p.requires_auth)
                .member("title", p.title);
        });
    });
}

std::string luxos_architecture_document() {
    return document(LUXOS_ARCHITECTURE, [](Body& w) {
        constexpr TextPair SCRIPTS[] = {
            {"S00mount-config-partition.sh", "s00_mount_config_partition"},
            {"S20httpd-init", "s20_httpd_init"},
            {"S89ramdisk.sh", "s89_ramdisk"},
            {"S90luxminer-init", "s90_luxminer_init"},
        };
        object(w, "kernel", [](Writer& o) {
            o.member("default_hostname", "Antminer")
                .member("inittab_default_runlevel", 5)
                .member("platform", "bone66")
                .member("ramdisk_tmpfs_size_mb", 128)
                .member("version", "5.4.242")
                .member("version_tag", "5.4.242-v2023.11.1-u0-58-g9f143660-dirty-bone66");
        });
        text_pairs(w, "luxos_specific_init_scripts", {"filename", "script"}, SCRIPTS);
        objects(w, "mtd_partitions", d::luxos_mtd_partitions(), [](Writer& o, const d::MtdPartition& p) {
            o.member("mtd_index", p.mtd_index)
                .member("name", p.name)
                .member("partition", p.partition)
                .member("role", p.role)
                .member("size_bytes", p.size_bytes);
        });
    });
}

std::string proto_wire_types_document() {
    return document(PROTO_WIRE_TYPES, [](Body& w) {
        constexpr std::string_view CONVERSIONS[] = {
            "Power::from_watts(u64)", "TeraHashrate::from_giga(GigaHashrate)",
            "GigaHashrate::from_mega(MegaHashrate)", "GigaHashrate::from_tera(TeraHashrate)",
            "PowerEfficiency::from_watts_and_ths(watts:u64, ths:f64)"};
        struct Unit {
            std::string_view member;
            std::string_view field;
            bool integral;
        };
        constexpr Unit UNITS[] = {
            {"frequency", "hertz", false},
            {"giga_hashrate", "gigahash_per_second", false},
            {"hours", "hours", true},
            {"mega_hashrate", "megahash_per_second", false},
            {"power", "watt", true},
            {"power_efficiency", "joule_per_terahash", false},
            {"temperature", "degree_c", false},
            {"tera_hashrate", "terahash_per_second", false},
            {"voltage", "volt", false},
        };
        texts(w, "conversions", CONVERSIONS);
        w.member("real_hashrate", "RealHashrate is a 10-window sliding aggregator (not instantiated here).");
        object(w, "unit_types", [&UNITS](Writer& o) {
            for (const Unit& u : UNITS) {
                o.key(u.member).begin_object().key(u.field);
                if (u.integral) {
                    o.value(0);
                } else {
                    o.value(0.0);
                }
                o.end_object();
            }
        });
    });
}

std::string network_config_schema_document() {
    return document(NETWORK_CONFIG_SCHEMA, [](Body& body) {
        object(body, "configuration_default", [](Writer& w) {
            empty_list(w, "dns_servers");
            w.key("gateway").null().member("hostname", "");
            w.key("mode").null().key("netmask").null().key("static_ip").null();
        });
        object(body, "info_default", [](Writer& w) {
            empty_list(w, "dns_servers");
            w.key("gateway").null();
            empty_list(w, "ipv4_addresses");
            empty_list(w, "ipv6_addresses");
            w.key("kernel_version").null().member("mac", "");
        });
        body.member("max_hostname_len", 253);
        body.member("network_info_introduced_version", "1.1.0");
        constexpr std::string_view MODES[] = {"DHCP", "STATIC"};
        objects(body, "network_modes", MODES, [](Writer& o, std::string_view m) { o.member("mode", m); });
    });
}

}  // namespace brovand_api::rest
