/*
 * Stores each report as a JSON and HTML pair named by its test id, keeps the directory within a
 * limit, and supplies the escaping, list and colour helpers for report pages. write_report creates
 * the directory, writes both files, prunes old pairs and then fills the returned record from the
 * document. The first failing step ends the call with its error, and files already written stay in
 * place. The .json file stands for the pair when reports are counted.
 */
#include <brovand_diagnostics/report.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_diagnostics/diagnostics.hpp>

namespace brovand_diagnostics::report {

namespace stdfs = std::filesystem;
using brovand_hal::OsError;

namespace {

// On POSIX the filesystem calls report errno values in the error code, so the number can be passed
// on as one.
DiagnosticsError io_error(const std::error_code& ec) { return DiagnosticsError::io(OsError::from_errno(ec.value())); }

// Creates or truncates (mode 0666 before the umask) and writes everything.
std::expected<void, DiagnosticsError> write_file(const stdfs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(DiagnosticsError::io(OsError::from_errno(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from the count done so far.
        // Empty input skips the loop and leaves an empty file.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(DiagnosticsError::io(OsError::from_errno(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error at close, so success is not claimed before it
    // returns.
    if (::close(fd) != 0) return std::unexpected(DiagnosticsError::io(OsError::from_errno(errno)));
    return {};
}

// A file that is not there counts as success, so a pair that has lost one half can still be
// pruned.
std::expected<void, DiagnosticsError> remove_if_exists(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return {};
    // A false result without an error code means the file vanished after the check, which is the
    // wanted state anyway.
    if (!stdfs::remove(path, ec) && ec) return std::unexpected(io_error(ec));
    return {};
}

// Deletes the oldest report pairs beyond the limit. A stem that is not a
// UUID is not ours to delete, but it still takes its place in the count.
// `newest` (the report just written) counts as the newest whatever its time
// says: a board that booted with its clock years behind stamps it older than
// every report it kept, and would otherwise delete it at once.
std::expected<void, DiagnosticsError> prune(const stdfs::path& dir, std::size_t max_reports,
                                            const std::string& newest) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return {};  // the directory cannot be inspected: nothing to prune
    struct Entry {
        stdfs::file_time_type mtime;
        std::string stem;
    };
    std::vector<Entry> entries;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_error(ec));
        const stdfs::path& p = it->path();
        // Counting one extension makes each pair count once.
        if (p.extension() != ".json") continue;
        std::error_code time_ec;
        auto mtime = it->last_write_time(time_ec);
        // An unreadable time becomes the Unix epoch, which places the entry among the first to be
        // deleted.
        if (time_ec) mtime = stdfs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
        entries.push_back({mtime, p.stem().string()});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is picked up here rather than taken for a complete listing.
    if (ec) return std::unexpected(io_error(ec));
    // Also keeps the unsigned subtraction below from wrapping.
    if (entries.size() <= max_reports) return {};

    // Oldest first, with the new report forced to the end. Entries with equal times keep the order
    // in which the directory listed them.
    std::stable_sort(entries.begin(), entries.end(), [&newest](const Entry& a, const Entry& b) {
        const bool a_newest = a.stem == newest;
        const bool b_newest = b.stem == newest;
        if (a_newest != b_newest) return b_newest;
        return a.mtime < b.mtime;
    });
    // With 22 entries and a limit of 20, the first two are looked at. If one of them is not a UUID
    // it is skipped and no later entry replaces it, so 21 remain.
    const std::size_t excess = entries.size() - max_reports;
    for (std::size_t i = 0; i < excess; ++i) {
        const std::string& stem = entries[i].stem;
        if (!brovand_common::Uuid::parse(stem)) continue;
        // The HTML goes first: if a removal fails, the .json is still there, so the pair is
        // counted and tried again at the next prune.
        if (auto r = remove_if_exists(dir / (stem + ".html")); !r) return r;
        if (auto r = remove_if_exists(dir / (stem + ".json")); !r) return r;
    }
    return {};
}

// Gives an empty string when the document is not an object or the key is missing or not text, so a
// board health array simply has no date or firmware version.
std::string member_text(const nlohmann::json& document, const char* key) {
    if (!document.is_object()) return {};
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// The path is resolved against the root given to write_report, and 20 is the number of pairs prune
// aims to keep.
ReportStore default_report_dir() { return ReportStore{"/data/reports", 20}; }

std::expected<StoredReport, DiagnosticsError> write_report(const brovand_common::fs::Root& root,
                                                           const ReportStore& store, brovand_common::Uuid test_id,
                                                           std::string_view html, const nlohmann::json& document) {
    const stdfs::path dir = root.resolve(store.dir);
    std::error_code ec;
    stdfs::create_directories(dir, ec);  // 0777 before the umask
    if (ec) return std::unexpected(io_error(ec));

    // Our writer cannot fail on a value nlohmann holds: invalid UTF-8 in a
    // string is written through as it is.
    const std::string json_text = brovand_common::json::to_string(document, true);
    const std::string id = test_id.hyphenated();
    if (auto r = write_file(dir / (id + ".json"), json_text); !r) return std::unexpected(r.error());
    if (auto r = write_file(dir / (id + ".html"), html); !r) return std::unexpected(r.error());

    // Runs after both files exist, so the new report is part of the count. An error here fails the
    // call although the report is already on disk.
    if (auto r = prune(dir, store.max_reports, id); !r) return std::unexpected(r.error());

    StoredReport stored;
    stored.report_id = test_id;
    stored.html_size_bytes = html.size();
    stored.json_size_bytes = json_text.size();
    stored.grade = report_grade_of(document);
    stored.report_type = report_type_of(document);
    stored.generated_at = member_text(document, "generated_at");
    stored.firmware_version = member_text(document, "firmware_version");
    return stored;
}

// An explicit text in report_type wins. Without one, an object holding report_version is a
// hashreport, whatever value that key has.
std::string report_type_of(const nlohmann::json& document) {
    if (document.is_array()) return "board_health_snapshot";
    if (document.is_object()) {
        const auto type = document.find("report_type");
        if (type != document.end() && type->is_string()) return type->get<std::string>();
        if (document.contains("report_version")) return "hashreport";
    }
    return "diagnostic_snapshot";
}

// The key unit_grade takes precedence, and grade is looked up just when it is absent. A numeric
// grade such as 3 becomes the text 3; a null or other type gives no grade.
std::optional<std::string> report_grade_of(const nlohmann::json& document) {
    if (!document.is_object()) return std::nullopt;
    auto it = document.find("unit_grade");
    if (it == document.end()) it = document.find("grade");
    if (it == document.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return brovand_common::json::to_string(*it);
    return std::nullopt;
}

std::expected<nlohmann::json, DiagnosticsError> parse_report_document(std::string_view text) {
    auto value = brovand_common::json::parse_value(text);
    if (!value) {
        return std::unexpected(DiagnosticsError::report_generation("JSON parse error: " + value.error().text()));
    }
    return std::move(*value);
}

// Works in one pass over the input, so the ampersands it adds are not escaped again. Both quote
// characters are covered, which lets the result stand inside a quoted attribute too.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Escapes the items itself and returns finished markup, so callers must not escape the result
// again.
std::string render_list(std::span<const std::string> items) {
    if (items.empty()) return "<p>None.</p>";
    std::string out = "<ul>";
    for (const auto& item : items) {
        out += "<li>";
        out += html_escape(item);
        out += "</li>";
    }
    out += "</ul>";
    return out;
}

// Matches the exact capital letter. Anything else, including an empty or lower-case grade, gets
// the red of the last line.
std::string_view grade_colour(std::string_view grade) {
    if (grade == "A") return "#16a34a";
    if (grade == "B") return "#65a30d";
    if (grade == "C") return "#ca8a04";
    if (grade == "D") return "#ea580c";
    return "#dc2626";
}

// Classes 0 to 3 run from green to red, and any other class is shown in grey.
std::string_view chip_colour(std::uint8_t colour_class) {
    switch (colour_class) {
        case 0: return "#22c55e";
        case 1: return "#eab308";
        case 2: return "#f97316";
        case 3: return "#ef4444";
        default: return "#6b7280";
    }
}

}  // namespace brovand_diagnostics::report
