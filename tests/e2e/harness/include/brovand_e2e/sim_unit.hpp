#pragma once
// A whole simulated mining unit for end-to-end runs of the daemon: a
// temporary root with a Zynq control board's files (board target marker,
// plug and reset lines, XADC), and behind the device seams the AXI IIC and
// GPIO pages, the FPGA work engines of the chains with SHA-256 chip chains,
// the I2C buses with the hash boards' voltage controllers and the APW
// supply, the fan block and a recording watchdog. The daemon's own FPGA
// bring-up brings it up.
//
// Two timings: on virtual time the hardware clock follows the daemon's test
// clock (threads wait for virtual time to pass), in real time every clock is
// the operating system's.

#include <brovand/modes/default/context.hpp>
#include <brovand/modes/default/fpga_bringup.hpp>
#include <brovand_asic/pic_type.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/hw_env.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brovand_hal::sim {
class AxiIicModel;
class FakePhysMem;
class EepromModel;
class FakeWatchdog;
class FanBlocks;
class MemoryRegisters;
class SimUio;
class FpgaChainEngine;
class LegacyApwModel;
class Ina226Model;
class SimI2cAdapter;
class SimI2cBus;
}  // namespace brovand_hal::sim
namespace brovand_asic::sim {
class ChainModel;
class SimDspic33;
class SimPic16;
class SiliconModel;
}  // namespace brovand_asic::sim
namespace brovand_hal::fpga_chain {
class FpgaChain;
}

namespace brovand_e2e {

// A hardware clock whose time is the daemon's virtual time. The harness
// moves it on (`advance_to`) as the test clock moves. A sleeping thread
// wakes once virtual time has reached its deadline; only while the clock
// stands still in real time and the thread that moves it is blocked (the
// run waits on a blocking job, or joins a thread) does a sleep end early,
// so a thread never holds the run back. A mover that is merely slow (a
// loaded machine keeps it waiting for a core) holds every sleeper: a sleep
// that ended then would let that thread tick with no time passing. Each
// move waits, for a short real bound, until the threads it woke have done
// their step and sleep again: a reply they owe the run is then in before
// the run's own time-outs can move past it.
class VirtualHwClock final : public brovand_hal::HwClock {
public:
    // `driver_waits_take_time`: a blocking wait on the thread that moves
    // the clock on (the run's own) takes its time at once, since nothing
    // else can move the clock while it blocks; the daemon's own bring-up
    // waits that way. Otherwise such a wait ends after a real slice with no
    // time passed.
    explicit VirtualHwClock(bool driver_waits_take_time = false)
        : m_driver_waits_take_time(driver_waits_take_time) {}
    [[nodiscard]] Instant now() const override;
    void sleep(Duration duration) override;
    void spin(Duration duration) override;
    void advance_to(Instant now);
    // The earliest deadline a sleeping thread waits for.
    [[nodiscard]] std::optional<Instant> next_deadline();
    // Nothing moves the clock any more: from now on a sleep takes its time
    // at once.
    void release();

private:
    struct Sleeper {
        bool asleep = false;
        std::int64_t deadline_ns = 0;
        std::uint64_t sleeps = 0;
    };

    const bool m_driver_waits_take_time;
    // Whether the mover is blocked rather than waiting for a core.
    [[nodiscard]] bool driver_blocked() const;

    // The thread that moves the clock on, and its kernel id.
    std::atomic<std::thread::id> m_driver{};
    std::atomic<int> m_driver_tid{0};
    // Set while a move is under way: its settling wait is not a stall.
    std::atomic<bool> m_moving{false};
    std::atomic<bool> m_released{false};
    std::atomic<std::int64_t> m_ns{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Signalled whenever a thread goes to sleep.
    std::condition_variable m_settled;
    std::unordered_map<std::thread::id, Sleeper> m_sleepers;
    // Real time of the last move, for telling a stalled run from a busy one.
    std::chrono::steady_clock::time_point m_last_move = std::chrono::steady_clock::now();
};

struct SimUnitConfig {
    // The directory the unit's tree is built in and kept; empty for a fresh
    // temporary root removed with the unit.
    std::filesystem::path root_dir;
    // Chip family of every chain (0x1398 BM1398 with dsPIC controllers,
    // 0x1387 BM1387 with PIC16 controllers).
    std::uint16_t chip_id = 0x1398;
    std::size_t chains = 3;
    std::uint8_t chip_count = 114;
    // Chain positions whose board answers with no chips.
    std::vector<std::size_t> chipless;
    // An APW supply on kernel bus 1, reporting this version (empty: the
    // simulated supply's own).
    bool apw = true;
    std::string apw_version;
    // An INA226 on bus 0 (address 0x40) metering the unit's input on a 52 V
    // battery bus, through a 2:1 divider and a 1 mOhm shunt, reading this
    // many watts; none: the unit has no meter. The daemon reads it as the
    // off-grid sensor that `WALL_METER_CONFIG` configures.
    std::optional<double> meter_watts;
    // A watchdog node at /dev/watchdog.
    bool watchdog_device = true;
    // The run's context has lost its I2C service handle by the time the
    // bring-up hands over.
    bool drop_i2c_service = false;
    // Run the unit's stand-in thermal supervisor in place of the daemon's:
    // it advances the safety liveness every PID interval, except from
    // `supervisor_stall_at` after its start for `supervisor_stall_for`.
    bool stand_in_supervisor = false;
    std::chrono::seconds supervisor_stall_at{0};
    std::chrono::seconds supervisor_stall_for{0};
    // Hardware clock follows the test clock (false: real time).
    bool virtual_time = true;
    // Each hashing chip's window per work item and test difficulty (leading
    // zero bits of the hash).
    std::uint32_t nonce_range = 256;
    unsigned zero_bits = 8;
    // The chips answer at their silicon model's rates instead: each returns
    // the nonces the family's hashrate at its running frequency gives at the
    // chips' ticket difficulty, and the model's error fraction of them as
    // nonces that fail the check (the chips above still search an aimed
    // block's window).
    bool modelled_rate = false;
    // Chain positions whose hash board is degraded: 15 % of what its chips
    // return are errors at any frequency, so the board does less work.
    std::vector<std::size_t> degraded_chains;

    // The control board's target marker. Controllers and chips answer only
    // while their board's reset line is high (and chips only with its rail
    // up).
    std::string board_target = "am2-s19pro";
    // Faults of the Zynq board: no 12 V (nothing behind the boards
    // answers), and the boards at these positions lost (their controller
    // NACKs and their chain is silent).
    bool psu_off = false;
    std::vector<std::size_t> lost_chains;
    // PIC16 controllers at these positions stay in their boot loader.
    std::vector<std::size_t> boot_loader_pics;
    // An earlier runtime left the boards running: reset lines driven high,
    // every controller's rail on, the chips addressed and each chain's IP
    // core enabled (PIC16 units).
    bool left_running = false;
    // The AXI IIC bus is held low (SDA stuck) until the controller's soft
    // reset.
    bool i2c_stuck = false;
    // mining.voltage_mv the unit is meant to run with.
    std::optional<std::uint16_t> voltage_mv;
    // mining.model the unit is meant to run with (a run option, kept here
    // so a named unit carries it).
    std::optional<std::string> model = "s19pro";
};

// The [power.offgrid] section that has the daemon read the meter of
// `SimUnitConfig::meter_watts`.
inline constexpr std::string_view WALL_METER_CONFIG =
    "[power.offgrid]\nenabled = true\n"
    "adc = { type = \"ina226\", i2c_bus = 0, i2c_addr = 0x40, shunt_mohm = 1, voltage_divider = 2.0 }\n";

// The [webhook] section that posts every event, generic body, to `url`. In
// the file, not passed at run time, so that the daemon's reloads of the
// section keep it.
inline std::string webhook_config(std::string_view url) {
    return "[webhook]\nenabled = true\nformat = \"generic\"\nurl = \"" + std::string(url) + "\"\n";
}

// The [api.grpc] section that serves gRPC on loopback `port`.
inline std::string grpc_config(std::uint16_t port) {
    return "[api.grpc]\nenabled = true\nbind = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n";
}

// The named Zynq units: "s19pro" (the default config: 3 x 114 BM1398,
// dsPIC, APW, model "s19pro"), "s9" (am1-s9, 3 x 63 BM1387, PIC16 over the AXI IIC
// controller, no model), "t17" (am2-s17 with model "t17": a gated target).
// Nullopt for any other name.
[[nodiscard]] std::optional<SimUnitConfig> zynq_unit(std::string_view name);

// Applies a fault named on brovand-sim's command line to a unit: "psu-off",
// "i2c-stuck", "pic-bootloader=J<n>" (PIC16 units), "hashboard-degraded=J<n>"
// or "chain-lost=J<n>" (n:
// the connector's chain number as the bring-up logs it, e.g. J6..J8 on an
// S9). The error names what is wrong.
[[nodiscard]] brovand_common::Status apply_fault(SimUnitConfig& config, std::string_view fault);

class SimUnit {
public:
    explicit SimUnit(SimUnitConfig config);
    ~SimUnit();
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    [[nodiscard]] const SimUnitConfig& config() const { return m_config; }
    [[nodiscard]] const brovand_common::sim::TempRoot& tmp() const { return m_tmp; }
    // The device seams over this unit.
    [[nodiscard]] brovand_hal::HwEnv env() const;
    // The daemon's own FPGA bring-up, counted, with `drop_i2c_service`
    // applied at its hand-over.
    [[nodiscard]] std::shared_ptr<brovand::daemon::BoardBringUp> board();
    // The stand-in thermal supervisor of `stand_in_supervisor`.
    [[nodiscard]] brovand::daemon::ThermalSupervisorLaunch stand_in_supervisor();
    // Follows `clock` on virtual time: a task that moves the hardware clock
    // on every 50 ms of the run's clock until `stop`. Runs nothing in real time.
    [[nodiscard]] brovand_common::runtime::Task<void> follow(std::shared_ptr<brovand_common::clock::Clock> clock,
                                                             brovand_common::sync::CancellationToken stop);

    // ---- what the devices saw ----
    [[nodiscard]] std::size_t rails_on() const;
    // Voltage sets and output enables the controllers received after `at`
    // (hardware time), and when the last rail went off (none: none did).
    [[nodiscard]] std::size_t energising_writes_after(brovand_hal::HwClock::Instant at) const;
    [[nodiscard]] std::optional<brovand_hal::HwClock::Instant> last_rail_off() const;
    [[nodiscard]] std::size_t controllers() const { return m_config.chains; }
    [[nodiscard]] int heartbeats() const;
    // Longest heartbeat silence any controller saw while its rail was on
    // (each cuts its rail after 64 s of it).
    [[nodiscard]] brovand_hal::HwClock::Duration longest_heartbeat_gap() const;
    [[nodiscard]] std::uint32_t fan_pwm() const;
    // none / armed / disarmed ('V' last), as the watchdog node saw it.
    [[nodiscard]] std::string watchdog_state() const;
    [[nodiscard]] std::vector<std::uint8_t> watchdog_bytes() const;
    [[nodiscard]] std::string psu_watchdog_state() const;
    [[nodiscard]] std::size_t nonces_found() const;
    // The frequency chip `chip` of chain position `chain` runs at: its last
    // PLL word's (or the one `words_back` before it, the first at most),
    // else the family's default.
    [[nodiscard]] double running_mhz(std::size_t chain, std::size_t chip, std::size_t words_back = 0) const;
    // With modelled_rate: the work (GH/s, errors left out) and the error
    // fraction the silicon model gives every chip at its running frequency;
    // with `words_back`, at the frequency that many PLL words earlier (a
    // hashrate window still counts work done there).
    [[nodiscard]] double modelled_hashrate_ghs(std::size_t words_back = 0) const;
    [[nodiscard]] double modelled_error_fraction() const;
    [[nodiscard]] std::size_t genuine_nonces_found() const;
    // Whether bring-up finished and how often it ran.
    [[nodiscard]] int bring_ups() const { return m_bring_ups.load(); }
    [[nodiscard]] bool bring_up_done() const { return m_bring_up_done.load(); }
    // The supply's output is lost mid-run (any thread): its output reads
    // off, and everything behind the boards loses power: the controllers
    // drop their rails and stop answering, the chips go silent.
    void lose_psu();
    [[nodiscard]] bool psu_lost() const { return m_psu_lost->load(); }

    std::shared_ptr<brovand_hal::HwClock> hw_clock;
    std::shared_ptr<VirtualHwClock> virtual_clock;
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> adapter;
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus0;
    std::shared_ptr<brovand_hal::sim::SimI2cBus> bus1;
    std::vector<std::shared_ptr<brovand_asic::sim::SimDspic33>> dspics;
    std::vector<std::shared_ptr<brovand_asic::sim::SimPic16>> pic16s;
    std::shared_ptr<brovand_hal::sim::LegacyApwModel> apw;
    // The meter of `meter_watts`.
    std::shared_ptr<brovand_hal::sim::Ina226Model> meter;
    // Sets the meter's shunt so it reads about `watts` (to 0.13 W), and
    // returns the watts its registers give.
    double set_meter_watts(double watts);
    // The hash boards' EEPROMs on bus 0 (0x50 up; none on x17 boards).
    std::vector<std::shared_ptr<brovand_hal::sim::EepromModel>> eeproms;
    std::shared_ptr<brovand_hal::sim::FakeWatchdog> watchdog;
    std::unique_ptr<brovand_hal::sim::FanBlocks> fans;
    std::vector<std::shared_ptr<brovand_hal::sim::FpgaChainEngine>> engines;
    std::vector<std::shared_ptr<brovand_asic::sim::ChainModel>> models;
    // The chips' silicon with modelled_rate; null otherwise.
    std::shared_ptr<brovand_asic::sim::SiliconModel> silicon;
    std::vector<std::shared_ptr<brovand_hal::fpga_chain::FpgaChain>> fpgas;
    // Controller I2C addresses, by chain position.
    std::vector<std::uint8_t> pic_addresses;
    // The control board: physical memory with the AXI IIC
    // controller and the two GPIO pages, and the UIO blocks of the chains.
    std::shared_ptr<brovand_hal::sim::FakePhysMem> mem;
    std::shared_ptr<brovand_hal::sim::AxiIicModel> axi;
    std::shared_ptr<brovand_hal::sim::MemoryRegisters> gpio_in;
    std::shared_ptr<brovand_hal::sim::MemoryRegisters> gpio_out;
    std::shared_ptr<brovand_hal::sim::SimUio> uio;
    // sysfs GPIO numbers of the boards' reset lines, by chain position.
    std::vector<std::uint32_t> reset_lines;

private:
    friend class UnitBringUp;
    void build_zynq_board();
    // An am2-s17 control board.
    [[nodiscard]] bool x17_board() const;
    // Whether the reset line of the board at `position` is high.
    [[nodiscard]] std::function<bool()> reset_high(std::size_t position) const;
    SimUnitConfig m_config;
    brovand_common::sim::TempRoot m_tmp{m_config.root_dir};
    std::atomic<int> m_bring_ups{0};
    std::atomic<bool> m_bring_up_done{false};
    // Shared with the reset lines' gates, which the devices hold.
    std::shared_ptr<std::atomic<bool>> m_psu_lost = std::make_shared<std::atomic<bool>>(false);
};


}  // namespace brovand_e2e
