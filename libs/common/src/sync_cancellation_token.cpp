#include "brovand_common/sync/cancellation_token.hpp"

#include "brovand_common/sync/wait.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace brovand_common::sync {

namespace detail {

// One mutex per tree: cancellation is rare and its walk must see a stable
// shape, so links and waiters of all nodes of a tree share it.
struct TokenTree {
    std::mutex m_mutex;
};

struct TokenNode {
    explicit TokenNode(std::shared_ptr<TokenTree> tree) : m_tree(std::move(tree)) {}

    TokenNode(std::shared_ptr<TokenNode> parent, bool cancelled)
        : m_tree(parent->m_tree), m_parent(std::move(parent)), m_cancelled(cancelled) {}

    ~TokenNode() {
        if (!m_parent) {
            return;
        }
        std::lock_guard lock(m_tree->m_mutex);
        // This node is expired now, so it is among the parent's expired links.
        std::erase_if(m_parent->m_children, [](const std::weak_ptr<TokenNode>& c) { return c.expired(); });
    }

    // Tree mutex held. The children reached are kept alive in `reached` until
    // the caller has unlocked: a node released under the lock would deadlock
    // in its destructor.
    void cancel_locked(std::vector<std::shared_ptr<TokenNode>>& reached) {
        if (m_cancelled.load(std::memory_order_relaxed)) {
            return;  // its children were cancelled with it
        }
        m_cancelled.store(true, std::memory_order_release);
        m_waiters.wake_all();
        for (const auto& link : m_children) {
            if (auto child = link.lock()) {
                reached.push_back(child);
                child->cancel_locked(reached);
            }
        }
    }

    std::shared_ptr<TokenTree> m_tree;
    std::shared_ptr<TokenNode> m_parent;  // a child keeps the path to its root alive
    std::vector<std::weak_ptr<TokenNode>> m_children;
    std::atomic<bool> m_cancelled{false};
    WaitQueue m_waiters;
};

}  // namespace detail

namespace {

// Ends once the token is cancelled, or when the wait itself is cancelled.
boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<detail::TokenNode> node) {
    detail::TokenNode* n = node.get();
    co_await detail::wait_until(node, &n->m_tree->m_mutex, &n->m_waiters, [n](bool cancelled) -> std::optional<bool> {
        if (cancelled || n->m_cancelled.load(std::memory_order_relaxed)) {
            return true;
        }
        return std::nullopt;
    });
}

}  // namespace

CancellationToken::CancellationToken()
    : m_node(std::make_shared<detail::TokenNode>(std::make_shared<detail::TokenTree>())) {}

CancellationToken CancellationToken::child_token() const {
    std::lock_guard lock(m_node->m_tree->m_mutex);
    auto child = std::make_shared<detail::TokenNode>(m_node, m_node->m_cancelled.load(std::memory_order_relaxed));
    m_node->m_children.push_back(child);
    return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
    std::vector<std::shared_ptr<detail::TokenNode>> reached;
    std::lock_guard lock(m_node->m_tree->m_mutex);
    m_node->cancel_locked(reached);
}

bool CancellationToken::is_cancelled() const noexcept {
    return m_node->m_cancelled.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    return wait_cancelled(m_node);
}

}  // namespace brovand_common::sync
