#include "internal.hpp"

#include <brovand_api/state.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/process.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/unix_time.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

namespace {

using brovand_common::text::lossy_utf8;

namespace fs = brovand_common::fs;
namespace process = brovand_common::process;
namespace sfs = std::filesystem;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;

constexpr std::size_t ENTRY_CAP = 64;
constexpr std::uint64_t SIZE_CAP = 268'435'456;
constexpr std::size_t LISTING_LINE_MAX = 16 * 1024;
constexpr std::size_t STDERR_KEPT = 64 * 1024;
// tar quotes the member names of a hostile archive: only this much of its
// text, in printable form, goes back to the client.
constexpr std::size_t TOOL_TEXT_QUOTED = 512;

IocFinding internal(std::string id, IocSeverity severity, std::string title, std::string remediation,
                    std::optional<std::string> path = std::nullopt) {
    return {std::move(id), severity, std::move(title), std::move(path), std::move(remediation), true};
}

IocFinding traversal(std::string path) {
    return internal("BROVA-INTERNAL-004", IocSeverity::Critical, "Tarball contains path-traversal entry (slip attempt)",
                    "Tarball includes an entry whose canonicalized path escapes the extraction root. Refusing flash.",
                    std::move(path));
}

IocFinding tar_unavailable(std::string_view error) {
    return internal("BROVA-INTERNAL-003", IocSeverity::Critical, "tar binary unavailable on target",
                    fmt::format("Cannot spawn `tar` to inspect the staged tarball ({}). Install tar (busybox-tar is "
                                "sufficient) before retrying. This surfaces as a 400 Bad Request, not a 500 \u2014 the "
                                "daemon itself is healthy; the rootfs is missing the `tar` binary.",
                                error));
}

IocFinding tar_failed(std::string_view stderr_text) {
    return internal("BROVA-INTERNAL-002", IocSeverity::Critical, "Stock firmware tarball failed to extract",
                    fmt::format("tar -xf returned non-zero. stderr: {}",
                                brovand_common::text::printable_excerpt(stderr_text, TOOL_TEXT_QUOTED)));
}

IocFinding inode_bomb() {
    return internal("BROVA-INTERNAL-006", IocSeverity::Critical,
                    fmt::format("tarball inode-bomb (entry count > {} cap)", ENTRY_CAP),
                    fmt::format("Tar header-walk reports {} entries (cap is {}). Real Bitmain S9 stock tarballs ship 12 "
                                "entries; the cap is ~5x that for headroom. Refusing pre-extract \u2014 staged tarball "
                                "appears to be an inode-bomb attack designed to blow up readdir or IOC-scan walks "
                                "downstream. The daemon never extracted a single byte.",
                                ENTRY_CAP + 1, ENTRY_CAP));
}

IocFinding header_bomb(std::uint64_t total) {
    return internal("BROVA-INTERNAL-005", IocSeverity::Critical,
                    "tarball decompression bomb (header-claimed size > 256 MiB)",
                    fmt::format("Tar header-walk reports cumulative entry sizes \u2265 {} bytes (cap is {} bytes). "
                                "Refusing pre-extract \u2014 staged tarball appears to be a decompression-bomb attack. "
                                "The daemon never extracted a single byte.",
                                total, SIZE_CAP));
}

IocFinding size_bomb(std::uint64_t total) {
    return internal("BROVA-INTERNAL-005", IocSeverity::Critical, "tarball decompression bomb (uncompressed size > 256 MiB)",
                    fmt::format("Cumulative uncompressed size {} bytes exceeds the {} byte cap. Refusing flash \u2014 "
                                "staged tarball appears to be a decompression-bomb attack.",
                                total, SIZE_CAP));
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::vector<std::string_view> split_ws(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Components of a member name ("./" and trailing slashes dropped); none
// when it is absolute, climbs, or is empty.
std::optional<std::vector<std::string>> member_parts(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : sfs::path(name)) {
        const std::string p = part.string();
        if (p.empty() || p == ".") continue;
        if (p == "..") return std::nullopt;
        parts.push_back(p);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

bool has_prefix(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
    if (prefix.size() >= parts.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (parts[i] != prefix[i]) return false;
    }
    return true;
}

// Whether `target`, relative to the directory of member `parts`, stays in
// the tree (components alone, as the containment walk normalises).
bool relative_target_stays(const std::vector<std::string>& parts, std::string_view target) {
    std::vector<std::string> at(parts.begin(), parts.end() - 1);
    for (const auto& part : sfs::path(target)) {
        const std::string p = part.string();
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(p);
    }
    return true;
}

// One streamed pass over the archive listing: entry and claimed-size caps,
// and the refusal of every member that could land outside the scratch
// directory, before anything is extracted. Kills tar as soon as it refuses.
class ListingCheck {
public:
    // A refusal, or none to go on with the next line.
    std::optional<IocFinding> line(std::string_view raw) {
        const std::string_view text = brovand_common::text::trim(raw);
        if (text.empty()) return std::nullopt;
        if (m_count == ENTRY_CAP) return inode_bomb();
        ++m_count;
        const ListingEntry e = parse_listing_line(text);
        if (e.size) {
            m_claimed = add_saturating(m_claimed, *e.size);
            if (m_claimed > SIZE_CAP) return header_bomb(m_claimed);
        }
        if (!e.readable) return traversal(std::string(text));
        auto parts = member_parts(e.name);
        if (!parts) return traversal(e.name);
        for (const auto& link : m_links) {
            if (has_prefix(*parts, link)) return traversal(e.name);
        }
        if (e.type == 'l' || e.type == 'h') {
            const std::string& target = e.link_target.value_or("");
            if (target.empty() || target.front() == '/') return traversal(e.name);
            if (e.type == 'l' && !relative_target_stays(*parts, target)) return traversal(e.name);
            if (e.type == 'h' && !member_parts(target)) return traversal(e.name);
            m_links.push_back(std::move(*parts));
        }
        return std::nullopt;
    }

private:
    std::size_t m_count = 0;
    std::uint64_t m_claimed = 0;
    std::vector<std::vector<std::string>> m_links;
};

struct ListingOutcome {
    std::optional<IocFinding> refusal;
};

ListingOutcome check_listing(process::CommandRunner& runner, const std::string& tarball_real) {
    auto spawned = runner.spawn_piped({"tar", {"-tvf", tarball_real}, std::nullopt, std::nullopt});
    if (!spawned) return {tar_unavailable(spawned.error().message)};
    process::PipedChild& child = **spawned;
    child.close_stdin();
    std::string err_text;
    std::jthread err_reader([&child, &err_text] {
        std::array<char, 4096> buf{};
        while (true) {
            auto n = child.read_stderr(buf);
            if (!n || *n == 0) return;
            if (err_text.size() < STDERR_KEPT) err_text.append(buf.data(), std::min(*n, STDERR_KEPT - err_text.size()));
        }
    });
    ListingCheck check;
    std::optional<IocFinding> refusal;
    std::string pending;
    std::array<char, 8192> buf{};
    bool done = false;
    auto take_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        refusal = check.line(brovand_common::text::lossy_utf8(line));
    };
    while (!done && !refusal) {
        auto n = child.read_stdout(buf);
        if (!n || *n == 0) {
            if (!pending.empty()) take_line(pending);
            break;
        }
        std::string_view chunk(buf.data(), *n);
        while (!chunk.empty() && !refusal) {
            const std::size_t nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (pending.size() + piece.size() > LISTING_LINE_MAX) {
                refusal = traversal(pending.substr(0, 256));
                break;
            }
            pending.append(piece);
            if (nl == std::string_view::npos) break;
            take_line(pending);
            pending.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    if (refusal) child.kill();
    auto status = child.wait();
    err_reader.join();
    if (refusal) return {std::move(refusal)};
    if (!status) return {tar_unavailable(status.error().message)};
    if (!status->success()) return {tar_failed(err_text)};
    return {};
}

// Step 4.2: a relative target joined to the link's directory, normalised by
// its components alone.
bool link_target_escapes(const sfs::path& link_dir, const std::string& target, const sfs::path& canonical_root) {
    if (!target.empty() && target.front() == '/') return true;
    std::vector<sfs::path> parts;
    for (const auto& p : link_dir) parts.push_back(p);
    for (const auto& p : sfs::path(target)) {
        if (p == "." || p.empty()) continue;
        if (p == "..") {
            if (parts.empty() || (parts.size() == 1 && parts.back() == "/")) return true;
            parts.pop_back();
            continue;
        }
        parts.push_back(p);
    }
    auto it = parts.begin();
    for (const auto& c : canonical_root) {
        if (it == parts.end() || *it != c) return true;
        ++it;
    }
    return false;
}

bool begins_with(const sfs::path& path, const sfs::path& root) {
    auto it = path.begin();
    for (const auto& c : root) {
        if (it == path.end() || *it != c) return false;
        ++it;
    }
    return true;
}

// The escaping entry (as a real path), or none.
std::optional<sfs::path> containment_walk(const sfs::path& scratch) {
    std::error_code ec;
    const sfs::path root = sfs::canonical(scratch, ec);
    if (ec) return std::nullopt;
    std::optional<sfs::path> escaped;
    walk_tree(scratch, [&](const sfs::path& dir, const sfs::directory_entry& entry) {
        const sfs::path& path = entry.path();
        for (const auto& c : path) {
            if (c == "..") escaped = path;
        }
        std::error_code lec;
        if (!escaped && sfs::is_symlink(sfs::symlink_status(path, lec)) && !lec) {
            const sfs::path target = sfs::read_symlink(path, lec);
            if (!lec && link_target_escapes(dir, target.string(), root)) escaped = path;
        }
        if (!escaped) {
            const sfs::path resolved = sfs::canonical(path, lec);
            if (!lec && !begins_with(resolved, root)) escaped = path;
        }
        return !escaped;
    });
    return escaped;
}

std::optional<std::uint64_t> size_walk(const sfs::path& scratch) {
    std::uint64_t total = 0;
    walk_tree(scratch, [&](const sfs::path&, const sfs::directory_entry& entry) {
        std::error_code tec;
        if (!sfs::is_regular_file(entry.symlink_status(tec)) || tec) return true;
        struct stat meta {};
        if (::lstat(entry.path().c_str(), &meta) == 0) total = add_saturating(total, static_cast<std::uint64_t>(meta.st_size));
        return total <= SIZE_CAP;
    });
    if (total > SIZE_CAP) return total;
    return std::nullopt;
}

std::string scratch_base() {
    std::string tmp = brovand_common::env::var("TMPDIR").value_or("/tmp");
    if (tmp.empty()) tmp = "/tmp";
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    return tmp + "/brovaos-restore-preflight-";
}

// Creates the scratch directory new and private: an existing one (someone
// else's) is never reused.
std::expected<std::string, IocFinding> make_scratch(const AppState& state) {
    const std::uint64_t nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(
               brovand_common::clock::wall_now_or_system(state.clock).time_since_epoch())
               .count()));
    const std::string base = scratch_base();
    std::string logical;
    int err = 0;
    // Preflights that start in the same nanosecond take the next numbers.
    for (std::uint64_t n = nanos; n < nanos + 64; ++n) {
        logical = base + std::to_string(n);
        const sfs::path real = state.root.resolve(logical);
        std::error_code ec;
        sfs::create_directories(real.parent_path(), ec);
        if (::mkdir(real.c_str(), 0700) == 0) return logical;
        err = ec ? ec.value() : errno;
        if (err != EEXIST) break;
    }
    return std::unexpected(
        internal("BROVA-INTERNAL-001", IocSeverity::High, "Could not create preflight scratch directory",
                 fmt::format("Daemon error: {}. Refusing flash.",
                             RestoreError::io(lossy_utf8(logical), brovand_common::os_error_text(err)).display())));
}

bool is_iso_date(std::string_view field) {
    if (field.size() != 10 || field[4] != '-' || field[7] != '-') return false;
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (field[i] < '0' || field[i] > '9') return false;
    }
    return true;
}

// Where the listing's date stands: the fourth field, or a later one that
// reads as "YYYY-MM-DD" and has a time and a name after it.
std::size_t date_field(const std::vector<std::string_view>& fields) {
    for (std::size_t i = 3; i + 2 < fields.size(); ++i) {
        if (is_iso_date(fields[i])) return i;
    }
    return 3;
}

}  // namespace

ListingEntry parse_listing_line(std::string_view line) {
    ListingEntry e;
    const std::vector<std::string_view> fields = split_ws(line);
    // mode, owner, size, date, time, then the name (which may hold blanks).
    // An owner or group name with blanks in it moves the size and the name
    // along, and whoever made the archive chose that name: the size claimed
    // is the largest number any field after the mode reads as, so no name
    // can hide one from the cap (it can only claim more). The date, the first
    // field after the owner that reads as one, anchors the name.
    for (std::size_t i = 1; i < fields.size(); ++i) {
        std::string_view size = fields[i];
        if (!size.empty() && size.front() == '+') size.remove_prefix(1);
        if (auto v = brovand_common::text::parse_int<std::uint64_t>(size); v && !fields[i].starts_with("++")) {
            e.size = std::max(e.size.value_or(0), *v);
        }
    }
    const std::size_t date = date_field(fields);
    if (fields.size() < date + 3 || fields[0].size() != 10) return e;
    e.type = fields[0][0];
    const std::size_t name_at = static_cast<std::size_t>(fields[date + 2].data() - line.data());
    std::string_view name = line.substr(name_at);
    // Escaped names (GNU) and our separators inside names cannot be told
    // from the listing's own text.
    if (name.find('\\') != std::string_view::npos) return e;
    auto split_once = [&](std::string_view sep) -> bool {
        const std::size_t at = name.find(sep);
        if (at == std::string_view::npos || name.find(sep, at + 1) != std::string_view::npos) return false;
        e.link_target = std::string(name.substr(at + sep.size()));
        name = name.substr(0, at);
        return true;
    };
    switch (e.type) {
        case 'l':
            if (!split_once(" -> ")) return e;
            break;
        case 'h':
            if (!split_once(" link to ") && !split_once(" -> ")) return e;
            break;
        case '-':
        case 'd':
        case 'c':
        case 'b':
        case 'p':
        case 's':
            if (name.find(" -> ") != std::string_view::npos || name.find(" link to ") != std::string_view::npos) return e;
            break;
        default:
            return e;
    }
    e.name = std::string(name);
    e.readable = !e.name.empty();
    return e;
}

Task<std::vector<IocFinding>> run_preflight(std::shared_ptr<AppState> state, std::string staged_path) {
    auto created = make_scratch(*state);
    if (!created) co_return std::vector<IocFinding>{std::move(created.error())};
    const std::string scratch = std::move(*created);
    const sfs::path scratch_real = state->root.resolve(scratch);
    auto remove_scratch = [scratch_real] {
        std::error_code ec;
        sfs::remove_all(scratch_real, ec);
    };
    // The tree goes however the preflight ends: a daemon stop cancels it, and
    // its next await then throws past any cleanup written after it.
    struct ScratchRemoval {
        decltype(remove_scratch) remove;
        bool armed = true;
        ~ScratchRemoval() {
            if (armed) remove();
        }
    } removal{remove_scratch};
    auto finish = [](IocFinding finding) { return std::vector<IocFinding>{std::move(finding)}; };
    std::shared_ptr<process::CommandRunner> runner = state->runner;
    if (!runner) co_return finish(tar_unavailable("no command runner on this target"));
    const std::string tarball_real = state->root.resolve(staged_path).string();

    auto list = [runner, tarball_real] { return check_listing(*runner, tarball_real); };
    auto listed = co_await run_blocking(std::move(list));
    if (!listed) co_return finish(tar_unavailable("background task failed"));
    if (listed->refusal) co_return finish(std::move(*listed->refusal));

    process::Command extract{"tar",
                             {"--no-same-owner", "--no-same-permissions", "--no-overwrite-dir", "-xf", tarball_real,
                              "-C", scratch_real.string()},
                             std::nullopt,
                             std::nullopt};
    auto run = [runner, extract] { return runner->run(extract); };
    auto extracted = co_await run_blocking(std::move(run));
    if (!extracted) co_return finish(tar_unavailable("background task failed"));
    if (!*extracted) co_return finish(tar_unavailable(extracted->error().message));
    if (!(*extracted)->status.success()) co_return finish(tar_failed(lossy_utf8((*extracted)->err)));

    auto walk = [scratch_real] { return containment_walk(scratch_real); };
    auto escaped = co_await run_blocking(std::move(walk));
    if (escaped && *escaped) {
        const sfs::path rel = (*escaped)->lexically_relative(scratch_real);
        co_return finish(traversal(lossy_utf8(scratch + "/" + rel.string())));
    }
    auto measure = [scratch_real] { return size_walk(scratch_real); };
    auto oversized = co_await run_blocking(std::move(measure));
    if (oversized && *oversized) co_return finish(size_bomb(**oversized));

    Task<std::vector<IocFinding>> scan = scan_iocs(state->root, scratch, state->restore_to_stock->ioc);
    std::vector<IocFinding> findings = co_await std::move(scan);
    if (findings.empty()) {
        findings.push_back({"BROVA-INFO-000", IocSeverity::Info, "No IOCs detected in stock firmware tarball",
                            std::nullopt, "Tarball is clean per the W5-C/E detector list. Proceed to NAND backup.",
                            false});
    }
    (void)co_await run_blocking(remove_scratch);
    // Gone: the name may already be another preflight's.
    removal.armed = false;
    co_return findings;
}

}  // namespace brovand_api::routes::restore_to_stock
