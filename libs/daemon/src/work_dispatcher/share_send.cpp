#include <brovand/work_dispatcher/share_send.hpp>

#include <brovand_common/select.hpp>

namespace brovand::work_dispatcher {

using brovand_stratum::ShareSubmission;

brovand_common::runtime::Task<ShareSendOutcome> send_share(
    brovand_common::sync::mpsc::Sender<ShareSubmission> shares, ShareSubmission share,
    brovand_common::sync::CancellationToken shutdown) {
    auto attempt = shares.try_send(std::move(share));
    if (attempt) co_return ShareSendOutcome::Accepted;
    if (attempt.error().kind == brovand_common::sync::mpsc::TrySendError<ShareSubmission>::Kind::closed)
        co_return ShareSendOutcome::Closed;
    if (shutdown.is_cancelled()) co_return ShareSendOutcome::Shutdown;

    auto send = shares.send(std::move(attempt.error().value));
    auto stop = shutdown.cancelled();
    auto won = co_await brovand_common::runtime::select(std::move(send), std::move(stop));
    if (won.index() == 1) co_return ShareSendOutcome::Shutdown;
    if (std::get<0>(won)) co_return ShareSendOutcome::Accepted;
    co_return ShareSendOutcome::Closed;
}

}  // namespace brovand::work_dispatcher
