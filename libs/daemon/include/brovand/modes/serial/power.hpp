#pragma once
// The power stage of a serial run, per family and power model: the BM1362
// direct (am2) path with its PSU, PIC and reset pulse; the NoPic PSU enable
// of BM1368/BM1370 boards; the dsPIC voltage init of BM1366/BM1398 boards;
// and Phase 3, the voltage-controller heartbeat after chain init.

#include <cstdint>
#include <string_view>

#include <brovand/modes/serial/run_state.hpp>
#include <brovand_common/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand::serial_mining {

// Pulses the hash-board reset of the slot of "/dev/ttyS1".."/dev/ttyS4"
// (0..3); any other device does nothing. Failures are only logged.
void pulse_am2_hashboard_reset(const brovand_hal::HwEnv& env, std::string_view device);

// BM1368/BM1370: PSU on, NoPic panic context, board temperatures once.
[[nodiscard]] brovand_common::Status nopic_psu_enable(SerialRunState& state);
// BM1366/BM1398: each of 0x20..0x22 to the rail target (a failed board is
// skipped), then the 21 s ramp wait.
[[nodiscard]] brovand_common::Status dspic_voltage_init(SerialRunState& state);
// BM1362 on an am2 board: PSU (override, service or bit-bang), PIC firmware
// probe, reset pulse, 2 s, voltage enable at 13.7 V, post-enable probe.
[[nodiscard]] brovand_common::Status bm1362_direct_power(SerialRunState& state);
// After chain init: the PIC heartbeat thread, or nothing on NoPic boards.
[[nodiscard]] brovand_common::Status start_phase3(SerialRunState& state);

}  // namespace brovand::serial_mining
