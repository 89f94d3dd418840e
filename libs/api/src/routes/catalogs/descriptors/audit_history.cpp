// GET /api/history/audit: the newest records of the audit ring, masked on
// copies taken out of the ring, never on the ring's own records.

#include <brovand_api/routes/catalogs/descriptors.hpp>

#include "envelope.hpp"
#include "handlers.hpp"

#include <brovand_api/http/readers.hpp>
#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_api/state.hpp>
#include <brovand_api_types/audit_log.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace audit = brovand_api_types::audit_log;
using nlohmann::json;

namespace {

constexpr std::size_t DEFAULT_LIMIT = 64;

json widened_value(std::optional<float> v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return static_cast<double>(*v);
}

// The record's JSON form with every object in byte order and its f32
// fields widened, as every generic-value document holds floats.
json record_value(const audit::AuditRecord& record) {
    json v = json::parse(audit::to_json(record));
    json& event = v["event"];
    if (const auto* e = std::get_if<audit::VoltageOverride>(&record.event)) {
        event["voltage_v"] = widened_value(e->voltage_v);
    } else if (const auto* a = std::get_if<audit::VoltageOverrideAttempted>(&record.event)) {
        event["requested_voltage_v"] = widened_value(a->requested_voltage_v);
    } else if (const auto* o = std::get_if<audit::OvertempShutdown>(&record.event)) {
        event["max_temp_c"] = widened_value(o->max_temp_c);
        event["threshold_c"] = widened_value(o->threshold_c);
    }
    return v;
}

}  // namespace

std::string audit_history_document(std::vector<audit::AuditRecord> records, std::size_t capacity,
                                   std::uint64_t total_seen) {
    return descriptor::document([&](descriptor::Writer& w) {
        w.key("events").begin_array();
        for (audit::AuditRecord& record : records) {
            routes::audit_log::redact_audit_record(record);
            brovand_common::json::write(w, record_value(record));
        }
        w.end_array();
        w.member("returned", records.size())
            .member("ring_capacity", capacity)
            .member("schema", "brovand-api-types::audit_log::AuditRing v1")
            .member("total_seen", total_seen);
    });
}

http::Response audit_history(http::Request request, std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto limit = query.unsigned_integer("limit", std::numeric_limits<std::size_t>::max());
    if (!limit) return std::move(limit.error());
    std::vector<audit::AuditRecord> records;
    std::size_t capacity = 0;
    std::uint64_t total_seen = 0;
    if (state->audit_ring) {
        const std::lock_guard lock(state->audit_ring->mutex);
        const audit::AuditRing& ring = state->audit_ring->ring;
        capacity = ring.capacity();
        const std::size_t take = std::min<std::uint64_t>(limit->value_or(DEFAULT_LIMIT), capacity);
        records = ring.tail(take);
        total_seen = ring.total_recorded();
    }
    return http::Response::json(200, audit_history_document(std::move(records), capacity, total_seen));
}

}  // namespace brovand_api::rest
