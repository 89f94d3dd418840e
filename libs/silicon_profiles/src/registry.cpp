#include <brovand_silicon_profiles/registry.hpp>
#include <brovand_silicon_profiles/registry_decode.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/text.hpp>

#include <array>
#include <utility>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace brovand_silicon_profiles::registry {

namespace decode = brovand_common::decode;
namespace json = brovand_common::json;
namespace fs = brovand_common::fs;

namespace {

struct ModelRow {
    std::string_view key;
    std::string_view name;
};
constexpr std::array<ModelRow, 10> MODELS{{
    {"antminer_s9", "AntminerS9"},
    {"antminer_s17", "AntminerS17"},
    {"antminer_s19", "AntminerS19"},
    {"antminer_s19j_pro_a", "AntminerS19jProA"},
    {"antminer_s19j_pro_plus", "AntminerS19jProPlus"},
    {"antminer_s19k_pro", "AntminerS19kPro"},
    {"antminer_s21", "AntminerS21"},
    {"antminer_s21_pro", "AntminerS21Pro"},
    {"antminer_l3_plus", "AntminerL3Plus"},
    {"antminer_l7", "AntminerL7"},
}};

struct VoltRange {
    double lo;
    double hi;
};
// Chips on the newer boards report either the per-chip rail or the
// hash-board rail, so both ranges are accepted.
constexpr std::array<VoltRange, 2> DUAL{{{0.5, 2.0}, {7.5, 15.0}}};
struct ChipRow {
    std::string_view key;
    std::string_view name;
    std::array<VoltRange, 2> ranges;
    std::size_t range_count;
};
constexpr std::array<ChipRow, 11> CHIPS{{
    {"bm1387", "Bm1387", {{{7.5, 10.0}, {}}}, 1},
    {"bm1397", "Bm1397", DUAL, 2},
    {"bm1398", "Bm1398", DUAL, 2},
    {"bm1362", "Bm1362", DUAL, 2},
    {"bm1366", "Bm1366", DUAL, 2},
    {"bm1368", "Bm1368", DUAL, 2},
    {"bm1370", "Bm1370", DUAL, 2},
    {"bm1485", "Bm1485", {{{7.5, 13.5}, {}}}, 1},
    {"bm1489", "Bm1489", {{{7.5, 13.5}, {}}}, 1},
    {"bm1360", "Bm1360", DUAL, 2},
    {"bm1491", "Bm1491", DUAL, 2},
}};

struct ClassRow {
    std::string_view key;
    int rank;
};
constexpr std::array<ClassRow, 5> CLASSES{{
    {"live_confirmed", 5},
    {"reconstructed", 2},
    {"operator_confirmed", 4},
    {"vendor_extracted", 3},
    {"datasheet", 1},
}};

constexpr std::uint32_t FREQ_MIN = 100;
constexpr std::uint32_t FREQ_MAX = 1000;

template <class Table, class E>
std::optional<E> index_of(const Table& table, std::string_view key) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].key == key) return static_cast<E>(i);
    }
    return std::nullopt;
}

// The reader of an enum whose values are the rows of `table` in order, each
// named by its row's key.
template <class E, class Table, std::size_t... I>
decode::PlainEnumSpec<E> keyed_spec(const Table& table, std::index_sequence<I...>) {
    return decode::PlainEnumSpec<E>({{table[I].key, static_cast<E>(I)}...});
}

// `dir` + "/" + `name` as the operators see paths; an empty directory gives
// the name alone, as a relative path would.
std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

std::string_view miner_model_key(MinerModel m) {
    const auto i = static_cast<std::size_t>(m);
    return i < MODELS.size() ? MODELS[i].key : "unknown";
}
std::string_view miner_model_name(MinerModel m) {
    const auto i = static_cast<std::size_t>(m);
    return i < MODELS.size() ? MODELS[i].name : "unknown";
}
std::string_view chip_key(ProfileChip c) {
    const auto i = static_cast<std::size_t>(c);
    return i < CHIPS.size() ? CHIPS[i].key : "unknown";
}
std::string_view chip_name(ProfileChip c) {
    const auto i = static_cast<std::size_t>(c);
    return i < CHIPS.size() ? CHIPS[i].name : "unknown";
}
std::string_view source_class_key(SourceClass s) {
    const auto i = static_cast<std::size_t>(s);
    return i < CLASSES.size() ? CLASSES[i].key : "unknown";
}
int source_class_rank(SourceClass s) {
    const auto i = static_cast<std::size_t>(s);
    return i < CLASSES.size() ? CLASSES[i].rank : 0;
}
std::optional<ProfileChip> chip_from_key(std::string_view key) { return index_of<decltype(CHIPS), ProfileChip>(CHIPS, key); }
std::optional<MinerModel> miner_model_from_key(std::string_view key) {
    return index_of<decltype(MODELS), MinerModel>(MODELS, key);
}
std::optional<SourceClass> source_class_from_key(std::string_view key) {
    return index_of<decltype(CLASSES), SourceClass>(CLASSES, key);
}

// ---- reader ----------------------------------------------------------------

const decode::PlainEnumSpec<MinerModel>& decode_spec(std::type_identity<MinerModel>) {
    static const auto spec = keyed_spec<MinerModel>(MODELS, std::make_index_sequence<MODELS.size()>{});
    return spec;
}

const decode::PlainEnumSpec<ProfileChip>& decode_spec(std::type_identity<ProfileChip>) {
    static const auto spec = keyed_spec<ProfileChip>(CHIPS, std::make_index_sequence<CHIPS.size()>{});
    return spec;
}

const decode::PlainEnumSpec<SourceClass>& decode_spec(std::type_identity<SourceClass>) {
    static const auto spec = keyed_spec<SourceClass>(CLASSES, std::make_index_sequence<CLASSES.size()>{});
    return spec;
}

const decode::RecordSpec<ProfileSourceMetadata>& decode_spec(std::type_identity<ProfileSourceMetadata>) {
    using R = ProfileSourceMetadata;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "ProfileSourceMetadata", decode::UnknownKeys::Skip,
        {decode::field<&R::vendor>("vendor", decode::Need::Required),
         decode::field<&R::firmware_version>("firmware_version", decode::Need::Required),
         decode::field<&R::extracted_from_sha256>("extracted_from_sha256", decode::Need::Required),
         decode::field<&R::extraction_date>("extraction_date", decode::Need::Required),
         decode::field<&R::extracted_by>("extracted_by")});
    return spec;
}

const decode::RecordSpec<Profile>& decode_spec(std::type_identity<Profile>) {
    using R = Profile;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "Profile", decode::UnknownKeys::Skip,
        {decode::field<&R::step>("step", decode::Need::Required),
         decode::field<&R::freq_mhz>("freq_mhz", decode::Need::Required),
         decode::field<&R::voltage_v>("voltage_v", decode::Need::Required),
         decode::field<&R::wall_watts>("wall_watts"), decode::field<&R::hashrate_ths>("hashrate_ths"),
         decode::field<&R::source>("source", decode::Need::Required)});
    return spec;
}

const decode::RecordSpec<ProfileMetadata>& decode_spec(std::type_identity<ProfileMetadata>) {
    using R = ProfileMetadata;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "ProfileMetadata", decode::UnknownKeys::Skip,
        {decode::field<&R::vnish_hotelfee_devfee_present>("vnish_hotelfee_devfee_present"),
         decode::field<&R::secure_boot_set_seen>("secure_boot_set_seen"),
         decode::field<&R::hashcore_root_hash_seen>("hashcore_root_hash_seen"),
         decode::field<&R::atlas_ssh_key_present>("atlas_ssh_key_present"), decode::field<&R::notes>("notes")});
    return spec;
}

const decode::RecordSpec<ProfileBundle>& decode_spec(std::type_identity<ProfileBundle>) {
    using R = ProfileBundle;
    static const decode::RecordSpec<R> spec = decode::record<R>(
        "ProfileBundle", decode::UnknownKeys::Skip,
        {decode::field<&R::schema_version>("schema_version", decode::Need::Required),
         decode::field<&R::miner_model>("miner_model", decode::Need::Required),
         decode::field<&R::hashboard>("hashboard", decode::Need::Required),
         decode::field<&R::chip>("chip", decode::Need::Required),
         decode::field<&R::source>("source", decode::Need::Required),
         decode::field<&R::source_class>("source_class", decode::Need::Required),
         decode::field<&R::presets>("presets", decode::Need::Required), decode::field<&R::metadata>("metadata")});
    return spec;
}

std::expected<ProfileBundle, std::string> parse_bundle_json(std::string_view text) {
    auto bundle = json::from_str<ProfileBundle>(text);
    if (!bundle) return std::unexpected(bundle.error().text());
    return std::move(*bundle);
}

// ---- writers -------------------------------------------------------------------

namespace {

void write_bundle(json::Writer& w, const ProfileBundle& b) {
    w.begin_object();
    w.member("schema_version", b.schema_version);
    w.member("miner_model", miner_model_key(b.miner_model));
    w.member("hashboard", b.hashboard);
    w.member("chip", chip_key(b.chip));
    w.key("source").begin_object();
    w.member("vendor", b.source.vendor);
    w.member("firmware_version", b.source.firmware_version);
    w.member("extracted_from_sha256", b.source.extracted_from_sha256);
    w.member("extraction_date", b.source.extraction_date);
    w.member("extracted_by", b.source.extracted_by);
    w.end_object();
    w.member("source_class", source_class_key(b.source_class));
    w.key("presets").begin_array();
    for (const Profile& p : b.presets) {
        w.begin_object();
        w.member("step", p.step);
        w.member("freq_mhz", p.freq_mhz);
        w.member("voltage_v", p.voltage_v);
        w.member("wall_watts", p.wall_watts);
        w.member("hashrate_ths", p.hashrate_ths);
        w.member("source", source_class_key(p.source));
        w.end_object();
    }
    w.end_array();
    w.key("metadata").begin_object();
    w.member("vnish_hotelfee_devfee_present", b.metadata.vnish_hotelfee_devfee_present);
    w.member("secure_boot_set_seen", b.metadata.secure_boot_set_seen);
    w.member("hashcore_root_hash_seen", b.metadata.hashcore_root_hash_seen);
    w.member("atlas_ssh_key_present", b.metadata.atlas_ssh_key_present);
    w.member("notes", b.metadata.notes);
    w.end_object();
    w.end_object();
}

std::string write_with(const ProfileBundle& bundle, bool pretty) {
    std::string out;
    json::Writer w(out, json::Options{.pretty = pretty});
    write_bundle(w, bundle);
    return out;
}

}  // namespace

std::string to_pretty_json(const ProfileBundle& bundle) { return write_with(bundle, true); }
std::string to_compact_json(const ProfileBundle& bundle) { return write_with(bundle, false); }

// ---- validation ----------------------------------------------------------------

std::expected<void, std::string> validate_bundle(const ProfileBundle& bundle) {
    if (bundle.schema_version != 1) {
        return std::unexpected(fmt::format("schema_version must be 1, got {}", bundle.schema_version));
    }
    if (bundle.presets.empty()) {
        return std::unexpected(std::string("bundle has no presets (must contain at least one profile row)"));
    }
    const auto chip_index = static_cast<std::size_t>(bundle.chip);
    if (chip_index >= CHIPS.size()) return std::unexpected(std::string("unknown chip"));
    const ChipRow& chip = CHIPS[chip_index];
    for (const Profile& row : bundle.presets) {
        const double v = row.voltage_v;
        bool in_range = false;
        for (std::size_t i = 0; i < chip.range_count; ++i) {
            if (v >= chip.ranges[i].lo && v <= chip.ranges[i].hi) in_range = true;
        }
        if (!in_range) {
            std::string ranges;
            for (std::size_t i = 0; i < chip.range_count; ++i) {
                if (i > 0) ranges += " or ";
                ranges += fmt::format("[{}, {}]", brovand_common::text::fixed_f64(chip.ranges[i].lo, 2),
                                      brovand_common::text::fixed_f64(chip.ranges[i].hi, 2));
            }
            return std::unexpected(fmt::format("voltage_v {} out of range {} for chip {}",
                                               brovand_common::text::fixed_f32(row.voltage_v, 3), ranges,
                                               chip.name));
        }
        if (row.freq_mhz < FREQ_MIN || row.freq_mhz > FREQ_MAX) {
            return std::unexpected(
                fmt::format("freq_mhz {} out of range [{}, {}]", row.freq_mhz, FREQ_MIN, FREQ_MAX));
        }
    }
    for (std::size_t i = 0; i < bundle.presets.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (bundle.presets[j].step == bundle.presets[i].step) {
                return std::unexpected(fmt::format("duplicate step {} in presets", bundle.presets[i].step));
            }
        }
    }
    if (bundle.metadata.secure_boot_set_seen) {
        return std::unexpected(std::string(
            "SECURE_BOOT_SET-tainted firmware (eFuse-burning blob); refused per "
            "feedback_secure_boot_set_blocklist (no override available)"));
    }
    if (bundle.metadata.hashcore_root_hash_seen) {
        return std::unexpected(std::string(
            "Hashcore SHA-512 universal root hash present; refused per "
            "feedback_hashcore_universal_root_hash_blocklist (no override available)"));
    }
    return {};
}

std::string bundle_profile_id(const ProfileBundle& bundle) {
    return fmt::format("{}__{}__{}__{}", miner_model_key(bundle.miner_model), bundle.hashboard,
                       chip_key(bundle.chip), source_class_key(bundle.source_class));
}

// ---- registry ----------------------------------------------------------------------

std::size_t ProfileKeyHash::operator()(const ProfileKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.hashboard);
    h ^= (static_cast<std::size_t>(key.model) << 8U | static_cast<std::size_t>(key.chip)) + 0x9e3779b97f4a7c15ULL +
         (h << 6U) + (h >> 2U);
    return h;
}

std::size_t ProfileRegistry::ActiveKeyHash::operator()(const ActiveKey& key) const noexcept {
    return std::hash<std::string>{}(key.hashboard) ^ (static_cast<std::size_t>(key.model) * 0x9e3779b97f4a7c15ULL);
}

std::string RegistryError::text() const {
    switch (kind) {
        case Kind::Io: return fmt::format("io error reading {}: {}", path, detail);
        case Kind::MalformedJson: return fmt::format("malformed JSON in {}: {}", path, detail);
        case Kind::SchemaMismatch:
            return fmt::format("schema version mismatch in {}: got {}, expected {}", path, got, expected);
        case Kind::Validation: return fmt::format("validation error in {}: {}", path, detail);
    }
    return {};
}

namespace {

struct MTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    auto operator<=>(const MTime&) const = default;
};

bool has_json_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "json";
}

enum class EntryType : std::uint8_t { Missing, File, Directory, Other };

EntryType entry_type(const std::string& real) {
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return EntryType::Missing;
    if (S_ISREG(st.st_mode)) return EntryType::File;
    if (S_ISDIR(st.st_mode)) return EntryType::Directory;
    return EntryType::Other;
}

std::optional<MTime> mtime_of(const fs::Root& root, const std::string& logical) {
    struct stat st {};
    if (::stat(root.resolve(logical).c_str(), &st) != 0) return std::nullopt;
    return MTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Entry names of a directory in listing order, or the errno of the failed
// listing.
std::expected<std::vector<std::string>, int> list_names(const std::string& real) {
    DIR* d = ::opendir(real.c_str());
    if (d == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(err);
    return names;
}

// Reads a bundle file as UTF-8 text. The type is checked on the open
// descriptor, and the open never waits, so a FIFO or a device that took a
// bundle's name cannot stall or feed the load.
std::expected<std::string, std::string> read_regular_text(const fs::Root& root, const std::string& logical) {
    const std::string real = root.resolve(logical).string();
    fs::Fd fd(fs::open_fd(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) return std::unexpected(brovand_common::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(brovand_common::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string out;
    if (const int err = fs::read_all(fd.get(), out)) return std::unexpected(brovand_common::os_error_text(err));
    if (!brovand_common::text::is_valid_utf8(out)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return out;
}

std::vector<std::string> collect_candidates(const fs::Root& root, std::string_view dir,
                                            const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        const std::string logical = join_path(dir, name);
        const std::string real = root.resolve(logical).string();
        switch (entry_type(real)) {
            case EntryType::Directory: {
                auto inner = list_names(real);
                if (!inner) break;  // an unreadable subdirectory costs only itself
                for (const std::string& child : *inner) {
                    const std::string child_logical = join_path(logical, child);
                    if (has_json_extension(child) &&
                        entry_type(root.resolve(child_logical).string()) == EntryType::File) {
                        out.push_back(child_logical);
                    }
                }
                break;
            }
            case EntryType::File:
                if (has_json_extension(name)) out.push_back(logical);
                break;
            case EntryType::Missing:
            case EntryType::Other: break;
        }
    }
    return out;
}

}  // namespace

std::expected<LoadedDir, RegistryError> ProfileRegistry::load_dir(const fs::Root& root, std::string_view dir) {
    LoadedDir out;
    const std::string real = root.resolve(dir).string();
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return out;
    auto names = list_names(real);
    if (!names) {
        return std::unexpected(
            RegistryError{RegistryError::Kind::Io, std::string(dir), brovand_common::os_error_text(names.error())});
    }

    for (const std::string& path : collect_candidates(root, dir, *names)) {
        auto refuse = [&](RegistryError err) {
            out.report.errors.push_back(std::move(err));
            ++out.report.skipped;
        };
        auto text = read_regular_text(root, path);
        if (!text) {
            refuse({RegistryError::Kind::Io, path, std::move(text.error())});
            continue;
        }
        auto bundle = parse_bundle_json(*text);
        if (!bundle) {
            refuse({RegistryError::Kind::MalformedJson, path, std::move(bundle.error())});
            continue;
        }
        if (bundle->schema_version != 1) {
            refuse({RegistryError::Kind::SchemaMismatch, path, {}, bundle->schema_version, 1});
            continue;
        }
        if (auto valid = validate_bundle(*bundle); !valid) {
            refuse({RegistryError::Kind::Validation, path, std::move(valid.error())});
            continue;
        }
        ++out.report.loaded;

        ProfileKey key{bundle->hashboard, bundle->miner_model, bundle->chip};
        auto stored = out.bundles.find(key);
        if (stored == out.bundles.end()) {
            out.paths.emplace(key, path);
            out.bundles.emplace(std::move(key), std::move(*bundle));
            continue;
        }
        const int old_rank = source_class_rank(stored->second.source_class);
        const int new_rank = source_class_rank(bundle->source_class);
        bool replace = new_rank > old_rank;
        if (new_rank == old_rank) {
            const std::optional<MTime> old_time = mtime_of(root, out.paths.at(key));
            const std::optional<MTime> new_time = mtime_of(root, path);
            replace = new_time.has_value() && (!old_time.has_value() || *new_time > *old_time);
        }
        if (replace) {
            stored->second = std::move(*bundle);
            out.paths[key] = path;
        }
    }
    return out;
}

std::expected<LoadReport, RegistryError> ProfileRegistry::load(const fs::Root& root, std::string_view dir) {
    auto loaded = load_dir(root, dir);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    m_bundles = std::move(loaded->bundles);
    m_paths = std::move(loaded->paths);
    std::erase_if(m_active, [&](const auto& entry) { return !has_board(entry.first.model, entry.first.hashboard); });
    return std::move(loaded->report);
}

bool ProfileRegistry::has_board(MinerModel model, std::string_view hashboard) const {
    for (const auto& [key, bundle] : m_bundles) {
        if (key.model == model && key.hashboard == hashboard) return true;
    }
    return false;
}

const ProfileBundle* ProfileRegistry::find(const ProfileKey& key) const {
    auto it = m_bundles.find(key);
    return it == m_bundles.end() ? nullptr : &it->second;
}

const ProfileBundle* ProfileRegistry::get(MinerModel model, std::string_view hashboard, ProfileChip chip) const {
    return find(ProfileKey{std::string(hashboard), model, chip});
}

std::expected<void, std::string> ProfileRegistry::select_active(MinerModel model, std::string_view hashboard,
                                                                std::string profile_id) {
    if (!has_board(model, hashboard)) {
        return std::unexpected(fmt::format("no profiles loaded for ({}, {})", miner_model_name(model), hashboard));
    }
    m_active[ActiveKey{model, std::string(hashboard)}] = std::move(profile_id);
    return {};
}

std::optional<std::string> ProfileRegistry::active_id(MinerModel model, std::string_view hashboard) const {
    auto it = m_active.find(ActiveKey{model, std::string(hashboard)});
    if (it == m_active.end()) return std::nullopt;
    return it->second;
}

const ProfileBundle* ProfileRegistry::active_bundle(MinerModel model, std::string_view hashboard) const {
    auto it = m_active.find(ActiveKey{model, std::string(hashboard)});
    if (it == m_active.end()) return nullptr;
    const std::string_view id = it->second;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = id.find("__", start);
        if (at == std::string_view::npos) {
            pieces.push_back(id.substr(start));
            break;
        }
        pieces.push_back(id.substr(start, at - start));
        start = at + 2;
    }
    if (pieces.size() != 4) return nullptr;
    const std::optional<ProfileChip> chip = chip_from_key(pieces[2]);
    if (!chip) return nullptr;
    return get(model, hashboard, *chip);
}

// ---- SKU table -------------------------------------------------------------------

std::uint8_t parse_pvt_sku(std::string_view text) {
    static constexpr std::array<std::string_view, 15> SKUS{
        "BHB42601", "BHB42603", "BHB42621", "BHB42641", "BHB42631", "BHB42632", "BHB42651", "BHB42801",
        "BHB42811", "BHB42821", "BHB42831", "BHB42803", "BHB42611", "BHB42701", "BHB42841",
    };
    constexpr std::uint8_t NO_TABLE = 15;
    if (text.size() != 8) return NO_TABLE;
    for (std::size_t i = 0; i < SKUS.size(); ++i) {
        if (SKUS[i] == text) return static_cast<std::uint8_t>(i);
    }
    return NO_TABLE;
}

// ---- operator files, reload and import -------------------------------------

std::string profile_dir() {
    if (auto dir = brovand_common::env::var("BROVAND_PROFILE_DIR")) return *dir;
    return std::string(DEFAULT_PROFILE_DIR);
}

std::string file_component_slug(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // One separator per character: skip the continuation bytes of a
        // multi-byte UTF-8 sequence.
        std::size_t len = 1;
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
        i += len;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.empty()) return "operator";
    return out;
}

std::string operator_file_name(const ProfileBundle& bundle) {
    return fmt::format("{}-{}-{}.json", file_component_slug(miner_model_key(bundle.miner_model)),
                       file_component_slug(bundle.hashboard), file_component_slug(bundle.source.firmware_version));
}

std::expected<ReloadReport, std::string> reload_registry(const fs::Root& root, SharedProfileRegistry& shared,
                                                         std::string_view dir) {
    auto loaded = shared.write([&](ProfileRegistry& registry) { return registry.load(root, dir); });
    if (!loaded) return std::unexpected("registry reload error: " + loaded.error().text());
    ReloadReport report;
    report.loaded = loaded->loaded;
    report.skipped = loaded->skipped;
    for (const RegistryError& err : loaded->errors) report.errors.push_back(err.text());
    return report;
}

std::string error_body(std::string_view message) {
    std::string out;
    json::Writer w(out);
    w.begin_object().member("error", message).end_object();
    return out;
}

namespace {

ImportResponse refuse(int status, std::string_view message) { return ImportResponse{status, error_body(message)}; }

// The system's part of an fs error (its innermost link).
std::string system_text(const brovand_common::Error& err) {
    return err.chain().empty() ? std::string() : err.chain().back();
}

}  // namespace

std::optional<std::string> find_operator_file(const fs::Root& root, std::string_view dir, const ProfileBundle& bundle) {
    const std::string operator_dir = join_path(dir, OPERATOR_SUBDIR);
    std::string candidate = join_path(operator_dir, operator_file_name(bundle));
    if (fs::exists(root, candidate)) return candidate;
    auto names = list_names(root.resolve(operator_dir).string());
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
        if (!has_json_extension(name)) continue;
        std::string logical = join_path(operator_dir, name);
        // The type is checked on a descriptor opened without waiting.
        auto text = read_regular_text(root, logical);
        if (!text) continue;
        auto found = parse_bundle_json(*text);
        if (!found) continue;
        if (found->miner_model == bundle.miner_model && found->hashboard == bundle.hashboard &&
            found->chip == bundle.chip && found->source_class == bundle.source_class) {
            return logical;
        }
    }
    return std::nullopt;
}

ImportResponse import_bundle(const fs::Root& root, SharedProfileRegistry& shared, std::string_view text) {
    auto bundle = parse_bundle_json(text);
    if (!bundle) return refuse(400, "malformed JSON bundle: " + bundle.error());
    if (auto valid = validate_bundle(*bundle); !valid) return refuse(400, "validation failed: " + valid.error());
    const std::string id = bundle_profile_id(*bundle);

    const std::string dir = profile_dir();
    const std::string operator_dir = join_path(dir, OPERATOR_SUBDIR);
    if (auto made = fs::create_dir_all(root, operator_dir); !made) {
        return refuse(500,
                      fmt::format("failed to create operator profile dir {}: {}", operator_dir, system_text(made.error())));
    }
    const std::string file_name = operator_file_name(*bundle);
    const std::string path = join_path(operator_dir, file_name);
    const std::string bytes = to_pretty_json(*bundle);
    fs::AtomicWriteOptions options;
    options.temp_name = fs::unique_temp_name(file_name);
    options.flush = true;
    // A kill before the rename leaves the temporary: it is nobody else's to read.
    options.mode = 0600;
    options.exact_mode = true;
    if (auto written = fs::atomic_write(root, path, bytes, options); !written) {
        return refuse(500, fmt::format("failed to write {}: {}", path, system_text(written.error())));
    }
    auto reloaded = reload_registry(root, shared, dir);
    if (!reloaded) return refuse(500, "write succeeded but reload failed: " + reloaded.error());

    std::string body;
    json::Writer w(body);
    w.begin_object().member("id", id).member("path", path).member("loaded", reloaded->loaded).end_object();
    return ImportResponse{201, std::move(body)};
}

}  // namespace brovand_silicon_profiles::registry
