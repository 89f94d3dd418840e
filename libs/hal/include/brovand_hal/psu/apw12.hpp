#pragma once
// One open session with an APW12-family power supply: its transport (the bus
// 0 I2C service, or the GPIO bit-bang master, optionally in the Kovu
// per-byte mode), the state the framed protocol accumulates, the PWR_CONTROL
// gate that powers the output, and on top of it the two exchange primitives
// (txrx_once / tx_once, with their retry policy), the commands, and the
// cold-boot sequences.
//
// No lock: the owning mode serialises its bring-up and its heartbeat thread.
// Only the heartbeat tick count is atomic. Releasing the session restores
// PWR_CONTROL to the level recorded when the gate was opened, which switches
// the supply's output off in the normal case.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/i2c/service.hpp>
#include <brovand_hal/psu/apw.hpp>
#include <brovand_hal/psu_gpio_gate.hpp>
#include <brovand_hal/psu_gpio_i2c.hpp>

namespace brovand_hal::psu {

// Switches read when a GPIO session opens (on only for a trimmed "1").
inline constexpr std::string_view ENV_BITBANG_USE_MMAP = "BROVA_AM2_PSU_BITBANG_USE_MMAP";
inline constexpr std::string_view ENV_KOVU_REGISTER_POINTER = "BROVA_AM2_PSU_KOVU_REGISTER_POINTER";
inline constexpr std::string_view ENV_KOVU_OK_TO_BRICK_SPOOF = "BROVA_AM2_PSU_KOVU_OK_TO_BRICK_SPOOF";
// Per-firmware DAC formulas, on only for exactly "1" (untrimmed).
inline constexpr std::string_view ENV_PER_VERSION_DAC = "BROVA_AM2_PER_VERSION_DAC";
// ReadCalibration wake pattern of the write-only cold boot (trimmed "1").
inline constexpr std::string_view ENV_CALIBRATION_PROBE_WAKE = "BROVA_AM2_PSU_CALIBRATION_PROBE_WAKE";

// APW12 opcodes.
inline constexpr std::uint8_t APW12_GET_VERSION = 0x01;
inline constexpr std::uint8_t APW12_GET_FW_VERSION = 0x02;
inline constexpr std::uint8_t APW12_READ_CALIBRATION = 0x06;
inline constexpr std::uint8_t APW12_WATCHDOG = 0x81;
inline constexpr std::uint8_t APW12_SET_VOLTAGE = 0x83;
inline constexpr std::uint8_t APW12_HEARTBEAT = 0x84;
// Payloads of 0x81.
inline constexpr std::uint8_t APW12_WATCHDOG_OFF = 0x00;
inline constexpr std::uint8_t APW12_WATCHDOG_ON = 0x01;
inline constexpr std::uint8_t APW12_WATCHDOG_FEED_FALLBACK = 0x02;

// The session's transport.
class ApwIo {
public:
    using Gpio = psu_gpio_i2c::GpioBitBangI2c;
    using I2cService = i2c::I2cServiceHandle;

    explicit ApwIo(Gpio master) : m_io(std::move(master)) {}
    explicit ApwIo(I2cService handle) : m_io(std::move(handle)) {}

    [[nodiscard]] bool is_gpio() const { return std::holds_alternative<Gpio>(m_io); }
    // "gpio_bitbang" or "i2c_service".
    [[nodiscard]] std::string_view name() const { return is_gpio() ? "gpio_bitbang" : "i2c_service"; }
    // The bit-bang master; null on the service transport.
    [[nodiscard]] Gpio* gpio() { return std::get_if<Gpio>(&m_io); }
    // The service handle; null on the GPIO transport.
    [[nodiscard]] const I2cService* service() const { return std::get_if<I2cService>(&m_io); }

private:
    std::variant<Gpio, I2cService> m_io;
};

// GetFwVersion's answer.
struct FwVersion {
    std::uint8_t fw_byte = 0;
    std::string model_text;
    friend bool operator==(const FwVersion&, const FwVersion&) = default;
};

class Apw121215a {
public:
    // A session over the bus 0 I2C service. Sends nothing; never fails.
    [[nodiscard]] static Apw121215a open_service_at(const HwEnv& env, i2c::I2cServiceHandle handle,
                                                    std::uint8_t addr);
    // A session over the bit-bang master: the memory-mapped backend with
    // BROVA_AM2_PSU_BITBANG_USE_MMAP=1 (sysfs when that fails), else sysfs.
    // The Kovu per-byte mode needs both Kovu switches.
    [[nodiscard]] static HalResult<Apw121215a> open_gpio_bitbang_at(const HwEnv& env, std::uint8_t addr);

    Apw121215a(Apw121215a&&) noexcept;
    Apw121215a& operator=(Apw121215a&&) noexcept;
    Apw121215a(const Apw121215a&) = delete;
    Apw121215a& operator=(const Apw121215a&) = delete;
    // Restores PWR_CONTROL through the gate (a failure is logged; the gate's
    // own release tries again), then closes the transport.
    ~Apw121215a();

    // ---- session (transport, switches, drain) ----

    // For the standalone Kovu paths, which own the cold-wake window: turns
    // the per-byte mode on without the switches. GPIO transport only.
    [[nodiscard]] HalResult<void> enable_kovu_per_byte_mode_for_wave55b_standalone();
    // Best-effort drain of stale bytes: eight reads 10 ms apart. Never fails.
    HalResult<void> flush_buffer();

    // ---- exchanges ----

    // Request and reply; the reply payload. I2C failures are retried twice
    // (100 ms and a drain before each retry); protocol errors are not.
    [[nodiscard]] HalResult<std::vector<std::uint8_t>> txrx_once(std::uint8_t opcode,
                                                                 std::span<const std::uint8_t> payload);
    // Write-only frame; same retry rule. 50 ms settle after success, except
    // on the service transport (where the pause is a transaction step).
    [[nodiscard]] HalResult<void> tx_once(std::uint8_t opcode, std::span<const std::uint8_t> payload);

    // ---- commands ----

    // 0x84, or 0x81 [0x02] once 0x84 has failed in this session (sticky).
    // Without an SMBus peer: nothing sent, the tick still counted.
    [[nodiscard]] HalResult<void> heartbeat();
    [[nodiscard]] HalResult<void> enable();
    [[nodiscard]] HalResult<void> disable();
    // Refuses a non-finite target (HalError::Other, nothing sent); limits to
    // 11.96..15.2 V, converts and sends 0x83.
    [[nodiscard]] HalResult<void> set_voltage(double volts);
    // The DAC byte for `volts` (linear, or per firmware with
    // BROVA_AM2_PER_VERSION_DAC=1). Sends nothing.
    [[nodiscard]] std::uint8_t dac_for_voltage(double volts) const;
    // SetVoltage with DAC 255, the lowest output.
    [[nodiscard]] HalResult<void> set_voltage_min();
    // 0x81 [0x00] through tx_once, also without an SMBus peer.
    [[nodiscard]] HalResult<void> write_0x81();
    [[nodiscard]] HalResult<FwVersion> get_fw_version();
    [[nodiscard]] HalResult<PsuModel> read_version();

    // ---- cold boots ----

    // Opens the PWR_CONTROL gate from its configured line when there is one
    // and it is not open yet.
    [[nodiscard]] HalResult<void> ensure_gate_asserted();
    // Gate, probe (3 tries, tolerated), 3 disables (tolerated), SetVoltage,
    // enable, one heartbeat (tolerated). Refuses a non-finite target first.
    [[nodiscard]] HalResult<void> cold_boot_sequence(double volts);
    // Assumes firmware 0x71; gate, optional wake pattern, 3 disables (the
    // first failure aborts), SetVoltage, enable, one heartbeat (tolerated).
    // Refuses a non-finite target first.
    [[nodiscard]] HalResult<void> cold_boot_sequence_write_only(double volts);

    // ---- state ----

    [[nodiscard]] ApwIo& io() { return m_io; }
    [[nodiscard]] const ApwIo& io() const { return m_io; }
    [[nodiscard]] const HwEnv& env() const { return m_env; }
    [[nodiscard]] std::uint8_t addr() const { return m_addr; }
    [[nodiscard]] std::uint8_t bus() const { return m_bus; }

    [[nodiscard]] const std::optional<std::string>& pwr_control_gpio() const { return m_pwr_control_gpio; }
    void set_pwr_control_gpio(std::optional<std::string> spec) { m_pwr_control_gpio = std::move(spec); }
    // A stop the caller asked for: the cold-boot sequences ask it before each
    // disable step, the voltage set and the enable, and once it is true they
    // switch nothing on and end with an error (the caller tears down).
    void set_stop_requested(std::function<bool()> stop) { m_stop_requested = std::move(stop); }
    [[nodiscard]] bool no_smbus_peer() const { return m_no_smbus_peer; }
    void set_no_smbus_peer(bool value) { m_no_smbus_peer = value; }

    // The open gate, if any (owned by the session).
    [[nodiscard]] const psu_gpio_gate::PwrControlGate* pwr_control_gate() const { return m_gate.get(); }
    void set_pwr_control_gate(psu_gpio_gate::PwrControlGate gate);

    [[nodiscard]] std::optional<std::uint8_t> fw_byte() const { return m_fw_byte; }
    [[nodiscard]] PsuModel model() const { return m_model; }
    // Firmware byte and model, for paths that assume a supply without asking.
    void assume_firmware(std::uint8_t fw_byte, PsuModel model);
    [[nodiscard]] std::optional<std::uint8_t> last_dac() const { return m_last_dac; }
    // For a SetVoltage sent outside set_voltage (the transient form).
    void record_last_dac(std::uint8_t dac) { m_last_dac = dac; }
    [[nodiscard]] bool calibration_valid() const { return m_calibration_valid; }
    void set_calibration_valid(bool value) { m_calibration_valid = value; }
    [[nodiscard]] bool watchdog_armed() const { return m_watchdog_armed; }
    [[nodiscard]] bool heartbeat_fallback() const { return m_heartbeat_fallback; }
    [[nodiscard]] std::uint64_t heartbeat_ticks() const { return m_heartbeat_ticks->load(); }
    [[nodiscard]] bool kovu_per_byte_mode() const { return m_kovu_per_byte_mode; }

private:
    Apw121215a(HwEnv env, ApwIo io, std::uint8_t addr);

    [[nodiscard]] HalError transport_error(std::string_view prefix, const HalError& inner) const;
    void log_write(bool with_reply, std::span<const std::uint8_t> payload, std::uint8_t opcode,
                   std::span<const std::uint8_t> frame) const;
    [[nodiscard]] HalResult<std::vector<std::uint8_t>> txrx_attempt(std::uint8_t opcode,
                                                                    std::span<const std::uint8_t> frame);
    [[nodiscard]] HalResult<void> tx_attempt(std::span<const std::uint8_t> frame);
    void sleep_ms(unsigned ms) const;
    void release() noexcept;

    HwEnv m_env;
    ApwIo m_io;
    std::unique_ptr<std::atomic<std::uint64_t>> m_heartbeat_ticks;
    std::optional<std::string> m_pwr_control_gpio;
    std::function<bool()> m_stop_requested;
    std::unique_ptr<psu_gpio_gate::PwrControlGate> m_gate;
    std::optional<std::uint8_t> m_fw_byte;
    std::optional<std::uint8_t> m_last_dac;
    PsuModel m_model;
    bool m_calibration_valid = false;
    bool m_watchdog_armed = false;
    bool m_heartbeat_fallback = false;
    bool m_kovu_per_byte_mode = false;
    bool m_no_smbus_peer = false;
    std::uint8_t m_addr = 0;
    std::uint8_t m_bus = 0;
};

}  // namespace brovand_hal::psu
