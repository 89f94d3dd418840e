#pragma once
// A simulated S19j Pro BeagleBone unit for the BeagleBone mode: the board's
// sysfs tree (AM33XX cpuinfo, reset and board-enable lines, tach lines that
// pulse while the fans are driven, the five PWM duty files, one EEPROM per
// hash board), bus 0 with one dsPIC33
// per chain (the BeagleBone firmware, LM75 bridge included), the supply's
// UART-tunnel relay on bus 1 and one BM1362 chain model behind a pty at each
// chain UART (/dev/ttyO1, O2, O4, as omap-serial names them). Faults apply at once, or from the first
// work frame on.

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_e2e/device_trace.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brovand_hal::sim {
class ChainPtyPeer;
class FakeSysfs;
class SimI2cBus;
class SimI2cAdapter;
class FakeTunnelRelay;
}  // namespace brovand_hal::sim
namespace brovand_asic::sim {
class ChainModel;
class SimDspic33;
}  // namespace brovand_asic::sim

namespace brovand_e2e {

struct BbUnitConfig {
    // The chips answer nothing at all.
    bool chains_silent = false;
    // From the first work frame on: this controller stops answering.
    std::optional<std::uint8_t> dspic_silent;
    // From the first work frame on: every LM75 reads this.
    std::optional<int> hot_c;
    // From the first work frame on: every LM75 is silent.
    bool temps_die = false;
    // From the first work frame on: every fan stops (its tach line goes
    // still).
    bool fans_stall = false;
    // From the start: every tach line is still, whatever the duty.
    bool fans_stall_at_start = false;
    // From the first work frame on: the supply's output is lost. Every
    // dsPIC drops its rail and stops answering, its LM75s with it, and the
    // chips go silent; the supply's own relay still answers.
    bool psu_lost = false;
    // This fan's tach line cannot be exported (claimed by a driver).
    std::optional<std::size_t> tach_unarmed;
    // Hash-board EEPROMs of a SKU the energize gate does not know.
    bool unknown_sku = false;
    int board_temp_c = 45;
    // Kept across runs when set; else a fresh temporary tree.
    std::string root_dir;
    // Record what the devices saw for a trace file (none when empty).
    std::string trace;
};

// "chains-silent", "dspic-silent=<addr>" (0x21 or 33), "hot=<C>",
// "gate-refuse" (the unknown SKU; the strict switch is the caller's),
// "fan-stall", "fan-stall-at-start", "tach-unarmed=<fan>" (0 to 3),
// "temps-die", "psu-lost".
[[nodiscard]] bool apply_bb_fault(BbUnitConfig& config, std::string_view fault);

class BeagleBoneUnit {
public:
    static constexpr std::uint32_t BOARD_ENABLE = 59;
    static constexpr std::size_t CHAINS = 3;
    // The fans' tach lines, fan 0 first.
    static constexpr std::array<std::uint32_t, 4> TACH_LINES{7, 20, 110, 112};

    BeagleBoneUnit(BbUnitConfig config, std::shared_ptr<brovand_hal::HwClock> clock);
    ~BeagleBoneUnit();
    BeagleBoneUnit(const BeagleBoneUnit&) = delete;
    BeagleBoneUnit& operator=(const BeagleBoneUnit&) = delete;

    [[nodiscard]] brovand_hal::HwEnv env() const;
    [[nodiscard]] const brovand_common::sim::TempRoot& tmp() const { return *m_tmp; }

    // Answers the work frames the chains received and applies the faults
    // due; safe from any thread.
    void pump();
    // pump() every few milliseconds on a thread of its own until destroyed
    // or stopped (real-time runs).
    void start_pumping();
    // Ends that thread; nothing the unit keeps is written after it returns.
    void stop_pumping();

    // Nonce replies the chips sent.
    [[nodiscard]] std::size_t nonces_found() const { return m_nonces.load(); }
    [[nodiscard]] bool work_seen() const { return m_work_seen.load(); }

    struct SafeState {
        std::size_t rails_off = 0;
        std::size_t controllers = 0;
        // Silenced controllers: their rail cannot be commanded off; the
        // board enable takes their board's power.
        std::size_t unreachable = 0;
        std::size_t resets_asserted = 0;
        std::size_t resets = 0;
        bool board_enable_on = false;
        std::string fan_duty_ns;

        // Every commandable rail off, every reset asserted, the enable off.
        [[nodiscard]] bool safe() const {
            return rails_off + unreachable == controllers && resets_asserted == resets && !board_enable_on;
        }
    };
    [[nodiscard]] SafeState safe_state() const;
    // "sim: safe rails_off=<k>/<n> resets=<k>/<n> board_enable=<off|on> fan_duty=<ns>"
    // (then " unreachable_controllers=<k>" when a controller was silenced)
    [[nodiscard]] std::string safe_line() const;
    // Appends the trace to `path` (each chain's tty lines, then bus 0's and
    // bus 1's i2c lines, then the gpio lines); false when it could not be
    // written. Nothing when the config named no trace.
    [[nodiscard]] bool write_trace(const std::string& path);

private:
    // Pulses the tach lines while the fans are driven and not stalled.
    void spin_fans();

    BbUnitConfig m_config;
    std::shared_ptr<brovand_hal::HwClock> m_clock;
    std::unique_ptr<brovand_common::sim::TempRoot> m_tmp;
    std::shared_ptr<brovand_hal::sim::FakeSysfs> m_sysfs;
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> m_adapter;
    std::shared_ptr<brovand_hal::sim::SimI2cBus> m_bus0;
    std::shared_ptr<brovand_hal::sim::SimI2cBus> m_bus1;
    std::shared_ptr<brovand_hal::sim::FakeTunnelRelay> m_relay;
    std::vector<std::shared_ptr<brovand_asic::sim::SimDspic33>> m_dspics;
    std::vector<std::unique_ptr<brovand_hal::sim::ChainPtyPeer>> m_peers;
    std::vector<std::shared_ptr<brovand_asic::sim::ChainModel>> m_models;
    // One per chain, when tracing.
    std::vector<std::unique_ptr<SerialTrace>> m_traces;
    std::mutex m_pump_mutex;
    std::atomic<bool> m_work_seen{false};
    std::atomic<bool> m_supply_lost{false};
    std::atomic<std::size_t> m_nonces{0};
    std::atomic<bool> m_stop{false};
    int m_tach_level = 1;
    std::thread m_pumper;
};

}  // namespace brovand_e2e
