/*
 * Holds the shared state of a restore run and turns it into JSON. RestoreRuntime guards two
 * separate things with two locks: the status record, which writers replace through status_write
 * and readers copy, and the in-flight slot, which try_begin claims and the InFlightGuard
 * destructor frees. The JSON functions work on such copies and need no lock. A directory walker
 * and a clock helper used by the feature sit at the end.
 */
#include "internal.hpp"

#include <brovand_api/nullable_json.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/unix_time.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace brovand_api::routes::restore_to_stock {

namespace {

using ojson = nlohmann::ordered_json;
using nullable_json::optional_or_null;

// Writes only the fields that fit the phase. Failed phases with a backup path give null when it is
// missing, while running, scheduled and succeeded phases give an empty string. The single at_ms
// member appears as reboot_at_ms or completed_at_ms depending on the kind.
ojson phase_value(const RestorePhase& phase) {
    ojson out = ojson::object();
    out["phase"] = phase_name(phase.kind);
    switch (phase.kind) {
        case PhaseKind::PreflightFailed:
            out["reason"] = phase.reason;
            break;
        case PhaseKind::NandBackupFailed:
        case PhaseKind::StagingFailed:
        case PhaseKind::FlashFailed:
            out["reason"] = phase.reason;
            out["backup_path"] = optional_or_null<ojson>(phase.backup_path);
            break;
        case PhaseKind::Staging:
        case PhaseKind::FlashRunning:
            out["backup_path"] = phase.backup_path.value_or("");
            break;
        case PhaseKind::Scheduled:
            out["reboot_at_ms"] = phase.at_ms;
            out["backup_path"] = phase.backup_path.value_or("");
            break;
        case PhaseKind::FlashSucceeded:
            out["completed_at_ms"] = phase.at_ms;
            out["backup_path"] = phase.backup_path.value_or("");
            break;
        default:
            break;
    }
    return out;
}

// Stays at the maximum instead of wrapping, so the transition counter cannot fall back to 0.
std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

}  // namespace

std::string_view severity_name(IocSeverity severity) {
    switch (severity) {
        case IocSeverity::Critical: return "critical";
        case IocSeverity::High: return "high";
        case IocSeverity::Medium: return "medium";
        case IocSeverity::Low: return "low";
        case IocSeverity::Info: return "info";
    }
    return "info";
}

std::string_view phase_name(PhaseKind kind) {
    // Indexed by the enumerator's numeric value, so the names must stay in the order of PhaseKind.
    // A new kind needs its entry at the same position.
    static constexpr std::array<std::string_view, 12> NAMES = {
        "idle",       "preflight_running", "preflight_failed", "preflight_ok",  "nand_backup_running",
        "nand_backup_failed", "staging",   "staging_failed",   "scheduled",     "flash_running",
        "flash_succeeded",    "flash_failed"};
    return NAMES[static_cast<std::size_t>(kind)];
}

ojson finding_value(const IocFinding& f) {
    ojson out = ojson::object();
    out["id"] = f.id;
    out["severity"] = severity_name(f.severity);
    out["title"] = f.title;
    // Left out entirely when absent, unlike the nullable fields in status_json, which keep their
    // key.
    if (f.matched_path) out["matched_path"] = *f.matched_path;
    out["remediation"] = f.remediation;
    out["no_override"] = f.no_override;
    return out;
}

std::string finding_json(const IocFinding& finding) { return brovand_common::json::to_string(finding_value(finding)); }

// Two conventions for missing data meet here: the fields passed through optional_or_null keep
// their key, while state_detail, last_backup_fw_setenv_present and an empty recent_log_lines are
// omitted.
std::string status_json(const RestoreStatus& s) {
    ojson out = ojson::object();
    out["state"] = s.state;
    if (s.state_detail) out["state_detail"] = phase_value(*s.state_detail);
    out["last_preflight_at_ms"] = optional_or_null<ojson>(s.last_preflight_at_ms);
    out["last_preflight_verdict"] = optional_or_null<ojson>(s.last_preflight_verdict);
    out["last_backup_path"] = optional_or_null<ojson>(s.last_backup_path);
    out["last_scheduled_reboot_at_ms"] = optional_or_null<ojson>(s.last_scheduled_reboot_at_ms);
    ojson findings = ojson::array();
    for (const IocFinding& f : s.last_safety_findings) findings.push_back(finding_value(f));
    out["last_safety_findings"] = std::move(findings);
    out["last_active_slot"] = optional_or_null<ojson>(s.last_active_slot);
    out["last_inactive_slot"] = optional_or_null<ojson>(s.last_inactive_slot);
    out["transitions"] = s.transitions;
    out["last_transition_at_ms"] = optional_or_null<ojson>(s.last_transition_at_ms);
    if (s.last_backup_fw_setenv_present) out["last_backup_fw_setenv_present"] = *s.last_backup_fw_setenv_present;
    if (!s.recent_log_lines.empty()) {
        ojson lines = ojson::array();
        for (const std::string& l : s.recent_log_lines) lines.push_back(l);
        out["recent_log_lines"] = std::move(lines);
    }
    return brovand_common::json::to_string(out);
}

// Counts code points, not bytes, and appends an ellipsis when it cuts. A line of exactly
// LOG_LINE_CHARS code points is returned unchanged.
std::string clip_log_line(std::string_view line) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character. Skipping
        // them means a cut falls only before a lead byte, so no character is split.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars == LOG_LINE_CHARS) return std::string(line.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(line);
}

// ---- RestoreRuntime ---------------------------------------------------------------

RestoreRuntime::RestoreRuntime() = default;

// Returns a copy, so callers can use it after the lock is released. Before the first write an idle
// record is made up for the caller and not stored.
RestoreStatus RestoreRuntime::read_status() const {
    std::shared_lock lock(m_status_lock);
    if (m_status) return *m_status;
    RestoreStatus idle;
    idle.state = "idle";
    idle.state_detail = RestorePhase::of(PhaseKind::Idle);
    return idle;
}

// Changes a copy and stores it afterwards, so a callback that throws leaves the old record intact.
// The exclusive lock is held throughout, so the callback must not call read_status or status_write
// on the same runtime.
void RestoreRuntime::status_write(const std::function<void(RestoreStatus&)>& change) {
    std::unique_lock lock(m_status_lock);
    RestoreStatus record = m_status.value_or(RestoreStatus{});
    change(record);
    m_status = std::move(record);
}

void RestoreRuntime::set_phase(RestorePhase phase, std::uint64_t now) {
    status_write([&](RestoreStatus& s) {
        // The name has to be taken before the next statement moves phase away.
        s.state = std::string(phase_name(phase.kind));
        s.state_detail = std::move(phase);
        s.transitions = saturating_inc(s.transitions);
        s.last_transition_at_ms = now;
    });
}

void RestoreRuntime::push_recent_log_line(std::string_view line) {
    // Clipped before status_write takes the lock, which keeps the locked part short.
    std::string clipped = clip_log_line(line);
    status_write([&](RestoreStatus& s) {
        s.recent_log_lines.push_back(std::move(clipped));
        while (s.recent_log_lines.size() > RECENT_LOG_LINES) s.recent_log_lines.pop_front();
    });
}

// Claims the single in-flight slot, or returns nullopt if it is held. The caller must keep the
// guard alive for the whole operation, since destroying it frees the slot.
std::optional<InFlightGuard> RestoreRuntime::try_begin(std::string holder_label) {
    std::lock_guard lock(m_flight_lock);
    if (m_holder) return std::nullopt;
    m_holder = std::move(holder_label);
    // The temporary guard is moved into the optional and destroyed while the lock is still held.
    // Its owner must be null by then, or its destructor would go for the same lock.
    return InFlightGuard(this);
}

bool RestoreRuntime::in_flight() const {
    std::lock_guard lock(m_flight_lock);
    return m_holder.has_value();
}

// A null owner marks a guard that no longer holds the slot. The owner is a raw pointer, so the
// runtime must outlive its guards.
InFlightGuard::~InFlightGuard() {
    if (m_owner == nullptr) return;
    std::lock_guard lock(m_owner->m_flight_lock);
    m_owner->m_holder.reset();
}

// Depth-first walk with an explicit stack instead of recursion. visit sees directories as well as
// files, and returning false ends the whole walk, not just the current directory.
void walk_tree(const std::filesystem::path& root,
               const std::function<bool(const std::filesystem::path&, const std::filesystem::directory_entry&)>& visit) {
    std::vector<std::filesystem::path> stack{root};
    std::error_code ec;
    while (!stack.empty()) {
        // Has to be a copy, since pop_back destroys the element and later pushes may reallocate
        // the stack.
        const std::filesystem::path dir = stack.back();
        stack.pop_back();
        std::filesystem::directory_iterator it(dir, ec), end;
        // A directory that cannot be opened is skipped and the rest of the tree is still walked.
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (!visit(dir, *it)) return;
            std::error_code tec;
            // symlink_status does not follow links, so a link to a parent directory cannot send
            // the walk round in circles.
            if (std::filesystem::is_directory(it->symlink_status(tec)) && !tec) stack.push_back(it->path());
        }
    }
}

std::shared_ptr<RestoreRuntime> make_restore_runtime() { return std::make_shared<RestoreRuntime>(); }

std::uint64_t now_ms(const AppState& state) {
    const auto wall = brovand_common::clock::wall_now_or_system(state.clock);
    return brovand_common::clock::unix_ms(wall);
}

}  // namespace brovand_api::routes::restore_to_stock
