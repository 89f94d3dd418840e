#include <brovand_api/auth/limiters.hpp>

#include <brovand_common/panic.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace brovand_api::auth {
namespace {

using brovand_common::clock::Duration;
using brovand_common::clock::Instant;

constexpr std::uint32_t LOCKOUT_FAILURES = 5;
constexpr Duration LOGIN_WINDOW = std::chrono::seconds(300);
constexpr std::uint64_t BASE_LOCKOUT_SECS = 15;
constexpr std::uint64_t MAX_LOCKOUT_SECS = 900;
constexpr std::uint8_t SETUP_MAX_ATTEMPTS = 3;
constexpr std::chrono::seconds SETUP_WINDOW{60};

// Zero when `later` lies before `earlier`.
Duration elapsed(Instant earlier, Instant later) { return later > earlier ? later - earlier : Duration::zero(); }

std::uint64_t lockout_secs(std::uint32_t lockouts) {
    // 15 s doubled per lock-out after the first; 7 and more reach the cap.
    const std::uint32_t doublings = lockouts == 0 ? 0 : std::min<std::uint32_t>(lockouts - 1, 6);
    return std::min(BASE_LOCKOUT_SECS << doublings, MAX_LOCKOUT_SECS);
}

// Makes room for one more address: entries whose window has ended go first,
// then the oldest of the rest while the table is still full. `locked` entries
// are never dropped, so a lock-out cannot be shed by flooding the table with
// other addresses.
template <class Map, class Locked, class Ended>
void make_room(Map& entries, Instant now, Locked locked, Ended ended) {
    if (entries.size() < LIMITER_MAX_ENTRIES) return;
    std::erase_if(entries, [&](const auto& kv) { return !locked(kv.second, now) && ended(kv.second, now); });
    while (entries.size() >= LIMITER_MAX_ENTRIES) {
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (locked(it->second, now)) continue;
            if (oldest == entries.end() || it->second.window_start < oldest->second.window_start) oldest = it;
        }
        if (oldest == entries.end()) return;
        entries.erase(oldest);
    }
}

}  // namespace

LoginAttemptLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : m_limiter(std::exchange(other.m_limiter, nullptr)), m_ip(std::move(other.m_ip)) {}

LoginAttemptLimiter::Attempt::~Attempt() {
    if (m_limiter != nullptr) (void)m_limiter->settle(m_ip, Instant{}, Outcome::Dropped);
}

std::optional<LoginAttemptLimiter::Lockout> LoginAttemptLimiter::Attempt::failed(Instant now) {
    BROVAND_ASSERT(m_limiter != nullptr);
    return std::exchange(m_limiter, nullptr)->settle(m_ip, now, Outcome::Failed);
}

void LoginAttemptLimiter::Attempt::succeeded(Instant now) {
    BROVAND_ASSERT(m_limiter != nullptr);
    (void)std::exchange(m_limiter, nullptr)->settle(m_ip, now, Outcome::Succeeded);
}

LoginAttemptLimiter::Entries::iterator LoginAttemptLimiter::entry_for(std::string_view ip, Instant now) {
    if (auto it = entries_.find(ip); it != entries_.end()) return it;
    // A check still running holds its address like a lock does: dropping
    // the entry would forget the places it holds.
    make_room(
        entries_, now,
        [](const Entry& e, Instant t) { return e.pending > 0 || (e.locked_until && t < *e.locked_until); },
        [](const Entry& e, Instant t) { return elapsed(e.window_start, t) >= LOGIN_WINDOW; });
    const auto made = entries_.emplace(std::string(ip), Entry{}).first;
    made->second.window_start = now;
    return made;
}

std::variant<LoginAttemptLimiter::Attempt, std::uint64_t> LoginAttemptLimiter::begin(std::string_view ip,
                                                                                    Instant now) {
    const std::lock_guard lock(lock_);
    Entry& e = entry_for(ip, now)->second;
    if (e.locked_until) {
        if (now < *e.locked_until) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(*e.locked_until - now).count();
            return std::max<std::uint64_t>(static_cast<std::uint64_t>(left), 1);
        }
        e.failures = 0;
        e.window_start = now;
        e.locked_until.reset();
    }
    // Failures of a window that has ended no longer count (the next failure
    // starts a new one); every unsettled check counts as a failure to come.
    const std::uint32_t failures = elapsed(e.window_start, now) >= LOGIN_WINDOW ? 0 : e.failures;
    if (failures + e.pending >= LOCKOUT_FAILURES) {
        return lockout_secs(e.lockouts < UINT32_MAX ? e.lockouts + 1 : e.lockouts);
    }
    ++e.pending;
    return Attempt(this, ip);
}

std::optional<LoginAttemptLimiter::Lockout> LoginAttemptLimiter::settle(std::string_view ip, Instant now,
                                                                        Outcome outcome) {
    const std::lock_guard lock(lock_);
    // A success may have forgotten the address meanwhile; only a failure
    // brings it back.
    if (outcome != Outcome::Failed && !entries_.contains(ip)) return std::nullopt;
    const auto it = entry_for(ip, now);
    Entry& e = it->second;
    if (e.pending > 0) --e.pending;
    std::optional<Lockout> engaged;
    if (outcome == Outcome::Succeeded) {
        // Other checks of the address may still be running: their places stay.
        const std::uint32_t pending = e.pending;
        e = Entry{};
        e.window_start = now;
        e.pending = pending;
    } else if (outcome == Outcome::Failed) {
        if (!e.locked_until && elapsed(e.window_start, now) >= LOGIN_WINDOW) {
            e.failures = 0;
            e.window_start = now;
        }
        if (e.failures < UINT32_MAX) ++e.failures;
        if (e.failures >= LOCKOUT_FAILURES) {
            if (e.lockouts < UINT32_MAX) ++e.lockouts;
            const std::uint64_t backoff = lockout_secs(e.lockouts);
            e.locked_until = now + std::chrono::seconds(backoff);
            e.failures = 0;
            engaged = Lockout{.lockouts = e.lockouts, .backoff_secs = backoff};
        }
    }
    // An address with nothing counted is forgotten, as if never seen.
    if (e.pending == 0 && e.failures == 0 && e.lockouts == 0 && !e.locked_until) entries_.erase(it);
    return engaged;
}

std::size_t LoginAttemptLimiter::size() const {
    const std::lock_guard lock(lock_);
    return entries_.size();
}

bool SetupAttemptLimiter::admit(std::string_view ip, Instant now) {
    const std::lock_guard lock(lock_);
    auto window_ended = [](const Entry& e, Instant t) {
        return std::chrono::duration_cast<std::chrono::seconds>(elapsed(e.window_start, t)) >= SETUP_WINDOW;
    };
    auto it = entries_.find(ip);
    if (it == entries_.end()) {
        make_room(
            entries_, now,
            [window_ended](const Entry& e, Instant t) { return e.attempts >= SETUP_MAX_ATTEMPTS && !window_ended(e, t); },
            window_ended);
        entries_.emplace(std::string(ip), Entry{.window_start = now, .attempts = 1});
        return true;
    }
    Entry& e = it->second;
    if (window_ended(e, now)) {
        e.window_start = now;
        e.attempts = 1;
        return true;
    }
    if (e.attempts >= SETUP_MAX_ATTEMPTS) return false;
    ++e.attempts;
    return true;
}

std::size_t SetupAttemptLimiter::size() const {
    const std::lock_guard lock(lock_);
    return entries_.size();
}

}  // namespace brovand_api::auth
