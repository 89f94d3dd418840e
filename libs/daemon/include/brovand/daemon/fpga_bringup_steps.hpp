#pragma once
// Steps of the FPGA board bring-up between chip enumeration and the per-chain
// chip configuration: the chip driver the latched family gets, the profile
// refreshed from the latched chip id, and the target frequency of every
// chain's initialisation.

#include <cstdint>

#include <brovand_asic/drivers/registry.hpp>

namespace brovand::daemon {

class DaemonContext;

// Logs which driver serves chip id `latched` (or that none does). Never
// stops the bring-up: the per-chain configuration skips chains without one.
void log_chip_driver_selection(const brovand_asic::drivers::DriverRegistry& registry, std::uint16_t latched);

// The end of enumeration (cold path only): the driver line, the profile
// resolved again from the latched chip id (slots' controllers re-applied and
// logged), and the registry released with the call.
void finish_chip_enumeration(DaemonContext& ctx, brovand_asic::drivers::DriverRegistry registry);

// Opens the chip configuration phase: its banner and the frequency line.
// The target is mining.frequency_mhz exactly as configured (no clamp, no
// profile default).
[[nodiscard]] std::uint16_t begin_chip_configuration(const DaemonContext& ctx);

}  // namespace brovand::daemon
