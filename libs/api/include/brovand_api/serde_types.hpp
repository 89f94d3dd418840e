#pragma once
// Records the API shares with the daemon, and the process-wide once-only slots
// through which a mode hands the API a channel it reads.

#include <brovand_common/sync/once_cell.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovand_api::serde_types {

enum class RuntimeHealthMode : std::uint8_t { Native, Proxy, Hybrid };

// "native", "proxy", "hybrid".
[[nodiscard]] std::string_view runtime_health_mode_name(RuntimeHealthMode mode);

// The runtime-health view of a unit whose hardware another firmware's miner
// owns.
struct RuntimeHealthSnapshot {
    RuntimeHealthMode mode = RuntimeHealthMode::Native;
    bool bosminer_alive = false;
    std::optional<std::uint32_t> pid;
    std::vector<std::uint32_t> pid_history;
    std::uint64_t last_seen_ms = 0;
    std::vector<std::string> blockers;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    double mhs_5s = 0.0;
    std::optional<std::string> cgminer_url;
    std::optional<bool> cgminer_reachable;
    std::optional<std::uint64_t> last_poll_ms;
    std::uint64_t consecutive_failures = 0;

    // Nothing seen yet; in Proxy mode the local miner's API is
    // "http://127.0.0.1:4028", not reachable so far.
    [[nodiscard]] static RuntimeHealthSnapshot for_mode(RuntimeHealthMode mode);

    friend bool operator==(const RuntimeHealthSnapshot&, const RuntimeHealthSnapshot&) = default;
};

using RuntimeHealthReceiver = brovand_common::sync::watch::Receiver<RuntimeHealthSnapshot>;

// The process-wide runtime-health reader: the first one installed stays.
[[nodiscard]] brovand_common::sync::OnceCell<RuntimeHealthReceiver>& runtime_health_slot();

// Moves the value into an empty slot (the holder is left empty); with the
// slot filled already, the value stays with the caller.
template <class T>
void install_global_once(brovand_common::sync::OnceCell<T>& slot, std::optional<T>& value) {
    if (!value || slot.initialized()) return;
    if (slot.set(std::move(*value))) value.reset();
}

}  // namespace brovand_api::serde_types
