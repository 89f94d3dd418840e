/*
 * Support code for an SV2 client: it checks the pool URL, randomises reconnect delays, and runs a
 * temporary V1 session when SV2 keeps failing. The time spent on V1 comes from a hash of a key and
 * a fallback counter, so it grows with repeated fallbacks yet is reproducible. During the fallback
 * the job, share and status channel ends are moved into the V1 client and moved back afterwards,
 * so the returned config is the one to continue with.
 */
#include <brovand_stratum/v2/client.hpp>

#include <brovand_stratum/router.hpp>

#include <brovand_common/log.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace brovand_stratum::v2::client {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using Duration = brovand_common::clock::Duration;

namespace {

constexpr std::string_view LOG_TARGET = "brovand_stratum::v2::client";

// One generator per thread, seeded on that thread's first call, so callers need no lock.
std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng;
}

// SipHash state. The additions rely on unsigned 64-bit wraparound, and the order of the steps in
// round() is part of the hash: swapping two of them changes the dwell times derived from it.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

router::RouterEndpoint primary_sv2_endpoint(const Sv2ClientConfig& config) {
    const auto& c = config.config;
    return router::RouterEndpoint{router::sv2_dial_url(c), c.worker, c.password, c.sv2_url, c.protocol, c.split_bps};
}

std::string Sv2UrlError::message() const { return "Invalid SV2 pool URL: " + error.message(); }

std::expected<Sv2HostPort, Sv2UrlError> validate_sv2_url(std::string_view url) {
    std::string_view checked = url;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const auto cut = url.find_first_of("/?#", scheme_end + 3);
        if (cut != std::string_view::npos) checked = url.substr(0, cut);
    }
    auto valid = router::validate_pool_url(checked, router::PoolUrlFamily::Sv2);
    if (!valid) return std::unexpected(Sv2UrlError{valid.error()});
    return Sv2HostPort{std::move(valid->host), valid->port};
}

// Spreads the backoff by about a quarter either way, with a floor of 100 ms. For 1000 ms, q is 250
// and the remainder runs from 0 to 499, giving 750 to 1249 ms.
Duration jittered_delay(Duration backoff) {
    auto ms = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
    if (ms < 0) ms = 0;
    const std::int64_t q = ms / 4;
    // Below 4 ms q is 0, and the modulo would divide by zero.
    if (q != 0) {
        const std::uint64_t r = thread_rng()();
        ms += static_cast<std::int64_t>(r % static_cast<std::uint64_t>(2 * q)) - q;
    }
    if (ms <= 100) ms = 100;
    return std::chrono::milliseconds(ms);
}

// SipHash with one round per 8-byte little-endian word and three closing rounds. Empty input still
// passes through the final block.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const std::size_t full = data.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = 0;
        for (std::size_t b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // At most 7 bytes are left over, so the top byte of the last word is free for the length
    // modulo 256.
    std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
    for (std::size_t b = 0; b < data.size() - full; ++b) last |= static_cast<std::uint64_t>(data[full + b]) << (8 * b);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Doubles from 1800 s per fallback, plus 0 to 180 s in steps of 45 picked by the hash. A counter
// of 1 gives 3600 to 3780 s; from 3 on, the cap absorbs the extra and the result is exactly 14400
// s. The counter is raised after use and stops at its maximum instead of wrapping to 0.
std::chrono::seconds auto_fallback_dwell(std::uint32_t& counter, std::string_view key) {
    const std::uint32_t e = std::min<std::uint32_t>(counter, 3);
    std::vector<std::uint8_t> data(key.begin(), key.end());
    // 0xFF cannot occur in UTF-8 text, so it marks where the key ends and the number starts.
    data.push_back(0xFF);
    for (int b = 0; b < 4; ++b) data.push_back(static_cast<std::uint8_t>(e >> (8 * b)));
    const std::uint64_t h = siphash13(0, 0, data);
    const std::uint64_t dwell = std::min<std::uint64_t>(1800ULL * (1ULL << e) + 45ULL * (h % 5), 14400);
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
    return std::chrono::seconds(dwell);
}

// A closed channel is logged and otherwise ignored, so a lost listener doesn't end the session.
// The sender is held by reference and must outlive the awaited task.
Task<void> send_status(const mpsc::Sender<StratumEvent>& status_tx, StratumEvent event) {
    auto sent = co_await status_tx.send(std::move(event));
    if (!sent) BROVAND_WARN(LOG_TARGET, "SV2: failed to send status: {}", "channel closed");
}

Task<Sv2ClientConfig> auto_fallback_to_v1(Sv2ClientConfig config, std::chrono::seconds dwell,
                                          std::uint32_t consecutive_fallbacks, brovand_common::clock::Clock& clock,
                                          v1::client::StratumV1Client::SessionRunner v1_session) {
    const std::string sv2_url = primary_sv2_endpoint(config).url;
    const auto dwell_s = static_cast<std::uint64_t>(dwell.count());
    StratumEvent start = StratumEvent::AutoFallback{true, "sv2_early_failures", dwell_s};
    // Has to be sent before the V1 client is created, because that moves status_tx out of config.
    co_await send_status(config.status_tx, std::move(start));
    BROVAND_WARN(LOG_TARGET, "Auto mode: falling back from SV2 to V1 after repeated early SV2 failures",
                 blog::text("sv2_url", sv2_url), blog::text("v1_url", config.config.url),
                 blog::field("retry_sv2_after_s", dwell_s), blog::field("consecutive_fallbacks", consecutive_fallbacks));

    auto v1 = v1::client::StratumV1Client::create(config.config, clock, std::move(config.job_tx),
                                                  std::move(config.share_rx), std::move(config.status_tx));
    v1.session_runner = std::move(v1_session);
    co_await v1.run(std::chrono::duration_cast<Duration>(dwell));
    // Take the channel ends back before the next status goes out; config's own were moved from
    // above.
    config.job_tx = std::move(v1.job_tx);
    config.share_rx = std::move(v1.share_rx);
    config.status_tx = std::move(v1.status_tx);

    StratumEvent back = StratumEvent::AutoFallback{false, "retrying_sv2", 0};
    co_await send_status(config.status_tx, std::move(back));
    BROVAND_INFO(LOG_TARGET, "Auto mode: retrying preferred SV2 endpoint after temporary V1 fallback",
                 blog::text("sv2_url", primary_sv2_endpoint(config).url), blog::field("retry_interval_s", dwell_s),
                 blog::field("consecutive_fallbacks", consecutive_fallbacks));
    co_return std::move(config);
}

}  // namespace brovand_stratum::v2::client
