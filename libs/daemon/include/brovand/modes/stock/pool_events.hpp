#pragma once
// The stock FPGA mode's pool-event task: the router's status events become
// operator log lines; nothing else reads them in this mode.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/cancellation_token.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_stratum/events.hpp>

#include <string_view>

namespace brovand::stock_mining {

// Logs state, difficulty, accepted and rejected events until `shutdown`; a
// closed channel leaves it waiting for the token.
[[nodiscard]] brovand_common::runtime::Task<void> pool_event_task(
    brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> events,
    brovand_common::sync::CancellationToken shutdown);

}  // namespace brovand::stock_mining
