#pragma once
// The hand-over of a connection after a 101 answer (the WebSocket upgrade).
// The connection keeps its place among the open connections until the
// upgraded session ends.

#include <brovand_api/http/stream.hpp>
#include <brovand_common/runtime.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace brovand_api::http {

struct UpgradedConnection {
    std::unique_ptr<ByteStream> stream;
    // Bytes the client sent after the upgrade request, already read off the
    // stream.
    std::string buffered;
};

class Upgrade {
public:
    using Session = std::function<brovand_common::runtime::Task<void>(UpgradedConnection)>;

    explicit Upgrade(Session session) : m_session(std::move(session)) {}

    // Runs the session on the connection once the 101 head is written.
    [[nodiscard]] brovand_common::runtime::Task<void> run(UpgradedConnection connection) const {
        return m_session(std::move(connection));
    }

private:
    Session m_session;
};

}  // namespace brovand_api::http
