#pragma once
// The AM335x BeagleBone control board (S19J_IO_V2_0 I/O board of an S19j
// Pro). It has no FPGA: chains hang on SoC UARTs, resets, board enable and
// fan tachometers on sysfs GPIO lines, fans on sysfs PWM outputs.
// BeagleBonePlatform::create confirms the board, loads its board-target
// description (or the built-in one) and decides the hash boards' voltage
// controller. BeagleBoneFanBackend drives the fans and reports the speeds
// the "bb-fan-tach" thread counts.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/fan_backend.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/platform/board_targets.hpp>
#include <brovand_hal/platform/subtype.hpp>

namespace brovand_hal::platform::beaglebone {

inline constexpr std::size_t TACH_SLOTS = 4;

// Shared by the tach thread (the only writer of `rpm`) and the fan backend
// (reader of `rpm`, `armed` and `tach_available`, writer of `stop`). All
// atomics, no lock; one call may see cells from different counting windows.
struct FanTachState {
    // False while the thread should run; it ends at its next check after the
    // flag is set. Shared itself, so other owners can hold the flag.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // One speed per tach slot, slot 0 first; 0 until the first window closes.
    std::array<std::atomic<std::uint32_t>, TACH_SLOTS> rpm{};
    // Per slot: its tach line was armed, so its cell is a measured speed
    // (0 is a stalled fan). A slot that is not armed has no known speed.
    std::array<std::atomic<bool>, TACH_SLOTS> armed{true, true, true, true};
    // Cleared when a tach line could not be armed.
    std::atomic<bool> tach_available{true};
};
// The thread's view of the same state.
using TachCounters = FanTachState;

// Polls the tach lines on the calling thread until `state->stop` is set:
// every 2 ms it reads each slot's value file (a slot without a path, or a
// read or parse failure, is skipped for that pass), counts falling edges
// (each line starts high), and once a window of at least 1 s has passed
// stores edges x 60000 / window_ms / 2 into each slot's cell (two pulses per
// revolution; the product saturates at the largest 32-bit value). At most
// four paths; the files are read through `env.root`, time and sleeps go
// through `env.clock`.
void run_fan_tach_thread(HwEnv env, std::vector<std::optional<std::string>> paths,
                         std::shared_ptr<FanTachState> state);

// The speed one counting window publishes: edges x 60000 (saturated at the
// largest 32-bit value) / window_ms / 2; 0 for a window of 0 ms.
[[nodiscard]] std::uint32_t tach_window_rpm(std::uint32_t falling_edges, std::uint32_t window_ms);

// One row of the built-in chain-slot table.
struct ChainSlot {
    std::uint32_t plug_detect_gpio = 0;
    std::uint32_t reset_gpio = 0;
    std::string_view uart_device;
    std::uint32_t baud = 0;
    std::optional<std::uint8_t> voltage_controller_addr;
    std::uint8_t index = 0;
};

inline constexpr std::string_view MODEL = "Antminer S19j Pro (BeagleBone AM335x)";
inline constexpr std::string_view PWM_CHIP = "/sys/class/pwm/pwmchip0";

// The built-in four slots.
[[nodiscard]] const std::array<ChainSlot, 4>& builtin_chain_slots();

struct BeagleBonePlatform {
    BoardTargets board_targets;
    std::string board_target;
    subtype::VoltageControllerKind voltage_controller = subtype::VoltageControllerKind::Dspic33Ep;
    std::string_view model = MODEL;
    std::array<ChainSlot, 4> chain_slots = builtin_chain_slots();
    std::string_view pwm_chip = PWM_CHIP;

    // Refuses a board whose "/proc/cpuinfo" names no AM335x SoC or that has
    // neither "/dev/ttyS1" nor "/dev/ttyO1" (Platform errors); otherwise
    // loads the description (built-in when absent or malformed, each logged
    // once) and decides the voltage controller: the description's platform
    // `voltage_controller`, then its i2c `psu_kind`, then "/etc/subtype" with
    // its probe.
    [[nodiscard]] static HalResult<BeagleBonePlatform> create(const HwEnv& env);
};

// A PWM duty file and its label for logs.
struct PwmDutyOutput {
    std::string path;
    std::string label;

    friend bool operator==(const PwmDutyOutput&, const PwmDutyOutput&) = default;
};

// The five duty files the board may expose, front outputs first.
[[nodiscard]] std::vector<PwmDutyOutput> duty_output_candidates();

class BeagleBoneFanBackend final : public FanBackend {
public:
    static constexpr std::uint32_t PERIOD_NS = 100000;  // 10 kHz

    // The backend of the mining mode: every duty candidate (refused with a
    // Fan error when none of their files exists), the tach lines of
    // `gpio.fan_tach` exported (a line that fails logs a warning, gets no
    // path and clears `tach_available`), and the "bb-fan-tach" thread
    // started. Releasing the backend stops and joins that thread.
    [[nodiscard]] static HalResult<std::shared_ptr<BeagleBoneFanBackend>> open(const HwEnv& env,
                                                                               const BoardTargetGpioSection& gpio);

    // A backend over given outputs and state, with no thread of its own.
    BeagleBoneFanBackend(brovand_common::fs::Root root, std::vector<PwmDutyOutput> outputs,
                         std::shared_ptr<FanTachState> tach, std::uint32_t period_ns = PERIOD_NS);
    ~BeagleBoneFanBackend() override;
    BeagleBoneFanBackend(const BeagleBoneFanBackend&) = delete;
    BeagleBoneFanBackend& operator=(const BeagleBoneFanBackend&) = delete;

    // Writes period x min(percent, 100) / 100 ns to every existing output;
    // missing files are skipped silently, failed writes logged.
    void set_pwm(std::uint8_t percent) override;
    // The slowest measured fan, so one stalled fan reads 0 even while the
    // others spin; 0 too when no fan is measured (tach_available() and
    // fan_rpms() tell that case apart). Never a made-up speed.
    [[nodiscard]] std::uint32_t fan_rpm() override;
    // The first existing output's duty as percent of the period (0 when it
    // cannot be read).
    [[nodiscard]] std::uint8_t current_pwm_percent() override;
    // The measured fans only: a fan whose tach line was not armed has no
    // known speed and is left out.
    [[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint32_t>> fan_rpms() override;
    [[nodiscard]] std::uint8_t fan_count() override { return 4; }
    [[nodiscard]] bool tach_available() override;

    [[nodiscard]] const std::vector<PwmDutyOutput>& outputs() const { return m_outputs; }
    [[nodiscard]] const std::shared_ptr<FanTachState>& tach() const { return m_tach; }
    [[nodiscard]] std::uint32_t period_ns() const { return m_period_ns; }

private:
    brovand_common::fs::Root m_root;
    std::vector<PwmDutyOutput> m_outputs;
    std::shared_ptr<FanTachState> m_tach;
    std::uint32_t m_period_ns;
    std::jthread m_thread;
};

}  // namespace brovand_hal::platform::beaglebone
