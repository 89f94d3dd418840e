#pragma once
// The connections this server handed to grpc, so that no client (on the LAN
// when the server is bound there) can hold every descriptor the daemon has:
// past the caps a new connection is closed at once. grpc says nothing when
// it closes a connection, so a full ledger looks up which of its sockets the
// process still holds, by inode, before it refuses one.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace brovand_api_grpc::connections {

// Connections at once, and from one address.
inline constexpr std::size_t MAX_CONNECTIONS = 32;
inline constexpr std::size_t MAX_CONNECTIONS_PER_PEER = 16;

enum class Admission : std::uint8_t { Admitted, PeerFull, Full };

// The inodes of the sockets the process holds open.
using LiveSockets = std::function<std::set<ino_t>()>;

class Ledger {
public:
    Ledger(std::size_t max_connections, std::size_t max_per_peer, LiveSockets live);

    // Records the connection unless that would pass a cap, once the
    // connections grpc has closed since are forgotten.
    [[nodiscard]] Admission admit(ino_t socket, const std::string& peer);
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        ino_t socket;
        std::string peer;
    };
    [[nodiscard]] Admission judge(const std::string& peer) const;

    std::size_t m_max;
    std::size_t m_max_per_peer;
    LiveSockets m_live;
    std::vector<Entry> m_entries;
};

// The socket inodes under /proc/self/fd.
[[nodiscard]] std::set<ino_t> process_sockets();

}  // namespace brovand_api_grpc::connections
