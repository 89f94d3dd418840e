// Phase 0 of a native hybrid run: the AM2 I2C service, the hash-board
// EEPROM wait, the power supply and its main rail, the PSU heartbeat, and the
// dsPIC boot grace after it.
#include "frame.hpp"

#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/control.hpp>
#include <brovand/modes/s19j_hybrid/run_guards.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/psu/kovu.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace blog = brovand_common::log;
using namespace std::chrono_literals;
using brovand_hal::psu::Apw121215a;

Error hal_context(std::string context, const brovand_hal::HalError& error) {
    return Error(error.to_string()).context(std::move(context));
}

void wait_for_hashboard_eeprom(RunFrame& frame) {
    auto& clock = *frame.hw_clock();
    const auto deadline = clock.now() + 60s;
    std::uint32_t attempts = 0;
    while (clock.now() < deadline) {
        // A stop during the wait ends it at once: nothing is powered yet.
        if (frame.cancelled()) return;
        ++attempts;
        const auto read = frame.i2c->read(0x50, 1);
        bringup_events::eeprom_probe_0x50_attempt(attempts, read.has_value());
        if (read) {
            bringup_events::hashboard_eeprom_0x50_ack_dspics_ready(attempts);
            return;
        }
        clock.sleep(3s);
    }
    bringup_events::hashboard_eeprom_did_not_ack_within_60_s_proceeding(attempts);
}

// The heartbeat of the standard branch; the 5 s pause follows as an await.
Status arm_psu_heartbeat(RunFrame& frame, Apw121215a session) {
    const auto& psu = frame.config().psu;
    SharedPsuSession shared = std::make_shared<SharedPsu>(std::move(session));
    auto spawned = spawn_psu_heartbeat("s19j-psu-hb", psu_heartbeat_interval(psu.heartbeat_hz), shared, frame.cancel(),
                                       frame.hw_clock());
    if (!spawned) {
        shared.reset();
        return std::unexpected(std::move(spawned.error()).context("Failed to spawn PSU heartbeat thread"));
    }
    frame.psu_heartbeat.emplace(std::move(*spawned));
    const std::uint32_t hz = std::max<std::uint32_t>(psu.heartbeat_hz, 1);
    bringup_events::psu_heartbeat_armed_hz(frame.t_ms(), hz);
    frame.psu = std::move(shared);
    frame.heartbeat_pause_due = true;
    return Status{};
}

void probe_psu(Apw121215a& session) {
    auto version = session.read_version();
    if (version) {
        bringup_events::psu_probe_ok_expect_apw121215a_fw_0x71(version->display_name(), version->unknown_fw_byte());
    } else {
        bringup_events::psu_probe_failed_continuing_cold_boot_will_still_run(version.error().to_string());
    }
    auto hw = session.txrx_once(0x01, {});
    if (hw) {
        bringup_events::psu_hw_version_bytes(static_cast<std::uint32_t>(hw->size()), *hw);
    } else {
        bringup_events::psu_hw_version_read_failed_non_fatal(hw.error().to_string());
    }
}

// The supply object gates PWR_CONTROL only when it is given a line; an absent
// setting means the board's default line 907, as the hard stop reads it, so
// the rail the run engages is the one its stops cut.
std::string pwr_control_spec(const brovand::config::PsuConfig& psu) {
    return psu.pwr_control_gpio.value_or("907");
}

Status standard_branch(RunFrame& frame) {
    const auto& psu = frame.config().psu;
    const double volts = static_cast<double>(psu.voltage_mv) / 1000.0;
    bringup_events::psu_probe_start(frame.t_ms());
    bringup_events::phase_0_psu_bring_up_apw121215a_transport_addr_0x(psu.transport, psu.i2c_address);
    bringup_events::phase_0_pre_skipping_legacy_dspic_reset_jump_production();
    bringup_events::phase_0a_waiting_hashboard_dspics_boot_probing_0x50_ack();
    if (psu.transport == "gpio_bitbang") {
        auto opened = Apw121215a::open_gpio_bitbang_at(frame.env(), psu.i2c_address);
        if (!opened) return std::unexpected(hal_context("Failed to open APW121215a via gpio bit-bang", opened.error()));
        Apw121215a session = std::move(*opened);
        session.set_pwr_control_gpio(pwr_control_spec(psu));
        session.set_stop_requested([&frame] { return frame.cancelled(); });
        const bool fingerprint = matches_xil25_kovu_fingerprint(frame.env().root);
        const bool trust = env_flag("BROVA_AM2_TRUST_RAIL_FALLBACK");
        brovand_hal::HalResult<void> booted;
        std::string_view context;
        // A stop asked for meanwhile: the supply is not switched on.
        if (frame.cancelled()) return Status{};
        if (fingerprint && !trust && env_flag("BROVA_AM2_APW12_STANDARD_COLD_ENGAGE")) {
            bringup_events::wave_56_standard_apw12_cold_engage_engaged_running_bosminer(volts);
            booted = brovand_hal::psu::cold_engage_standard(session, volts);
            context = "Wave-56 standard APW12 cold-engage failed";
        } else if (fingerprint && !trust && env_flag("BROVA_AM2_PSU_KOVU_COLD_BOOT_FULL")) {
            bringup_events::wave_55b_standalone_kovu_cold_boot_path_engaged_emitting(volts);
            booted = brovand_hal::psu::cold_boot_sequence_kovu_standalone(session, volts);
            context = "Wave-55b standalone Kovu cold-boot failed";
        } else {
            booted = session.cold_boot_sequence_write_only(volts);
            context = "PSU write-only cold_boot_sequence failed";
        }
        // A failed or stopped boot drops the session here, which releases
        // its gate.
        if (!booted && frame.cancelled()) return Status{};
        if (!booted) return std::unexpected(hal_context(std::string(context), booted.error()));
        return arm_psu_heartbeat(frame, std::move(session));
    }
    wait_for_hashboard_eeprom(frame);
    if (frame.cancelled()) return Status{};
    Apw121215a session = Apw121215a::open_service_at(frame.env(), *frame.i2c, psu.i2c_address);
    session.set_pwr_control_gpio(pwr_control_spec(psu));
    session.set_stop_requested([&frame] { return frame.cancelled(); });
    probe_psu(session);
    if (frame.cancelled()) return Status{};
    bringup_events::apw_disable_cycle_start_3x_ramp_enable(frame.t_ms());
    auto booted = session.cold_boot_sequence(volts);
    // Stopped inside the cold boot: the supply was not switched on; the
    // session's drop releases its gate.
    if (!booted && frame.cancelled()) return Status{};
    if (!booted) return std::unexpected(hal_context("PSU cold_boot_sequence failed", booted.error()));
    bringup_events::psu_rail_engage_requested(frame.t_ms());
    return arm_psu_heartbeat(frame, std::move(session));
}

Status override_branch(RunFrame& frame, const brovand::config::PsuOverride& over) {
    const auto& psu = frame.config().psu;
    if (!(over.voltage_v >= 11.0 && over.voltage_v <= 14.5)) {
        bringup_events::power_psu_override_voltage_v_looks_unusual_antminer_psu(over.voltage_v);
    }
    const std::string model = brovand_common::ascii_case::to_upper(psu.model);
    if (model.size() >= 5 && model.starts_with("APW12")) {
        bringup_events::psu_model_says_apw12_but_power_psu_override_enabled(psu.model);
    }
    const bool wake_before_rail =
        env_flag("BROVA_AM2_WAKE_DSPIC_BEFORE_RAIL") && matches_xil25_kovu_fingerprint(frame.env().root);
    // A stop asked for meanwhile: neither the gate nor the supply comes on.
    if (frame.cancelled()) return Status{};
    if (wake_before_rail) {
        (void)hard_stop_pwr_control(frame.env().root, psu.pwr_control_gpio, "wake-dspic-before-rail:standby-rail-off",
                                    hw_pause(frame.env()));
        frame.deferred_rail = DeferredRailAssert{psu.pwr_control_gpio, over.model, over.voltage_v};
        bringup_events::phase_0_b_wake_dspic_before_rail_main_12(frame.t_ms(), over.model, over.voltage_v);
    } else {
        auto gate = brovand_hal::psu_bypass_gate::PsuBypassGate::assert_gate(frame.env(), psu.pwr_control_gpio,
                                                                              over.model, over.voltage_v);
        if (!gate) return std::unexpected(hal_context("PSU bypass: PWR_CONTROL gate assert failed", gate.error()));
        frame.bypass_gate.emplace(std::move(*gate));
        const auto line = parse_pwr_control_gpio(psu.pwr_control_gpio);
        bringup_events::phase_0_b_psu_override_kovu_bypass_operator_declared(
            frame.t_ms(), over.model, over.voltage_v, line.value_or(DEFAULT_PWR_CONTROL_GPIO),
            brovand::runtime::hardware_info::psu_efficiency_for_model(over.model).value_or(0.0));
    }
    bringup_events::phase_0_b_operator_declared_psu_hardware_variant(
        frame.t_ms(), over.psu_hardware_variant ? std::string_view(*over.psu_hardware_variant) : "(unset)");
    const std::uint64_t settle_ms = std::min<std::uint64_t>(env_u64_or_default("BROVA_AM2_POST_APW_SETTLE_MS", 0), 10000);
    if (settle_ms > 0 && !wake_before_rail) {
        bringup_events::phase_0_b_post_apw_power_rail_settle_jig(frame.t_ms(), settle_ms);
        frame.hw_clock()->sleep(std::chrono::milliseconds(settle_ms));
    }
    if (over.no_smbus_peer.value_or(false)) {
        bringup_events::phase_0c_no_smbus_peer_true_hard_skipping_smart(frame.t_ms());
    } else if (env_flag("BROVA_AM2_ZERO_PSU_BYTES")) {
        bringup_events::phase_0c_brova_am2_zero_psu_bytes_1_hard(frame.t_ms(), psu.transport);
    } else if (!frame.i2c) {
        bringup_events::phase_0_b_i2c0_service_none_psu_override_branch();
    } else if (frame.cancelled()) {
        return Status{};
    } else {
        PsuBringUpOutcome got =
            psu_bring_up(frame.env(), *frame.i2c, psu.i2c_address, static_cast<double>(psu.voltage_mv) / 1000.0,
                         psu_heartbeat_interval(psu.heartbeat_hz), frame.cancel(), psu.transport);
        frame.psu = std::move(got.psu);
        if (got.heartbeat) frame.psu_heartbeat.emplace(std::move(*got.heartbeat));
        if (!frame.psu) {
            bringup_events::phase_0_b_smart_apw12_opportunistic_bring_up_returned(frame.t_ms());
        } else if (!frame.psu_heartbeat) {
            bringup_events::phase_0_b_smart_apw12_rail_enabled_but_heartbeat(frame.t_ms());
            return brovand_common::fail(
                "am2 hybrid: PSU rail enabled but the heartbeat thread failed to spawn — refusing to mine on an "
                "unmaintained rail (teardown de-energizes PWR_CONTROL)");
        } else {
            bringup_events::phase_0_b_smart_apw12_spoof_handshake_succeeded_kovu(frame.t_ms());
        }
    }
    return Status{};
}

}  // namespace

Status start_am2_i2c_service(RunFrame& frame) {
    brovand_common::process::CommandRunner* runner = frame.launch.runner.get();
    std::shared_ptr<brovand_common::process::CommandRunner> fallback;
    if (runner == nullptr) {
        fallback = std::make_shared<brovand_common::process::RealCommandRunner>(frame.env().root);
        runner = fallback.get();
    }
    if (auto bound = bind_xiic_i2c(frame.env(), *runner); !bound) {
        return std::unexpected(std::move(bound.error()).context("xiic-i2c bring-up failed before AM2 I2C service"));
    }
    std::vector<std::uint8_t> denylist = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
    auto spawned = brovand_hal::i2c::spawn_i2c_service(frame.env(), false, denylist);
    if (!spawned) return std::unexpected(hal_context("Failed to spawn AM2 /dev/i2c-0 service", spawned.error()));
    if (auto t = spawned->set_default_timeout(); !t) {
        bringup_events::am2_i2c_service_timeout_setup_failed_continuing_service_default(t.error().to_string());
    }
    bringup_events::am2_i2c_service_spawned_dev_i2c_0_single_owner(
        "[80, 81, 82, 83, 84, 85, 86, 87]");
    frame.i2c = std::move(*spawned);
    return Status{};
}

Status phase0_psu_bring_up(RunFrame& frame) {
    const auto& over = frame.config().power.psu_override;
    frame.psu_override = over && over->enabled;
    if (frame.psu_override) return override_branch(frame, *over);
    return standard_branch(frame);
}

Task<void> post_eeprom_dspic_grace(RunFrame* frame) {
    const std::uint64_t grace_ms = std::min<std::uint64_t>(frame->config().mining.am2_post_eeprom_dspic_grace_ms, 10000);
    if (grace_ms == 0) {
        bringup_events::phase_0p_post_eeprom_dspic_grace_disabled_config_am2();
        co_return;
    }
    bringup_events::phase_0p_post_eeprom_dspic_firmware_boot_grace_ms(frame->t_ms(), grace_ms);
    auto pause = frame->launch.clock->sleep(std::chrono::milliseconds(grace_ms));
    co_await std::move(pause);
}

Status assert_deferred_rail(RunFrame& frame) {
    if (!frame.deferred_rail || frame.cancelled()) return Status{};
    DeferredRailAssert rail = std::move(*frame.deferred_rail);
    frame.deferred_rail.reset();
    auto gate = brovand_hal::psu_bypass_gate::PsuBypassGate::assert_gate(
        frame.env(), rail.spec ? std::optional<std::string_view>(*rail.spec) : std::nullopt, rail.model,
        rail.voltage_v);
    if (!gate) {
        return std::unexpected(hal_context("WAKE-DSPIC-BEFORE-RAIL: deferred PWR_CONTROL rail assert failed", gate.error()));
    }
    frame.bypass_gate.emplace(std::move(*gate));
    const std::uint64_t settle_ms =
        std::clamp<std::uint64_t>(env_u64_or_default("BROVA_AM2_POST_APW_SETTLE_MS", 1000), 200, 3000);
    bringup_events::phase_0_b_post_apw_power_rail_settle_jig(frame.t_ms(), settle_ms);
    // The supply is on: a stop cuts the settle short for the teardown.
    (void)frame.settle(std::chrono::milliseconds(settle_ms));
    return Status{};
}

}  // namespace brovand::s19j_hybrid_mining::detail
