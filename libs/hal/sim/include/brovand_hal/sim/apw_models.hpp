#pragma once
// Simulated APW power supplies, byte-level I2C targets that any simulated
// bus can carry (the kernel adapter, the line-level bit-bang bus), plus a
// fake of the BeagleBone I/O board's tunnel relay.
//
//  - LegacyApwModel: the legacy supply at bus 1, 0x10. Each frame byte
//    arrives as its own transfer and is echoed by the next one-byte read;
//    a complete command frame prepares a reply for the next read. Output
//    voltage follows the DAC; an armed watchdog cuts the output once more
//    than 20 s passed since the last feed.
//  - Apw12Model: the APW12 supply. One frame per write transaction; replies
//    (GetFwVersion, GET_VERSION, ReadCalibration) queue behind any stale
//    bytes; an empty queue reads 0xF5 (the NAK byte). Its output is on only
//    while PWR_CONTROL is asserted and the supply is enabled, and goes off
//    30 s after the last heartbeat.
//  - FakeTunnelRelay: the relay exchange seam of the tunnel, answering like
//    an APW121215f behind it (hardware type 0x76, firmware 0x17).
//
// Time is read from the clock given (a FakeHwClock in tests). Thread-safe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/psu_apw_uart_tunnel.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_hal::sim {

struct ApwFrameRecord {
    HwClock::Instant at;
    std::uint8_t cmd = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const ApwFrameRecord&, const ApwFrameRecord&) = default;
};

class LegacyApwModel final : public I2cTarget {
public:
    static constexpr auto WATCHDOG_TIMEOUT = std::chrono::seconds(20);

    explicit LegacyApwModel(std::shared_ptr<HwClock> clock, std::string version = "APW3++ v1.12");

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    // The output is on only while `enabled` holds (a board's output gate
    // line); none: always.
    void set_output_gate(std::function<bool()> enabled);
    // Output volts now: 15.1084 - 0.013046 * DAC, or 0 once the watchdog cut
    // it or while the gate holds it off.
    [[nodiscard]] double output_voltage() const;
    [[nodiscard]] bool output_on() const;
    [[nodiscard]] std::uint8_t dac() const;
    [[nodiscard]] bool watchdog_armed() const;
    // Complete, checksummed frames received, in order.
    [[nodiscard]] std::vector<ApwFrameRecord> frames() const;
    // Echo every byte with its bits inverted.
    void set_corrupt_echo(bool corrupt);
    // The status word reply (0x05).
    void set_status_word(std::uint16_t word);

private:
    void process_frame();
    void check_watchdog() const;
    [[nodiscard]] bool output_off_locked() const;

    std::shared_ptr<HwClock> m_clock;
    std::function<bool()> m_output_gate;
    std::string m_version;
    mutable std::mutex m_mutex;
    std::vector<std::uint8_t> m_rx;
    std::vector<std::uint8_t> m_reply;
    std::size_t m_reply_pos = 0;
    bool m_reply_pending = false;
    std::uint8_t m_last_byte = 0;
    std::uint8_t m_dac = 96;
    bool m_corrupt_echo = false;
    std::uint16_t m_status_word = 1;
    bool m_reading = false;
    bool m_armed = false;
    mutable bool m_tripped = false;
    HwClock::Instant m_last_feed{};
    std::vector<ApwFrameRecord> m_frames;
};

class Apw12Model final : public I2cTarget {
public:
    static constexpr auto WATCHDOG_TIMEOUT = std::chrono::seconds(30);

    explicit Apw12Model(std::shared_ptr<HwClock> clock, std::uint8_t fw_byte = 0x71,
                        std::string model_text = "APW121215a");

    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    // Whether PWR_CONTROL is asserted now (default: always).
    void set_pwr_control(std::function<bool()> asserted);
    // NACK frames with this opcode (at the CMD byte), or with this opcode
    // and first payload byte (at that byte): `times` frames, or all while
    // negative (0 clears). Rules for different frames stack.
    void fail_opcode(std::uint8_t opcode, int times = -1);
    void fail_frame(std::uint8_t opcode, std::uint8_t payload0, int times = -1);
    // Acknowledge and act on frames but never answer (reads see 0xF5).
    void set_mute(bool mute);
    // NACK the address phase while set (a supply that does not answer).
    void set_present(bool present);
    // Bytes left over from an earlier exchange, read before any reply.
    void inject_stale(std::vector<std::uint8_t> bytes);
    // Replace the next reply frame by these bytes.
    void override_next_reply(std::vector<std::uint8_t> bytes);
    void set_calibration(std::vector<std::uint8_t> block);
    // Another firmware enabled the supply and keeps feeding it: enabled, and
    // no heartbeat timeout while set (frames still act as usual).
    void set_fed_elsewhere(bool fed);

    [[nodiscard]] bool output_on() const;
    [[nodiscard]] double output_voltage() const;
    [[nodiscard]] bool enabled() const;
    [[nodiscard]] std::optional<std::uint8_t> dac() const;
    [[nodiscard]] std::vector<ApwFrameRecord> frames() const;
    // Bytes still waiting to be read.
    [[nodiscard]] std::size_t pending_bytes() const;

private:
    void process_frame();
    void expire() const;
    void queue_reply(std::uint8_t cmd, const std::vector<std::uint8_t>& payload);

    std::shared_ptr<HwClock> m_clock;
    std::uint8_t m_fw_byte;
    std::string m_model_text;
    mutable std::mutex m_mutex;
    std::function<bool()> m_pwr_control;
    std::vector<std::uint8_t> m_rx;
    bool m_reading = false;
    bool m_present = true;
    struct FailRule {
        std::uint8_t opcode = 0;
        std::optional<std::uint8_t> payload0;
        int times = 0;
    };
    void set_rule(std::uint8_t opcode, std::optional<std::uint8_t> payload0, int times);
    std::vector<FailRule> m_fail_rules;
    bool m_mute = false;
    bool m_discard = false;
    std::deque<std::uint8_t> m_tx;
    std::optional<std::vector<std::uint8_t>> m_override;
    std::vector<std::uint8_t> m_calibration;
    mutable bool m_enabled = false;
    bool m_fed_elsewhere = false;
    std::optional<std::uint8_t> m_dac;
    HwClock::Instant m_last_feed{};
    std::vector<ApwFrameRecord> m_frames;
};

// The tunnel relay: the test keeps this object and hands the tunnel an
// exchange made by make_exchange() (they share the state).
class FakeTunnelRelay {
public:
    // `clock` (optional) gets each request's wait.
    explicit FakeTunnelRelay(std::shared_ptr<HwClock> clock = nullptr);

    [[nodiscard]] std::unique_ptr<psu_apw_uart_tunnel::TunnelExchange> make_exchange();

    void set_hw_type(std::uint8_t hw);
    void set_fw_version(std::uint8_t fw);
    void set_calibration(std::vector<std::uint8_t> block);
    // The next exchange fails with `error` without an answer.
    void fail_next(HalError error);
    // The next exchange answers these raw bytes (padded with 0xF5 / cut to
    // the read length).
    void answer_next(std::vector<std::uint8_t> raw);

    // Every request, with the frame a real relay would have been sent.
    struct Seen {
        psu_apw_uart_tunnel::TunnelRequest request;
        std::vector<std::uint8_t> frame;
    };
    [[nodiscard]] std::vector<Seen> requests() const;
    [[nodiscard]] bool watchdog_disabled() const;

    // A reply frame 55 AA RLEN op data.. CHK.
    [[nodiscard]] static std::vector<std::uint8_t> reply_frame(std::uint8_t opcode,
                                                               const std::vector<std::uint8_t>& data);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace brovand_hal::sim
