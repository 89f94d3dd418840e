#pragma once
// The bring-up half of a serial run, in its fixed order: selection and its
// refusals, the am2 I2C service, the BM1362 PIC slot, the banner, then
// passthrough or the energize gate, the fans at their cap, the power stage
// of the family, chain probing and initialisation, and Phase 3. On success the state holds the
// ready chain; on any error the state's release tears down what was
// switched on.

#include <brovand/modes/serial/run_state.hpp>
#include <brovand_common/error.hpp>

namespace brovand::serial_mining {

[[nodiscard]] brovand_common::Status bring_up(SerialRunState& state);

// The frequency a cold init of the selection's family applies for the
// configured one (each family limits and rounds it to what its PLL makes).
[[nodiscard]] std::uint16_t applied_frequency_mhz(const SerialSelection& s, std::uint16_t configured_mhz);

}  // namespace brovand::serial_mining
