// The only unit that includes grpc++.
#include <brovand_api_grpc/transport.hpp>

#include <brovand_common/log.hpp>

#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <climits>
#include <mutex>

namespace brovand_api_grpc::transport {

namespace {

constexpr std::string_view TARGET = "brovand_api_grpc";
constexpr int MAX_RECEIVE_BYTES = 4194304;

void forward_log(gpr_log_func_args* args) {
    using brovand_common::log::Level;
    Level level = Level::Info;
    if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::Debug;
    else if (args->severity == GPR_LOG_SEVERITY_ERROR) level = Level::Error;
    const std::string_view message = args->message == nullptr ? std::string_view() : args->message;
    BROVAND_EVENT(level, TARGET, "{}", message);
}

grpc::Status to_status(const GrpcStatus& status) {
    return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

std::string flatten(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) return out;
    for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

Metadata metadata_of(const grpc::GenericCallbackServerContext& context) {
    Metadata out;
    for (const auto& [key, value] : context.client_metadata()) {
        out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    return out;
}

class CallReactor;

// The link from a write body on the daemon runtime back to its call; cut
// when the call is done, so a late result finds nobody.
struct Completion {
    std::recursive_mutex mutex;
    CallReactor* reactor = nullptr;
};

class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
    CallReactor(grpc::GenericCallbackServerContext* context, std::shared_ptr<const Router> router,
                const Spawner& spawner)
        : m_context(context), m_router(std::move(router)), m_spawner(spawner),
          m_completion(std::make_shared<Completion>()) {
        m_completion->reactor = this;
        // The gate's file reads happen here, on the transport's thread.
        Route route = m_router->route(context->method(), metadata_of(*context));
        switch (route.kind) {
            case Route::Kind::Answer: finish(to_status(route.status)); return;
            case Route::Kind::Unary: m_call = std::move(route.call); break;
            case Route::Kind::Reflection: m_reflection = true; break;
        }
        StartRead(&m_in);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            if (m_context->IsCancelled()) return;  // OnCancel finishes
            if (m_reflection) finish(grpc::Status::OK);
            else run_body();
            return;
        }
        const std::string bytes = flatten(m_in);
        m_in.Clear();
        if (m_reflection) {
            auto answer = m_router->reflection().answer(bytes);
            if (!answer) {
                finish(to_status(answer.error()));
                return;
            }
            m_out = to_buffer(*answer);
            StartWrite(&m_out);
            return;
        }
        if (std::optional<GrpcStatus> failed = m_call->on_message(bytes)) {
            finish(to_status(*failed));
            return;
        }
        StartRead(&m_in);
    }

    void OnWriteDone(bool ok) override {
        if (ok && m_reflection) StartRead(&m_in);
    }

    void OnCancel() override {
        std::function<void()> cancel;
        {
            std::lock_guard lock(m_mutex);
            cancel = std::move(m_cancel);
        }
        if (cancel) cancel();
        finish(grpc::Status::CANCELLED);
    }

    void OnDone() override {
        {
            std::lock_guard lock(m_completion->mutex);
            m_completion->reactor = nullptr;
        }
        delete this;
    }

    // The body's result: the one framed reply then status 0, or the status.
    void reply(const CallResult& result) {
        if (!result) {
            finish(to_status(result.error()));
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_finished) return;
            m_finished = true;
        }
        m_out = to_buffer(*result);
        StartWriteAndFinish(&m_out, grpc::WriteOptions(), grpc::Status::OK);
    }

private:
    void finish(const grpc::Status& status) {
        {
            std::lock_guard lock(m_mutex);
            if (m_finished) return;
            m_finished = true;
        }
        Finish(status);
    }

    void run_body() {
        CallBody body = m_call->run();
        if (auto* now = std::get_if<CallResult>(&body)) {
            reply(*now);
            return;
        }
        // A result that comes back at once waits here until the canceller
        // is stored; past this lock the call may be gone, so nothing after
        // it touches a member.
        std::shared_ptr<Completion> completion = m_completion;
        std::lock_guard hold(completion->mutex);
        std::weak_ptr<Completion> weak = completion;
        auto done = [weak](CallResult result) {
            std::shared_ptr<Completion> link = weak.lock();
            if (!link) return;
            std::lock_guard lock(link->mutex);
            if (link->reactor != nullptr) link->reactor->reply(result);
        };
        std::function<void()> cancel =
            m_spawner(std::move(std::get<brovand_common::runtime::Task<CallResult>>(body)), std::move(done));
        bool cancelled = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_finished) cancelled = true;
            else m_cancel = cancel;
        }
        if (cancelled && cancel) cancel();
    }

    grpc::GenericCallbackServerContext* m_context;
    std::shared_ptr<const Router> m_router;
    const Spawner& m_spawner;
    std::shared_ptr<Completion> m_completion;
    std::unique_ptr<UnaryCall> m_call;
    bool m_reflection = false;
    grpc::ByteBuffer m_in;
    grpc::ByteBuffer m_out;
    std::mutex m_mutex;
    bool m_finished = false;
    std::function<void()> m_cancel;
};

class GenericService final : public grpc::CallbackGenericService {
public:
    GenericService(std::shared_ptr<const Router> router, Spawner spawner)
        : m_router(std::move(router)), m_spawner(std::move(spawner)) {}

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new CallReactor(context, m_router, m_spawner);
    }

private:
    std::shared_ptr<const Router> m_router;
    Spawner m_spawner;
};

}  // namespace

struct Server::Impl {
    std::unique_ptr<GenericService> service;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() {
    m_impl->server->Shutdown(std::chrono::system_clock::now());
    m_impl->server->Wait();
}

int Server::port() const { return m_impl->port; }

std::expected<std::unique_ptr<Server>, std::string> Server::start(const brovand_common::net::SocketAddr& addr,
                                                                  std::shared_ptr<const Router> router,
                                                                  Spawner spawner) {
    static std::once_flag logs;
    std::call_once(logs, [] { gpr_set_log_function(forward_log); });

    auto impl = std::make_unique<Impl>();
    impl->service = std::make_unique<GenericService>(std::move(router), std::move(spawner));
    grpc::ServerBuilder builder;
    builder.AddListeningPort(addr.to_string(), grpc::InsecureServerCredentials(), &impl->port);
    builder.SetMaxReceiveMessageSize(MAX_RECEIVE_BYTES);
    builder.SetMaxSendMessageSize(-1);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    // grpc would otherwise let a second process bind a taken port silently.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
    builder.RegisterCallbackGenericService(impl->service.get());
    impl->server = builder.BuildAndStart();
    if (!impl->server || impl->port == 0) return std::unexpected(std::string("transport error"));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace brovand_api_grpc::transport
