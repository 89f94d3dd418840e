// The APW power-supply protocol, the voltage-controller frames and the
// EEPROM SKU catalog.

#include <brovand_api/routes/re_catalog.hpp>

#include <brovand_api_types/psu_apw_protocol.hpp>
#include <brovand_api_types/re_catalog.hpp>
#include <brovand_common/json.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::routes::re_catalog {

namespace rc = brovand_api_types::re_catalog;
using nlohmann::json;

namespace {

json frame_value(std::uint8_t command, std::uint8_t payload) {
    json bytes = json::array();
    for (std::uint8_t b : brovand_api_types::psu_apw_protocol::build_frame(command, payload)) bytes.push_back(b);
    return bytes;
}

json rail_value(const rc::ApwOutputRail& r) {
    return {{"connector", r.connector},         {"max_current_a", r.max_current_a}, {"max_power_w", r.max_power_w},
            {"output", r.output},               {"role", r.role},                   {"voltage_max_v", r.voltage_max_v},
            {"voltage_min_v", r.voltage_min_v}, {"watchdog_can_cut", r.watchdog_can_cut}};
}

json preamble_value() { return json::array({0x55, 0xAA}); }

}  // namespace

std::string apw_psu() {
    json doc = json::object();
    json outputs = json::array();
    for (bool control_board : {false, true}) outputs.push_back(rail_value(rc::apw12_output_rail(control_board)));
    doc["apw12_dual_output"] = {
        {"ac_input_count", 2},        {"ac_voltage_max_v", 240},       {"ac_voltage_min_v", 200},
        {"outputs", std::move(outputs)}, {"pfc_bus_voltage_max_v", 420}, {"pfc_bus_voltage_min_v", 410},
    };
    json commands = json::array();
    for (const rc::ApwCommand& c : rc::apw_commands()) {
        commands.push_back({{"code", c.code},
                            {"command", c.command},
                            {"destructive", rc::apw_destructive(c.code)},
                            {"echo_ack", rc::apw_echo_ack(c.code)}});
    }
    doc["commands"] = std::move(commands);
    doc["dac_formula"] = {
        {"adc_raw_800_voltage_v", static_cast<double>(rc::APW_ADC_RAW_800_VOLTAGE_V)},
        {"dac_0xc8_voltage_v", static_cast<double>(rc::APW_DAC_0XC8_VOLTAGE_V)},
        {"offset_per_count_v", static_cast<double>(rc::APW_DAC_OFFSET_PER_COUNT_V)},
        {"reference_v", static_cast<double>(rc::APW_DAC_REFERENCE_V)},
        {"voltage_12_5_dac_code", 200},
    };
    doc["frame"] = {
        {"checksum", "8-bit sum over length + cmd + payload"},
        {"preamble", preamble_value()},
        {"shape", "[0x55, 0xAA, length, cmd, payload..., checksum]"},
    };
    doc["frame_examples"] = {
        {"set_12_5v", frame_value(0x83, 200)},
        {"watchdog_disable", frame_value(0x81, 0)},
        {"watchdog_enable", frame_value(0x81, 1)},
    };
    return nested_document(std::move(doc));
}

std::string dspic_frames() {
    json doc = json::object();
    doc["nak_byte"] = 0xF5;
    json opcodes = json::array();
    for (const rc::ControllerOpcode& o : rc::controller_opcodes()) {
        opcodes.push_back(
            {{"code", o.code}, {"destructive", rc::controller_opcode_destructive(o.code)}, {"opcode", o.opcode}});
    }
    doc["opcodes"] = std::move(opcodes);
    doc["preamble"] = preamble_value();
    json forms = json::array();
    for (const rc::WireForm& f : rc::controller_wire_forms()) {
        forms.push_back({{"families", f.families}, {"name", f.name}, {"shape", f.shape}});
    }
    doc["wire_forms"] = std::move(forms);
    return nested_document(std::move(doc));
}

std::string eeprom_bhb_skus() {
    json doc = json::object();
    json examples = json::array();
    for (std::string_view sku : rc::sku_lookup_samples()) {
        const rc::BhbSkuRow* row = rc::lookup_bhb_sku(sku);
        examples.push_back({{"chip_family", row != nullptr ? json(row->chip_family) : json(nullptr)},
                            {"recognized", row != nullptr},
                            {"sku", sku}});
    }
    doc["lookup_examples"] = std::move(examples);
    doc["parser_boundary"] = {{"decrypts_eeprom", false},
                              {"hardware_reads", false},
                              {"input", "post-cipher EEPROM plaintext bytes"},
                              {"writes_eeprom", false}};
    json preambles = json::array();
    for (const rc::EepromPreamble& p : rc::eeprom_preambles()) {
        preambles.push_back(
            {{"bytes", json::array({p.bytes[0], p.bytes[1]})}, {"families", p.families}, {"variant", p.variant}});
    }
    doc["preambles"] = std::move(preambles);
    json catalog = json::array();
    for (const rc::BhbSkuRow& r : rc::bhb_sku_catalog()) {
        catalog.push_back({{"chip_family", r.chip_family},
                           {"confidence", r.confidence},
                           {"eeprom_variant", r.eeprom_variant},
                           {"model_family", r.model_family},
                           {"note", r.note},
                           {"pattern", r.pattern},
                           {"source", r.source}});
    }
    doc["sku_catalog"] = std::move(catalog);
    return nested_document(std::move(doc));
}

}  // namespace brovand_api::routes::re_catalog
