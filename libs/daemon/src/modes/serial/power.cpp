#include <brovand/modes/serial/power.hpp>

#include <brovand/modes/energise_gate.hpp>
#include <brovand/modes/s19j_hybrid/hard_stop.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/heartbeat.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand/modes/serial/teardown.hpp>
#include <brovand/entry/panic_hook.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/hex.hpp>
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
#include <optional>
#include <utility>
#include <vector>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;
namespace dspic = brovand_asic::dspic;
using namespace std::chrono_literals;
using brovand_common::Error;

constexpr std::array<std::uint8_t, 3> DSPIC_ADDRS = {0x20, 0x21, 0x22};
constexpr std::uint16_t BM1362_PIC_MV = 13700;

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

std::optional<double> efficiency(const brovand::config::PsuOverride& o) {
    return brovand::runtime::hardware_info::psu_efficiency_for_model(o.model);
}

std::optional<std::string_view> gate_spec(const brovand::config::BrovandConfig& config) {
    if (!config.psu.pwr_control_gpio) return std::nullopt;
    return std::string_view(*config.psu.pwr_control_gpio);
}

bool stopping(const SerialRunState& state) { return state.token.is_cancelled(); }

using BoardTemps = std::vector<std::pair<std::uint8_t, float>>;

// The sensor with the hottest of the S21's board readings; none when no
// sensor answered.
std::optional<std::pair<std::uint8_t, float>> hottest_sensor(const BoardTemps& temps) {
    const auto hottest = std::max_element(temps.begin(), temps.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    if (hottest == temps.end()) return std::nullopt;
    return *hottest;
}

// The refusal when the hottest of the S21's board sensors reads at or above
// the dangerous temperature (`when` tells the supply's state), else none.
brovand_common::Status refuse_hot_boards(const SerialRunState& state, const BoardTemps& temps, std::string_view when) {
    const std::optional<std::pair<std::uint8_t, float>> hottest = hottest_sensor(temps);
    const unsigned limit = state.config.thermal.dangerous_temp_c;
    if (!hottest || hottest->second < static_cast<float>(limit)) return {};
    const std::string refusal = fmt::format(
        "{} — board sensor 0x{:02X} reads {:.1f} °C {}, at or above dangerous_temp_c {} °C",
        brovand::modes::TOO_HOT_TO_ENERGISE, hottest->first, hottest->second, when, limit);
    BROVAND_ERROR(TARGET, "{}", refusal, blog::display("sensor", brovand_common::hex2(hottest->first)),
                  blog::field("temp_c", hottest->second), blog::field("dangerous_temp_c", limit));
    return brovand_common::fail(refusal);
}

// A settle that a stop cuts short (looked at every 500 ms), so that the
// teardown follows the stop at once.
void settle(const SerialRunState& state, brovand_hal::HwClock::Duration d) {
    constexpr brovand_hal::HwClock::Duration STEP = 500ms;
    while (d.count() > 0 && !stopping(state)) {
        const auto step = std::min(d, STEP);
        state.env.clock->sleep(step);
        d -= step;
    }
}

// A controller's init with the run's stop honoured inside it: true when it
// went through, false when a stop cut it short (the caller then hands the
// controller to the guard's teardown: it may have taken a SetVoltage).
brovand_common::Result<bool> init_controller(const SerialRunState& state, dspic::DspicHandle& handle,
                                             std::uint16_t voltage_mv) {
    handle.stop_requested = [token = state.token] { return token.is_cancelled(); };
    handle.dangerous_temp_c = state.config.thermal.dangerous_temp_c;
    auto ok = dspic::cold_boot_init(handle, voltage_mv, false);
    if (ok) return true;
    if (!stopping(state)) return std::unexpected(Error(ok.error().to_string()));
    return false;
}

// The shared PSU and its heartbeat thread, after a successful cold boot.
brovand_common::Status start_psu(SerialRunState& state, brovand_hal::psu::Apw121215a psu, bool service_path) {
    const auto& cfg = state.config.psu;
    // A stop asked for meanwhile: the supply is not switched on.
    if (stopping(state)) return {};
    psu.set_stop_requested([token = state.token] { return token.is_cancelled(); });
    auto booted = psu.cold_boot_sequence_write_only(static_cast<double>(cfg.voltage_mv) / 1000.0);
    // Stopped inside the cold boot: the supply was not switched on.
    if (!booted && stopping(state)) return {};
    if (!booted) {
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
        events::bm1362_service_psu_heartbeat_spawned(hz);
    } else {
        events::bm1362_bitbang_psu_heartbeat_spawned(hz);
    }
    // The guard owns the supply before the settle, so a stop during it
    // switches it off at once.
    state.guard.set_direct_psu(std::move(shared));
    settle(state, 5s);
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
        events::reset_pulse_board_control_unavailable(*slot, device);
        return;
    }
    auto uio = brovand_hal::uio::UioDevice::open(env, *platform->board_control_uio);
    if (!uio) {
        events::reset_pulse_board_control_open_failed(*slot, device, uio.error().to_string());
        return;
    }
    if (auto pulsed = brovand_hal::board_control::pulse_hashboard_reset(env, *slot); !pulsed) {
        events::reset_pulse_failed(*slot, device, pulsed.error().to_string());
    }
}

brovand_common::Status nopic_psu_enable(SerialRunState& state) {
    events::nopic_psu_enable_started();
    if (const auto* o = active_override(state.config)) {
        events::nopic_psu_override_informational(o->model, o->voltage_v, efficiency(*o));
    }
    // Boards already this hot are not switched on: the thermal supervision
    // starts only with the mining loop. Sensors that answer before the
    // supply is on are judged first; the others at their first reading
    // with it on, before any chip is touched.
    if (auto hot = refuse_hot_boards(state, brovand_hal::platform::amlogic::AmlogicPlatform::read_board_temps(state.env, 1),
                                     "before the PSU is switched on");
        !hot) {
        park_nopic_fans(state.env);
        return std::unexpected(std::move(hot.error()).context("NoPic PSU left off"));
    }
    // The supply's settle ends at a stop: the run's teardown switches it off
    // again rather than after two more seconds on.
    const auto pause = [&state](std::chrono::milliseconds d) { settle(state, d); };
    if (auto on = brovand_hal::platform::amlogic::AmlogicPlatform::psu_enable(state.env, pause); !on) {
        // The enable switches the supply off again when it fails half-way,
        // and that switch-off can fail too: the run's release cuts once
        // more, and tells the cut unconfirmed when the supply still refuses.
        state.nopic_psu_enabled = true;
        return wrap(on.error(), "Failed to enable NoPic PSU");
    }
    state.nopic_psu_enabled = true;
    (void)brovand::main::set_panic_context(state.env.root,
                                           brovand::main::NoPicPanicContext{state.config.thermal.fan_max_pwm});
    if (stopping(state)) return {};
    const auto temps = brovand_hal::platform::amlogic::AmlogicPlatform::read_board_temps(state.env, 1);
    state.board_temps = temps.size();
    if (const auto hottest = hottest_sensor(temps)) {
        events::board_temps_responded(temps.size(), hottest->second);
    } else {
        events::no_board_temps_after_psu_enable();
    }
    if (auto hot = refuse_hot_boards(state, temps, "right after the PSU was switched on"); !hot) {
        return std::unexpected(std::move(hot.error()).context("NoPic bring-up stopped before chip init"));
    }
    events::nopic_board_reset_skipped();
    return {};
}

brovand_common::Status dspic_voltage_init(SerialRunState& state) {
    const bool bm1366 = state.selection.is_bm1366;
    const std::uint16_t configured = state.config.mining.voltage_mv;
    std::uint16_t target = configured;
    if (configured < 11940 || configured > 15140) {
        target = bm1366 ? 12800 : 13800;
        if (bm1366) {
            events::bm1366_voltage_out_of_range(configured, target);
        } else {
            events::bm1398_voltage_out_of_range(configured, target);
        }
    }
    if (bm1366 && state.selection.nopic) {
        events::bm1366_nopic_dspic_skipped(target);
    } else {
        events::dspic_voltage_init_started(DSPIC_ADDRS);
        if (!state.i2c) {
            return brovand_common::fail(bm1366 ? "AM2 serial I2C service missing for BM1366 dsPIC init"
                                               : "AM2 serial I2C service missing for BM1398 dsPIC init");
        }
        for (const std::uint8_t addr : DSPIC_ADDRS) {
            // No further controller is switched on once a stop was asked for.
            if (stopping(state)) return {};
            dspic::DspicHandle handle = dspic::DspicHandle::create(*state.i2c, state.env.clock, addr, std::nullopt);
            handle.firmware = dspic::DspicFirmware::of(dspic::DspicFirmware::Kind::Unknown);
            auto ok = init_controller(state, handle, target);
            if (ok && !*ok) {
                state.guard.add_heartbeat_targets(*state.i2c, {addr}, 0, false, 0);
                return {};
            }
            // One board too hot stops the unit, as the mining loop's
            // dangerous-temperature stop does: the boards already on are the
            // teardown's to switch off.
            if (!ok && handle.refused_temp_c) {
                return std::unexpected(std::move(ok.error()).context(
                    fmt::format("{} — dsPIC voltage init stopped", brovand::modes::TOO_HOT_TO_ENERGISE)));
            }
            if (ok) {
                if (bm1366) {
                    events::bm1366_dspic_voltage_enabled(addr, target);
                } else {
                    BROVAND_INFO(TARGET, "dsPIC 0x{:02X}: voltage {:.2f} V, DC-DC enabled", addr,
                                 static_cast<double>(target) / 1000.0);
                }
                state.guard.add_heartbeat_targets(*state.i2c, {addr}, 0, false, 0);
                state.commanded_mv = target;
            } else if (bm1366) {
                events::bm1366_dspic_init_failed(addr, ok.error().message());
            } else {
                BROVAND_WARN(TARGET, "dsPIC 0x{:02X} init failed: {}", addr, ok.error().message());
            }
        }
    }
    if (bm1366) {
        events::bm1366_waiting_for_asic_boot();
    } else {
        events::bm1398_waiting_for_asic_boot();
    }
    settle(state, 21s);
    return {};
}

brovand_common::Status bm1362_direct_power(SerialRunState& state) {
    const auto& psu_cfg = state.config.psu;
    brovand::s19j_hybrid_mining::install_hard_stop_context(state.env.root, state.config);
    state.direct_path_ran = true;
    events::bm1362_apw_bringup(psu_cfg.transport, psu_cfg.i2c_address);
    // A stop asked for meanwhile: PWR_CONTROL is not asserted.
    if (stopping(state)) return {};
    if (const auto* o = active_override(state.config)) {
        auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(state.env, gate_spec(state.config));
        if (!gate) return wrap(gate.error(), "PSU bypass: PWR_CONTROL assert failed (BM1362 direct)");
        events::bm1362_psu_override(o->model, o->voltage_v, gate->gpio(), efficiency(*o));
        state.guard.replace_pwr_control_gate(std::move(*gate));
    } else if (psu_cfg.transport != "gpio_bitbang") {
        if (!state.i2c) {
            events::bm1362_apw_service_unavailable(psu_cfg.transport);
        } else {
            auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(state.env, gate_spec(state.config));
            if (!gate) return wrap(gate.error(), "Failed to assert PWR_CONTROL for BM1362 direct service path");
            events::bm1362_service_pwr_control_asserted(gate->gpio());
            state.guard.replace_pwr_control_gate(std::move(*gate));
            auto psu = brovand_hal::psu::Apw121215a::open_service_at(state.env, *state.i2c, psu_cfg.i2c_address);
            if (auto started = start_psu(state, std::move(psu), true); !started) return started;
        }
    } else {
        auto gate = brovand_hal::psu_gpio_gate::PwrControlGate::open(state.env, gate_spec(state.config));
        if (!gate) return wrap(gate.error(), "Failed to assert PWR_CONTROL for BM1362 direct path");
        events::bm1362_bitbang_pwr_control_asserted(gate->gpio());
        state.guard.replace_pwr_control_gate(std::move(*gate));
        auto psu = brovand_hal::psu::Apw121215a::open_gpio_bitbang_at(state.env, psu_cfg.i2c_address);
        if (!psu) return wrap(psu.error(), "Failed to open APW121215a via gpio bit-bang for BM1362 direct path");
        if (auto started = start_psu(state, std::move(*psu), false); !started) return started;
    }

    if (stopping(state)) return {};
    if (!state.selection.pic_addr) return brovand_common::fail("BM1362 direct PIC address was not resolved");
    const std::uint8_t pic = *state.selection.pic_addr;
    events::bm1362_pic_init(pic);
    if (!state.i2c) return brovand_common::fail("BM1362 direct PIC service missing; refusing second /dev/i2c-0 owner");
    auto fw = probe_pic_version(state.env, state.i2c, pic);
    if (!fw) return std::unexpected(std::move(fw.error()).context("BM1362 direct PIC service GET_VERSION preflight failed"));
    state.pic_fw = *fw;
    events::bm1362_pic_fw_version(*fw);
    if (skip_post_power_reset_enabled()) events::bm1362_post_power_reset_skipped();
    events::bm1362_pulsing_hashboard_reset();
    pulse_am2_hashboard_reset(state.env, state.device);
    events::bm1362_waiting_after_reset();
    settle(state, 2s);
    if (stopping(state)) return {};
    dspic::DspicHandle handle = dspic::DspicHandle::create(*state.i2c, state.env.clock, pic, *fw);
    auto ok = init_controller(state, handle, BM1362_PIC_MV);
    if (!ok && handle.refused_temp_c) {
        return std::unexpected(std::move(ok.error()).context(
            fmt::format("{} — BM1362 direct PIC rail left off", brovand::modes::TOO_HOT_TO_ENERGISE)));
    }
    if (!ok) return std::unexpected(std::move(ok.error()).context("BM1362 direct PIC service cold_boot_init failed"));
    state.commanded_mv = BM1362_PIC_MV;
    state.guard.add_heartbeat_targets(*state.i2c, {pic}, pic, true, *fw);
    if (!*ok) return {};
    events::bm1362_pic_cold_boot_ok();
    probe_chain_uart_after_enable(state.env, state.device, pic);
    settle(state, 1200ms);
    return {};
}

brovand_common::Status start_phase3(SerialRunState& state) {
    if (state.selection.nopic) {
        events::phase3_skipped_nopic();
        return {};
    }
    events::phase3_starting_heartbeat();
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
