#pragma once
// The pool-connection task of every mining mode. It picks Stratum V1 or V2 once
// from the configured protocol, runs the V1 client or one SV2 session at a
// time inline, and in Auto mode hands the pool link to Stratum V1 for a while
// when SV2 keeps failing before its first job.

#include <brovand_stratum/router.hpp>
#include <brovand_stratum/v1/client.hpp>
#include <brovand_stratum/v2/client.hpp>
#include <brovand_stratum/v2/client_config.hpp>

#include <brovand_common/clock.hpp>
#include <brovand_common/runtime.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brovand_stratum::router {

// SV2 Standard channels cannot serve more than this without an extended channel.
inline constexpr double SV2_STANDARD_MAX_GHS = 1000.0;
inline constexpr double SV2_PREFER_EXTENDED_GHS = 5000.0;
inline constexpr std::uint32_t AUTO_EARLY_FAILURE_THRESHOLD = 2;

class StratumRouter {
public:
    using JobSender = brovand_common::sync::mpsc::Sender<work::StratumJob>;
    using ShareReceiver = brovand_common::sync::mpsc::Receiver<ShareSubmission>;
    using StatusSender = brovand_common::sync::mpsc::Sender<StratumEvent>;
    // One SV2 session: host, port, the lent configuration, the reached-mining
    // flag it sets.
    using Sv2Session = std::function<brovand_common::runtime::Task<v2::client::SessionOutcome>(
        std::string, std::uint16_t, v2::client::Sv2ClientConfig&, bool&)>;

    // Copies the configuration and picks the protocol (unrecognised: Auto).
    // `clock` outlives the router.
    StratumRouter(StratumRouterConfig config, brovand_common::clock::Clock& clock);

    // Installs the Job Declaration watch (dropping any held before).
    [[nodiscard]] StratumRouter with_event_sender(v2::client::JdWatchReceiver receiver, std::uint32_t word) &&;

    // The router task. Runs until dropped; returns only if the V1 client's
    // run ever does.
    [[nodiscard]] static brovand_common::runtime::Task<void> run(StratumRouter router, JobSender job_tx,
                                                                 ShareReceiver share_rx, StatusSender status_tx);

    [[nodiscard]] PoolProtocol protocol() const { return m_protocol; }
    [[nodiscard]] const StratumRouterConfig& config() const { return m_config; }
    [[nodiscard]] bool has_event_sender() const { return m_event_sender.has_value(); }

    // Seams: the SV2 session (Sv2Client::run_session when empty) and the V1
    // client's session (run_session when empty).
    Sv2Session sv2_session;
    v1::client::StratumV1Client::SessionRunner v1_session;

private:
    StratumRouterConfig m_config;
    brovand_common::clock::Clock* m_clock;
    std::optional<v2::client::JdWatchReceiver> m_event_sender;
    std::uint32_t m_event_sender_word = 0;
    PoolProtocol m_protocol = PoolProtocol::Auto;
};

}  // namespace brovand_stratum::router
