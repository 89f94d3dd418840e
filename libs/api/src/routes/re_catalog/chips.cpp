// Chip registers and commands, the thermal model, the BM1362 baud plan, the
// uart_trans transport, the FPGA registers, the diode-voltage reference and
// the S21 fixture warnings.

#include <brovand_api/routes/re_catalog.hpp>

#include <brovand_api_types/re_catalog.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/panic.hpp>

#include <nlohmann/json.hpp>

namespace brovand_api::routes::re_catalog {

namespace rc = brovand_api_types::re_catalog;
namespace registry = brovand_silicon_profiles::registry;
using brovand_common::json::Writer;
using nlohmann::json;

namespace {

void serialize_register_map(Writer& w, const rc::AsicRegisterMap& map) {
    const std::optional<registry::ProfileChip> chip = registry::chip_from_key(map.family);
    BROVAND_ASSERT(chip.has_value());
    w.begin_object();
    serialize_chip_family_entry(w, "family", *chip);
    w.member("label", map.label);
    w.key("registers").begin_array();
    for (const rc::AsicRegisterRow& r : map.registers) {
        w.begin_object()
            .member("address", r.address)
            .member("name", r.name)
            .member("reset_value", r.reset_value)
            .member("description", r.description);
        w.end_object();
    }
    w.end_array().end_object();
}

std::string bare_register_map(const rc::AsicRegisterMap& map) {
    std::string out;
    out.reserve(128);
    Writer w(out);
    serialize_register_map(w, map);
    return out;
}

// A widened f32 (1.7 becomes 1.7000000476837158), as the nested documents
// hold every float.
json widened(float v) { return static_cast<double>(v); }

json widened(const std::optional<float>& v) {
    if (!v) return nullptr;
    return widened(*v);
}

void write_thermal_defaults(Writer& w) {
    w.member("reference_temp_c", 55.0F)
        .member("derating_threshold_c", 60.0F)
        .member("derating_per_c", 0.003F)
        .member("emergency_temp_c", 75.0F)
        .member("hysteresis_band_c", 3.0F)
        .member("min_scale", 0.3F);
}

void serialize_fan_safety_caps(Writer& w) {
    w.key("fan_safety_caps").begin_array();
    for (const rc::FanSafetyCap& c : rc::fan_safety_caps()) {
        w.begin_object()
            .member("mode", c.mode)
            .member("display", c.display)
            .member("max_pwm", c.max_pwm)
            .member("safety_cap_pwm", c.safety_cap_pwm);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

std::string asic_registers_bm1387() { return bare_register_map(rc::bm1387_register_map()); }
std::string asic_registers_bm1397() { return bare_register_map(rc::bm1397_register_map()); }

std::string asic_registers() {
    std::string out;
    out.reserve(128);
    Writer w(out);
    w.begin_object();
    write_header_fields(CatalogHeader{}, w);
    w.key("families").begin_array();
    serialize_register_map(w, rc::bm1387_register_map());
    serialize_register_map(w, rc::bm1397_register_map());
    w.end_array().end_object();
    return out;
}

std::string asic_commands() {
    std::string out;
    out.reserve(128);
    Writer w(out);
    w.begin_object();
    write_header_fields(CatalogHeader{}, w);
    w.key("commands").begin_array();
    for (const rc::AsicCommandRow& c : rc::asic_commands()) {
        w.begin_object()
            .member("command", c.command)
            .member("bm1387_byte", c.bm1387_byte)
            .member("bm1397plus_byte", c.bm1397plus_byte)
            .member("broadcast", c.broadcast);
        w.end_object();
    }
    w.end_array();
    w.key("cold_boot_steps").begin_array();
    for (const rc::ColdBootStepRow& s : rc::cold_boot_steps()) {
        w.begin_object()
            .member("step", s.step)
            .member("bm1387_required", s.bm1387_required)
            .member("bm1397plus_required", s.bm1397plus_required);
        w.end_object();
    }
    w.end_array();
    w.key("address_stride").begin_object();
    w.member("bm1387_stride", std::uint32_t{4}).member("bm1397plus_formula", "256 / chip_count");
    w.key("bm1397plus_examples").begin_array();
    for (const rc::StrideExample& e : rc::bm1397plus_stride_examples()) {
        w.begin_object().member("chip_count", e.chip_count).member("stride", e.stride).end_object();
    }
    w.end_array().end_object();
    w.end_object();
    return out;
}

std::string thermal_model() {
    std::string out;
    out.reserve(128);
    Writer w(out);
    w.begin_object();
    write_header_fields(CatalogHeader{}, w);
    w.key("defaults").begin_object();
    write_thermal_defaults(w);
    w.end_object();
    w.key("constants").begin_object();
    write_thermal_defaults(w);
    w.member("immersion_offset_c", 20.0F);
    w.end_object();
    w.key("vnish_profile_switching").begin_object();
    w.member("lower_profile_temp_c", 85.0F)
        .member("lower_profile_fan_pwm_percent", std::uint8_t{90})
        .member("raise_profile_temp_c", 60.0F)
        .member("raise_profile_fan_pwm_percent", std::uint8_t{50})
        .member("sustain_window_seconds", std::uint32_t{60});
    w.end_object();
    serialize_fan_safety_caps(w);
    w.end_object();
    return out;
}

std::string bm1362_baud_init() {
    json doc = json::object();
    doc["init_spec"] = {
        {"bm1362_asic_uart_relay_reg_0x2c_write_required", false},
        {"chip_id", {0x13, 0x62}},
        {"cores_per_chip", 4},
        {"default_baud", 115200},
        {"label", "BM1362 (S19j Pro am2)"},
        {"miscctrl_register", 0x18},
        {"miscctrl_triple_write", true},
        {"operational_baud", 3125000},
        {"pll_register", 0x08},
        {"requires_open_core", false},
        {"response_bytes", 11},
    };
    doc["baud_plan"] = {
        {"boot_baud", 115200},       {"family", "bm1362"},        {"fpga_divider", 3},
        {"host_switch_settle_ms", 50}, {"inter_write_delay_ms", 5}, {"post_third_wait_ms", 5},
        {"register_value", 0x00C100B0}, {"target_baud", 3125000},  {"triple_write_count", 3},
        {"tx_register", 0x18},
    };
    constexpr std::array<std::uint8_t, 11> FAST_UART_PREAMBLE{0x55, 0xAA, 0x51, 0x09, 0x00, 0x28,
                                                              0x00, 0x00, 0x30, 0x11, 0x12};
    constexpr std::array<std::uint8_t, 11> MISCCTRL_WRITE{0x55, 0xAA, 0x51, 0x09, 0x00, 0x18,
                                                          0x00, 0xC1, 0x00, 0xB0, 0x0B};
    doc["byte_pinned_frames"] = json::object();
    doc["byte_pinned_frames"]["fast_uart_preamble_register_0x28"] = frame_bytes_to_value(FAST_UART_PREAMBLE);
    doc["byte_pinned_frames"]["miscctrl_register_0x18_triple_write"] = frame_bytes_to_value(MISCCTRL_WRITE);
    doc["chip_family"] = "bm1362";
    doc["forbidden_miscctrl"] = {
        {"is_forbidden", true},
        {"value", 0x40C100B7},
        {"value_hex", "0x40C100B7"},
        {"why", "bit 16 is already set in MISC_CONTROL_INIT; OR-ing it again is a no-op and can leave the chain at "
                "115200"},
    };
    doc["guardrails"] = json::array({
        "broadcast 0x28 = 0x00003011 before the 0x18 triple-write",
        "write 0x18 = 0x00C100B0 three times with 5 ms spacing",
        "switch host UART to 3.125 Mbaud only after the third write and settle",
        "do not use 0x40C100B7 for BM1362",
    });
    return nested_document(std::move(doc));
}

std::string bb_uart_trans() {
    json doc = json::object();
    doc["chain_map"] = {
        {"bitmap_example_0b0101", {true, false, true, false}},
        {"chain_count", 4},
        {"tty_paths", {"/dev/ttyO1", "/dev/ttyO2", "/dev/ttyO4", "/dev/ttyO5"}},
    };
    doc["device"] = {{"major", 10}, {"minor", 59}, {"path", "/dev/uart_trans"}};
    doc["ioctl_magic"] = {{"ascii", "u"}, {"byte", 117}};
    json ioctls = json::array();
    for (const rc::UartTransIoctl& i : rc::uart_trans_ioctls()) ioctls.push_back({{"nr", i.nr}, {"op", i.op}});
    doc["ioctls"] = std::move(ioctls);
    doc["layout"] = {
        {"crc_len", 2},      {"crc_offset", 84},   {"crc_poly", 0x1021}, {"data2_len", 12},
        {"data2_offset", 8}, {"data_len", 64},     {"data_offset", 20},  {"frame_size", 86},
        {"job_id_offset", 2}, {"sno_len", 4},      {"sno_offset", 4},    {"type_offset", 0},
    };
    return nested_document(std::move(doc));
}

std::string fpga_registers() {
    // baud = 200 MHz / (16 * (divisor + 1))
    constexpr std::uint32_t FPGA_CLOCK_HZ = 200'000'000;
    auto baud = [](std::uint32_t divisor) { return FPGA_CLOCK_HZ / (16 * (divisor + 1)); };
    json doc = json::object();
    doc["baud_examples"] = {
        {"divisor_0x03_baud", baud(0x03)},
        {"divisor_0x6c_baud", baud(0x6c)},
        {"divisor_for_3125000_baud", FPGA_CLOCK_HZ / 16 / 3125000 - 1},
    };
    doc["bitstream"] = "BraiinsOS s9io v1.0.2";
    json bases = json::array();
    for (std::uint32_t chain = 0; chain < 3; ++chain) bases.push_back(rc::FPGA_CHAIN0_BASE + chain * rc::FPGA_CHAIN_STRIDE);
    doc["chain_bases"] = std::move(bases);
    json windows = json::array();
    for (const rc::FpgaWindow& win : rc::fpga_windows()) {
        const std::uint32_t base_offset = win.index * rc::FPGA_WINDOW_SIZE;
        json registers = json::array();
        for (const rc::FpgaRegisterRow& r : win.registers) {
            registers.push_back(
                {{"access", r.access}, {"description", r.description}, {"name", r.name}, {"offset", r.offset}});
        }
        const std::uint32_t first = win.registers.empty() ? 0 : win.registers.front().offset;
        windows.push_back({{"base_offset", base_offset},
                           {"chain0_first_absolute_address", rc::FPGA_CHAIN0_BASE + base_offset + first},
                           {"registers", std::move(registers)},
                           {"window", win.window}});
    }
    doc["windows"] = std::move(windows);
    return nested_document(std::move(doc));
}

std::string diode_voltage() {
    json doc = json::object();
    doc["classifier_shape"] = {
        {"diode_ohms",
         {{"input", {{"family", "s19_family"}, {"measured_ohms", 1220}, {"pin", "bi_bo"}}}, {"verdict", "healthy"}}},
        {"voltage",
         {{"input", {{"family", "s19_family"}, {"measured_v", 0.8}, {"pin", "clk"}}}, {"verdict", "healthy"}}},
    };
    json families = json::array();
    for (const rc::DiodeFamily& f : rc::diode_families()) {
        json rows = json::array();
        for (const rc::DiodeReferenceRow& r : f.reference) {
            json row = json::object();
            row["pin"] = r.pin;
            row["diode_ohms"] = r.diode_ohms ? json(*r.diode_ohms) : json(nullptr);
            row["diode_tolerance_ohms"] = r.diode_tolerance_ohms ? json(*r.diode_tolerance_ohms) : json(nullptr);
            row["voltage_v"] = widened(r.voltage_v);
            row["voltage_tolerance_v"] = widened(r.voltage_tolerance_v);
            row["voltage_range_v"] = r.voltage_range_v
                                         ? json::array({widened((*r.voltage_range_v)[0]), widened((*r.voltage_range_v)[1])})
                                         : json(nullptr);
            rows.push_back(std::move(row));
        }
        families.push_back({{"family", f.family}, {"reference", std::move(rows)}});
    }
    doc["families"] = std::move(families);
    doc["measurement_mode"] = {{"hardware_reads", false},
                               {"hardware_writes", false},
                               {"instrument", "manual multimeter measurement"},
                               {"operator_supplied", true}};
    return nested_document(std::move(doc));
}

std::string s21_fixture_production_warnings() {
    json doc = json::object();
    doc["read_only_catalog_only"] = true;
    doc["scope"] =
        "S21/S21-class and AMTC fixture evidence that must not be promoted to production cold-boot behavior without a "
        "lab gate.";
    json warnings = json::array();
    for (const rc::FixtureWarning& f : rc::fixture_warnings()) {
        warnings.push_back({{"fixture_evidence", f.fixture_evidence},
                            {"id", f.id},
                            {"operator_gate", f.operator_gate},
                            {"production_rule", f.production_rule},
                            {"source", f.source}});
    }
    doc["warnings"] = std::move(warnings);
    return nested_document(std::move(doc));
}

}  // namespace brovand_api::routes::re_catalog
