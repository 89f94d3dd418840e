#include <brovand_api/cgminer_luxos/session.hpp>

#include <brovand_api/state.hpp>
#include <brovand_common/unix_time.hpp>

#include <chrono>

namespace brovand_api::cgminer_luxos {

std::shared_ptr<SessionStore> make_session_store() { return std::make_shared<SessionStore>(); }

namespace {

brovand_common::clock::Instant now_of(SessionStore::ClockRef clock) {
    return clock ? clock->now() : std::chrono::steady_clock::now();
}

std::string draw_id(SessionStore::ClockRef clock) {
    const auto wall = brovand_common::clock::wall_now_or_system(clock);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    int local = 0;
    std::uint64_t state = (ns < 0 ? 0 : static_cast<std::uint64_t>(ns)) ^
                          (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) << 17) ^
                          0x9E3779B97F4A7C15ULL;
    std::string id;
    for (std::size_t i = 0; i < SESSION_ID_LEN; ++i) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t product = state * 0x2545F4914F6CDD1DULL;
        id.push_back(SESSION_ID_ALPHABET[product % SESSION_ID_ALPHABET.size()]);
    }
    return id;
}

}  // namespace

void SessionStore::apply_lapse(brovand_common::clock::Instant now) {
    if (!m_session) return;
    const auto idle = now > m_session->last_used ? now - m_session->last_used : brovand_common::clock::Duration::zero();
    if (idle >= SESSION_IDLE_TIMEOUT) m_session.reset();
}

std::optional<std::string> SessionStore::create_session(ClockRef clock) {
    std::lock_guard lock(m_mutex);
    const auto t = now_of(clock);
    apply_lapse(t);
    if (m_session) return std::nullopt;
    m_session = LuxosSession{draw_id(clock), t, t};
    return m_session->id;
}

bool SessionStore::end_session(ClockRef clock, std::optional<std::string_view> id, bool must_match) {
    std::lock_guard lock(m_mutex);
    apply_lapse(now_of(clock));
    if (!m_session) return false;
    if (must_match && (!id || *id != m_session->id)) return false;
    m_session.reset();
    return true;
}

SessionStatus SessionStore::session_status(ClockRef clock) {
    std::lock_guard lock(m_mutex);
    const auto t = now_of(clock);
    apply_lapse(t);
    if (!m_session) return {};
    const auto age = t > m_session->created ? t - m_session->created : brovand_common::clock::Duration::zero();
    return {true, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count())};
}

SessionCheck SessionStore::verify_session(ClockRef clock, std::optional<std::string_view> id) {
    std::lock_guard lock(m_mutex);
    const auto t = now_of(clock);
    apply_lapse(t);
    if (!m_session) return SessionCheck::NoSession;
    if (!id || id->empty()) return SessionCheck::IdMissing;
    if (*id != m_session->id) return SessionCheck::IdMismatch;
    m_session->last_used = t;
    return SessionCheck::Granted;
}

}  // namespace brovand_api::cgminer_luxos
