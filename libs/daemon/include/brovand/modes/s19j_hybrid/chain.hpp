#pragma once
// The hybrid mode's chain bring-up and its serial run loops: one BM1362
// chain woken, addressed, clocked and moved to its fast rate over the chain
// UART, then mined over that same UART by one loop task (one chain or two),
// which alone issues chip commands from then on, so work frames and
// broadcast PLL writes never interleave.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <brovand/modes/default/tasks/autotuner_task.hpp>
#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand/modes/s19j_hybrid/thermal.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::s19j_hybrid_mining {

// ---- chain initialisation --------------------------------------------------

struct InitializedChain {
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain;
    // The chips that answered the last presence probe of the bring-up.
    std::uint32_t chips = 0;
};

// Blocking, on the caller's thread; every pause sleeps on `env.clock`. The
// chain was powered first (rail enabled, hash-board reset released). Once
// `stop` reports a stop no frame more goes to the chips, the long settles end
// within a slice, and the init ends with an error.
[[nodiscard]] brovand_common::Result<InitializedChain> init_asic_chain(const brovand_hal::HwEnv& env,
                                                                       std::string_view device,
                                                                       std::uint8_t expected_chips,
                                                                       std::uint16_t target_mhz, bool pll_ramp,
                                                                       const brovand_hal::StopCheck& stop = {});

// One frequency on every chip of the chain (0x70 = 0, then PLL0), clamped to
// 400..545 MHz; the table MHz written, which is also recorded as the chain
// frequency last applied.
[[nodiscard]] brovand_hal::HalResult<std::uint16_t> apply_broadcast_pll(
    brovand_hal::serial_chain::SerialChainBackend& chain, brovand_hal::HwClock& clock, std::uint16_t requested_mhz);

// ---- run loops ---------------------------------------------------------------

using JobReceiver = brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob>;
using ShareSender = brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>;

// The mode's one pool-session record, written by the pool-event task per
// event and copied by the run loops for each publication.
struct SharedPoolTelemetry {
    mutable std::shared_mutex mutex;
    brovand_stratum::acceptance_tracker::PoolSessionTelemetry telemetry;
};

struct SerialDispatchInputs {
    std::shared_ptr<HybridLaunch> launch;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain;
    JobReceiver jobs;
    ShareSender shares;
    std::optional<brovand_hal::i2c::I2cServiceHandle> dspic{};
    std::optional<std::uint8_t> dspic_fw{};
    std::uint8_t dspic_addr = 0;
    std::uint8_t chip_count = 0;
    std::optional<Am2ThermalSupervisor> thermal{};
    std::uint64_t supervision_interval_ms = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> supervision_ticks{};
    std::shared_ptr<HybridShareCounters> counters{};
    std::shared_ptr<SharedPoolTelemetry> telemetry{};
    // The frequency-only tuner's engine run; the engine's own when empty.
    brovand::daemon::FullTuningRun run_full_tuning{};
};

// Mines until cancellation, a closed share queue or a guard trip, then
// tears down. Success for the first two; after a trip (the home hard-stop
// has run and the launch token is cancelled) the trip's error.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run_serial_work_dispatch(
    SerialDispatchInputs inputs);

struct DualChainDispatchInputs {
    std::optional<brovand_hal::i2c::I2cServiceHandle> dspic{};
    std::optional<Am2ThermalSupervisor> thermal{};
    std::uint64_t supervision_interval_ms = 0;
    std::shared_ptr<HybridLaunch> launch;
    JobReceiver jobs;
    ShareSender shares;
    std::shared_ptr<std::atomic<std::uint64_t>> supervision_ticks{};
    std::shared_ptr<HybridShareCounters> counters{};
    std::shared_ptr<SharedPoolTelemetry> telemetry{};
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain_a;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain_b{};
    std::uint8_t chip_count = 0;
    std::uint8_t dspic_addr_a = 0;
    std::uint8_t dspic_addr_b = 0;
    bool dspic_fw_known = false;
    std::uint8_t dspic_fw = 0;
};

// Both chains from one task; the same ends as the single-chain loop.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run_dual_chain_serial_work_dispatch(
    DualChainDispatchInputs inputs);

}  // namespace brovand::s19j_hybrid_mining
