#include <brovand_api/routes/audit_log.hpp>
#include <brovand_common/unix_time.hpp>

#include <brovand_api/audit_file.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/env.hpp>

#include <chrono>
#include <mutex>

namespace brovand_api::routes::audit_log {

namespace audit = brovand_api_types::audit_log;
namespace rt = brovand_common::runtime;

namespace {

// Milliseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t wall_ms(const brovand_common::clock::Clock* clock) {
    return brovand_common::clock::unix_ms(clock != nullptr ? clock->wall_now() : std::chrono::system_clock::now());
}

}  // namespace

rt::Task<void> record_audit_event(std::shared_ptr<const AppState> state, std::string actor, audit::AuditEvent event) {
    audit::AuditRecord record{
        .timestamp_ms = wall_ms(state->clock.get()),
        .schema_version = audit::AUDIT_SCHEMA_VERSION,
        .actor = std::move(actor),
        .event = std::move(event),
    };
    // The ring is in memory and its lock is held only for the push, so the
    // record is readable as soon as the action has been taken.
    if (state->audit_ring) {
        const std::lock_guard lock(state->audit_ring->mutex);
        state->audit_ring->ring.push(record);
    }
    // The file append holds the process-wide audit-file lock across its I/O.
    auto job = [root = state->root, record = std::move(record)] {
        const auto configured = brovand_common::env::var(audit::AUDIT_LOG_PATH_ENV);
        const std::string path = configured ? *configured : std::string(audit::DEFAULT_AUDIT_LOG_PATH);
        // The record is already in the ring; a file that cannot be written
        // must not fail the action being audited.
        (void)append_audit_record(root, path, record);
    };
    (void)co_await rt::run_blocking(std::move(job));
}

}  // namespace brovand_api::routes::audit_log
