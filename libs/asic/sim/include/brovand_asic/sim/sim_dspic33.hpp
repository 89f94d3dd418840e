#pragma once
// A dsPIC33 hash-board controller on the simulated I2C bus. It has a boot
// loader (version 0x82) and an application (0x89 by default, or another
// firmware byte). The byte stream it receives goes through one parser that
// resynchronises on 55 AA, so the 16-zero flush, bare frames and framed
// frames (checked by LEN and CHK) all land as on the board. Replies queue up
// and are served one byte per read; with nothing queued a read returns the
// firmware byte (the echo of a command it did not execute).
//
// The rail switches on with ENABLE and off with DISABLE; its setpoint comes
// from the bare millivolts or the framed DAC step. Four LM75 sensors
// (0x48..0x4B) sit behind the one-shot and the two-step pass-through.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <brovand_asic/sim/heartbeat_gaps.hpp>
#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_asic::sim {

class SimDspic33 final : public brovand_hal::sim::I2cTarget {
public:
    enum class Noise : std::uint8_t { None, AllZero, AllFf, WalkingBit };
    enum class EnableFault : std::uint8_t { None, Echo, AllFf, StatusOff };

    struct Received {
        brovand_hal::HwClock::Instant at;
        std::uint8_t byte = 0;
    };

    // `app_fw`: the application's version byte (0x86 speaks bare).
    explicit SimDspic33(std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t app_fw = 0x89,
                        bool start_in_app = true);

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    // ---- configuration and faults ----
    // The application drops back to the boot loader after this much
    // heartbeat silence (none: never).
    void set_watchdog(std::optional<brovand_hal::HwClock::Duration> timeout);
    // JUMP is ignored: the controller stays in its boot loader.
    void set_stuck_in_bootloader(bool stuck);
    // ENABLE answered with the firmware echo, FF FF or 15 00 (rail left off)
    // in place of 15 01.
    void set_enable_fault(EnableFault fault);
    // Which framed ENABLE forms the application executes (default: both).
    void set_enable_forms(bool six_byte, bool seven_byte);
    // The next `reads` bytes read are noise in place of the reply.
    void set_noise(Noise noise, int reads);
    // Bad checksum in the ADC envelope and a broken GET_VERSION reply.
    void set_bad_checksum(bool bad);
    // ADC raw count below 6 whatever the rail does.
    void set_dead_rail(bool dead);
    // NACK every transfer from the k-th (1 = the next) for `n` transfers.
    void nack_transfers(std::size_t k, std::size_t n);
    void set_sensor(std::uint8_t sensor, std::optional<std::uint16_t> raw_word);
    // The firmware of the BeagleBone boards: the LM75 bridge answers
    // 07 3C 00 Th Tl 00 sum (an absent sensor stays silent) and the register
    // probe answers two bytes.
    void set_bridge_envelope(bool on);
    // A temperature for `sensor` in whole degrees C (a raw word of C x 256).
    void set_temp_c(std::uint8_t sensor, int celsius);
    // Millivolts of the rail when it is on and no SetVoltage came.
    void set_power_on_mv(std::uint16_t mv);
    // Forces the mode (boot loader: true).
    void set_bootloader(bool in_bootloader);
    // The rail as another firmware left it (on at its present setpoint),
    // without a frame received.
    void set_rail(bool on);

    // ---- state ----
    [[nodiscard]] bool rail_on() const;
    [[nodiscard]] bool in_bootloader() const;
    [[nodiscard]] std::uint8_t version() const;
    // Millivolts the rail is set to (bare mV exactly; a framed step as its
    // lower edge).
    [[nodiscard]] std::uint16_t setpoint_mv() const;
    // The last framed DAC step and bare millivolts received, if any.
    [[nodiscard]] std::optional<std::uint8_t> last_dac_step() const;
    [[nodiscard]] std::optional<std::uint16_t> last_bare_mv() const;
    // Highest setpoint the rail was ever on at (0 when never on).
    [[nodiscard]] std::uint16_t max_on_mv() const;
    [[nodiscard]] std::vector<Received> received() const;
    // When each voltage set or output enable arrived, and when the rail last
    // went off.
    [[nodiscard]] std::vector<brovand_hal::HwClock::Instant> energising_writes() const;
    [[nodiscard]] std::optional<brovand_hal::HwClock::Instant> rail_off_at() const;
    [[nodiscard]] std::vector<std::uint8_t> received_bytes() const;
    [[nodiscard]] int heartbeats() const;
    // When each heartbeat arrived, in order.
    [[nodiscard]] std::vector<brovand_hal::HwClock::Instant> heartbeat_times() const;
    // Longest heartbeat silence while the rail was on (see HeartbeatGaps).
    [[nodiscard]] brovand_hal::HwClock::Duration longest_heartbeat_gap() const;
    [[nodiscard]] int jumps() const;
    [[nodiscard]] int resets() const;
    void clear_received();

private:
    void check_watchdog();
    void on_frame(std::uint8_t cmd, const std::vector<std::uint8_t>& data, bool framed);
    void reply(std::vector<std::uint8_t> bytes);
    void note_rail();
    [[nodiscard]] std::uint16_t rail_mv() const;
    [[nodiscard]] bool bare_mode() const;

    enum class Parse : std::uint8_t { Idle, Sync, Head, Body };

    std::shared_ptr<brovand_hal::HwClock> m_clock;
    mutable std::mutex m_mutex;
    std::uint8_t m_app_fw;
    bool m_boot;
    bool m_rail = false;
    std::uint16_t m_setpoint;
    std::uint16_t m_power_on_mv = 12500;
    std::optional<std::uint8_t> m_step;
    std::optional<std::uint16_t> m_bare_mv;
    std::uint16_t m_max_on = 0;
    std::optional<brovand_hal::HwClock::Duration> m_watchdog;
    brovand_hal::HwClock::Instant m_last_heartbeat;
    HeartbeatGaps m_gaps;
    bool m_stuck = false;
    EnableFault m_enable_fault = EnableFault::None;
    bool m_six = true;
    bool m_seven = true;
    Noise m_noise = Noise::None;
    int m_noise_times = 0;
    unsigned m_noise_index = 0;
    bool m_bad_chk = false;
    bool m_dead = false;
    std::size_t m_transfers = 0;
    std::size_t m_nack_from = 0;
    std::size_t m_nack_count = 0;
    bool m_nacking = false;
    std::array<std::optional<std::uint16_t>, 4> m_sensors;
    bool m_envelope = false;

    Parse m_state = Parse::Idle;
    bool m_framed = false;
    std::size_t m_need = 0;
    std::vector<std::uint8_t> m_frame;
    std::deque<std::uint8_t> m_pending;
    brovand_common::sim::BoundedLog<Received> m_received;
    brovand_common::sim::BoundedLog<brovand_hal::HwClock::Instant> m_energised;
    int m_heartbeats = 0;
    brovand_common::sim::BoundedLog<brovand_hal::HwClock::Instant> m_heartbeat_times;
    int m_jumps = 0;
    int m_resets = 0;
};

}  // namespace brovand_asic::sim
