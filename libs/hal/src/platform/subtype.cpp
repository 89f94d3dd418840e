#include <brovand_hal/platform/subtype.hpp>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_hal/i2c/bus.hpp>

#include <array>
#include <span>

namespace blog = brovand_common::log;

namespace brovand_hal::platform::subtype {
namespace {

constexpr std::string_view TARGET = "brovand_hal::platform::subtype";
constexpr std::string_view SUBTYPE_PATH = "/etc/subtype";

// The PIC1704 answers at 0x20 on the first bus.
constexpr std::uint8_t PROBE_BUS = 0;
constexpr std::uint8_t PROBE_ADDR = 0x20;

using brovand_common::hex2;

// One zero-length write to 0x20 on bus 0: only the address phase goes on the
// wire, so an acknowledgement proves a device is there. The bus handle is
// released on every path.
bool probe_pic1704(const HwEnv& env) {
    auto bus = i2c::I2cBus::open(env, PROBE_BUS);
    if (!bus) {
        BROVAND_WARN(TARGET, "PIC1704 probe: /dev/i2c-{} open failed → false", PROBE_BUS,
                     blog::display("bus", PROBE_BUS), blog::display("error", bus.error().to_string()));
        return false;
    }
    if (auto selected = bus->set_slave_address(PROBE_ADDR); !selected) {
        BROVAND_WARN(TARGET, "PIC1704 probe: set_slave failed → false", blog::display("bus", PROBE_BUS),
                     blog::display("addr", hex2(PROBE_ADDR)),
                     blog::display("error", selected.error().to_string()));
        return false;
    }
    if (auto written = bus->write(std::span<const std::uint8_t>{}); !written) {
        BROVAND_INFO(TARGET, "PIC1704 probe: NACK / write error → PIC1704 not present",
                     blog::display("bus", PROBE_BUS), blog::display("addr", hex2(PROBE_ADDR)),
                     blog::display("error", written.error().to_string()));
        return false;
    }
    BROVAND_INFO(TARGET, "PIC1704 probe: ACK observed → PIC1704 candidate confirmed",
                 blog::display("bus", PROBE_BUS), blog::display("addr", hex2(PROBE_ADDR)));
    return true;
}

}  // namespace

std::string_view to_string(VoltageControllerKind kind) {
    switch (kind) {
        case VoltageControllerKind::Pic1704: return "pic1704";
        case VoltageControllerKind::Dspic33Ep: return "dspic33ep";
        case VoltageControllerKind::Pic16f1704: return "pic16f1704";
        case VoltageControllerKind::NoPic: return "nopic";
    }
    return "nopic";
}

std::optional<std::string> read_platform_subtype(const HwEnv& env) {
    auto text = brovand_common::fs::read_to_string(env.root, SUBTYPE_PATH);
    if (!text) {
        BROVAND_DEBUG(TARGET, "platform subtype: not present (legacy / non-Bitmain firmware)",
                      blog::text("path", SUBTYPE_PATH), blog::display("error", text.error().message()));
        return std::nullopt;
    }
    const std::string_view trimmed = brovand_common::text::trim(*text);
    if (trimmed.empty()) {
        BROVAND_WARN(TARGET, "platform subtype: file present but empty", blog::text("path", SUBTYPE_PATH));
        return std::nullopt;
    }
    BROVAND_INFO(TARGET, "platform subtype: read", blog::text("path", SUBTYPE_PATH),
                 blog::text("subtype", trimmed));
    return std::string(trimmed);
}

VoltageControllerKind classify_subtype(const HwEnv& env, std::optional<std::string_view> subtype) {
    VoltageControllerKind kind = VoltageControllerKind::NoPic;
    if (!subtype) {
        BROVAND_DEBUG(TARGET, "subtype: absent → defaulting to Dspic33Ep");
        kind = VoltageControllerKind::Dspic33Ep;
    } else {
        const std::string upper = brovand_common::ascii_case::to_upper(*subtype);
        const bool aml = upper.starts_with("AMLCTRL_");
        const bool ctrl_prefix = aml || upper.starts_with("CVCTRL_") || upper.starts_with("BBCTRL_");
        if (ctrl_prefix && upper.find("BHB42XXX") != std::string::npos) {
            BROVAND_DEBUG(TARGET, "subtype: BHB42XXX → Pic1704");
            if (probe_pic1704(env)) {
                BROVAND_INFO(TARGET, "voltage controller classification: PIC1704 confirmed by subtype + probe",
                             blog::text("subtype", *subtype), blog::display("bus", PROBE_BUS),
                             blog::display("kind", to_string(VoltageControllerKind::Pic1704)));
                return VoltageControllerKind::Pic1704;
            }
            BROVAND_WARN(TARGET,
                         "voltage controller classification: subtype says PIC1704 but 0x20 probe NACK — falling "
                         "back to Dspic33Ep (existing safe path)",
                         blog::text("subtype", *subtype), blog::display("bus", PROBE_BUS));
            return VoltageControllerKind::Dspic33Ep;
        }
        if (aml && upper.find("BHB56") != std::string::npos) {
            BROVAND_DEBUG(TARGET, "subtype: AMLCtrl_BHB56xxx → Dspic33Ep");
            kind = VoltageControllerKind::Dspic33Ep;
        } else if (aml) {
            BROVAND_DEBUG(TARGET, "subtype: AMLCtrl_* (non-BHB42/56) → NoPic");
            kind = VoltageControllerKind::NoPic;
        } else if (upper.starts_with("S9")) {
            BROVAND_DEBUG(TARGET, "subtype: S9 family → Pic16f1704");
            kind = VoltageControllerKind::Pic16f1704;
        } else {
            BROVAND_WARN(TARGET,
                         "subtype: UNKNOWN string → NoPic fail-closed (no PIC/dsPIC voltage commands; report this "
                         "subtype so it can be classified)");
            kind = VoltageControllerKind::NoPic;
        }
    }
    BROVAND_INFO(TARGET, "voltage controller classification: subtype-only (no PIC1704 probe needed)",
                 blog::text("subtype", subtype ? *subtype : std::string_view("<missing>")),
                 blog::display("kind", to_string(kind)));
    return kind;
}

std::optional<VoltageControllerKind> classify_board_target(std::string_view text) {
    static constexpr std::array<std::string_view, 4> DSPIC = {"dspic33ep", "dspic-fw89", "dspic33ep-fw89",
                                                              "dspic33ep16gs202"};
    static constexpr std::array<std::string_view, 3> TUNNEL = {"apw-uart-tunnel", "apw12-uart-tunnel",
                                                               "apw12_uart_tunnel"};
    const std::string key = brovand_common::ascii_case::to_lower(brovand_common::text::trim(text));
    for (std::string_view known : DSPIC) {
        if (key == known) {
            BROVAND_INFO(TARGET, "board-target classification: explicit dsPIC33EP voltage controller",
                         blog::text("board_target_voltage_controller", text));
            return VoltageControllerKind::Dspic33Ep;
        }
    }
    for (std::string_view known : TUNNEL) {
        if (key == known) {
            BROVAND_INFO(TARGET,
                         "board-target classification: apw12-uart-tunnel → Dspic33Ep (am3-bb S19J_IO_BOARD_V2_0; "
                         "APW12 upstream PSU plus hashboard fw=0x89 dsPICs)",
                         blog::text("board_target_psu_kind", text));
            return VoltageControllerKind::Dspic33Ep;
        }
    }
    BROVAND_DEBUG(TARGET, "board-target classification: unrecognized PSU-kind string → no override",
                  blog::text("board_target_psu_kind", text));
    return std::nullopt;
}

}  // namespace brovand_hal::platform::subtype
