#pragma once
// The hash boards' identity check before the chips are powered: each
// chain's EEPROM header, read through the kernel's EEPROM driver, becomes an
// energize probe, and the energize gate decides whether the bring-up goes on.

#include <cstdint>
#include <expected>
#include <vector>

#include <brovand/modes/energise_gate.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_silicon_profiles/energize_gate.hpp>

namespace brovand::am3_bb_mining {

// Probes chains 0 .. min(chain_count, 8) - 1 under one 2 s deadline and
// applies the gate with the strict and accept-degraded switches. The error
// is the refusal that ends the bring-up.
[[nodiscard]] brovand_common::Status run_energize_gate(const brovand_hal::HwEnv& env, std::size_t chain_count);

}  // namespace brovand::am3_bb_mining
