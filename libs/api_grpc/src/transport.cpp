// The only unit that includes grpc++.
//
// Threads: grpc++'s callback API and grpc's stock event engine size their
// pools from the CPUs the machine has (not those the process may use): on
// this build 26 threads for one idle server. Here the calls run on one
// completion queue polled by one thread of ours, the event engine is a
// one-thread engine started on first use (this server's listener,
// connections and DNS never go through it), and grpc's closure executor runs
// its closures on the thread that queued them. What is left of grpc's own
// is its timer thread (a second one while a timer callback runs).
#include <brovand_api_grpc/transport.hpp>

#include "one_thread_engine.hpp"

#include <brovand_common/clock.hpp>
#include <brovand_common/log.hpp>

#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <pthread.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// grpc core's closure executor, exported by libgrpc though absent from its
// public headers. With its threads off, a closure queued to it runs when the
// queuing thread's execution context flushes.
void brovand_grpc_executor_set_threading_all(bool enable) __asm__("_ZN9grpc_core8Executor15SetThreadingAllEb");

namespace brovand_api_grpc::transport {

namespace {

namespace ee = grpc_event_engine::experimental;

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

// The message's bytes; none when grpc cannot give them (a frame flagged
// compressed in a form it cannot undo), which must not pass for an empty
// message: that decodes to the default request.
std::optional<std::string> flatten(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    if (!buffer.Dump(&slices).ok()) return std::nullopt;
    std::string out;
    for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

constexpr int MAX_STREAMS_PER_CONNECTION = 32;
constexpr int MAX_CONNECTION_IDLE_MS = 120'000;

constexpr std::string_view UNREADABLE_MESSAGE = "grpc: the request message could not be read";
// How long a write whose reads ended waits before its body runs, so that a
// read grpc failed (an oversized or broken frame), whose cancellation comes
// with it, ends the call rather than running the body on what came before.
// The wait is the daemon runtime's, not a grpc alarm: every grpc timer that
// fires while grpc's timer thread is busy starts another thread for good.
constexpr std::chrono::milliseconds READ_END_SETTLE{10};

// A wait on the daemon runtime's real clock.
brovand_common::runtime::Task<void> sleep_for(std::chrono::milliseconds wait) {
    static brovand_common::clock::RealClock clock;
    co_await clock.sleep(wait);
}

brovand_common::runtime::Task<CallResult> after_settle(brovand_common::runtime::Task<CallResult> body) {
    co_await sleep_for(READ_END_SETTLE);
    co_return co_await std::move(body);
}

// Ends when `limit` has passed; its result is not used.
brovand_common::runtime::Task<CallResult> wait_out(std::chrono::milliseconds limit) {
    co_await sleep_for(limit);
    co_return CallResult{};
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

Metadata metadata_of(const grpc::GenericServerContext& context) {
    Metadata out;
    for (const auto& [key, value] : context.client_metadata()) {
        out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    return out;
}

// What every call shares: the queue its operations complete on and the
// switch that stops new operations once the queue is shutting down (grpc
// refuses an operation started on a queue past its shutdown).
struct Shared {
    std::shared_ptr<const Router> router;
    Spawner spawner;
    // An open call holds its connection, and the connection caps count
    // connections: without a limit on the request and on the reply's
    // delivery, sixteen connections that each keep one call open would shut
    // their address out for good.
    std::chrono::milliseconds request_limit{30'000};
    grpc::AsyncGenericService service;
    std::unique_ptr<grpc::ServerCompletionQueue> queue;
    std::mutex mutex;
    bool closing = false;

    template <class Start>
    bool begin(Start start) {
        std::lock_guard lock(mutex);
        if (closing) return false;
        start();
        return true;
    }
};

class Call;

enum class Event : std::uint8_t { Matched, Read, Written, Finished, Done };

struct Tag {
    Call* call;
    Event event;
};

// Held by the call and by a write body's completion: the body's result
// reaches the call under its mutex, or nobody once the call is gone.
struct Link {
    std::recursive_mutex mutex;
    Call* call = nullptr;
};

// One call from its match to its end. Its events come from the queue's
// thread, a write body's result from the daemon runtime; both under the
// link's mutex. At most one read, write or finish is in flight at a time.
class Call {
public:
    explicit Call(Shared& shared) : m_shared(shared), m_link(std::make_shared<Link>()) {
        m_link->call = this;
        m_context.AsyncNotifyWhenDone(&m_done_tag);
    }

    ~Call() { disarm_limit(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Asks for the next incoming call; false once the server is closing.
    bool request() {
        return m_shared.begin([this] {
            m_shared.service.RequestCall(&m_context, &m_stream, m_shared.queue.get(), m_shared.queue.get(),
                                         &m_matched_tag);
        });
    }

    static void on_event(const Tag& tag, bool ok) {
        Call* call = tag.call;
        std::shared_ptr<Link> link = call->m_link;
        std::function<void()> cancel;
        {
            std::unique_lock lock(link->mutex);
            call->handle(tag.event, ok, cancel);
            if (call->releasable()) {
                link->call = nullptr;
                lock.unlock();
                delete call;
            }
        }
        if (cancel) cancel();
    }

    // The body's result: the one framed reply then status 0, or the status.
    void reply(const CallResult& result) {
        if (!result) {
            finish(to_status(result.error()));
            return;
        }
        if (m_finished) return;
        m_finished = true;
        m_out = to_buffer(*result);
        arm_limit();
        start([this] { m_stream.WriteAndFinish(m_out, grpc::WriteOptions(), grpc::Status::OK, &m_finished_tag); });
    }

private:
    void handle(Event event, bool ok, std::function<void()>& cancel) {
        switch (event) {
            case Event::Matched: return matched(ok);
            case Event::Read: return read(ok);
            case Event::Written:
                m_in_flight = false;
                if (ok && m_reflection && !m_done) start_read();
                return;
            case Event::Finished:
                m_in_flight = false;
                disarm_limit();
                return;
            case Event::Done:
                m_done = true;
                // Cancelled or past its deadline: a pending body is dropped.
                if (m_context.IsCancelled()) {
                    m_finished = true;
                    cancel = std::move(m_cancel);
                }
                return;
        }
    }

    [[nodiscard]] bool releasable() const { return !m_started || (m_done && !m_in_flight); }

    void matched(bool ok) {
        if (!ok) return;  // never started: the server is shutting down
        m_started = true;
        auto next = std::make_unique<Call>(m_shared);
        if (next->request()) (void)next.release();
        // The gate's file reads happen here, on the queue's thread.
        Route route = m_shared.router->route(m_context.method(), metadata_of(m_context));
        switch (route.kind) {
            case Route::Kind::Answer: finish(to_status(route.status)); return;
            case Route::Kind::Unary: m_call = std::move(route.call); break;
            case Route::Kind::Reflection: m_reflection = true; break;
        }
        start_read();
        arm_limit();
    }

    // The limit runs while the call waits on its client: until the request
    // has ended, and again from the reply's start until grpc has sent it (a
    // client that shuts its flow-control window would otherwise hold the
    // reply, and the connection, for good). The body's own run is not
    // limited. Awaited on the daemon runtime, not with a grpc alarm (see
    // READ_END_SETTLE).
    void arm_limit() {
        disarm_limit();
        if (m_done) return;
        m_limited = true;
        std::weak_ptr<Link> weak = m_link;
        auto overdue = [weak](const CallResult&) {
            std::shared_ptr<Link> link = weak.lock();
            if (!link) return;
            std::lock_guard lock(link->mutex);
            if (link->call != nullptr) link->call->overdue();
        };
        m_limit_cancel = m_shared.spawner(wait_out(m_shared.request_limit), std::move(overdue));
    }

    void disarm_limit() {
        m_limited = false;
        if (std::function<void()> cancel = std::exchange(m_limit_cancel, {})) cancel();
    }

    void overdue() {
        if (!m_limited || m_done) return;
        m_context.TryCancel();
    }

    void read(bool ok) {
        m_in_flight = false;
        if (m_done) return;
        if (!ok) {
            // The client has sent all it will, or grpc refused what it sent.
            disarm_limit();
            if (m_reflection) {
                finish(grpc::Status::OK);
                return;
            }
            if (!m_finished) run_body();
            return;
        }
        const std::optional<std::string> read_bytes = flatten(m_in);
        m_in.Clear();
        if (!read_bytes) {
            finish(grpc::Status(grpc::StatusCode::INTERNAL, std::string(UNREADABLE_MESSAGE)));
            return;
        }
        const std::string& bytes = *read_bytes;
        if (m_reflection) {
            auto answer = m_shared.router->reflection().answer(bytes);
            if (!answer) {
                finish(to_status(answer.error()));
                return;
            }
            m_out = to_buffer(*answer);
            start([this] { m_stream.Write(m_out, &m_written_tag); });
            return;
        }
        if (std::optional<GrpcStatus> failed = m_call->on_message(bytes)) {
            finish(to_status(*failed));
            return;
        }
        start_read();
    }

    void run_body() {
        CallBody body = m_call->run();
        if (auto* now = std::get_if<CallResult>(&body)) {
            reply(*now);
            return;
        }
        std::weak_ptr<Link> weak = m_link;
        auto done = [weak](CallResult result) {
            std::shared_ptr<Link> link = weak.lock();
            if (!link) return;
            std::lock_guard lock(link->mutex);
            if (link->call != nullptr) link->call->reply(result);
        };
        // A result that comes back at once lands here through the
        // (recursive) link mutex the caller holds.
        // A cancellation that comes within the settle aborts the body
        // before it starts.
        std::function<void()> cancel = m_shared.spawner(
            after_settle(std::move(std::get<brovand_common::runtime::Task<CallResult>>(body))), std::move(done));
        if (!m_finished) m_cancel = std::move(cancel);
    }

    void finish(const grpc::Status& status) {
        if (m_finished) return;
        m_finished = true;
        arm_limit();
        start([this, status] { m_stream.Finish(status, &m_finished_tag); });
    }

    void start_read() {
        start([this] { m_stream.Read(&m_in, &m_read_tag); });
    }

    template <class Op>
    void start(Op op) {
        if (m_shared.begin(op)) m_in_flight = true;
    }

    Shared& m_shared;
    std::shared_ptr<Link> m_link;
    grpc::GenericServerContext m_context;
    grpc::GenericServerAsyncReaderWriter m_stream{&m_context};
    Tag m_matched_tag{this, Event::Matched};
    Tag m_read_tag{this, Event::Read};
    Tag m_written_tag{this, Event::Written};
    Tag m_finished_tag{this, Event::Finished};
    Tag m_done_tag{this, Event::Done};
    std::unique_ptr<UnaryCall> m_call;
    bool m_reflection = false;
    bool m_started = false;
    bool m_done = false;
    bool m_in_flight = false;
    bool m_finished = false;
    grpc::ByteBuffer m_in;
    grpc::ByteBuffer m_out;
    std::function<void()> m_cancel;
    std::function<void()> m_limit_cancel;
    bool m_limited = false;
};

void poll(Shared& shared) {
    (void)pthread_setname_np(pthread_self(), "grpc-cq");
    void* tag = nullptr;
    bool ok = false;
    while (shared.queue->Next(&tag, &ok)) Call::on_event(*static_cast<Tag*>(tag), ok);
}

// Once per process, before grpc first starts its engine.
void prepare_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpr_set_log_function(forward_log);
        ee::SetEventEngineFactory([] { return std::unique_ptr<ee::EventEngine>(new detail::OneThreadEngine()); });
    });
}

}  // namespace

struct Server::Impl {
    std::unique_ptr<Shared> shared;
    std::unique_ptr<grpc::Server> server;
    std::vector<std::thread> pollers;
};

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() {
    m_impl->server->Shutdown(std::chrono::system_clock::now());
    {
        std::lock_guard lock(m_impl->shared->mutex);
        m_impl->shared->closing = true;
        m_impl->shared->queue->Shutdown();
    }
    for (std::thread& poller : m_impl->pollers) poller.join();
    m_impl->server.reset();
    m_impl->shared.reset();
    grpc_shutdown();
}

void Server::adopt(int fd) { grpc::AddInsecureChannelFromFd(m_impl->server.get(), fd); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(std::shared_ptr<const Router> router,
                                                                  Spawner spawner,
                                                                  std::chrono::milliseconds request_limit) {
    prepare_process();
    // This server's reference to grpc; its executor threads are stopped
    // each time grpc starts (a grpc that was shut down starts them anew).
    grpc_init();
    brovand_grpc_executor_set_threading_all(false);

    auto impl = std::make_unique<Impl>();
    impl->shared = std::make_unique<Shared>();
    impl->shared->router = std::move(router);
    impl->shared->spawner = std::move(spawner);
    impl->shared->request_limit = request_limit;
    // No listening port: the connections come through adopt().
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(MAX_RECEIVE_BYTES);
    builder.SetMaxSendMessageSize(-1);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
    // Every descriptor and stream a LAN client holds is the daemon's: a
    // connection keeps a bounded number of calls open, and one with none
    // open is closed after a while rather than held for ever.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, MAX_STREAMS_PER_CONNECTION);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, MAX_CONNECTION_IDLE_MS);
    builder.RegisterAsyncGenericService(&impl->shared->service);
    impl->shared->queue = builder.AddCompletionQueue();
    impl->server = builder.BuildAndStart();
    if (!impl->server) {
        impl->shared->queue->Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (impl->shared->queue->Next(&tag, &ok)) {
        }
        impl.reset();
        grpc_shutdown();
        return std::unexpected(std::string("transport error"));
    }
    auto first = std::make_unique<Call>(*impl->shared);
    if (first->request()) (void)first.release();
    impl->pollers.emplace_back([shared = impl->shared.get()] { poll(*shared); });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace brovand_api_grpc::transport
