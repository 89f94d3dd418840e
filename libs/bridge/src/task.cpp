#include <brovand_bridge/task.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/select.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace blog = brovand_common::log;

namespace brovand_bridge::task {

namespace {

using namespace std::chrono_literals;
using brovand_common::runtime::Task;
using client::BridgeClient;
using client::BridgeClientError;

constexpr const char* TARGET = "brovand_bridge::task";
constexpr auto SEARCH_RETRY = 30s;
constexpr auto PAIR_RETRY = 60s;
constexpr std::string_view BRIDGE_PRODUCT = "brova-pack";

std::chrono::seconds period_of(std::uint64_t seconds) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, 1'000'000'000ULL));
}

// Whole seconds since the epoch, none before it.
std::optional<std::uint64_t> unix_seconds(const brovand_common::clock::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// One heartbeat. nullopt: the loop goes on; a value: it ends with it.
Task<std::optional<bool>> heartbeat(BridgeClient& client, const std::string& device_id, const crypto::UnitSecret& key,
                                    const BridgeStatusSource& status) {
    std::string body = heartbeat_body(device_id, status);
    BridgeClientError error;
    if (const auto ts = unix_seconds(client.clock()); !ts) {
        error = BridgeClientError{BridgeClientError::Kind::Other, 0, "system clock before unix epoch"};
    } else {
        std::string ts_text = std::to_string(*ts);
        std::string signature = crypto::heartbeat_signature(key, ts_text, body);
        auto reply = co_await client.post_heartbeat(std::move(body), std::move(ts_text), std::move(signature));
        if (!reply) {
            error = BridgeClientError{BridgeClientError::Kind::Transport, 0, std::move(reply.error())};
        } else if (reply->status == 403) {
            BROVAND_WARN(TARGET, "bridge paired to a different miner; stopping (operator action required)");
            co_return false;
        } else if (reply->status >= 200 && reply->status <= 299) {
            auto decoded = records::decode_heartbeat_response(reply->body);
            if (!decoded) {
                error = BridgeClientError{BridgeClientError::Kind::Transport, 0, std::move(decoded.error())};
            } else if (!decoded->paired) {
                co_return true;
            } else {
                co_return std::nullopt;
            }
        } else {
            error = BridgeClientError{BridgeClientError::Kind::Http, reply->status, std::move(reply->body)};
        }
    }
    BROVAND_DEBUG(TARGET, "heartbeat error; continuing", blog::text("error", error.message()));
    co_return std::nullopt;
}

// One telemetry poll and, when the reading qualifies, the feed.
Task<void> poll_telemetry(BridgeClient& client, const BridgeSettings& settings, BridgeThermalSink& sink) {
    auto reply = co_await client.get_paired_telemetry();
    std::optional<BridgeClientError> error;
    std::optional<records::BridgeTelemetry> telemetry;
    if (!reply) {
        error = BridgeClientError{BridgeClientError::Kind::Transport, 0, std::move(reply.error())};
    } else if (reply->status < 200 || reply->status > 299) {
        error = BridgeClientError{BridgeClientError::Kind::Http, reply->status, std::move(reply->body)};
    } else if (auto decoded = records::decode_telemetry(reply->body); !decoded) {
        error = BridgeClientError{BridgeClientError::Kind::Transport, 0, std::move(decoded.error())};
    } else {
        telemetry = std::move(*decoded);
    }
    if (error) {
        BROVAND_DEBUG(TARGET, "telemetry poll error; external sensor unavailable",
                      blog::text("error", error->message()));
        co_return;
    }
    auto& ages = client.recent_sample_ages;
    ages[0] = ages[1];
    ages[1] = ages[2];
    ages[2] = telemetry->temperature.last_sample_age_ms;
    if (const auto temp_c10 = thermal_feed_value(settings.feed_thermal, *telemetry, ages)) {
        sink.set_room_temp_c10(*temp_c10);
        BROVAND_TRACE(TARGET, "fed bridge external temp into room_temp_c10", blog::field("temp_c10", *temp_c10));
    }
}

// The gateway of the default route; none when `ip` cannot run or fails.
Task<std::optional<std::string>> search_gateway(std::shared_ptr<brovand_common::process::CommandRunner> runner) {
    auto job = [runner]() -> brovand_common::process::RunResult {
        brovand_common::process::Command command;
        command.program = "ip";
        command.args = {"-4", "route", "show", "default"};
        return runner->run(command);
    };
    auto joined = co_await brovand_common::runtime::run_blocking(std::move(job));
    if (!joined || !*joined || !(*joined)->status.success()) co_return std::nullopt;
    co_return parse_default_gateway((*joined)->out);
}

}  // namespace

Task<bool> sleep_or_cancel(brovand_common::clock::Clock& clock, brovand_common::clock::Duration duration,
                           brovand_common::sync::CancellationToken shutdown) {
    auto sleep = clock.sleep(duration);
    auto cancelled = shutdown.cancelled();
    auto first = co_await brovand_common::runtime::select(std::move(cancelled), std::move(sleep));
    co_return first.index() == 0;
}

Task<bool> run_paired_loop(BridgeClient& client, BridgeSettings settings, std::string device_id,
                           crypto::UnitSecret key, std::shared_ptr<BridgeStatusSource> status,
                           std::shared_ptr<BridgeThermalSink> sink, brovand_common::sync::CancellationToken shutdown) {
    auto& clock = client.clock();
    // Two fixed-rate schedules, first ticks due at once. A schedule moves on
    // only when its tick is served, so a tick that loses the choice below
    // stays due, and ticks missed while busy follow one after another.
    const auto heartbeat_period = period_of(settings.heartbeat_interval_s);
    auto next_heartbeat = clock.now();
    auto next_poll = clock.now();
    for (;;) {
        auto cancelled = shutdown.cancelled();
        auto heartbeat_due = clock.sleep_until(next_heartbeat);
        auto poll_due = clock.sleep_until(next_poll);
        auto event = co_await brovand_common::runtime::select(std::move(cancelled), std::move(heartbeat_due),
                                                              std::move(poll_due));
        if (event.index() == 0) co_return false;
        if (event.index() == 1) {
            next_heartbeat += heartbeat_period;
            if (const auto ended = co_await heartbeat(client, device_id, key, *status)) co_return *ended;
            continue;
        }
        // Each poll sets the spacing to the next one by the mode it finds.
        const auto period = period_of(status->is_heating() ? settings.telemetry_poll_heating_s
                                                           : settings.telemetry_poll_idle_s);
        next_poll = clock.now() + period;
        co_await poll_telemetry(client, settings, *sink);
    }
}

Task<void> run(BridgeSettings settings, std::shared_ptr<BridgeStatusSource> status,
               std::shared_ptr<BridgeThermalSink> sink, brovand_common::sync::CancellationToken shutdown,
               BridgeIdentity identity, BridgeSeams seams) {
    if (!settings.enabled) co_return;
    if (!identity.unit_key) {
        BROVAND_INFO(TARGET, "bridge client enabled but no unit secret provisioned; not pairing");
        co_return;
    }
    // The working copy; wiped when the task ends.
    const crypto::UnitSecret key = *identity.unit_key;
    const std::string expected = settings.gateway_override ? *settings.gateway_override : std::string(DEFAULT_GATEWAY);
    auto& clock = *seams.clock;

    for (;;) {
        if (shutdown.is_cancelled()) co_return;
        const std::optional<std::string> gateway = co_await search_gateway(seams.runner);
        if (!gateway || *gateway != expected) {
            if (co_await sleep_or_cancel(clock, SEARCH_RETRY, shutdown)) co_return;
            continue;
        }
        auto built = BridgeClient::create(*gateway, seams.clock, seams.timeouts);
        if (!built) {
            BROVAND_WARN(TARGET, "failed to build bridge HTTP client; retrying",
                         blog::text("error", built.error().message()));
            if (co_await sleep_or_cancel(clock, SEARCH_RETRY, shutdown)) co_return;
            continue;
        }
        BridgeClient client = std::move(*built);

        // Is it a bridge accessory? Health first, the telemetry form second.
        bool confirmed = false;
        {
            auto cancelled = shutdown.cancelled();
            auto probe = client.health();
            auto health = co_await brovand_common::runtime::select(std::move(cancelled), std::move(probe));
            if (health.index() == 0) co_return;
            auto& outcome = std::get<1>(health);
            if (!outcome) {
                BROVAND_DEBUG(TARGET, "health probe failed; trying telemetry fallback",
                              blog::text("error", outcome.error().message()));
            } else if (*outcome && (*outcome)->product == BRIDGE_PRODUCT) {
                confirmed = true;
            }
        }
        if (!confirmed) {
            auto cancelled = shutdown.cancelled();
            auto probe = client.telemetry();
            auto telemetry = co_await brovand_common::runtime::select(std::move(cancelled), std::move(probe));
            if (telemetry.index() == 0) co_return;
            auto& outcome = std::get<1>(telemetry);
            confirmed = outcome && *outcome && is_bridge_firmware_version((*outcome)->firmware_version);
        }
        if (!confirmed) {
            if (shutdown.is_cancelled()) co_return;
            if (co_await sleep_or_cancel(clock, SEARCH_RETRY, shutdown)) co_return;
            continue;
        }

        {
            auto cancelled = shutdown.cancelled();
            auto pairing = client.pair(key, identity.device_id, identity.mac, identity.model, identity.hostname,
                                       identity.http_port);
            auto paired = co_await brovand_common::runtime::select(std::move(cancelled), std::move(pairing));
            if (paired.index() == 0) co_return;
            auto& outcome = std::get<1>(paired);
            if (!outcome) {
                BROVAND_WARN(TARGET, "bridge pairing failed; falling back to internal sensors",
                             blog::text("error", outcome.error().message()));
                if (co_await sleep_or_cancel(clock, PAIR_RETRY, shutdown)) co_return;
                continue;
            }
            BROVAND_INFO(TARGET, "paired with brova-pack bridge", blog::text("bridge_name", outcome->bridge_name),
                         blog::text("proxy_url", outcome->proxy_url));
        }

        const bool repair =
            co_await run_paired_loop(client, settings, identity.device_id, key, status, sink, shutdown);
        if (shutdown.is_cancelled()) co_return;
        if (repair) BROVAND_INFO(TARGET, "bridge requested re-pair (paired:false); restarting pairing cycle");
    }
}

}  // namespace brovand_bridge::task
