#include <brovand/modes/default/fpga_bringup_steps.hpp>

#include <memory>

#include <fmt/format.h>

#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/miner_profile.hpp>
#include <brovand_asic/drivers/driver.hpp>
#include <brovand_common/log.hpp>

namespace brovand::daemon {
namespace {

namespace blog = brovand_common::log;

constexpr std::string_view TARGET = "brovand::daemon";

}  // namespace

void log_chip_driver_selection(const brovand_asic::drivers::DriverRegistry& registry, std::uint16_t latched) {
    const std::string chip_id = fmt::format("0x{:04X}", latched);
    if (const std::shared_ptr<const brovand_asic::drivers::AsicDriver> driver = registry.get(latched)) {
        BROVAND_INFO(TARGET, "ChipDriver selected — hash board auto-detected by ChipID (broad Zynq-era support)",
                     blog::display("chip", driver->name()), blog::display("chip_id", chip_id));
        return;
    }
    BROVAND_WARN(TARGET,
                 "No built-in driver for ChipID 0x{:04X} — this ASIC type isn't supported yet. Please report this "
                 "to Zelvane!",
                 latched, blog::display("chip_id", chip_id));
}

void finish_chip_enumeration(DaemonContext& ctx, brovand_asic::drivers::DriverRegistry registry) {
    log_chip_driver_selection(registry, ctx.chip_id);
    resolve_miner_profile(ctx);
    // `registry` goes with this call: the per-chain configuration looks
    // each chain's driver up again.
}

std::uint16_t begin_chip_configuration(DaemonContext& ctx) {
    BROVAND_INFO(TARGET, "--- Phase 7: ASIC Chip Configuration ---");
    // The configuration accepts up to 1200 MHz for every family; no chip is
    // driven above its own family's ceiling. The clamped figure becomes the
    // run's nominal one, so the thermal steps, the tuning and the API start
    // from what the chips were set to.
    if (ctx.chip_spec != nullptr && ctx.config.mining.frequency_mhz > ctx.chip_spec->max_freq_mhz) {
        BROVAND_WARN(TARGET, "Configured frequency is above the chip family's ceiling; clamping it",
                     blog::text("model", ctx.chip_spec->model),
                     blog::field("configured_freq_mhz", ctx.config.mining.frequency_mhz),
                     blog::field("clamped_freq_mhz", ctx.chip_spec->max_freq_mhz));
        ctx.config.mining.frequency_mhz = ctx.chip_spec->max_freq_mhz;
    }
    const std::uint16_t target = ctx.config.mining.frequency_mhz;
    BROVAND_INFO(TARGET, "Configuring all chips to {} MHz — higher frequency = more hashrate but more power and heat",
                 target, blog::field("target_freq_mhz", target));
    return target;
}

}  // namespace brovand::daemon
