// The APW power-supply protocol, the voltage-controller frames and the
// EEPROM SKU catalog. Every object is written with its keys in byte order.

#include <brovand_api/routes/catalogs/re_catalog.hpp>

#include "routes/catalogs/document.hpp"

#include <brovand_api_types/psu_apw_protocol.hpp>
#include <brovand_api_types/re_catalog.hpp>
#include <brovand_common/json.hpp>

namespace brovand_api::routes::re_catalog {

namespace rc = brovand_api_types::re_catalog;
using brovand_api::catalogs::document;
using brovand_common::json::Writer;

namespace {

void write_apw_frame(Writer& w, std::string_view key, std::uint8_t command, std::uint8_t payload) {
    w.key(key).begin_array();
    for (std::uint8_t b : brovand_api_types::psu_apw_protocol::build_frame(command, payload)) w.value(b);
    w.end_array();
}

void write_rail(Writer& w, const rc::ApwOutputRail& r) {
    w.begin_object()
        .member("connector", r.connector)
        .member("max_current_a", r.max_current_a)
        .member("max_power_w", r.max_power_w)
        .member("output", r.output)
        .member("role", r.role)
        .member("voltage_max_v", r.voltage_max_v)
        .member("voltage_min_v", r.voltage_min_v)
        .member("watchdog_can_cut", r.watchdog_can_cut);
    w.end_object();
}

void write_preamble(Writer& w) { w.key("preamble").begin_array().value(0x55).value(0xAA).end_array(); }

}  // namespace

std::string apw_psu() {
    return document([](Writer& w) {
        w.key("apw12_dual_output").begin_object();
        w.member("ac_input_count", 2).member("ac_voltage_max_v", 240).member("ac_voltage_min_v", 200);
        w.key("outputs").begin_array();
        for (bool control_board : {false, true}) write_rail(w, rc::apw12_output_rail(control_board));
        w.end_array();
        w.member("pfc_bus_voltage_max_v", 420).member("pfc_bus_voltage_min_v", 410);
        w.end_object();
        w.key("commands").begin_array();
        for (const rc::ApwCommand& c : rc::apw_commands()) {
            w.begin_object()
                .member("code", c.code)
                .member("command", c.command)
                .member("destructive", rc::apw_destructive(c.code))
                .member("echo_ack", rc::apw_echo_ack(c.code));
            w.end_object();
        }
        w.end_array();
        w.key("dac_formula").begin_object();
        w.member("adc_raw_800_voltage_v", static_cast<double>(rc::APW_ADC_RAW_800_VOLTAGE_V))
            .member("dac_0xc8_voltage_v", static_cast<double>(rc::APW_DAC_0XC8_VOLTAGE_V))
            .member("offset_per_count_v", static_cast<double>(rc::APW_DAC_OFFSET_PER_COUNT_V))
            .member("reference_v", static_cast<double>(rc::APW_DAC_REFERENCE_V))
            .member("voltage_12_5_dac_code", 200);
        w.end_object();
        w.key("frame").begin_object().member("checksum", "8-bit sum over length + cmd + payload");
        write_preamble(w);
        w.member("shape", "[0x55, 0xAA, length, cmd, payload..., checksum]").end_object();
        w.key("frame_examples").begin_object();
        write_apw_frame(w, "set_12_5v", 0x83, 200);
        write_apw_frame(w, "watchdog_disable", 0x81, 0);
        write_apw_frame(w, "watchdog_enable", 0x81, 1);
        w.end_object();
        write_meta(w);
    });
}

std::string dspic_frames() {
    return document([](Writer& w) {
        write_meta(w);
        w.member("nak_byte", 0xF5);
        w.key("opcodes").begin_array();
        for (const rc::ControllerOpcode& o : rc::controller_opcodes()) {
            w.begin_object()
                .member("code", o.code)
                .member("destructive", rc::controller_opcode_destructive(o.code))
                .member("opcode", o.opcode)
                .end_object();
        }
        w.end_array();
        write_preamble(w);
        w.key("wire_forms").begin_array();
        for (const rc::WireForm& f : rc::controller_wire_forms()) {
            w.begin_object().member("families", f.families).member("name", f.name).member("shape", f.shape).end_object();
        }
        w.end_array();
    });
}

std::string eeprom_bhb_skus() {
    return document([](Writer& w) {
        w.key("lookup_examples").begin_array();
        for (std::string_view sku : rc::sku_lookup_samples()) {
            const rc::BhbSkuRow* row = rc::lookup_bhb_sku(sku);
            w.begin_object().key("chip_family");
            if (row != nullptr) {
                w.value(row->chip_family);
            } else {
                w.null();
            }
            w.member("recognized", row != nullptr).member("sku", sku).end_object();
        }
        w.end_array();
        write_meta(w);
        w.key("parser_boundary").begin_object();
        w.member("decrypts_eeprom", false)
            .member("hardware_reads", false)
            .member("input", "post-cipher EEPROM plaintext bytes")
            .member("writes_eeprom", false);
        w.end_object();
        w.key("preambles").begin_array();
        for (const rc::EepromPreamble& p : rc::eeprom_preambles()) {
            w.begin_object().key("bytes").begin_array().value(p.bytes[0]).value(p.bytes[1]).end_array();
            w.member("families", p.families).member("variant", p.variant).end_object();
        }
        w.end_array();
        w.key("sku_catalog").begin_array();
        for (const rc::BhbSkuRow& r : rc::bhb_sku_catalog()) {
            w.begin_object()
                .member("chip_family", r.chip_family)
                .member("confidence", r.confidence)
                .member("eeprom_variant", r.eeprom_variant)
                .member("model_family", r.model_family)
                .member("note", r.note)
                .member("pattern", r.pattern)
                .member("source", r.source);
            w.end_object();
        }
        w.end_array();
    });
}

}  // namespace brovand_api::routes::re_catalog
