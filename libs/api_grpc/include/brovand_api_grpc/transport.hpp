#pragma once
// The HTTP/2 transport under the router: grpc++ with one generic service
// that receives every path as byte buffers. Nothing of grpc++ shows here.

#include <brovand_api_grpc/dispatcher.hpp>
#include <brovand_common/runtime.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace brovand_api_grpc::transport {

// Starts a write body on the daemon runtime; `done` runs once with its
// result unless the returned canceller ran first.
using Spawner = std::function<std::function<void()>(brovand_common::runtime::Task<CallResult> body,
                                                    std::function<void(CallResult)> done)>;

class Server {
public:
    // Starts serving, with no listener of its own. A call that has not sent
    // its whole request (a reflection stream: not ended) `request_limit`
    // after it started is cancelled, and so is one whose client has not
    // taken its reply `request_limit` after the reply started.
    [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> start(
        std::shared_ptr<const Router> router, Spawner spawner, std::chrono::milliseconds request_limit);

    // Cancels the calls in flight and waits for the transport's threads.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves HTTP/2 on an accepted connection, which grpc owns from now on
    // and closes when it is done with it.
    void adopt(int fd);

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brovand_api_grpc::transport
