#pragma once
// The audit log: a durable account of operator actions that change the miner
// and of the thermal supervisor's safety shutdowns. Each event goes into a
// bounded in-memory ring (served by the history routes) and, as one JSON
// line, into the audit file that survives restarts.
//
// This library only knows the file through `AuditFileAppender`; the API
// server fills that seam with its appender, so recording never calls up
// into the server library.

#include <brovand_common/error.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brovand_common::clock {
class Clock;
}

namespace brovand_api_types::audit_log {

// ---- events ---------------------------------------------------------------

struct ModeChange {
    std::string from;
    std::string to;
    friend bool operator==(const ModeChange&, const ModeChange&) = default;
};
struct PoolSwitch {
    std::optional<std::string> from;
    std::string to;
    friend bool operator==(const PoolSwitch&, const PoolSwitch&) = default;
};
struct VoltageOverride {
    std::uint8_t chain_id = 0;
    std::optional<float> voltage_v;
    friend bool operator==(const VoltageOverride&, const VoltageOverride&) = default;
};
struct AutotunerProfileSelect {
    std::string profile_name;
    friend bool operator==(const AutotunerProfileSelect&, const AutotunerProfileSelect&) = default;
};
struct SysupgradeStaged {
    std::string version;
    std::string manifest_sha256;
    friend bool operator==(const SysupgradeStaged&, const SysupgradeStaged&) = default;
};
struct SysupgradeCommitted {
    std::string version;
    friend bool operator==(const SysupgradeCommitted&, const SysupgradeCommitted&) = default;
};
struct SysupgradeRollback {
    std::string from_version;
    std::string to_version;
    std::string reason;
    friend bool operator==(const SysupgradeRollback&, const SysupgradeRollback&) = default;
};
struct PicRecoveryRun {
    std::uint8_t chain_id = 0;
    std::string outcome;
    friend bool operator==(const PicRecoveryRun&, const PicRecoveryRun&) = default;
};
struct Free {
    std::string category;
    std::string message;
    friend bool operator==(const Free&, const Free&) = default;
};
struct VoltageOverrideAttempted {
    std::uint8_t chain_id = 0;
    float requested_voltage_v = 0.0F;
    friend bool operator==(const VoltageOverrideAttempted&, const VoltageOverrideAttempted&) = default;
};
struct PoolConfigWrite {
    std::uint8_t pool_count = 0;
    std::vector<std::string> changed_fields;
    std::vector<std::string> secret_fields_redacted;
    friend bool operator==(const PoolConfigWrite&, const PoolConfigWrite&) = default;
};
struct OvertempShutdown {
    float max_temp_c = 0.0F;
    float threshold_c = 0.0F;
    friend bool operator==(const OvertempShutdown&, const OvertempShutdown&) = default;
};
struct FanPanic {
    std::uint8_t working_fans = 0;
    std::uint8_t min_fans = 0;
    friend bool operator==(const FanPanic&, const FanPanic&) = default;
};
struct BoardPowerOff {
    std::uint8_t chain_id = 0;
    std::string reason;
    friend bool operator==(const BoardPowerOff&, const BoardPowerOff&) = default;
};
struct ThermalEmergencyShutdown {
    std::string reason;
    friend bool operator==(const ThermalEmergencyShutdown&, const ThermalEmergencyShutdown&) = default;
};

// The alternative order is the tag order of the file format.
using AuditEvent =
    std::variant<ModeChange, PoolSwitch, VoltageOverride, AutotunerProfileSelect, SysupgradeStaged,
                 SysupgradeCommitted, SysupgradeRollback, PicRecoveryRun, Free, VoltageOverrideAttempted,
                 PoolConfigWrite, OvertempShutdown, FanPanic, BoardPowerOff, ThermalEmergencyShutdown>;

// "mode_change", "pool_switch", ...
[[nodiscard]] std::string_view event_tag(const AuditEvent& event);

inline constexpr std::uint32_t AUDIT_SCHEMA_VERSION = 1;

struct AuditRecord {
    std::uint64_t timestamp_ms = 0;
    std::uint32_t schema_version = AUDIT_SCHEMA_VERSION;
    std::string actor;
    AuditEvent event;
    friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// The record's file line without its line end, appended to `out`: compact
// JSON, fields in declaration order, the event tag under "event" inside the
// event object. Non-finite floats and absent optionals are null.
void append_json(std::string& out, const AuditRecord& record);
[[nodiscard]] std::string to_json(const AuditRecord& record);

// ---- ring -----------------------------------------------------------------

inline constexpr std::size_t AUDIT_RING_CAPACITY = 256;

// The newest `capacity` records, oldest first. All slots are allocated at
// creation, so pushing never grows the storage. Not synchronized: see
// SharedAuditRing.
class AuditRing {
public:
    explicit AuditRing(std::size_t capacity = AUDIT_RING_CAPACITY);

    // Drops the oldest record when full. A ring of capacity 0 keeps nothing
    // but still counts.
    void push(AuditRecord record);
    // Like push, after taking out every earlier record with the same actor
    // and event: a record that repeats (a read) holds one slot however
    // often it comes, so it never pushes other records out.
    void push_latest(AuditRecord record);
    // Copies of the newest min(n, size()) records, oldest first.
    [[nodiscard]] std::vector<AuditRecord> tail(std::size_t n) const;

    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] std::size_t capacity() const { return m_slots.size(); }
    // Every record ever pushed, dropped ones included; saturates.
    [[nodiscard]] std::uint64_t total_recorded() const { return m_total_recorded; }

private:
    std::vector<AuditRecord> m_slots;
    std::size_t m_head = 0;  // slot of the oldest record
    std::size_t m_size = 0;
    std::uint64_t m_total_recorded = 0;
};

// The ring as the API state shares it: one lock covers each whole push and
// each whole tail copy.
struct SharedAuditRing {
    explicit SharedAuditRing(std::size_t capacity = AUDIT_RING_CAPACITY) : ring(capacity) {}
    mutable std::mutex mutex;
    AuditRing ring;  // guarded by `mutex`
};

// ---- recording ------------------------------------------------------------

// Appends one record's line to the audit file at the logical `path`.
class AuditFileAppender {
public:
    virtual ~AuditFileAppender() = default;
    [[nodiscard]] virtual brovand_common::Status append(std::string_view path, const AuditRecord& record) const = 0;
};

inline constexpr std::string_view AUDIT_LOG_PATH_ENV = "BROVAOS_AUDIT_LOG_PATH";
inline constexpr std::string_view DEFAULT_AUDIT_LOG_PATH = "/data/audit.log";

// What record_event needs: the state's ring, the file seam and the wall clock.
struct AuditHandle {
    std::shared_ptr<SharedAuditRing> ring;
    std::shared_ptr<const AuditFileAppender> appender;  // null: ring only
    std::shared_ptr<const brovand_common::clock::Clock> clock;  // null: the system clock
};

// Stamps the event with the wall clock, pushes it into the ring and appends
// it to the file named by BROVAOS_AUDIT_LOG_PATH (read on every call, default
// /data/audit.log). Never fails towards the caller: a file failure leaves the
// event in the ring only. Blocks on the ring lock and on file I/O.
void record_event(const AuditHandle& handle, std::string_view actor, AuditEvent event);

// ---- reading --------------------------------------------------------------

// One line (without its "\n") as a record: the object form (keys in any
// order, unknown keys ignored, repeated keys refused) or the array form.
// Absent when the line is blank or does not read as a record.
[[nodiscard]] std::optional<AuditRecord> parse_audit_line(std::string_view line);

// The records of an audit file's text, read lazily line by line; lines that
// do not read as a record are skipped. A last line without "\n" counts.
class AuditLines {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = AuditRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = const AuditRecord*;
        using reference = const AuditRecord&;

        iterator() = default;
        reference operator*() const { return *m_current; }
        pointer operator->() const { return &*m_current; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_done == b.m_done; }

    private:
        friend class AuditLines;
        explicit iterator(std::string_view rest);
        void advance();

        std::string_view m_rest;
        bool m_exhausted = true;  // no text left to read
        bool m_done = true;       // no current record
        std::optional<AuditRecord> m_current;
    };

    explicit AuditLines(std::string_view text) : m_text(text) {}
    [[nodiscard]] iterator begin() const { return iterator(m_text); }
    [[nodiscard]] iterator end() const { return {}; }

private:
    std::string_view m_text;
};

[[nodiscard]] inline AuditLines read_audit_lines(std::string_view text) { return AuditLines(text); }

}  // namespace brovand_api_types::audit_log
