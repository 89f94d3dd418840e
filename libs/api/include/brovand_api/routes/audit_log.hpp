#pragma once
// The management API's audit entry point: handlers record operator actions
// here. The record goes into the state's audit ring at once and into the
// audit file on the blocking pool, so a slow or failing file never holds up
// or fails the action being audited.

#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <string>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::routes::audit_log {

// Stamps `event` with the state's wall clock (the system clock when the
// state has none) and `actor`, pushes it into the state's audit ring, then
// appends it on the blocking pool to the file named by BROVAOS_AUDIT_LOG_PATH
// (default "/data/audit.log") under the state's root. Completes once the
// append has been tried; a failed append is dropped.
[[nodiscard]] brovand_common::runtime::Task<void> record_audit_event(std::shared_ptr<const AppState> state,
                                                                     std::string actor,
                                                                     brovand_api_types::audit_log::AuditEvent event);

}  // namespace brovand_api::routes::audit_log
