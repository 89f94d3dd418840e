#pragma once
// An authentication runtime over a temp root, a TestClock and a scripted
// random source, for the store, onboarding and guard tests.

#include <brovand_api/auth/runtime.hpp>
#include <brovand_api/auth/store.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sim/test_clock.hpp>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brovand_api::test {

// Counts up from a seed, so every token differs and tests stay repeatable;
// `fail` makes every later fill fail.
class ScriptedRandom final : public auth::RandomSource {
public:
    bool fill(std::span<std::uint8_t> out) override {
        if (fail) return false;
        const std::uint64_t n = m_next.fetch_add(1);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((n >> (8 * (i % 8))) + i);
        return true;
    }
    std::atomic<bool> fail{false};

private:
    std::atomic<std::uint64_t> m_next{1};
};

struct AuthFixture {
    boost::asio::io_context io;
    std::shared_ptr<brovand_common::sim::TestClock> clock = std::make_shared<brovand_common::sim::TestClock>(io);
    brovand_common::sim::TempRoot root;
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::shared_ptr<auth::AuthRuntime> rt = std::make_shared<auth::AuthRuntime>(root.root(), clock, random);

    // The wall clock's Unix seconds.
    [[nodiscard]] std::uint64_t now() const { return rt->unix_now(); }

    // A fresh runtime over the same files, as after a restart.
    void restart() { rt = std::make_shared<auth::AuthRuntime>(root.root(), clock, random); }

    // A store holding one admin session for `token` and a password hash;
    // returns the session's token hash.
    std::string configure(const std::string& token = "owner-token",
                          auth::SessionRole role = auth::SessionRole::Admin) const {
        auth::AuthData data;
        data.version = 2;
        data.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
        auth::AuthSession s;
        s.id = "session-1";
        s.token_hash = auth::hash_token(token);
        s.created_at = std::to_string(now());
        s.label = "dashboard";
        s.expires_at = std::to_string(now() + auth::SESSION_LIFETIME_S);
        s.role = role;
        data.sessions.push_back(s);
        root.write("/data/brova/auth.json", auth::encode_auth_data(data));
        return s.token_hash;
    }
};

}  // namespace brovand_api::test
