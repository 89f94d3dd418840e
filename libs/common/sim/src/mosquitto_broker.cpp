/*
 * Runs a real mosquitto process on a loopback port and talks to it through libmosquitto. start()
 * writes a configuration from the users and ACL set before it, forks the broker and blocks until
 * its log reports readiness; stop(), also called by the destructor, ends it. publish() uses one
 * short-lived connection per call and drives the network loop on the caller's thread. MqttRecorder
 * leaves the loop to the library's own thread, whose callbacks fill a mutex-guarded Impl and
 * signal the condition variable that the recorder's waits depend on.
 */
#include <brovand_common/sim/mosquitto_broker.hpp>

#include <brovand_common/process.hpp>
#include <brovand_common/sim/loopback_port.hpp>

#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <thread>

namespace brovand_common::sim {

namespace fs = std::filesystem;

namespace {

// The library must be initialised before its first use, and that call is not thread safe;
// call_once lets several threads create clients at the same time.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::optional<std::string> MosquittoBroker::binary() {
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
        if (::access(p, X_OK) == 0) return std::string(p);
    }
    return std::nullopt;
}

MosquittoBroker::MosquittoBroker() {
    m_port = free_loopback_port();
    // The process id and port keep the directories of parallel test processes, and of several
    // brokers in one process, apart.
    m_dir = fs::temp_directory_path() /
            ("brovand-broker-" + std::to_string(::getpid()) + "-" + std::to_string(m_port));
    fs::create_directories(m_dir);
}

// The broker goes first, because its configuration lives in the directory removed next. The
// error_code overload keeps a failed removal from throwing out of the destructor.
MosquittoBroker::~MosquittoBroker() {
    stop();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

void MosquittoBroker::set_users(std::vector<BrokerUser> users) { m_users = std::move(users); }
void MosquittoBroker::set_acl(std::string acl) { m_acl = std::move(acl); }

// Returns true only once the broker has logged that it is running. A broker that is already up is
// stopped first, so users or an ACL changed since then take effect.
bool MosquittoBroker::start() {
    stop();
    auto bin = binary();
    if (!bin) return false;
    const fs::path conf = m_dir / "mosquitto.conf";
    {
        // The enclosing scope closes this stream, so the whole configuration is on disk before the
        // child reads it.
        std::ofstream out(conf);
        out << "listener " << m_port << " 127.0.0.1\npersistence false\nlog_dest stderr\nlog_type all\n";
        // Recent mosquitto refuses anonymous clients on a configured listener unless told
        // otherwise, so both cases state the choice.
        if (m_users.empty()) {
            out << "allow_anonymous true\n";
        } else {
            const fs::path pw = m_dir / "passwd";
            // mosquitto_passwd adds to an existing file unless told to create one. Opening it here
            // creates it, and truncation drops the users of an earlier start().
            std::ofstream(pw).close();
            for (const auto& u : m_users) {
                // The host's own tool, as the broker itself is.
                process::RealCommandRunner runner(::brovand_common::fs::Root{});
                process::Command add;
                add.program = "/usr/bin/mosquitto_passwd";
                // -b takes the password from the command line instead of prompting for it.
                add.args = {"-b", pw.string(), u.name, u.password};
                const process::RunResult added = runner.run(add);
                if (!added || added->status.code != 0) return false;
            }
            out << "allow_anonymous false\npassword_file " << pw.string() << "\n";
        }
        if (!m_acl.empty()) {
            const fs::path acl = m_dir / "acl";
            std::ofstream(acl) << m_acl;
            out << "acl_file " << acl.string() << "\n";
        }
    }
    // Carries the broker's log: the child makes the write end its stderr, where "log_dest stderr"
    // sends the log, and the parent reads the other end.
    int err[2];
    if (::pipe(err) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Never outlive the test, even one that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        ::execl(bin->c_str(), bin->c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    // Recorded before the wait for readiness, so stop() can still end and reap the child when
    // start() returns false.
    m_pid = pid;
    // Readiness is the broker's own "running" line; the rest of its log is
    // drained on a thread so that the broker never blocks on a full pipe.
    FILE* log = ::fdopen(err[0], "r");
    std::array<char, 512> line{};
    bool ok = false;
    // The parent has closed its own write end, so a broker that exits early, or an exec that
    // fails, gives end of file here and ok stays false.
    while (!ok && std::fgets(line.data(), line.size(), log) != nullptr) {
        ok = std::string(line.data()).find(" running") != std::string::npos;
    }
    // The detached thread owns log and closes it at end of file, when the broker is gone. It
    // captures only the pointer, so it may outlive this object.
    std::thread([log] {
        std::array<char, 512> rest{};
        while (std::fgets(rest.data(), rest.size(), log) != nullptr) {
        }
        std::fclose(log);
    }).detach();
    return ok;
}

// Does nothing when no child is recorded, so it may be called before the first start() and again
// by the destructor.
void MosquittoBroker::stop() {
    if (m_pid > 0) {
        // mosquitto sets its run flag only when its main loop starts, so a
        // SIGTERM that lands just after it reports "running" is lost and the
        // broker runs on; after a short grace it is killed outright.
        ::kill(m_pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // waitpid returns 0 while the child still runs; any other result ends the wait. Reaping it
        // here leaves no zombie behind.
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
    }
}

// Sends at QoS 1 and returns true only when each message is acknowledged, within 10 seconds of
// queueing them. With an empty list the result is just that of mosquitto_connect.
bool MosquittoBroker::publish(const std::vector<std::pair<std::string, std::string>>& messages, bool retain,
                              const std::optional<BrokerUser>& user) const {
    init_library();
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    if (m == nullptr) return false;
    if (user) (void)mosquitto_username_pw_set(m, user->name.c_str(), user->password.c_str());
    bool ok = mosquitto_connect(m, "127.0.0.1", m_port, 5) == MOSQ_ERR_SUCCESS;
    int acked = 0;
    // The callback gets this local's address. That needs no lock, because callbacks run inside
    // mosquitto_loop on this same thread, before the function returns.
    mosquitto_user_data_set(m, &acked);
    mosquitto_publish_callback_set(m, [](mosquitto*, void* obj, int) { ++*static_cast<int*>(obj); });
    for (const auto& [topic, payload] : messages) {
        if (!ok) break;
        ok = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                               retain) == MOSQ_ERR_SUCCESS;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round handles network traffic for up to 100 ms. With three messages it ends once acked
    // reaches 3, on a library error, or at the deadline.
    while (ok && acked < static_cast<int>(messages.size()) && std::chrono::steady_clock::now() < until) {
        ok = mosquitto_loop(m, 100, 1) == MOSQ_ERR_SUCCESS;
    }
    ok = ok && acked == static_cast<int>(messages.size());
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return ok;
}

// Shared with the library's network thread. The mutex guards messages, subscribed and closed;
// client and filter are set before that thread starts and not changed afterwards.
struct MqttRecorder::Impl {
    mosquitto* client = nullptr;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedMessage> messages;
    bool subscribed = false;
    bool closed = false;
    std::string filter;
};

// Blocks until the broker answers the subscription, for at most 10 seconds. A timeout or failed
// connection raises no error, so the caller has to check subscribed().
MqttRecorder::MqttRecorder(std::uint16_t port, std::string filter, std::optional<BrokerUser> user)
    : m_impl(new Impl) {
    init_library();
    m_impl->filter = std::move(filter);
    m_impl->client = mosquitto_new(nullptr, true, m_impl);
    (void)mosquitto_int_option(m_impl->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (user) (void)mosquitto_username_pw_set(m_impl->client, user->name.c_str(), user->password.c_str());
    mosquitto_connect_callback_set(m_impl->client, [](mosquitto* m, void* obj, int rc) {
        auto* impl = static_cast<Impl*>(obj);
        // Subscribing from the connect callback also renews the subscription after an automatic
        // reconnect, which a clean session would otherwise lose.
        if (rc == 0) (void)mosquitto_subscribe(m, nullptr, impl->filter.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_impl->client, [](mosquitto*, void* obj, int, int, const int*) {
        auto* impl = static_cast<Impl*>(obj);
        std::lock_guard lock(impl->mutex);
        impl->subscribed = true;
        impl->changed.notify_all();
    });
    mosquitto_message_callback_set(m_impl->client, [](mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* impl = static_cast<Impl*>(obj);
        ReceivedMessage r;
        // The library frees msg after the callback, so topic and payload are copied. An empty
        // message may carry a null payload, hence the length check.
        r.topic = msg->topic;
        if (msg->payloadlen > 0) r.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
        r.qos = msg->qos;
        r.retain = msg->retain;
        std::lock_guard lock(impl->mutex);
        impl->messages.push_back(std::move(r));
        impl->changed.notify_all();
    });
    mosquitto_disconnect_callback_set(m_impl->client, [](mosquitto*, void* obj, int) {
        auto* impl = static_cast<Impl*>(obj);
        std::lock_guard lock(impl->mutex);
        impl->closed = true;
        impl->changed.notify_all();
    });
    (void)mosquitto_connect(m_impl->client, "127.0.0.1", port, 30);
    (void)mosquitto_loop_start(m_impl->client);
    std::unique_lock lock(m_impl->mutex);
    // The predicate is tested before sleeping, so an answer that came before the lock was taken is
    // not missed.
    m_impl->changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_impl->subscribed; });
}

MqttRecorder::~MqttRecorder() {
    // The network thread is cancelled only if the connection does not close
    // in time after DISCONNECT: cancelled while it handles a PUBLISH, it
    // loses the message it had allocated.
    {
        // A connection dropped and made again earlier has closed once already.
        std::lock_guard lock(m_impl->mutex);
        m_impl->closed = false;
    }
    // Stays false when the disconnect call fails or the callback does not come within 5 seconds;
    // only then is the thread stopped by force.
    bool closed = false;
    if (mosquitto_disconnect(m_impl->client) == MOSQ_ERR_SUCCESS) {
        std::unique_lock lock(m_impl->mutex);
        closed = m_impl->changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_impl->closed; });
    }
    (void)mosquitto_loop_stop(m_impl->client, !closed);
    // The client goes before Impl, since its callbacks hold a pointer to Impl.
    mosquitto_destroy(m_impl->client);
    delete m_impl;
}

bool MqttRecorder::subscribed() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->subscribed;
}

std::vector<ReceivedMessage> MqttRecorder::messages() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->messages;
}

// Returns when the message count differs from that on entry, or at the limit: entered with 2
// messages, it waits for a third. Wakeups for a subscription or disconnect do not end it. A
// message that arrived before the call is not waited for.
void MqttRecorder::wait_change(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    const std::size_t seen = m_impl->messages.size();
    m_impl->changed.wait_for(lock, limit, [&] { return m_impl->messages.size() != seen; });
}

}  // namespace brovand_common::sim
