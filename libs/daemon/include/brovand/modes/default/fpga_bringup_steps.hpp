#pragma once
// Steps of the FPGA board bring-up from the hot/cold split of the chains to
// the end: the take-over heartbeats of hot chains and the init heartbeat
// thread, the cold-chain sequence (supply, IP cores off, resets released,
// voltage controllers on, IP cores back on, chip enumeration), the chip
// configuration of every chain with its voltage and READY line, and the
// completion that hands the PIC list to the mining heartbeat.
//
// The entry, `run_cold_boot`, runs after the chains are opened and split;
// it serves a hot start too (no cold chain: straight to chip configuration).
// It suspends only at its timed waits on the context's clock; every other
// wait blocks the running thread on the hardware clock. Dropping it at a
// wait leaves the init heartbeat thread registered in the context and its
// pause flag lowered, so the controllers stay fed through the teardown.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand/modes/default/miner_profile.hpp>
#include <brovand/modes/default/pic_heartbeat.hpp>
#include <brovand_asic/drivers/registry.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>

namespace brovand_hal::i2c {
class AxiIicDevmem;
}

namespace brovand::daemon {

class DaemonContext;

// What the phases up to the hot/cold split leave for the rest.
struct ColdBootInputs {
    // Indices into the context's chain slots: chains kept alive as
    // inherited, and chains that take the full cold path.
    std::vector<std::size_t> hot_chains;
    std::vector<std::size_t> cold_chains;
    // Connector positions of the detected boards, in detection order.
    std::vector<std::uint32_t> board_positions;
    // I2C runs through the AXI IIC controller over /dev/mem (AM1/S9), whose
    // object is `axi` (null on the kernel path).
    bool use_devmem_i2c = false;
    std::shared_ptr<brovand_hal::i2c::AxiIicDevmem> axi;
    // ORs bits into the output data word of the memory-mapped GPIO block;
    // empty when the board's GPIO controller did not come up.
    std::function<void(std::uint32_t)> gpio_output_or;
    // Starts the init heartbeat thread; null: an operating-system thread.
    ThreadStarter thread_starter{};
};

// The rest of the bring-up, to "=== HARDWARE INIT COMPLETE ===". Every
// hardware failure is logged and the sequence goes on, but for two refusals
// before a rail goes on, which fail the bring-up with their reason (also in
// the context's `energise_refusal`): every fan reads 0 RPM for 3 s at the
// cold-boot duty (without a fan controller, in passthrough and in
// immersion the fans are not judged), or a dsPIC board reads at or above the
// dangerous temperature in its pre-voltage read (no further board is
// switched on; the boards already on are the failed bring-up's teardown's
// to switch off, as a thermal emergency switches every board off).
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run_cold_boot(
    std::shared_ptr<DaemonContext> ctx, ColdBootInputs inputs);

// ---- rules the steps share ----------------------------------------------------

// The FPGA CTRL word the chip family's driver gives, 12 without a driver.
[[nodiscard]] std::uint32_t fpga_ctrl_value(const brovand_asic::drivers::DriverRegistry& registry,
                                            std::uint16_t chip_id);

// Chips a chain of `chip_id` should have: the configured model's count, the
// chip family's row (0x1372 as 0x1373), the profile's, else 63.
[[nodiscard]] std::uint32_t expected_chips(const std::optional<std::string>& model, std::uint16_t chip_id,
                                           const MinerProfile* profile);

// Whether `mining.min_chip_fraction` refuses a chain of `chips` found where
// `expected` were expected: a floor that is not finite or outside 0..1
// refuses every chain; 0 and an expected count of 0 pass every chain.
[[nodiscard]] bool chip_floor_refuses(std::optional<float> floor, std::uint32_t chips, std::uint32_t expected);

// chips / expected as a 32-bit float; 1 when expected is 0.
[[nodiscard]] float chip_fraction(std::uint32_t chips, std::uint32_t expected);

// "BM1387 (Antminer S9, 16nm)", ... "Unknown ASIC chip".
[[nodiscard]] std::string_view chip_display_name(std::uint16_t chip_id);

// The UART BREAK hold (ms) and ASIC boot wait (s) of the cold path: longer
// with a configured model.
[[nodiscard]] std::uint64_t uart_break_ms(bool model_configured);
[[nodiscard]] std::uint64_t asic_boot_wait_secs(bool model_configured);

// What the chip configuration does with a dsPIC chain's voltage: the
// configured value after the controller layer's checks (above 14500 clamped
// unless BROVA_AM2_ALLOW_LAB_OVERVOLT is "1"; outside 11940..=15140
// refused), the frame to write (none when refused) and the value recorded.
struct DspicVoltagePlan {
    std::optional<std::vector<std::uint8_t>> frame;
    std::uint16_t record_mv = 0;
    // Set when the value was clamped to 14500.
    bool clamped = false;
    // The refusal, when the checked value is outside the controller's range.
    std::optional<std::string> refusal;
};
// `pic_addr` names the controller in the clamp's warning and the refusal.
[[nodiscard]] DspicVoltagePlan plan_dspic_voltage(std::uint16_t configured_mv, std::uint16_t profile_default_mv,
                                                  std::uint8_t pic_addr);

// ---- chip configuration opening ----------------------------------------------

// Logs which driver serves chip id `latched` (or that none does). Never
// stops the bring-up: the per-chain configuration skips chains without one.
void log_chip_driver_selection(const brovand_asic::drivers::DriverRegistry& registry, std::uint16_t latched);

// The end of enumeration (cold path only): the driver line, the profile
// resolved again from the latched chip id (slots' controllers re-applied and
// logged), and the registry released with the call.
void finish_chip_enumeration(DaemonContext& ctx, brovand_asic::drivers::DriverRegistry registry);

// Opens the chip configuration phase: its banner and the frequency line.
// The target is mining.frequency_mhz as configured (no profile default),
// lowered to the family's ceiling when the profile is known and it is above
// it; the lowered figure is written back into the context's configuration.
[[nodiscard]] std::uint16_t begin_chip_configuration(DaemonContext& ctx);

}  // namespace brovand::daemon
