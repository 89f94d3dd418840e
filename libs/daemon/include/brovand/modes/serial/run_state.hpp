#pragma once
// The state one serial run holds across its phases. Destroying it is the
// release of every way out of the run: the am2 I2C service handle first,
// then the threads (cancelled and joined), then the teardown guard, then the
// NoPic hook (PSU off, fans parked; fans held at the cap and the cut told
// unconfirmed when the supply refused) when the NoPic PSU was switched on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <brovand/config/config.hpp>
#include <brovand/modes/serial/mining_loop.hpp>
#include <brovand/modes/serial/selection.hpp>
#include <brovand/modes/serial/teardown.hpp>
#include <brovand/modes/serial/threads.hpp>
#include <brovand/modes/serial/work_queue.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/serial_chain.hpp>

namespace brovand::serial_mining {

struct SerialRunState {
    SerialRunState(brovand_hal::HwEnv hw, brovand::config::BrovandConfig cfg, brovand_common::sync::CancellationToken t)
        : env(std::move(hw)), config(std::move(cfg)), token(std::move(t)), guard(env), threads(token) {}
    SerialRunState(const SerialRunState&) = delete;
    SerialRunState& operator=(const SerialRunState&) = delete;
    ~SerialRunState() {
        i2c.reset();
        // The receiver goes before the threads: an I/O thread blocked on a
        // full frame channel only notices the end when its send fails.
        frames_rx.reset();
        threads.join_all();
        guard.teardown("drop");
        if (!shutdown_nopic_psu_and_fans(env, nopic_psu_enabled, fans.cap)) guard.record_unconfirmed_cut();
    }

    brovand_hal::HwEnv env;
    brovand::config::BrovandConfig config;
    brovand_common::sync::CancellationToken token;
    SerialSelection selection;
    std::string device;
    bool nopic_psu_enabled = false;
    TeardownGuard guard;
    RuntimeThreads threads;
    std::optional<brovand_hal::i2c::I2cServiceHandle> i2c;
    // The chain once a phase opened it; the I/O thread takes it over.
    std::unique_ptr<brovand_hal::serial_chain::SerialChainBackend> chain;
    bool chain_ready = false;
    // Between the mining loop and the chain's I/O thread.
    std::shared_ptr<WorkQueue> work_queue;
    std::optional<brovand_common::sync::mpsc::Receiver<std::vector<std::uint8_t>>> frames_rx;
    // Board sensors that answered after the NoPic PSU enable.
    std::size_t board_temps = 0;
    // The BM1362 direct path's probed firmware byte.
    std::optional<std::uint8_t> pic_fw;
    bool direct_path_ran = false;
    // Opens the fans the bring-up starts before any power (see start_fans);
    // empty: `open_am2_fans` on the Am2 path, the platform's own on the
    // Amlogic path.
    FanOpener open_fans;
    // The AM2 fan block's opener (empty: no fan block to drive).
    FanOpener open_am2_fans;
    // The fans, at the cap before the first rail came on.
    StartedFans fans;
    // The frequency the chain's cold init applied; 0 where the chips keep
    // theirs (passthrough, a warm re-init).
    std::uint16_t frequency_mhz = 0;
    // The millivolts the bring-up commanded the board's controller to; 0
    // where no software sets the rail (a NoPic board's supply).
    std::uint16_t commanded_mv = 0;
};

}  // namespace brovand::serial_mining
