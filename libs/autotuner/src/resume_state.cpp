#include <brovand_autotuner/power_budget.hpp>
#include <brovand_autotuner/telemetry.hpp>
#include <brovand_autotuner/tuner.hpp>

#include <cerrno>
#include <filesystem>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/decode.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/toml.hpp>
#include <brovand_common/unix_time.hpp>

#include "file_replace.hpp"
#include "toml_writer.hpp"

namespace brovand_autotuner::tuner {

namespace d = brovand_common::decode;
namespace fs = brovand_common::fs;
namespace blog = brovand_common::log;

const d::RecordSpec<QuadraticFunc>& decode_spec(std::type_identity<QuadraticFunc>);
const d::RecordSpec<ChainHardwareFingerprint>& decode_spec(std::type_identity<ChainHardwareFingerprint>);
const d::RecordSpec<AutotunerHardwareFingerprint>& decode_spec(std::type_identity<AutotunerHardwareFingerprint>);
const d::RecordSpec<LastKnownGoodChipState>& decode_spec(std::type_identity<LastKnownGoodChipState>);
const d::RecordSpec<LastKnownGoodChainState>& decode_spec(std::type_identity<LastKnownGoodChainState>);
const d::RecordSpec<AutotunerResumeState>& decode_spec(std::type_identity<AutotunerResumeState>);

const d::RecordSpec<QuadraticFunc>& decode_spec(std::type_identity<QuadraticFunc>) {
    static const auto spec = d::record<QuadraticFunc>(
        "QuadraticFunc", d::UnknownKeys::Skip,
        {d::field<&QuadraticFunc::a>("a", d::Need::Required), d::field<&QuadraticFunc::b>("b", d::Need::Required),
         d::field<&QuadraticFunc::c>("c", d::Need::Required)});
    return spec;
}

const d::RecordSpec<ChainHardwareFingerprint>& decode_spec(std::type_identity<ChainHardwareFingerprint>) {
    using F = ChainHardwareFingerprint;
    static const auto spec = d::record<F>(
        "ChainHardwareFingerprint", d::UnknownKeys::Skip,
        {d::field<&F::chain_id>("chain_id", d::Need::Required), d::field<&F::chip_id>("chip_id", d::Need::Required),
         d::field<&F::chip_count>("chip_count", d::Need::Required), d::field<&F::eeprom_serial>("eeprom_serial"),
         d::field<&F::eeprom_fingerprint>("eeprom_fingerprint"), d::field<&F::dspic_fw_byte>("dspic_fw_byte")});
    return spec;
}

const d::RecordSpec<AutotunerHardwareFingerprint>& decode_spec(std::type_identity<AutotunerHardwareFingerprint>) {
    using F = AutotunerHardwareFingerprint;
    static const auto spec =
        d::record<F>("AutotunerHardwareFingerprint", d::UnknownKeys::Skip,
                     {d::field<&F::platform>("platform"), d::field<&F::chains>("chains", d::Need::Required)});
    return spec;
}

const d::RecordSpec<LastKnownGoodChipState>& decode_spec(std::type_identity<LastKnownGoodChipState>) {
    using S = LastKnownGoodChipState;
    static const auto spec = d::record<S>(
        "LastKnownGoodChipState", d::UnknownKeys::Skip,
        {d::field<&S::chip_index>("chip_index", d::Need::Required),
         d::field<&S::operating_mhz>("operating_mhz", d::Need::Required),
         d::field<&S::max_stable_mhz>("max_stable_mhz", d::Need::Required),
         d::field<&S::voltage_mv>("voltage_mv", d::Need::Required), d::field<&S::grade>("grade", d::Need::Required),
         d::field<&S::error_rate>("error_rate", d::Need::Required), d::field<&S::mcr_curve>("mcr_curve"),
         d::field<&S::mcr_rms_error_mhz>("mcr_rms_error_mhz")});
    return spec;
}

const d::RecordSpec<LastKnownGoodChainState>& decode_spec(std::type_identity<LastKnownGoodChainState>) {
    using S = LastKnownGoodChainState;
    static const auto spec = d::record<S>(
        "LastKnownGoodChainState", d::UnknownKeys::Skip,
        {d::field<&S::chain_id>("chain_id", d::Need::Required),
         d::field<&S::chip_count>("chip_count", d::Need::Required),
         d::field<&S::voltage_mv>("voltage_mv", d::Need::Required),
         d::field<&S::avg_freq_mhz>("avg_freq_mhz", d::Need::Required),
         d::field<&S::estimated_power_w>("estimated_power_w", d::Need::Required),
         d::field<&S::estimated_efficiency_jth>("estimated_efficiency_jth", d::Need::Required),
         d::field<&S::chips>("chips", d::Need::Required)});
    return spec;
}

const d::RecordSpec<AutotunerResumeState>& decode_spec(std::type_identity<AutotunerResumeState>) {
    using S = AutotunerResumeState;
    static const auto spec = d::record<S>(
        "AutotunerResumeState", d::UnknownKeys::Skip,
        {d::field<&S::version>("version", d::Need::Required),
         d::field<&S::saved_at_unix_s>("saved_at_unix_s", d::Need::Required),
         d::field<&S::fingerprint>("fingerprint", d::Need::Required),
         d::field<&S::chains>("chains", d::Need::Required)});
    return spec;
}

namespace {

constexpr std::string_view TARGET = "brovand_autotuner::tuner";

std::unexpected<TunerError> serialize_error(std::string_view what) {
    return std::unexpected(TunerError::config(fmt::format("state serialize error: {}", what)));
}

bool all_utf8(const AutotunerResumeState& state, std::string& bad) {
    namespace text = brovand_common::text;
    if (state.fingerprint.platform && !text::is_valid_utf8(*state.fingerprint.platform)) {
        bad = "fingerprint.platform";
        return false;
    }
    for (const ChainHardwareFingerprint& c : state.fingerprint.chains) {
        if (c.eeprom_serial && !text::is_valid_utf8(*c.eeprom_serial)) {
            bad = "fingerprint.chains.eeprom_serial";
            return false;
        }
        if (c.eeprom_fingerprint && !text::is_valid_utf8(*c.eeprom_fingerprint)) {
            bad = "fingerprint.chains.eeprom_fingerprint";
            return false;
        }
    }
    return true;
}

LastKnownGoodChainState chain_state(std::uint8_t chain_id, const profile::TuningProfile& p) {
    LastKnownGoodChainState chain;
    chain.chain_id = chain_id;
    chain.chip_count = p.chip_count;
    chain.voltage_mv = p.optimal_voltage_mv.value_or(p.voltage_mv);
    chain.avg_freq_mhz = p.stats.avg_freq_mhz;
    chain.estimated_power_w = p.estimated_power_w;
    chain.estimated_efficiency_jth = p.estimated_efficiency_jth;
    chain.chips.reserve(p.chips.size());
    for (const profile::ChipProfile& c : p.chips) {
        LastKnownGoodChipState chip;
        chip.chip_index = c.chip_index;
        chip.operating_mhz = c.operating_mhz;
        chip.max_stable_mhz = c.max_stable_mhz;
        chip.voltage_mv = chain.voltage_mv;
        chip.grade = c.grade;
        chip.error_rate = c.error_rate;
        if (c.vf_curve && !c.vf_curve->empty()) {
            std::vector<power_budget::VfSample> samples;
            samples.reserve(c.vf_curve->size());
            for (const profile::VfPoint& v : *c.vf_curve) {
                samples.push_back({static_cast<double>(v.max_stable_mhz), v.voltage_mv});
            }
            if (auto fit = power_budget::fit_vf_curve(samples)) {
                chip.mcr_curve = QuadraticFunc{fit->a, fit->b, fit->c};
                chip.mcr_rms_error_mhz = fit->rms_error_mhz;
            }
        }
        chain.chips.push_back(std::move(chip));
    }
    return chain;
}

}  // namespace

nlohmann::json ChainHardwareFingerprint::serialize_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["chain_id"] = chain_id;
    out["chip_id"] = chip_id;
    out["chip_count"] = chip_count;
    if (eeprom_serial) out["eeprom_serial"] = *eeprom_serial;
    if (eeprom_fingerprint) out["eeprom_fingerprint"] = *eeprom_fingerprint;
    if (dspic_fw_byte) out["dspic_fw_byte"] = *dspic_fw_byte;
    return out;
}

std::expected<std::string, TunerError> resume_state_to_toml(const AutotunerResumeState& state) {
    std::string bad;
    if (!all_utf8(state, bad)) return serialize_error(fmt::format("`{}` is not valid UTF-8", bad));
    detail::TomlWriter w;
    w.integer("version", state.version);
    w.integer("saved_at_unix_s", state.saved_at_unix_s);
    if (state.chains.empty()) w.empty_array("chains");
    w.table("fingerprint");
    if (state.fingerprint.platform) w.string("platform", *state.fingerprint.platform);
    if (state.fingerprint.chains.empty()) w.empty_array("chains");
    for (const ChainHardwareFingerprint& c : state.fingerprint.chains) {
        w.array_table("fingerprint.chains");
        w.integer("chain_id", c.chain_id);
        w.integer("chip_id", c.chip_id);
        w.integer("chip_count", c.chip_count);
        if (c.eeprom_serial) w.string("eeprom_serial", *c.eeprom_serial);
        if (c.eeprom_fingerprint) w.string("eeprom_fingerprint", *c.eeprom_fingerprint);
        if (c.dspic_fw_byte) w.integer("dspic_fw_byte", *c.dspic_fw_byte);
    }
    for (const LastKnownGoodChainState& c : state.chains) {
        w.array_table("chains");
        w.integer("chain_id", c.chain_id);
        w.integer("chip_count", c.chip_count);
        w.integer("voltage_mv", c.voltage_mv);
        w.floating("avg_freq_mhz", c.avg_freq_mhz);
        w.floating("estimated_power_w", c.estimated_power_w);
        w.floating("estimated_efficiency_jth", c.estimated_efficiency_jth);
        if (c.chips.empty()) w.empty_array("chips");
        for (const LastKnownGoodChipState& chip : c.chips) {
            w.array_table("chains.chips");
            w.integer("chip_index", chip.chip_index);
            w.integer("operating_mhz", chip.operating_mhz);
            w.integer("max_stable_mhz", chip.max_stable_mhz);
            w.integer("voltage_mv", chip.voltage_mv);
            w.string("grade", profile::grade_letter(chip.grade));
            w.floating("error_rate", chip.error_rate);
            if (chip.mcr_rms_error_mhz) w.floating("mcr_rms_error_mhz", *chip.mcr_rms_error_mhz);
            if (chip.mcr_curve) {
                w.table("chains.chips.mcr_curve");
                w.floating("a", chip.mcr_curve->a);
                w.floating("b", chip.mcr_curve->b);
                w.floating("c", chip.mcr_curve->c);
            }
        }
    }
    return w.take();
}

std::expected<AutotunerResumeState, TunerError> resume_state_from_toml(std::string_view text) {
    auto parse_error = [](const std::string& report) {
        return std::unexpected(TunerError::config("state parse error: " + report));
    };
    auto doc = brovand_common::toml::parse(text);
    if (!doc) return parse_error(doc.error().report());
    auto state = d::read<AutotunerResumeState>(d::Context{}, *doc);
    if (!state) {
        const d::ReadError& e = state.error();
        return parse_error(brovand_common::toml::format_report(e.message, e.span, e.path, text));
    }
    return std::move(*state);
}

std::string resume_state_path(std::string_view profile_dir) {
    return (std::filesystem::path(profile_dir) / "state.toml").string();
}

void save_resume_state(const AutoTuner& tuner) {
    if (tuner.profiles.empty()) return;
    AutotunerResumeState state;
    state.fingerprint =
        telemetry::build_hardware_fingerprint(tuner.profiles, tuner.platform, tuner.board_identities);
    for (const auto& [chain_id, p] : tuner.profiles) state.chains.push_back(chain_state(chain_id, p));
    state.saved_at_unix_s = brovand_common::clock::unix_seconds_now(tuner.clock);
    state.version = 1;

    const std::string path = resume_state_path(tuner.profile_path);
    auto fail = [&](const TunerError& error) {
        BROVAND_WARN(TARGET, "Failed to save autotuner resume state", blog::text("error", error.to_string()),
                     blog::text("path", path));
    };
    const std::string parent = detail::parent_dir(path);
    if (!parent.empty()) {
        if (const int err = detail::create_dir_all(tuner.root, parent)) return fail(TunerError::profile_io(err));
    }
    const std::string temp = detail::with_extension(path, "toml.tmp");
    auto text = resume_state_to_toml(state);
    if (!text) return fail(text.error());
    if (const int err = detail::write_file(tuner.root, temp, *text)) return fail(TunerError::profile_io(err));
    // A renamed file whose data never reached the disk can come back empty
    // after a power cut: stop here and keep the previous state instead.
    if (const int err = detail::flush_file(tuner.root, temp)) return fail(TunerError::profile_io(err));
    if (const int err = detail::rename_over(tuner.root, temp, path)) return fail(TunerError::profile_io(err));
}

std::expected<std::optional<AutotunerResumeState>, TunerError> load_resume_state(const fs::Root& root,
                                                                                  std::string_view path) {
    if (!fs::metadata(root, path)) return std::optional<AutotunerResumeState>{};
    std::string content;
    if (const int err = detail::read_file(root, path, content)) return std::unexpected(TunerError::profile_io(err));
    if (!brovand_common::text::is_valid_utf8(content)) {
        return std::unexpected(TunerError::profile_io_text("stream did not contain valid UTF-8"));
    }
    auto state = resume_state_from_toml(content);
    if (!state) return std::unexpected(std::move(state.error()));
    return std::optional<AutotunerResumeState>(std::move(*state));
}

}  // namespace brovand_autotuner::tuner

namespace brovand_autotuner::telemetry {

tuner::AutotunerHardwareFingerprint build_hardware_fingerprint(
    const std::map<std::uint8_t, profile::TuningProfile>& profiles, std::string platform,
    const std::map<std::uint8_t, tuner::BoardIdentity>& board_identities) {
    tuner::AutotunerHardwareFingerprint out;
    out.platform = std::move(platform);
    out.chains.reserve(profiles.size());
    for (const auto& [chain_id, p] : profiles) {
        tuner::ChainHardwareFingerprint c;
        c.chain_id = chain_id;
        c.chip_id = profile::parse_chip_type_id(p.chip_type).value_or(0);
        c.chip_count = p.chip_count;
        if (auto it = board_identities.find(chain_id); it != board_identities.end()) {
            c.eeprom_serial = it->second.eeprom_serial;
            c.eeprom_fingerprint = it->second.eeprom_fingerprint;
            c.dspic_fw_byte = it->second.dspic_fw_byte;
        }
        out.chains.push_back(std::move(c));
    }
    return out;
}

bool fingerprints_match(const tuner::AutotunerResumeState& state, const tuner::AutotunerHardwareFingerprint& current) {
    return state.version == 1 && state.fingerprint == current;
}

}  // namespace brovand_autotuner::telemetry
