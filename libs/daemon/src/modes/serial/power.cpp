#include <brovand/modes/serial/power.hpp>

#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand/modes/serial/heartbeat.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/panic_hook.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/board_control.hpp>
#include <brovand_hal/platform/amlogic.hpp>
#include <brovand_hal/platform/zynq.hpp>
#include <brovand_hal/psu/apw12.hpp>
#include <brovand_hal/psu_gpio_gate.hpp>
#include <brovand_hal/uio.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;
using namespace std::chrono_literals;
using brovand_common::Error;

constexpr std::array<std::uint8_t, 3> DSPIC_ADDRS = {0x20, 0x21, 0x22};
constexpr std::uint16_t BM1362_PIC_MV = 13700;

std::string hex8(std::uint8_t v) { return fmt::format("0x{:02X}", v); }

template <class E>
std::unexpected<Error> wrap(const E& cause, std::string context) {
    return std::unexpected(Error(cause.to_string()).context(std::move(context)));
}

std::optional<std::uint8_t> reset_slot(std::string_view device) {
    if (device == "/dev/ttyS1") return 0;
    if (device == "/dev/ttyS2") return 1;
    if (device == "/dev/ttyS3") return 2;
    if (device == "/dev/ttyS4") return 3;
    return std::nullopt;
}

const brovand::config::PsuOverride* active_override(const brovand::config::BrovandConfig& config) {
    const auto& o = config.power.psu_override;
    return o && o->enabled ? &*o : nullptr;
}

double efficiency(const brovand::config::PsuOverride& o) {
    return brovand::runtime::hardware_info::psu_efficiency_for_model(o.model).value_or(0.93);
}

std::optional<std::string_view> gate_spec(const brovand::config::BrovandConfig& config) {
    if (!config.psu.pwr_control_gpio) return std::nullopt;
    return std::string_view(*config.psu.pwr_control_gpio);
}

// The shared PSU and its heartbeat thread, after a successful cold boot.
brovand_common::Status start_psu(SerialRunState& state, brovand_hal::psu::Apw121215a psu, bool service_path) {
    const auto& cfg = state.config.psu;
    if (auto booted = psu.cold_boot_sequence_write_only(static_cast<double>(cfg.voltage_mv) / 1000.0); !booted) {
        return wrap(booted.error(), service_path ? "BM1362 direct path APW service cold_boot_sequence failed"
                                                 : "BM1362 direct path PSU write-only cold_boot_sequence failed");
    }
    auto shared = std::make_shared<SharedPsu>(std::move(psu));
    PsuHeartbeatInput input{state.env, brovand::s19j_hybrid_mining::psu_heartbeat_interval(cfg.heartbeat_hz), shared,
                            state.threads.token()};
    auto spawned = state.threads.spawn("s19j-serial-psu-hb", [input]() mutable { psu_heartbeat_thread(input); });
    if (!spawned) {
        return std::unexpected(std::move(spawned.error())
                                   .context(service_path ? "Failed to spawn BM1362 direct PSU service heartbeat thread"
                                                         : "Failed to spawn BM1362 direct PSU heartbeat thread"));
    }
    const unsigned hz = std::max<unsigned>(cfg.heartbeat_hz, 1);
    if (service_path) {
        BROVAND_INFO(TARGET, "BM1362 direct PSU service heartbeat thread spawned", blog::field("hz", hz));
    } else {
        BROVAND_INFO(TARGET, "BM1362 direct PSU heartbeat thread spawned", blog::field("hz", hz));
    }
    state.env.clock->sleep(5s);
    state.guard.set_direct_psu(std::move(shared));
    return {};
}

}  // namespace

void pulse_am2_hashboard_reset(const brovand_hal::HwEnv& env, std::string_view device) {
    const std::optional<std::uint8_t> slot = reset_slot(device);
    if (!slot) return;
    auto platform = brovand_hal::platform::zynq::ZynqPlatform::detect(env.root);
    if (!platform) {
        BROVAND_WARN(TARGET, "Failed to detect Zynq platform for am2 reset pulse", blog::field("slot", *slot),
                     blog::text("path", device), blog::display("error", platform.error().to_string()));
        return;
    }
    if (!platform->board_control_uio) {
        BROVAND_WARN(TARGET, "am2 board-control IP not available for reset pulse", blog::field("slot", *slot),
                     blog::text("path", device));
        return;
    }
    auto uio = brovand_hal::uio::UioDevice::open(env, *platform->board_control_uio);
    if (!uio) {
        BROVAND_WARN(TARGET, "Failed to open am2 board-control for reset pulse", blog::field("slot", *slot),
                     blog::text("path", device), blog::display("error", uio.error().to_string()));
        return;
    }
    if (auto pulsed = brovand_hal::board_control::pulse_hashboard_reset(env, *slot); !pulsed) {
        BROVAND_WARN(TARGET, "am2 board-control reset pulse failed", blog::field("slot", *slot),
                     blog::text("path", device), blog::display("error", pulsed.error().to_string()));
    }
}

brovand_common::Status nopic_psu_enable(SerialRunState& state) {
    BROVAND_INFO(TARGET, "Phase 1: PSU enable (NoPic model, TAS5782M kernel-managed)");
    if (const auto* o = active_override(state.config)) {
        BROVAND_INFO(TARGET,
                     "NoPic (am3-aml): PSU OVERRIDE honored as INFORMATIONAL — PSU enable is GPIO-437-only + "
                     "kernel-managed TAS5782M voltage, so there is no smart-PSU probe to bypass; declared model + "
                     "efficiency recorded for telemetry",
                     blog::text("model", o->model), blog::field("rail_v", o->voltage_v),
                     blog::field("efficiency", efficiency(*o)));
    }
    if (auto on = brovand_hal::platform::amlogic::AmlogicPlatform::psu_enable(state.env); !on) {
        return wrap(on.error(), "Failed to enable NoPic PSU");
    }
    state.nopic_psu_enabled = true;
    (void)brovand::main::set_panic_context(state.env.root,
                                           brovand::main::NoPicPanicContext{state.config.thermal.fan_max_pwm});
    const auto temps = brovand_hal::platform::amlogic::AmlogicPlatform::read_board_temps(state.env, 1);
    state.board_temps = temps.size();
    if (!temps.empty()) {
        float hottest = 0.0F;
        for (const auto& t : temps) hottest = std::max(hottest, t.second);
        BROVAND_INFO(TARGET, "Board temperature sensors responded after PSU enable",
                     blog::field("sensors", temps.size()), blog::field("hottest_c", hottest));
    } else {
        BROVAND_WARN(TARGET,
                     "No board temperatures responded immediately after PSU enable — falling back to ASIC liveness "
                     "probe");
    }
    BROVAND_INFO(TARGET, "Phase 1b: Skipping GPIO board reset (NoPic — reset kills voltage)");
    return {};
}

brovand_common::Status dspic_voltage_init(SerialRunState& state) {
    const bool bm1366 = state.selection.is_bm1366;
    const std::uint16_t configured = state.config.mining.voltage_mv;
    std::uint16_t target = configured;
    if (configured < 11940 || configured > 15140) {
        target = bm1366 ? 12800 : 13800;
        if (bm1366) {
            BROVAND_WARN(TARGET, "Serial BM1366 cold boot received out-of-range voltage — using profile default",
                         blog::field("config_mv", configured), blog::field("profile_mv", target));
        } else {
            BROVAND_WARN(TARGET,
                         "Serial BM1398 cold boot received out-of-range dsPIC voltage — using profile default",
                         blog::field("config_mv", configured), blog::field("profile_mv", target));
        }
    }
    if (bm1366 && state.selection.nopic) {
        BROVAND_INFO(TARGET,
                     "BM1366 NoPic: skipping dsPIC init (TAS5782M kernel-managed at i2c-0 0x49/0x4A/0x4B). Voltage "
                     "published is informational only — actual rail set by DTB.",
                     blog::field("target_mv", target));
    } else {
        BROVAND_INFO(TARGET, "Phase 1: dsPIC voltage init at {}", "[32, 33, 34]");
        if (!state.i2c) {
            return brovand_common::fail(bm1366 ? "AM2 serial I2C service missing for BM1366 dsPIC init"
                                               : "AM2 serial I2C service missing for BM1398 dsPIC init");
        }
        for (const std::uint8_t addr : DSPIC_ADDRS) {
            dspic::DspicHandle handle = dspic::DspicHandle::create(*state.i2c, state.env.clock, addr, std::nullopt);
            handle.firmware = dspic::DspicFirmware::of(dspic::DspicFirmware::Kind::Unknown);
            if (auto ok = dspic::cold_boot_init(handle, target, false); ok) {
                if (bm1366) {
                    BROVAND_INFO(TARGET, "dsPIC 0x{:02X}: voltage {:.2f}V, DC-DC enabled", addr,
                                 static_cast<double>(target) / 1000.0);
                } else {
                    BROVAND_INFO(TARGET, "dsPIC 0x{:02X}: voltage {:.2f} V, DC-DC enabled", addr,
                                 static_cast<double>(target) / 1000.0);
                }
                state.guard.add_heartbeat_targets(*state.i2c, {addr}, 0, false, 0);
            } else {
                BROVAND_WARN(TARGET, "dsPIC 0x{:02X} init failed: {}", addr, ok.error().to_string());
            }
        }
    }
    if (bm1366) {
        BROVAND_INFO(TARGET, "Waiting 21s for BM1366 ASIC boot (DC-DC ramp + power-on-reset)...");
    } else {
        BROVAND_INFO(TARGET, "Waiting 21s for ASIC boot (DC-DC ramp + power-on-reset)...");
    }
    state.env.clock->sleep(21s);
    return {};
}

brovand_common::Status bm1362_direct_power(SerialRunState& state) {
    const auto& psu_cfg = state.config.psu;
    brovand::s19j_hybrid_mining::install_hard_stop_context(state.env.root, state.config);
    state.direct_path_ran = true;
    BROVAND_INFO(TARGET, "Phase -1: APW bring-up for BM1362 direct path", blog::text("transport", psu_cfg.transport),
                 blog::display("addr", hex8(psu_cfg.i2c_address)));
    if (const auto* o = active_override(state.config)) {
        auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(state.env, gate_spec(state.config));
        if (!gate) return wrap(gate.error(), "PSU bypass: PWR_CONTROL assert failed (BM1362 direct)");
        BROVAND_INFO(TARGET,
                     "BM1362 direct: PSU OVERRIDE (Kovu bypass) — skipping Apw121215a probe/cold-boot/heartbeat; "
                     "PWR_CONTROL asserted; rail voltage recorded (NOT the chip voltage)",
                     blog::text("model", o->model), blog::field("rail_v", o->voltage_v),
                     blog::field("gpio", gate->gpio()), blog::field("efficiency", efficiency(*o)));
        state.guard.replace_pwr_control_gate(std::move(*gate));
    } else if (psu_cfg.transport != "gpio_bitbang") {
        if (!state.i2c) {
            BROVAND_WARN(TARGET, "BM1362 direct path APW service unavailable; continuing without explicit PSU bootstrap",
                         blog::text("transport", psu_cfg.transport));
        } else {
            auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(state.env, gate_spec(state.config));
            if (!gate) return wrap(gate.error(), "Failed to assert PWR_CONTROL for BM1362 direct service path");
            BROVAND_INFO(TARGET, "BM1362 direct service path: PWR_CONTROL asserted", blog::field("gpio", gate->gpio()));
            state.guard.replace_pwr_control_gate(std::move(*gate));
            auto psu = brovand_hal::psu::Apw121215a::open_service_at(state.env, *state.i2c, psu_cfg.i2c_address);
            if (auto started = start_psu(state, std::move(psu), true); !started) return started;
        }
    } else {
        auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(state.env, gate_spec(state.config));
        if (!gate) return wrap(gate.error(), "Failed to assert PWR_CONTROL for BM1362 direct path");
        BROVAND_INFO(TARGET, "BM1362 direct path: PWR_CONTROL asserted", blog::field("gpio", gate->gpio()));
        state.guard.replace_pwr_control_gate(std::move(*gate));
        auto psu = brovand_hal::psu::Apw121215a::open_gpio_bitbang_at(state.env, psu_cfg.i2c_address);
        if (!psu) return wrap(psu.error(), "Failed to open APW121215a via gpio bit-bang for BM1362 direct path");
        if (auto started = start_psu(state, std::move(*psu), false); !started) return started;
    }

    if (!state.selection.pic_addr) return brovand_common::fail("BM1362 direct PIC address was not resolved");
    const std::uint8_t pic = *state.selection.pic_addr;
    BROVAND_INFO(TARGET, "Phase 1: PIC init at I2C 0x{:02X} (Pic0x89 flow)", pic);
    if (!state.i2c) return brovand_common::fail("BM1362 direct PIC service missing; refusing second /dev/i2c-0 owner");
    auto fw = probe_pic_version(state.env, state.i2c, pic);
    if (!fw) return std::unexpected(std::move(fw.error()).context("BM1362 direct PIC service GET_VERSION preflight failed"));
    state.pic_fw = *fw;
    BROVAND_INFO(TARGET, "BM1362 direct PIC FW version", blog::display("fw", hex8(*fw)));
    if (skip_post_power_reset_enabled()) {
        BROVAND_WARN(TARGET,
                     "BROVA_BM1362_SKIP_POST_POWER_RESET set; no post-voltage reset will be sent. Keeping "
                     "bosminer-aligned pre-voltage reset.");
    }
    BROVAND_INFO(TARGET, "Phase 1b: Pulsing am2 hashboard reset before PIC voltage enable");
    pulse_am2_hashboard_reset(state.env, state.device);
    BROVAND_INFO(TARGET, "Phase 1c: Waiting 2s after HB reset for fan/autoconfig gate ('Fans OK' window)");
    state.env.clock->sleep(2s);
    dspic::DspicHandle handle = dspic::DspicHandle::create(*state.i2c, state.env.clock, pic, *fw);
    if (auto ok = dspic::cold_boot_init(handle, BM1362_PIC_MV, false); !ok) {
        return wrap(ok.error(), "BM1362 direct PIC service cold_boot_init failed");
    }
    state.guard.add_heartbeat_targets(*state.i2c, {pic}, pic, true, *fw);
    BROVAND_INFO(TARGET,
                 "BM1362 direct PIC cold_boot_init returned OK (SetVoltage 13.7V applied + ENABLE_VOLTAGE accepted at "
                 "protocol level — ACK/echo only); rail engagement UNVERIFIED until the post-enable chain-UART probe / "
                 "chain enumeration below");
    probe_chain_uart_after_enable(state.env, state.device, pic);
    state.env.clock->sleep(1200ms);
    return {};
}

brovand_common::Status start_phase3(SerialRunState& state) {
    if (state.selection.nopic) {
        BROVAND_INFO(TARGET, "Phase 3: SKIPPED — NoPic model, no PIC heartbeat needed");
        return {};
    }
    BROVAND_INFO(TARGET, "Phase 3: Starting PIC heartbeat thread");
    const SerialSelection& s = state.selection;
    DspicHeartbeatInput input;
    input.env = state.env;
    input.service = state.i2c;
    input.token = state.threads.token();
    input.fw_known = state.direct_path_ran && state.pic_fw.has_value();
    input.fw_byte = state.pic_fw.value_or(0);
    input.service_required = s.is_bm1362 || s.is_bm1366 || s.is_bm1398;
    input.bm1362 = s.is_bm1362;
    input.pic_addr = s.pic_addr.value_or(0x21);
    auto spawned = state.threads.spawn("s19j-pic-hb", [input]() mutable { dspic_heartbeat_thread(input); });
    if (!spawned) {
        state.chain.reset();
        return std::unexpected(std::move(spawned.error()).context("Failed to spawn heartbeat thread"));
    }
    return {};
}

}  // namespace brovand::serial_mining
