#pragma once
// The board-target description of an AM335x BeagleBone unit: which UARTs
// carry the chains, which GPIO lines drive resets, board enable, presence,
// tachometers and LEDs, where the EEPROMs and the supply answer on I2C, and
// the levels and timings of the cold boot. The board cannot tell its own
// wiring, so it is read from "/etc/brovaos/board_targets/<target>.toml",
// the target named by "/etc/brovaos/board_target".
//
// Every key has a built-in value (a chain entry's `index` and `device`
// excepted), and a description that is absent or malformed yields exactly
// the record of an empty file, so the platform always has a complete record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <brovand_common/decode.hpp>
#include <brovand_common/fs.hpp>

namespace brovand_hal::platform::beaglebone {

struct BoardTargetPlatformSection {
    std::optional<std::string> board_target;
    std::optional<std::string> soc;
    std::optional<std::string> cpu;
    std::optional<std::string> io_board;
    // Put to the board-target classification of the voltage controller.
    std::optional<std::string> voltage_controller;

    friend bool operator==(const BoardTargetPlatformSection&, const BoardTargetPlatformSection&) = default;
};

// Linux GPIO numbers, as used under "/sys/class/gpio".
struct BoardTargetGpioSection {
    std::uint32_t board_enable = 59;
    // "low" (any case, blanks around it ignored) means asserted low; any
    // other text asserted high.
    std::string board_enable_active = "high";
    std::vector<std::uint32_t> asic_rst = {49, 60, 27, 22};
    std::vector<std::uint32_t> plug_detect = {51, 48, 47, 46};
    std::vector<std::uint32_t> fan_tach = {7, 20, 110, 112};
    std::vector<std::uint32_t> led = {23, 45};

    // The board enable is asserted by a high level.
    [[nodiscard]] bool board_enable_active_high() const;

    friend bool operator==(const BoardTargetGpioSection&, const BoardTargetGpioSection&) = default;
};

struct BoardTargetUartChain {
    std::uint8_t index = 0;
    std::string device;
    std::optional<std::uint64_t> base_addr;
    std::uint32_t base_baud = 3000000;

    friend bool operator==(const BoardTargetUartChain&, const BoardTargetUartChain&) = default;
};

struct BoardTargetUartSection {
    std::vector<BoardTargetUartChain> chains = {
        {0, "/dev/ttyS1", std::nullopt, 3000000},
        {1, "/dev/ttyS2", std::nullopt, 3000000},
        {2, "/dev/ttyS4", std::nullopt, 3000000},
    };
    std::uint8_t chain_count = 3;
    std::uint32_t mining_baud = 3000000;

    friend bool operator==(const BoardTargetUartSection&, const BoardTargetUartSection&) = default;
};

struct BoardTargetI2cSection {
    std::uint8_t eeprom_bus = 0;
    std::vector<std::uint8_t> eeprom_addrs = {0x50, 0x51, 0x52};
    bool eeprom_write_deny = true;
    std::uint8_t psu_bus = 1;
    std::uint8_t psu_addr = 0x10;
    std::string psu_kind = "apw12-uart-tunnel";

    friend bool operator==(const BoardTargetI2cSection&, const BoardTargetI2cSection&) = default;
};

struct BoardTargetColdBootSection {
    bool enable_pic1704_dc_dc = false;
    bool run_pic_heartbeat = false;
    bool run_miscctrl_triple_write = true;
    std::uint16_t apw12_rail_open_core_mv = 15000;
    std::uint16_t apw12_rail_steady_mv = 13800;
    std::uint64_t gpio59_settle_ms = 3000;
    std::uint64_t asic_rst_stagger_ms = 10;
    std::uint64_t asic_rst_settle_ms = 1100;
    // A description cannot express "no chain": always the configured one or 1.
    std::optional<std::uint8_t> asic_rst_retry_chain = 1;
    std::uint8_t asic_rst_retry_pulses = 2;
    std::uint64_t asic_rst_retry_assert_ms = 200;
    std::uint64_t asic_rst_retry_release_ms = 100;
    std::uint32_t initial_freq_mhz = 400;
    std::uint8_t fan_boot_pwm = 10;
    std::uint8_t fan_max_pwm = 30;

    friend bool operator==(const BoardTargetColdBootSection&, const BoardTargetColdBootSection&) = default;
};

// A default-constructed record is the built-in description (that of an
// empty file).
struct BoardTargets {
    std::optional<BoardTargetPlatformSection> platform;
    BoardTargetGpioSection gpio;
    BoardTargetUartSection uart;
    BoardTargetI2cSection i2c;
    BoardTargetColdBootSection cold_boot;

    friend bool operator==(const BoardTargets&, const BoardTargets&) = default;
};

// Record readers (found by argument-dependent lookup).
const brovand_common::decode::RecordSpec<BoardTargets>& decode_spec(std::type_identity<BoardTargets>);
const brovand_common::decode::RecordSpec<BoardTargetPlatformSection>& decode_spec(
    std::type_identity<BoardTargetPlatformSection>);
const brovand_common::decode::RecordSpec<BoardTargetGpioSection>& decode_spec(
    std::type_identity<BoardTargetGpioSection>);
const brovand_common::decode::RecordSpec<BoardTargetUartChain>& decode_spec(std::type_identity<BoardTargetUartChain>);
const brovand_common::decode::RecordSpec<BoardTargetUartSection>& decode_spec(
    std::type_identity<BoardTargetUartSection>);
const brovand_common::decode::RecordSpec<BoardTargetI2cSection>& decode_spec(std::type_identity<BoardTargetI2cSection>);
const brovand_common::decode::RecordSpec<BoardTargetColdBootSection>& decode_spec(
    std::type_identity<BoardTargetColdBootSection>);

inline constexpr std::string_view BOARD_TARGET_PATH = "/etc/brovaos/board_target";
inline constexpr std::string_view BOARD_TARGETS_DIR = "/etc/brovaos/board_targets";
inline constexpr std::string_view DEFAULT_BOARD_TARGET = "am3-bb-s19jpro";

// Converts a whole description. The error text starts "board-target TOML
// parse error: " and continues with the reader's report (line, column,
// reason).
[[nodiscard]] std::expected<BoardTargets, std::string> parse_board_targets(std::string_view text);

struct BoardTargetsLoaded {};
// The file could not be read as text; `reason` says why.
struct BoardTargetsAbsent {
    std::string reason;
};
// The text is not a valid description; `error` starts "board-target TOML
// parse error: ".
struct BoardTargetsMalformed {
    std::string error;
};
using BoardTargetsOutcome = std::variant<BoardTargetsLoaded, BoardTargetsAbsent, BoardTargetsMalformed>;

struct LoadedBoardTargets {
    // The trimmed text of "/etc/brovaos/board_target", or "am3-bb-s19jpro"
    // when it cannot be read or is blank.
    std::string board_target;
    // "/etc/brovaos/board_targets/<board_target>.toml"
    std::string path;
    // The file's record when loaded, the built-in one otherwise.
    BoardTargets targets;
    BoardTargetsOutcome outcome;
};

// Locates and converts the description. Never fails and logs nothing: the
// caller reports the outcome once (log_board_targets_outcome).
[[nodiscard]] LoadedBoardTargets load_board_targets(const brovand_common::fs::Root& root);

// The one log event of a load: INFO loaded, WARN malformed, DEBUG absent.
void log_board_targets_outcome(const LoadedBoardTargets& loaded);

}  // namespace brovand_hal::platform::beaglebone
