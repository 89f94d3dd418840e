#include <brovand/config/autotune.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

namespace brovand::config {

namespace d = brovand_common::decode;
namespace text = brovand_common::text;

namespace {

// Names in declaration order.
const std::vector<std::string_view>& objective_names() {
    static const std::vector<std::string_view> names = {"max_hashrate", "min_jth", "target_power"};
    return names;
}

}  // namespace

std::expected<DpsObjective, d::ReadError> decode_value(std::type_identity<DpsObjective>, const d::Context& ctx,
                                                       const d::Node& node) {
    const auto& names = objective_names();
    auto index = d::detail::read_plain_enum(ctx, node, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<DpsObjective>(*index);
}

const d::RecordSpec<PowerTargetConfig>& decode_spec(std::type_identity<PowerTargetConfig>) {
    using C = PowerTargetConfig;
    static const auto spec = d::record<C>(
        "PowerTargetConfig", d::UnknownKeys::Refuse,
        {d::field<&C::enabled>("enabled"), d::field<&C::target_watts>("target_watts"),
         d::field<&C::home_mode>("home_mode"), d::field<&C::frequency_band_min_mhz>("frequency_band_min_mhz"),
         d::field<&C::frequency_band_max_mhz>("frequency_band_max_mhz"), d::field<&C::kp>("kp"),
         d::field<&C::ki>("ki"), d::field<&C::slew_rate_mhz>("slew_rate_mhz"),
         d::field<&C::tick_seconds>("tick_seconds")});
    return spec;
}

const d::RecordSpec<DpsConfig>& decode_spec(std::type_identity<DpsConfig>) {
    using C = DpsConfig;
    static const auto spec = d::record<C>(
        "DpsConfig", d::UnknownKeys::Refuse,
        {d::field<&C::enabled>("enabled"), d::field<&C::objective>("objective"),
         d::field<&C::target_power_w>("target_power_w"), d::field<&C::home_mode>("home_mode"),
         d::field<&C::frequency_band_min_mhz>("frequency_band_min_mhz"),
         d::field<&C::frequency_band_max_mhz>("frequency_band_max_mhz"), d::field<&C::tick_s>("tick_s"),
         d::field<&C::step_mhz>("step_mhz"), d::field<&C::convergence_ticks>("convergence_ticks"),
         d::field<&C::error_rate_ceiling>("error_rate_ceiling")});
    return spec;
}

}  // namespace brovand::config

namespace brovand_autotuner::bad_chip {

namespace d = brovand_common::decode;
namespace text = brovand_common::text;

const d::RecordSpec<BadChipSettings>& decode_spec(std::type_identity<BadChipSettings>) {
    using C = BadChipSettings;
    static const auto spec = d::record<C>(
        "BadChipConfig", d::UnknownKeys::Skip,
        {d::field<&C::enabled>("enabled"), d::field<&C::degraded_threshold_pct>("degraded_threshold_pct"),
         d::field<&C::bad_threshold_pct>("bad_threshold_pct"), d::field<&C::min_samples>("min_samples"),
         d::field<&C::bad_sigma_threshold>("bad_sigma_threshold"),
         d::field<&C::repeated_bad_windows>("repeated_bad_windows"),
         d::field<&C::missing_grace_windows>("missing_grace_windows"),
         d::field<&C::per_chip_downclock_mhz>("per_chip_downclock_mhz"),
         d::field<&C::board_reset_budget>("board_reset_budget"),
         d::field<&C::min_operational_chips_per_chain>("min_operational_chips_per_chain"),
         d::field<&C::board_profile_step_fraction>("board_profile_step_fraction")});
    return spec;
}

std::ostream& operator<<(std::ostream& os, const BadChipSettings& c) {
    return os << text::debug_struct("BadChipConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("degraded_threshold_pct", text::debug(c.degraded_threshold_pct))
                     .field("bad_threshold_pct", text::debug(c.bad_threshold_pct))
                     .field("min_samples", text::debug(c.min_samples))
                     .field("bad_sigma_threshold", text::debug(c.bad_sigma_threshold))
                     .field("repeated_bad_windows", text::debug(c.repeated_bad_windows))
                     .field("missing_grace_windows", text::debug(c.missing_grace_windows))
                     .field("per_chip_downclock_mhz", text::debug(c.per_chip_downclock_mhz))
                     .field("board_reset_budget", text::debug(c.board_reset_budget))
                     .field("min_operational_chips_per_chain", text::debug(c.min_operational_chips_per_chain))
                     .field("board_profile_step_fraction", text::debug(c.board_profile_step_fraction))
                     .finish();
}

}  // namespace brovand_autotuner::bad_chip

namespace brovand::config {

const d::RecordSpec<AutotuneConfig>& decode_spec(std::type_identity<AutotuneConfig>) {
    using C = AutotuneConfig;
    static const auto spec =
        d::record<C>("AutotuneConfig", d::UnknownKeys::Refuse,
                     {d::field<&C::power_target>("power_target"), d::field<&C::dps>("dps"),
                      d::field<&C::bad_chip>("bad_chip"), d::field<&C::mode>("mode")});
    return spec;
}

std::ostream& operator<<(std::ostream& os, DpsObjective o) {
    return os << objective_names()[static_cast<std::size_t>(o)];
}

std::ostream& operator<<(std::ostream& os, const PowerTargetConfig& c) {
    return os << text::debug_struct("PowerTargetConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("target_watts", text::debug(c.target_watts))
                     .field("home_mode", text::debug(c.home_mode))
                     .field("frequency_band_min_mhz", text::debug(c.frequency_band_min_mhz))
                     .field("frequency_band_max_mhz", text::debug(c.frequency_band_max_mhz))
                     .field("kp", text::debug(c.kp))
                     .field("ki", text::debug(c.ki))
                     .field("slew_rate_mhz", text::debug(c.slew_rate_mhz))
                     .field("tick_seconds", text::debug(c.tick_seconds))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const DpsConfig& c) {
    return os << text::debug_struct("DpsConfig")
                     .field("enabled", text::debug(c.enabled))
                     .field("objective", objective_names()[static_cast<std::size_t>(c.objective)])
                     .field("target_power_w", text::debug(c.target_power_w))
                     .field("home_mode", text::debug(c.home_mode))
                     .field("frequency_band_min_mhz", text::debug(c.frequency_band_min_mhz))
                     .field("frequency_band_max_mhz", text::debug(c.frequency_band_max_mhz))
                     .field("tick_s", text::debug(c.tick_s))
                     .field("step_mhz", text::debug(c.step_mhz))
                     .field("convergence_ticks", text::debug(c.convergence_ticks))
                     .field("error_rate_ceiling", text::debug(c.error_rate_ceiling))
                     .finish();
}

std::ostream& operator<<(std::ostream& os, const AutotuneConfig& c) {
    std::ostringstream parts[3];
    parts[0] << c.power_target;
    parts[1] << c.dps;
    parts[2] << c.bad_chip;
    return os << text::debug_struct("AutotuneConfig")
                     .field("power_target", parts[0].str())
                     .field("dps", parts[1].str())
                     .field("bad_chip", parts[2].str())
                     .field("mode", brovand_autotuner::config::debug(c.mode))
                     .finish();
}

}  // namespace brovand::config
