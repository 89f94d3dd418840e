#pragma once
// Waits inside a test's task for a line the code under test logs, yielding
// to the other handlers of the context between looks.

#include <brovand_common/runtime.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>

namespace brovand_common::sim {

// Ends once `capture` holds an event whose message contains `message`.
inline runtime::Task<void> logged(const CaptureSubscriber* capture, std::string_view message) {
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    while (!capture->contains(message)) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable_t<runtime::Executor>{});
    }
}

}  // namespace brovand_common::sim
