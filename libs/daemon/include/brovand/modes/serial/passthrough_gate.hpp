#pragma once
// The two roads before the serial mode touches power: attach to a chain
// another miner powered and initialised (passthrough, hardware left as it
// is), or check the hash boards' EEPROMs against the known SKUs and decide
// whether they may be energized.

#include <cstdint>
#include <memory>
#include <string_view>

#include <brovand/modes/serial/selection.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

// Reads and discards whatever the chain sends for 5 s (50 ms reads, 10 ms
// pause after an empty one); a failed read ends the drain early. Returns the
// number of bodies drained.
std::uint64_t drain_passthrough_backlog(const brovand_hal::HwEnv& env,
                                        brovand_hal::serial_chain::SerialChainBackend& backend);

// Opens the device keeping its line settings, sets the family's reply
// length, drains the backlog and flushes the input; the chain is then ready.
[[nodiscard]] brovand_common::Result<std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend>>
open_passthrough_chain(const brovand_hal::HwEnv& env, const SerialSelection& selection, std::string_view device);

// The EEPROMs of slots 0..2 under one 2 s deadline, evaluated with the
// strict and accept-degraded switches; the error is the refusal that stops
// the run.
[[nodiscard]] brovand_common::Status run_energize_gate(const brovand_hal::HwEnv& env);

}  // namespace brovand::serial_mining
