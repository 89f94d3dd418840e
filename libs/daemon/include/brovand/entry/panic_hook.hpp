#pragma once
// The panic hook: whatever kills the process (an escaped exception, a failed
// assertion, a fatal signal) or ends one task with an exception first puts the
// hardware that the running mode registered into a safe state.
//
// Modes register what to do through four set-once contexts. Each is rendered
// when it is filled into resolved file paths and the exact bytes to write, so
// that the fatal-signal path only opens, writes and closes files (all
// async-signal-safe). The terminate and task-exception paths run the full
// hardware actions through the HAL and then write
// "brovand: panicked: <cause>" on stderr.

#include <brovand_common/fs.hpp>
#include <brovand_common/sync/once_cell.hpp>
#include <brovand_hal/gpio.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brovand::main {

// Filled by the AM2 S19j hybrid and serial modes.
struct Am2HardStopContext {
    // PWR_CONTROL GPIO spec from the configuration.
    std::optional<std::string> pwr_control_gpio;
    std::uint8_t fan_idle_pwm = 0;
    std::uint8_t fan_max_pwm = 0;
};

// Filled by the serial mining mode after its PSU set-up.
struct NoPicPanicContext {
    // The configured idle duty; the hook never writes more than 30.
    std::uint8_t fan_duty = 0;
};

// Filled by the AM335x BeagleBone mode.
struct Am3BbPanicContext {
    // Asserted in order (exported as outputs with active_low set, value 1).
    std::vector<std::uint32_t> assert_gpios;
    std::uint32_t board_enable_gpio = 0;
    bool enable_active_high = true;
};

// Filled by the stock FPGA mode: chains whose PIC voltage output is cut.
struct StockPanicContext {
    std::vector<std::uint8_t> chains;
};

// One write of the fatal-signal path: `bytes` to the real (root-resolved)
// file `path`, which must exist. A failed write skips the following writes
// of the same group (a GPIO that did not export is not driven).
struct SignalWrite {
    std::string path;
    std::string bytes;
    unsigned group = 0;
};

// One register store of the fatal-signal path: `value` at `offset` of the
// first page of the real device file `path` (a UIO register block).
struct SignalStore {
    std::string path;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
};

// A filled context with everything the hook needs, prepared at fill time.
// The fatal-signal path runs the writes, then the stores.
template <class Context>
struct FilledPanicContext {
    Context context;
    brovand_common::fs::Root root;
    std::vector<SignalWrite> signal_writes;
    std::vector<SignalStore> signal_stores;
};

// The four cells. A second fill of a cell is ignored and the first contents
// stay; nothing ever clears them.
class PanicContextCells {
public:
    // True when this call filled the cell.
    bool set(const brovand_common::fs::Root& root, Am2HardStopContext context);
    bool set(const brovand_common::fs::Root& root, NoPicPanicContext context);
    bool set(const brovand_common::fs::Root& root, Am3BbPanicContext context);
    bool set(const brovand_common::fs::Root& root, StockPanicContext context);

    brovand_common::sync::OnceCell<FilledPanicContext<Am2HardStopContext>> am2_hard_stop;
    brovand_common::sync::OnceCell<FilledPanicContext<NoPicPanicContext>> no_pic;
    brovand_common::sync::OnceCell<FilledPanicContext<Am3BbPanicContext>> am3_bb;
    brovand_common::sync::OnceCell<FilledPanicContext<StockPanicContext>> stock;
};

// The process-wide cells the installed hook reads.
[[nodiscard]] PanicContextCells& panic_contexts();

// Fill a process-wide context (what the modes call); false when it was
// filled already.
bool set_panic_context(const brovand_common::fs::Root& root, Am2HardStopContext context);
bool set_panic_context(const brovand_common::fs::Root& root, NoPicPanicContext context);
bool set_panic_context(const brovand_common::fs::Root& root, Am3BbPanicContext context);
bool set_panic_context(const brovand_common::fs::Root& root, StockPanicContext context);

// The full actions, in order AM2, no-PIC, BeagleBone, stock; every failure is
// ignored. Blocking file and register I/O; `pause` waits after GPIO exports
// and the PSU cut.
void run_panic_actions(const PanicContextCells& cells,
                       const brovand_hal::Pause& pause = brovand_hal::real_pause) noexcept;

// The prepared writes of every filled cell, in the same order; only open,
// write and close.
void run_signal_actions(const PanicContextCells& cells) noexcept;

// Sets the panic and fatal-signal hooks over the process-wide cells. Called
// once by the process entry before anything else runs; the process handlers
// themselves come from brovand_common::panic::install_process_handlers.
void install_panic_hook() noexcept;

}  // namespace brovand::main
