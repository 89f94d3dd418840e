#pragma once
// Recorded I2C sequences that wake a dsPIC33 and move it from its boot loader
// into its application, replayed byte for byte and dwell for dwell. Each
// sequence is data (a WarmupPlan: one I2C service transaction per step) and
// is sent as it stands: these sequences send RESET and JUMP without the
// guard of write_frame_guarded, since they exist to do exactly that. None of
// them writes to the hash-board EEPROM addresses 0x50..=0x57.

#include <cstdint>
#include <expected>
#include <vector>

#include <brovand_asic/error.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand_asic::dspic::bosminer_warmup {

template <class T>
using AsicResult = std::expected<T, AsicError>;

// Ordered steps; each step is the operation list of one transaction.
struct WarmupPlan {
    std::vector<std::vector<brovand_hal::i2c::I2cStep>> steps;
};

inline constexpr std::uint8_t APP_MODE_FW_BYTES[] = {0x82, 0x86, 0x88, 0x89, 0x8A};

[[nodiscard]] AsicResult<void> run_strace_derived_warmup(const brovand_hal::i2c::I2cServiceHandle& service,
                                                         std::uint8_t addr);
[[nodiscard]] AsicResult<void> run_exclusive_warmup(const brovand_hal::i2c::I2cServiceHandle& service,
                                                    std::uint8_t addr);
[[nodiscard]] AsicResult<void> run_bosminer_warmup(const brovand_hal::i2c::I2cServiceHandle& service,
                                                   std::uint8_t addr);
[[nodiscard]] AsicResult<void> run_bosminer_warmup_no_jump(const brovand_hal::i2c::I2cServiceHandle& service,
                                                           std::uint8_t addr);
[[nodiscard]] AsicResult<void> warmup_with_sensor_prelude(const brovand_hal::i2c::I2cServiceHandle& service,
                                                          std::uint8_t addr);
[[nodiscard]] AsicResult<void> jump_only_reverify(const brovand_hal::i2c::I2cServiceHandle& service,
                                                  std::uint8_t addr);
[[nodiscard]] AsicResult<void> reset_jump_reverify(const brovand_hal::i2c::I2cServiceHandle& service,
                                                   std::uint8_t addr);

// RESET dwell of the RESET->JUMP re-verify: BROVA_AM2_DSPIC_RESET_DWELL_MS,
// 1000 when unset or invalid, clamped to 100..=5000.
[[nodiscard]] std::uint64_t reset_dwell_ms();
// BROVA_AM2_DSPIC_BOSMINER_MINIMAL_ENABLE is "1" (white space trimmed).
[[nodiscard]] bool minimal_enable_enabled();

// 10 steps, 11 with BROVA_AM2_DSPIC_READ_CONFIG_LATCH.
[[nodiscard]] WarmupPlan framed_warmup_plan();
// Flush, bare RESET + 500 ms, bare JUMP + 100 ms.
[[nodiscard]] WarmupPlan bosminer_warmup_plan();
// Appends one LM75 pass-through step (6 bytes read for 0x3C, else 1).
void lm75_passthrough_step(WarmupPlan& plan, std::uint8_t cmd, std::uint8_t sensor, std::uint8_t flag);

}  // namespace brovand_asic::dspic::bosminer_warmup
