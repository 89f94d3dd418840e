#pragma once
// The hashrate recovery ladder: when hashing stays degraded, restart the
// daemon gracefully, at most once per cooldown and a bounded number of
// times per episode, then give up and raise an alert. The budget is stored
// before each restart so the next run continues the same episode; when it
// cannot be stored the ladder does not restart, or a crash-looping unit
// could restart without bound.

#include <brovand/config/mining.hpp>
#include <brovand/modes/default/alerts.hpp>
#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brovand::daemon {

struct PersistedLadderState {
    bool episode_active = false;
    std::uint32_t attempts = 0;
    std::optional<std::uint64_t> last_action_at_s{};
    std::optional<std::uint64_t> gave_up_at_s{};
    friend bool operator==(const PersistedLadderState&, const PersistedLadderState&) = default;
};

// The stored form: a compact object, keys in field order, absent times null.
[[nodiscard]] std::string ladder_state_text(const PersistedLadderState& state);
// Object (any key order, unknown keys skipped) or positional array; empty
// when missing or unusable.
[[nodiscard]] std::optional<PersistedLadderState> read_ladder_state(const brovand_common::fs::Root& root,
                                                                    const std::string& path);
// Writes through the ".tmp" sibling and a rename.
[[nodiscard]] brovand_common::Status write_ladder_state(const brovand_common::fs::Root& root,
                                                        const std::string& path, const PersistedLadderState& state);

// One tick's view of the unit, from the runtime health task.
struct LadderInputs {
    std::uint64_t now_s = 0;
    bool curtailed = false;
    bool degraded = false;
    double observed_ghs = 0.0;
    double floor_ghs = 0.0;
    bool mining_ready = false;
    bool am1_s9 = false;
};

class RecoveryLadder {
public:
    using RestartFn = std::function<void(std::string_view reason, std::uint64_t delay_s)>;

    // Off for the whole run unless `config.enabled`; otherwise starts from
    // the stored budget (an empty one when the file is missing or unusable).
    RecoveryLadder(config::HashrateRecoveryLadderConfig config, brovand_common::fs::Root root, std::string path,
                   RestartFn restart, std::optional<AlertSender> alerts);

    void tick(const LadderInputs& in);

    [[nodiscard]] const PersistedLadderState& state() const { return m_state; }

private:
    // Clears the episode; when one was stored, stores the cleared budget
    // once, so a later restart (a power cut included) does not reload the
    // attempts of an episode that has ended. A failed write is ignored.
    void end_episode();

    config::HashrateRecoveryLadderConfig m_config;
    brovand_common::fs::Root m_root;
    std::string m_path;
    RestartFn m_restart;
    std::optional<AlertSender> m_alerts;
    bool m_on = false;
    PersistedLadderState m_state;
    // Whether the file may hold a budget other than the cleared one.
    bool m_stored_dirty = false;
    std::optional<std::uint64_t> m_recovered_since;
    std::optional<std::uint64_t> m_woke_at;
    bool m_was_sleeping = false;
};

}  // namespace brovand::daemon
