#include <brovand_hal/platform/board_targets.hpp>

#include <span>

#include <fmt/format.h>

#include <brovand_common/ascii_case.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/toml.hpp>

namespace blog = brovand_common::log;
namespace d = brovand_common::decode;

namespace brovand_hal::platform::beaglebone {

namespace {

constexpr std::string_view TARGET = "brovand_hal::platform::beaglebone";
constexpr std::string_view PARSE_ERROR_PREFIX = "board-target TOML parse error: ";

using brovand_common::text::trim;

// The innermost reason of a failed read ("No such file or directory (os
// error 2)"), without the path context.
std::string read_failure_reason(const brovand_common::Error& error) {
    return error.chain().empty() ? std::string() : error.chain().back();
}

}  // namespace

bool BoardTargetGpioSection::board_enable_active_high() const {
    const std::string_view level = trim(board_enable_active);
    return !brovand_common::ascii_case::equals_ignoring_case(level, "low");
}

// Every record skips keys it does not list: a description written for a
// newer daemon still loads.

const d::RecordSpec<BoardTargetPlatformSection>& decode_spec(std::type_identity<BoardTargetPlatformSection>) {
    using S = BoardTargetPlatformSection;
    static const d::RecordSpec<S> spec = d::record<S>(
        "BoardTargetPlatformSection", d::UnknownKeys::Skip,
        {d::field<&S::board_target>("board_target"), d::field<&S::soc>("soc"), d::field<&S::cpu>("cpu"),
         d::field<&S::io_board>("io_board"), d::field<&S::voltage_controller>("voltage_controller")});
    return spec;
}

const d::RecordSpec<BoardTargetGpioSection>& decode_spec(std::type_identity<BoardTargetGpioSection>) {
    using S = BoardTargetGpioSection;
    static const d::RecordSpec<S> spec = d::record<S>(
        "BoardTargetGpioSection", d::UnknownKeys::Skip,
        {d::field<&S::board_enable>("board_enable"), d::field<&S::board_enable_active>("board_enable_active"),
         d::field<&S::asic_rst>("asic_rst"), d::field<&S::plug_detect>("plug_detect"),
         d::field<&S::fan_tach>("fan_tach"), d::field<&S::led>("led")});
    return spec;
}

const d::RecordSpec<BoardTargetUartChain>& decode_spec(std::type_identity<BoardTargetUartChain>) {
    using S = BoardTargetUartChain;
    static const d::RecordSpec<S> spec =
        d::record<S>("BoardTargetUartChain", d::UnknownKeys::Skip,
                     {d::field<&S::index>("index", d::Need::Required),
                      d::field<&S::device>("device", d::Need::Required), d::field<&S::base_addr>("base_addr"),
                      d::field<&S::base_baud>("base_baud")});
    return spec;
}

const d::RecordSpec<BoardTargetUartSection>& decode_spec(std::type_identity<BoardTargetUartSection>) {
    using S = BoardTargetUartSection;
    static const d::RecordSpec<S> spec =
        d::record<S>("BoardTargetUartSection", d::UnknownKeys::Skip,
                     {d::field<&S::chains>("chains"), d::field<&S::chain_count>("chain_count"),
                      d::field<&S::mining_baud>("mining_baud")});
    return spec;
}

const d::RecordSpec<BoardTargetI2cSection>& decode_spec(std::type_identity<BoardTargetI2cSection>) {
    using S = BoardTargetI2cSection;
    static const d::RecordSpec<S> spec = d::record<S>(
        "BoardTargetI2cSection", d::UnknownKeys::Skip,
        {d::field<&S::eeprom_bus>("eeprom_bus"), d::field<&S::eeprom_addrs>("eeprom_addrs"),
         d::field<&S::eeprom_write_deny>("eeprom_write_deny"), d::field<&S::psu_bus>("psu_bus"),
         d::field<&S::psu_addr>("psu_addr"), d::field<&S::psu_kind>("psu_kind")});
    return spec;
}

const d::RecordSpec<BoardTargetColdBootSection>& decode_spec(std::type_identity<BoardTargetColdBootSection>) {
    using S = BoardTargetColdBootSection;
    static const d::RecordSpec<S> spec = d::record<S>(
        "BoardTargetColdBootSection", d::UnknownKeys::Skip,
        {d::field<&S::enable_pic1704_dc_dc>("enable_pic1704_dc_dc"),
         d::field<&S::run_pic_heartbeat>("run_pic_heartbeat"),
         d::field<&S::run_miscctrl_triple_write>("run_miscctrl_triple_write"),
         d::field<&S::apw12_rail_open_core_mv>("apw12_rail_open_core_mv"),
         d::field<&S::apw12_rail_steady_mv>("apw12_rail_steady_mv"),
         d::field<&S::gpio59_settle_ms>("gpio59_settle_ms"),
         d::field<&S::asic_rst_stagger_ms>("asic_rst_stagger_ms"),
         d::field<&S::asic_rst_settle_ms>("asic_rst_settle_ms"),
         d::field<&S::asic_rst_retry_chain>("asic_rst_retry_chain"),
         d::field<&S::asic_rst_retry_pulses>("asic_rst_retry_pulses"),
         d::field<&S::asic_rst_retry_assert_ms>("asic_rst_retry_assert_ms"),
         d::field<&S::asic_rst_retry_release_ms>("asic_rst_retry_release_ms"),
         d::field<&S::initial_freq_mhz>("initial_freq_mhz"), d::field<&S::fan_boot_pwm>("fan_boot_pwm"),
         d::field<&S::fan_max_pwm>("fan_max_pwm")});
    return spec;
}

const d::RecordSpec<BoardTargets>& decode_spec(std::type_identity<BoardTargets>) {
    using S = BoardTargets;
    static const d::RecordSpec<S> spec =
        d::record<S>("BoardTargets", d::UnknownKeys::Skip,
                     {d::field<&S::platform>("platform"), d::field<&S::gpio>("gpio"), d::field<&S::uart>("uart"),
                      d::field<&S::i2c>("i2c"), d::field<&S::cold_boot>("cold_boot")});
    return spec;
}

std::expected<BoardTargets, std::string> parse_board_targets(std::string_view text) {
    auto doc = brovand_common::toml::parse(text);
    if (!doc) return std::unexpected(fmt::format("{}{}", PARSE_ERROR_PREFIX, doc.error().report()));
    d::ReadResult<BoardTargets> targets = d::read<BoardTargets>(d::Context{}, *doc);
    if (!targets) {
        const d::ReadError& e = targets.error();
        return std::unexpected(
            fmt::format("{}{}", PARSE_ERROR_PREFIX,
                        brovand_common::toml::format_report(e.message, e.span, std::span<const std::string>(e.path),
                                                            text)));
    }
    return std::move(*targets);
}

LoadedBoardTargets load_board_targets(const brovand_common::fs::Root& root) {
    LoadedBoardTargets out;
    auto name = brovand_common::fs::read_to_string(root, BOARD_TARGET_PATH);
    const std::string_view trimmed = name ? trim(*name) : std::string_view{};
    out.board_target = trimmed.empty() ? std::string(DEFAULT_BOARD_TARGET) : std::string(trimmed);
    out.path = fmt::format("{}/{}.toml", BOARD_TARGETS_DIR, out.board_target);

    auto text = brovand_common::fs::read_to_string(root, out.path);
    if (!text) {
        out.outcome = BoardTargetsAbsent{read_failure_reason(text.error())};
        return out;
    }
    auto parsed = parse_board_targets(*text);
    if (!parsed) {
        out.outcome = BoardTargetsMalformed{std::move(parsed.error())};
        return out;
    }
    out.targets = std::move(*parsed);
    out.outcome = BoardTargetsLoaded{};
    return out;
}

void log_board_targets_outcome(const LoadedBoardTargets& loaded) {
    if (std::holds_alternative<BoardTargetsLoaded>(loaded.outcome)) {
        BROVAND_INFO(TARGET, "BeagleBone: loaded board-target config", blog::text("path", loaded.path),
                     blog::text("board_target", loaded.board_target));
    } else if (const auto* bad = std::get_if<BoardTargetsMalformed>(&loaded.outcome)) {
        BROVAND_WARN(TARGET, "BeagleBone: board-target TOML present but malformed — falling back to hardcoded .79 "
                             "defaults",
                     blog::text("path", loaded.path), blog::text("error", bad->error));
    } else if (const auto* absent = std::get_if<BoardTargetsAbsent>(&loaded.outcome)) {
        BROVAND_DEBUG(TARGET,
                      "BeagleBone: no board-target config (LuxOS / non-BROVA_OS rootfs) — using hardcoded .79 "
                      "defaults",
                      blog::text("path", loaded.path), blog::text("error", absent->reason));
    }
}

}  // namespace brovand_hal::platform::beaglebone
