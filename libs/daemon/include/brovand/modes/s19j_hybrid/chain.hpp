#pragma once
// The BM1362 chain initialisation of a hybrid run and the two serial work
// paths the run can hand mining to instead of the FPGA work engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <brovand/modes/s19j_hybrid/launch.hpp>
#include <brovand/modes/s19j_hybrid/run.hpp>
#include <brovand/modes/s19j_hybrid/thermal.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/serial_chain.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/work.hpp>

namespace brovand::s19j_hybrid_mining {

struct ChainInitOutcome {
    // Still open at the chips' baud.
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain;
    // Distinct chips that answered GetAddress.
    std::uint32_t unique_chip_replies = 0;
};

// Opens the chain UART and brings the BM1362 string up.
[[nodiscard]] brovand_common::Result<ChainInitOutcome> init_asic_chain(const brovand_hal::HwEnv& env,
                                                                       std::string_view chain_uart_device,
                                                                       std::uint8_t expected_chips,
                                                                       std::uint16_t frequency_mhz, bool pll_ramp);

// What the run hands a serial work path; the path owns it until it returns.
struct SerialDispatch {
    SerialDispatch(brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob> jobs_in,
                   brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission> shares_in)
        : jobs(std::move(jobs_in)), shares(std::move(shares_in)) {}

    // The run's launch record; it outlives the awaited dispatch.
    HybridLaunch* launch = nullptr;
    brovand_common::sync::mpsc::Receiver<brovand_stratum::work::StratumJob> jobs;
    brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission> shares;
    std::optional<brovand_hal::i2c::I2cServiceHandle> i2c;
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain;
    std::optional<Am2ThermalSupervisor> thermal;
    std::uint64_t supervision_interval_ms = 2000;
    std::shared_ptr<std::atomic<std::uint64_t>> liveness;
    std::shared_ptr<HybridShareCounters> counters;
    std::shared_ptr<SharedPoolTelemetry> telemetry;
    std::uint8_t chip_count = 0;
    std::uint8_t dspic_addr = 0;
    bool dspic_fw_known = false;
    std::uint8_t dspic_fw = 0;
};

// Mines on one chain until shutdown or a guard trips; does its own teardown
// and returns the run's result.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run_serial_work_dispatch(SerialDispatch dispatch);
// The same over two chains.
[[nodiscard]] brovand_common::runtime::Task<brovand_common::Status> run_dual_chain_serial_work_dispatch(
    SerialDispatch dispatch, std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> second_chain,
    std::uint8_t second_dspic_addr);

}  // namespace brovand::s19j_hybrid_mining
