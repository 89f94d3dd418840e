#include <brovand/modes/default/dispatcher_wiring.hpp>

#include <brovand/runtime/hardware_info.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/dspic/dspic.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>

namespace brovand::daemon {

namespace blog = brovand_common::log;
using brovand_asic::PicType;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";

// The PSU override's model when the override is on and names one.
std::optional<std::string> overridden_psu_model(const config::PowerConfig& power) {
    if (!power.psu_override || !power.psu_override->enabled) return std::nullopt;
    const std::string_view model = brovand_common::text::trim(power.psu_override->model);
    if (model.empty()) return std::nullopt;
    return std::string(model);
}

double overridden_psu_efficiency(const std::string& model) {
    return runtime::hardware_info::psu_efficiency_for_model(model).value_or(0.88);
}

bool is_dc_profile(const config::PowerConfig& power) {
    return power.source_profile == "solar_battery" || power.source_profile == "direct_dc";
}

}  // namespace

ChainRunFlags make_chain_run_flags(std::size_t chains, brovand_common::clock::Instant now) {
    ChainRunFlags flags;
    flags.paused = std::make_shared<std::atomic<bool>>(false);
    flags.chain_flags.reserve(chains);
    for (std::size_t i = 0; i < chains; ++i) flags.chain_flags.push_back(std::make_shared<std::atomic<bool>>(false));
    flags.created_at = std::make_shared<const brovand_common::clock::Instant>(now);
    return flags;
}

double wall_power_efficiency(const config::PowerConfig& power) {
    const std::optional<std::string> psu = overridden_psu_model(power);
    if (power.source_profile == "direct_dc") return psu ? overridden_psu_efficiency(*psu) : 1.0;
    if (psu) return overridden_psu_efficiency(*psu);
    if (power.source_profile == "solar_battery") return 1.0;
    if (power.circuit_voltage_v) {
        if (*power.circuit_voltage_v < 121) return 0.88;
        if (*power.circuit_voltage_v >= 200) return 0.93;
    }
    return power.max_watts < 1801 ? 0.88 : 0.93;
}

std::optional<std::uint32_t> wall_power_cap(const config::PowerConfig& power) {
    if (is_dc_profile(power)) return std::nullopt;
    return power.max_watts;
}

brovand_common::Status pre_dispatch_heartbeat(const std::optional<brovand_hal::i2c::I2cServiceHandle>& service,
                                              const std::shared_ptr<brovand_hal::HwClock>& clock, PicType kind,
                                              std::span<const std::uint8_t> addresses) {
    const bool pic16 = kind == PicType::Pic16F1704;
    if (!service) {
        return std::unexpected(
            brovand_common::Error(std::string(pic16 ? PRE_DISPATCH_NO_I2C_PIC16 : PRE_DISPATCH_NO_I2C_DSPIC)));
    }
    const brovand_hal::i2c::I2cServiceHandle client = *service;
    for (const std::uint8_t addr : addresses) {
        if (pic16) {
            auto sent = client.pic_heartbeat(addr);
            if (sent) {
                BROVAND_INFO(TARGET, "PRE_DISPATCH_HB: PIC 0x{:02X} OK", addr);
            } else {
                BROVAND_WARN(TARGET, "PRE_DISPATCH_HB: PIC 0x{:02X} FAIL: {}", addr, sent.error().to_string());
            }
        } else {
            const auto handle = brovand_asic::dspic::DspicHandle::create(client, clock, addr, std::nullopt);
            auto sent = brovand_asic::dspic::send_heartbeat(handle);
            if (sent) {
                BROVAND_INFO(TARGET, "PRE_DISPATCH_HB: dsPIC 0x{:02X} OK", addr);
            } else {
                BROVAND_WARN(TARGET, "PRE_DISPATCH_HB: dsPIC 0x{:02X} FAIL: {}", addr, sent.error().to_string());
            }
        }
    }
    return {};
}

std::vector<std::uint8_t> controller_addresses(std::span<const FpgaChainSlot> chains) {
    std::vector<std::uint8_t> addrs;
    for (const FpgaChainSlot& slot : chains) {
        if (!slot.pic_address) continue;
        if (std::find(addrs.begin(), addrs.end(), *slot.pic_address) == addrs.end()) {
            addrs.push_back(*slot.pic_address);
        }
    }
    return addrs;
}

std::vector<std::pair<std::uint8_t, work_dispatcher::SharedCell>> applied_voltage_cells(
    std::span<const FpgaChainSlot> chains) {
    std::vector<std::pair<std::uint8_t, work_dispatcher::SharedCell>> cells;
    for (const FpgaChainSlot& slot : chains) {
        if (slot.alive && slot.fpga && slot.pic_address && slot.applied_mv_cell) {
            cells.emplace_back(*slot.pic_address, slot.applied_mv_cell);
        }
    }
    return cells;
}

work_dispatcher::WorkDispatcherParams build_dispatcher_params(const config::BrovandConfig& config,
                                                              std::span<const FpgaChainSlot> chains,
                                                              std::uint16_t chip_id, const ChainRunFlags& flags,
                                                              DispatcherLinks links,
                                                              brovand_common::sync::CancellationToken shutdown,
                                                              brovand_common::clock::Clock& clock,
                                                              brovand_common::clock::Instant daemon_start) {
    work_dispatcher::WorkDispatcherParams p;
    for (const FpgaChainSlot& slot : chains) {
        if (!slot.alive || !slot.fpga) continue;
        work_dispatcher::DispatchChain& chain = p.chains.emplace_back(slot.chain_id, slot.fpga);
        chain.chip_count = slot.chip_count;
        chain.chip_id = chip_id;
        chain.frequency_mhz = slot.frequency_mhz;
        chain.voltage_mv = slot.voltage_mv;
        chain.applied_mv_cell = slot.applied_mv_cell;
        // The engine numbers its work in steps of its midstate count: without
        // the shift every returned nonce would be matched to the wrong work.
        chain.midstate_bits = slot.midstate_cnt;
        chain.active = true;
        chain.pic_address = slot.pic_address;
        chain.pic_type = slot.pic_type;
    }
    work_dispatcher::FrequencyTables tables = work_dispatcher::FrequencyTables::for_chains(p.chains);
    for (std::size_t i = 0; i < p.chains.size(); ++i) {
        const std::vector<std::uint16_t> per_chip(p.chains[i].chip_count, p.chains[i].frequency_mhz);
        tables.requested[i] = per_chip;
        tables.applied[i] = per_chip;
    }
    p.frequencies = std::move(tables);
    p.chip_id = chip_id;
    // The difficulty the family's driver programs into the chips' ticket
    // mask: what each returned nonce is worth and what it must meet.
    if (const auto* spec = brovand_asic::drivers::chip_spec_for(chip_id)) p.nonce_difficulty = spec->ticket_difficulty;
    p.worker = config.pool.worker;
    p.jobs = std::move(links.jobs);
    p.commands = std::move(links.commands);
    p.shutdown = std::move(shutdown);
    p.curtailment = std::move(links.curtailment);
    p.hardware_pause = flags.paused;
    p.shares = std::move(links.shares);
    p.mining_sync = std::move(links.mining_sync);
    p.led_commands = std::move(links.led_commands);
    p.runtime_state = std::move(links.runtime_state);
    p.snapshots = std::move(links.snapshots);
    p.wall_power = std::move(links.wall_power);
    p.wall_meter = std::move(links.wall_meter);
    p.autotuner_stats = std::move(links.autotuner_stats);
    p.voltage_requests = std::move(links.voltage_requests);
    if (links.power_calibration) p.power_calibration = std::move(links.power_calibration);
    for (std::size_t i = 0; i < p.chains.size(); ++i) {
        p.board_temperature_cells.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
        p.board_temperature_times.push_back(std::make_shared<std::atomic<std::uint32_t>>(0));
    }
    p.die_temp_fallback = std::make_shared<std::atomic<std::uint32_t>>(0);
    p.daemon_start = daemon_start;
    p.power_cap_watts = wall_power_cap(config.power);
    p.power_target_watts = std::move(links.power_target);
    p.psu_efficiency = wall_power_efficiency(config.power);
    p.stale_age_divisor = std::max<std::uint32_t>(config.mining.stale_age_divisor, 1);
    p.skip_board_temperature = config.mining.skip_board_temp;
    p.clock = &clock;
    return p;
}

brovand_common::Result<DispatcherStart> start_work_dispatcher(DaemonContext& ctx,
                                                              const brovand_common::runtime::Executor& executor,
                                                              std::span<const FpgaChainSlot> chains, PicType kind,
                                                              DispatcherLinks links,
                                                              brovand_common::clock::Instant daemon_start) {
    const std::vector<std::uint8_t> addrs = controller_addresses(chains);
    if (auto hb = pre_dispatch_heartbeat(ctx.i2c_service, ctx.seams.hw.clock, kind, addrs); !hb) {
        return std::unexpected(std::move(hb.error()));
    }
    brovand_common::clock::Clock& clock = *ctx.seams.clock;
    const std::size_t alive = static_cast<std::size_t>(
        std::count_if(chains.begin(), chains.end(), [](const FpgaChainSlot& s) { return s.alive; }));
    ChainRunFlags flags = make_chain_run_flags(alive, clock.now());
    work_dispatcher::WorkDispatcherParams params = build_dispatcher_params(
        ctx.config, chains, ctx.chip_id, flags, std::move(links), ctx.mining_stop, clock, daemon_start);
    params.pow_scale_bits = ctx.seams.pow_scale_bits;
    std::vector<std::shared_ptr<std::atomic<std::uint32_t>>> cells = params.board_temperature_cells;
    std::vector<std::shared_ptr<std::atomic<std::uint32_t>>> stamps = params.board_temperature_times;
    std::shared_ptr<std::atomic<std::uint32_t>> die = params.die_temp_fallback;
    brovand_common::runtime::JoinHandle<void> handle =
        ctx.tasks(executor).spawn(work_dispatcher::run(std::move(params)));
    return DispatcherStart{std::move(flags), std::move(handle), std::move(cells), std::move(stamps), std::move(die)};
}

}  // namespace brovand::daemon
