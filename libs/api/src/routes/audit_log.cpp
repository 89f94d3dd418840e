#include <brovand_api/routes/audit_log.hpp>

#include <brovand_api/audit_file.hpp>
#include <brovand_api/state.hpp>

namespace brovand_api::routes::audit_log {

namespace audit = brovand_api_types::audit_log;
namespace rt = brovand_common::runtime;

rt::Task<void> record_audit_event(std::shared_ptr<const AppState> state, std::string actor, audit::AuditEvent event) {
    audit::AuditHandle handle{
        .ring = state->audit_ring,
        .appender = std::make_shared<RootAuditFileAppender>(state->root),
        .clock = state->clock,
    };
    // The ring push and the file append both run off the reactor: the file
    // append holds the process-wide audit-file lock across its I/O.
    auto job = [handle = std::move(handle), actor = std::move(actor), event = std::move(event)]() mutable {
        audit::record_event(handle, actor, std::move(event));
    };
    // A panic in the job is reported by the blocking pool; the audited
    // action goes on either way.
    (void)co_await rt::run_blocking(std::move(job));
}

}  // namespace brovand_api::routes::audit_log
