#include <brovand/modes/default/tasks/recovery_ladder.hpp>

#include <brovand/modes/default/events.hpp>

#include <brovand_common/decode.hpp>
#include <brovand_common/json.hpp>
#include <brovand_common/json_reader.hpp>
#include <brovand_common/log.hpp>

#include <filesystem>

namespace brovand::daemon {

namespace fs = brovand_common::fs;
namespace d = brovand_common::decode;
namespace blog = brovand_common::log;

namespace {

constexpr std::string_view TARGET = "brovand::daemon";
constexpr std::string_view RESTART_REASON = "hashrate_recovery_restart";
constexpr std::uint64_t RESTART_DELAY_S = 5;

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

const d::RecordSpec<PersistedLadderState>& decode_spec(std::type_identity<PersistedLadderState>) {
    using S = PersistedLadderState;
    static const d::RecordSpec<S> spec = d::record<S>(
        "PersistedLadderState", d::UnknownKeys::Skip,
        {d::field<&S::episode_active>("episode_active", d::Need::Required),
         d::field<&S::attempts>("attempts", d::Need::Required),
         d::field<&S::last_action_at_s>("last_action_at_s"),
         d::field<&S::gave_up_at_s>("gave_up_at_s")});
    return spec;
}

std::string ladder_state_text(const PersistedLadderState& state) {
    std::string out;
    brovand_common::json::Writer w(out);
    w.begin_object();
    w.member("episode_active", state.episode_active);
    w.member("attempts", state.attempts);
    w.member("last_action_at_s", state.last_action_at_s);
    w.member("gave_up_at_s", state.gave_up_at_s);
    w.end_object();
    return out;
}

std::optional<PersistedLadderState> read_ladder_state(const fs::Root& root, const std::string& path) {
    auto text = fs::read_to_string(root, path);
    if (!text) return std::nullopt;
    auto state = brovand_common::json::from_str<PersistedLadderState>(*text);
    if (!state) return std::nullopt;
    return *state;
}

brovand_common::Status write_ladder_state(const fs::Root& root, const std::string& path,
                                          const PersistedLadderState& state) {
    const std::string tmp = std::filesystem::path(path).replace_extension("tmp").string();
    if (auto written = fs::write(root, tmp, ladder_state_text(state)); !written) return written;
    return fs::rename(root, tmp, path);
}

RecoveryLadder::RecoveryLadder(config::HashrateRecoveryLadderConfig config, fs::Root root, std::string path,
                               RestartFn restart, std::optional<AlertSender> alerts)
    : m_config(config),
      m_root(std::move(root)),
      m_path(std::move(path)),
      m_restart(std::move(restart)),
      m_alerts(std::move(alerts)),
      m_on(config.enabled) {
    if (!m_on) return;
    if (auto stored = read_ladder_state(m_root, m_path)) {
        m_state = *stored;
        m_stored_dirty = m_state != PersistedLadderState{};
    }
}

void RecoveryLadder::end_episode() {
    m_state = PersistedLadderState{};
    m_recovered_since.reset();
    if (!m_stored_dirty) return;
    m_stored_dirty = false;
    (void)write_ladder_state(m_root, m_path, m_state);
}

void RecoveryLadder::tick(const LadderInputs& in) {
    if (!m_on) return;
    const std::uint64_t now = in.now_s;
    if (!in.curtailed && m_was_sleeping) m_woke_at = now;
    m_was_sleeping = in.curtailed;
    const std::uint64_t since_wake = m_woke_at ? since(now, *m_woke_at) : 0;

    if (!in.am1_s9) return;
    if (!in.mining_ready) {
        end_episode();
        return;
    }
    if (in.curtailed) {
        m_recovered_since.reset();
        return;
    }
    if (now < m_config.startup_grace_s) return;
    if (m_woke_at && since_wake < m_config.post_wake_grace_s) {
        m_recovered_since.reset();
        return;
    }

    if (in.degraded) {
        m_state.episode_active = true;
        m_recovered_since.reset();
        if (m_state.gave_up_at_s) return;
        if (m_state.attempts >= m_config.max_attempts) {
            m_state.gave_up_at_s = now;
            m_stored_dirty = true;
            (void)write_ladder_state(m_root, m_path, m_state);
            if (m_alerts) {
                AlertEvent alert = alert::HashrateRecoveryExhausted{
                    .attempts = m_state.attempts, .observed_ghs = in.observed_ghs, .floor_ghs = in.floor_ghs};
                (void)m_alerts->try_send(std::move(alert));
            }
            return;
        }
        if (m_state.last_action_at_s && since(now, *m_state.last_action_at_s) < m_config.cooldown_s) return;
        m_state.last_action_at_s = now;
        ++m_state.attempts;
        m_state.gave_up_at_s.reset();
        m_stored_dirty = true;
        if (auto stored = write_ladder_state(m_root, m_path, m_state); !stored) {
            events::recovery_budget_not_persisted();
            return;
        }
        events::recovery_restart_scheduled(m_state.attempts, RESTART_REASON, in.observed_ghs, in.floor_ghs);
        if (m_restart) m_restart(RESTART_REASON, RESTART_DELAY_S);
        return;
    }

    const double level = in.floor_ghs * (1.0 + static_cast<double>(m_config.recovered_margin_pct) / 100.0);
    if (in.observed_ghs < level || !m_state.episode_active) {
        m_recovered_since.reset();
        return;
    }
    if (!m_recovered_since) m_recovered_since = now;
    const std::uint64_t held = since(now, *m_recovered_since);
    if (held < m_config.recovered_hold_s) return;
    if (m_state.gave_up_at_s && since(now, *m_state.gave_up_at_s) < m_config.give_up_backoff_s) return;
    end_episode();
}

}  // namespace brovand::daemon
