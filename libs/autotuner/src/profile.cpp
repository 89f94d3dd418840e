#include <brovand_autotuner/profile.hpp>

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include "file_replace.hpp"

namespace brovand_autotuner::profile {

namespace d = brovand_common::decode;
namespace fs = brovand_common::fs;
namespace json = brovand_common::json;
namespace blog = brovand_common::log;
namespace text = brovand_common::text;

// The record readers, found by the shared decoder through the record types.
d::ReadResult<VfPoint> decode_value(std::type_identity<VfPoint>, const d::Context&, const d::Node&);
d::ReadResult<ChipProfile> decode_value(std::type_identity<ChipProfile>, const d::Context&, const d::Node&);
d::ReadResult<ProfileStats> decode_value(std::type_identity<ProfileStats>, const d::Context&, const d::Node&);
d::ReadResult<TuningProfileSkuFlags> decode_value(std::type_identity<TuningProfileSkuFlags>, const d::Context&,
                                                  const d::Node&);
d::ReadResult<TuningProfile> decode_value(std::type_identity<TuningProfile>, const d::Context&, const d::Node&);

namespace {

constexpr std::string_view TARGET = "brovand_autotuner::profile";

// ---- readers -----------------------------------------------------------------------

// Records of the document are objects; the positional form of the shared
// reader is not part of this format.
template <class T>
d::ReadResult<T> read_object(const d::Context& ctx, const d::Node& node, const d::RecordSpec<T>& spec,
                             std::string_view expected) {
    if (node.kind != d::Kind::Table) return std::unexpected(d::invalid_type(ctx, node, expected));
    return d::detail::read_via_spec(ctx, node, spec);
}

const d::RecordSpec<VfPoint>& vf_point_spec() {
    static const auto spec = d::record<VfPoint>(
        "VfPoint", d::UnknownKeys::Skip,
        {d::field<&VfPoint::voltage_mv>("voltage_mv", d::Need::Required),
         d::field<&VfPoint::max_stable_mhz>("max_stable_mhz", d::Need::Required),
         d::field<&VfPoint::estimated_power_w>("estimated_power_w", d::Need::Required),
         d::field<&VfPoint::estimated_hashrate_ghs>("estimated_hashrate_ghs", d::Need::Required),
         d::field<&VfPoint::efficiency_jth>("efficiency_jth", d::Need::Required)});
    return spec;
}

const d::RecordSpec<ChipProfile>& chip_profile_spec() {
    static const auto spec = d::record<ChipProfile>(
        "ChipProfile", d::UnknownKeys::Skip,
        {d::field<&ChipProfile::chip_index>("chip_index", d::Need::Required),
         d::field<&ChipProfile::max_stable_mhz>("max_stable_mhz", d::Need::Required),
         d::field<&ChipProfile::operating_mhz>("operating_mhz", d::Need::Required),
         d::field<&ChipProfile::grade>("grade", d::Need::Required),
         d::field<&ChipProfile::error_rate>("error_rate", d::Need::Required),
         d::field<&ChipProfile::nonces_counted>("nonces_counted", d::Need::Required),
         d::field<&ChipProfile::vf_curve>("vf_curve"),
         d::field<&ChipProfile::thermal_max_stable_mhz>("thermal_max_stable_mhz")});
    return spec;
}

const d::RecordSpec<ProfileStats>& stats_spec() {
    static const auto spec = d::record<ProfileStats>(
        "ProfileStats", d::UnknownKeys::Skip,
        {d::field<&ProfileStats::avg_freq_mhz>("avg_freq_mhz", d::Need::Required),
         d::field<&ProfileStats::min_freq_mhz>("min_freq_mhz", d::Need::Required),
         d::field<&ProfileStats::max_freq_mhz>("max_freq_mhz", d::Need::Required),
         d::field<&ProfileStats::grade_a>("grade_a", d::Need::Required),
         d::field<&ProfileStats::grade_b>("grade_b", d::Need::Required),
         d::field<&ProfileStats::grade_c>("grade_c", d::Need::Required),
         d::field<&ProfileStats::grade_d>("grade_d", d::Need::Required),
         d::field<&ProfileStats::tuning_duration_s>("tuning_duration_s", d::Need::Required),
         d::field<&ProfileStats::estimated_hashrate_ghs>("estimated_hashrate_ghs"),
         d::field<&ProfileStats::estimated_power_w>("estimated_power_w"),
         d::field<&ProfileStats::estimated_efficiency_jth>("estimated_efficiency_jth")});
    return spec;
}

const d::RecordSpec<TuningProfileSkuFlags>& sku_flags_spec() {
    static const auto spec = d::record<TuningProfileSkuFlags>(
        "TuningProfileSkuFlags", d::UnknownKeys::Skip,
        {d::field<&TuningProfileSkuFlags::voltage_fixed>("voltage_fixed"),
         d::field<&TuningProfileSkuFlags::requires_apw12_plus>("requires_apw12_plus"),
         d::field<&TuningProfileSkuFlags::inverted_curve>("inverted_curve"),
         d::field<&TuningProfileSkuFlags::mix_levels>("mix_levels")});
    return spec;
}

const d::RecordSpec<TuningProfile>& profile_spec() {
    static const auto spec = d::record<TuningProfile>(
        "TuningProfile", d::UnknownKeys::Skip,
        {d::field<&TuningProfile::version>("version", d::Need::Required),
         d::field<&TuningProfile::chip_type>("chip_type", d::Need::Required),
         d::field<&TuningProfile::chain_id>("chain_id", d::Need::Required),
         d::field<&TuningProfile::chip_count>("chip_count", d::Need::Required),
         d::field<&TuningProfile::voltage_mv>("voltage_mv", d::Need::Required),
         d::field<&TuningProfile::tuned_at>("tuned_at", d::Need::Required),
         d::field<&TuningProfile::ambient_temp_c>("ambient_temp_c"),
         d::field<&TuningProfile::optimal_voltage_mv>("optimal_voltage_mv"),
         d::field<&TuningProfile::estimated_power_w>("estimated_power_w"),
         d::field<&TuningProfile::estimated_efficiency_jth>("estimated_efficiency_jth"),
         d::field<&TuningProfile::equilibrium_temp_c>("equilibrium_temp_c"),
         d::field<&TuningProfile::thermal_refinement_duration_s>("thermal_refinement_duration_s"),
         d::field<&TuningProfile::calibrated_c_eff>("calibrated_c_eff"),
         d::field<&TuningProfile::chips>("chips", d::Need::Required),
         d::field<&TuningProfile::stats>("stats", d::Need::Required),
         d::field<&TuningProfile::hashboard_sku>("hashboard_sku"),
         d::field<&TuningProfile::hashboard_sku_flags>("hashboard_sku_flags")});
    return spec;
}

// ---- writer --------------------------------------------------------------------------

void write_vf_point(json::Writer& w, const VfPoint& p) {
    w.begin_object();
    w.member("voltage_mv", p.voltage_mv);
    w.member("max_stable_mhz", p.max_stable_mhz);
    w.member("estimated_power_w", p.estimated_power_w);
    w.member("estimated_hashrate_ghs", p.estimated_hashrate_ghs);
    w.member("efficiency_jth", p.efficiency_jth);
    w.end_object();
}

void write_chip(json::Writer& w, const ChipProfile& c) {
    w.begin_object();
    w.member("chip_index", c.chip_index);
    w.member("max_stable_mhz", c.max_stable_mhz);
    w.member("operating_mhz", c.operating_mhz);
    w.member("grade", grade_letter(c.grade));
    w.member("error_rate", c.error_rate);
    w.member("nonces_counted", c.nonces_counted);
    if (c.vf_curve) {
        w.key("vf_curve").begin_array();
        for (const VfPoint& p : *c.vf_curve) write_vf_point(w, p);
        w.end_array();
    }
    if (c.thermal_max_stable_mhz) w.member("thermal_max_stable_mhz", *c.thermal_max_stable_mhz);
    w.end_object();
}

void write_stats(json::Writer& w, const ProfileStats& s) {
    w.begin_object();
    w.member("avg_freq_mhz", s.avg_freq_mhz);
    w.member("min_freq_mhz", s.min_freq_mhz);
    w.member("max_freq_mhz", s.max_freq_mhz);
    w.member("grade_a", s.grade_a);
    w.member("grade_b", s.grade_b);
    w.member("grade_c", s.grade_c);
    w.member("grade_d", s.grade_d);
    w.member("tuning_duration_s", s.tuning_duration_s);
    w.member("estimated_hashrate_ghs", s.estimated_hashrate_ghs);
    w.member("estimated_power_w", s.estimated_power_w);
    w.member("estimated_efficiency_jth", s.estimated_efficiency_jth);
    w.end_object();
}

// ---- save checks -------------------------------------------------------------------

// The first float that readers require but the writer would turn into null.
std::optional<std::string> non_finite_field(const TuningProfile& p) {
    auto bad = [](double v) { return !std::isfinite(v); };
    auto named = [](std::string_view field, double v) {
        return fmt::format("`{}` is not a finite number ({})", field, text::display_f64(v));
    };
    if (bad(p.estimated_power_w)) return named("estimated_power_w", p.estimated_power_w);
    if (bad(p.estimated_efficiency_jth)) return named("estimated_efficiency_jth", p.estimated_efficiency_jth);
    for (std::size_t i = 0; i < p.chips.size(); ++i) {
        const ChipProfile& c = p.chips[i];
        if (bad(c.error_rate)) return named(fmt::format("chips[{}].error_rate", i), c.error_rate);
        if (!c.vf_curve) continue;
        for (std::size_t j = 0; j < c.vf_curve->size(); ++j) {
            const VfPoint& v = (*c.vf_curve)[j];
            const std::pair<std::string_view, double> floats[] = {
                {"estimated_power_w", v.estimated_power_w},
                {"estimated_hashrate_ghs", v.estimated_hashrate_ghs},
                {"efficiency_jth", v.efficiency_jth}};
            for (const auto& [name, value] : floats) {
                if (bad(value)) return named(fmt::format("chips[{}].vf_curve[{}].{}", i, j, name), value);
            }
        }
    }
    const ProfileStats& s = p.stats;
    const std::pair<std::string_view, double> stats[] = {
        {"stats.avg_freq_mhz", s.avg_freq_mhz},
        {"stats.tuning_duration_s", s.tuning_duration_s},
        {"stats.estimated_hashrate_ghs", s.estimated_hashrate_ghs},
        {"stats.estimated_power_w", s.estimated_power_w},
        {"stats.estimated_efficiency_jth", s.estimated_efficiency_jth}};
    for (const auto& [name, value] : stats) {
        if (bad(value)) return named(name, value);
    }
    return std::nullopt;
}

// ---- store ---------------------------------------------------------------------------

std::string chain_path(std::string_view dir, std::uint8_t chain_id, std::string_view suffix) {
    return fmt::format("{}/autotune-chain{}{}", dir, chain_id, suffix);
}

enum class FileKind { Profile, Backup };

std::expected<void, TunerError> save_file(const fs::Root& root, const TuningProfile& profile, std::string_view dir,
                                          FileKind kind) {
    const bool backup = kind == FileKind::Backup;
    const std::string path = backup ? backup_file_path(dir, profile.chain_id) : profile_file_path(dir, profile.chain_id);
    const std::string temp = path + ".tmp";

    if (const int err = detail::create_dir_all(root, dir)) {
        const std::string error = brovand_common::os_error_text(err);
        if (backup) {
            BROVAND_WARN(TARGET, "Failed to create backup directory", blog::text("error", error),
                         blog::text("dir", dir));
        } else {
            BROVAND_WARN(TARGET, "Failed to create profile directory", blog::text("error", error),
                         blog::text("dir", dir));
        }
    }

    // Nothing a reader would refuse is written: such a file would only turn
    // a saved result into a re-tune on the next start.
    if (auto fault = non_finite_field(profile)) return std::unexpected(TunerError::profile_parse(std::move(*fault)));
    auto doc = profile_to_json(profile);
    if (!doc) return std::unexpected(TunerError::profile_parse(std::move(doc.error())));

    if (const int err = detail::write_file(root, temp, *doc, detail::FileAccess::Owner)) {
        return std::unexpected(TunerError::profile_io(err));
    }
    if (const int err = detail::flush_file(root, temp)) return std::unexpected(TunerError::profile_io(err));
    if (const int err = detail::rename_over(root, temp, path)) return std::unexpected(TunerError::profile_io(err));

    if (backup) {
        BROVAND_INFO(TARGET, "Profile backup saved before optimization", blog::field("chain_id", profile.chain_id),
                     blog::text("path", path));
    } else {
        const std::string avg = text::fixed_f64(profile.stats.avg_freq_mhz, 0);
        const ProfileStats& s = profile.stats;
        BROVAND_INFO(TARGET, "Tuning profile saved — {} chips, avg {} MHz ({} A / {} B / {} C / {} D)",
                     profile.chip_count, avg, s.grade_a, s.grade_b, s.grade_c, s.grade_d,
                     blog::field("chain_id", profile.chain_id), blog::text("path", path),
                     blog::field("chips", profile.chip_count), blog::text("avg_freq", avg));
    }
    return {};
}

// A generic JSON value keeps the last of repeated keys; the typed reading
// after the upgrade must see the document the same way.
void keep_last_of_repeated_keys(d::Node& node) {
    if (node.kind == d::Kind::Array) {
        for (d::Node& item : node.items) keep_last_of_repeated_keys(item);
        return;
    }
    if (node.kind != d::Kind::Table) return;
    std::vector<d::Entry> kept;
    kept.reserve(node.entries.size());
    for (d::Entry& e : node.entries) {
        keep_last_of_repeated_keys(e.value);
        bool replaced = false;
        for (d::Entry& k : kept) {
            if (k.key == e.key) {
                k.value = std::move(e.value);
                replaced = true;
                break;
            }
        }
        if (!replaced) kept.push_back(std::move(e));
    }
    node.entries = std::move(kept);
}

d::Entry* find_entry(d::Node& table, std::string_view key) {
    for (d::Entry& e : table.entries) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

// A non-negative integer "version" gives its low 32 bits; anything else
// (missing, negative, fractional, a string, no object at all) is version 1.
std::uint32_t document_version(d::Node& root) {
    if (root.kind != d::Kind::Table) return 1;
    const d::Entry* e = find_entry(root, "version");
    if (e == nullptr || e->value.kind != d::Kind::Integer) return 1;
    if (e->value.integer_is_u64) return static_cast<std::uint32_t>(e->value.u64);
    if (e->value.integer < 0) return 1;
    return static_cast<std::uint32_t>(e->value.integer);
}

d::Node integer_node(std::int64_t v) {
    d::Node n;
    n.kind = d::Kind::Integer;
    n.integer = v;
    return n;
}

void set_member(d::Node& table, std::string_view key, d::Node value) {
    if (d::Entry* e = find_entry(table, key)) {
        e->value = std::move(value);
        return;
    }
    d::Entry e;
    e.key = std::string(key);
    e.value = std::move(value);
    table.entries.push_back(std::move(e));
}

}  // namespace

// ---- public ----------------------------------------------------------------------------

std::string_view grade_letter(ChipGrade grade) noexcept {
    switch (grade) {
        case ChipGrade::A: return "A";
        case ChipGrade::B: return "B";
        case ChipGrade::C: return "C";
        case ChipGrade::D: return "D";
    }
    return "D";
}

const d::PlainEnumSpec<ChipGrade>& decode_spec(std::type_identity<ChipGrade>) {
    static const d::PlainEnumSpec<ChipGrade> spec{
        {"A", ChipGrade::A}, {"B", ChipGrade::B}, {"C", ChipGrade::C}, {"D", ChipGrade::D}};
    return spec;
}

d::ReadResult<VfPoint> decode_value(std::type_identity<VfPoint>, const d::Context& ctx, const d::Node& node) {
    return read_object(ctx, node, vf_point_spec(), "struct VfPoint");
}
d::ReadResult<ChipProfile> decode_value(std::type_identity<ChipProfile>, const d::Context& ctx, const d::Node& node) {
    return read_object(ctx, node, chip_profile_spec(), "struct ChipProfile");
}
d::ReadResult<ProfileStats> decode_value(std::type_identity<ProfileStats>, const d::Context& ctx,
                                         const d::Node& node) {
    return read_object(ctx, node, stats_spec(), "struct ProfileStats");
}
d::ReadResult<TuningProfileSkuFlags> decode_value(std::type_identity<TuningProfileSkuFlags>, const d::Context& ctx,
                                                  const d::Node& node) {
    return read_object(ctx, node, sku_flags_spec(), "struct TuningProfileSkuFlags");
}
d::ReadResult<TuningProfile> decode_value(std::type_identity<TuningProfile>, const d::Context& ctx,
                                          const d::Node& node) {
    return read_object(ctx, node, profile_spec(), "struct TuningProfile");
}

std::expected<std::string, std::string> profile_to_json(const TuningProfile& p) {
    // A JSON document is UTF-8 text; bytes that are not would make the file
    // unreadable for every reader.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"chip_type", &p.chip_type},
        {"tuned_at", &p.tuned_at},
        {"hashboard_sku", p.hashboard_sku ? &*p.hashboard_sku : nullptr}};
    for (const auto& [name, value] : texts) {
        if (value != nullptr && !text::is_valid_utf8(*value)) {
            return std::unexpected(fmt::format("`{}` is not valid UTF-8", name));
        }
    }

    std::string out;
    out.reserve(512 + p.chips.size() * 200);
    json::Writer w(out, json::Options{.pretty = true, .exponent_plus = true});
    w.begin_object();
    w.member("version", p.version);
    w.member("chip_type", p.chip_type);
    w.member("chain_id", p.chain_id);
    w.member("chip_count", p.chip_count);
    w.member("voltage_mv", p.voltage_mv);
    w.member("tuned_at", p.tuned_at);
    w.member("ambient_temp_c", p.ambient_temp_c);
    w.member("optimal_voltage_mv", p.optimal_voltage_mv);
    w.member("estimated_power_w", p.estimated_power_w);
    w.member("estimated_efficiency_jth", p.estimated_efficiency_jth);
    if (p.equilibrium_temp_c) w.member("equilibrium_temp_c", *p.equilibrium_temp_c);
    if (p.thermal_refinement_duration_s) w.member("thermal_refinement_duration_s", *p.thermal_refinement_duration_s);
    if (p.calibrated_c_eff) w.member("calibrated_c_eff", *p.calibrated_c_eff);
    w.key("chips").begin_array();
    for (const ChipProfile& c : p.chips) write_chip(w, c);
    w.end_array();
    w.key("stats");
    write_stats(w, p.stats);
    if (p.hashboard_sku) w.member("hashboard_sku", *p.hashboard_sku);
    if (p.hashboard_sku_flags) {
        const TuningProfileSkuFlags& f = *p.hashboard_sku_flags;
        w.key("hashboard_sku_flags").begin_object();
        w.member("voltage_fixed", f.voltage_fixed);
        w.member("requires_apw12_plus", f.requires_apw12_plus);
        w.member("inverted_curve", f.inverted_curve);
        w.member("mix_levels", f.mix_levels);
        w.end_object();
    }
    w.end_object();
    return out;
}

std::expected<TuningProfile, json::ReadError> profile_from_json(std::string_view text_in) {
    return json::from_str<TuningProfile>(text_in);
}

std::optional<std::uint16_t> parse_chip_type_id(std::string_view chip_type) noexcept {
    if (chip_type.size() < 2 || chip_type.substr(0, 2) != "BM") return std::nullopt;
    std::string_view rest = chip_type.substr(2);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    const auto value = brovand_common::parse_hex_digits(rest, 0xFFFF);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::string profile_file_path(std::string_view dir, std::uint8_t chain_id) {
    return chain_path(dir, chain_id, ".json");
}

std::string backup_file_path(std::string_view dir, std::uint8_t chain_id) {
    return chain_path(dir, chain_id, ".backup.json");
}

std::expected<void, TunerError> save_profile(const fs::Root& root, const TuningProfile& profile,
                                             std::string_view dir) {
    return save_file(root, profile, dir, FileKind::Profile);
}

std::expected<void, TunerError> save_backup_profile(const fs::Root& root, const TuningProfile& profile,
                                                    std::string_view dir) {
    return save_file(root, profile, dir, FileKind::Backup);
}

std::optional<TuningProfile> load_profile(const fs::Root& root, std::string_view dir, std::uint8_t chain_id) {
    const std::string path = profile_file_path(dir, chain_id);
    auto content = fs::read_to_string(root, path);
    if (!content) return std::nullopt;

    auto tree = json::parse_tree(*content);
    if (!tree) {
        BROVAND_WARN(TARGET, "Failed to parse saved profile JSON — will re-tune from scratch",
                     blog::field("chain_id", chain_id), blog::text("error", tree.error().text()),
                     blog::text("path", path));
        return std::nullopt;
    }
    d::Node& doc = *tree;
    keep_last_of_repeated_keys(doc);

    const std::uint32_t version = document_version(doc);
    if (version < CURRENT_PROFILE_VERSION) {
        BROVAND_INFO(TARGET, "Migrating profile from V{} to V{}", version, CURRENT_PROFILE_VERSION,
                     blog::field("chain_id", chain_id), blog::field("old_version", version),
                     blog::field("new_version", CURRENT_PROFILE_VERSION));
        if (doc.kind == d::Kind::Table) {
            set_member(doc, "version", integer_node(CURRENT_PROFILE_VERSION));
            if (find_entry(doc, "calibrated_c_eff") == nullptr) set_member(doc, "calibrated_c_eff", d::Node{});
        }
    }

    const d::Context ctx{d::Format::JsonValue, {}, false};
    auto profile = d::read<TuningProfile>(ctx, doc);
    if (!profile) {
        const std::string error = json::from_decode_error(std::move(profile.error()), {}).text();
        BROVAND_WARN(TARGET, "Failed to deserialize profile after migration — will re-tune from scratch",
                     blog::field("chain_id", chain_id), blog::text("error", error), blog::text("path", path));
        return std::nullopt;
    }
    if (profile->chip_count != profile->chips.size()) {
        BROVAND_WARN(TARGET, "Profile chip count mismatch — will re-tune from scratch",
                     blog::field("chain_id", chain_id), blog::field("expected", profile->chip_count),
                     blog::field("actual", profile->chips.size()));
        return std::nullopt;
    }
    BROVAND_INFO(TARGET, "Loaded saved tuning profile (V{})", profile->version, blog::field("chain_id", chain_id),
                 blog::text("path", path), blog::field("version", profile->version));
    return std::move(*profile);
}

std::optional<TuningProfile> load_backup_profile(const fs::Root& root, std::string_view dir,
                                                 std::uint8_t chain_id) {
    auto content = fs::read_to_string(root, backup_file_path(dir, chain_id));
    if (!content) return std::nullopt;
    auto profile = profile_from_json(*content);
    if (!profile) {
        BROVAND_WARN(TARGET, "Failed to parse backup profile", blog::field("chain_id", chain_id),
                     blog::text("error", profile.error().text()));
        return std::nullopt;
    }
    if (profile->chip_count != profile->chips.size()) {
        BROVAND_WARN(TARGET, "Backup profile chip count mismatch", blog::field("chain_id", chain_id));
        return std::nullopt;
    }
    BROVAND_INFO(TARGET, "Loaded backup profile", blog::field("chain_id", chain_id));
    return std::move(*profile);
}

bool is_compatible(const TuningProfile& profile, std::string_view chip_type, std::uint8_t chip_count) {
    if (profile.chip_type != chip_type) {
        BROVAND_INFO(TARGET, "Profile chip type mismatch", blog::text("expected", chip_type),
                     blog::text("saved", profile.chip_type));
        return false;
    }
    if (profile.chip_count != chip_count) {
        BROVAND_INFO(TARGET, "Profile chip count mismatch", blog::field("expected", chip_count),
                     blog::field("saved", profile.chip_count));
        return false;
    }
    if (profile.version > CURRENT_PROFILE_VERSION) {
        BROVAND_INFO(TARGET, "Profile version {} is newer than supported version {} — re-tuning", profile.version,
                     CURRENT_PROFILE_VERSION, blog::field("version", profile.version),
                     blog::field("current", CURRENT_PROFILE_VERSION));
        return false;
    }
    return true;
}

bool matches_hardware(const TuningProfile& profile, std::uint8_t chain_id, std::uint16_t chip_id,
                      std::uint8_t chip_count) {
    const std::optional<std::uint16_t> saved_id = parse_chip_type_id(profile.chip_type);
    if (!saved_id) {
        BROVAND_INFO(TARGET, "Profile chip type could not be parsed into chip id",
                     blog::text("saved", profile.chip_type));
        return false;
    }
    if (*saved_id != chip_id) {
        BROVAND_INFO(TARGET, "Profile chip id mismatch", blog::text("expected", fmt::format("0x{:04X}", chip_id)),
                     blog::text("saved", fmt::format("0x{:04X}", *saved_id)));
        return false;
    }
    if (profile.chain_id != chain_id) {
        BROVAND_INFO(TARGET, "Profile chain id mismatch", blog::field("expected", chain_id),
                     blog::field("saved", profile.chain_id));
        return false;
    }
    return is_compatible(profile, profile.chip_type, chip_count);
}

}  // namespace brovand_autotuner::profile
