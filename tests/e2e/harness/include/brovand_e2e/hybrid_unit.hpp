#pragma once
// A simulated am2 S19j Pro unit for the hybrid mode, and the brovand-sim run
// over it.
//
// s19jpro: platform "zynq-bm3-am2", target "am2-s19jpro"; bus 0 with one
// dsPIC33 per hash board at 0x20..0x22 (heartbeat watchdog on, four LM75
// sensors at 40 C) and the APW12 supply at 0x10, whose output is on only
// while PWR_CONTROL (GPIO 907) is asserted; hash-board EEPROMs the energize
// gate accepts (sysfs files, and at 0x50..0x52 on bus 0); the reset lines 897..900 (the PL GPIO bank at 0x41210000 or
// sysfs); the fan-control and board-control UIO blocks (each tachometer at
// 100 rpm per % of duty); the XADC files; a 126-chip BM1362 chain behind a
// pty at /dev/ttyS1..3 (chips answer only while their dsPIC's rail is on,
// the supply's output is on and their reset line is high), with the PL
// UARTs' 16550 registers; chain 1's FPGA work engine at 0x43C00000 on
// /dev/mem, taking 20-word work items and answering them with nonces found
// by real SHA-256 (pair: nonce, id << 9); a recording watchdog. The run
// reaches the ptys through the kernel tty and keeps the chains at 115200
// (a pty takes no custom divisor): brovand-sim sets BROVA_PREFER_KERNEL_UART=1
// and BROVA_AM2_SKIP_FAST_UART=1 unless the environment has them.
//
// s19jpro-passthrough: the same unit as another firmware left it mining:
// PWR_CONTROL asserted and the supply fed, every rail on, the resets high,
// the chips addressed, the engine's CTRL 0x00901002 at 3.125 Mbaud.

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_env.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brovand_hal::sim {
class Apw12Model;
class ChainPtyPeer;
class EepromModel;
class FakePhysMem;
class FakeSysfs;
class FakeWatchdog;
class FanBlocks;
class FpgaChainEngine;
class PlGpioBank;
class SimI2cAdapter;
class SimI2cBus;
}  // namespace brovand_hal::sim
namespace brovand_asic::sim {
class ChainModel;
class SimDspic33;
}  // namespace brovand_asic::sim

namespace brovand_e2e {

struct HybridUnitConfig {
    bool passthrough = false;
    // Every tachometer reads 0 from the start.
    bool fan_stall = false;
    // The XADC die-temperature files read garbage.
    bool die_temp_fail = false;
    // 0x20 acknowledges and answers noise.
    bool pic_silent = false;
    // No chip answers on any chain.
    bool chips_silent = false;
    // The engine returns no nonces.
    bool no_nonces = false;
    // WORK_RX reports data forever (a wedged engine).
    bool rx_stuck = false;
    // From the first work item the engine takes: every LM75 reads this.
    std::optional<int> mining_temp_c;
    // Every hash-board sensor goes silent once mining has begun.
    bool temps_die = false;
    // From the first heartbeat 0x20 gets with its rail on: 0x20 NACKs.
    bool pic_hb_dead = false;
    // PWR_CONTROL already asserted when the daemon starts.
    bool pwr_on_at_start = false;
    // Once mining has begun the supply's output is lost: the chips and the
    // dsPICs behind it lose power (rails down, controllers silent).
    bool psu_lost = false;
    // Kept across runs when set; else a fresh temporary tree.
    std::string root_dir;
};

[[nodiscard]] bool is_hybrid_unit(std::string_view unit);

// "fan-stall", "die-temp-fail", "pic-silent", "chips-silent", "no-nonces",
// "rx-stuck", "overheat" (80 C once mining), "hot" (70 C once mining),
// "pic-hb-dead", "pwr-on-at-start", "temps-die", "psu-lost"; the refusal
// text for any other.
[[nodiscard]] std::optional<std::string> apply_hybrid_fault(HybridUnitConfig& config, std::string_view fault);

class HybridUnit {
public:
    static constexpr std::size_t CHAINS = 3;
    static constexpr std::uint32_t PWR_CONTROL = 907;
    static constexpr std::uint32_t FIRST_RESET = 897;
    static constexpr std::uint64_t ENGINE_BASE = 0x43C00000;

    // `active_low`: PWR_CONTROL asserts low.
    HybridUnit(HybridUnitConfig config, bool active_low);
    ~HybridUnit();
    HybridUnit(const HybridUnit&) = delete;
    HybridUnit& operator=(const HybridUnit&) = delete;

    [[nodiscard]] brovand_hal::HwEnv env() const;
    [[nodiscard]] const brovand_common::sim::TempRoot& tmp() const { return *m_tmp; }
    [[nodiscard]] const HybridUnitConfig& config() const { return m_config; }

    // Moves the tachometers with the duty, answers the chains' work frames
    // and applies the faults due; every few milliseconds on a thread of its
    // own once started, until destroyed.
    void pump();
    void start_pumping();
    // Ends the pumping thread (before the tree it reads goes away).
    void stop_pumping();

    // ---- what the devices saw ----
    [[nodiscard]] bool pwr_control_on() const;
    // Chip rails on: the dsPIC enabled it and the supply's output is on.
    [[nodiscard]] std::size_t rails_on() const;
    [[nodiscard]] bool reset_high(std::size_t slot) const;
    [[nodiscard]] std::uint32_t fan_pwm() const;
    // Heartbeat frames the dsPICs got, frames the supply got.
    [[nodiscard]] std::size_t pic_heartbeats() const;
    [[nodiscard]] std::size_t psu_frames() const;
    [[nodiscard]] std::size_t nonces_pushed() const { return m_nonces.load(); }
    [[nodiscard]] bool mining_seen() const { return m_mining.load(); }
    // none / armed / disarmed ('V' last), as the watchdog node saw it.
    [[nodiscard]] std::string watchdog_state() const;
    // Nothing written to PWR_CONTROL, the reset lines, the dsPICs, the
    // supply, the fan duties or the EEPROMs since the start.
    [[nodiscard]] bool untouched() const;
    // "sim: safe rails_off=<k>/3 fan_pwm=<p> watchdog=<s> pwr_control=<off|on> untouched=<yes|no>"
    [[nodiscard]] std::string safe_line() const;
    // Native: every rail and PWR_CONTROL off; passthrough: untouched.
    [[nodiscard]] bool safe() const;

private:
    void on_item(std::span<const std::uint32_t> item);
    [[nodiscard]] bool chain_powered(std::size_t slot) const;

    HybridUnitConfig m_config;
    bool m_active_low;
    std::unique_ptr<brovand_common::sim::TempRoot> m_tmp;
    std::shared_ptr<brovand_hal::sim::FakeSysfs> m_sysfs;
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> m_adapter;
    std::shared_ptr<brovand_hal::sim::SimI2cBus> m_bus0;
    std::shared_ptr<brovand_hal::sim::Apw12Model> m_apw;
    std::vector<std::shared_ptr<brovand_asic::sim::SimDspic33>> m_dspics;
    std::vector<std::shared_ptr<brovand_hal::sim::EepromModel>> m_eeproms;
    std::vector<std::unique_ptr<brovand_hal::sim::ChainPtyPeer>> m_peers;
    std::vector<std::shared_ptr<brovand_asic::sim::ChainModel>> m_models;
    std::shared_ptr<brovand_hal::sim::FakePhysMem> m_mem;
    std::shared_ptr<brovand_hal::sim::PlGpioBank> m_bank;
    std::shared_ptr<brovand_hal::sim::FpgaChainEngine> m_engine;
    std::shared_ptr<brovand_hal::sim::FakeWatchdog> m_watchdog;
    std::unique_ptr<brovand_hal::sim::FanBlocks> m_fans;
    std::uint32_t m_bank_at_start = 0;
    std::array<std::uint32_t, 2> m_pwm_at_start{};
    std::vector<std::string> m_eeprom_at_start;
    std::mutex m_pump_mutex;
    std::atomic<bool> m_mining{false};
    std::atomic<std::size_t> m_nonces{0};
    std::atomic<std::uint64_t> m_items{0};
    // Heartbeats 0x20 had when its rail was first seen on.
    std::optional<int> m_hb_at_rail;
    bool m_hb_dead = false;
    bool m_hot_applied = false;
    bool m_temps_dead = false;
    bool m_psu_gone = false;
    std::atomic<bool> m_stop{false};
    std::thread m_pumper;
};

// brovand-sim over a hybrid unit in real time: a V1 pool on loopback, the
// daemon entering the hybrid mode by itself from the platform marker, a
// status line every 5 s ("sim: status ..."), the stop after `seconds`
// (SIGTERM to itself); once main has ended, the heartbeat frames the devices
// got in the second of two 5 s windows ("sim: after end pic_heartbeats=+<n>
// psu_frames=+<n>"), the pool's counts ("sim: pool shares accepted=<a>
// rejected=<r>"), then the unit's safe line. The exit status: 0 when main
// ended with 0 and the unit is safe.
// `webhook`, when not empty: the generic webhook the run's alerts go to;
// `grpc_port`, when given: gRPC served there on loopback. An `sv2_channel`
// ("standard" or "extended") puts a Stratum V2 pool in the V1 pool's place,
// the daemon told to open that kind of channel; the status line and the
// counts then carry "duplicates=<d>" after the rejected shares, which include
// them, in place of the V1 pool's invalid, duplicate and by-parity counts.
[[nodiscard]] int run_hybrid_sim(std::string_view unit, const std::vector<std::string>& faults,
                                 std::optional<std::uint64_t> seconds, const std::string& root_dir,
                                 std::uint16_t http_port, std::uint16_t cgminer_port,
                                 const std::string& webhook = {}, std::optional<std::uint16_t> grpc_port = {},
                                 const std::string& sv2_channel = {});

}  // namespace brovand_e2e
