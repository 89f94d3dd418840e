#pragma once
// Return to the stock firmware: the table of platforms whose flash layout we
// know, the process-wide restore status, the one answer record of the restore
// routes, the request checks and the content preflight of a staged stock
// tarball, the NAND backup and the supervised flash writer.
//
// Every file path here is a logical path resolved under the state's root;
// every child process goes through the state's command runner. The daemon
// itself never writes flash: the platform's revert script does, and only
// after a verified backup.

#include <brovand_api/flash_guard.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/runtime.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace brovand_api {
struct AppState;
}  // namespace brovand_api

namespace brovand_common::decode {
template <class R>
class RecordSpec;
}  // namespace brovand_common::decode

namespace brovand_api::routes::restore_to_stock {

// ---- platforms -----------------------------------------------------------------

struct UbiVolume {
    std::string_view name;
    std::uint32_t lebs = 0;
};

struct PlatformProfile {
    std::string_view signature;
    std::vector<std::string_view> mtd_devices;
    std::vector<std::string_view> slot_mtds;
    std::vector<std::string_view> slot_env_keys;
    std::string_view revert_script;
    // Empty on platforms whose slots are not UBI.
    std::vector<UbiVolume> ubi_layout;
    std::uint64_t backup_min_free_bytes = 0;
    bool verified_revertable = false;
};

[[nodiscard]] std::span<const PlatformProfile> profile_table();
inline constexpr std::array<std::string_view, 5> DEFAULT_SLOT_ENV_KEYS = {"active_slot", "bootslot", "firmware",
                                                                          "brova_boot_slot", "firstboot"};

// From /proc/cpuinfo and the device tree; none without a cpuinfo or on a
// board that is neither Zynq nor Amlogic. Blocking.
[[nodiscard]] std::optional<std::string> detect_platform_signature(const brovand_common::fs::Root& root);
[[nodiscard]] const PlatformProfile* lookup_profile(std::string_view signature);

// Bytes free to unprivileged users on the file system holding `path`.
using FreeSpaceFn = std::function<std::expected<std::uint64_t, std::string>(const brovand_common::fs::Root&,
                                                                            std::string_view path)>;
[[nodiscard]] std::expected<std::uint64_t, std::string> free_space_bytes(const brovand_common::fs::Root& root,
                                                                         std::string_view path);

// A revert script is taken from a candidate directory only when the file
// (links followed) and its directory belong to the daemon's user and are
// writable by nobody else: the script runs as root while the flash is
// written. Blocking.
[[nodiscard]] bool is_trusted_script(const brovand_common::fs::Root& root, std::string_view path);
// "/usr/sbin/", "/usr/local/sbin/", "/data/scripts/" + the profile script's
// name: the first trusted regular file, else the profile's path unchanged.
[[nodiscard]] std::string resolve_revert_script(const brovand_common::fs::Root& root,
                                                std::string_view profile_script);
// The same search, none when no candidate qualifies.
[[nodiscard]] std::optional<std::string> find_revert_script(const brovand_common::fs::Root& root,
                                                            std::string_view profile_script);

// ---- findings, phases, status ------------------------------------------------------

enum class IocSeverity : std::uint8_t { Critical, High, Medium, Low, Info };
[[nodiscard]] std::string_view severity_name(IocSeverity severity);

struct IocFinding {
    std::string id;
    IocSeverity severity = IocSeverity::Info;
    std::string title;
    std::optional<std::string> matched_path;
    std::string remediation;
    bool no_override = false;
    friend bool operator==(const IocFinding&, const IocFinding&) = default;
};

enum class PhaseKind : std::uint8_t {
    Idle,
    PreflightRunning,
    PreflightFailed,
    PreflightOk,
    NandBackupRunning,
    NandBackupFailed,
    Staging,
    StagingFailed,
    Scheduled,
    FlashRunning,
    FlashSucceeded,
    FlashFailed,
};
[[nodiscard]] std::string_view phase_name(PhaseKind kind);

// One phase with its payload; the fields a phase does not carry stay empty.
struct RestorePhase {
    PhaseKind kind = PhaseKind::Idle;
    std::string reason;
    std::optional<std::string> backup_path;
    // reboot_at_ms (scheduled) or completed_at_ms (flash_succeeded).
    std::uint64_t at_ms = 0;

    [[nodiscard]] static RestorePhase of(PhaseKind kind) { return {kind, {}, {}, 0}; }
    [[nodiscard]] static RestorePhase failed(PhaseKind kind, std::string reason, std::optional<std::string> backup) {
        return {kind, std::move(reason), std::move(backup), 0};
    }
    [[nodiscard]] static RestorePhase with_backup(PhaseKind kind, std::string backup, std::uint64_t at_ms = 0) {
        return {kind, {}, std::move(backup), at_ms};
    }
    friend bool operator==(const RestorePhase&, const RestorePhase&) = default;
};
using RestoreState = RestorePhase;

inline constexpr std::size_t RECENT_LOG_LINES = 100;
inline constexpr std::size_t LOG_LINE_CHARS = 1024;

struct RestoreStatus {
    std::string state;
    std::optional<RestorePhase> state_detail;
    std::optional<std::uint64_t> last_preflight_at_ms;
    std::optional<std::string> last_preflight_verdict;
    std::optional<std::string> last_backup_path;
    std::optional<std::uint64_t> last_scheduled_reboot_at_ms;
    std::vector<IocFinding> last_safety_findings;
    std::optional<std::string> last_active_slot;
    std::optional<std::string> last_inactive_slot;
    std::uint64_t transitions = 0;
    std::optional<std::uint64_t> last_transition_at_ms;
    std::optional<bool> last_backup_fw_setenv_present;
    std::deque<std::string> recent_log_lines;
    friend bool operator==(const RestoreStatus&, const RestoreStatus&) = default;
};

[[nodiscard]] std::string status_json(const RestoreStatus& status);
[[nodiscard]] std::string finding_json(const IocFinding& finding);

// A line of more than 1024 characters cut to 1024 and "…".
[[nodiscard]] std::string clip_log_line(std::string_view line);

// ---- answer record ---------------------------------------------------------------

struct SlotPlan {
    std::optional<std::string> active_slot;
    std::optional<std::string> inactive_slot;
    std::optional<std::string> inactive_mtd;
    friend bool operator==(const SlotPlan&, const SlotPlan&) = default;
};

struct RestoreToStockResponse {
    std::uint16_t status_code = 200;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> backup_path;
    std::optional<std::uint64_t> reboot_at_ms;
    std::vector<IocFinding> safety_findings;
    std::optional<std::string> staged_sha256;
    SlotPlan slot_plan;
    std::uint8_t hashboard_count_to_use = 1;
    bool dry_run = true;
};

[[nodiscard]] std::string response_json(const RestoreToStockResponse& response);
[[nodiscard]] http::Response to_http(const RestoreToStockResponse& response);

// A 400 refusal carrying what the caller passes.
[[nodiscard]] RestoreToStockResponse refusal_response(std::string code, std::string reason, bool confirm,
                                                      std::uint8_t hashboard_count_to_use,
                                                      std::optional<std::string> staged_sha256, SlotPlan slot_plan,
                                                      std::vector<IocFinding> findings);
[[nodiscard]] RestoreToStockResponse reject(std::string code, std::string reason, bool confirm,
                                            std::uint8_t hashboard_count_to_use,
                                            std::optional<std::string> staged_sha256, SlotPlan slot_plan,
                                            std::vector<IocFinding> findings);

// The module's error, shown by its text form.
struct RestoreError {
    enum class Kind : std::uint8_t {
        Io,
        CommandFailed,
        InvalidTarball,
        PathTraversal,
        SafetyPreflight,
        NandBackup,
        FlashDispatch,
        ConcurrentRestore,
        Internal,
        StagedDrift,
    };
    Kind kind = Kind::Internal;
    // Io: the optional path and the system error text; NandBackup: stage and
    // detail; CommandFailed: command and detail; others: detail in `b`.
    std::optional<std::string> a;
    std::string b;
    std::vector<std::string> list;

    [[nodiscard]] static RestoreError io(std::optional<std::string> path, std::string error) {
        return {Kind::Io, std::move(path), std::move(error), {}};
    }
    [[nodiscard]] static RestoreError nand(std::string stage, std::string detail) {
        return {Kind::NandBackup, std::move(stage), std::move(detail), {}};
    }
    [[nodiscard]] static RestoreError internal(std::string detail) { return {Kind::Internal, {}, std::move(detail), {}}; }
    [[nodiscard]] std::string display() const;
};

// 64 lower-case hex digits.
[[nodiscard]] std::string digest_hex(std::span<const std::uint8_t, 32> digest);

// ---- digests and the staging area ------------------------------------------------------

struct StagedFingerprint {
    std::string canonical_path;  // logical
    std::string sha256;
};

// SHA-256 of an already resolved file read through `buffer` (no allocation
// per chunk); errors name `shown`. Blocking.
[[nodiscard]] std::expected<std::string, RestoreError> sha256_real_file(const std::string& real, std::string_view shown,
                                                                       std::span<char> buffer);
[[nodiscard]] std::expected<std::string, RestoreError> sha256_file_hex_blocking(const brovand_common::fs::Root& root,
                                                                               std::string_view path);
// The same on the blocking pool, in 64 KiB pieces.
[[nodiscard]] brovand_common::runtime::Task<std::expected<std::string, RestoreError>> sha256_file_hex(
    brovand_common::fs::Root root, std::string path);
// "canonicalize {path}: {error}" when the path does not resolve.
[[nodiscard]] std::expected<StagedFingerprint, std::string> fingerprint_staged_file_blocking(
    const brovand_common::fs::Root& root, std::string_view path);
[[nodiscard]] brovand_common::runtime::Task<std::expected<StagedFingerprint, std::string>> fingerprint_staged_file(
    brovand_common::fs::Root root, std::string path);
// The canonical path lies at least two levels below the canonical staging
// root, the first a normal name. Blocking.
[[nodiscard]] bool is_within_staging(const brovand_common::fs::Root& root, std::string_view path);

// ---- the process-wide restore state -----------------------------------------------------

class RestoreRuntime;

// The right to the one restore operation in flight; released when dropped.
class InFlightGuard {
public:
    InFlightGuard(InFlightGuard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    InFlightGuard& operator=(InFlightGuard&&) = delete;
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard();

private:
    friend class RestoreRuntime;
    explicit InFlightGuard(RestoreRuntime* owner) : m_owner(owner) {}
    RestoreRuntime* m_owner;
};

// Detection constants of the indicator scan: the project owner's values.
struct IocConstants {
    std::string shadow_hash_prefix;     // 32 characters
    std::string efuse_digest_prefix;    // 16 lower-case hex digits
    std::string vendor_key_comment;     // 18 characters, handle@domain
    std::string telemetry_endpoint;     // 20 characters, address:port
    std::string telemetry_address;      // 14 characters
    std::string telemetry_host;         // 19 characters
    std::string unlock_vendor_domain;   // the other vendor's web domain
};
[[nodiscard]] const IocConstants& default_ioc_constants();

// The signed stock-image document, its detached signature and the key it
// must verify under.
struct ManifestInputs {
    std::string bytes;
    std::string signature;
    std::string public_key_hex;
};

// STATUS, the in-flight slot and the seams the restore code reads through.
// One per process (held by AppState); tests replace the seams.
class RestoreRuntime {
public:
    RestoreRuntime();

    [[nodiscard]] RestoreStatus read_status() const;
    // One read-modify-write starting from the present record, or from the
    // empty record when none exists.
    void status_write(const std::function<void(RestoreStatus&)>& change);
    void set_phase(RestorePhase phase, std::uint64_t now_ms);
    void push_recent_log_line(std::string_view line);

    // The slot, or none while another operation holds it.
    [[nodiscard]] std::optional<InFlightGuard> try_begin(std::string holder_label);
    [[nodiscard]] bool in_flight() const;

    FreeSpaceFn free_space = free_space_bytes;
    IocConstants ioc = default_ioc_constants();
    // None: the document built into the program.
    std::optional<ManifestInputs> manifest;
    // The wait between scheduling and running the revert script.
    brovand_common::clock::Duration dwell = std::chrono::seconds(30);

private:
    friend class InFlightGuard;
    mutable std::shared_mutex m_status_lock;
    std::optional<RestoreStatus> m_status;
    mutable std::mutex m_flight_lock;
    std::optional<std::string> m_holder;
};

[[nodiscard]] std::shared_ptr<RestoreRuntime> make_restore_runtime();

// ---- stock-image manifest ------------------------------------------------------------

// The release key the built-in document must verify under (hex). Until
// release signing the document's signature is empty, so every lookup is
// Unavailable.
inline constexpr std::string_view PINNED_RELEASE_PUBLIC_KEY_HEX =
    "fd4b7544c91770065acd67627ce12890f04e07f92f30f992ae5928e1ccecc631";

struct StockImageEntry {
    std::string model;
    std::string stock_version;
    std::string platform_signature;
    bool revertable = false;
    std::string revert_notes;
};
struct ManifestMatch {
    StockImageEntry entry;
};
struct ManifestWrongModel {
    StockImageEntry entry;
    std::string detected;
};
struct ManifestNotRevertable {
    StockImageEntry entry;
};
struct ManifestNotFound {};
struct ManifestUnavailable {
    std::string error;
};
using ManifestVerdict =
    std::variant<ManifestMatch, ManifestWrongModel, ManifestNotRevertable, ManifestNotFound, ManifestUnavailable>;

[[nodiscard]] ManifestInputs built_in_manifest();
// Verifies the document's signature first; every failure is Unavailable.
[[nodiscard]] ManifestVerdict lookup_stock_manifest(const ManifestInputs& manifest, std::string_view staged_sha256,
                                                    const std::optional<std::string>& detected_platform);
[[nodiscard]] IocFinding manifest_finding(const ManifestVerdict& verdict,
                                          const std::optional<std::string>& detected_platform);

// Milliseconds since the epoch on the state's clock (0 before 1970).
[[nodiscard]] std::uint64_t now_ms(const AppState& state);

// ---- content preflight of a staged tarball ---------------------------------------------------

// One line of a "tar -tv" listing (GNU or busybox form).
struct ListingEntry {
    char type = '?';
    std::optional<std::uint64_t> size;
    std::string name;
    std::optional<std::string> link_target;
    // The name (and link target) could be read without ambiguity.
    bool readable = false;
};
[[nodiscard]] ListingEntry parse_listing_line(std::string_view line);

// Lists the tarball (caps and containment checked before anything is
// extracted), extracts it into a private scratch directory, checks what
// landed there and scans it. Never fails: its own failures are critical
// findings.
[[nodiscard]] brovand_common::runtime::Task<std::vector<IocFinding>> run_preflight(std::shared_ptr<AppState> state,
                                                                                   std::string staged_path);

// The indicator scan of an extracted image at logical `root_dir`.
[[nodiscard]] brovand_common::runtime::Task<std::vector<IocFinding>> scan_iocs(brovand_common::fs::Root root,
                                                                               std::string root_dir,
                                                                               IocConstants constants);

// File operations of the scan, on real (resolved) paths; `display` is
// what findings and the log show.
[[nodiscard]] std::optional<IocFinding> ioc_size_cap_finding(const std::string& real, const std::string& display);
// One flag per needle, read in 64 KiB pieces with a window of the longest
// needle less one byte; stops once every needle was found.
[[nodiscard]] std::expected<std::vector<bool>, std::string> file_contains_needles(
    const std::string& real, const std::vector<std::string>& needles);
// Indexes into `rel` (relative texts) of the boot-listener files and of the
// files directly in a program directory.
[[nodiscard]] std::vector<std::size_t> boot_listener_files(const std::vector<std::string>& rel);
[[nodiscard]] std::vector<std::size_t> program_dir_files(const std::vector<std::string>& rel);
[[nodiscard]] bool is_amlogic_s21_image(const std::filesystem::path& root_real, const std::vector<std::string>& rel);
void dedupe_size_cap_findings(std::vector<IocFinding>& findings);

// ---- the request ----------------------------------------------------------------------------

struct RestoreToStockBody {
    std::string stock_firmware_staged_path;
    std::optional<std::string> stock_firmware_sha256;
    std::string operator_serial_typed;
    bool acknowledge_breaker_warning = false;
    std::uint8_t hashboard_count_to_use = 1;
    std::string confirm_string_typed;
    bool confirm = false;
    bool acknowledge_high_findings = false;
};

// "REDACTED", or the first four characters, "…" and the last four of a
// trimmed serial of at least 9 bytes.
const brovand_common::decode::RecordSpec<RestoreToStockBody>& decode_spec(std::type_identity<RestoreToStockBody>);

[[nodiscard]] std::string mask_operator_serial(std::string_view typed);

// The request's checks and the content preflight; a pass is recorded in the
// status. Either the passed answer (200) or a refusal.
[[nodiscard]] brovand_common::runtime::Task<RestoreToStockResponse> validate_and_preflight(
    std::shared_ptr<AppState> state, RestoreToStockBody body);

[[nodiscard]] brovand_common::runtime::Task<http::Response> restore_to_stock_preflight(
    http::Request request, std::shared_ptr<AppState> state);

// ---- NAND backup, writer --------------------------------------------------------------------

// Removes its partial backup directory unless disarmed.
class PartialBackupDirGuard {
public:
    PartialBackupDirGuard(brovand_common::fs::Root root, std::string path)
        : m_root(std::move(root)), m_path(std::move(path)) {}
    PartialBackupDirGuard(const PartialBackupDirGuard&) = delete;
    PartialBackupDirGuard& operator=(const PartialBackupDirGuard&) = delete;
    ~PartialBackupDirGuard();
    void disarm() { m_armed = false; }

private:
    brovand_common::fs::Root m_root;
    std::string m_path;
    bool m_armed = true;
};

// Removes "/data/restore-backup*.partial" directories an earlier run left.
// Blocking; never fails.
void sweep_orphan_partials(const brovand_common::fs::Root& root);

// Whether `ubinfo -a` output lists every volume of the layout with its LEB
// count; an error when it lists no volume at all.
[[nodiscard]] std::expected<bool, std::string> leb_mirror_check(std::string_view ubinfo_output,
                                                                const std::vector<UbiVolume>& layout);

// Dumps the row's devices into a new directory under /data and checks them;
// the committed directory, or why there is none.
[[nodiscard]] brovand_common::runtime::Task<std::expected<std::string, RestoreError>> backup_nand(
    std::shared_ptr<AppState> state, SlotPlan slot_plan, const PlatformProfile* profile);

struct FlashWriterInputs {
    std::string staged_path;  // canonical, logical
    std::string backup_path;
    std::string preflight_sha256;
    std::string script;  // logical
};

// Reads lines from `read` to its end, pushing each valid UTF-8 line (at most
// 1025 characters kept) and nothing after the first line that is not.
void pump_writer_lines(
    const std::function<std::expected<std::size_t, brovand_common::process::CommandError>(std::span<char>)>& read,
    const std::function<void(std::string)>& push);

// The dwell, the second fingerprint, the revert script and the reboot.
[[nodiscard]] brovand_common::runtime::Task<void> spawn_flash_writer(std::shared_ptr<AppState> state,
                                                                     FlashWriterInputs inputs);
// Runs the writer as a task of its own, records its cancellation or panic,
// and holds the in-flight slot and the flash hold until it has ended.
[[nodiscard]] brovand_common::runtime::Task<void> supervise_flash_writer(std::shared_ptr<AppState> state,
                                                                         FlashWriterInputs inputs, InFlightGuard guard,
                                                                         FlashHold hold);

[[nodiscard]] brovand_common::runtime::Task<RestoreToStockResponse> restore_to_stock(std::shared_ptr<AppState> state,
                                                                                     RestoreToStockBody body);
[[nodiscard]] brovand_common::runtime::Task<http::Response> restore_to_stock_route(http::Request request,
                                                                                  std::shared_ptr<AppState> state);

// ---- routes ---------------------------------------------------------------------

inline constexpr std::string_view STAGING_ROOT = "/tmp/brovaos-upgrade";
inline constexpr std::string_view NAND_BACKUP_ROOT = "/data/restore-backup";
inline constexpr std::string_view DATA_DIR = "/data";
inline constexpr std::uint64_t REBOOT_DELAY_MS = 30'000;

[[nodiscard]] brovand_common::runtime::Task<http::Response> preflight_checks(http::Request request,
                                                                            std::shared_ptr<AppState> state);
[[nodiscard]] http::Response restore_status(http::Request request, std::shared_ptr<AppState> state);

// The restore bindings built so far.
[[nodiscard]] http::RouteList restore_to_stock_routes();

}  // namespace brovand_api::routes::restore_to_stock
