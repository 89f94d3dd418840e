#include <brovand_stratum/stratum_router.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>
#include <brovand_common/wallet_mask.hpp>

#include <chrono>
#include <utility>

namespace brovand_stratum::router {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using Duration = brovand_common::clock::Duration;
using v2::client::Sv2ClientConfig;

namespace {

constexpr std::string_view ROUTER_TARGET = "brovand_stratum::router";
constexpr std::string_view SV2_TARGET = "brovand_stratum::v2::client";
constexpr std::string_view REFUSED_REASON =
    "SV2 Standard channels exhaust nonce space above 1 TH/s; enable Extended/JD or use V1";
constexpr std::string_view SINGLE_POOL_WARNING =
    "protocol=\"sv2\" (V2Only) is single-pool: backup pool2/pool3 are NOT used for failover and there is no V1 "
    "fallback on this mode. A dead SV2 pool1 is retried forever with capped backoff. For multi-pool resilience use "
    "protocol=\"auto\" (falls back to V1) or list backups as V1 endpoints.";
constexpr Duration MAX_BACKOFF = std::chrono::seconds(60);
constexpr Duration INVALID_URL_RETRY = std::chrono::seconds(5);

Duration doubled(Duration backoff) { return std::min(backoff * 2, MAX_BACKOFF); }

std::uint64_t whole_ms(Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Seconds with one decimal, as the wait messages show them.
std::string one_decimal_secs(Duration d) { return fmt::format("{:.1f}", static_cast<double>(d.count()) / 1e9); }

std::string debug_protocol(const std::optional<std::string>& p) {
    return p ? fmt::format("Some({})", brovand_common::text::debug(*p)) : std::string("None");
}

bool admitted(const StratumRouterConfig& c) {
    return !(static_cast<double>(c.nominal_hashrate_ghs) > SV2_STANDARD_MAX_GHS && !c.sv2_extended_channel);
}

bool has_sv2_url(const StratumRouterConfig& c) { return c.sv2_url && !brovand_common::text::trim(*c.sv2_url).empty(); }

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// What the router speaks first, from its own protocol and the pool's.
enum class Route : std::uint8_t { V1, V2Only, V2Refused, AutoV1, AutoV2, AutoRefused };

Route route_for(const StratumRouterConfig& c, PoolProtocol router_protocol) {
    switch (router_protocol) {
    case PoolProtocol::V1:
        return Route::V1;
    case PoolProtocol::V2Only:
        return admitted(c) ? Route::V2Only : Route::V2Refused;
    case PoolProtocol::Auto:
        break;
    }
    const auto pool_protocol = parse_pool_protocol(view_of(c.protocol));
    bool sv2_pool = has_sv2_url(c);
    if (pool_protocol == PoolProtocol::V1) sv2_pool = false;
    if (pool_protocol == PoolProtocol::V2Only) sv2_pool = true;
    if (!sv2_pool) return Route::AutoV1;
    return admitted(c) ? Route::AutoV2 : Route::AutoRefused;
}

Task<void> send_state(const Sv2ClientConfig& cfg, PoolConnectionState state) {
    StratumEvent event = StratumEvent::StateChanged{state};
    co_await v2::client::send_status(cfg.status_tx, std::move(event));
}

struct Loop {
    StratumRouter::Sv2Session session;
    v1::client::StratumV1Client::SessionRunner v1_session;
    brovand_common::clock::Clock* clock;
    std::optional<Sv2ClientConfig> cfg;

    Task<v2::client::SessionOutcome> run_one(std::string host, std::uint16_t port, bool& reached) {
        if (session) {
            auto s = session(std::move(host), port, *cfg, reached);
            co_return co_await std::move(s);
        }
        co_return co_await v2::client::Sv2Client::run_session(std::move(host), port, *cfg, reached, *clock);
    }

    Task<void> v2_only() {
        const auto& c = cfg->config;
        const std::string worker = brovand_common::wallet_mask::mask_middle(c.worker);
        BROVAND_INFO(SV2_TARGET, "Stratum V2 client starting",
                     blog::text("primary_pool", v2::client::primary_sv2_endpoint(*cfg).url),
                     blog::text("worker", worker), blog::field("version_rolling", c.version_rolling));
        Duration backoff = std::chrono::seconds(1);
        for (;;) {
            const auto endpoint = v2::client::primary_sv2_endpoint(*cfg);
            auto hp = v2::client::validate_sv2_url(endpoint.url);
            if (!hp) {
                BROVAND_ERROR(SV2_TARGET, "Invalid SV2 pool URL", blog::text("e", hp.error().message()),
                              blog::text("url", endpoint.url));
                co_await clock->sleep(INVALID_URL_RETRY);
                continue;
            }
            BROVAND_INFO(SV2_TARGET, "Connecting to SV2 pool {}:{}", hp->host, hp->port, blog::text("host", hp->host),
                         blog::field("port", hp->port), blog::text("worker", worker));
            co_await send_state(*cfg, PoolConnectionState::Connecting);
            bool reached = false;
            const auto outcome = co_await run_one(hp->host, hp->port, reached);
            if (outcome) {
                BROVAND_INFO(SV2_TARGET, "SV2 session ended cleanly, reconnecting");
                backoff = std::chrono::seconds(1);
            } else {
                BROVAND_WARN(SV2_TARGET, "SV2 session error, reconnecting with backoff",
                             blog::text("e", outcome.error()));
            }
            co_await send_state(*cfg, PoolConnectionState::Disconnected);
            const Duration wait = v2::client::jittered_delay(backoff);
            BROVAND_INFO(SV2_TARGET, "Waiting {}s before SV2 reconnect", one_decimal_secs(wait),
                         blog::field("delay_ms", whole_ms(wait)));
            co_await clock->sleep(wait);
            backoff = doubled(backoff);
        }
    }

    Task<void> auto_loop() {
        const auto& c = cfg->config;
        const std::string worker = brovand_common::wallet_mask::mask_middle(c.worker);
        Duration backoff = std::chrono::seconds(1);
        std::uint32_t early = 0;
        std::uint32_t fallbacks = 0;
        BROVAND_INFO(SV2_TARGET, "Stratum Auto mode starting with SV2 preference",
                     blog::text("sv2_pool", v2::client::primary_sv2_endpoint(*cfg).url),
                     blog::text("v1_pool", c.url), blog::text("worker", worker),
                     blog::field("threshold", AUTO_EARLY_FAILURE_THRESHOLD),
                     blog::field("v1_retry_interval_s", std::uint64_t{1800}),
                     blog::field("v1_retry_interval_max_s", std::uint64_t{14400}));
        for (;;) {
            bool fall_back = false;
            const auto endpoint = v2::client::primary_sv2_endpoint(*cfg);
            auto hp = v2::client::validate_sv2_url(endpoint.url);
            if (!hp) {
                if (early < std::numeric_limits<std::uint32_t>::max()) ++early;
                BROVAND_ERROR(SV2_TARGET, "Invalid SV2 pool URL while Auto mode prefers SV2",
                              blog::text("e", hp.error().message()), blog::text("url", endpoint.url),
                              blog::field("consecutive_early_failures", early));
                if (early < AUTO_EARLY_FAILURE_THRESHOLD) {
                    co_await clock->sleep(v2::client::jittered_delay(backoff));
                    backoff = doubled(backoff);
                    continue;
                }
                co_await send_state(*cfg, PoolConnectionState::Disconnected);
                fall_back = true;
            } else {
                BROVAND_INFO(SV2_TARGET, "Auto mode: connecting to preferred SV2 endpoint {}:{}", hp->host, hp->port,
                             blog::text("host", hp->host), blog::field("port", hp->port),
                             blog::text("worker", worker));
                co_await send_state(*cfg, PoolConnectionState::Connecting);
                bool reached = false;
                const auto outcome = co_await run_one(hp->host, hp->port, reached);
                if (reached) {
                    early = 0;
                    fallbacks = 0;
                    if (outcome) {
                        BROVAND_INFO(SV2_TARGET, "SV2 session ended after reaching mining state, reconnecting in SV2");
                        backoff = std::chrono::seconds(1);
                    } else {
                        BROVAND_WARN(SV2_TARGET, "SV2 session error after mining started, reconnecting in SV2",
                                     blog::text("error", outcome.error()));
                    }
                } else {
                    if (early < std::numeric_limits<std::uint32_t>::max()) ++early;
                    if (outcome) {
                        BROVAND_WARN(SV2_TARGET, "SV2 session ended before first job in Auto mode",
                                     blog::field("consecutive_early_failures", early),
                                     blog::field("threshold", AUTO_EARLY_FAILURE_THRESHOLD));
                    } else {
                        BROVAND_WARN(SV2_TARGET, "SV2 session failed before first job in Auto mode",
                                     blog::text("error", outcome.error()),
                                     blog::field("consecutive_early_failures", early),
                                     blog::field("threshold", AUTO_EARLY_FAILURE_THRESHOLD));
                    }
                }
                co_await send_state(*cfg, PoolConnectionState::Disconnected);
                fall_back = early >= AUTO_EARLY_FAILURE_THRESHOLD;
                if (!fall_back) {
                    const Duration wait = v2::client::jittered_delay(backoff);
                    BROVAND_INFO(SV2_TARGET, "Waiting {}s before Auto-mode SV2 reconnect", one_decimal_secs(wait),
                                 blog::field("delay_ms", whole_ms(wait)));
                    co_await clock->sleep(wait);
                    backoff = doubled(backoff);
                    continue;
                }
            }
            // Fallback to V1 for the dwell, then straight back to SV2.
            const std::string key = v2::client::primary_sv2_endpoint(*cfg).url;
            const auto dwell = v2::client::auto_fallback_dwell(fallbacks, key);
            Sv2ClientConfig lent = std::move(*cfg);
            cfg.reset();
            auto fallback = v2::client::auto_fallback_to_v1(std::move(lent), dwell, fallbacks, *clock, v1_session);
            cfg.emplace(co_await std::move(fallback));
            backoff = std::chrono::seconds(1);
            early = 0;
        }
    }
};

}  // namespace

std::optional<PoolProtocol> parse_pool_protocol(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    if (*text == "v1" || *text == "sv1") return PoolProtocol::V1;
    if (*text == "v2" || *text == "sv2") return PoolProtocol::V2Only;
    if (*text == "auto") return PoolProtocol::Auto;
    return std::nullopt;
}

std::string sv2_dial_url(const StratumRouterConfig& config) {
    return has_sv2_url(config) ? *config.sv2_url : config.url;
}

std::optional<std::string> sv2_endpoint_url(const StratumRouterConfig& config) {
    const PoolProtocol protocol = parse_pool_protocol(view_of(config.router_protocol)).value_or(PoolProtocol::Auto);
    const Route route = route_for(config, protocol);
    if (route != Route::V2Only && route != Route::AutoV2) return std::nullopt;
    return sv2_dial_url(config);
}

std::string_view pool_protocol_name(PoolProtocol protocol) {
    switch (protocol) {
    case PoolProtocol::V1:
        return "v1";
    case PoolProtocol::V2Only:
        return "v2";
    case PoolProtocol::Auto:
        break;
    }
    return "auto";
}

StratumRouter::StratumRouter(StratumRouterConfig config, brovand_common::clock::Clock& clock)
    : m_config(std::move(config)), m_clock(&clock) {
    m_protocol = parse_pool_protocol(view_of(m_config.router_protocol)).value_or(PoolProtocol::Auto);
    BROVAND_INFO(ROUTER_TARGET, "Stratum router initialized", blog::display("mode", pool_protocol_name(m_protocol)));
}

StratumRouter StratumRouter::with_event_sender(v2::client::JdWatchReceiver receiver, std::uint32_t word) && {
    m_event_sender.reset();
    m_event_sender.emplace(std::move(receiver));
    m_event_sender_word = word;
    return std::move(*this);
}

Task<void> StratumRouter::run(StratumRouter router, JobSender job_tx, ShareReceiver share_rx,
                              StatusSender status_tx) {
    const StratumRouterConfig& c = router.m_config;
    const std::string sv2_url = sv2_dial_url(c);
    const auto hashrate = static_cast<double>(c.nominal_hashrate_ghs);
    const bool prefer_extended = hashrate >= SV2_PREFER_EXTENDED_GHS;
    const Route route = route_for(c, router.m_protocol);
    switch (route) {
    case Route::V1:
        BROVAND_INFO(ROUTER_TARGET, "Starting Stratum V1 client", blog::text("pool", c.url));
        break;
    case Route::V2Refused:
        BROVAND_WARN(ROUTER_TARGET, "SV2 Standard channel refused; falling back to Stratum V1",
                     blog::field("nominal_hashrate_ghs", c.nominal_hashrate_ghs), blog::text("reason", REFUSED_REASON));
        break;
    case Route::V2Only:
        if (c.failover1 || c.failover2) BROVAND_WARN(ROUTER_TARGET, "{}", SINGLE_POOL_WARNING);
        BROVAND_INFO(ROUTER_TARGET, "Starting Stratum V2 client (encrypted, Noise_NX)", blog::text("sv2_url", sv2_url),
                     blog::field("nominal_hashrate_ghs", c.nominal_hashrate_ghs),
                     blog::field("sv2_extended_channel", c.sv2_extended_channel),
                     blog::field("prefer_extended_channel", prefer_extended),
                     blog::text("worker", brovand_common::wallet_mask::mask_middle(c.worker)));
        break;
    case Route::AutoV1:
        BROVAND_INFO(ROUTER_TARGET, "Auto mode: active pool resolves to Stratum V1", blog::text("pool", c.url),
                     blog::display("pool_protocol", debug_protocol(c.protocol)));
        break;
    case Route::AutoRefused:
        BROVAND_WARN(ROUTER_TARGET, "Auto mode: SV2 Standard channel refused; using Stratum V1",
                     blog::field("nominal_hashrate_ghs", c.nominal_hashrate_ghs), blog::text("reason", REFUSED_REASON));
        break;
    case Route::AutoV2:
        BROVAND_INFO(ROUTER_TARGET, "Auto mode: active pool resolves to Stratum V2", blog::text("sv2_url", sv2_url),
                     blog::text("v1_url", c.url), blog::display("pool_protocol", debug_protocol(c.protocol)),
                     blog::field("nominal_hashrate_ghs", c.nominal_hashrate_ghs),
                     blog::field("sv2_extended_channel", c.sv2_extended_channel),
                     blog::field("prefer_extended_channel", prefer_extended));
        break;
    }
    const bool use_v1 = route != Route::V2Only && route != Route::AutoV2;
    const bool sv2_auto = route == Route::AutoV2;

    if (use_v1) {
        auto client = v1::client::StratumV1Client::create(router.m_config, *router.m_clock, std::move(job_tx),
                                                          std::move(share_rx), std::move(status_tx));
        client.session_runner = router.v1_session;
        co_await client.run(std::nullopt);
        co_return;
    }

    Loop loop{router.sv2_session, router.v1_session, router.m_clock, std::nullopt};
    loop.cfg.emplace(router.m_config, *router.m_clock, std::move(job_tx), std::move(share_rx), std::move(status_tx));
    if (router.m_event_sender) {
        Sv2ClientConfig filled = std::move(*loop.cfg).with_event_sender(std::move(*router.m_event_sender),
                                                                        router.m_event_sender_word);
        router.m_event_sender.reset();
        loop.cfg.reset();
        loop.cfg.emplace(std::move(filled));
    }
    if (sv2_auto) {
        co_await loop.auto_loop();
    } else {
        co_await loop.v2_only();
    }
}

}  // namespace brovand_stratum::router
