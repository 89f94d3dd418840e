#pragma once
// A reply that a dedicated thread owes to a task on an executor's context,
// counted as outside work while it is owed. It travels with the request and
// goes when the thread is done with it (after answering, or with the request
// unanswered); that may happen on any thread, so going also wakes the context:
// a test driver that sat waiting for outside work then sees none left and
// moves its clock on again.

#include <brovand_common/runtime.hpp>

#include <optional>
#include <utility>

namespace brovand_common::runtime {

class OwedReply {
public:
    OwedReply() = default;
    explicit OwedReply(Executor executor);
    OwedReply(OwedReply&& other) noexcept
        : m_executor(std::exchange(other.m_executor, std::nullopt)), m_pending(std::move(other.m_pending)) {}
    OwedReply& operator=(OwedReply&& other) noexcept;
    OwedReply(const OwedReply&) = delete;
    OwedReply& operator=(const OwedReply&) = delete;
    ~OwedReply() { reset(); }

    void reset() noexcept;

private:
    std::optional<Executor> m_executor;
    PendingIo m_pending;
};

}  // namespace brovand_common::runtime
