#pragma once
// A cancellation signal shared by clone, with children. Cancelling is one-way
// and idempotent; it reaches every clone and every child (and their children),
// never a parent. Dropping a child leaves its parent untouched. Every member is
// safe from any thread, OS threads included.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace brovand_common::sync {

namespace detail {
struct TokenNode;
}

class CancellationToken {
public:
    // A new, uncancelled root.
    CancellationToken();

    // A token cancelled with this one (and already cancelled if this one is).
    [[nodiscard]] CancellationToken child_token() const;

    void cancel() const;
    // Lock-free.
    [[nodiscard]] bool is_cancelled() const noexcept;

    // Completes once the token is cancelled, at once if it already is. A wait
    // cancelled through its per-operation cancellation slot (a lost select
    // branch, a timeout) completes early without touching the token.
    [[nodiscard]] boost::asio::awaitable<void> cancelled() const;

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) : m_node(std::move(node)) {}

    std::shared_ptr<detail::TokenNode> m_node;
};

}  // namespace brovand_common::sync
