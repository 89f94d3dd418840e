#pragma once
// Channels and synchronisation for tasks on the shared io_context and for the
// dedicated OS threads that talk to them: mpsc (bounded and unbounded queues),
// oneshot, watch (latest value), broadcast (ring with lag counts),
// CancellationToken, Mutex and Semaphore, OnceCell.
//
// Every wait is cancellable through the per-operation cancellation slot, so it
// can be a losing branch of a select or a timeout: a cancelled receive leaves
// the value in the channel, a cancelled send enqueues nothing, a cancelled
// acquire takes no permit. Waiters are resumed on their own executor, never
// inside the call that woke them.

#include "brovand_common/sync/broadcast.hpp"
#include "brovand_common/sync/cancellation_token.hpp"
#include "brovand_common/sync/mpsc.hpp"
#include "brovand_common/sync/once_cell.hpp"
#include "brovand_common/sync/oneshot.hpp"
#include "brovand_common/sync/semaphore.hpp"
#include "brovand_common/sync/watch.hpp"
