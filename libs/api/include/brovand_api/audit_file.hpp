#pragma once
// The audit file: one JSON line per record, appended under a process-wide
// lock and trimmed to a size cap by dropping its oldest whole lines.

#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <string_view>

namespace brovand_api {

struct AppState;

inline constexpr std::string_view AUDIT_LOG_MAX_BYTES_ENV = "BROVAOS_AUDIT_LOG_MAX_BYTES";
inline constexpr std::uint64_t DEFAULT_AUDIT_LOG_MAX_BYTES = 1'048'576;

// BROVAOS_AUDIT_LOG_MAX_BYTES as an unsigned decimal (a leading "+" allowed);
// unset, unreadable or 0 gives 1 MiB.
[[nodiscard]] std::uint64_t audit_log_max_bytes();

// Appends the record's line to the file at the logical `path` (creating its
// directories and the file as needed), then, when the file has grown past
// the cap, replaces it atomically with its longest tail of whole lines that
// fits. Logs nothing: the caller decides what a failure means.
[[nodiscard]] brovand_common::Status append_audit_record(const brovand_common::fs::Root& root, std::string_view path,
                                                         const brovand_api_types::audit_log::AuditRecord& record);

// When the file is larger than `cap` bytes, replaces it atomically with its
// longest tail that fits in `cap` and starts at a line start (empty when not
// even the last line fits). A file whose size cannot be read is left alone.
// append_audit_record runs it under its lock; other callers must not race it
// with appends.
[[nodiscard]] brovand_common::Status trim_audit_file(const brovand_common::fs::Root& root, std::string_view path,
                                                     std::uint64_t cap);

// The file seam of the audit log, filled with append_audit_record under a root.
class RootAuditFileAppender final : public brovand_api_types::audit_log::AuditFileAppender {
public:
    explicit RootAuditFileAppender(brovand_common::fs::Root root) : m_root(std::move(root)) {}
    [[nodiscard]] brovand_common::Status append(std::string_view path,
                                                const brovand_api_types::audit_log::AuditRecord& record) const override {
        return append_audit_record(m_root, path, record);
    }

private:
    brovand_common::fs::Root m_root;
};

// The state's audit ring, its file under the state's root and its clock:
// what records an event beside the API's own.
[[nodiscard]] brovand_api_types::audit_log::AuditHandle audit_handle(const AppState& state);

}  // namespace brovand_api
