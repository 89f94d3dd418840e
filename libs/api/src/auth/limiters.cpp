#include <brovand_api/auth/limiters.hpp>

#include <algorithm>
#include <chrono>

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

std::optional<std::uint64_t> LoginAttemptLimiter::retry_after(std::string_view ip, Instant now) {
    const std::lock_guard lock(lock_);
    const auto it = entries_.find(ip);
    if (it == entries_.end() || !it->second.locked_until) return std::nullopt;
    Entry& e = it->second;
    if (now < *e.locked_until) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*e.locked_until - now).count();
        return std::max<std::uint64_t>(static_cast<std::uint64_t>(left), 1);
    }
    e.failures = 0;
    e.window_start = now;
    e.locked_until.reset();
    return std::nullopt;
}

std::optional<LoginAttemptLimiter::Lockout> LoginAttemptLimiter::record_failure(std::string_view ip, Instant now) {
    const std::lock_guard lock(lock_);
    auto it = entries_.find(ip);
    if (it == entries_.end()) {
        make_room(
            entries_, now, [](const Entry& e, Instant t) { return e.locked_until && t < *e.locked_until; },
            [](const Entry& e, Instant t) { return elapsed(e.window_start, t) >= LOGIN_WINDOW; });
        it = entries_.emplace(std::string(ip), Entry{.window_start = now, .failures = 0, .lockouts = 0, .locked_until = std::nullopt}).first;
    }
    Entry& e = it->second;
    if (!e.locked_until && elapsed(e.window_start, now) >= LOGIN_WINDOW) {
        e.failures = 0;
        e.window_start = now;
    }
    if (e.failures < UINT32_MAX) ++e.failures;
    if (e.failures < LOCKOUT_FAILURES) return std::nullopt;
    if (e.lockouts < UINT32_MAX) ++e.lockouts;
    const std::uint64_t backoff = lockout_secs(e.lockouts);
    e.locked_until = now + std::chrono::seconds(backoff);
    e.failures = 0;
    return Lockout{.lockouts = e.lockouts, .backoff_secs = backoff};
}

void LoginAttemptLimiter::record_success(std::string_view ip) {
    const std::lock_guard lock(lock_);
    if (const auto it = entries_.find(ip); it != entries_.end()) entries_.erase(it);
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
