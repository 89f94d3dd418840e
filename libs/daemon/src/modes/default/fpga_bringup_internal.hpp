#pragma once
// The early phases of the FPGA board bring-up, one function per phase, as
// the frame in fpga_bringup.cpp calls them: the identity gate and the I2C
// path, emergency heartbeats and identification, fans, the GPIO controller
// and LEDs, board detection and reset release, the FPGA chains and the
// hot/cold split. Each phase reads and fills the context and the small state
// below; none of them fails the bring-up except the two refusals of the I2C
// path step.

#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/miner_profile.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_hal/i2c/service.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brovand_hal::i2c {
class AxiIicDevmem;
}

namespace brovand::daemon::bringup {

inline constexpr std::string_view TARGET = "brovand::daemon";

// What the bring-up keeps between its phases besides the context.
struct EarlyState {
    std::string control_board;
    std::string board_target;
    // All I2C through the AXI IIC controller over /dev/mem (AM1/S9).
    bool use_devmem_i2c = false;
    // The controller object of the devmem path (null on the kernel path).
    std::shared_ptr<brovand_hal::i2c::AxiIicDevmem> axi;
    // The bring-up's own clone of the I2C service handle.
    std::optional<brovand_hal::i2c::I2cServiceHandle> i2c;
    std::string mode_description;
    // Chain-slot indices: kept alive as inherited / full cold path.
    std::vector<std::size_t> hot_chains;
    std::vector<std::size_t> cold_chains;
};

// ---- board identity gate, I2C path and I2C service ------------------------

// The TD-003 refusal when the context names a gated board.
[[nodiscard]] std::optional<brovand_common::Error> board_gate_refusal(const DaemonContext& ctx);

// AM1/S9 by the trimmed board target ("am1-s9" prefix), or by the control
// board ("Zynq am1" prefix) when the target is empty.
[[nodiscard]] bool is_am1_s9(std::string_view board_target, std::string_view control_board);

enum class I2cTransport : std::uint8_t { Devmem, Amlogic, Kernel };
[[nodiscard]] I2cTransport choose_i2c_transport(bool am1_s9, std::string_view control_board);

// EEPROM addresses refused for writes on the kernel path.
inline constexpr std::uint8_t KERNEL_WRITE_DENYLIST[] = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};

// The process's AXI IIC object: the seams' one, else a new one kept there.
[[nodiscard]] std::shared_ptr<brovand_hal::i2c::AxiIicDevmem> axi_iic_of(DaemonContext& ctx);

// Takes the stuck controller back from the kernel, resets it, clocks the bus
// free and feeds the known PICs over devmem. Never fails.
void run_i2c_bus_recovery(const DaemonContext& ctx, brovand_hal::i2c::AxiIicDevmem& axi);

// Board detection, recovery, the kernel-driver switch and the I2C service
// (stored in the context, a clone in `state`). Fails only when the service
// thread cannot start.
[[nodiscard]] brovand_common::Status start_i2c_path(DaemonContext& ctx, EarlyState& state);

// Latches the configured model's chip id and resolves its profile.
void apply_model_hint(DaemonContext& ctx);

// ---- Phase 0 and Phase 1 ---------------------------------------------------

// Controller addresses of a board by connector position: the x17 PIC16
// table, the model's board-identity list, the profile's, else 0x55..0x57.
[[nodiscard]] std::vector<std::uint8_t> board_pic_table(const std::optional<std::string>& model,
                                                        const MinerProfile* profile);

void phase0_emergency_heartbeats(const DaemonContext& ctx, const brovand_hal::i2c::I2cServiceHandle& i2c);

[[nodiscard]] std::string_view operating_mode_description(std::string_view mode);
void phase1_identify(const DaemonContext& ctx, EarlyState& state);

// ---- Phase 2 and Phase 2b --------------------------------------------------

// thermal.fan_max_pwm clamped to 20..=100.
[[nodiscard]] std::uint8_t cold_boot_fan_duty(std::uint8_t fan_max_pwm);
void phase2_fans(DaemonContext& ctx);

// Maps the GPIO pages, hands the LEDs to user space and starts the LED
// engine in the context's task scope on `executor`.
void phase2b_gpio(DaemonContext& ctx, const brovand_common::runtime::Executor& executor);

// ---- Phase 3, 3b, 4 and 4b ------------------------------------------------

// Chain id of connector position `position`: the profile's chain-id entry,
// else 6, 7, 8 (6 past the third position).
[[nodiscard]] std::uint8_t chain_id_for_position(const MinerProfile* profile, std::uint32_t position);

// Fills the context's board positions; false when no board is present.
[[nodiscard]] bool phase3_detect_boards(DaemonContext& ctx);
// The reset release of a take-over (its 500 ms settle is a clock wait), or
// the skip line of a cold boot.
[[nodiscard]] brovand_common::runtime::Task<void> phase3b_reset_release(std::shared_ptr<DaemonContext> ctx);

// Opens a chain per detected board; false when none opened.
[[nodiscard]] bool phase4_open_chains(DaemonContext& ctx);

// 200 MHz / (16 * (divisor + 1)) without overflow.
[[nodiscard]] std::uint64_t baud_of_divisor(std::uint32_t divisor);
// The WORK_TIME a stale register gets for `midstate_cnt` at `freq_mhz`.
[[nodiscard]] std::uint32_t sanitized_work_time(std::uint8_t midstate_cnt, std::uint16_t freq_mhz);
// Chips a hot chain is assumed to carry.
[[nodiscard]] std::uint8_t assumed_chips_per_chain(const std::optional<std::string>& model, std::uint16_t chip_id);

// Splits the chain slots into hot and cold (state) and latches the chip id
// and profile.
void phase4b_hot_start(DaemonContext& ctx, EarlyState& state);

}  // namespace brovand::daemon::bringup
