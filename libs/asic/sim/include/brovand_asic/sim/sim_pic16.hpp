#pragma once
// A PIC16 hash-board controller on the simulated I2C bus. Writes are parsed
// as a byte stream of 55 AA opcode [argument] frames (flush zeros resync it);
// a read returns its firmware byte: the application's (0x56, 0x5A, 0x5E,
// 0x03, 0x60) or the boot loader's (0x00, 0xFF or 0xCC).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <brovand_asic/sim/heartbeat_gaps.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_asic::sim {

class SimPic16 final : public brovand_hal::sim::I2cTarget {
public:
    SimPic16(std::uint8_t app_fw, std::uint8_t boot_byte, bool start_in_app);

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override {}

    // Reads are NACKed (never answered).
    void set_reads_fail(bool fail);
    // Bytes served by the next reads before the firmware byte.
    void queue_reads(std::vector<std::uint8_t> bytes);
    // JUMP is ignored.
    void set_stuck_in_boot_loader(bool stuck);
    // Heartbeats after the first `n` are NACKed (none: all accepted).
    void fail_heartbeats_after(std::optional<int> n);

    // Times heartbeats on `clock`: the rail goes off after `timeout` of
    // heartbeat silence (none: never), and the longest silence of the live
    // rail is recorded. Without a clock neither happens.
    void set_watchdog(std::shared_ptr<brovand_hal::HwClock> clock, std::optional<brovand_hal::HwClock::Duration> timeout);
    // Longest heartbeat silence while the rail was on (zero without a clock).
    [[nodiscard]] brovand_hal::HwClock::Duration longest_heartbeat_gap() const;

    [[nodiscard]] bool rail_on() const;
    [[nodiscard]] bool in_app() const;
    [[nodiscard]] std::optional<std::uint8_t> dac() const;
    // Lowest DAC code ever received.
    [[nodiscard]] std::optional<std::uint8_t> min_dac() const;
    [[nodiscard]] int heartbeats() const;
    // Every frame executed, in order (55 AA and the opcode with its argument).
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> frames() const;
    // When each voltage set or output enable arrived, and when the rail last
    // went off (both on the watchdog's clock; empty without one).
    [[nodiscard]] std::vector<brovand_hal::HwClock::Instant> energising_writes() const;
    [[nodiscard]] std::optional<brovand_hal::HwClock::Instant> rail_off_at() const;

private:
    void execute(std::uint8_t op, std::optional<std::uint8_t> arg);
    void set_rail_locked(bool on);
    void check_watchdog_locked();

    mutable std::mutex m_mutex;
    std::uint8_t m_app_fw;
    std::uint8_t m_boot_byte;
    bool m_app;
    bool m_rail = false;
    std::shared_ptr<brovand_hal::HwClock> m_clock;
    std::optional<brovand_hal::HwClock::Duration> m_watchdog;
    HeartbeatGaps m_gaps;
    bool m_reads_fail = false;
    bool m_stuck = false;
    bool m_read_phase = false;
    std::optional<int> m_heartbeat_budget;
    std::deque<std::uint8_t> m_queued;
    std::optional<std::uint8_t> m_dac;
    std::optional<std::uint8_t> m_min_dac;
    int m_heartbeats = 0;
    std::vector<std::vector<std::uint8_t>> m_frames;
    std::vector<brovand_hal::HwClock::Instant> m_energised;
    int m_state = 0;  // 0 idle, 1 got 55, 2 got AA, 3 waiting for the argument
    std::uint8_t m_op = 0;
};

}  // namespace brovand_asic::sim
