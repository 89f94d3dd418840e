#include <brovand_api_grpc/descriptors.hpp>
#include <brovand_api_grpc/dispatcher.hpp>
#include <brovand_api_grpc/gate.hpp>
#include <brovand_api_grpc/reflection.hpp>
#include <brovand_api_grpc/server.hpp>
#include <brovand_api_grpc/transport.hpp>

#include <brovand_common/log.hpp>
#include <brovand_common/panic.hpp>
#include <brovand_common/sync/cancellation_token.hpp>

#include <boost/asio/this_coro.hpp>

namespace brovand_api_grpc {

namespace {

namespace blog = brovand_common::log;
using brovand_common::runtime::Task;
using brovand_common::runtime::TaskScope;

constexpr std::string_view TARGET = "brovand_api_grpc";

Task<void> run_body(Task<CallResult> body, std::function<void(CallResult)> done) {
    CallResult result = co_await std::move(body);
    done(std::move(result));
}

}  // namespace

Task<brovand_common::Status> serve(ServeArgs args) {
    const std::string chip_family = args.chip_label.value_or(std::string());
    const bool home_mode = args.mode == brovand_api_types::OperatingMode::Home;
    BROVAND_INFO(TARGET, "starting brovand-api-grpc server (S5.1 scaffold)", blog::text("addr", args.addr.to_string()),
                 blog::field("home_mode", home_mode), blog::text("chip_family", chip_family));

    auto reflection =
        reflection::ReflectionService::build({descriptors::brova_v1_set(), descriptors::reflection_v1_set()});
    BROVAND_ASSERT(reflection.has_value() && "reflection service builder cannot fail with a valid descriptor set");

    BROVAND_INFO(TARGET, "gRPC Bearer auth interceptor installed (enforced on release images only)",
                 blog::field("release_image", is_release_image(args.root)));

    if (!args.slots) args.slots = std::make_shared<InstallSlots>();
    ServiceObjects objects{args.slots, chip_family, home_mode};
    Interceptor gate = [root = args.root](const Metadata& metadata) { return bearer_auth_interceptor(root, metadata); };
    auto router = std::make_shared<const Router>(brova_dispatchers(objects, std::move(gate)), std::move(*reflection));

    // Write bodies run here, on the daemon runtime; the scope outlives the
    // transport, which is shut down first.
    auto bodies = std::make_shared<TaskScope>(co_await boost::asio::this_coro::executor);
    std::weak_ptr<TaskScope> weak = bodies;
    transport::Spawner spawner = [weak](Task<CallResult> body,
                                        std::function<void(CallResult)> done) -> std::function<void()> {
        std::shared_ptr<TaskScope> scope = weak.lock();
        if (!scope) return {};
        auto handle = scope->spawn(run_body(std::move(body), std::move(done)));
        return [handle]() mutable { handle.abort(); };
    };
    auto server = transport::Server::start(args.addr, std::move(router), std::move(spawner));
    if (!server) co_return brovand_common::fail(server.error());

    // No stop: the server lives as long as the process, or until this task
    // is cancelled.
    brovand_common::sync::CancellationToken never;
    co_await never.cancelled();
    co_return brovand_common::Status{};
}

}  // namespace brovand_api_grpc
