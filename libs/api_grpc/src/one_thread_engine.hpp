#pragma once
// grpc's event engine of the transport: its tasks and timers on one thread.
// Private to the transport (and its test): it brings in grpc's headers.

#include <grpc/event_engine/event_engine.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace brovand_api_grpc::transport::detail {

namespace ee = grpc_event_engine::experimental;

// grpc's event engine with its tasks and timers on one thread, started with
// the first of them. Network services are refused: in this grpc they belong
// to the older I/O layer the server uses.
//
// grpc may drop its last reference to the engine from a task the engine
// runs, so the engine can be destroyed on its own thread. That thread then
// detaches and finishes on the queue's state, which it owns a share of, not
// on the engine's members.
class OneThreadEngine final : public ee::EventEngine {
public:
    OneThreadEngine() = default;
    ~OneThreadEngine() override {
        {
            std::lock_guard lock(m_core->mutex);
            m_core->stopping = true;
        }
        m_core->wake.notify_all();
        if (!m_thread.joinable()) return;
        if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
        else m_thread.join();
    }
    OneThreadEngine(const OneThreadEngine&) = delete;
    OneThreadEngine& operator=(const OneThreadEngine&) = delete;

    bool IsWorkerThread() override {
        std::lock_guard lock(m_core->mutex);
        return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
    }
    std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& /*options*/) override {
        return nullptr;
    }
    absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
        Listener::AcceptCallback /*on_accept*/, absl::AnyInvocable<void(absl::Status)> /*on_shutdown*/,
        const ee::EndpointConfig& /*config*/, std::unique_ptr<ee::MemoryAllocatorFactory> /*factory*/) override {
        return absl::UnimplementedError("event engine listeners are not used by this server");
    }
    ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& /*addr*/,
                             const ee::EndpointConfig& /*args*/, ee::MemoryAllocator /*allocator*/,
                             Duration /*timeout*/) override {
        Run([done = std::move(on_connect)]() mutable {
            done(absl::UnimplementedError("event engine connections are not used by this server"));
        });
        return ConnectionHandle{{0, 0}};
    }
    bool CancelConnect(ConnectionHandle /*handle*/) override { return false; }

    void Run(Closure* closure) override { (void)schedule(Duration::zero(), [closure] { closure->Run(); }); }
    void Run(absl::AnyInvocable<void()> closure) override { (void)schedule(Duration::zero(), std::move(closure)); }
    TaskHandle RunAfter(Duration when, Closure* closure) override {
        return schedule(when, [closure] { closure->Run(); });
    }
    TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
        return schedule(when, std::move(closure));
    }
    bool Cancel(TaskHandle handle) override {
        absl::AnyInvocable<void()> dropped;
        std::lock_guard lock(m_core->mutex);
        auto found = m_core->ids.find(handle.keys[0]);
        if (found == m_core->ids.end()) return false;
        dropped = std::move(found->second->second);
        m_core->queue.erase(found->second);
        m_core->ids.erase(found);
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<Clock::time_point, std::intptr_t>;
    using Queue = std::map<Key, absl::AnyInvocable<void()>>;

    struct Core {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        std::intptr_t next_id = 0;
        Queue queue;
        std::map<std::intptr_t, Queue::iterator> ids;
    };

    TaskHandle schedule(Duration when, absl::AnyInvocable<void()> task) {
        std::lock_guard lock(m_core->mutex);
        const std::intptr_t id = ++m_core->next_id;
        auto placed =
            m_core->queue.emplace(Key{Clock::now() + std::max(when, Duration::zero()), id}, std::move(task));
        m_core->ids.emplace(id, placed.first);
        if (!m_thread.joinable()) m_thread = std::thread([core = m_core] { loop(*core); });
        m_core->wake.notify_one();
        return TaskHandle{{id, 1}};
    }

    static void loop(Core& core) {
        (void)pthread_setname_np(pthread_self(), "grpc-engine");
        std::unique_lock lock(core.mutex);
        while (!core.stopping) {
            if (core.queue.empty()) {
                core.wake.wait(lock);
                continue;
            }
            auto first = core.queue.begin();
            if (const Clock::time_point due = first->first.first; due > Clock::now()) {
                // A copy: the wait lets go of the lock, and a Cancel may
                // erase the entry meanwhile.
                core.wake.wait_until(lock, due);
                continue;
            }
            absl::AnyInvocable<void()> task = std::move(first->second);
            core.ids.erase(first->first.second);
            core.queue.erase(first);
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<Core> m_core = std::make_shared<Core>();
    std::thread m_thread;
};

}  // namespace brovand_api_grpc::transport::detail
