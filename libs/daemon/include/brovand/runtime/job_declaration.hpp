#pragma once
// The Job Declaration supervisor: one task per daemon run that, at the
// refresh interval, probes the template provider and the job declarator and
// publishes what it found as a JdRuntimeStatus. It keeps no connection
// between probes and sends nothing to the pool: a ready custom-job candidate
// travels inside the published status to the mining session.

#include <brovand/config/stratum.hpp>

#include <brovand_stratum/v2/jd.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace brovand::runtime::job_declaration {

using brovand_stratum::v2::jd::JdMode;
using brovand_stratum::v2::jd::JdRuntimeStatus;
using brovand_stratum::v2::jd::JdSettings;
using brovand_stratum::v2::jd::JobDeclarationClient;
using StatusSender = brovand_common::sync::watch::Sender<JdRuntimeStatus>;

inline constexpr std::string_view LOG_TARGET = "brovand::runtime::job_declaration";
// How long a probe waits for a template and its previous hash.
inline constexpr std::chrono::milliseconds TEMPLATE_WINDOW{750};
inline constexpr std::chrono::seconds TOKEN_RESPONSE_TIMEOUT{2};

// The [job_declaration] section as the supervisor works from it. The mode is
// FullTemplate for "declare_tx_data", "full_template" or "full" (trimmed, any
// ASCII case, '-' read as '_'), CoinbaseOnly for anything else.
[[nodiscard]] JdSettings from_config(const config::JobDeclarationConfig& section);

// The configured refresh interval held to 5..300 seconds.
[[nodiscard]] std::chrono::seconds refresh_interval(std::uint32_t configured_s);

// One probe of both endpoints, from the initial status of `settings`.
[[nodiscard]] brovand_common::runtime::Task<JdRuntimeStatus> run_probe(brovand_common::clock::Clock& clock,
                                                                       JdSettings settings);

// Probes at every tick of `refresh` (the first at once) and publishes each
// result until `shutdown` is cancelled. `clock` outlives the task.
[[nodiscard]] brovand_common::runtime::Task<void> run_supervisor(brovand_common::clock::Clock& clock,
                                                                 JobDeclarationClient client,
                                                                 brovand_common::clock::Duration refresh,
                                                                 StatusSender status_tx,
                                                                 brovand_common::sync::CancellationToken shutdown);

// Builds the settings and the client (which logs the configuration) and
// spawns the supervisor into `scope`; the channel already holds the initial
// status.
void spawn_supervisor(brovand_common::runtime::TaskScope& scope, brovand_common::clock::Clock& clock,
                      config::JobDeclarationConfig section, StatusSender status_tx,
                      brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand::runtime::job_declaration
