#pragma once
// The dsPIC33 hash-board voltage controller, reached through the I2C service
// thread of its bus. Commands go out in one of two encodings chosen by the
// controller's firmware class: framed (55 AA LEN CMD DATA.. CHK) or bare
// (55 AA CMD DATA..). Every call blocks the calling thread; the service
// serialises the bus with the other boards' traffic.
//
// A wrong byte here over-volts a board or leaves a rail on: SetVoltage clamps
// to 14500 mV and refuses anything outside 11940..=15140 mV before a byte is
// sent; RESET and JUMP_TO_APP are refused on anything but the 0x82 boot
// loader; DISABLE is never gated.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_asic/error.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/service.hpp>

namespace brovand_asic::dspic {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using AsicResult = std::expected<T, AsicError>;

inline constexpr std::uint16_t SAFE_MIN_MV = 11940;
inline constexpr std::uint16_t SAFE_MAX_MV = 15140;
inline constexpr std::uint16_t HARD_CAP_MV = 14500;
inline constexpr std::uint16_t MAX_READBACK_MV = 15140;

inline constexpr std::string_view ENV_FORCE_FW89_ENCODING = "BROVA_AM2_FORCE_FW89_ENCODING";
inline constexpr std::string_view ENV_TRUST_DEGRADED_FW = "BROVA_AM2_TRUST_DEGRADED_FW";
inline constexpr std::string_view ENV_BOSMINER_FAITHFUL = "BROVA_AM2_DSPIC_BOSMINER_FAITHFUL";
inline constexpr std::string_view ENV_ALLOW_LAB_OVERVOLT = "BROVA_AM2_ALLOW_LAB_OVERVOLT";
inline constexpr std::string_view ENV_REQUIRE_REAL_ENABLE_ACK = "BROVA_AM2_REQUIRE_REAL_ENABLE_ACK";
inline constexpr std::string_view ENV_REQUIRE_ENABLE_FLAG_ON = "BROVA_AM2_REQUIRE_ENABLE_FLAG_ON";
inline constexpr std::string_view ENV_SENSOR_ONLY = "BROVA_AM2_DSPIC_SENSOR_ONLY";

// Version bytes of firmware that is alive; a reply made only of one of them
// is an echo of a command the controller did not execute.
[[nodiscard]] bool is_firmware_byte(std::uint8_t byte) noexcept;

// The firmware class that decides how commands are encoded, with the version
// byte it came from (Other carries any byte but 0x00 and 0xFF).
struct DspicFirmware {
    enum class Kind : std::uint8_t {
        Fw82Bare,
        Fw86Bare,
        Fw89Framed,
        Fw8AFramed,
        FwB9Framed,
        FwFEFramed,
        Other,
        Unknown,
    };
    Kind kind = Kind::Unknown;
    std::uint8_t byte = 0;

    [[nodiscard]] static DspicFirmware of(Kind kind);
    [[nodiscard]] static DspicFirmware other(std::uint8_t byte) { return {Kind::Other, byte}; }
    [[nodiscard]] bool is_bare() const noexcept { return kind == Kind::Fw82Bare || kind == Kind::Fw86Bare; }
    // The byte an echo of this firmware carries; none for Unknown.
    [[nodiscard]] std::optional<std::uint8_t> expected_byte() const;
    // "dsPIC(fw=0x89,framed)", "dsPIC(Unknown)".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const DspicFirmware&, const DspicFirmware&) = default;
};

enum class EnableAckKind : std::uint8_t { RealAck, FirmwareEcho, FirmwareEchoMismatch, AllFf, Mismatch };
[[nodiscard]] std::string_view to_string(EnableAckKind kind) noexcept;

enum class VersionEncoding : std::uint8_t { Short, Framed };
[[nodiscard]] std::string_view to_string(VersionEncoding encoding) noexcept;

// One addressed controller. Owned by one thread at a time; releasing it
// closes nothing (the service thread belongs to the bus).
struct DspicHandle {
    brovand_hal::i2c::I2cServiceHandle service;
    // Clock of the calling thread's sleeps (settles and heartbeat ticks).
    std::shared_ptr<brovand_hal::HwClock> clock;
    std::uint64_t keepalive_interval_ms = 300;
    DspicFirmware firmware{};
    std::uint16_t last_set_mv = 0;
    bool voltage_enabled = false;
    bool bare = false;
    bool postjump_keepalive = false;
    bool rejump_before_enable = false;
    bool skip_setvoltage_keep_enable = false;
    bool bosminer_minimal_enable = false;
    std::uint8_t addr = 0;
    DspicFirmware detected_firmware{};
    // A stop the caller asked for: once true, cold_boot_init writes no
    // SetVoltage or ENABLE (asked before each, and at each warm-up tick) and
    // ends with an error for the caller's teardown.
    std::function<bool()> stop_requested{};
    // The board temperature at or above which the pre-voltage LM75 read
    // keeps the rail off: cold_boot_init then writes no SetVoltage or ENABLE
    // and ends with an error naming the hottest reading and this limit. A
    // sensor that gives no reading refuses nothing. None: the readings are
    // only logged.
    std::optional<double> dangerous_temp_c{};
    // Set by cold_boot_init when that limit kept the rail off: the hottest
    // reading.
    std::optional<double> refused_temp_c{};

    // `version`: the GET_VERSION byte the caller already read, if any. Sends
    // nothing.
    [[nodiscard]] static DspicHandle create(brovand_hal::i2c::I2cServiceHandle service,
                                            std::shared_ptr<brovand_hal::HwClock> clock, std::uint8_t addr,
                                            std::optional<std::uint8_t> version);
};

// ---- firmware classes and gates ------------------------------------------------

[[nodiscard]] DspicFirmware firmware_for_voltage_commands(std::uint8_t byte);
[[nodiscard]] DspicFirmware firmware_for_set_voltage(std::optional<std::uint8_t> version);
[[nodiscard]] AsicResult<void> check_degraded_firmware(std::uint8_t addr, const DspicFirmware& firmware,
                                                       std::string_view label);
[[nodiscard]] std::string degraded_firmware_refusal(std::string_view label);
[[nodiscard]] std::string expected_fw_text(std::optional<std::uint8_t> expected);

// ---- frames and transport ---------------------------------------------------------

[[nodiscard]] Bytes build_service_frame(bool bare, std::span<const std::uint8_t> payload);
[[nodiscard]] AsicResult<void> write_frame_guarded(const DspicHandle& handle, std::span<const std::uint8_t> frame);
[[nodiscard]] AsicResult<Bytes> service_write_read(const DspicHandle& handle, std::span<const std::uint8_t> payload,
                                                   std::uint32_t read_len);
[[nodiscard]] AsicResult<Bytes> service_bytewise_transaction(const DspicHandle& handle,
                                                             std::span<const std::uint8_t> frame,
                                                             std::uint32_t read_len, std::uint64_t delay_ms,
                                                             std::string_view label);
// The first byte of every non-empty read result, in order.
[[nodiscard]] Bytes collect_read_bytes(const std::vector<Bytes>& results);

[[nodiscard]] AsicResult<std::uint8_t> get_version(DspicHandle& handle);
[[nodiscard]] EnableAckKind classify_enable_ack(std::span<const std::uint8_t> reply,
                                                std::optional<std::uint8_t> expected);

// ---- voltage operations ----------------------------------------------------------

// Framed SetVoltage DAC step: 0 at 11940 mV to 11 at 15140 mV.
[[nodiscard]] std::uint8_t dac_step(std::uint16_t mv) noexcept;
// Millivolts of a framed 0x3A ADC count (may be negative).
[[nodiscard]] std::int32_t adc_to_mv(std::uint32_t raw) noexcept;

// The voltage SetVoltage would write for a request: above 14500 mV clamped
// to 14500 (with its WARN) unless BROVA_AM2_ALLOW_LAB_OVERVOLT is "1", then
// refused outside 11940..=15140 mV. Sends nothing.
[[nodiscard]] AsicResult<std::uint16_t> checked_set_voltage_mv(std::uint8_t addr, std::uint16_t voltage_mv);
[[nodiscard]] AsicResult<void> set_voltage(DspicHandle& handle, std::uint16_t voltage_mv);
[[nodiscard]] AsicResult<void> enable_voltage(DspicHandle& handle);
[[nodiscard]] AsicResult<void> disable_voltage(DspicHandle& handle);
[[nodiscard]] AsicResult<std::uint16_t> read_voltage(const DspicHandle& handle);
[[nodiscard]] AsicResult<std::uint16_t> measure_voltage(const DspicHandle& handle);
[[nodiscard]] AsicResult<void> send_heartbeat(const DspicHandle& handle);

// ---- cold boot ---------------------------------------------------------------------

[[nodiscard]] AsicResult<void> cold_boot_init(DspicHandle& handle, std::uint16_t voltage_mv, bool skip_warmup_loop);
void keepalive_tick(const DspicHandle& handle, std::string_view at);
void keepalive_sleep(const DspicHandle& handle, std::string_view at);

// ---- LM75 pass-through ---------------------------------------------------------------

inline constexpr std::uint8_t LM75_SENSORS[4] = {0x48, 0x49, 0x4A, 0x4B};
inline constexpr double LM75_MISSING = -999.0;

// Readings of the sensors 0x48..0x4B in °C: -999.0 for a failed read, NaN
// for one the bare protocol does not deliver.
struct Lm75Temps {
    double t[4] = {LM75_MISSING, LM75_MISSING, LM75_MISSING, LM75_MISSING};
};

// °C of an LM75 temperature word (MSB first).
[[nodiscard]] double lm75_celsius(std::uint8_t msb, std::uint8_t lsb) noexcept;
[[nodiscard]] AsicResult<double> read_lm75_passthrough(const DspicHandle& handle, std::uint8_t sensor);
[[nodiscard]] Lm75Temps read_lm75_temperatures(const DspicHandle& handle);
// The hottest reading, if any: a failed read, a NaN and anything past the
// sensor's 125 °C full scale read nothing.
[[nodiscard]] std::optional<double> hottest_lm75(const Lm75Temps& temps);
[[nodiscard]] AsicResult<double> lm75_passthrough(const DspicHandle& handle, std::uint8_t sensor);
[[nodiscard]] Bytes dump_framed_telemetry(const DspicHandle& handle, std::span<const std::uint8_t> payload,
                                          std::uint32_t read_len);

}  // namespace brovand_asic::dspic
