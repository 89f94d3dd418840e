#pragma once
// The bring-up half of a serial run, in its fixed order: selection and its
// refusals, the am2 I2C service, the BM1362 PIC slot, the banner, then
// passthrough or the energize gate, the power stage of the family, chain
// probing and initialisation, and Phase 3. On success the state holds the
// ready chain; on any error the state's release tears down what was
// switched on.

#include <brovand/modes/serial/run_state.hpp>
#include <brovand_common/error.hpp>

namespace brovand::serial_mining {

[[nodiscard]] brovand_common::Status bring_up(SerialRunState& state);

}  // namespace brovand::serial_mining
