#pragma once
// The state the cold path and the chip configuration share, and the steps
// of each, as run_cold_boot calls them. Timed waits that suspend the
// bring-up are coroutines; every other wait blocks on the hardware clock.

#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/fpga_bringup_steps.hpp>
#include <brovand/modes/default/miner_profile.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_hal/error.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brovand::daemon::cold {

namespace blog = brovand_common::log;

inline constexpr std::string_view TARGET = "brovand::daemon";

// PIC16 code 6 and the voltage it stands for.
inline constexpr std::uint8_t PIC16_INIT_CODE = 6;
inline constexpr double PIC16_INIT_VOLTS = 9.402579305129503;
inline constexpr std::uint16_t DEFAULT_DSPIC_MV = 13800;

struct Bringup {
    std::shared_ptr<DaemonContext> ctx;
    ColdBootInputs in;
    // The addresses "pic-heartbeat-init" feeds.
    SharedInitPicList pic_list = std::make_shared<InitPicList>();
    // The init heartbeat thread's pause flag; null when no thread runs.
    std::shared_ptr<std::atomic<bool>> pause;
    bool xil25_log_only = false;
    // Connector position of each cold chain, in cold-chain order.
    std::vector<std::uint32_t> positions;
    // The FPGA CTRL word the IP cores get back on.
    std::uint32_t ctrl_value = 12;
    // Controller voltage init.
    std::uint16_t dspic_target_mv = DEFAULT_DSPIC_MV;
    std::vector<std::uint32_t> failed;

    [[nodiscard]] const brovand_hal::HwEnv& env() const { return ctx->seams.hw; }
    [[nodiscard]] brovand_hal::HwClock& hw() const { return *ctx->seams.hw.clock; }
    [[nodiscard]] const std::optional<std::string>& model() const { return ctx->config.mining.model; }
    // A stop was asked for: nothing more is switched on.
    [[nodiscard]] bool stopping() const { return ctx->shutdown.is_cancelled(); }
    void set_pause(bool paused) const {
        if (pause) pause->store(paused, std::memory_order_seq_cst);
    }
    // The board's controller kind (evaluated afresh at each use).
    [[nodiscard]] PicType pic_kind() const;
    [[nodiscard]] std::uint8_t chain_id_of_position(std::uint32_t position) const;
    [[nodiscard]] std::uint8_t pic_addr_of_position(std::uint32_t position) const;
    [[nodiscard]] std::vector<std::uint8_t> copy_pic_list() const;
    void append_pic(std::uint8_t addr) const;
    // One PIC16-form heartbeat through the I2C service.
    [[nodiscard]] brovand_hal::HalResult<void> pic16_heartbeat(std::uint8_t addr) const;
    // One heartbeat of the board's kind (dsPIC frame or PIC16 request).
    void heartbeat(std::uint8_t addr, PicType kind) const;
    // One heartbeat to every address on a copy of the init list.
    void heartbeat_sweep() const;
};

// "0x55"
using brovand_common::hex2;

// ---- hot-start heartbeats, markers, the init heartbeat thread ------------------

void hot_start_heartbeats(Bringup& b);
void read_xil25_flag(Bringup& b);
// Starts "pic-heartbeat-init" registered in the context; logs its failure.
void start_init_heartbeat(Bringup& b);

// ---- the cold path -------------------------------------------------------------

void smart_psu_init(Bringup& b);
[[nodiscard]] brovand_common::runtime::Task<void> ip_cores_off(std::shared_ptr<Bringup> b);
[[nodiscard]] brovand_common::runtime::Task<void> release_resets(std::shared_ptr<Bringup> b);
[[nodiscard]] brovand_common::runtime::Task<void> pic_firmware_and_discharge(std::shared_ptr<Bringup> b);
// Fans that read 0 RPM for 3 s with the cold-boot duty commanded: the
// refusal goes into the context's energise_refusal.
[[nodiscard]] brovand_common::runtime::Task<void> fan_gate(std::shared_ptr<Bringup> b);
void probe_and_fast_init(Bringup& b);
[[nodiscard]] brovand_common::runtime::Task<void> retry_failed_pics(std::shared_ptr<Bringup> b);
[[nodiscard]] brovand_common::runtime::Task<void> settle_and_read_back(std::shared_ptr<Bringup> b);
[[nodiscard]] brovand_common::runtime::Task<void> ip_cores_on_and_boot_wait(std::shared_ptr<Bringup> b);
[[nodiscard]] brovand_common::runtime::Task<void> enumerate_chips(std::shared_ptr<Bringup> b);

// ---- chip configuration and completion --------------------------------------------

void configure_chains(Bringup& b, std::uint16_t target_mhz);
void complete(Bringup& b, std::uint16_t target_mhz);

}  // namespace brovand::daemon::cold
