#include <brovand/board/experimental.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/toml.hpp>

#include <cerrno>
#include <span>
#include <utility>

namespace brovand::experimental {

namespace {

namespace blog = brovand_common::log;
namespace d = brovand_common::decode;
namespace fs = brovand_common::fs;

constexpr std::string_view TARGET = "brovand::experimental";

bool is_not_found(const brovand_common::Error& err) {
    return !err.chain().empty() && err.chain().back() == brovand_common::os_error_text(ENOENT);
}

// The innermost link: the system's text for the failure, without the path
// the file layer adds (the event carries the path in its own field).
std::string read_error_text(const brovand_common::Error& err) {
    return err.chain().empty() ? std::string() : err.chain().back();
}

}  // namespace

const d::RecordSpec<ExperimentalConfig>& decode_spec(std::type_identity<ExperimentalConfig>) {
    using C = ExperimentalConfig;
    static const d::RecordSpec<C> spec = d::record<C>(
        "ExperimentalConfig", d::UnknownKeys::Skip,
        {d::field<&C::rambo_mode_max_bad_responses>("rambo_mode_max_bad_responses"),
         d::field<&C::allow_disabling_hashboards_on_nopic_miners>("allow_disabling_hashboards_on_nopic_miners"),
         d::field<&C::min_fan_pwm_floor>("min_fan_pwm_floor"),
         d::field<&C::disable_bootstrap_check>("disable_bootstrap_check"),
         d::field<&C::send_dummy_telemetry_on_startup>("send_dummy_telemetry_on_startup")});
    return spec;
}

std::expected<ExperimentalConfig, std::string> parse_toml(std::string_view text) {
    auto doc = brovand_common::toml::parse(text);
    if (!doc) return std::unexpected(doc.error().report());
    d::ReadResult<ExperimentalConfig> cfg = d::read<ExperimentalConfig>(d::Context{}, *doc);
    if (!cfg) {
        const d::ReadError& e = cfg.error();
        return std::unexpected(brovand_common::toml::format_report(e.message, e.span,
                                                                   std::span<const std::string>(e.path), text));
    }
    return std::move(*cfg);
}

std::string config_path() {
    if (auto value = brovand_common::env::var(PATH_ENV)) return std::move(*value);
    return std::string(DEFAULT_PATH);
}

ExperimentalConfig load(const fs::Root& root) {
    const std::string path = config_path();
    // An empty path names no file: the same outcome as a missing one.
    brovand_common::Result<std::string> content =
        path.empty() ? brovand_common::Result<std::string>(std::unexpected(brovand_common::Error::from_errno(ENOENT)))
                     : fs::read_to_string(root, path);
    if (!content) {
        if (is_not_found(content.error())) {
            BROVAND_DEBUG(TARGET, "no experimental config (expected on production images)",
                          blog::text("path", path));
        } else {
            BROVAND_WARN(TARGET, "experimental config read failed; using defaults", blog::text("path", path),
                         blog::text("error", read_error_text(content.error())));
        }
        return {};
    }
    auto cfg = parse_toml(*content);
    if (!cfg) {
        BROVAND_WARN(TARGET, "experimental toml parse failed; using defaults", blog::text("path", path),
                     blog::text("error", cfg.error()));
        return {};
    }
    BROVAND_INFO(TARGET, "Loaded experimental config", blog::text("path", path));
    return std::move(*cfg);
}

}  // namespace brovand::experimental
