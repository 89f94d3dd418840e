#include <brovand/modes/default/thermal_start.hpp>

#include <brovand/modes/default/board_model.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <cmath>

namespace brovand::daemon {

namespace blog = brovand_common::log;
namespace bsync = brovand_common::sync;
using brovand_asic::PicType;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

}  // namespace

FanRange effective_fan_range(std::uint8_t fan_min_pwm, std::uint8_t fan_max_pwm) {
    const std::uint8_t max = std::min<std::uint8_t>(fan_max_pwm, 100);
    return FanRange{std::min(fan_min_pwm, max), max};
}

float held_pid_interval(float configured_s) {
    if (!std::isfinite(configured_s)) return 5.0F;
    return std::clamp(configured_s, 0.5F, 60.0F);
}

std::uint16_t safe_restart_voltage_mv(PicType kind, const brovand_asic::drivers::ChipSpec* chip_spec,
                                      std::uint16_t configured_mv) {
    if (kind == PicType::Pic16F1704) return PIC16_SAFE_RESTART_MV;
    if (chip_spec != nullptr) return chip_spec->default_voltage_mv;
    return configured_mv;
}

bool not_amlogic(std::string_view control_board) { return !control_board.starts_with("AML"); }

bool include_die_temperature() {
    const std::optional<std::string> value = brovand_common::env::var(THERMAL_INCLUDE_DIE_ON_AM2_ENV);
    if (!value) return false;
    const std::string lowered = brovand_common::ascii_case::to_lower(brovand_common::text::trim(*value));
    return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

ThermalPrep prepare_thermal(const DaemonContext& ctx, const RunState& run, const StartupRecords& records,
                            SupervisorSnapshotSlot& slot, std::shared_ptr<std::atomic<std::uint64_t>> safety_liveness,
                            ThermalHandles handles) {
    const config::ThermalConfig& thermal = ctx.config.thermal;
    ThermalPrep prep;

    // 1-2. Fan range and PID interval, announced.
    prep.fans = effective_fan_range(thermal.fan_min_pwm, thermal.fan_max_pwm);
    BROVAND_INFO(TARGET, "Thermal controller armed — PID loop targets {} C, throttles at {} C, emergency shutdown at {} C",
                 thermal.target_temp_c, thermal.hot_temp_c, thermal.dangerous_temp_c,
                 blog::field("target_temp", thermal.target_temp_c), blog::field("hot_temp", thermal.hot_temp_c),
                 blog::field("dangerous_temp", thermal.dangerous_temp_c), blog::field("fan_min", prep.fans.min_pwm),
                 blog::field("fan_max", prep.fans.max_pwm));

    ThermalSupervisorInputs& in = prep.inputs;
    in.thermal = thermal;
    in.thermal.fan_min_pwm = prep.fans.min_pwm;
    in.thermal.fan_max_pwm = prep.fans.max_pwm;
    in.thermal.pid_interval_s = held_pid_interval(thermal.pid_interval_s);

    // 3. The run's handles.
    in.safety_liveness = std::move(safety_liveness);
    in.curtailment = records.curtailment;
    in.dispatcher_curtailment =
        handles.dispatcher_curtailment ? std::move(handles.dispatcher_curtailment) : records.curtailment_flag;
    in.runtime = run.runtime_tx;
    in.fans = ctx.fan_controller;
    in.voltage_requests = std::move(handles.voltage_requests);
    in.dispatcher_commands = std::move(handles.dispatcher_commands);
    in.alerts = run.alert_tx;
    in.clock = ctx.seams.clock.get();
    in.leds = ctx.led_sender;
    in.root = ctx.seams.hw.root;
    in.nominal_frequency_mhz = ctx.config.mining.frequency_mhz;
    in.skip_board_temp = ctx.config.mining.skip_board_temp;
    if (!handles.chain_ids.empty()) {
        in.chain_ids = std::move(handles.chain_ids);
    } else {
        for (const FpgaChainSlot& chain : ctx.chains) {
            if (chain.alive) in.chain_ids.push_back(chain.chain_id);
        }
    }
    // A restart or a wake switches controllers on: never those of chains
    // bring-up left off.
    for (const std::uint8_t addr : ctx.pic_addresses) {
        const auto& off = ctx.left_off_pic_addresses;
        if (std::find(off.begin(), off.end(), addr) == off.end()) in.controller_addresses.push_back(addr);
    }
    in.applied_voltage_cells = std::move(handles.applied_voltage_cells);
    for (const FpgaChainSlot& chain : ctx.chains) {
        if (chain.pic_address) in.chain_controllers.emplace_back(chain.chain_id, *chain.pic_address);
    }
    in.chip_id = ctx.chip_id;
    in.board_temperature_cells = std::move(handles.board_temperature_cells);
    in.board_temperature_times = std::move(handles.board_temperature_times);
    if (handles.daemon_start) in.daemon_start = *handles.daemon_start;
    if (handles.die_temperature) in.die_temperature = std::move(handles.die_temperature);
    if (handles.thermal_emergency) in.thermal_emergency = std::move(handles.thermal_emergency);
    in.supply_output_lost = std::move(handles.supply_output_lost);
    in.live_power = std::move(handles.live_power);
    in.pid_gains = std::move(handles.pid_gains);
    in.pid_state = std::move(handles.pid_state);
    in.audit = std::move(handles.audit);
    prep.energy = std::move(handles.energy);
    in.request_restart = ctx.restart_requester();

    // 4. Platform facts.
    const brovand_common::fs::Root& root = ctx.seams.hw.root;
    in.not_amlogic = not_amlogic(runtime::hardware_info::detect_control_board(root));
    in.platform_marker = read_platform_markers(root, THERMAL_PLATFORM_MARKERS, THERMAL_PLATFORM_MARKERS.size());
    in.include_die_temperature = include_die_temperature();
    in.pic_type = records.pic_type;
    if (records.pic_type == PicType::NoPic) in.supply = amlogic_supply_switch(ctx.seams.hw);
    in.safe_restart_voltage_mv = safe_restart_voltage_mv(records.pic_type, ctx.chip_spec, ctx.config.mining.voltage_mv);

    // 5. The status channel, empty until the supervisor publishes.
    auto [tx, rx] = bsync::watch::channel(std::optional<brovand_thermal::SupervisorSnapshot>{});
    in.status.emplace(std::move(tx));
    (void)slot.install(std::move(rx), thermal.supervisor.enabled);
    return prep;
}

void launch_thermal_supervisor(DaemonContext& ctx, const brovand_common::runtime::Executor& executor,
                               ThermalPrep prep) {
    if (prep.energy && prep.inputs.dispatcher_commands) {
        ctx.tasks(executor).spawn(
            energy_forwarder_task(std::move(*prep.energy), *prep.inputs.dispatcher_commands, ctx.mining_stop));
    }
    ctx.tasks(executor).spawn(thermal_supervisor_task(ctx.mining_stop, std::move(prep.inputs)));
}

}  // namespace brovand::daemon
