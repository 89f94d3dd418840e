#include <brovand_api/routes/catalogs/re_catalog.hpp>

#include "routes/catalogs/document.hpp"

#include <brovand_api_types/re_catalog.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/panic.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::routes::re_catalog {

namespace {

struct CatalogEntry {
    std::string_view name;
    std::string_view path;
    std::string_view description;
};

constexpr CatalogEntry CATALOGS[] = {
    {"asic_registers", "/api/re/catalog/asic-registers", "BM1387 and BM1397+ ASIC register maps."},
    {"asic_commands", "/api/re/catalog/asic-commands",
     "Family-specific ASIC command bytes and cold-boot step requirements."},
    {"boot_flow", "/api/re/catalog/boot-flow", "Static boot phase timing windows by platform tier."},
    {"boot_orchestration", "/api/re/catalog/boot-orchestration",
     "Static subsystem dependencies, bring-up order, and teardown order."},
    {"thermal_model", "/api/re/catalog/thermal-model",
     "Thermal derating constants, VNish thresholds, and fan safety caps."},
    {"firmware_stratum_matrix", "/api/re/catalog/firmware-stratum-matrix",
     "Cross-firmware SV1/SV2, version-rolling, and devfee capability matrix."},
    {"luxos_rest_commands", "/api/re/catalog/luxos-rest-commands",
     "Full LuxOS REST command catalog with auth, parameter shape, and destructive classification."},
    {"vnish_rest_endpoints", "/api/re/catalog/vnish-rest-endpoints",
     "VNish REST endpoint catalog with auth and destructive confirmation classification."},
    {"luxos_network_exposure", "/api/re/catalog/luxos-network-exposure",
     "LuxOS listen-port, auth, TLS, and default-disable risk catalog."},
    {"eeprom_bhb_skus", "/api/re/catalog/eeprom/bhb-skus",
     "EEPROM parser preambles and static BHB/A3HB SKU-to-chip-family catalog."},
    {"dspic_frames", "/api/re/catalog/dspic-frames",
     "dsPIC/PIC/APW frame preamble, opcode table, and destructive classification."},
    {"apw_psu", "/api/re/catalog/apw-psu", "APW PSU I2C protocol catalog plus APW12 dual-output rail behavior."},
    {"fpga_registers", "/api/re/catalog/fpga-registers",
     "BraiinsOS s9io FPGA chain bases, windows, registers, and baud divisor helpers."},
    {"bb_uart_trans", "/api/re/catalog/bb-uart-trans",
     "BB-platform uart_trans work-frame layout, ioctl IDs, char device, and chain map."},
    {"bm1362_baud_init", "/api/re/catalog/bm1362-baud-init",
     "BM1362 baud/init plan with byte-pinned frames and forbidden 0x40C100B7 hazard."},
    {"diode_voltage", "/api/re/catalog/diode-voltage",
     "Manual diode-voltage reference catalog and classifier input/output shape."},
    {"s21_fixture_production_warnings", "/api/re/catalog/s21-fixture-production-warnings",
     "Static warnings separating S21/AMTC fixture evidence from production cold-boot rules."},
};

constexpr CatalogDocument DOCUMENTS[] = {
    {"/api/re/catalog", catalog_index},
    {"/api/re/catalog/index", catalog_index},
    {"/api/re/catalog/asic-registers", asic_registers},
    {"/api/re/catalog/asic-registers/bm1387", asic_registers_bm1387},
    {"/api/re/catalog/asic-registers/bm1397", asic_registers_bm1397},
    {"/api/re/catalog/asic-commands", asic_commands},
    {"/api/re/catalog/thermal-model", thermal_model},
    {"/api/re/catalog/bm1362-baud-init", bm1362_baud_init},
    {"/api/re/catalog/bb-uart-trans", bb_uart_trans},
    {"/api/re/catalog/fpga-registers", fpga_registers},
    {"/api/re/catalog/diode-voltage", diode_voltage},
    {"/api/re/catalog/s21-fixture-production-warnings", s21_fixture_production_warnings},
    {"/api/re/catalog/apw-psu", apw_psu},
    {"/api/re/catalog/dspic-frames", dspic_frames},
    {"/api/re/catalog/eeprom/bhb-skus", eeprom_bhb_skus},
    {"/api/re/catalog/luxos-network-exposure", luxos_network_exposure},
    {"/api/re/catalog/vnish-rest-endpoints", vnish_rest_endpoints},
    {"/api/re/catalog/luxos-rest-commands", luxos_rest_commands},
    {"/api/re/catalog/firmware-stratum-matrix", firmware_stratum_matrix},
    {"/api/re/catalog/boot-orchestration", boot_orchestration},
    {"/api/re/catalog/boot-flow", boot_flow},
};

brovand_common::runtime::Task<http::Response> answer(std::string (*build)()) {
    co_return http::Response::json(200, build());
}

}  // namespace

void write_header_fields(const CatalogHeader& header, brovand_common::json::Writer& w) {
    w.member("schema", header.schema);
    w.member("read_only", header.read_only);
    w.member("hardware_reads", header.hardware_reads);
    w.member("hardware_writes", header.hardware_writes);
    w.member("config_writes", header.config_writes);
    w.member("mining_control", header.mining_control);
    w.member("source_crate", header.source_crate);
}

nlohmann::json header_to_value(const CatalogHeader& header) {
    nlohmann::json v = nlohmann::json::object();
    v["schema"] = header.schema;
    v["read_only"] = header.read_only;
    v["hardware_reads"] = header.hardware_reads;
    v["hardware_writes"] = header.hardware_writes;
    v["config_writes"] = header.config_writes;
    v["mining_control"] = header.mining_control;
    v["source_crate"] = header.source_crate;
    return v;
}

void serialize_chip_family_entry(brovand_common::json::Writer& w, std::string_view key,
                                 brovand_silicon_profiles::registry::ProfileChip chip) {
    w.member(key, brovand_silicon_profiles::registry::chip_key(chip));
}

void frame_bytes_to_value(const std::array<std::uint8_t, 11>& frame, brovand_common::json::Writer& w) {
    w.begin_array();
    for (std::uint8_t b : frame) w.value(b);
    w.end_array();
}

void write_boot_subsystem(std::uint8_t subsystem, brovand_common::json::Writer& w) {
    w.value(brovand_api_types::re_catalog::boot_subsystem_name(subsystem));
}

void write_meta(brovand_common::json::Writer& w) {
    const CatalogHeader header{};
    w.key("meta").begin_object();
    w.member("config_writes", header.config_writes);
    w.member("hardware_reads", header.hardware_reads);
    w.member("hardware_writes", header.hardware_writes);
    w.member("mining_control", header.mining_control);
    w.member("read_only", header.read_only);
    w.member("schema", header.schema);
    w.member("source_crate", header.source_crate);
    w.end_object();
}

std::string catalog_index() {
    return brovand_api::catalogs::document([](brovand_common::json::Writer& w) {
        write_header_fields(CatalogHeader{}, w);
        w.member("base_path", "/api/re/catalog");
        w.key("catalogs").begin_array();
        for (const CatalogEntry& e : CATALOGS) {
            w.begin_object().member("name", e.name).member("path", e.path).member("description", e.description);
            w.end_object();
        }
        w.end_array();
    });
}

std::span<const CatalogDocument> catalog_documents() { return DOCUMENTS; }

http::Handler document_handler(std::string (*build)()) {
    return [build](http::Request, std::shared_ptr<AppState>) { return answer(build); };
}

http::RouteList re_catalog_routes() {
    http::RouteList routes;
    routes.reserve(std::size(DOCUMENTS));
    for (const CatalogDocument& d : DOCUMENTS) {
        routes.push_back(http::Binding{
            .method = http::Method::Get, .path = std::string(d.path), .handler = document_handler(d.build)});
    }
    return routes;
}

}  // namespace brovand_api::routes::re_catalog
