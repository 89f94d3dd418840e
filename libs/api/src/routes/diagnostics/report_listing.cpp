// The stored reports, newest first, and the log files described by their
// metadata only (never their contents).

#include <brovand_api/routes/diagnostics/reports.hpp>

#include <brovand_api/http/readers.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>
#include <brovand_diagnostics/diagnostics.hpp>
#include <brovand_diagnostics/report.hpp>
#include <brovand_hal/error.hpp>

#include "off_reactor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace brovand_api::rest {

namespace {

using brovand_diagnostics::DiagnosticsError;
using brovand_hal::OsError;
using json = nlohmann::json;
namespace report = brovand_diagnostics::report;

// Used when the query gives no limit. The clamp in diagnostics_reports_recent applies to this
// value too, so it must stay between 1 and MAX_LIMIT to take effect as written.
constexpr std::uint64_t DEFAULT_LIMIT = 10;
constexpr std::uint64_t MAX_LIMIT = 20;

// One row of the listing. html_size_bytes stays 0 when the page cannot be found, and an absent
// grade becomes null in the answer.
struct Summary {
    std::string report_id;
    std::string test_type;
    std::string generated_at;
    std::string firmware_version;
    std::uint64_t html_size_bytes = 0;
    std::uint64_t json_size_bytes = 0;
    std::optional<std::string> grade;
};


// A missing key or a value of another type gives an empty text, so a report without these members
// is still listed.
std::string top_text(const json& document, const char* key) {
    if (!document.is_object()) return {};
    auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads each stored JSON report in full, since type, time and grade stand only inside the
// document. Entries that are not reports are passed over, but a report that cannot be read or
// parsed makes the whole listing an error.
std::expected<std::vector<Summary>, DiagnosticsError> list_reports(const brovand_common::fs::Root& root) {
    const std::string dir = report::default_report_dir().dir;
    const std::string real = root.resolve(dir).string();
    struct stat st{};
    // A failing stat gives an empty list and not an error, which covers a store where no report
    // directory exists yet.
    if (::stat(real.c_str(), &st) != 0) return std::vector<Summary>{};
    DIR* handle = ::opendir(real.c_str());
    if (handle == nullptr) return std::unexpected(DiagnosticsError::io(OsError::from_errno(errno)));
    // The names are collected and the directory is closed before any report is opened, so the
    // early returns of the second loop have no handle to release.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so errno must be zero before each call to tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(handle);
        if (entry == nullptr) {
            // Saved at once, because closedir may overwrite errno.
            const int err = errno;
            if (err != 0) {
                ::closedir(handle);
                return std::unexpected(DiagnosticsError::io(OsError::from_errno(err)));
            }
            break;
        }
        // The name is copied because the entry's storage may be reused by the next readdir.
        names.emplace_back(entry->d_name);
    }
    ::closedir(handle);

    std::vector<Summary> out;
    for (const std::string& name : names) {
        const std::size_t dot = name.rfind('.');
        // Only the last extension counts: "x.json.tmp" is skipped, and so is a bare ".json", whose
        // dot is at 0.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
        // The part before the dot must be a UUID; other JSON files in the directory are ignored
        // without an error.
        const std::optional<brovand_common::Uuid> id = brovand_common::Uuid::parse(std::string_view(name).substr(0, dot));
        if (!id) continue;
        auto text = diag::read_utf8_file(real + "/" + name);
        // A report another request's save pruned after the directory was
        // read is simply gone, not a failure of the listing.
        if (!text && text.error().code == ENOENT) continue;
        if (!text) return std::unexpected(DiagnosticsError::io(std::move(text.error())));
        auto document = report::parse_report_document(*text);
        if (!document) return std::unexpected(std::move(document.error()));
        Summary s;
        s.report_id = id->hyphenated();
        s.test_type = report::report_type_of(*document);
        s.generated_at = top_text(*document, "generated_at");
        s.firmware_version = top_text(*document, "firmware_version");
        s.json_size_bytes = text->size();
        struct stat page{};
        // The page is looked for under the hyphenated id, not under the name the JSON file happens
        // to have. A report without its page stays in the list.
        if (::stat((real + "/" + s.report_id + ".html").c_str(), &page) == 0) {
            s.html_size_bytes = static_cast<std::uint64_t>(page.st_size);
        }
        s.grade = report::report_grade_of(*document);
        out.push_back(std::move(s));
    }
    // The times are compared as text, so newest first holds only while they share one format that
    // sorts by time. An empty time goes last, and the stable sort keeps equal ones in directory
    // order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Summary& a, const Summary& b) { return a.generated_at > b.generated_at; });
    return out;
}

http::Response recent_answer(const AppState& state, std::uint64_t limit) {
    auto listed = list_reports(state.root);
    if (!listed) return diag::error_answer(500, listed.error().to_string());
    json reports = json::array();
    // The limit is applied only here, after all reports were read and sorted, because the newest
    // ones are not known before that.
    for (std::size_t i = 0; i < listed->size() && i < limit; ++i) {
        const Summary& s = (*listed)[i];
        json entry = json::object();
        entry["report_id"] = s.report_id;
        entry["test_type"] = s.test_type;
        entry["generated_at"] = s.generated_at;
        entry["firmware_version"] = s.firmware_version;
        entry["html_size_bytes"] = s.html_size_bytes;
        entry["json_size_bytes"] = s.json_size_bytes;
        entry["grade"] = s.grade ? json(*s.grade) : json(nullptr);
        reports.push_back(std::move(entry));
    }
    json body = json::object();
    body["reports"] = std::move(reports);
    body["status"] = "ok";
    return diag::json_answer(200, body);
}

// ---- log manifest ----------------------------------------------------------

struct LogSource {
    std::string_view id;
    std::string_view label;
    std::string_view path;
    // None means that no endpoint serves this log's contents; the manifest then shows null.
    std::optional<std::string_view> content_endpoint;
    std::string_view content_access;
    std::vector<std::string_view> limitations;
};

// The table is built on the first call and kept for the life of the program. Its views point at
// string literals, so entries added here must not refer to temporary strings.
const std::array<LogSource, 4>& log_sources() {
    static const std::array<LogSource, 4> sources{{
        {"brovand-runtime",
         "brovand runtime log",
         "/tmp/brovand.log",
         "/api/debug/log?lines=200",
         "mode_gated_content_endpoint",
         {"Manifest checks metadata only.",
          "Log contents are exposed only through /api/debug/log in allowed modes.",
          "Content endpoint reads only a bounded suffix of the log file."}},
        {"dashboard-server",
         "dashboard server log",
         "/tmp/dashboard.log",
         std::nullopt,
         "not_exposed_metadata_only",
         {"Manifest checks metadata only; dashboard log contents are not exposed by this endpoint."}},
        {"system-messages",
         "system messages",
         "/var/log/messages",
         std::nullopt,
         "not_exposed_metadata_only",
         {"Manifest checks metadata only; syslog contents are not exposed by this endpoint."}},
        {"kernel-dmesg-file",
         "kernel message file",
         "/var/log/dmesg",
         std::nullopt,
         "not_exposed_metadata_only",
         {"Manifest checks metadata only; kernel log contents are not exposed by this endpoint."}},
    }};
    return sources;
}

// The standard description of an error kind, as operators see it from
// other tools of the system.
std::string_view error_kind_text(int err) {
    // ENOENT has no case of its own because manifest_sources reports it as "missing" and does not
    // use this text for it.
    switch (err) {
        case EACCES:
        case EPERM: return "permission denied";
        case ENOTDIR: return "not a directory";
        case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case ENAMETOOLONG: return "invalid filename";
        case EIO: return "uncategorized error";
        default: return "other error";
    }
}

// ordered_json keeps members in the order they are assigned, so the order of the assignments below
// is the order clients receive.
std::vector<nlohmann::ordered_json> manifest_sources(const AppState& state) {
    std::vector<nlohmann::ordered_json> sources;
    for (const LogSource& src : log_sources()) {
        nlohmann::ordered_json entry;
        entry["id"] = src.id;
        entry["label"] = src.label;
        entry["path"] = src.path;
        entry["content_endpoint"] = src.content_endpoint ? nlohmann::ordered_json(*src.content_endpoint)
                                                         : nlohmann::ordered_json(nullptr);
        entry["content_access"] = src.content_access;
        struct stat st{};
        const std::string real = state.root.resolve(src.path).string();
        if (::stat(real.c_str(), &st) == 0) {
            entry["metadata_status"] = "available";
            entry["exists"] = true;
            entry["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
            const std::int64_t secs = st.st_mtim.tv_sec;
            // The seconds are signed. A time before 1970 cast to unsigned would turn into a huge
            // number, so it is reported as null.
            if (secs >= 0) {
                // Seconds and nanoseconds join into whole milliseconds, rounded down: 1700000000 s
                // and 123456789 ns give 1700000000123.
                entry["modified_ms"] = static_cast<std::uint64_t>(secs) * 1000U +
                                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000U;
            } else {
                entry["modified_ms"] = nullptr;
            }
        } else {
            // Taken before the strings below are built, since an allocation may change errno.
            const int err = errno;
            entry["metadata_status"] =
                err == ENOENT ? std::string("missing") : "metadata_unavailable: " + std::string(error_kind_text(err));
            // A log that could not be examined, for example for lack of permission, is also marked
            // false; metadata_status tells that case from a missing file.
            entry["exists"] = false;
            entry["size_bytes"] = nullptr;
            entry["modified_ms"] = nullptr;
        }
        entry["limitations"] = src.limitations;
        sources.push_back(std::move(entry));
    }
    return sources;
}

}  // namespace

void serialize_modified_ms(nlohmann::json& object, std::optional<std::uint64_t> modified_ms) {
    // The key is written in both cases, with null for an unknown time, so a reader need not handle
    // its absence.
    object["modified_ms"] = modified_ms ? json(*modified_ms) : json(nullptr);
}

brovand_common::runtime::Task<http::Response> diagnostics_reports_recent(http::Request request,
                                                                         std::shared_ptr<AppState> state) {
    const http::Query query = http::Query::parse(request.query);
    // The bound passed is the largest 64-bit value, so a limit above MAX_LIMIT is left for the
    // clamp below to lower.
    auto limit = query.unsigned_integer("limit", std::numeric_limits<std::uint64_t>::max());
    if (!limit) return diag::ready(std::move(limit.error()));
    // No limit gives 10, 0 becomes 1 and 500 becomes 20.
    const std::uint64_t n = std::clamp<std::uint64_t>(limit->value_or(DEFAULT_LIMIT), 1, MAX_LIMIT);
    return diag::off_reactor([state = std::move(state), n] { return recent_answer(*state, n); });
}

brovand_common::runtime::Task<http::Response> diagnostics_logs_manifest(http::Request /*request*/,
                                                                        std::shared_ptr<AppState> state) {
    return diag::off_reactor([state = std::move(state)] {
        // Declared member order, not sorted keys.
        std::string body = R"({"status":"ok","read_only":true,"content_collected":false,"sources":[)";
        const auto sources = manifest_sources(*state);
        bool first = true;
        for (const auto& s : sources) {
            if (!first) body += ',';
            first = false;
            // Each source is serialised by itself and set into the hand-written frame, which keeps
            // its member order; the flag above puts commas between entries only.
            body += brovand_common::json::to_string(s);
        }
        // Closes the array and the object opened by the first literal, so the two must be changed
        // together. The adjacent literals join into one string.
        body += R"(],"limitations":["This endpoint never returns log lines.","This endpoint never tails, greps, )"
                R"(truncates, deletes, or rotates logs.","Use the mode-gated bounded log content endpoint only when )"
                R"(log contents are required."]})";
        return http::Response::json(200, std::move(body));
    });
}

}  // namespace brovand_api::rest
