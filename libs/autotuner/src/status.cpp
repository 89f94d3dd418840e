// The autotuner status and chip-health publication, and the helpers the
// engine uses around them.

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include <brovand_autotuner/telemetry.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/unix_time.hpp>

namespace brovand_autotuner {
namespace {

// Returned by parse_chip_id when a chip type string holds no id that can be parsed, so callers get
// a number instead of an error.
constexpr std::uint16_t FALLBACK_CHIP_ID = 0x1387;
// Missing-temperature reads on one chain after which the sensors count as a
// safety condition.
constexpr std::size_t SLOPE_SAMPLES = 10;

// Turns a preset slug into its label. An unset slug and a slug that from_slug does not know both
// give nullopt, which policy_json then writes as null.
std::optional<std::string> display_name(const std::optional<std::string>& slug) {
    if (!slug) return std::nullopt;
    const auto preset = config::TunerPreset::from_slug(*slug);
    if (!preset) return std::nullopt;
    return std::string(preset->label);
}

// These three phases are the ones publish_status recomputes from the chain lists. In any other
// phase it shows the tuner's own phase unchanged.
bool is_terminal(tuner::TunerPhase phase) {
    return phase == tuner::TunerPhase::Tuned || phase == tuner::TunerPhase::PartiallyTuned ||
           phase == tuner::TunerPhase::Failed;
}

// Copies the resolved preset choice into the published policy and works out what limits the tuner.
// The limiting factor comes from the first of three sources that applies: an explicit safety
// override, then missing sensors, then the factor the tuner recorded itself.
telemetry::AutotunerPolicyStatus policy_of(const tuner::AutoTuner& t) {
    const config::PresetResolution& r = t.preset_resolution;
    telemetry::AutotunerPolicyStatus p;
    p.requested_preset = r.requested_preset;
    p.effective_preset = r.effective_preset;
    p.requested_preset_supported = r.requested_preset_supported;
    p.requested_preset_display_name = display_name(r.requested_preset);
    p.effective_preset_display_name = display_name(r.effective_preset);
    p.requested_preset_reason = r.reason;
    p.degraded_from_requested = r.degraded;
    p.capabilities = r.capability_profile;
    p.active_objective = t.active_objective;
    // One chain at or above the limit is enough. With counts of 0 on one chain and exactly
    // SENSOR_MISSING_LIMIT on another, the flag is set for the whole tuner.
    const bool sensors_missing = std::any_of(t.missing_temp_counts.begin(), t.missing_temp_counts.end(),
                                             [](const auto& entry) { return entry.second >= tuner::SENSOR_MISSING_LIMIT; });
    // An explicit override goes first so that its own text is published. If the sensor test came
    // first, "missing_temperature" would hide the real reason whenever both hold.
    if (t.safety_override) {
        p.safety_override = t.safety_override;
        p.active_limiting_factor = "sensor_safety";
    } else if (sensors_missing) {
        // The override is set only in the published record here. The tuner's own safety_override
        // stays unset, so the text disappears from the next status once the counts drop below the
        // limit.
        p.safety_override = "missing_temperature";
        p.active_limiting_factor = "sensor_safety";
    } else {
        p.active_limiting_factor = t.active_limiting_factor;
    }
    return p;
}

}  // namespace

// ---- records -----------------------------------------------------------------------

namespace telemetry {

// A record for callers that have no running tuner to ask. Only the source, state, phase and
// message are filled in, and the other fields keep their defaults.
AutotunerStatus AutotunerStatus::runtime_unavailable() {
    AutotunerStatus s;
    s.source = "runtime_unavailable";
    s.state = "disabled";
    s.phase = "disabled";
    s.message = "Autotuner runtime unavailable";
    return s;
}

namespace {

// Writes an unset optional as JSON null, so the key stays in the object and readers can tell
// "unknown" from a real value such as 0.
template <class T>
nlohmann::json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    // The parentheses matter: with nlohmann::json, braces around a single value can build a
    // one-element array instead of the value itself.
    return nlohmann::json(*v);
}

nlohmann::json capabilities_json(const config::CapabilityProfile& c) {
    return nlohmann::json{
        {"profile_key", c.profile_key},
        {"family_key", c.family_key},
        {"voltage_control", c.voltage_control},
        {"quiet_home_presets", c.quiet_home_presets},
        {"voltage_optimization_supported", c.voltage_optimization_supported},
        {"dvfs_runtime_supported", c.dvfs_runtime_supported},
        {"mixed_family_ready", c.mixed_family_ready},
        {"supported_preset_slugs", c.supported_preset_slugs},
    };
}

// The optional fields go through opt, so the policy object has the same keys whatever is known.
// Only the nested capabilities need their own test, because they are converted by a separate
// function.
nlohmann::json policy_json(const AutotunerPolicyStatus& p) {
    return nlohmann::json{
        {"requested_preset", opt(p.requested_preset)},
        {"effective_preset", opt(p.effective_preset)},
        {"requested_preset_supported", opt(p.requested_preset_supported)},
        {"requested_preset_display_name", opt(p.requested_preset_display_name)},
        {"effective_preset_display_name", opt(p.effective_preset_display_name)},
        {"requested_preset_reason", opt(p.requested_preset_reason)},
        {"degraded_from_requested", p.degraded_from_requested},
        {"capabilities", p.capabilities ? capabilities_json(*p.capabilities) : nlohmann::json(nullptr)},
        {"active_objective", opt(p.active_objective)},
        {"active_limiting_factor", opt(p.active_limiting_factor)},
        {"safety_override", opt(p.safety_override)},
    };
}

nlohmann::json resume_json(const ResumeStatus& r) {
    nlohmann::json j{
        {"status", r.status},
        {"matched", r.matched},
        {"matched_chains", r.matched_chains},
        {"message", r.message},
    };
    // Unlike the optional policy fields, an unset path leaves the key out altogether instead of
    // writing null. resume_state in the status object follows the same rule.
    if (r.path) j["path"] = *r.path;
    return j;
}

}  // namespace

// Optional measurements become null when unset, while resume_state is left out. A reader therefore
// has to test resume_state for presence and the other optional fields for null.
nlohmann::json to_json(const AutotunerStatus& s) {
    nlohmann::json j{
        {"enabled", s.enabled},
        {"live_runtime", s.live_runtime},
        {"stale", s.stale},
        {"age_s", s.age_s},
        {"source", s.source},
        {"state", s.state},
        {"phase", s.phase},
        {"percent_complete", s.percent_complete},
        {"completed_chips", s.completed_chips},
        {"active_chips", s.active_chips},
        {"total_chips", s.total_chips},
        {"active_chain_id", opt(s.active_chain_id)},
        {"active_chain_total_chips", opt(s.active_chain_total_chips)},
        {"target_chains", s.target_chains},
        {"tuned_chains", s.tuned_chains},
        {"failed_chains", s.failed_chains},
        {"tuned_chain_ids", s.tuned_chain_ids},
        {"failed_chain_ids", s.failed_chain_ids},
        {"estimated_remaining_s", opt(s.estimated_remaining_s)},
        {"avg_frequency_mhz", opt(s.avg_frequency_mhz)},
        {"efficiency_jth", opt(s.efficiency_jth)},
        {"silicon_grades", s.silicon_grades ? nlohmann::json{{"a", s.silicon_grades->a},
                                                              {"b", s.silicon_grades->b},
                                                              {"c", s.silicon_grades->c},
                                                              {"d", s.silicon_grades->d}}
                                            : nlohmann::json(nullptr)},
        {"policy", s.policy ? policy_json(*s.policy) : nlohmann::json(nullptr)},
        {"last_update_s", s.last_update_s},
        {"message", s.message},
    };
    if (s.resume_state) j["resume_state"] = resume_json(*s.resume_state);
    return j;
}

nlohmann::json to_json(const chip_health::ChipHealth& h) {
    return nlohmann::json{
        {"chain_id", h.chain_id},
        {"chip_index", h.chip_index},
        {"status", chip_health::status_text(h.status)},
        {"health_score", h.health_score},
        {"trend", h.trend},
        {"estimated_days_to_warning", opt(h.estimated_days_to_warning)},
        {"error_rate_pct", h.error_rate_pct},
        {"hashrate_ratio", h.hashrate_ratio},
        {"backoff_count", h.backoff_count},
        {"freq_mhz", h.freq_mhz},
    };
}

// Least-squares slope of temperature against time, in degrees per minute, because the seconds are
// divided by 60. Samples (0 s, 60), (60 s, 62) and (120 s, 64) have means 1 min and 62, giving sxy
// = 4, sxx = 2 and a slope of 2.0. Fewer than two samples define no line and give 0.
float temperature_slope(std::span<const std::pair<double, float>> samples) noexcept {
    if (samples.size() < 2) return 0.0F;
    // Keeps the last SLOPE_SAMPLES entries, so the samples must be ordered oldest first. The min
    // stops the unsigned subtraction from wrapping: 14 samples start at offset 4, while 6 samples
    // start at 0.
    const auto recent = samples.subspan(samples.size() - std::min(samples.size(), SLOPE_SAMPLES));
    const double n = static_cast<double>(recent.size());
    double mean_x = 0.0;
    double mean_y = 0.0;
    for (const auto& [secs, temp] : recent) {
        mean_x += secs / 60.0;
        mean_y += static_cast<double>(temp);
    }
    // Centering both axes on their means before the products are summed removes the need for an
    // intercept and keeps the sums small when the timestamps are large.
    mean_x /= n;
    mean_y /= n;
    double sxy = 0.0;
    double sxx = 0.0;
    for (const auto& [secs, temp] : recent) {
        const double dx = secs / 60.0 - mean_x;
        sxy += dx * (static_cast<double>(temp) - mean_y);
        sxx += dx * dx;
    }
    // When the samples share one timestamp there is no spread in time and the division would give
    // infinity or NaN. That case is reported as flat.
    if (std::abs(sxx) < 1e-12) return 0.0F;
    return static_cast<float>(sxy / sxx);
}

std::uint16_t parse_chip_id(std::string_view chip_type) noexcept {
    return profile::parse_chip_type_id(chip_type).value_or(FALLBACK_CHIP_ID);
}

// Looks for the chain's own id first, then the chip type in its profile, then the tuner-wide id. A
// chain with a profile never reaches the tuner-wide id: if its chip type cannot be parsed,
// parse_chip_id already supplies FALLBACK_CHIP_ID.
std::uint16_t chain_chip_id(const tuner::AutoTuner& tuner, std::uint8_t chain_id) {
    if (const auto it = tuner.chain_chip_ids.find(chain_id); it != tuner.chain_chip_ids.end()) return it->second;
    if (const auto it = tuner.profiles.find(chain_id); it != tuner.profiles.end()) {
        return parse_chip_id(it->second.chip_type);
    }
    return tuner.chip_id;
}

}  // namespace telemetry

// ---- tuner operations ------------------------------------------------------------

namespace tuner {

// The switch has no default label, which lets the compiler warn when a new phase has no text. The
// return after it covers values outside the enumeration. The strings end up in the published JSON
// as the state and as each sample's tuner_state, so renaming one changes what readers see.
std::string_view phase_text(TunerPhase phase) noexcept {
    switch (phase) {
        case TunerPhase::Idle: return "Idle";
        case TunerPhase::Characterizing: return "Characterizing";
        case TunerPhase::Verifying: return "Verifying";
        case TunerPhase::ThermalRefinement: return "ThermalRefinement";
        case TunerPhase::Tuned: return "Tuned";
        case TunerPhase::PartiallyTuned: return "PartiallyTuned";
        case TunerPhase::Failed: return "Failed";
        case TunerPhase::BackgroundAdjust: return "BackgroundAdjust";
    }
    return "Idle";
}

std::vector<std::uint8_t> failed_chain_ids(const AutoTuner& tuner) {
    return {tuner.failed_chains.begin(), tuner.failed_chains.end()};
}

// Builds a complete status record from the tuner and sends it. With progress set, the figures
// describe the chain being characterized plus the chains ordered before it; without progress, they
// come from the saved profiles alone. The tuner is only read, so a change to it becomes visible at
// the next call.
void publish_status(const AutoTuner& t, std::string_view message,
                    const std::optional<telemetry::CharacterizationProgress>& progress) {
    if (!t.status_tx) return;

    // Chip counts are summed as the u16 they are reported in.
    std::uint16_t profile_chips = 0;
    std::uint32_t profile_chips_wide = 0;
    for (const auto& [chain_id, p] : t.profiles) {
        profile_chips = static_cast<std::uint16_t>(profile_chips + p.chip_count);
        profile_chips_wide += p.chip_count;
    }

    telemetry::AutotunerStatus s;
    s.total_chips = t.total_chips;
    // When the tuner has no total yet, the chain in progress stands for the whole, and without
    // progress the profiled chips do. Later divisions still test for 0, because both can be empty.
    if (s.total_chips == 0) s.total_chips = progress ? progress->chain_chips : profile_chips;
    const std::uint32_t total = s.total_chips;

    // A chain counts as tuned when it has a profile, whatever phase the tuner is in.
    for (const auto& [chain_id, p] : t.profiles) s.tuned_chain_ids.push_back(chain_id);
    s.tuned_chains = static_cast<std::uint32_t>(s.tuned_chain_ids.size());
    s.failed_chain_ids = failed_chain_ids(t);
    s.failed_chains = static_cast<std::uint32_t>(s.failed_chain_ids.size());
    s.target_chains = t.target_chains;

    // A terminal phase is derived again from the chain lists, so the published state agrees with
    // the ids listed beside it. With two profiles and one failed chain, a stored Tuned is shown as
    // PartiallyTuned; with failures and no profile it is shown as Failed.
    TunerPhase shown = t.phase;
    if (is_terminal(shown)) {
        if (t.failed_chains.empty()) {
            shown = TunerPhase::Tuned;
        } else if (t.profiles.empty()) {
            shown = TunerPhase::Failed;
        } else {
            shown = TunerPhase::PartiallyTuned;
        }
    }
    s.state = std::string(phase_text(shown));

    if (progress) {
        std::uint32_t completed = 0;
        // Counts the chains ordered before the active one as complete. With three chains of 100
        // chips, and chain 1 active with 40 chips pending, completed is 100 + 60 = 160 of 300, or
        // 53.3 percent. This relies on chain_order being the order in which the chains are worked
        // through.
        for (const auto& [chain_id, chips] : t.chain_order) {
            if (chain_id == progress->chain_id) break;
            completed += chips;
        }
        // The comparison guards an unsigned subtraction: more pending chips than chain chips would
        // otherwise wrap to a huge count.
        if (progress->chain_chips > progress->chips_pending) completed += progress->chain_chips - progress->chips_pending;
        // The clamp also keeps total - completed from wrapping in the remaining-time estimate
        // below.
        completed = std::min(completed, total);
        s.completed_chips = completed;
        // Held at 99 while progress is being reported, so 100 can appear only in a status without
        // progress. With no known total, the chain's own percentage is used as it is.
        s.percent_complete = total > 0 ? std::min(100.0 * completed / total, 99.0) : progress->percent;
        // Scales the active chain's estimate to all the unfinished chips. With 80 s left for 40
        // pending chips and 140 chips unfinished overall, the result is 80 / 40 * 140 = 280 s.
        // With nothing pending there is no per-chip rate, so the chain's estimate is passed on
        // unscaled.
        s.estimated_remaining_s = progress->chips_pending > 0
                                      ? progress->remaining_s / progress->chips_pending * (total - completed)
                                      : progress->remaining_s;
        s.active_chips = progress->chips_pending;
        s.active_chain_id = progress->chain_id;
        s.active_chain_total_chips = progress->chain_chips;
        s.phase = progress->label;
    } else {
        s.completed_chips = profile_chips_wide;
        s.percent_complete = total > 0 ? std::min(100.0 * profile_chips_wide / total, 100.0) : 0.0;
        s.phase = s.state;
    }

    // A value recorded by the tuner takes precedence. Otherwise the profiles are averaged by chip
    // count, so a small chain weighs less: 100 chips at 500 MHz and 50 at 560 MHz give 520, not
    // 530.
    if (t.avg_frequency_mhz) {
        s.avg_frequency_mhz = t.avg_frequency_mhz;
    } else if (profile_chips > 0) {
        double weighted = 0.0;
        for (const auto& [chain_id, p] : t.profiles) weighted += p.stats.avg_freq_mhz * p.chip_count;
        s.avg_frequency_mhz = weighted / profile_chips;
    }

    // Takes the first profile with a positive estimate, without averaging over chains. If no
    // profile has one, the field stays unset and is published as null.
    for (const auto& [chain_id, p] : t.profiles) {
        if (p.estimated_efficiency_jth > 0.0) {
            s.efficiency_jth = p.estimated_efficiency_jth;
            break;
        }
    }

    // Without a profile the grades stay unset, so readers see null instead of four zeros that
    // would look like a graded result.
    if (!t.profiles.empty()) {
        telemetry::SiliconGradeCounts g;
        for (const auto& [chain_id, p] : t.profiles) {
            g.a = static_cast<std::uint16_t>(g.a + p.stats.grade_a);
            g.b = static_cast<std::uint16_t>(g.b + p.stats.grade_b);
            g.c = static_cast<std::uint16_t>(g.c + p.stats.grade_c);
            g.d = static_cast<std::uint16_t>(g.d + p.stats.grade_d);
        }
        s.silicon_grades = g;
    }

    s.enabled = t.enabled;
    s.source = "runtime";
    s.live_runtime = true;
    s.policy = policy_of(t);
    s.resume_state = t.resume_status;
    s.last_update_s = brovand_common::clock::unix_seconds_now(t.clock);
    s.message = std::string(message);

    // Nobody listening: the channel keeps its previous record.
    (void)t.status_tx->send(std::move(s));
}

// Only stores the record; readers see it after the next publish_status. The path is always set
// here, even when it is empty, so the JSON for this record contains the path key.
void set_resume_status(AutoTuner& tuner, std::string status, std::string_view path, bool matched,
                       std::uint32_t matched_chains, std::string message) {
    tuner.resume_status = telemetry::ResumeStatus{
        .status = std::move(status),
        .path = std::string(path),
        .matched = matched,
        .matched_chains = matched_chains,
        .message = std::move(message),
    };
}

// Moves the time stamps of the records already published to the present and leaves their content
// alone. A stamp of 0 is kept, so a record that was never stamped does not start to look fresh.
// The status and telemetry records must also be marked live.
void restamp_published(const AutoTuner& t) {
    const std::uint64_t now = brovand_common::clock::unix_seconds_now(t.clock);
    if (t.status_tx) {
        t.status_tx->send_modify([now](telemetry::AutotunerStatus& s) {
            if (s.live_runtime && s.last_update_s != 0) s.last_update_s = now;
        });
    }
    if (t.telemetry_tx) {
        t.telemetry_tx->send_modify([now](telemetry::CharacterizationTelemetry& s) {
            if (s.live_runtime && s.last_update_s != 0) s.last_update_s = now;
        });
    }
    if (t.chip_health_tx) {
        t.chip_health_tx->send_modify([now](telemetry::ChipHealthSnapshot& s) {
            if (s.updated_at_unix_s != 0) s.updated_at_unix_s = now;
        });
    }
    if (t.power_snapshot_watch) {
        // This channel holds an optional snapshot, so the value itself has to be tested before its
        // timestamp is read.
        t.power_snapshot_watch->send_modify([now](std::optional<power_budget::EfficiencySnapshot>& s) {
            if (s && s->timestamp != 0) s->timestamp = now;
        });
    }
}

// Takes the chip list by value and moves it into the snapshot, so a caller that moves its list in
// avoids a copy. Without a sender, nothing is built.
void publish_chip_health(const std::optional<brovand_common::sync::watch::Sender<telemetry::ChipHealthSnapshot>>& tx,
                         std::vector<chip_health::ChipHealth> chips, const brovand_common::clock::Clock* clock) {
    if (!tx) return;
    const std::uint64_t now = brovand_common::clock::unix_seconds_now(clock);
    (void)tx->send(telemetry::ChipHealthSnapshot{now, std::move(chips)});
}

}  // namespace tuner
}  // namespace brovand_autotuner
