// The relay's view of the other firmware's miner: its process under /proc
// and the runtime-health snapshot built from the shared counters.
#include <brovand/modes/relay/relay.hpp>

#include <brovand_common/text.hpp>

#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

namespace brovand::stratum_proxy {
namespace {

constexpr std::string_view MINER_NAME = "bosminer";
constexpr std::size_t PID_HISTORY_LEN = 8;

// Digits with one optional leading '+', within u32.
std::optional<std::uint32_t> parse_pid(std::string_view name) {
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return value;
}

bool is_miner(const brovand_common::fs::Root& root, std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    if (auto comm = brovand_common::fs::read_to_string(root, dir + "/comm")) {
        if (brovand_common::text::trim(*comm).find(MINER_NAME) != std::string_view::npos) return true;
    }
    auto cmdline = brovand_common::fs::read_bytes(root, dir + "/cmdline");
    if (!cmdline) return false;
    const std::string_view bytes(reinterpret_cast<const char*>(cmdline->data()), cmdline->size());
    return bytes.find(MINER_NAME) != std::string_view::npos;
}

std::uint64_t times_1000(std::uint64_t value) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    return value > MAX / 1000 ? MAX : value * 1000;
}

}  // namespace

std::optional<std::uint32_t> find_miner_process(const brovand_common::fs::Root& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root.resolve("/proc"), ec);
    if (ec) return std::nullopt;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::optional<std::uint32_t> pid = parse_pid(it->path().filename().string());
        if (pid && is_miner(root, *pid)) return pid;
    }
    return std::nullopt;
}

void note_pid(std::vector<std::uint32_t>& history, std::optional<std::uint32_t> pid) {
    if (!pid || (!history.empty() && history.back() == *pid)) return;
    history.push_back(*pid);
    if (history.size() > PID_HISTORY_LEN) history.erase(history.begin(), history.end() - PID_HISTORY_LEN);
}

brovand_api::serde_types::RuntimeHealthSnapshot health_snapshot(const ProxyStats& stats,
                                                                std::optional<std::uint32_t> pid,
                                                                const std::vector<std::uint32_t>& history) {
    constexpr auto relaxed = std::memory_order_relaxed;
    brovand_api::serde_types::RuntimeHealthSnapshot out;
    out.mode = brovand_api::serde_types::RuntimeHealthMode::Proxy;
    out.bosminer_alive = stats.bosminer_alive.load(relaxed);
    out.pid = pid;
    out.pid_history = history;
    out.last_seen_ms = times_1000(stats.last_poll_ok_unix_s.load(relaxed));
    if ((stats.alarm_bits.load(relaxed) & ALARM_CGMINER_UNREACHABLE) != 0) out.blockers = {"cgminer_unreachable"};
    out.accepted = stats.accepted.load(relaxed);
    out.rejected = stats.rejected.load(relaxed);
    out.mhs_5s = static_cast<double>(stats.mhs_5s_milli.load(relaxed)) / 1000.0;
    out.cgminer_url = "http://127.0.0.1:4028";
    out.cgminer_reachable = stats.last_poll_ok.load(relaxed);
    const std::uint64_t attempt = stats.last_poll_attempt_unix_s.load(relaxed);
    if (attempt != 0) out.last_poll_ms = times_1000(attempt);
    out.consecutive_failures = stats.consecutive_failures.load(relaxed);
    return out;
}

}  // namespace brovand::stratum_proxy
