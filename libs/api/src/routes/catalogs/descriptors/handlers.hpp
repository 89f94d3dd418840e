#pragma once
// The descriptor handlers that read the unit's state.

#include <brovand_api/http/types.hpp>
#include <brovand_api_types/audit_log.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brovand_api::rest {

// The audit history body: `records` (oldest first) masked, with the ring's
// capacity and count of records ever pushed.
[[nodiscard]] std::string audit_history_document(std::vector<brovand_api_types::audit_log::AuditRecord> records,
                                                 std::size_t capacity, std::uint64_t total_seen);

// GET /api/history/audit: `limit` (64 when absent, at most the ring's
// capacity) newest records; an unreadable `limit` is the query refusal.
[[nodiscard]] http::Response audit_history(http::Request request,
                                                                          std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
