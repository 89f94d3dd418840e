#include <brovand/config/load.hpp>

#include <brovand/config/validate.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace brovand::config {

namespace {

namespace ascii_case = brovand_common::ascii_case;

namespace fs = brovand_common::fs;
namespace text = brovand_common::text;
using brovand_common::Error;
using brovand_common::Result;
using brovand_common::Status;

// The file layer puts its own "failed to read <path>" over the OS error; ours
// takes its place so the operator sees the path once, under our wording.
Error reword_read_error(const Error& err, std::string_view path) {
    const std::vector<std::string>& chain = err.chain();
    const std::size_t first_cause = chain.size() > 1 ? 1 : 0;
    Error out(chain.empty() ? std::string() : chain.back());
    for (std::size_t i = chain.empty() ? 0 : chain.size() - 1; i > first_cause; --i) {
        out = std::move(out).context(chain[i - 1]);
    }
    return std::move(out).context(fmt::format("failed to read config file: {}", path));
}

Status migrate_power_mode(PowerConfig& power) {
    std::optional<std::string> mode = std::exchange(power.mode, std::nullopt);
    if (!mode) return {};
    const std::string value = ascii_case::to_lower(text::trim(*mode));
    if (value.empty()) return {};
    if (value == "bypass") {
        power.psu_bypass = true;
        return {};
    }
    return brovand_common::fail(fmt::format(
        "power.mode = {} is no longer supported; use power.psu_bypass or newer power fields", text::debug_str(value)));
}

void migrate_mode_name(ModeConfig& mode) {
    // Exactly the six letters: a padded or longer name is left for the
    // checks to refuse as an unknown mode.
    if (mode.active.size() == 6 && ascii_case::to_lower(mode.active) == "heater") mode.active = "home";
}

// Night target as a percentage cut from the day target, in single precision
// as the heater firmware computed it; halves round away from zero.
std::uint8_t night_reduction_pct(std::uint32_t night_watts, std::uint32_t target_watts) {
    const float ratio = static_cast<float>(night_watts) / static_cast<float>(target_watts);
    const float product = ratio * 100.0F;
    const float value = brovand_common::num::round_f32(100.0F - product);
    return static_cast<std::uint8_t>(std::clamp(value, 0.0F, 100.0F));
}

void migrate_heater(BrovandConfig& cfg) {
    std::optional<LegacyHeaterConfig> heater = std::exchange(cfg.heater, std::nullopt);
    if (!heater) return;
    HomeModeConfig& home = cfg.mode.home;
    home.night_mode.start_hour = heater->night_start_hour;
    home.night_mode.end_hour = heater->night_end_hour;
    home.night_mode.enabled = heater->night_mode;
    if (heater->target_watts == 0) return;
    home.target_watts = heater->target_watts;
    if (heater->night_target_watts != 0 && heater->night_target_watts < heater->target_watts) {
        home.night_mode.power_reduction_pct = night_reduction_pct(heater->night_target_watts, heater->target_watts);
    }
}

Result<BrovandConfig> migrated_and_checked(const fs::Root& root, BrovandConfig cfg) {
    if (Status migrated = migrate_power_mode(cfg.power); !migrated) return std::unexpected(migrated.error());
    migrate_mode_name(cfg.mode);
    migrate_heater(cfg);

    if (Status valid = validate(cfg, root); !valid) return std::unexpected(valid.error());
    return cfg;
}

}  // namespace

Result<BrovandConfig> load_text(const fs::Root& root, std::string_view content) {
    auto parsed = parse_toml(content);
    if (!parsed) return std::unexpected(Error(std::move(parsed.error().report)));
    return migrated_and_checked(root, std::move(*parsed));
}

namespace {

Result<BrovandConfig> load_read(const fs::Root& root, std::string_view path, std::string_view content) {
    auto parsed = parse_toml(content);
    if (!parsed) {
        return std::unexpected(
            Error(std::move(parsed.error().report)).context(fmt::format("failed to parse config file: {}", path)));
    }
    return migrated_and_checked(root, std::move(*parsed));
}

}  // namespace

Result<BrovandConfig> load(const fs::Root& root, std::string_view path) {
    Result<std::string> content = fs::read_to_string(root, path);
    if (!content) return std::unexpected(reword_read_error(content.error(), path));
    return load_read(root, path, *content);
}

Result<BrovandConfig> reload(const fs::Root& root, std::string_view path) {
    Result<std::string> content = fs::read_to_string(root, path);
    if (!content) return std::unexpected(reword_read_error(content.error(), path));
    if (brovand_common::text::trim(*content).empty()) {
        return std::unexpected(Error("the file is empty").context(fmt::format("failed to read config file: {}", path)));
    }
    return load_read(root, path, *content);
}

namespace {

// Whether the file on the unit (the one a save starts from) loads and holds
// its first record in the array form at `path`.
bool stored_holds_positional_at(const fs::Root& root, const std::vector<std::string>& path) {
    const std::string_view stored_path = fs::exists(root, PRIMARY_CONFIG_PATH) ? PRIMARY_CONFIG_PATH
                                                                                : FALLBACK_CONFIG_PATH;
    auto stored = fs::read_to_string(root, stored_path);
    if (!stored || !parse_toml(*stored)) return false;
    auto strict = parse_toml(*stored, RecordForms::TableOnly);
    return !strict && strict.error().key_path == path;
}

}  // namespace

std::optional<std::string> loader_refusal(const fs::Root& root, std::string_view content) {
    Result<BrovandConfig> loaded = load_text(root, content);
    if (!loaded) return loaded.error().display_chain();
    // A save writes tables: an array in a record's place would be read by
    // position, each value unnamed and past the API's own range checks. One
    // the file on the unit already holds there does not block other saves.
    auto strict = parse_toml(content, RecordForms::TableOnly);
    if (strict || stored_holds_positional_at(root, strict.error().key_path)) return std::nullopt;
    return std::move(strict.error().report);
}

BrovandConfig management_only_default() {
    auto parsed = parse_toml("");
    BROVAND_ASSERT(parsed.has_value() && "the empty document must parse to all defaults");
    BrovandConfig cfg = std::move(*parsed);
    cfg.mining.enabled = false;
    return cfg;
}

ConfigSelection select_config(const fs::Root& root, std::optional<std::string_view> config_arg) {
    const std::string primary(config_arg.value_or(PRIMARY_CONFIG_PATH));

    Result<BrovandConfig> first = load(root, primary);
    if (first) return ConfigSelection{std::move(*first), primary, std::nullopt};

    if (fs::exists(root, primary)) {
        return ConfigSelection{
            management_only_default(), std::string(SOURCE_INVALID_PRIMARY),
            fmt::format("brovand: config at {} is PRESENT but INVALID ({}) — NOT reverting to the baked default; "
                        "entering MANAGEMENT-ONLY with safe defaults (mining disabled)\n",
                        primary, first.error().display_chain())};
    }

    Result<BrovandConfig> fallback = load(root, FALLBACK_CONFIG_PATH);
    if (fallback) {
        return ConfigSelection{std::move(*fallback), std::string(FALLBACK_CONFIG_PATH),
                               fmt::format("brovand: config {} absent — using fallback {}\n", primary,
                                           FALLBACK_CONFIG_PATH)};
    }
    return ConfigSelection{
        management_only_default(), std::string(SOURCE_NO_CONFIG),
        fmt::format("brovand: no usable config — {} absent and {} failed ({}) — entering MANAGEMENT-ONLY with safe "
                    "defaults (mining disabled) instead of crashing\n",
                    primary, FALLBACK_CONFIG_PATH, fallback.error().display_chain())};
}

}  // namespace brovand::config
