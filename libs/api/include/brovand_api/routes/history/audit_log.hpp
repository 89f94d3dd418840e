#pragma once
// The management API's audit entry point: handlers record operator actions
// here. The record goes into the state's audit ring at once and into the
// audit file on the blocking pool, so a slow or failing file never holds up
// or fails the action being audited.

#include <brovand_api/http/types.hpp>
#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace brovand_api {
struct AppState;
}

namespace brovand_api::routes::audit_log {

// Lower-case words that mark a message or a key as secret-bearing, looked
// for as substrings.
inline constexpr std::string_view AUDIT_SECRET_KEY_WORDS[] = {
    "password", "passwd", "secret", "token", "apikey", "api_key", "privkey", "private_key", "mnemonic", "seedphrase",
};
inline constexpr std::string_view REDACTED_MARKER = "<redacted>";

// Redacts a record in place before it is stored or shown: pool_switch URLs
// lose their user information, free messages lose the values of key=value
// and key:value words whose key looks secret. Other kinds, the actor and the
// stamps are left alone. Idempotent.
void redact_audit_record(brovand_api_types::audit_log::AuditRecord& record);

// One word of a free message (it may end in one white-space character):
// "Password=hunter2 " becomes "Password=<redacted> ". "=" is tried before
// ":"; an empty value or a key without a secret word leaves the word as is.
[[nodiscard]] std::string redact_message_word(std::string_view word);

// A free message with every word passed through redact_message_word; a
// message without any secret word anywhere comes back unchanged.
[[nodiscard]] std::string redact_message(std::string_view message);

// The categories of free records that note a read (an export): anyone who
// may read can repeat them at will.
inline constexpr std::string_view READ_AUDIT_CATEGORIES[] = {"config_export"};
[[nodiscard]] bool is_read_record(const brovand_api_types::audit_log::AuditEvent& event);

// Stamps `event` with the state's wall clock (the system clock when the
// state has none) and `actor`, redacts it, pushes it into the state's audit ring, then
// appends it on the blocking pool to the file named by BROVAOS_AUDIT_LOG_PATH
// (default "/data/audit.log") under the state's root. Completes once the
// append has been tried; a failed append is dropped. A read record only
// replaces its own earlier copy in the ring and never reaches the file.
[[nodiscard]] brovand_common::runtime::Task<void> record_audit_event(std::shared_ptr<const AppState> state,
                                                                     std::string actor,
                                                                     brovand_api_types::audit_log::AuditEvent event);

// The most of the audit file one read of the audit-log route takes (its end).
inline constexpr std::size_t AUDIT_LOG_TAIL_WINDOW_BYTES = 4 * 1024 * 1024;
inline constexpr std::uint64_t AUDIT_LOG_DEFAULT_LIMIT = 100;
inline constexpr std::uint64_t AUDIT_LOG_MAX_LIMIT = 1000;

// GET /api/audit-log?offset=&limit=: the records of the audit file's last
// 4 MiB, newest first, redacted. A missing or unreadable file reads as an
// empty log.
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_audit_log(http::Request request,
                                                                          std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList audit_log_routes();

}  // namespace brovand_api::routes::audit_log
