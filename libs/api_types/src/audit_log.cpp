#include <brovand_api_types/audit_log.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/decode_tree.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/unix_time.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace brovand_api_types::audit_log {

namespace {

using brovand_common::decode::Kind;
using brovand_common::decode::Node;

constexpr std::array<std::string_view, std::variant_size_v<AuditEvent>> TAGS = {
    "mode_change",
    "pool_switch",
    "voltage_override",
    "autotuner_profile_select",
    "sysupgrade_staged",
    "sysupgrade_committed",
    "sysupgrade_rollback",
    "pic_recovery_run",
    "free",
    "voltage_override_attempted",
    "pool_config_write",
    "overtemp_shutdown",
    "fan_panic",
    "board_power_off",
    "thermal_emergency_shutdown",
};

// Each variant's fields in file order, for the writer and the reader alike.
#define AUDIT_FIELDS(Type, body)                  \
    template <class V>                            \
    void each_field(Type& e, V&& v) {             \
        body                                      \
    }                                             \
    template <class V>                            \
    void each_field(const Type& e, V&& v) {       \
        body                                      \
    }

AUDIT_FIELDS(ModeChange, v("from", e.from); v("to", e.to);)
AUDIT_FIELDS(PoolSwitch, v("from", e.from); v("to", e.to);)
AUDIT_FIELDS(VoltageOverride, v("chain_id", e.chain_id); v("voltage_v", e.voltage_v);)
AUDIT_FIELDS(AutotunerProfileSelect, v("profile_name", e.profile_name);)
AUDIT_FIELDS(SysupgradeStaged, v("version", e.version); v("manifest_sha256", e.manifest_sha256);)
AUDIT_FIELDS(SysupgradeCommitted, v("version", e.version);)
AUDIT_FIELDS(SysupgradeRollback, v("from_version", e.from_version); v("to_version", e.to_version);
             v("reason", e.reason);)
AUDIT_FIELDS(PicRecoveryRun, v("chain_id", e.chain_id); v("outcome", e.outcome);)
AUDIT_FIELDS(Free, v("category", e.category); v("message", e.message);)
AUDIT_FIELDS(VoltageOverrideAttempted, v("chain_id", e.chain_id); v("requested_voltage_v", e.requested_voltage_v);)
AUDIT_FIELDS(PoolConfigWrite, v("pool_count", e.pool_count); v("changed_fields", e.changed_fields);
             v("secret_fields_redacted", e.secret_fields_redacted);)
AUDIT_FIELDS(OvertempShutdown, v("max_temp_c", e.max_temp_c); v("threshold_c", e.threshold_c);)
AUDIT_FIELDS(FanPanic, v("working_fans", e.working_fans); v("min_fans", e.min_fans);)
AUDIT_FIELDS(BoardPowerOff, v("chain_id", e.chain_id); v("reason", e.reason);)
AUDIT_FIELDS(ThermalEmergencyShutdown, v("reason", e.reason);)

#undef AUDIT_FIELDS

// ---- reading values -------------------------------------------------------

template <class T>
bool read_unsigned(const Node& n, T& out) {
    if (n.kind != Kind::Integer) return false;
    std::uint64_t v = 0;
    if (n.integer_is_u64) {
        v = n.u64;
    } else {
        if (n.integer < 0) return false;
        v = static_cast<std::uint64_t>(n.integer);
    }
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

bool read_value(const Node& n, std::uint8_t& out) { return read_unsigned(n, out); }
bool read_value(const Node& n, std::uint32_t& out) { return read_unsigned(n, out); }
bool read_value(const Node& n, std::uint64_t& out) { return read_unsigned(n, out); }

bool read_value(const Node& n, float& out) {
    double d = 0.0;
    if (n.kind == Kind::Float) {
        d = n.number;
    } else if (n.kind == Kind::Integer) {
        d = n.integer_is_u64 ? static_cast<double>(n.u64) : static_cast<double>(n.integer);
    } else {
        return false;
    }
    // Narrowing a double beyond the float range is undefined in C++; the
    // file's reader has always turned it into an infinity.
    constexpr double max = std::numeric_limits<float>::max();
    if (d > max) {
        out = std::numeric_limits<float>::infinity();
    } else if (d < -max) {
        out = -std::numeric_limits<float>::infinity();
    } else {
        out = static_cast<float>(d);
    }
    return true;
}

bool read_value(const Node& n, std::string& out) {
    if (n.kind != Kind::String) return false;
    out = n.text;
    return true;
}

bool read_value(const Node& n, std::vector<std::string>& out) {
    if (n.kind != Kind::Array) return false;
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        if (item.kind != Kind::String) return false;
        out.push_back(item.text);
    }
    return true;
}

template <class T>
bool read_value(const Node& n, std::optional<T>& out) {
    if (n.kind == Kind::Null) {
        out.reset();
        return true;
    }
    T v{};
    if (!read_value(n, v)) return false;
    out = std::move(v);
    return true;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The members of an object, or the elements of an array from `offset` on,
// looked up by name or position.
class FieldSource {
public:
    static FieldSource object(const Node& table) { return FieldSource(&table, nullptr, 0); }
    static FieldSource array(const std::vector<Node>& items, std::size_t offset) {
        return FieldSource(nullptr, &items, offset);
    }

    // Reads field number `index` named `name` into `out`. Object form: a
    // missing field is an error unless it is optional; a repeated one always
    // is. Array form: every field must be there.
    template <class T>
    void read(std::string_view name, T& out) {
        const std::size_t index = m_used++;
        if (!m_ok) return;
        const Node* node = nullptr;
        if (m_table != nullptr) {
            for (const auto& entry : m_table->entries) {
                if (entry.key != name) continue;
                if (node != nullptr) {
                    m_ok = false;
                    return;
                }
                node = &entry.value;
            }
        } else if (m_offset + index < m_items->size()) {
            node = &(*m_items)[m_offset + index];
        }
        if (node == nullptr) {
            if constexpr (IsOptional<T>::value) {
                if (m_table != nullptr) {
                    out.reset();
                    return;
                }
            }
            m_ok = false;
            return;
        }
        if (!read_value(*node, out)) m_ok = false;
    }

    // All fields read, and in the array form no element left over.
    [[nodiscard]] bool finish() const {
        if (!m_ok) return false;
        return m_table != nullptr || m_items->size() == m_offset + m_used;
    }

private:
    FieldSource(const Node* table, const std::vector<Node>* items, std::size_t offset)
        : m_table(table), m_items(items), m_offset(offset) {}

    const Node* m_table;
    const std::vector<Node>* m_items;
    std::size_t m_offset;
    std::size_t m_used = 0;
    bool m_ok = true;
};

template <std::size_t I>
std::optional<AuditEvent> read_variant(FieldSource& source) {
    std::variant_alternative_t<I, AuditEvent> event{};
    each_field(event, [&](std::string_view name, auto& field) { source.read(name, field); });
    if (!source.finish()) return std::nullopt;
    return AuditEvent(std::in_place_index<I>, std::move(event));
}

template <std::size_t... I>
std::optional<AuditEvent> read_variant_at(std::size_t index, FieldSource& source, std::index_sequence<I...>) {
    using Reader = std::optional<AuditEvent> (*)(FieldSource&);
    constexpr std::array<Reader, sizeof...(I)> readers = {&read_variant<I>...};
    return readers[index](source);
}

std::optional<std::size_t> tag_index(const Node& n) {
    if (n.kind != Kind::String) return std::nullopt;
    for (std::size_t i = 0; i < TAGS.size(); ++i) {
        if (TAGS[i] == n.text) return i;
    }
    return std::nullopt;
}

std::optional<AuditEvent> read_event(const Node& n) {
    constexpr auto all = std::make_index_sequence<std::variant_size_v<AuditEvent>>();
    if (n.kind == Kind::Table) {
        const Node* tag = nullptr;
        for (const auto& entry : n.entries) {
            if (entry.key != "event") continue;
            if (tag != nullptr) return std::nullopt;
            tag = &entry.value;
        }
        if (tag == nullptr) return std::nullopt;
        const auto index = tag_index(*tag);
        if (!index) return std::nullopt;
        FieldSource source = FieldSource::object(n);
        return read_variant_at(*index, source, all);
    }
    if (n.kind == Kind::Array) {
        if (n.items.empty()) return std::nullopt;
        const auto index = tag_index(n.items.front());
        if (!index) return std::nullopt;
        FieldSource source = FieldSource::array(n.items, 1);
        return read_variant_at(*index, source, all);
    }
    return std::nullopt;
}

bool read_event_field(const Node& n, AuditEvent& out) {
    auto event = read_event(n);
    if (!event) return false;
    out = std::move(*event);
    return true;
}

std::optional<AuditRecord> read_record(const Node& n) {
    AuditRecord record;
    const Node* fields[4] = {nullptr, nullptr, nullptr, nullptr};
    constexpr std::array<std::string_view, 4> names = {"timestamp_ms", "schema_version", "actor", "event"};
    if (n.kind == Kind::Table) {
        for (const auto& entry : n.entries) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (entry.key != names[i]) continue;
                if (fields[i] != nullptr) return std::nullopt;
                fields[i] = &entry.value;
            }
        }
    } else if (n.kind == Kind::Array) {
        if (n.items.size() != names.size()) return std::nullopt;
        for (std::size_t i = 0; i < names.size(); ++i) fields[i] = &n.items[i];
    } else {
        return std::nullopt;
    }
    for (const Node* field : fields) {
        if (field == nullptr) return std::nullopt;
    }
    if (!read_value(*fields[0], record.timestamp_ms)) return std::nullopt;
    if (!read_value(*fields[1], record.schema_version)) return std::nullopt;
    if (!read_value(*fields[2], record.actor)) return std::nullopt;
    if (!read_event_field(*fields[3], record.event)) return std::nullopt;
    return record;
}

// ---- writing --------------------------------------------------------------

void write_event(brovand_common::json::Writer& w, const AuditEvent& event) {
    w.begin_object();
    w.member("event", event_tag(event));
    std::visit(
        [&](const auto& e) {
            each_field(e, [&](std::string_view name, const auto& field) {
                using T = std::remove_cvref_t<decltype(field)>;
                w.key(name);
                if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    w.begin_array();
                    for (const auto& item : field) w.value(item);
                    w.end_array();
                } else {
                    w.value(field);
                }
            });
        },
        event);
    w.end_object();
}

std::uint64_t wall_clock_ms(const brovand_common::clock::Clock* clock) {
    const auto now = brovand_common::clock::wall_now_or_system(clock);
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace

std::string_view event_tag(const AuditEvent& event) { return TAGS[event.index()]; }

void append_json(std::string& out, const AuditRecord& record) {
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("timestamp_ms", record.timestamp_ms);
    w.member("schema_version", record.schema_version);
    w.member("actor", record.actor);
    w.key("event");
    write_event(w, record.event);
    w.end_object();
}

std::string to_json(const AuditRecord& record) {
    std::string out;
    append_json(out, record);
    return out;
}

// ---- ring -----------------------------------------------------------------

AuditRing::AuditRing(std::size_t capacity) : m_slots(capacity) {}

void AuditRing::push(AuditRecord record) {
    if (m_total_recorded != std::numeric_limits<std::uint64_t>::max()) ++m_total_recorded;
    const std::size_t capacity = m_slots.size();
    if (capacity == 0) return;
    if (m_size == capacity) {
        // The oldest slot becomes the newest.
        m_slots[m_head] = std::move(record);
        m_head = (m_head + 1) % capacity;
        return;
    }
    m_slots[(m_head + m_size) % capacity] = std::move(record);
    ++m_size;
}

void AuditRing::push_latest(AuditRecord record) {
    const std::size_t capacity = m_slots.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_size; ++i) {
        AuditRecord& r = m_slots[(m_head + i) % capacity];
        if (r.actor == record.actor && r.event == record.event) continue;
        if (kept != i) m_slots[(m_head + kept) % capacity] = std::move(r);
        ++kept;
    }
    m_size = kept;
    push(std::move(record));
}

std::vector<AuditRecord> AuditRing::tail(std::size_t n) const {
    const std::size_t k = n < m_size ? n : m_size;
    std::vector<AuditRecord> out;
    out.reserve(k);
    const std::size_t capacity = m_slots.size();
    for (std::size_t i = m_size - k; i < m_size; ++i) out.push_back(m_slots[(m_head + i) % capacity]);
    return out;
}

// ---- recording ------------------------------------------------------------

void record_event(const AuditHandle& handle, std::string_view actor, AuditEvent event) {
    AuditRecord record;
    record.timestamp_ms = wall_clock_ms(handle.clock.get());
    record.actor = std::string(actor);
    record.event = std::move(event);
    record.schema_version = AUDIT_SCHEMA_VERSION;

    if (handle.ring) {
        const std::lock_guard lock(handle.ring->mutex);
        handle.ring->ring.push(record);
    }
    if (!handle.appender) return;
    const auto configured = brovand_common::env::var(AUDIT_LOG_PATH_ENV);
    const std::string path = configured ? *configured : std::string(DEFAULT_AUDIT_LOG_PATH);
    // The event is already in the ring; a file that cannot be written must
    // not fail the action being audited.
    (void)handle.appender->append(path, record);
}

// ---- reading --------------------------------------------------------------

std::optional<AuditRecord> parse_audit_line(std::string_view line) {
    auto tree = brovand_common::json::parse_tree(line);
    if (!tree) return std::nullopt;
    return read_record(*tree);
}

AuditLines::iterator::iterator(std::string_view rest) : m_rest(rest), m_exhausted(false), m_done(false) {
    advance();
}

void AuditLines::iterator::advance() {
    m_current.reset();
    while (!m_exhausted) {
        const std::size_t end = m_rest.find('\n');
        std::string_view line;
        if (end == std::string_view::npos) {
            line = m_rest;
            m_rest = {};
            m_exhausted = true;
        } else {
            line = m_rest.substr(0, end);
            m_rest.remove_prefix(end + 1);
        }
        m_current = parse_audit_line(line);
        if (m_current) return;
    }
    m_done = true;
}

}  // namespace brovand_api_types::audit_log
