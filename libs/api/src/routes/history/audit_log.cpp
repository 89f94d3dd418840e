#include <brovand_api/routes/history/audit_log.hpp>
#include <brovand_common/unix_time.hpp>

#include <brovand_api/audit_file.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/text.hpp>
#include <brovand_stratum/events.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/lossy_utf8.hpp>

#include "ascii_case.hpp"
#include "file_tail.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include <chrono>
#include <mutex>

namespace brovand_api::routes::audit_log {

namespace audit = brovand_api_types::audit_log;
namespace rt = brovand_common::runtime;

namespace {

std::string audit_log_path() {
    const auto configured = brovand_common::env::var(audit::AUDIT_LOG_PATH_ENV);
    return configured ? *configured : std::string(audit::DEFAULT_AUDIT_LOG_PATH);
}

bool has_secret_word(std::string_view text) {
    const std::string lower = ascii_case::to_lower(text);
    for (const auto word : AUDIT_SECRET_KEY_WORDS) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Byte length of the Unicode White_Space character that starts `s`, 0 when
// it starts with anything else.
std::size_t whitespace_len(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    if (s.size() < 3) return 0;
    if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    if (c != 0xE2) return 0;
    if (b(1) == 0x80) {
        const unsigned char t = b(2);
        return (t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF ? 3 : 0;
    }
    return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
}

}  // namespace

std::string redact_message_word(std::string_view word) {
    const std::string_view core = brovand_common::text::trim_end(word);
    const std::string_view tail = word.substr(core.size());
    for (const char separator : {'=', ':'}) {
        const auto at = core.find(separator);
        if (at == std::string_view::npos) continue;
        const std::string_view key = core.substr(0, at);
        if (at + 1 == core.size() || !has_secret_word(key)) continue;
        std::string out(key);
        out += separator;
        out += REDACTED_MARKER;
        out += tail;
        return out;
    }
    return std::string(word);
}

std::string redact_message(std::string_view message) {
    if (!has_secret_word(message)) return std::string(message);
    std::string out;
    out.reserve(message.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < message.size();) {
        const std::size_t ws = whitespace_len(message.substr(i));
        if (ws == 0) {
            ++i;
            continue;
        }
        i += ws;
        out += redact_message_word(message.substr(start, i - start));
        start = i;
    }
    if (start < message.size()) out += redact_message_word(message.substr(start));
    return out;
}

void redact_audit_record(audit::AuditRecord& record) {
    if (auto* sw = std::get_if<audit::PoolSwitch>(&record.event)) {
        sw->to = brovand_stratum::redact_url(sw->to);
        if (sw->from) sw->from = brovand_stratum::redact_url(*sw->from);
    } else if (auto* free = std::get_if<audit::Free>(&record.event)) {
        free->message = redact_message(free->message);
    }
}

bool is_read_record(const audit::AuditEvent& event) {
    const auto* free = std::get_if<audit::Free>(&event);
    if (free == nullptr) return false;
    for (const std::string_view category : READ_AUDIT_CATEGORIES) {
        if (free->category == category) return true;
    }
    return false;
}

rt::Task<void> record_audit_event(std::shared_ptr<const AppState> state, std::string actor, audit::AuditEvent event) {
    audit::AuditRecord record{
        .timestamp_ms = brovand_common::clock::unix_ms_now(state->clock),
        .schema_version = audit::AUDIT_SCHEMA_VERSION,
        .actor = std::move(actor),
        .event = std::move(event),
    };
    redact_audit_record(record);
    // Reads cost nothing to repeat: the ring keeps the latest of each and
    // the file none, so no number of reads pushes out a change's record.
    const bool read = is_read_record(record.event);
    // The ring is in memory and its lock is held only for the push, so the
    // record is readable as soon as the action has been taken.
    if (state->audit_ring) {
        const std::lock_guard lock(state->audit_ring->mutex);
        if (read) {
            state->audit_ring->ring.push_latest(record);
        } else {
            state->audit_ring->ring.push(record);
        }
    }
    if (read) co_return;
    // The file append holds the process-wide audit-file lock across its I/O.
    auto job = [root = state->root, record = std::move(record)] {
        const std::string path = audit_log_path();
        // The record is already in the ring; a file that cannot be written
        // must not fail the action being audited.
        (void)append_audit_record(root, path, record);
    };
    (void)co_await rt::run_blocking(std::move(job));
}

namespace {

// The window's records in file order; none for a file that cannot be read.
std::vector<audit::AuditRecord> read_window(const brovand_common::fs::Root& root, const std::string& path) {
    std::vector<audit::AuditRecord> out;
    const auto tail = read_file_tail(root, path, AUDIT_LOG_TAIL_WINDOW_BYTES);
    if (!tail) return out;
    const std::string text = brovand_common::text::lossy_utf8(tail->bytes);
    for (const auto& record : audit::read_audit_lines(text)) out.push_back(record);
    return out;
}

}  // namespace

rt::Task<http::Response> get_audit_log(http::Request request, std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    auto offset = query.unsigned_integer("offset", std::numeric_limits<std::uint32_t>::max());
    if (!offset) co_return std::move(offset.error());
    auto limit = query.unsigned_integer("limit", std::numeric_limits<std::uint32_t>::max());
    if (!limit) co_return std::move(limit.error());
    const std::uint64_t skip = offset->value_or(0);
    const std::uint64_t take = std::clamp<std::uint64_t>(limit->value_or(AUDIT_LOG_DEFAULT_LIMIT), 1,
                                                         AUDIT_LOG_MAX_LIMIT);
    const std::string path = audit_log_path();

    auto read_job = [root = state->root, path] { return read_window(root, path); };
    auto read = co_await rt::run_blocking(std::move(read_job));
    std::vector<audit::AuditRecord> records = read ? std::move(*read) : std::vector<audit::AuditRecord>{};

    nlohmann::json events = nlohmann::json::array();
    const std::uint64_t total = records.size();
    for (std::uint64_t i = skip; i < total && events.size() < take; ++i) {
        audit::AuditRecord& record = records[records.size() - 1 - i];
        redact_audit_record(record);
        events.push_back(nlohmann::json::parse(audit::to_json(record), nullptr, false));
    }
    nlohmann::json body = nlohmann::json::object();
    body["returned"] = events.size();
    body["events"] = std::move(events);
    body["limit"] = take;
    body["offset"] = skip;
    body["path"] = brovand_common::text::lossy_utf8(path);
    body["redacted"] = true;
    body["schema"] = "brovand-api persistent audit-log v1";
    body["total"] = total;
    co_return http::Response::json(200, brovand_common::json::to_string(body));
}

http::RouteList audit_log_routes() {
    return {http::Binding{.method = http::Method::Get, .path = "/api/audit-log", .handler = get_audit_log}};
}

}  // namespace brovand_api::routes::audit_log
