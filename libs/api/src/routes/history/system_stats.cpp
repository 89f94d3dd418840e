#include <brovand_api/routes/home/home.hpp>

#include "ascii_case.hpp"

#include <brovand_common/json.hpp>
#include <brovand_common/text.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>

namespace brovand_api::rest {

namespace {

namespace text = brovand_common::text;
using brovand_common::json::Writer;

constexpr std::array<std::string_view, 5> WATCHED_MOUNTS{"/", "/data", "/tmp", "/overlay", "/mnt/data"};
constexpr std::array<std::string_view, 4> PREFERRED_ZONE_TYPES{"soc", "cpu", "zynq", "thermal"};
constexpr std::string_view THERMAL_DIR = "/sys/class/thermal";
constexpr double DISK_ALERT_PERCENT = 90.0;

std::optional<std::string> read_text(const brovand_common::fs::Root& root, std::string_view path) {
    auto r = brovand_common::fs::read_to_string(root, path);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The whitespace-separated tokens of a text, at most `max` of them.
std::vector<std::string_view> tokens(std::string_view s, std::size_t max) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size() && out.size() < max) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
        const std::size_t start = i;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) == 0) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<double> parse_float(std::string_view s) {
    auto v = text::parse_f64(s);
    if (!v) return std::nullopt;
    return *v;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t meminfo_value(std::string_view rest) {
    const auto t = tokens(rest, 1);
    if (t.empty()) return 0;
    return text::parse_int<std::uint64_t>(t.front()).value_or(0);
}

void read_memory(const brovand_common::fs::Root& root, SystemStats& s) {
    const auto meminfo = read_text(root, "/proc/meminfo");
    if (!meminfo) return;
    std::string_view rest = *meminfo;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.starts_with("MemTotal:")) s.mem_total_kb = meminfo_value(line.substr(9));
        if (line.starts_with("MemAvailable:")) s.mem_available_kb = meminfo_value(line.substr(13));
    }
}

std::uint32_t cpu_count(const brovand_common::fs::Root& root) {
    const auto cpuinfo = read_text(root, "/proc/cpuinfo");
    if (!cpuinfo) return 1;
    std::uint32_t n = 0;
    std::string_view rest = *cpuinfo;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (text::trim_start(line).starts_with("processor")) ++n;
    }
    return n == 0 ? 1 : n;
}

void read_soc_temp(const brovand_common::fs::Root& root, SystemStats& s) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve(THERMAL_DIR), ec);
    if (ec) return;
    std::optional<std::pair<double, std::string>> fallback;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name) || !name.starts_with("thermal_zone")) continue;
        const std::string zone = std::string(THERMAL_DIR) + "/" + name;
        const auto temp_text = read_text(root, zone + "/temp");
        if (!temp_text) continue;
        auto temp = parse_float(text::trim(*temp_text));
        if (!temp) continue;
        // The kernel reports millidegrees; a small figure is already degrees.
        double celsius = std::fabs(*temp) > 1000.0 ? *temp / 1000.0 : *temp;
        std::string type;
        if (auto t = read_text(root, zone + "/type")) type = std::string(text::trim(*t));
        if (type.empty()) type = name;
        const std::string lowered = ascii_case::to_lower(type);
        const bool preferred = std::any_of(PREFERRED_ZONE_TYPES.begin(), PREFERRED_ZONE_TYPES.end(),
                                           [&lowered](std::string_view w) { return lowered.find(w) != std::string::npos; });
        if (preferred) {
            s.soc_temp_c = celsius;
            s.soc_temp_source = zone;
            return;
        }
        if (!fallback) fallback.emplace(celsius, zone);
    }
    if (fallback) {
        s.soc_temp_c = fallback->first;
        s.soc_temp_source = std::move(fallback->second);
    }
}

void read_disks(const StatvfsFn& statvfs, SystemStats& s) {
    for (std::string_view mount : WATCHED_MOUNTS) {
        const std::optional<FilesystemStats> fs = statvfs ? statvfs(mount) : std::nullopt;
        if (!fs) continue;
        DiskUsage d;
        d.mount_point = std::string(mount);
        const std::uint64_t used_blocks = fs->blocks > fs->free_blocks ? fs->blocks - fs->free_blocks : 0;
        if (fs->blocks != 0) {
            d.used_percent = static_cast<double>(used_blocks) / static_cast<double>(fs->blocks) * 100.0;
        }
        d.read_only = fs->read_only;
        d.alert = d.used_percent && *d.used_percent >= DISK_ALERT_PERCENT && !d.read_only;
        d.total_bytes = saturating_mul(fs->blocks, fs->fragment_size);
        d.available_bytes = saturating_mul(fs->available_blocks, fs->fragment_size);
        d.used_bytes = saturating_mul(used_blocks, fs->fragment_size);
        if (d.total_bytes == 0) continue;
        // One filesystem reachable under two watched paths is listed once.
        const bool seen = std::any_of(s.disks.begin(), s.disks.end(), [&d](const DiskUsage& e) {
            return e.total_bytes == d.total_bytes && e.available_bytes == d.available_bytes;
        });
        if (!seen) s.disks.push_back(std::move(d));
    }
    s.disk_alert = std::any_of(s.disks.begin(), s.disks.end(), [](const DiskUsage& d) { return d.alert; });
}

}  // namespace

StatvfsFn host_statvfs(brovand_common::fs::Root root) {
    return [root = std::move(root)](std::string_view logical) -> std::optional<FilesystemStats> {
        struct statvfs st {};
        if (::statvfs(root.resolve(logical).c_str(), &st) != 0) return std::nullopt;
        return FilesystemStats{.blocks = st.f_blocks,
                               .free_blocks = st.f_bfree,
                               .available_blocks = st.f_bavail,
                               .fragment_size = st.f_frsize,
                               .read_only = (st.f_flag & ST_RDONLY) != 0};
    };
}

SystemStats read_system_stats(const brovand_common::fs::Root& root, const StatvfsFn& statvfs) {
    SystemStats s;
    if (const auto uptime = read_text(root, "/proc/uptime")) {
        const auto t = tokens(*uptime, 1);
        if (!t.empty()) {
            if (const auto v = parse_float(t.front())) {
                s.uptime_s = brovand_common::num::saturating_cast<std::uint64_t>(
                    brovand_common::num::round_f64(std::max(*v, 0.0)));
            }
        }
    }
    if (const auto loadavg = read_text(root, "/proc/loadavg")) {
        const auto t = tokens(*loadavg, 3);
        double* slots[3] = {&s.load_avg_1m, &s.load_avg_5m, &s.load_avg_15m};
        for (std::size_t i = 0; i < t.size(); ++i) *slots[i] = parse_float(t[i]).value_or(0.0);
    }
    s.cpu_count = cpu_count(root);
    read_memory(root, s);
    s.mem_used_kb = s.mem_total_kb > s.mem_available_kb ? s.mem_total_kb - s.mem_available_kb : 0;
    if (s.mem_total_kb != 0) {
        s.mem_used_percent = static_cast<double>(s.mem_used_kb) / static_cast<double>(s.mem_total_kb) * 100.0;
    }
    s.load_percent_1m = std::max(s.load_avg_1m / static_cast<double>(s.cpu_count) * 100.0, 0.0);
    read_soc_temp(root, s);
    read_disks(statvfs, s);
    return s;
}

std::string system_stats_json(const SystemStats& s) {
    std::string out;
    Writer w(out);
    w.begin_object()
        .member("uptime_s", s.uptime_s)
        .member("load_avg_1m", s.load_avg_1m)
        .member("load_avg_5m", s.load_avg_5m)
        .member("load_avg_15m", s.load_avg_15m)
        .member("load_percent_1m", s.load_percent_1m)
        .member("cpu_count", s.cpu_count)
        .member("mem_total_kb", s.mem_total_kb)
        .member("mem_available_kb", s.mem_available_kb)
        .member("mem_used_kb", s.mem_used_kb)
        .member("mem_used_percent", s.mem_used_percent)
        .member("soc_temp_c", s.soc_temp_c)
        .member("soc_temp_source", s.soc_temp_source);
    w.key("disks").begin_array();
    for (const DiskUsage& d : s.disks) {
        w.begin_object()
            .member("mount_point", d.mount_point)
            .member("total_bytes", d.total_bytes)
            .member("available_bytes", d.available_bytes)
            .member("used_bytes", d.used_bytes)
            .member("used_percent", d.used_percent)
            .member("read_only", d.read_only)
            .member("alert", d.alert)
            .end_object();
    }
    w.end_array().member("disk_alert", s.disk_alert).end_object();
    return out;
}

}  // namespace brovand_api::rest
