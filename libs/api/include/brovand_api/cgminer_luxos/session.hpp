#pragma once
// The one LuxOS write session of a cgminer API: a client logs on, gets an
// 8-character id and passes it with every changing command; 600 s without a
// granted write check and it lapses. It keeps two cooperating tools from
// changing the miner at once; it is not authentication.

#include <brovand_common/clock.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::cgminer_luxos {

inline constexpr std::size_t SESSION_ID_LEN = 8;
inline constexpr std::string_view SESSION_ID_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::chrono::seconds SESSION_IDLE_TIMEOUT{600};

struct LuxosSession {
    std::string id;
    brovand_common::clock::Instant created{};
    brovand_common::clock::Instant last_used{};
};

enum class SessionCheck : std::uint8_t { Granted, NoSession, IdMissing, IdMismatch };

struct SessionStatus {
    bool active = false;
    std::uint64_t age_s = 0;
};

class SessionStore {
public:
    // Each operation reads time from `clock`, the system clocks when null.
    using ClockRef = const brovand_common::clock::Clock*;

    // The new id, or nothing while a live session exists.
    [[nodiscard]] std::optional<std::string> create_session(ClockRef clock);
    // With `must_match`, only a session of exactly `id` ends.
    [[nodiscard]] bool end_session(ClockRef clock, std::optional<std::string_view> id, bool must_match);
    [[nodiscard]] SessionStatus session_status(ClockRef clock);
    // Granted restarts the idle clock.
    [[nodiscard]] SessionCheck verify_session(ClockRef clock, std::optional<std::string_view> id);

private:
    void apply_lapse(brovand_common::clock::Instant now);

    std::mutex m_mutex;
    std::optional<LuxosSession> m_session;
};

}  // namespace brovand_api::cgminer_luxos
