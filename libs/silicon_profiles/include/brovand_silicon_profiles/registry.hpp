#pragma once
// Silicon-profile bundles: the JSON document that carries the frequency and
// voltage presets of one hash-board SKU, its reader, writers and checks; the
// registry that holds the bundles found on disk (one per SKU, model and chip)
// and the operator's active selection; the import of an operator bundle into
// the "operator" subdirectory.
//
// One registry per process: `SharedProfileRegistry` is created by the
// daemon's entry and handed by reference to start-up and the API.

#include <brovand_common/fs.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brovand_silicon_profiles::registry {

// ---- key enumerations ----------------------------------------------------

enum class MinerModel : std::uint8_t {
    AntminerS9,
    AntminerS17,
    AntminerS19,
    AntminerS19jProA,
    AntminerS19jProPlus,
    AntminerS19kPro,
    AntminerS21,
    AntminerS21Pro,
    AntminerL3Plus,
    AntminerL7,
};

enum class ProfileChip : std::uint8_t {
    Bm1387,
    Bm1397,
    Bm1398,
    Bm1362,
    Bm1366,
    Bm1368,
    Bm1370,
    Bm1485,
    Bm1489,
    Bm1360,
    Bm1491,
};

enum class SourceClass : std::uint8_t {
    LiveConfirmed,
    Reconstructed,
    OperatorConfirmed,
    VendorExtracted,
    Datasheet,
};

// The JSON key ("antminer_s19j_pro_a", "bm1362", "vendor_extracted");
// "unknown" for a value outside the table.
[[nodiscard]] std::string_view miner_model_key(MinerModel m);
[[nodiscard]] std::string_view chip_key(ProfileChip c);
[[nodiscard]] std::string_view source_class_key(SourceClass s);
// The name used in messages ("AntminerS19jProA", "Bm1362").
[[nodiscard]] std::string_view miner_model_name(MinerModel m);
[[nodiscard]] std::string_view chip_name(ProfileChip c);
// Precedence between bundles of one key: higher wins.
[[nodiscard]] int source_class_rank(SourceClass s);
// The chip whose key is exactly `key`.
[[nodiscard]] std::optional<ProfileChip> chip_from_key(std::string_view key);
[[nodiscard]] std::optional<MinerModel> miner_model_from_key(std::string_view key);
[[nodiscard]] std::optional<SourceClass> source_class_from_key(std::string_view key);

// ---- bundle records ----------------------------------------------------------

struct ProfileSourceMetadata {
    std::string vendor;
    std::string firmware_version;
    std::string extracted_from_sha256;
    std::string extraction_date;
    std::optional<std::string> extracted_by;

    friend bool operator==(const ProfileSourceMetadata&, const ProfileSourceMetadata&) = default;
};

struct Profile {
    std::int32_t step = 0;
    std::uint32_t freq_mhz = 0;
    float voltage_v = 0.0F;
    std::optional<std::uint32_t> wall_watts;
    std::optional<float> hashrate_ths;
    SourceClass source = SourceClass::LiveConfirmed;

    friend bool operator==(const Profile&, const Profile&) = default;
};

struct ProfileMetadata {
    bool vnish_hotelfee_devfee_present = false;
    bool secure_boot_set_seen = false;
    bool hashcore_root_hash_seen = false;
    bool atlas_ssh_key_present = false;
    std::string notes;

    friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileBundle {
    std::uint32_t schema_version = 0;
    MinerModel miner_model = MinerModel::AntminerS9;
    std::string hashboard;
    ProfileChip chip = ProfileChip::Bm1387;
    ProfileSourceMetadata source;
    SourceClass source_class = SourceClass::LiveConfirmed;
    std::vector<Profile> presets;
    ProfileMetadata metadata;

    friend bool operator==(const ProfileBundle&, const ProfileBundle&) = default;
};

// JSON text to a bundle, or the reader's text ("missing field `chip` at line
// 1 column 40"). Unknown keys are skipped at every level; each record may
// also be an array of its values in declaration order.
[[nodiscard]] std::expected<ProfileBundle, std::string> parse_bundle_json(std::string_view text);
// Every key in declaration order, absent values as null.
[[nodiscard]] std::string to_pretty_json(const ProfileBundle& bundle);
[[nodiscard]] std::string to_compact_json(const ProfileBundle& bundle);
// The first semantic failure as text; both taint flags refuse with no
// override.
[[nodiscard]] std::expected<void, std::string> validate_bundle(const ProfileBundle& bundle);

// "<model>__<hashboard>__<chip>__<source class>".
[[nodiscard]] std::string bundle_profile_id(const ProfileBundle& bundle);

// ---- registry ------------------------------------------------------------------

struct ProfileKey {
    std::string hashboard;  // byte for byte, case-sensitive
    MinerModel model = MinerModel::AntminerS9;
    ProfileChip chip = ProfileChip::Bm1387;

    friend bool operator==(const ProfileKey&, const ProfileKey&) = default;
};

struct ProfileKeyHash {
    [[nodiscard]] std::size_t operator()(const ProfileKey& key) const noexcept;
};

// One refused file, or a directory that could not be listed.
struct RegistryError {
    enum class Kind : std::uint8_t { Io, MalformedJson, SchemaMismatch, Validation };
    Kind kind = Kind::Io;
    std::string path;
    // Io: the system error text; MalformedJson: the reader's text;
    // Validation: the validator's text; SchemaMismatch: unused.
    std::string detail;
    std::uint32_t got = 0;
    std::uint32_t expected = 1;

    // "io error reading <path>: <detail>" and the like.
    [[nodiscard]] std::string text() const;
    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

struct LoadReport {
    std::vector<RegistryError> errors;  // in processing order
    std::size_t loaded = 0;             // valid files, winners and losers alike
    std::size_t skipped = 0;            // refused files (errors.size())
};

using BundleMap = std::unordered_map<ProfileKey, ProfileBundle, ProfileKeyHash>;
using PathMap = std::unordered_map<ProfileKey, std::string, ProfileKeyHash>;

struct LoadedDir {
    BundleMap bundles;
    PathMap paths;
    LoadReport report;
};

class ProfileRegistry {
public:
    // Reads the bundle files directly in `dir` and in its immediate
    // subdirectories (logical paths under `root`). A missing directory is an
    // empty result; one that exists but cannot be listed is an Io error.
    [[nodiscard]] static std::expected<LoadedDir, RegistryError> load_dir(const brovand_common::fs::Root& root,
                                                                          std::string_view dir);
    // load_dir, then replace the bundles and drop selections whose model and
    // hash board lost every bundle. On error nothing changes.
    [[nodiscard]] std::expected<LoadReport, RegistryError> load(const brovand_common::fs::Root& root,
                                                                std::string_view dir);

    [[nodiscard]] const ProfileBundle* find(const ProfileKey& key) const;
    [[nodiscard]] const ProfileBundle* get(MinerModel model, std::string_view hashboard, ProfileChip chip) const;
    [[nodiscard]] const BundleMap& bundles() const { return m_bundles; }
    [[nodiscard]] const PathMap& paths() const { return m_paths; }

    // Records `profile_id` as the active selection of (model, hashboard);
    // fails when no bundle of that model and hash board is loaded.
    [[nodiscard]] std::expected<void, std::string> select_active(MinerModel model, std::string_view hashboard,
                                                                 std::string profile_id);
    // The bundle the selection names (its chip piece, with the request's
    // model and hash board), or none.
    [[nodiscard]] const ProfileBundle* active_bundle(MinerModel model, std::string_view hashboard) const;
    [[nodiscard]] std::optional<std::string> active_id(MinerModel model, std::string_view hashboard) const;

private:
    struct ActiveKey {
        MinerModel model;
        std::string hashboard;
        friend bool operator==(const ActiveKey&, const ActiveKey&) = default;
    };
    struct ActiveKeyHash {
        [[nodiscard]] std::size_t operator()(const ActiveKey& key) const noexcept;
    };
    [[nodiscard]] bool has_board(MinerModel model, std::string_view hashboard) const;

    BundleMap m_bundles;
    PathMap m_paths;
    std::unordered_map<ActiveKey, std::string, ActiveKeyHash> m_active;
};

// The process's registry behind its read-write lock. Loads run under the
// write lock as a whole, so an older load never overwrites a newer one and
// readers see either the old or the new contents. Blocking: async callers
// go through run_blocking.
class SharedProfileRegistry {
public:
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(m_lock);
        return std::invoke(std::forward<F>(f), std::as_const(m_registry));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(m_lock);
        return std::invoke(std::forward<F>(f), m_registry);
    }

private:
    mutable std::shared_mutex m_lock;
    ProfileRegistry m_registry;
};

// ---- SKU table ---------------------------------------------------------------

// Index of the SKU's frequency-voltage table: 0..14 for the known SKU texts
// (exact, case-sensitive), 15 for anything else.
[[nodiscard]] std::uint8_t parse_pvt_sku(std::string_view text);

// ---- operator files, reload and import -------------------------------------

inline constexpr std::string_view DEFAULT_PROFILE_DIR = "/etc/brovand/profiles.d";
inline constexpr std::string_view OPERATOR_SUBDIR = "operator";

// BROVAND_PROFILE_DIR when set to valid UTF-8 (unchanged, even empty), else
// the default directory. Read on every call.
[[nodiscard]] std::string profile_dir();
// Lower-case ASCII letters and digits with single "-" between runs; never
// empty ("operator").
[[nodiscard]] std::string file_component_slug(std::string_view text);
// "<model>-<hashboard>-<firmware version>.json", each part slugged, so the
// name always lies directly in the operator directory.
[[nodiscard]] std::string operator_file_name(const ProfileBundle& bundle);

struct ReloadReport {
    std::size_t loaded = 0;
    std::size_t skipped = 0;
    std::vector<std::string> errors;

    friend bool operator==(const ReloadReport&, const ReloadReport&) = default;
};

// Reloads `shared` from `dir` under its write lock; "registry reload error:
// <text>" when the directory cannot be listed.
[[nodiscard]] std::expected<ReloadReport, std::string> reload_registry(const brovand_common::fs::Root& root,
                                                                       SharedProfileRegistry& shared,
                                                                       std::string_view dir);

// The operator file that holds `bundle`, for a deletion: "<dir>/operator/"
// + operator_file_name when that name exists (whatever it is), else the
// first regular "*.json" file directly in the operator directory, in listing
// order, whose bundle has the same model, hash board, chip and source class.
// Other entries (unreadable, FIFOs and devices, other extensions, texts that
// are no bundle) are passed over without waiting on them. None when nothing
// matches or the directory cannot be listed.
[[nodiscard]] std::optional<std::string> find_operator_file(const brovand_common::fs::Root& root, std::string_view dir,
                                                            const ProfileBundle& bundle);

// {"error": message}, compact.
[[nodiscard]] std::string error_body(std::string_view message);

struct ImportResponse {
    int status = 0;
    std::string body;  // compact JSON
};

// Checks the bundle text, writes it pretty into "<profile_dir>/operator"
// (temp file, fsync, rename, directory fsync) and reloads the registry from
// the profile directory. 201 {"id","path","loaded"}, or 400/500 with an
// error body.
[[nodiscard]] ImportResponse import_bundle(const brovand_common::fs::Root& root, SharedProfileRegistry& shared,
                                           std::string_view text);

}  // namespace brovand_silicon_profiles::registry
