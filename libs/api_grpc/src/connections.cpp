/*
 * Limits how many connections are open in total and per peer. The ledger is not told when a
 * connection closes; it keeps entries by socket inode and, when a limit seems reached, drops those
 * that the live-socket callback no longer lists. process_sockets gathers such a set from /proc.
 */
#include <brovand_api_grpc/connections.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace brovand_api_grpc::connections {

Ledger::Ledger(std::size_t max_connections, std::size_t max_per_peer, LiveSockets live)
    : m_max(max_connections), m_max_per_peer(max_per_peer), m_live(std::move(live)) {}

Admission Ledger::judge(const std::string& peer) const {
    // The total is checked first, so Full wins when both limits are reached.
    if (m_entries.size() >= m_max) return Admission::Full;
    const auto from_peer =
        std::count_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.peer == peer; });
    if (static_cast<std::size_t>(from_peer) >= m_max_per_peer) return Admission::PeerFull;
    return Admission::Admitted;
}

Admission Ledger::admit(ino_t socket, const std::string& peer) {
    // A socket number the kernel gave again is a new connection.
    std::erase_if(m_entries, [&](const Entry& e) { return e.socket == socket; });
    // The live set is fetched only when the first verdict is a refusal. With a limit of two per
    // peer and one of its two sockets closed, the stale entry goes and the second judgement
    // admits.
    if (judge(peer) != Admission::Admitted) {
        const std::set<ino_t> live = m_live();
        std::erase_if(m_entries, [&](const Entry& e) { return !live.contains(e.socket); });
    }
    const Admission verdict = judge(peer);
    if (verdict == Admission::Admitted) m_entries.push_back({socket, peer});
    return verdict;
}

std::set<ino_t> process_sockets() {
    std::set<ino_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        constexpr std::string_view PREFIX = "socket:[";
        // Other descriptors and links that cannot be read are passed over; "socket:[4711]" yields
        // 4711.
        if (link_ec || !target.starts_with(PREFIX) || !target.ends_with(']')) continue;
        const std::string_view digits(target.data() + PREFIX.size(), target.size() - PREFIX.size() - 1);
        ino_t inode = 0;
        const auto [end, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (parse_ec == std::errc() && end == digits.data() + digits.size()) out.insert(inode);
    }
    return out;
}

}  // namespace brovand_api_grpc::connections
