#pragma once
// The default mining run's context: what main hands the run (a copy of the
// configuration, where it came from, the daemon's shutdown token), the seams
// through which the run reaches the machine and its board, and what the
// board bring-up leaves behind for the rest of the run and for the graceful
// shutdown (chains, chip family, fans, LEDs, the I2C service, the threads it
// started).
//
// Main builds it with `DaemonContext::create` and shares it with the run; the
// run has exclusive use of it while it runs, and main uses it once more for
// its own teardown after a run that failed. Coroutines take it as
// `std::shared_ptr<DaemonContext>` so that it outlives every suspension.

#include <brovand/config/config.hpp>
#include <brovand/modes/default/tasks/webhook_sender.hpp>
#include <brovand/supervision/restart.hpp>
#include <brovand/work_dispatcher/dispatch_chain.hpp>
#include <brovand/work_dispatcher/runtime_voltage.hpp>
#include <brovand_api_grpc/control.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/pic/pic.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/semaphore.hpp>
#include <brovand_hal/fan.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/led.hpp>
#include <brovand_hal/watchdog.hpp>
#include <brovand_silicon_profiles/registry.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brovand_hal::fpga_chain {
class FpgaChain;
}
namespace brovand::daemon {
struct RunState;
}

namespace brovand::daemon {

class BoardBringUp;
struct ThermalSupervisorInputs;

// Starts the thermal supervisor with the inputs the run prepared; it runs
// until the token is cancelled and advances `safety_liveness` on each pass.
using ThermalSupervisorLaunch = std::function<brovand_common::runtime::Task<void>(
    brovand_common::sync::CancellationToken, ThermalSupervisorInputs)>;

// What the latest graceful shutdown found of the chains' voltages.
enum class PowerDownOutcome : std::uint8_t {
    NotRun,
    // Some chain was not confirmed off: the stop is not a clean power-down.
    Unconfirmed,
    // Every chain confirmed off through the voltage worker, which ends with
    // the sequence: a later one (the run's stop after the reboot route's
    // power-down) finds it gone and has nothing left to ask.
    ConfirmedByWorker,
    // Every chain confirmed off by the sequence's own direct commands.
    ConfirmedDirectly,
};

// A voltage controller bring-up switched on: which chain position it
// powers, its I2C address and kind.
struct PoweredController {
    std::uint32_t position = 0;
    std::uint8_t pic_address = 0;
    brovand_asic::PicType kind = brovand_asic::PicType::Pic16F1704;
};
class GpioController;

// One chain slot found by bring-up.
struct FpgaChainSlot {
    // The chain answered enumeration and is to be mined.
    bool alive = false;
    // Current chip frequency, MHz.
    std::uint16_t frequency_mhz = 0;
    std::uint8_t chain_id = 0;
    std::uint8_t chip_count = 0;
    // Position of the slot on the control board (0, 1, 2, ...).
    std::uint32_t position = 0;
    // The chain's voltage controller: its I2C address (none without one)
    // and kind.
    std::optional<std::uint8_t> pic_address;
    brovand_asic::PicType pic_type = brovand_asic::PicType::NoPic;
    // The chain's FPGA work engine; null for a slot without one.
    std::shared_ptr<brovand_hal::fpga_chain::FpgaChain> fpga;
    // Chip id found by enumeration (or assumed for a hot chain); 0: none.
    std::uint16_t chip_id = 0;
    // The voltage the chain is taken to run at, mV (0: not set yet).
    std::uint16_t voltage_mv = 0;
    // Where a voltage applied outside the dispatcher (a reduction left to
    // the mining heartbeat, a thermal restart, a wake) reaches the
    // dispatcher's chain record. Set for every chain bring-up readied.
    work_dispatcher::SharedCell applied_mv_cell;
    // CTRL bits 2:1 of the chain's engine.
    std::uint8_t midstate_cnt = 2;
    // Why bring-up left the chain off (enumeration, chip floor, mixed chip
    // id, addressing or driver init failed); empty while nothing failed.
    std::string failure;
};

// A chain whose final voltage bring-up left to the mining heartbeat's quiet
// window: its chain id, its controller's I2C address, and where the applied
// voltage is left (the chain slot's cell).
struct DeferredVoltageReduction {
    std::uint8_t chain_id = 0;
    std::uint8_t pic_addr = 0;
    work_dispatcher::SharedCell applied_mv{};
    friend bool operator==(const DeferredVoltageReduction&, const DeferredVoltageReduction&) = default;
};

// The threads bring-up starts and leaves running (the init heartbeat that
// keeps the voltage controllers' watchdogs fed while the chips come up).
// Bring-up registers each one here the moment it starts it, so a bring-up
// that is cancelled at a wait (the init time limit) cannot orphan it: the
// run's start-up stops the init heartbeat when the runtime heartbeat takes
// over, and the graceful shutdown stops and joins whatever is left after
// the voltage-off attempts. Dropping the registry stops and joins too.
class BringUpThreads {
public:
    BringUpThreads() = default;
    BringUpThreads(const BringUpThreads&) = delete;
    BringUpThreads& operator=(const BringUpThreads&) = delete;
    ~BringUpThreads() { stop_and_join_all(); }

    // Takes ownership of a started thread under a name ("init-heartbeat").
    void adopt(std::string name, std::jthread thread);
    // Requests stop of the named threads and joins them; false when none
    // had that name.
    bool stop_and_join(std::string_view name);
    // Requests stop of every thread, then joins them all.
    void stop_and_join_all();
    // Names of the threads still held, in start order.
    [[nodiscard]] std::vector<std::string> names() const;
    [[nodiscard]] bool empty() const;

private:
    struct Entry {
        std::string name;
        std::jthread thread;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

// What the run reaches the machine and the board through. Production fills
// it from the host; tests and the simulated unit plug simulators in.
struct DaemonSeams {
    brovand_hal::HwEnv hw;
    // The run's asynchronous clock (timeouts, the shutdown's waits).
    std::shared_ptr<brovand_common::clock::Clock> clock;
    // The board path. Null: the production FPGA bring-up.
    std::shared_ptr<BoardBringUp> board;
    // Child processes the API's handlers start; null: none may be run.
    std::shared_ptr<brovand_common::process::CommandRunner> runner{};
    // The silicon-profile registry loaded at start-up, for the API state.
    std::shared_ptr<brovand_silicon_profiles::registry::SharedProfileRegistry> profiles;
    // The gRPC server's read and write slots; null: a fresh set that no
    // server reads.
    std::shared_ptr<brovand_api_grpc::InstallSlots> grpc_slots{};
    // The AXI IIC controller of the am1 boards (one per process); null: the
    // FPGA bring-up makes one over `hw` when it needs it.
    std::shared_ptr<brovand_hal::i2c::AxiIicDevmem> axi_iic{};
    // The thermal supervisor. Empty: the daemon's own.
    ThermalSupervisorLaunch thermal_supervisor{};
    // How the webhook sender reaches its endpoints (time-out, trust
    // anchors, the Telegram API base); defaults are the production ones.
    // Its root and clock are always the run's own.
    WebhookSenderSeams webhook{};
    // 0 on a real unit: the simulated chips' proof-of-work scale (see the
    // work dispatcher's pow_scale_bits). Only simulators set it.
    unsigned pow_scale_bits = 0;
    // Called once the mining runtime is wired, before the runtime-health
    // task starts, with the run's shared state (tests watch the run's
    // channels through it). Empty: nothing is called.
    std::function<void(const RunState&)> on_running{};
};

class DaemonContext {
public:
    // Every bring-up field empty; a fresh heartbeat stop token of its own.
    // Cannot fail.
    [[nodiscard]] static std::shared_ptr<DaemonContext> create(brovand::config::BrovandConfig config,
                                                               std::string config_source,
                                                               brovand_common::sync::CancellationToken shutdown,
                                                               DaemonSeams seams);

    DaemonContext(const DaemonContext&) = delete;
    DaemonContext& operator=(const DaemonContext&) = delete;
    ~DaemonContext();

    // ---- set by main
    brovand::config::BrovandConfig config;
    // The path the configuration came from, or the text saying defaults are
    // in use.
    std::string config_source;
    // A clone of the daemon's stop token; the run never cancels it.
    brovand_common::sync::CancellationToken shutdown;
    // Stops the voltage controllers' heartbeat service; cancelled by the
    // graceful shutdown once the voltages are off.
    brovand_common::sync::CancellationToken heartbeat_stop;
    // The mining run is over. Cancelled with `shutdown`, and by the graceful
    // shutdown before it turns the voltages off, whoever asked for it (the
    // reboot route powers the boards down long before the system stops the
    // daemon). The pool session, the dispatcher, thermal control, tuning and
    // the runtime health checks end on it, so nothing sends work to, retunes
    // or drives the fans of boards that are off; the API, the figures it
    // serves and the integrations stay on `shutdown`. From then on the
    // heartbeat service keeps feeding the controllers but raises no voltage
    // (a rail it re-enabled after Step 5a would stay live until the
    // controller's own watchdog cut it).
    brovand_common::sync::CancellationToken mining_stop;
    // The latest graceful shutdown's word on the voltages, from its Step 5b.
    std::atomic<PowerDownOutcome> last_power_down{PowerDownOutcome::NotRun};
    DaemonSeams seams;

    // ---- filled by bring-up
    std::vector<FpgaChainSlot> chains;
    // The chain positions the graceful shutdown de-energises, in order.
    std::vector<std::uint32_t> chain_positions;
    // Every controller bring-up switched on, recorded the moment it did: a
    // bring-up cut short (the init time limit) may leave boards powered
    // before any chain position is known, and the graceful shutdown turns
    // these off too.
    std::vector<PoweredController> powered_controllers;
    // Why bring-up kept the hash boards off before a rail went on (a board
    // already at the dangerous temperature, fans that do not turn): the
    // reason the failed bring-up shows, with the fans left at the thermal
    // stop's duty.
    std::optional<std::string> energise_refusal;
    // Why bring-up failed otherwise (a time limit, a chain error): the
    // reason the management-only state shows when no refusal explains it.
    std::optional<std::string> bringup_failure;
    // Why the run parked before any device was touched (a board whose
    // mining is still gated): the reason the management-only state shows.
    std::optional<std::string> parked_reason;
    std::uint16_t chip_id = 0;
    // The catalogue row of the detected chip family (static storage).
    const brovand_asic::drivers::ChipSpec* chip_spec = nullptr;
    std::shared_ptr<brovand_hal::fan::FanController> fan_controller;
    std::optional<brovand_hal::led::LedCommandSender> led_sender;
    // What the LED engine publishes (absent without an engine).
    std::optional<brovand_hal::led::LedStatusReceiver> led_status;
    // The memory-mapped AXI GPIO pages (reset and plug-detect lines); null
    // when they could not be mapped (the sysfs lines are used then).
    std::shared_ptr<GpioController> gpio_controller;
    std::optional<brovand_hal::i2c::I2cServiceHandle> i2c_service;
    BringUpThreads bringup_threads;
    // The controllers the mining heartbeat keeps fed (7-bit addresses).
    std::vector<std::uint8_t> pic_addresses;
    // Controllers of chains bring-up left off (their voltage switched off):
    // fed like the others, never switched back on by a restart or a wake.
    std::vector<std::uint8_t> left_off_pic_addresses;
    // The PIC16 firmware class, once a PIC16 has been identified.
    brovand_asic::pic::Pic16Firmware pic_firmware{};
    // Chains whose voltage reduction bring-up deferred, in chain order.
    std::vector<DeferredVoltageReduction> deferred_voltage_reductions;

    // ---- set by the run
    // The voltage worker's queue, once the run has started the worker.
    std::optional<brovand::work_dispatcher::RuntimeVoltageSender> voltage_tx;
    // Nobody fills it in the default mode (the watchdog kicker owns the
    // device); the graceful shutdown disarms whatever it finds.
    std::optional<brovand_hal::watchdog::Watchdog> watchdog;
    // Passed unchanged with PIC16 heartbeat and voltage-off requests.
    std::uint8_t pic16_request = 2;
    // Passed unchanged in each voltage-disable request (the chip id field).
    std::uint16_t controller_word = 0;

    // The scope of the tasks the run starts; they are cancelled when the
    // context goes. Created on first use on the given executor.
    brovand_common::runtime::TaskScope& tasks(const brovand_common::runtime::Executor& executor);
    [[nodiscard]] brovand_common::runtime::TaskScope* tasks_if_any() const { return m_tasks.get(); }

    // Chain records whose presence flag is set.
    [[nodiscard]] std::size_t chains_alive() const;

    // The work dispatcher's end, once it runs. A frequency or power-cap job
    // it handed to the blocking pool talks to the chips until it returns,
    // and the dispatcher sees `mining_stop` only then: the graceful shutdown
    // waits for it (a bounded time) before it cuts the rails. Set by the run,
    // read by a power-down on any thread.
    void set_dispatcher(brovand_common::runtime::JoinHandle<void> handle);
    [[nodiscard]] std::optional<brovand_common::runtime::JoinHandle<void>> dispatcher() const;

    // Held by the graceful shutdown while its sequence runs.
    brovand_common::sync::Semaphore shutdown_lock{1};

    // Schedules the daemon's restart (a thermal stop, the recovery ladder)
    // through the run's command runner, so a run under a test root can never
    // reach the machine's init script or signal a process; without a runner,
    // the process's own requester.
    [[nodiscard]] std::function<void(std::string_view, std::uint64_t)> restart_requester() const;

private:
    DaemonContext(brovand::config::BrovandConfig config_in, std::string config_source_in,
                  brovand_common::sync::CancellationToken shutdown_in, DaemonSeams seams_in);

    std::unique_ptr<brovand_common::runtime::TaskScope> m_tasks;
    std::shared_ptr<brovand::restart::RestartRequester> m_restarter;
    mutable std::mutex m_dispatcher_mutex;
    std::optional<brovand_common::runtime::JoinHandle<void>> m_dispatcher;
};

}  // namespace brovand::daemon
