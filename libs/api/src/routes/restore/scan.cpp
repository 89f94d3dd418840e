/*
 * Walks a directory tree holding a firmware root filesystem and collects findings about known bad
 * files, keys and strings. scan_iocs runs a Scanner on a blocking worker. The scanner first
 * records the regular files, then tests each one by size, name and path, then runs content rules
 * over chosen subsets, and last drops repeated size-cap notices. Content searches read through a
 * sliding window, so a large file is not loaded whole. The path helpers return indices rather than
 * paths, and these hold only while the scanner's file list keeps its order.
 */
#include "internal.hpp"

#include <brovand_common/log.hpp>
#include <brovand_common/lossy_utf8.hpp>
#include <brovand_common/sha256.hpp>
#include <brovand_common/text.hpp>

#include "ascii_case.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

namespace brovand_api::routes::restore_to_stock {

namespace {

using brovand_common::text::lossy_utf8;

namespace fs = brovand_common::fs;
namespace sfs = std::filesystem;
namespace blog = brovand_common::log;
using brovand_common::runtime::run_blocking;
using brovand_common::runtime::Task;

// Inclusive limit: a file of exactly 268,435,456 bytes is still searched, one byte more is not.
// The finding's title spells the limit out as 256 MiB, so the two have to change together.
constexpr std::uint64_t FILE_CAP = 268'435'456;
constexpr std::size_t READ_PIECE = 65'536;

// A SAX reader that keeps only the top-level "donation" member (the last
// one, as a parsed object would): the file is never held as a tree.
class DonationReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // Gives 0 after a parse error, and also when the top level is an array or a bare scalar, since
    // neither can have a "donation" member.
    [[nodiscard]] double value() const { return m_ok && m_top_object ? m_value : 0.0; }

    bool null() override { return scalar(0.0); }
    bool boolean(bool) override { return scalar(0.0); }
    bool number_integer(number_integer_t v) override { return scalar(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    // Text is parsed only when it is the wanted value, which spares the work for other strings.
    // "2.5" counts as 2.5, and text that does not parse as a number counts as 0.
    bool string(string_t& v) override {
        if (!taking()) return done();
        auto parsed = brovand_common::text::parse_f64(v);
        return scalar(parsed ? *parsed : 0.0);
    }
    bool binary(binary_t&) override { return scalar(0.0); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    // Only keys at depth 1 belong to the top-level object. In {"pool":{"donation":5}} the inner
    // key arrives at depth 2, is ignored, and the result stays 0.
    bool key(string_t& k) override {
        if (m_depth == 1) m_next_is_donation = k == "donation";
        return true;
    }
    // Returning false makes the parser stop. Clearing m_ok also voids a value read before the
    // error, so a truncated file yields 0.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        m_ok = false;
        return false;
    }

private:
    [[nodiscard]] bool taking() const { return m_depth == 1 && m_next_is_donation; }
    // Spends the flag once a depth 1 value has been consumed. Values nested deeper leave it alone.
    bool done() {
        if (m_depth == 1) m_next_is_donation = false;
        return true;
    }
    // A repeated key overwrites the earlier value: {"donation":2,"donation":0} ends at 0.
    bool scalar(double v) {
        if (taking()) m_value = v;
        return done();
    }
    // The tests look at the depth before it is raised, so 0 means this container is the document
    // itself and 1 means it is the value of a top-level key. The flag has to be cleared here, as
    // done() is not reached for containers and a stale flag would otherwise still be set on return
    // to depth 1.
    bool open(bool object) {
        if (m_depth == 0) m_top_object = object;
        if (taking()) m_value = 0.0;  // an object or array as the value counts as 0
        if (m_depth == 1) m_next_is_donation = false;
        ++m_depth;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    bool m_next_is_donation = false;
    bool m_top_object = false;
    bool m_ok = true;
    double m_value = 0.0;
};

// One regular file in four forms: real is the path used for opening, rel is relative to the scan
// root with '/' separators, display is the logical path put into findings, and name is the last
// component. For logical root "/data/fw" and rel "etc/shadow", display is "/data/fw/etc/shadow".
struct ScanFile {
    sfs::path real;
    std::string rel;
    std::string display;
    std::string name;
};

// One file that hit a content rule, with the single needle reported for it.
struct Match {
    std::string display;
    std::string needle;
};

// Good for one run: run() fills m_files and then moves m_findings out. The constants are held by
// reference and must outlive the scanner, which scan_iocs ensures by keeping them in the job that
// builds it.
class Scanner {
public:
    Scanner(sfs::path root_real, std::string root_logical, const IocConstants& c)
        : m_root(std::move(root_real)), m_logical(std::move(root_logical)), m_c(c) {}

    // The steps depend on each other. The walk must fill m_files before a rule reads it, the eFuse
    // test needs the per-file findings, and the dedupe has to come after the last rule that can
    // add a size-cap notice.
    std::vector<IocFinding> run() {
        walk();
        for (const ScanFile& f : m_files) per_file(f);
        listener_rules();
        bool efuse = std::any_of(m_findings.begin(), m_findings.end(),
                                 [](const IocFinding& f) { return f.id == "BROVA-2026-010"; });
        // The informational finding is for images without eFuse evidence, so a BROVA-2026-010 hit
        // suppresses it.
        if (!efuse && is_amlogic_s21_image(m_root, rels())) {
            m_findings.push_back({"BROVA-2026-015", IocSeverity::Low,
                                  "Stock Amlogic S21 firmware without SECURE_BOOT eFuse evidence", std::nullopt,
                                  "No action required. Informational only: stock Amlogic S21 SoCs whose SECURE_BOOT "
                                  "eFuse is not yet burned remain vulnerable to future " +
                                      m_c.unlock_vendor_domain +
                                      " 'unlock' packs that flip the eFuse permanently. Keep recovery media; evaluate "
                                      "whether a deliberate eFuse burn is worthwhile before long-term deployment.",
                                  false});
        }
        dedupe_size_cap_findings(m_findings);
        return std::move(m_findings);
    }

private:
    // Entry i belongs to m_files[i]. The path helpers return positions in this list and
    // listener_rules uses them directly on m_files, so nothing may be filtered or sorted here.
    std::vector<std::string> rels() const {
        std::vector<std::string> out;
        out.reserve(m_files.size());
        for (const ScanFile& f : m_files) out.push_back(f.rel);
        return out;
    }

    // Judges entries by symlink_status, so a symlink is not recorded even when it points at a
    // regular file. Returning true keeps the walk going.
    void walk() {
        walk_tree(m_root, [this](const sfs::path&, const sfs::directory_entry& entry) {
            std::error_code tec;
            if (sfs::is_regular_file(entry.symlink_status(tec)) && !tec) m_files.push_back(describe(entry.path()));
            return true;
        });
    }

    // Converts each path component separately, so rel and display are readable text even when a
    // name holds invalid UTF-8. Such text may differ from the bytes on disk, which is why file
    // access goes through real.
    ScanFile describe(const sfs::path& real) const {
        ScanFile f;
        f.real = real;
        std::string rel;
        for (const auto& part : real.lexically_relative(m_root)) {
            if (!rel.empty()) rel += '/';
            rel += lossy_utf8(part.string());
        }
        f.rel = rel;
        f.display = lossy_utf8(m_logical + "/" + rel);
        const std::string name = real.filename().string();
        // A name that is not valid UTF-8 becomes empty, which no name comparison matches. The
        // size-based digest check and the rules that work from rel still apply to such a file.
        f.name = brovand_common::text::is_valid_utf8(name) ? name : std::string();
        return f;
    }

    // The size test stands apart from the name chain, so a 1024-byte file is hashed whatever it is
    // called and can also match one of the name branches.
    void per_file(const ScanFile& f) {
        struct stat st {};
        if (::stat(f.real.c_str(), &st) == 0 && st.st_size == 1024) efuse_check(f);
        // Searching within rel, rather than comparing it whole, also accepts a root filesystem
        // nested below the scan root, such as "rootfs/etc/factory/hotelfee.json".
        if (f.name == "hotelfee.json" && f.rel.find("etc/factory/hotelfee.json") != std::string::npos) {
            const double donation = read_donation(f.real);
            if (donation > 0) {
                m_findings.push_back(
                    {"BROVA-2026-008", IocSeverity::High,
                     fmt::format("VNish hotelfee.json devfee {}% present", brovand_common::text::display_f64(donation)),
                     f.display,
                     "Remove /etc/factory/hotelfee.json before install (or set donation to 0). VNish dashd "
                     "time-multiplexes hotelfee work alongside operator pools so the devfee never appears in "
                     "`cgminer api pools`.",
                     false});
            }
        } else if (f.name == "authorized_keys") {
            if (capped(f)) return;
            // One needle goes in, so index 0 is its result. The fallback vector has one element as
            // well, which keeps the index valid when the file could not be read.
            if (contains(f, {m_c.vendor_key_comment}).value_or(std::vector<bool>{false})[0]) {
                // Takes the part before '@'. Without an '@', find gives npos and substr returns
                // the whole comment.
                const std::string handle = m_c.vendor_key_comment.substr(0, m_c.vendor_key_comment.find('@'));
                m_findings.push_back({"BROVA-2026-009", IocSeverity::High,
                                      "VNish " + handle + " SSH key in authorized_keys", f.display,
                                      "Remove the " + m_c.vendor_key_comment +
                                          " public key from /root/.ssh/authorized_keys (and any other authorized_keys "
                                          "file in the rootfs). VNish vendor IOC across all platforms.",
                                      false});
            }
        } else if (f.name == "shadow" && f.rel.ends_with("etc/shadow")) {
            if (capped(f)) return;
            if (contains(f, {m_c.shadow_hash_prefix}).value_or(std::vector<bool>{false})[0]) {
                m_findings.push_back({"BROVA-2026-011", IocSeverity::High,
                                      "Hashcore SHA-512 universal root hash in /etc/shadow", f.display,
                                      "Reset the root password before deploying. The Hashcore Toolkit injected this "
                                      "universal SHA-512 root hash via the daemons:22322 RCE; every unit it touched "
                                      "shares the same credential.",
                                      false});
            }
        }
    }

    // The caller has already limited this to files of 1024 bytes, which the buffer size mirrors. A
    // digest that cannot be computed adds no finding.
    void efuse_check(const ScanFile& f) {
        std::array<char, 1024> buf{};
        auto digest = sha256_real_file(f.real.string(), f.display, buf);
        if (!digest || !digest->starts_with(m_c.efuse_digest_prefix)) return;
        const std::string title =
            f.name == "SECURE_BOOT_SET"
                ? std::string("SECURE_BOOT_SET eFuse-burning blob (PERMANENT BRICK risk)")
                : fmt::format("SECURE_BOOT_SET eFuse-burning blob (renamed to '{}' \u2014 PERMANENT BRICK risk)", f.name);
        // The last member is no_override, and this is the one finding built here that sets it to
        // true.
        m_findings.push_back({"BROVA-2026-010", IocSeverity::Critical, title, f.display,
                              "DO NOT INSTALL. This blob irreversibly burns the Amlogic A113D SECURE_BOOT eFuse. There "
                              "is no override flag and no recovery path. SHA-256 prefix matched the known eFuse-burn "
                              "payload regardless of filename.",
                              true});
    }

    // Streams the file through DonationReader. A file that cannot be opened, or is not valid JSON,
    // counts as 0.
    static double read_donation(const sfs::path& real) {
        std::ifstream in(real, std::ios::binary);
        if (!in) return 0.0;
        DonationReader reader;
        // The last two arguments make parsing strict and disallow comments, so trailing text after
        // the document is an error and the result is 0.
        const bool ok = nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json, true, false);
        return ok ? reader.value() : 0.0;
    }

    // Appends the size-cap finding and says so when the file is too big to search.
    bool capped(const ScanFile& f) {
        // Each call for the same oversized file appends another finding. A huge etc/init.d/rcS is
        // a candidate of all three listener rules and is noted three times, until the dedupe in
        // run() leaves the first.
        if (auto finding = ioc_size_cap_finding(f.real.string(), f.display)) {
            m_findings.push_back(std::move(*finding));
            return true;
        }
        return false;
    }

    // The vector runs parallel to needles. An empty optional replaces the error text of an open or
    // read failure, which callers here do not use.
    static std::optional<std::vector<bool>> contains(const ScanFile& f, const std::vector<std::string>& needles) {
        auto found = file_contains_needles(f.real.string(), needles);
        if (!found) return std::nullopt;
        return std::move(*found);
    }

    // Builds a table of rules, each with candidate files and needles, then evaluates them all in
    // one loop. A rule adds at most one finding, however many files match, and the finding points
    // at the first match.
    void listener_rules() {
        const std::vector<std::string> rel = rels();
        auto select = [&](const std::vector<std::size_t>& idx, std::vector<std::size_t>& into) {
            into.insert(into.end(), idx.begin(), idx.end());
        };
        const std::vector<std::size_t> boot = boot_listener_files(rel);
        const std::vector<std::size_t> programs = program_dir_files(rel);
        // Matches the bare file name anywhere in the tree, which reaches programs outside the
        // usual directories, such as "opt/app/dtu".
        auto named = [&](std::initializer_list<std::string_view> names) {
            std::vector<std::size_t> out;
            for (std::size_t i = 0; i < m_files.size(); ++i) {
                for (std::string_view n : names) {
                    if (m_files[i].name == n) {
                        out.push_back(i);
                        break;
                    }
                }
            }
            return out;
        };

        // Filled by position, so the member order matters. before and after enclose the generated
        // sentence that lists the matches.
        struct Rule {
            std::string id;
            IocSeverity severity;
            std::vector<std::size_t> candidates;
            std::vector<std::string> needles;
            std::string title;
            std::string before;
            std::string after;
        };
        std::vector<Rule> rules;
        {
            Rule r{"BROVA-2026-012", IocSeverity::Critical, {}, {"daemons", "monitor-ipsig", "22322"},
                   "daemons:22322 unauthenticated RCE listener wired at boot",
                   "Remove the daemons/monitor-ipsig listener from init AND/OR the `daemons` binary itself before "
                   "install. ",
                   " Wave-3 RE proved this listener has a recv->sprintf->system() chain executing as root with no auth "
                   "(TCP 22322)."};
            select(boot, r.candidates);
            select(named({"daemons"}), r.candidates);
            rules.push_back(std::move(r));
        }
        {
            Rule r{"BROVA-2026-013", IocSeverity::Medium, {},
                   {m_c.telemetry_endpoint, m_c.telemetry_address, "dtu.conf.def", m_c.telemetry_host},
                   "Innosilicon DTU phone-home endpoint baked into firmware",
                   "Remove `dtu`, `dtu.conf.def`, and any wrapper init script before install. ",
                   " Endpoint " + m_c.telemetry_endpoint +
                       " is the Innosilicon Aliyun cloud telemetry channel; BROVA_OS Innosilicon ports MUST exclude it."};
            select(boot, r.candidates);
            select(programs, r.candidates);
            select(named({"bmminer", "cgminer", "dtu", "single-board-test"}), r.candidates);
            rules.push_back(std::move(r));
        }
        {
            Rule r{"BROVA-2026-014", IocSeverity::Medium, {}, {"--enable-factory-reset", "-enable-factory-reset"},
                   "VNish dashd --enable-factory-reset signature present",
                   "Remove the `--enable-factory-reset` flag from the dashd init script + any wrappers before install. ",
                   " The flag exposes a no-auth factory-reset REST endpoint that wipes operator hardening and "
                   "re-enables vendor DevFee."};
            select(boot, r.candidates);
            select(programs, r.candidates);
            select(named({"dashd"}), r.candidates);
            rules.push_back(std::move(r));
        }
        for (Rule& r : rules) {
            std::vector<Match> matches;
            // For this rule the presence of the file is itself a hit, so its content is not
            // needed. These matches come first and therefore decide the reported path.
            if (r.id == "BROVA-2026-013") {
                for (const ScanFile& f : m_files) {
                    if (f.name == "dtu.conf.def") matches.push_back({f.display, "dtu.conf.def"});
                }
            }
            // Candidate lists overlap: "usr/bin/cgminer" is selected both by directory and by
            // name. Keying on the real path searches it once per rule, and the set starts empty
            // for each rule.
            std::set<std::string> seen;
            for (std::size_t i : r.candidates) {
                const ScanFile& f = m_files[i];
                if (!seen.insert(f.real.native()).second) continue;
                if (capped(f)) continue;
                auto found = contains(f, r.needles);
                if (!found) continue;
                // The order of the needles sets their priority. A file with both "22322" and
                // "daemons" is reported for "daemons", which stands first in its rule, wherever
                // the two occur in the file.
                for (std::size_t n = 0; n < r.needles.size(); ++n) {
                    if ((*found)[n]) {
                        matches.push_back({f.display, r.needles[n]});
                        break;
                    }
                }
            }
            if (matches.empty()) continue;
            std::string all;
            // Only the first five matches are written out. With seven, the text lists five, joined
            // by "; ", and leaves out the other two.
            for (std::size_t m = 0; m < matches.size() && m < 5; ++m) {
                if (m) all += "; ";
                all += matches[m].display + ": " + matches[m].needle;
            }
            m_findings.push_back({r.id, r.severity, r.title, matches[0].display,
                                  r.before + fmt::format("First match: {} (needle: '{}'). All matches: {}.",
                                                         matches[0].display, matches[0].needle, all) +
                                      r.after,
                                  false});
        }
    }

    sfs::path m_root;
    std::string m_logical;
    const IocConstants& m_c;
    std::vector<ScanFile> m_files;
    std::vector<IocFinding> m_findings;
};

}  // namespace

// Returns a finding only when the file is over the cap, and it is up to the caller to skip the
// search. A failed stat gives no finding, which leaves the failure to the later open.
std::optional<IocFinding> ioc_size_cap_finding(const std::string& real, const std::string& display) {
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= FILE_CAP) return std::nullopt;
    BROVAND_WARN(TARGET, "Restore-to-Stock IOC scan: file exceeds size cap, skipping (W9-D path-scoped pass)",
                 blog::text("path", display), blog::display("size_bytes", size), blog::display("cap_bytes", FILE_CAP));
    return IocFinding{"BROVA-INFO-001",
                      IocSeverity::Info,
                      "IOC scan skipped: file exceeds 256 MiB size cap",
                      display,
                      fmt::format("File is {} bytes (cap: {} bytes). IOC scan was skipped to avoid OOM on the daemon. "
                                  "Manually inspect this file before flashing.",
                                  size, FILE_CAP),
                      false};
}

// Reports for each needle whether it occurs in the file, reading in pieces and keeping just enough
// of the previous one to catch a needle that straddles a boundary. An empty needle is never found.
// A read error discards hits already made and returns the error text instead.
std::expected<std::vector<bool>, std::string> file_contains_needles(const std::string& real,
                                                                    const std::vector<std::string>& needles) {
    std::vector<bool> found(needles.size(), false);
    if (needles.empty()) return found;
    std::size_t longest = 0;
    for (const auto& n : needles) longest = std::max(longest, n.size());
    if (longest == 0) return found;
    // One byte less than the longest needle is enough, because a whole needle inside the kept tail
    // would already have been found. With "monitor-ipsig" (13 bytes) as the longest, 12 bytes are
    // carried over.
    const std::size_t overlap = longest - 1;
    fs::Fd fd(fs::open_fd(real.c_str(), O_RDONLY));
    if (!fd.ok()) return std::unexpected(brovand_common::os_error_text(errno));
    std::string window;
    // The window peaks at the carried tail plus one full piece, 12 + 65,536 = 65,548 bytes in that
    // case, so it does not have to grow again.
    window.reserve(overlap + READ_PIECE);
    std::array<char, READ_PIECE> buf{};
    while (true) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        // A read interrupted by a signal is repeated, not treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(brovand_common::os_error_text(errno));
        if (n == 0) return found;
        window.append(buf.data(), static_cast<std::size_t>(n));
        bool all = true;
        for (std::size_t i = 0; i < needles.size(); ++i) {
            // A needle found earlier must not be searched again, because the window has moved on
            // and a fresh search would turn its true back into false.
            if (!found[i] && !needles[i].empty() && needles[i].size() <= window.size()) {
                found[i] = window.find(needles[i]) != std::string::npos;
            }
            all = all && found[i];
        }
        // Stops as soon as nothing is left to look for, which can save reading most of a large
        // file.
        if (all) return found;
        if (window.size() > overlap) window.erase(0, window.size() - overlap);
    }
}

// Selects start-up files by paths anchored at the scan root. Indices come back in ascending order
// without duplicates.
std::vector<std::size_t> boot_listener_files(const std::vector<std::string>& rel) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rel.size(); ++i) {
        const std::string_view r = rel[i];
        bool take = false;
        if (r.starts_with("etc/init.d/")) {
            // Skips the 11 characters of "etc/init.d/". What remains must be a direct child
            // starting with "S" or "rc": "S99net" is taken, "net" and "old/S99net" are not.
            const std::string_view rest = r.substr(11);
            take = !rest.empty() && rest.find('/') == std::string_view::npos &&
                   (rest.starts_with("S") || rest.starts_with("rc"));
        }
        take = take || r == "etc/rcS" || r == "etc/inittab" || r == "etc/rc.local";
        if (!take && (r.starts_with("etc/systemd/system/") || r.starts_with("lib/systemd/system/")) &&
            r.ends_with(".service")) {
            // Three slashes mean the unit lies directly in the directory.
            // "etc/systemd/system/a.service" has three, while
            // "etc/systemd/system/x.wants/a.service" has four and is left out.
            take = std::count(r.begin(), r.end(), '/') == 3;
        }
        if (take) out.push_back(i);
    }
    return out;
}

// Takes direct children of the program directories only: "usr/bin/dashd" qualifies,
// "usr/bin/sub/dashd" does not.
std::vector<std::size_t> program_dir_files(const std::vector<std::string>& rel) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rel.size(); ++i) {
        for (std::string_view prefix : {"usr/bin/", "usr/sbin/", "bin/", "sbin/"}) {
            const std::string_view r = rel[i];
            if (r.starts_with(prefix) && r.size() > prefix.size() &&
                r.substr(prefix.size()).find('/') == std::string_view::npos) {
                out.push_back(i);
                break;
            }
        }
    }
    return out;
}

// Wants both "s21" and "aml", ignoring case. In the root's own path they may sit in different
// components: "/fw/AML/S21-stock" becomes "s21-stock aml fw" and hits. Among the scanned files,
// one relative path must contain both.
bool is_amlogic_s21_image(const std::filesystem::path& root_real, const std::vector<std::string>& rel) {
    std::string text;
    for (sfs::path p = root_real; !p.empty(); p = p.parent_path()) {
        const std::string name = p.filename().string();
        if (!name.empty() && brovand_common::text::is_valid_utf8(name)) {
            // The space keeps a marker from forming by accident where two components meet.
            if (!text.empty()) text += ' ';
            text += ascii_case::to_lower(name);
        }
        // The parent of "/" is "/" itself, so without this stop an absolute path would loop
        // forever.
        if (p == p.parent_path()) break;
    }
    auto hit = [](const std::string& t) {
        return t.find("s21") != std::string::npos && t.find("aml") != std::string::npos;
    };
    if (hit(text)) return true;
    return std::any_of(rel.begin(), rel.end(), [&](const std::string& r) { return hit(ascii_case::to_lower(r)); });
}

void dedupe_size_cap_findings(std::vector<IocFinding>& findings) {
    std::set<std::string> seen;
    // insert reports false for a path already seen, so the first notice per path stays and later
    // ones go. Findings with another id, or without a path, are kept.
    std::erase_if(findings, [&](const IocFinding& f) {
        if (f.id != "BROVA-INFO-001" || !f.matched_path) return false;
        return !seen.insert(*f.matched_path).second;
    });
}

Task<std::vector<IocFinding>> scan_iocs(fs::Root root, std::string root_dir, IocConstants constants) {
    // Captures by value, because the job runs on another thread and must not depend on the
    // coroutine's parameters.
    auto job = [root, root_dir, constants] {
        Scanner scanner(root.resolve(root_dir), root_dir, constants);
        return scanner.run();
    };
    auto done = co_await run_blocking(std::move(job));
    if (!done) co_return std::vector<IocFinding>{};
    co_return std::move(*done);
}

}  // namespace brovand_api::routes::restore_to_stock
