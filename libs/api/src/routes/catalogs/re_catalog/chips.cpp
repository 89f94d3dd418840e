// Chip registers and commands, the thermal model, the BM1362 baud plan, the
// uart_trans transport, the FPGA registers, the diode-voltage reference and
// the S21 fixture warnings.

#include <brovand_api/routes/catalogs/re_catalog.hpp>

#include "routes/catalogs/document.hpp"

#include <brovand_api_types/re_catalog.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/panic.hpp>

namespace brovand_api::routes::re_catalog {

namespace rc = brovand_api_types::re_catalog;
namespace registry = brovand_silicon_profiles::registry;
using brovand_api::catalogs::document;
using brovand_common::json::Writer;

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
double widened(float v) { return static_cast<double>(v); }

std::optional<double> widened(const std::optional<float>& v) {
    if (!v) return std::nullopt;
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
    return document([](Writer& w) {
        write_header_fields(CatalogHeader{}, w);
        w.key("families").begin_array();
        serialize_register_map(w, rc::bm1387_register_map());
        serialize_register_map(w, rc::bm1397_register_map());
        w.end_array();
    });
}

std::string asic_commands() {
    return document([](Writer& w) {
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
    });
}

std::string thermal_model() {
    return document([](Writer& w) {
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
    });
}

std::string bm1362_baud_init() {
    return document([](Writer& w) {
        w.key("baud_plan").begin_object();
        w.member("boot_baud", 115200)
            .member("family", "bm1362")
            .member("fpga_divider", 3)
            .member("host_switch_settle_ms", 50)
            .member("inter_write_delay_ms", 5)
            .member("post_third_wait_ms", 5)
            .member("register_value", 0x00C100B0)
            .member("target_baud", 3125000)
            .member("triple_write_count", 3)
            .member("tx_register", 0x18);
        w.end_object();
        constexpr std::array<std::uint8_t, 11> FAST_UART_PREAMBLE{0x55, 0xAA, 0x51, 0x09, 0x00, 0x28,
                                                                  0x00, 0x00, 0x30, 0x11, 0x12};
        constexpr std::array<std::uint8_t, 11> MISCCTRL_WRITE{0x55, 0xAA, 0x51, 0x09, 0x00, 0x18,
                                                              0x00, 0xC1, 0x00, 0xB0, 0x0B};
        w.key("byte_pinned_frames").begin_object();
        w.key("fast_uart_preamble_register_0x28");
        frame_bytes_to_value(FAST_UART_PREAMBLE, w);
        w.key("miscctrl_register_0x18_triple_write");
        frame_bytes_to_value(MISCCTRL_WRITE, w);
        w.end_object();
        w.member("chip_family", "bm1362");
        w.key("forbidden_miscctrl").begin_object();
        w.member("is_forbidden", true)
            .member("value", 0x40C100B7)
            .member("value_hex", "0x40C100B7")
            .member("why",
                    "bit 16 is already set in MISC_CONTROL_INIT; OR-ing it again is a no-op and can leave the chain at "
                    "115200");
        w.end_object();
        w.key("guardrails").begin_array();
        w.value("broadcast 0x28 = 0x00003011 before the 0x18 triple-write")
            .value("write 0x18 = 0x00C100B0 three times with 5 ms spacing")
            .value("switch host UART to 3.125 Mbaud only after the third write and settle")
            .value("do not use 0x40C100B7 for BM1362");
        w.end_array();
        w.key("init_spec").begin_object();
        w.member("bm1362_asic_uart_relay_reg_0x2c_write_required", false);
        w.key("chip_id").begin_array().value(0x13).value(0x62).end_array();
        w.member("cores_per_chip", 4)
            .member("default_baud", 115200)
            .member("label", "BM1362 (S19j Pro am2)")
            .member("miscctrl_register", 0x18)
            .member("miscctrl_triple_write", true)
            .member("operational_baud", 3125000)
            .member("pll_register", 0x08)
            .member("requires_open_core", false)
            .member("response_bytes", 11);
        w.end_object();
        write_meta(w);
    });
}

std::string bb_uart_trans() {
    return document([](Writer& w) {
        w.key("chain_map").begin_object();
        w.key("bitmap_example_0b0101").begin_array().value(true).value(false).value(true).value(false).end_array();
        w.member("chain_count", 4);
        w.key("tty_paths").begin_array();
        w.value("/dev/ttyO1").value("/dev/ttyO2").value("/dev/ttyO4").value("/dev/ttyO5");
        w.end_array().end_object();
        w.key("device").begin_object().member("major", 10).member("minor", 59).member("path", "/dev/uart_trans");
        w.end_object();
        w.key("ioctl_magic").begin_object().member("ascii", "u").member("byte", 117).end_object();
        w.key("ioctls").begin_array();
        for (const rc::UartTransIoctl& i : rc::uart_trans_ioctls()) {
            w.begin_object().member("nr", i.nr).member("op", i.op).end_object();
        }
        w.end_array();
        w.key("layout").begin_object();
        w.member("crc_len", 2)
            .member("crc_offset", 84)
            .member("crc_poly", 0x1021)
            .member("data2_len", 12)
            .member("data2_offset", 8)
            .member("data_len", 64)
            .member("data_offset", 20)
            .member("frame_size", 86)
            .member("job_id_offset", 2)
            .member("sno_len", 4)
            .member("sno_offset", 4)
            .member("type_offset", 0);
        w.end_object();
        write_meta(w);
    });
}

std::string fpga_registers() {
    // baud = 200 MHz / (16 * (divisor + 1))
    constexpr std::uint32_t FPGA_CLOCK_HZ = 200'000'000;
    auto baud = [](std::uint32_t divisor) { return FPGA_CLOCK_HZ / (16 * (divisor + 1)); };
    return document([&](Writer& w) {
        w.key("baud_examples").begin_object();
        w.member("divisor_0x03_baud", baud(0x03))
            .member("divisor_0x6c_baud", baud(0x6c))
            .member("divisor_for_3125000_baud", FPGA_CLOCK_HZ / 16 / 3125000 - 1);
        w.end_object();
        w.member("bitstream", "BraiinsOS s9io v1.0.2");
        w.key("chain_bases").begin_array();
        for (std::uint32_t chain = 0; chain < 3; ++chain) w.value(rc::FPGA_CHAIN0_BASE + chain * rc::FPGA_CHAIN_STRIDE);
        w.end_array();
        write_meta(w);
        w.key("windows").begin_array();
        for (const rc::FpgaWindow& win : rc::fpga_windows()) {
            const std::uint32_t base_offset = win.index * rc::FPGA_WINDOW_SIZE;
            const std::uint32_t first = win.registers.empty() ? 0 : win.registers.front().offset;
            w.begin_object()
                .member("base_offset", base_offset)
                .member("chain0_first_absolute_address", rc::FPGA_CHAIN0_BASE + base_offset + first);
            w.key("registers").begin_array();
            for (const rc::FpgaRegisterRow& r : win.registers) {
                w.begin_object()
                    .member("access", r.access)
                    .member("description", r.description)
                    .member("name", r.name)
                    .member("offset", r.offset);
                w.end_object();
            }
            w.end_array().member("window", win.window).end_object();
        }
        w.end_array();
    });
}

std::string diode_voltage() {
    return document([](Writer& w) {
        w.key("classifier_shape").begin_object();
        w.key("diode_ohms").begin_object();
        w.key("input").begin_object().member("family", "s19_family").member("measured_ohms", 1220).member("pin", "bi_bo");
        w.end_object().member("verdict", "healthy").end_object();
        w.key("voltage").begin_object();
        w.key("input").begin_object().member("family", "s19_family").member("measured_v", 0.8).member("pin", "clk");
        w.end_object().member("verdict", "healthy").end_object();
        w.end_object();
        w.key("families").begin_array();
        for (const rc::DiodeFamily& f : rc::diode_families()) {
            w.begin_object().member("family", f.family);
            w.key("reference").begin_array();
            for (const rc::DiodeReferenceRow& r : f.reference) {
                w.begin_object()
                    .member("diode_ohms", r.diode_ohms)
                    .member("diode_tolerance_ohms", r.diode_tolerance_ohms)
                    .member("pin", r.pin);
                w.key("voltage_range_v");
                if (r.voltage_range_v) {
                    w.begin_array().value(widened((*r.voltage_range_v)[0])).value(widened((*r.voltage_range_v)[1]));
                    w.end_array();
                } else {
                    w.null();
                }
                w.member("voltage_tolerance_v", widened(r.voltage_tolerance_v))
                    .member("voltage_v", widened(r.voltage_v))
                    .end_object();
            }
            w.end_array().end_object();
        }
        w.end_array();
        w.key("measurement_mode").begin_object();
        w.member("hardware_reads", false)
            .member("hardware_writes", false)
            .member("instrument", "manual multimeter measurement")
            .member("operator_supplied", true);
        w.end_object();
        write_meta(w);
    });
}

std::string s21_fixture_production_warnings() {
    return document([](Writer& w) {
        write_meta(w);
        w.member("read_only_catalog_only", true);
        w.member("scope",
                 "S21/S21-class and AMTC fixture evidence that must not be promoted to production cold-boot behavior "
                 "without a lab gate.");
        w.key("warnings").begin_array();
        for (const rc::FixtureWarning& f : rc::fixture_warnings()) {
            w.begin_object()
                .member("fixture_evidence", f.fixture_evidence)
                .member("id", f.id)
                .member("operator_gate", f.operator_gate)
                .member("production_rule", f.production_rule)
                .member("source", f.source);
            w.end_object();
        }
        w.end_array();
    });
}

}  // namespace brovand_api::routes::re_catalog
