#pragma once
// The settings and queue ends the router lends to each Stratum V2 session and
// moves into and back out of the Auto-mode V1 fallback, so the queues and the
// acceptance window carry over from one session to the next.

#include <brovand_stratum/acceptance_tracker.hpp>
#include <brovand_stratum/events.hpp>
#include <brovand_stratum/router_config.hpp>
#include <brovand_stratum/v2/jd_watch.hpp>
#include <brovand_stratum/work.hpp>

#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdint>
#include <optional>

namespace brovand_stratum::v2::client {

namespace mpsc = brovand_common::sync::mpsc;
using JdWatchReceiver = brovand_common::sync::watch::Receiver<jd::JdRuntimeStatus>;

struct Sv2ClientConfig {
    Sv2ClientConfig(router::StratumRouterConfig config_, const brovand_common::clock::Clock& clock,
                    mpsc::Sender<work::StratumJob> job_tx_, mpsc::Receiver<ShareSubmission> share_rx_,
                    mpsc::Sender<StratumEvent> status_tx_)
        : config(std::move(config_)),
          acceptance(clock),
          job_tx(std::move(job_tx_)),
          share_rx(std::move(share_rx_)),
          status_tx(std::move(status_tx_)),
          nominal_hashrate_ghs(config.nominal_hashrate_ghs) {}

    router::StratumRouterConfig config;
    // Share results of the SV2 sessions, 30-minute window.
    acceptance_tracker::AcceptanceTracker acceptance;
    // The Job Declaration watch and its companion word, when installed.
    std::optional<JdWatchReceiver> event_sender;
    std::uint32_t event_sender_word = 0;
    mpsc::Sender<work::StratumJob> job_tx;
    mpsc::Receiver<ShareSubmission> share_rx;
    mpsc::Sender<StratumEvent> status_tx;
    float nominal_hashrate_ghs = 0.0F;

    // Installs `receiver` (dropping any handle held before) and returns the record.
    [[nodiscard]] Sv2ClientConfig with_event_sender(JdWatchReceiver receiver, std::uint32_t word) && {
        event_sender.reset();
        event_sender.emplace(std::move(receiver));
        event_sender_word = word;
        return std::move(*this);
    }
};

}  // namespace brovand_stratum::v2::client
