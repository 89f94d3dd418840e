#pragma once
// Handing one share to the pool client. The send waits while the share
// channel is full; shutdown ends that wait and the share is dropped, so a
// pool client that stopped reading cannot hold the dispatcher past its
// shutdown.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/events.hpp>

#include <cstdint>

namespace brovand::work_dispatcher {

enum class ShareSendOutcome : std::uint8_t {
    Accepted,
    // The pool client is gone; the share is dropped.
    Closed,
    // Shutdown while the channel was full; the share is dropped.
    Shutdown,
};

[[nodiscard]] brovand_common::runtime::Task<ShareSendOutcome> send_share(
    brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission> shares,
    brovand_stratum::ShareSubmission share, brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand::work_dispatcher
