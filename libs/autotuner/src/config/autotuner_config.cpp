#include <brovand_autotuner/config/autotuner_config.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/text.hpp>

#include <algorithm>
#include <ostream>
#include <vector>

namespace brovand_autotuner::config {

namespace {

// Names in declaration order.
const std::vector<std::string_view>& target_mode_names() {
    static const std::vector<std::string_view> names = {"hashrate", "power", "efficiency", "hashrate_target",
                                                        "efficiency_jth"};
    return names;
}

// Debug names, in declaration order.
constexpr std::string_view TARGET_MODE_DEBUG[] = {"Hashrate", "Power", "Efficiency", "HashrateTarget", "EfficiencyJth"};

std::string fmt_schedule(const DpsSchedule& s) {
    namespace text = brovand_common::text;
    std::string slots = "[";
    for (const DpsScheduleSlot& slot : s.slots) {
        if (slots.size() > 1) slots += ", ";
        slots += text::debug_struct("DpsScheduleSlot")
                     .field("label", text::debug(slot.label))
                     .field("target_watts", text::debug(slot.target_watts))
                     .field("start_hour", text::debug(slot.start_hour))
                     .field("end_hour", text::debug(slot.end_hour))
                     .finish();
    }
    slots += "]";
    return text::debug_struct("DpsSchedule")
        .field("enabled", text::debug(s.enabled))
        .field("slots", slots)
        .field("timezone_offset_hours", text::debug(s.timezone_offset_hours))
        .finish();
}

}  // namespace

std::string default_data_dir() { return "/data/brova"; }

std::expected<TargetMode, decode::ReadError> decode_value(std::type_identity<TargetMode>, const decode::Context& ctx,
                                                          const decode::Node& node) {
    const auto& names = target_mode_names();
    auto index = decode::detail::read_plain_enum(ctx, node, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<TargetMode>(*index);
}

const decode::RecordSpec<AutoTunerConfig>& decode_spec(std::type_identity<AutoTunerConfig>) {
    using C = AutoTunerConfig;
    using decode::field;
    static const auto spec = decode::record<C>(
        "AutoTunerConfig", decode::UnknownKeys::Skip,
        {
            field<&C::enabled>("enabled"),
            field<&C::preset>("preset"),
            field<&C::target_mode>("target_mode"),
            field<&C::tuner_mode>("tuner_mode"),
            field<&C::measurement_window_s>("measurement_window_s"),
            field<&C::verification_window_s>("verification_window_s"),
            field<&C::error_threshold_pct>("error_threshold_pct"),
            field<&C::safety_margin_pct>("safety_margin_pct"),
            field<&C::min_freq_mhz>("min_freq_mhz"),
            field<&C::max_freq_mhz>("max_freq_mhz"),
            field<&C::background_interval_s>("background_interval_s"),
            field<&C::profile_path>("profile_path"),
            field<&C::max_consecutive_errors>("max_consecutive_errors"),
            field<&C::backoff_step_mhz>("backoff_step_mhz"),
            field<&C::thermal_compensation>("thermal_compensation"),
            field<&C::aging_detection>("aging_detection"),
            field<&C::thermal_derating_per_c>("thermal_derating_per_c"),
            field<&C::voltage_optimization>("voltage_optimization"),
            field<&C::min_voltage_mv>("min_voltage_mv"),
            field<&C::voltage_margin_mv>("voltage_margin_mv"),
            field<&C::target_watts>("target_watts"),
            field<&C::power_step_w>("power_step_w"),
            field<&C::thermal_hysteresis_c>("thermal_hysteresis_c"),
            field<&C::min_hashrate_ratio>("min_hashrate_ratio"),
            field<&C::enable_rollback>("enable_rollback"),
            field<&C::rollback_error_multiplier>("rollback_error_multiplier"),
            field<&C::dvfs_enabled>("dvfs_enabled"),
            field<&C::dvfs_step_mv>("dvfs_step_mv"),
            field<&C::dvfs_voltage_points>("dvfs_voltage_points"),
            field<&C::total_power_limit_w>("total_power_limit_w"),
            field<&C::weak_chip_compensation>("weak_chip_compensation"),
            field<&C::target_hashrate_ths>("target_hashrate_ths"),
            field<&C::hashrate_step_ths>("hashrate_step_ths"),
            field<&C::dps_high_performance_mode>("dps_high_performance_mode"),
            field<&C::immersion_mode>("immersion_mode"),
            field<&C::immersion_temp_offset_c>("immersion_temp_offset_c"),
            field<&C::immersion_confirmed>("immersion_confirmed"),
            field<&C::boost_back_threshold>("boost_back_threshold"),
            field<&C::max_boost_attempts>("max_boost_attempts"),
            field<&C::current_fan_pwm>("current_fan_pwm"),
            field<&C::circuit_capacity_watts>("circuit_capacity_watts"),
            field<&C::auto_rollback_post_tune>("auto_rollback_post_tune"),
            field<&C::thermal_refinement_enabled>("thermal_refinement_enabled"),
            field<&C::thermal_refinement_max_s>("thermal_refinement_max_s"),
            field<&C::thermal_refinement_min_s>("thermal_refinement_min_s"),
            field<&C::thermal_refinement_window_s>("thermal_refinement_window_s"),
            field<&C::thermal_stability_c_per_min>("thermal_stability_c_per_min"),
            field<&C::warm_start_thermal_check_s>("warm_start_thermal_check_s"),
            field<&C::thermal_degradation_warn_pct>("thermal_degradation_warn_pct"),
            field<&C::am2_frequency_autotune>("am2_frequency_autotune"),
            field<&C::at3_rail_read>("at3_rail_read"),
            field<&C::at3_rail_read_interval_s>("at3_rail_read_interval_s"),
            field<&C::dps_schedule>("dps_schedule"),
        });
    return spec;
}

const decode::RecordSpec<DpsSchedule>& decode_spec(std::type_identity<DpsSchedule>) {
    using S = DpsSchedule;
    using decode::field;
    static const auto spec = decode::record<S>("DpsSchedule", decode::UnknownKeys::Refuse,
                                               {
                                                   field<&S::enabled>("enabled"),
                                                   field<&S::slots>("slots"),
                                                   field<&S::timezone_offset_hours>("timezone_offset_hours"),
                                               });
    return spec;
}

const decode::RecordSpec<DpsScheduleSlot>& decode_spec(std::type_identity<DpsScheduleSlot>) {
    using S = DpsScheduleSlot;
    using decode::field;
    using decode::Need;
    static const auto spec = decode::record<S>("DpsScheduleSlot", decode::UnknownKeys::Refuse,
                                               {
                                                   field<&S::label>("label"),
                                                   field<&S::target_watts>("target_watts", Need::Required),
                                                   field<&S::start_hour>("start_hour", Need::Required),
                                                   field<&S::end_hour>("end_hour", Need::Required),
                                               });
    return spec;
}

std::ostream& operator<<(std::ostream& os, TargetMode mode) {
    return os << TARGET_MODE_DEBUG[static_cast<std::size_t>(mode)];
}

std::ostream& operator<<(std::ostream& os, const AutoTunerConfig& c) {
    namespace text = brovand_common::text;
    auto d = text::debug_struct("AutoTunerConfig");
    d        .field("enabled", text::debug(c.enabled))
        .field("preset", text::debug(c.preset))
        .field("target_mode", TARGET_MODE_DEBUG[static_cast<std::size_t>(c.target_mode)])
        .field("tuner_mode", c.tuner_mode ? text::debug_some(debug(*c.tuner_mode)) : std::string(text::DEBUG_NONE))
        .field("measurement_window_s", text::debug(c.measurement_window_s))
        .field("verification_window_s", text::debug(c.verification_window_s))
        .field("error_threshold_pct", text::debug(c.error_threshold_pct))
        .field("safety_margin_pct", text::debug(c.safety_margin_pct))
        .field("min_freq_mhz", text::debug(c.min_freq_mhz))
        .field("max_freq_mhz", text::debug(c.max_freq_mhz))
        .field("background_interval_s", text::debug(c.background_interval_s))
        .field("profile_path", text::debug(c.profile_path))
        .field("max_consecutive_errors", text::debug(c.max_consecutive_errors))
        .field("backoff_step_mhz", text::debug(c.backoff_step_mhz))
        .field("thermal_compensation", text::debug(c.thermal_compensation))
        .field("aging_detection", text::debug(c.aging_detection))
        .field("thermal_derating_per_c", text::debug(c.thermal_derating_per_c))
        .field("voltage_optimization", text::debug(c.voltage_optimization))
        .field("min_voltage_mv", text::debug(c.min_voltage_mv))
        .field("voltage_margin_mv", text::debug(c.voltage_margin_mv))
        .field("target_watts", text::debug(c.target_watts))
        .field("power_step_w", text::debug(c.power_step_w))
        .field("thermal_hysteresis_c", text::debug(c.thermal_hysteresis_c))
        .field("min_hashrate_ratio", text::debug(c.min_hashrate_ratio))
        .field("enable_rollback", text::debug(c.enable_rollback))
        .field("rollback_error_multiplier", text::debug(c.rollback_error_multiplier))
        .field("dvfs_enabled", text::debug(c.dvfs_enabled))
        .field("dvfs_step_mv", text::debug(c.dvfs_step_mv))
        .field("dvfs_voltage_points", text::debug(c.dvfs_voltage_points))
        .field("total_power_limit_w", text::debug(c.total_power_limit_w))
        .field("weak_chip_compensation", text::debug(c.weak_chip_compensation))
        .field("target_hashrate_ths", text::debug(c.target_hashrate_ths))
        .field("hashrate_step_ths", text::debug(c.hashrate_step_ths))
        .field("dps_high_performance_mode", text::debug(c.dps_high_performance_mode))
        .field("immersion_mode", text::debug(c.immersion_mode))
        .field("immersion_temp_offset_c", text::debug(c.immersion_temp_offset_c))
        .field("immersion_confirmed", text::debug(c.immersion_confirmed))
        .field("boost_back_threshold", text::debug(c.boost_back_threshold))
        .field("max_boost_attempts", text::debug(c.max_boost_attempts))
        .field("current_fan_pwm", text::debug(c.current_fan_pwm))
        .field("circuit_capacity_watts", text::debug(c.circuit_capacity_watts))
        .field("auto_rollback_post_tune", text::debug(c.auto_rollback_post_tune))
        .field("thermal_refinement_enabled", text::debug(c.thermal_refinement_enabled))
        .field("thermal_refinement_max_s", text::debug(c.thermal_refinement_max_s))
        .field("thermal_refinement_min_s", text::debug(c.thermal_refinement_min_s))
        .field("thermal_refinement_window_s", text::debug(c.thermal_refinement_window_s))
        .field("thermal_stability_c_per_min", text::debug(c.thermal_stability_c_per_min))
        .field("warm_start_thermal_check_s", text::debug(c.warm_start_thermal_check_s))
        .field("thermal_degradation_warn_pct", text::debug(c.thermal_degradation_warn_pct))
        .field("am2_frequency_autotune", text::debug(c.am2_frequency_autotune))
        .field("at3_rail_read", text::debug(c.at3_rail_read))
        .field("at3_rail_read_interval_s", text::debug(c.at3_rail_read_interval_s))
        .field("dps_schedule", fmt_schedule(c.dps_schedule));
    return os << d.finish();
}

}  // namespace brovand_autotuner::config
