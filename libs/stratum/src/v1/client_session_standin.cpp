// Stand-in for the V1 session until it lands: the base record, a session that
// ends at once with Disconnected, and the status send. Delete this file when
// the session's own definitions arrive.

#include <brovand_stratum/v1/client.hpp>

#include <brovand_common/log.hpp>

#include <utility>

namespace brovand_stratum::v1::client {

StratumV1Client::StratumV1Client(router::StratumRouterConfig config_, brovand_common::clock::Clock& clock_,
                                 JobSender job_tx_, ShareReceiver share_rx_, StatusSender status_tx_)
    : config(std::move(config_)),
      clock(&clock_),
      job_tx(std::move(job_tx_)),
      share_rx(std::move(share_rx_)),
      status_tx(std::move(status_tx_)),
      status(make_shared_pool_status()),
      acceptance(clock_) {}

brovand_common::runtime::Task<SessionResult> StratumV1Client::run_session(StratumConnection connection,
                                                                          SessionParams params) {
    (void)connection;
    (void)params;
    co_return std::unexpected(StratumV1Error::of(StratumV1Error::Kind::Disconnected));
}

brovand_common::runtime::Task<void> StratumV1Client::send_status(StratumEvent event) {
    auto sent = co_await status_tx.send(std::move(event));
    if (!sent) BROVAND_WARN("brovand_stratum::v1::client", "Status channel closed");
}

}  // namespace brovand_stratum::v1::client
