#pragma once
// The read-only reference catalogs under /api/re/catalog. Every document is
// built from constant tables on each request and is the same on every call;
// no handler reads hardware, configuration, files or runtime state.
//
// Three styles: flat (the header's seven members, then the document's own in
// declaration order, f32 in its shortest form), nested (a tree whose objects
// come out in byte order of their keys at every depth, the header as "meta",
// f32 widened to f64) and bare (no header).

#include <brovand_api/http/types.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brovand_common::json {
class Writer;
}

namespace brovand_api::routes::re_catalog {

struct CatalogHeader {
    std::string_view schema = "brovaos.re.catalog.v1";
    bool read_only = true;
    bool hardware_reads = false;
    bool hardware_writes = false;
    bool config_writes = false;
    bool mining_control = false;
    std::string_view source_crate = "brovand-api-types";
};

// The seven header members in record order, into an open object.
void write_header_fields(const CatalogHeader& header, brovand_common::json::Writer& w);
// The same seven members as a generic object (byte order when written).
[[nodiscard]] nlohmann::json header_to_value(const CatalogHeader& header);
// One member `key` whose value is the chip family's slug ("bm1387").
void serialize_chip_family_entry(brovand_common::json::Writer& w, std::string_view key,
                                 brovand_silicon_profiles::registry::ProfileChip chip);
// An 11-byte chip command frame as an array of its bytes.
void frame_bytes_to_value(const std::array<std::uint8_t, 11>& frame, brovand_common::json::Writer& w);
// The member "meta" of a nested-style document: the header with its keys in
// byte order. Nested documents are written with every object's members
// already in byte order of their keys.
void write_meta(brovand_common::json::Writer& w);
// A boot subsystem's name as a JSON string.
void write_boot_subsystem(std::uint8_t subsystem, brovand_common::json::Writer& w);

// The documents, each a complete compact body.
[[nodiscard]] std::string catalog_index();
[[nodiscard]] std::string asic_registers();
[[nodiscard]] std::string asic_registers_bm1387();
[[nodiscard]] std::string asic_registers_bm1397();
[[nodiscard]] std::string asic_commands();
[[nodiscard]] std::string thermal_model();
[[nodiscard]] std::string bm1362_baud_init();
[[nodiscard]] std::string bb_uart_trans();
[[nodiscard]] std::string fpga_registers();
[[nodiscard]] std::string diode_voltage();
[[nodiscard]] std::string s21_fixture_production_warnings();
[[nodiscard]] std::string apw_psu();
[[nodiscard]] std::string dspic_frames();
[[nodiscard]] std::string eeprom_bhb_skus();
[[nodiscard]] std::string luxos_network_exposure();
[[nodiscard]] std::string vnish_rest_endpoints();
[[nodiscard]] std::string luxos_rest_commands();
[[nodiscard]] std::string firmware_stratum_matrix();
[[nodiscard]] std::string boot_orchestration();
[[nodiscard]] std::string boot_flow();

struct CatalogDocument {
    std::string_view path;
    std::string (*build)();
};
// Every catalog path with its document, the two index paths included.
[[nodiscard]] std::span<const CatalogDocument> catalog_documents();

// A GET handler answering 200 "application/json" with `build()`, whatever
// the request holds.
[[nodiscard]] http::Handler document_handler(std::string (*build)());

// The 21 GET bindings of the catalog paths.
[[nodiscard]] http::RouteList re_catalog_routes();

}  // namespace brovand_api::routes::re_catalog
