#pragma once
// What the APW power-supply drivers share: the two frame forms of the APW
// protocol (the legacy one spoken by `Psu`, the APW12 one spoken by the
// `Apw121215a` session) with the APW12 reply parser, the supply models and
// their output ranges, and `Psu`, the plain driver of a legacy APW supply on
// kernel I2C bus 1 at address 0x10.
//
// The legacy frame is 55 AA LEN CMD [DATA] CHK with LEN = data length + 2;
// the APW12 frame is 55 AA LEN CMD payload.. CHK with LEN = payload length
// + 3. Both checksums are (LEN + CMD + data) mod 256.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_hal/error.hpp>
#include <brovand_hal/hw_env.hpp>

namespace brovand_hal::i2c {
class I2cBus;
}

namespace brovand_hal::psu {

// ---- frames ---------------------------------------------------------------

// The APW12 request frame: 55 AA (n+3) opcode payload.. CHK.
[[nodiscard]] std::vector<std::uint8_t> build_apw12_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);

// The legacy frames of `Psu`: 55 AA 02 cmd CHK (command with reply) and
// 55 AA 03 cmd data CHK (echoed write).
[[nodiscard]] std::vector<std::uint8_t> build_legacy_command_frame(std::uint8_t cmd);
[[nodiscard]] std::vector<std::uint8_t> build_legacy_write_frame(std::uint8_t cmd, std::uint8_t data);

// Checks an APW12 reply frame and returns a copy of its payload. The echo may
// be the expected opcode or that opcode with bit 7 cleared. Bytes after the
// checksum are ignored. PsuProtocol with "reply too short", "invalid
// preamble", "invalid advertised frame length", "short read vs advertised
// LEN", "wrong reply CMD echo" or "invalid reply checksum"; the first two
// are also logged at WARN with the raw bytes.
[[nodiscard]] HalResult<std::vector<std::uint8_t>> parse_apw_reply(std::uint8_t expected_opcode,
                                                                   std::span<const std::uint8_t> reply);

// ---- models ---------------------------------------------------------------

// The model of an APW12-family supply, from the firmware byte of its
// GetFwVersion reply. A plain two-byte value.
class PsuModel {
public:
    enum class Kind : std::uint8_t {
        Unknown,
        Apw9Plus,
        Apw9PlusPlus,
        Apw121215a,
        Apw121215bc,
        Apw121215de,
        Apw121215f,
        Apw121215g,
        Apw121417ab,
        Apw111721abc,
        Apw11a1216_1a,
        Apw171215ac,
        Apw11g0,
        UnknownApw,
    };

    constexpr PsuModel() = default;
    constexpr explicit PsuModel(Kind kind, std::uint8_t unknown_fw_byte = 0)
        : m_kind(kind), m_fw_byte(kind == Kind::UnknownApw ? unknown_fw_byte : 0) {}

    // 0x00 is Unknown; a byte outside the table is UnknownApw carrying it.
    [[nodiscard]] static PsuModel from_fw_byte(std::uint8_t fw);

    [[nodiscard]] constexpr Kind kind() const { return m_kind; }
    // The firmware byte an UnknownApw carries; 0 for the other kinds.
    [[nodiscard]] constexpr std::uint8_t unknown_fw_byte() const { return m_fw_byte; }
    // "APW121215a", "Unknown APW (other FW byte)", ...
    [[nodiscard]] std::string_view display_name() const;
    // Apw121215a, UnknownApw(0xC1), ...
    [[nodiscard]] std::string debug() const;

    friend constexpr bool operator==(const PsuModel&, const PsuModel&) = default;

private:
    Kind m_kind = Kind::Unknown;
    std::uint8_t m_fw_byte = 0;
};

// The operator-facing model name for a model or version text: trimmed,
// compared upper-cased; "APW121215f", "APW121417", "APW12", "APW9+", "APW7",
// "APW3++", or the trimmed text as it was.
[[nodiscard]] std::string canonical_psu_model(std::string_view model);

struct VoltageRange {
    double min_v = 0.0;
    double max_v = 0.0;
    friend bool operator==(const VoltageRange&, const VoltageRange&) = default;
};

// The adjustable output range of a model text, none for an unknown model.
[[nodiscard]] std::optional<VoltageRange> psu_voltage_range(std::string_view model);
// "11.96 V - 15.20 V", none for an unknown model.
[[nodiscard]] std::optional<std::string> psu_voltage_range_label(std::string_view model);

// The APW12 output range, also the clamp of the APW12 SetVoltage.
inline constexpr VoltageRange APW12_VOLTAGE_RANGE{11.96, 15.2};

// ---- legacy driver ----------------------------------------------------------

inline constexpr std::uint8_t LEGACY_PSU_BUS = 1;
inline constexpr std::uint8_t LEGACY_PSU_ADDR = 0x10;

// Legacy DAC scale: V = 15.1084 - 0.013046 * D; D = 0 is the highest output.
inline constexpr double LEGACY_DAC_V0 = 15.1084;
inline constexpr double LEGACY_DAC_STEP_V = 0.013046;

// round((15.1084 - V) / 0.013046) limited to 0..255. The caller refuses a
// non-finite V: a NaN would land on DAC 0, the highest output.
[[nodiscard]] std::uint8_t legacy_dac_for_voltage(double volts);

// A legacy APW supply on kernel I2C bus 1, address 0x10. Owns its bus; one
// owner at a time. Every pause (3 ms per byte, 50 ms before a reply) sleeps
// through the environment's clock.
class Psu {
public:
    // Opens bus 1 and logs "PSU using kernel I2C only".
    [[nodiscard]] static HalResult<Psu> open(const HwEnv& env);

    Psu(Psu&&) noexcept;
    Psu& operator=(Psu&&) noexcept;
    Psu(const Psu&) = delete;
    Psu& operator=(const Psu&) = delete;
    ~Psu();

    // Echoed write (0x81, 0x83): each of the six frame bytes goes as its own
    // transfer, 3 ms, then its echo is read. A mismatched echo only warns.
    [[nodiscard]] HalResult<void> transact(std::uint8_t cmd, std::uint8_t data);
    // Command with reply (0x01, 0x04, 0x05): the reply's bytes (at most 32),
    // empty when the supply did not answer the read.
    [[nodiscard]] HalResult<std::vector<std::uint8_t>> command(std::uint8_t cmd);

    [[nodiscard]] HalResult<std::string> get_version();
    [[nodiscard]] HalResult<float> measure_voltage();
    // A reply shorter than 4 bytes is an error, not "enabled".
    [[nodiscard]] HalResult<bool> read_status();
    [[nodiscard]] HalResult<void> enable_watchdog();
    [[nodiscard]] HalResult<void> disable_watchdog();
    // Refuses a non-finite target (HalError::Other) before sending anything.
    [[nodiscard]] HalResult<void> set_voltage(double volts);

    [[nodiscard]] bool watchdog_enabled() const { return m_watchdog_enabled; }
    [[nodiscard]] const std::optional<std::string>& version() const { return m_version; }
    [[nodiscard]] std::uint8_t addr() const { return m_addr; }

private:
    Psu(std::unique_ptr<i2c::I2cBus> bus, std::shared_ptr<HwClock> clock);

    std::unique_ptr<i2c::I2cBus> m_bus;
    std::shared_ptr<HwClock> m_clock;
    std::uint8_t m_addr = LEGACY_PSU_ADDR;
    bool m_watchdog_enabled = false;
    std::optional<std::string> m_version;
};

}  // namespace brovand_hal::psu
