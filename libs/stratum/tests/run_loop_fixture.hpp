#pragma once
// A V1 client (or router) run in virtual time against loopback listeners and
// a scripted session: each session records what it was given and plays the
// next scripted step (sleep, then an end or an error).

#include <brovand_stratum/v1/client.hpp>

#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_common/sim/test_clock.hpp>
#include <brovand_common/sync/mpsc.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brovand_stratum::test {

namespace mpsc = brovand_common::sync::mpsc;
using brovand_common::runtime::Task;
using v1::client::SessionEnd;
using v1::client::SessionParams;
using v1::client::SessionResult;
using v1::client::StratumV1Client;
using v1::connection::StratumV1Error;

// A loopback port that accepts connections (through the kernel's backlog;
// nothing reads them) for the listener's lifetime.
class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_fd, 64), 0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A loopback URL nobody listens on: connects are refused at once. The port
// lies below the ephemeral range, so a connect can never meet itself.
inline std::string refused_url() { return "stratum+tcp://127.0.0.1:1"; }

struct SessionCall {
    SessionParams params;
    brovand_common::clock::Instant at;
};

// What one scripted session does: sleeps `hold` (or the phase/split/fallback
// time it was given, when `until_timer`), then ends with `result`.
struct SessionStep {
    brovand_common::clock::Duration hold{};
    bool until_timer = false;
    SessionResult result = SessionEnd{SessionEnd::ShareChannelClosed{}};
    // Jobs and accepted shares the session adds to the shared status.
    std::uint64_t jobs = 0;
    std::uint64_t accepted = 0;
};

class RunLoopFixture : public ::testing::Test {
protected:
    RunLoopFixture() {
        auto [jt, jr] = mpsc::channel<work::StratumJob>(1024);
        auto [st, sr] = mpsc::channel<ShareSubmission>(64);
        auto [et, er] = mpsc::channel<StratumEvent>(4096);
        job_tx.emplace(std::move(jt));
        job_rx.emplace(std::move(jr));
        share_tx.emplace(std::move(st));
        share_rx.emplace(std::move(sr));
        status_tx.emplace(std::move(et));
        status_rx.emplace(std::move(er));
    }

    // A session seam that records each call and plays `script` (the last step
    // repeats).
    StratumV1Client::SessionRunner scripted() {
        return [this](StratumV1Client& client, v1::connection::StratumConnection conn,
                      SessionParams params) -> Task<SessionResult> {
            return play(client, std::move(conn), std::move(params));
        };
    }

    Task<SessionResult> play(StratumV1Client& client, v1::connection::StratumConnection conn, SessionParams params) {
        (void)conn;
        calls.push_back(SessionCall{params, clock.now()});
        SessionStep step = script.empty() ? SessionStep{} : script.front();
        if (script.size() > 1) script.pop_front();
        brovand_common::clock::Duration hold = step.hold;
        if (step.until_timer) {
            hold = params.phase_time_left;
            if (params.split_time_left > brovand_common::clock::Duration::zero() &&
                (hold == brovand_common::clock::Duration::zero() || params.split_time_left < hold)) {
                hold = params.split_time_left;
            }
            if (params.fallback_time_left &&
                (hold == brovand_common::clock::Duration::zero() || *params.fallback_time_left < hold)) {
                hold = *params.fallback_time_left;
            }
        }
        if (hold > brovand_common::clock::Duration::zero()) co_await clock.sleep(hold);
        client.status->with([&](v1::client::SharedPoolStatus& s) {
            s.jobs += step.jobs;
            s.accepted += step.accepted;
        });
        co_return step.result;
    }

    // Drives the io_context until `done` or the virtual-time budget.
    bool drive_until(const std::function<bool()>& done,
                     brovand_common::clock::Duration budget = std::chrono::hours(48)) {
        brovand_common::sim::Budget b;
        b.virtual_time = budget;
        b.handlers = 50'000'000;
        return brovand_common::sim::detail::drive(io, &clock, done, b);
    }

    // Every status event queued so far.
    std::vector<StratumEvent> drain_events() {
        while (auto e = status_rx->try_recv()) events.push_back(std::move(*e));
        return events;
    }

    template <class T>
    std::vector<T> events_of() {
        drain_events();
        std::vector<T> out;
        for (const auto& e : events)
            if (const auto* p = e.get_if<T>()) out.push_back(*p);
        return out;
    }

    std::vector<work::StratumJob> drain_jobs() {
        std::vector<work::StratumJob> out;
        while (auto j = job_rx->try_recv()) out.push_back(std::move(*j));
        return out;
    }

    StratumV1Client make_client(router::StratumRouterConfig config) {
        auto c = StratumV1Client::create(std::move(config), clock, *job_tx, take_share_rx(), *status_tx);
        c.session_runner = scripted();
        return c;
    }

    // The share receiver for one client; later clients get a new queue whose
    // sender replaces share_tx.
    mpsc::Receiver<ShareSubmission> take_share_rx() {
        if (!share_rx) {
            auto [tx, rx] = mpsc::channel<ShareSubmission>(64);
            share_tx.emplace(std::move(tx));
            share_rx.emplace(std::move(rx));
        }
        mpsc::Receiver<ShareSubmission> rx = std::move(*share_rx);
        share_rx.reset();
        return rx;
    }

    std::size_t count_logs(std::string_view message) const { return capture.with_message(message).size(); }

    boost::asio::io_context io;
    brovand_common::sim::TestClock clock{io};
    brovand_common::sim::CaptureSubscriber capture{brovand_common::log::Level::Info};
    std::optional<mpsc::Sender<work::StratumJob>> job_tx;
    std::optional<mpsc::Receiver<work::StratumJob>> job_rx;
    std::optional<mpsc::Sender<ShareSubmission>> share_tx;
    std::optional<mpsc::Receiver<ShareSubmission>> share_rx;
    std::optional<mpsc::Sender<StratumEvent>> status_tx;
    std::optional<mpsc::Receiver<StratumEvent>> status_rx;
    std::deque<SessionStep> script;
    std::vector<SessionCall> calls;
    std::vector<StratumEvent> events;
};

}  // namespace brovand_stratum::test
