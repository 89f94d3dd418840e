#pragma once
// Simulated units of the serial mode, and the brovand-sim runs over them.
//
// s21-serial: an Amlogic S21 tree: platform marker "am3-aml-s21", the PSU
// enable on GPIO 437 with the APW's PMBus at 0x1F on bus 1, pwmchip0's two
// fan channels, the tachometer lines 447..450 carrying falling edges in real
// time, two a revolution, each fan at 60 rpm per % of its channel's duty
// (447 and 448 on pwm0, 449 and 450 on pwm1), four LM75s at 40 C on bus 1;
// 108 BM1368 chips on a pty at /dev/ttyS2, at 115200 after power-on,
// answering only while the PSU line is high.
//
// s19jpro-serial: an am2 S19j Pro lab rig as the direct serial path sees it:
// platform "zynq-bm3-am2", target "am2-s19jpro", no model; a dsPIC33 with
// firmware 0x89 at 0x21 and the APW12 supply at 0x10 on bus 0 (its output on
// only while PWR_CONTROL, GPIO 907, is asserted; active high unless the
// environment names the polarity), the board's EEPROM; 126 BM1362 chips on a
// pty at /dev/ttyS2 answering only while the dsPIC's rail and the supply are
// on; the am2 fan-control (uio16) and board-control (uio17) blocks, each
// tachometer at 100 rpm per % of duty.
//
// Both chains answer the work frames they get with real SHA-256 nonces: one
// chip searches around block 100000's nonce whenever the work carries that
// block's ntime, so the pool's job yields a share that meets difficulty 1.

#include <brovand_common/sim/temp_root.hpp>
#include <brovand_e2e/device_trace.hpp>
#include <brovand_hal/hw_env.hpp>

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
class FakeSysfs;
class FanBlocks;
class FakeWatchdog;
class PacedEdgeWaiter;
class Lm75Model;
class SimI2cAdapter;
class SimI2cBus;
}  // namespace brovand_hal::sim
namespace brovand_asic::sim {
class ChainModel;
class SimDspic33;
}  // namespace brovand_asic::sim

namespace brovand_e2e {

struct SerialUnitConfig {
    // s21-serial; else s19jpro-serial.
    bool s21 = true;
    // No chip answers.
    bool chips_silent = false;
    // s21-serial: no LM75 on the bus.
    bool temps_missing = false;
    // Every LM75 (on bus 1, or behind the dsPIC) reads this from the start.
    std::optional<int> lm75_c;
    // s21-serial: the chips left at 3,000,000 baud by an earlier run.
    bool warm = false;
    // Every hash-board sensor goes silent once the pool accepted a share.
    bool temps_die = false;
    // Every hash-board sensor reads OVERHEAT_C once the pool accepted a share.
    bool overheat = false;
    // The supply's output is lost once the pool accepted a share: the chips
    // and every hash-board sensor go silent, and with them the rig's dsPIC
    // (its rail dropped) or the S21 supply's PMBus.
    bool psu_lost = false;
    // s19jpro-serial: the dsPIC's bus NACKs every transfer once the pool
    // accepted a share, while its rail and the supply stay on (a stuck bus,
    // not a lost supply): the teardown's disable cannot get through.
    bool i2c_stuck = false;
    // Every fan stops once the pool accepted a share (the rig's tachometers
    // read 0, the S21's tach lines carry no edges, whatever the duty).
    bool fan_stall = false;
    // Every fan stands still from the start, before the bring-up commands
    // them on.
    bool fan_stall_at_start = false;
    // Kept across runs when set; else a fresh temporary tree.
    std::string root_dir;
    // Where the trace goes at the end (none when empty).
    std::string trace;
};

[[nodiscard]] bool is_serial_unit(std::string_view unit);

// "chips-silent", "temps-die", "overheat", "psu-lost", "fan-stall",
// "fan-stall-at-start", "temps-missing" (s21-serial), "lm75=<C>", "warm"
// (s21-serial); the refusal text for any other.
[[nodiscard]] std::optional<std::string> apply_serial_fault(SerialUnitConfig& config, std::string_view fault);

class SerialUnit {
public:
    static constexpr std::uint32_t PSU_GPIO = 437;
    static constexpr std::uint32_t PWR_CONTROL = 907;
    static constexpr const char* CHAIN_TTY = "/dev/ttyS2";
    static constexpr int OVERHEAT_C = 80;

    explicit SerialUnit(SerialUnitConfig config);
    ~SerialUnit();
    SerialUnit(const SerialUnit&) = delete;
    SerialUnit& operator=(const SerialUnit&) = delete;

    [[nodiscard]] brovand_hal::HwEnv env() const;
    [[nodiscard]] const brovand_common::sim::TempRoot& tmp() const { return *m_tmp; }
    [[nodiscard]] const SerialUnitConfig& config() const { return m_config; }

    // Answers the chain's work frames and records the trace; every few
    // milliseconds on a thread of its own once started.
    void pump();
    void start_pumping();
    void stop_pumping();

    // ---- what the devices saw ----
    // s21: the PSU line high; s19jpro: the supply's output on.
    [[nodiscard]] bool psu_on() const;
    // Rails the unit has (s21: the PSU's one; s19jpro: the dsPIC's) and how
    // many are on.
    [[nodiscard]] std::size_t rails() const { return 1; }
    [[nodiscard]] std::size_t rails_on() const;
    // s21: pwm0's duty_cycle text; s19jpro: the fan block's PWM0 duty in %.
    [[nodiscard]] std::string fan_duty() const;
    [[nodiscard]] std::size_t replies() const { return m_replies.load(); }
    // "sim: safe rails_off=<k>/<n> psu=<off|on> fan_duty=<d>"
    [[nodiscard]] std::string safe_line() const;
    // Every rail and the supply off.
    [[nodiscard]] bool safe() const;
    // Silences every hash-board sensor (the LM75s on bus 1, or those behind
    // the dsPIC).
    void kill_temps() const;
    // Every hash-board sensor that answers reads `celsius` from now on.
    void heat_temps(int celsius) const;
    // The supply's output goes (see SerialUnitConfig::psu_lost).
    void lose_supply();
    // The dsPIC's bus NACKs every transfer (see SerialUnitConfig::i2c_stuck).
    void stick_bus() const;
    // The fans stop (see SerialUnitConfig::fan_stall).
    void stall_fans() { m_fans_stalled.store(true); }
    // Writes the trace file (tty, then i2c, then gpio lines); false when it
    // could not be written.
    [[nodiscard]] bool write_trace(const std::string& path);

private:
    [[nodiscard]] bool chain_powered() const;

    SerialUnitConfig m_config;
    std::unique_ptr<brovand_common::sim::TempRoot> m_tmp;
    std::shared_ptr<brovand_hal::sim::FakeSysfs> m_sysfs;
    std::shared_ptr<brovand_hal::sim::SimI2cAdapter> m_adapter;
    std::shared_ptr<brovand_hal::sim::SimI2cBus> m_bus0;
    std::shared_ptr<brovand_hal::sim::SimI2cBus> m_bus1;
    std::shared_ptr<brovand_hal::sim::Apw12Model> m_apw;
    std::shared_ptr<brovand_asic::sim::SimDspic33> m_dspic;
    std::unique_ptr<brovand_hal::sim::ChainPtyPeer> m_peer;
    std::shared_ptr<brovand_asic::sim::ChainModel> m_model;
    std::shared_ptr<brovand_hal::sim::FakeWatchdog> m_watchdog;
    std::unique_ptr<SerialTrace> m_trace;
    std::mutex m_pump_mutex;
    std::atomic<std::size_t> m_replies{0};
    std::atomic<bool> m_supply_lost{false};
    std::atomic<bool> m_fans_stalled{false};
    std::unique_ptr<brovand_hal::sim::FanBlocks> m_fans;
    std::shared_ptr<brovand_hal::sim::PacedEdgeWaiter> m_tachs;
    std::atomic<bool> m_stop{false};
    std::thread m_pumper;
};

// brovand-sim over a serial unit in real time: a V1 pool on loopback, the
// daemon started with --serial-mining, a status line every 5 s ("sim: status
// accepted=<a> rejected=<r> replies=<n> rails_on=<k>/<n> psu=<on|off>
// fan_duty=<d>"), the stop after `seconds` (SIGTERM to itself), then the
// pool's counts ("sim: pool shares accepted=<a> rejected=<r>") and the unit's
// safe line (and the trace when asked). A `webhook` URL receives every
// event; a `grpc_port` serves gRPC on loopback. An `sv2_channel` ("standard"
// or "extended") puts a Stratum V2 pool in the V1 pool's place, the daemon
// told to open that kind of channel; the status line and the counts then
// carry "duplicates=<d>" after the rejected shares, which include them. The
// exit status: 0 when main ended with 0 and the unit is safe.
[[nodiscard]] int run_serial_sim(std::string_view unit, const std::vector<std::string>& faults,
                                 std::optional<std::uint64_t> seconds, const std::string& root_dir,
                                 std::uint16_t http_port, std::uint16_t cgminer_port, const std::string& trace,
                                 const std::string& webhook = {}, std::optional<std::uint16_t> grpc_port = {},
                                 const std::string& sv2_channel = {});

// A chain and its pool for a daemon in another process: `chip` "bm1362"
// (126 chips) or "bm1368" (108), addressed and at `baud` as another firmware
// left them, behind a pty linked at `link`; a V1 pool on loopback ("sim:
// pool <url>"); a status line every 5 s; ends on SIGTERM or after `seconds`
// (the link removed, the trace written). Exit status 0, 2 for bad arguments.
[[nodiscard]] int run_chain_sim(std::string_view chip, const std::string& link, std::uint32_t baud,
                                std::optional<std::uint64_t> seconds, const std::string& trace);

}  // namespace brovand_e2e
