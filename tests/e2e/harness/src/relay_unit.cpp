/*
 * Runs the daemon's entry point with --stratum-proxy between a simulated miner and a simulated V1
 * pool, on one runtime and loopback ports. Shares go from submit_shares through a router client to
 * the relay, and from there to serve_relay_pool, which judges them; a small TCP listener answers
 * the miner's summary polls meanwhile. The tasks share plain counter structs that live on
 * run_relay_sim's frame, so that frame must outlive the runtime's work. Setup has a fixed order:
 * faults, temporary root, pool, listener and config file come before the seams move into
 * drive_relay. The process exits 0 when the daemon returned 0, no device opener was called and the
 * runtime came to rest.
 */
#include <brovand_e2e/relay_unit.hpp>

#include <brovand/entry/main.hpp>
#include <brovand_api/serde_types.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_common/sim/loopback_port.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_e2e/fpga_side_units.hpp>
#include <brovand_e2e/unit_run.hpp>
#include <brovand_hal/devmem.hpp>
#include <brovand_hal/gpio_chip.hpp>
#include <brovand_hal/gpio_edge.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/device.hpp>
#include <brovand_hal/stock_fpga.hpp>
#include <brovand_hal/uio.hpp>
#include <brovand_hal/watchdog.hpp>
#include <brovand_stratum/hex.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/stratum_router.hpp>
#include <brovand_stratum/work.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace brovand_e2e {

namespace {

namespace asio = boost::asio;
namespace swork = brovand_stratum::work;
using brovand_common::runtime::Executor;
using brovand_common::runtime::Task;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// as_tuple hands the error code back as a value, so a failed accept, read or write does not throw
// out of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});
// Names the /proc directory written under the temporary root; no process is started for it.
constexpr std::uint32_t MINER_PID = 1717;
// Bounds one try at 65536 hashes. search does not suspend, so this is also how long it can hold
// its thread. At the pool's difficulty of 1/2^24 about one hash in 256 meets the target, so a try
// practically always finds a share.
constexpr std::uint32_t NONCES_PER_TRY = 1u << 16;

// ---- device openers that only count --------------------------------------------

struct OpenCount {
    // One instance is shared by all the openers below. It counts attempts, since none of them ever
    // succeeds.
    std::atomic<std::size_t> opens{0};
};

// Permission denied, as a real open reports it, so the caller sees an ordinary failure and not a
// made-up one.
brovand_hal::OsError refused() { return brovand_hal::OsError::from_errno(EACCES); }

// The pattern of all the openers here: count the attempt, then refuse it, so that nothing on the
// host is touched. This interface reports a bare errno, where the others wrap it.
struct CountingI2c final : brovand_hal::i2c::I2cDeviceOpener {
    explicit CountingI2c(std::shared_ptr<OpenCount> c) : count(std::move(c)) {}
    std::expected<std::unique_ptr<brovand_hal::i2c::I2cDevice>, int> open(std::uint8_t) override {
        count->opens.fetch_add(1);
        return std::unexpected(EACCES);
    }
    std::shared_ptr<OpenCount> count;
};

// A mapping counts as an open. The path in the error is a label for messages; nothing opens it.
struct CountingMem final : brovand_hal::devmem::PhysMem {
    explicit CountingMem(std::shared_ptr<OpenCount> c) : count(std::move(c)) {}
    brovand_hal::HalResult<std::unique_ptr<brovand_hal::RegisterBlock>> map(std::uint64_t, std::uint32_t,
                                                                          std::string_view) override {
        count->opens.fetch_add(1);
        return std::unexpected(brovand_hal::HalError::device_open("/dev/mem", refused()));
    }
    std::shared_ptr<OpenCount> count;
};

struct CountingGpio final : brovand_hal::gpio::GpioChipOpener {
    explicit CountingGpio(std::shared_ptr<OpenCount> c) : count(std::move(c)) {}
    std::expected<std::unique_ptr<brovand_hal::gpio::GpioChip>, brovand_hal::OsError> open(std::string_view) override {
        count->opens.fetch_add(1);
        return std::unexpected(refused());
    }
    std::shared_ptr<OpenCount> count;
};

// Waiting for edges goes through its own seam, apart from the chip opener, so it needs its own
// counter hook or such an open would go unseen.
struct CountingEdges final : brovand_hal::gpio::EdgeWaiter {
    explicit CountingEdges(std::shared_ptr<OpenCount> c) : count(std::move(c)) {}
    std::expected<std::unique_ptr<brovand_hal::gpio::EdgeSource>, brovand_hal::OsError> open(
        std::string_view) override {
        count->opens.fetch_add(1);
        return std::unexpected(refused());
    }
    std::shared_ptr<OpenCount> count;
};

struct CountingWatchdog final : brovand_hal::watchdog::WatchdogOpener {
    explicit CountingWatchdog(std::shared_ptr<OpenCount> c) : count(std::move(c)) {}
    std::expected<std::unique_ptr<brovand_hal::watchdog::WatchdogDevice>, brovand_hal::OsError> open(
        std::string_view) override {
        count->opens.fetch_add(1);
        return std::unexpected(refused());
    }
    std::shared_ptr<OpenCount> count;
};

// The device number is ignored, so a refusal for any UIO device carries the same "/dev/uio" label.
struct CountingUio final : brovand_hal::uio::UioOpener {
    explicit CountingUio(std::shared_ptr<OpenCount> c) : count(std::move(c)) {}
    brovand_hal::HalResult<std::unique_ptr<brovand_hal::RegisterBlock>> open(std::uint8_t) override {
        count->opens.fetch_add(1);
        return std::unexpected(brovand_hal::HalError::device_open("/dev/uio", refused()));
    }
    std::shared_ptr<OpenCount> count;
};

struct CountingStockWindow final : brovand_hal::stock_fpga::StockWindowOpener {
    explicit CountingStockWindow(std::shared_ptr<OpenCount> c) : count(std::move(c)) {}
    brovand_hal::HalResult<std::unique_ptr<brovand_hal::RegisterBlock>> open_window() override {
        count->opens.fetch_add(1);
        return std::unexpected(brovand_hal::HalError::device_open("/dev/axi_fpga_dev", refused()));
    }
    std::shared_ptr<OpenCount> count;
};

// Builds a hardware environment whose openers all hold the same counter, so a single number covers
// every kind of device. An opener added to HwEnv must be given a counting version here too, or its
// opens are missing from the result.
brovand_hal::HwEnv counting_env(const brovand_common::sim::TempRoot& tmp, const std::shared_ptr<OpenCount>& count) {
    brovand_hal::HwEnv env;
    env.root = tmp.root();
    // Real time, as in a normal run: the openers are the part that is replaced.
    env.clock = brovand_hal::real_hw_clock();
    env.i2c = std::make_shared<CountingI2c>(count);
    env.mem = std::make_shared<CountingMem>(count);
    env.gpio_chips = std::make_shared<CountingGpio>(count);
    env.edges = std::make_shared<CountingEdges>(count);
    env.watchdogs = std::make_shared<CountingWatchdog>(count);
    env.uio = std::make_shared<CountingUio>(count);
    env.stock_window = std::make_shared<CountingStockWindow>(count);
    return env;
}

// ---- the miner's cgminer API ----------------------------------------------------

struct MinerSide {
    // Shares the router's channel has taken, not shares the pool has seen. submit_shares adds to
    // it; the summary reply and the status line read it.
    std::atomic<std::size_t> submits{0};
};

// The socket is optional because tcp::socket has no default constructor, and serve_miner_api needs
// an empty Accepted to fill in later.
struct Accepted {
    boost::system::error_code ec;
    std::optional<tcp::socket> socket;
};

// Wraps the accept in a Task so that clock::timeout can race it. The acceptor is borrowed and must
// outlive the call.
Task<Accepted> accept_one(tcp::acceptor* acceptor) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    Accepted out{ec, std::nullopt};
    if (!ec) out.socket.emplace(std::move(socket));
    co_return out;
}

struct Read {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

// Buffer and socket are borrowed from the caller's frame until the read completes. A peer that
// closes shows up as an error code (end of file), so the caller needs no separate check for zero
// bytes.
Task<Read> read_some(tcp::socket* socket, std::array<char, 512>* buffer) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(*buffer), use_tuple);
    co_return Read{ec, n};
}

// One request line, one summary (NUL-terminated, as cgminer ends its
// replies), then the close.
Task<void> answer_summary(tcp::socket socket, std::shared_ptr<brovand_common::clock::Clock> clock, MinerSide* side) {
    std::array<char, 512> buffer{};
    std::string request;
    // Reads until a newline turns up or 4096 bytes are in. A long request without a newline is
    // still answered; since one read adds up to 512 bytes, the string can reach 4095 + 512 = 4607
    // bytes.
    while (request.find('\n') == std::string::npos && request.size() < 4096) {
        // The 2 s apply to each read, not to the whole request. On a timeout or an error the
        // coroutine returns without a reply, and the socket it holds by value closes with it.
        auto read = co_await brovand_common::clock::timeout(*clock, 2s, read_some(&socket, &buffer));
        if (!read || read->ec) co_return;
        request.append(buffer.data(), read->bytes);
    }
    // Doubled braces are fmt's escape for literal ones. Only the accepted count is live: after
    // three submits the reply says "Accepted":3, while the reject count and hash rate are
    // constants.
    const std::string reply = fmt::format(
        "{{\"STATUS\":[{{\"STATUS\":\"S\",\"Msg\":\"Summary\"}}],\"SUMMARY\":[{{\"Accepted\":{},\"Rejected\":0,"
        "\"MHS 5s\":13500000.0}}],\"id\":1}}",
        side->submits.load());
    std::string bytes = reply;
    // The NUL is made part of the string because asio::buffer sends size() bytes, which leaves out
    // the terminator a std::string keeps for itself.
    bytes.push_back('\0');
    (void)co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    boost::system::error_code ec;
    (void)socket.close(ec);
}

// Serves until `down_at` (none: for the whole run), then closes the listener,
// so that every later poll is refused.
Task<void> serve_miner_api(tcp::acceptor* acceptor, std::shared_ptr<brovand_common::clock::Clock> clock,
                           std::optional<brovand_common::clock::Instant> down_at, MinerSide* side) {
    for (;;) {
        Accepted accepted;
        // The time left is worked out anew on each pass: with the API due down at 10 s and a poll
        // answered at 4 s, the next accept waits at most 6 s.
        if (down_at) {
            const brovand_common::clock::Instant now = clock->now();
            // An answer can run past the deadline; this check keeps a zero or negative wait from
            // reaching the timeout.
            if (now >= *down_at) break;
            auto got = co_await brovand_common::clock::timeout(*clock, *down_at - now, accept_one(acceptor));
            if (!got) break;
            accepted = std::move(*got);
        } else {
            accepted = co_await accept_one(acceptor);
        }
        // A failed accept costs that one connection, not the listener.
        if (accepted.ec || !accepted.socket) continue;
        // Awaited in place, so clients are served one after another and later ones wait in the
        // listen backlog. The deadline is not looked at again until the answer is done.
        Task<void> answer = answer_summary(std::move(*accepted.socket), clock, side);
        co_await std::move(answer);
    }
    boost::system::error_code ec;
    (void)acceptor->close(ec);
}

// ---- the miner --------------------------------------------------------------------

Task<void> drain_status(brovand_common::sync::mpsc::Receiver<brovand_stratum::StratumEvent> status_rx) {
    // The status channel has 64 places and nothing here needs the events; reading and dropping
    // them keeps it from filling up under the router. An empty receive means the senders are gone.
    for (;;) {
        std::optional<brovand_stratum::StratumEvent> event = co_await status_rx.recv();
        if (!event) co_return;
    }
}

// The target of a difficulty below 1 as a pool means it: each halving of
// the difficulty doubles difficulty 1's target. (The project's own target
// conversion, which the client's jobs and the pool simulator's judgement
// use, never goes below difficulty 1; the other miner, and the pool's
// accounting here, go by the pool's difficulty itself.)
swork::Bytes32 target_below_one(swork::Bytes32 target, double difficulty) {
    // For 1/2^24 this doubles 24 times and stops as d reaches 1. Other values round to the easier
    // side: 0.3 goes 0.6, 1.2, so two doublings give the target of 0.25. A difficulty of 1 or
    // more, or of zero, leaves the target as it came. The test on target[0] stops before the top
    // bit would be shifted out and the target wrap to a small number.
    for (double d = difficulty; d > 0.0 && d < 1.0 && target[0] < 0x80; d *= 2.0) {
        std::uint8_t carry = 0;
        // Byte 0 is the most significant, so the walk goes from the end and carries the top bit
        // upwards: 00 FF becomes FE with carry 1, then 01, giving 01 FE.
        for (std::size_t i = target.size(); i-- > 0;) {
            const auto doubled = static_cast<std::uint16_t>((target[i] << 1) | carry);
            target[i] = static_cast<std::uint8_t>(doubled);
            carry = static_cast<std::uint8_t>(doubled >> 8);
        }
    }
    return target;
}

// A share of `work` found by trying nonces from zero; none within the try.
std::optional<brovand_stratum::ShareSubmission> search(const swork::StratumWork& work, const swork::Bytes32& target) {
    for (std::uint32_t nonce = 0; nonce < NONCES_PER_TRY; ++nonce) {
        if (!swork::header_meets_target(work.header(0, nonce), target)) continue;
        brovand_stratum::ShareSubmission share;
        // Must stay the same name as config.worker in run_miner, under which the connection is
        // authorized.
        share.worker = "bosminer.worker";
        share.job_id = work.job_id;
        share.extranonce2 = work.extranonce2;
        // Zero-padded to eight hex digits, the form Stratum V1 gives a 32-bit field: a nonce of
        // 0x1a3 goes out as 000001a3.
        share.ntime = fmt::format("{:08x}", work.ntime());
        share.nonce = fmt::format("{:08x}", nonce);
        share.version = work.version;
        return share;
    }
    return std::nullopt;
}

// The other firmware's miner's job loop: one share of the newest job each
// `interval`.
Task<void> submit_shares(brovand_common::sync::mpsc::Receiver<swork::StratumJob>& job_rx,
                         brovand_common::sync::mpsc::Sender<brovand_stratum::ShareSubmission>& share_tx,
                         brovand_common::clock::Clock& clock, std::chrono::milliseconds interval, MinerSide* side) {
    std::optional<swork::StratumJob> job;
    swork::WorkCounter counter;
    for (;;) {
        // Until the first job arrives there is nothing to hash, so this waits. An empty receive
        // means the job channel is closed, and the miner ends.
        if (!job) {
            std::optional<swork::StratumJob> first = co_await job_rx.recv();
            if (!first) co_return;
            job = std::move(*first);
        }
        // Takes all that is queued and keeps the last, so with three jobs waiting the first two
        // are skipped. The counter starts over with a new job; without one it carries on, so that
        // the next work on the same job differs from the last.
        while (auto newer = job_rx.try_recv()) {
            job = std::move(*newer);
            counter = {};
        }
        const swork::StratumWork work = swork::build_work(counter, *job);
        if (std::optional<brovand_stratum::ShareSubmission> share =
                search(work, target_below_one(job->target, job->difficulty))) {
            // Waits while the channel is full. A failed send means the router has gone, which ends
            // the loop before the share is counted.
            auto sent = co_await share_tx.send(std::move(*share));
            if (!sent) co_return;
            side->submits.fetch_add(1);
        }
        // Also sleeps after a try without a share. The period is therefore the interval plus the
        // time the search took.
        co_await clock.sleep(interval);
    }
}

// The other firmware's miner: connects to the relay as to its pool and
// submits shares. Its router runs on `clock`, so it ends before the clock
// and the channels this frame holds go, however the miner is stopped.
Task<void> run_miner(std::uint16_t relay_port, std::shared_ptr<brovand_common::clock::Clock> clock,
                     std::chrono::milliseconds interval, MinerSide* side) {
    // Owns the router and the status drain. stop_scope below ends them while the clock and
    // channels in this frame still exist.
    brovand_common::runtime::TaskScope scope(co_await asio::this_coro::executor);
    brovand_stratum::router::StratumRouterConfig config;
    // The relay's port, not the pool's, so a share can reach the pool only by way of the daemon.
    config.url = fmt::format("stratum+tcp://127.0.0.1:{}", relay_port);
    config.worker = "bosminer.worker";
    config.password = brovand_common::SecretString("x");
    config.router_protocol = "v1";
    auto [job_tx, job_rx] = brovand_common::sync::mpsc::channel<swork::StratumJob>(32);
    auto [share_tx, share_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::ShareSubmission>(64);
    auto [status_tx, status_rx] = brovand_common::sync::mpsc::channel<brovand_stratum::StratumEvent>(64);
    brovand_stratum::router::StratumRouter router(config, *clock);
    scope.spawn(brovand_stratum::router::StratumRouter::run(std::move(router), job_tx, std::move(share_rx), status_tx));
    scope.spawn(drain_status(std::move(status_rx)));
    // C++ allows no co_await inside a catch block, so the exception is kept here, the scope is
    // stopped outside, and the exception goes on afterwards.
    std::exception_ptr stopped;
    try {
        co_await submit_shares(job_rx, share_tx, *clock, interval, side);
    } catch (...) {
        stopped = std::current_exception();
    }
    // When this task was cancelled, the next co_await would throw again at once. Clearing the
    // state lets the stop below be awaited to its end.
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await brovand_common::clock::stop_scope(&scope);
    // Passes a cancellation or failure on to whoever runs this task, now that the router no longer
    // uses this frame.
    if (stopped) std::rethrow_exception(stopped);
}

// ---- the pool ---------------------------------------------------------------------

constexpr double POOL_DIFFICULTY = 1.0 / 16777216.0;

// The unit pool's loop (see serve_pool) with its own accounting: a share
// counts as accepted when the header the pool rebuilt from the relayed
// submit meets the pool's difficulty.
Task<void> serve_relay_pool(brovand_stratum::sim::V1PoolSim* pool, PoolSide* side) {
    const swork::Bytes32 target =
        target_below_one(brovand_stratum::v1::difficulty::difficulty_to_target(1.0), POOL_DIFFICULTY);
    const std::string target_hex = brovand_stratum::hex::encode(target);
    for (;;) {
        // One connection at a time. When the relay drops it the loop accepts again, and the
        // counters run on across reconnects.
        std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = co_await pool->accept();
        if (!conn) continue;
        side->connected.store(true);
        // Four bytes of extranonce2, as pools give: with one the miner's
        // 257th work repeats the first and its client drops the share as a
        // duplicate before it reaches the relay.
        brovand_stratum::sim::HandshakeScript script;
        script.extranonce2_size = 4;
        (void)co_await conn->serve_handshake(std::move(script), false);
        (void)co_await conn->set_difficulty(POOL_DIFFICULTY);
        (void)co_await conn->notify(brovand_stratum::sim::SimJob::block_100000());
        for (;;) {
            std::optional<brovand_stratum::sim::SubmitRecord> record = co_await conn->serve_submit();
            if (!record) break;
            side->submits.fetch_add(1);
            // Big-endian hex of equal length and letter case sorts as the numbers do, so a string
            // comparison is the target check: 0003... is at most 00ff.... An empty hash would sort
            // first and pass, so it is ruled out beforehand and counts as a submit only.
            if (!record->hash_be.empty() && record->hash_be <= target_hex) side->valid.fetch_add(1);
        }
    }
}

// ---- brovand-sim ------------------------------------------------------------------

bool miner_alive() {
    // Reads as false as long as the slot holds no receiver, so a status line printed before that
    // says bosminer_alive=false.
    const brovand_api::serde_types::RuntimeHealthReceiver* health = brovand_api::serde_types::runtime_health_slot().get();
    return health != nullptr && health->borrow()->bosminer_alive;
}

Task<void> report_relay(PoolSide* pool, MinerSide* miner, std::shared_ptr<brovand_common::clock::Clock> clock,
                        std::optional<std::uint64_t> seconds) {
    const brovand_common::clock::Instant start = clock->now();
    bool stop_sent = false;
    for (;;) {
        co_await clock->sleep(1s);
        // Taken from the clock and not from a count of passes, so slow passes do not stretch the
        // run.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count();
        if (whole > 0 && whole % 5 == 0) {
            fmt::print("sim: miner_submits={} pool_accepted={} bosminer_alive={}\n", miner->submits.load(),
                       pool->valid.load(), miner_alive());
            std::fflush(stdout);
        }
        // ">=" still fires if a tick skipped the exact second; the flag keeps the signal to one.
        // The loop goes on afterwards, so status lines continue while the daemon shuts down.
        if (seconds && !stop_sent && static_cast<std::uint64_t>(whole) >= *seconds) {
            stop_sent = true;
            ::kill(::getpid(), SIGTERM);
        }
    }
}

// What drive_relay needs from run_relay_sim. The pointers are borrowed: pool and acceptor belong
// to run_relay_sim and must live until the runtime has finished.
struct RelayRun {
    brovand_stratum::sim::V1PoolSim* pool = nullptr;
    tcp::acceptor* miner_api = nullptr;
    std::optional<std::chrono::seconds> api_down_after;
    std::uint16_t relay_port = 0;
    std::optional<std::uint64_t> seconds;
    std::chrono::milliseconds share_interval{1000};
};

Task<brovand::main::MainOutcome> drive_relay(brovand::main::MainSeams seams, RelayRun run, PoolSide* pool_side,
                                             MinerSide* miner) {
    brovand_common::runtime::TaskScope scope(co_await asio::this_coro::executor);
    // Copied before the seams are moved into the daemon below; the simulated sides then run on the
    // same clock as the daemon.
    std::shared_ptr<brovand_common::clock::Clock> clock = seams.clock;
    std::optional<brovand_common::clock::Instant> down_at;
    // Counted from here, before the daemon starts. A value of 0 closes the API before its first
    // accept.
    if (run.api_down_after) down_at = clock->now() + *run.api_down_after;
    scope.spawn(serve_relay_pool(run.pool, pool_side));
    scope.spawn(serve_miner_api(run.miner_api, clock, down_at, miner));
    scope.spawn(report_relay(pool_side, miner, clock, run.seconds));
    scope.spawn(run_miner(run.relay_port, clock, run.share_interval, miner));
    std::vector<std::string> args = {"--stratum-proxy"};
    auto handle = scope.spawn(brovand::main::async_main(std::move(args), std::move(seams)));
    // The daemon alone decides how long the run lasts. The pool, the miner, its API and the report
    // are not joined.
    auto joined = co_await handle.join();
    if (!joined) co_return brovand_common::fail("async main did not end normally");
    co_return std::move(*joined);
}

// Takes the whole text or nothing: "10" gives 10, while "", "10s", "-1" and 4294967296 give none.
// Used for the milliseconds of share-interval-ms as well.
std::optional<std::uint32_t> parse_seconds(std::string_view text) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// Returns 2 for arguments it refuses and 1 when setup fails. Once the daemon has run, the function
// does not return: it ends the process itself.
int run_relay_sim(const std::vector<std::string>& faults, std::optional<std::uint64_t> seconds,
                  const std::string& root_dir, const std::string& trace, std::uint16_t http_port) {
    if (!trace.empty()) {
        std::fputs("brovand-sim: --trace is not served by the relay unit (it has no registers)\n", stderr);
        return 2;
    }
    RelayRun run;
    run.seconds = seconds;
    const PoolFaults pool_faults = take_pool_faults(faults);
    if (pool_faults.refused) {
        fmt::print(stderr, "brovand-sim: {}\n", *pool_faults.refused);
        return 2;
    }
    for (const std::string& fault : pool_faults.rest) {
        constexpr std::string_view API_DOWN = "miner-api-down=";
        constexpr std::string_view SHARE_INTERVAL = "share-interval-ms=";
        // Stays empty for an unknown name, a bad number and a zero interval alike, so all three
        // end in the one refusal below.
        std::optional<std::uint32_t> value;
        if (fault.starts_with(API_DOWN)) {
            value = parse_seconds(std::string_view(fault).substr(API_DOWN.size()));
            if (value) run.api_down_after = std::chrono::seconds(*value);
        } else if (fault.starts_with(SHARE_INTERVAL)) {
            value = parse_seconds(std::string_view(fault).substr(SHARE_INTERVAL.size()));
            // An interval of 0 would have submit_shares hash and send without a pause. For
            // miner-api-down, 0 is a valid value.
            if (value && *value == 0) value.reset();
            if (value) run.share_interval = std::chrono::milliseconds(*value);
        }
        if (!value) {
            fmt::print(stderr,
                       "brovand-sim: unknown fault '{}' for relay (miner-api-down=<s>, share-interval-ms=<ms>)\n",
                       fault);
            return 2;
        }
    }
    std::unique_ptr<brovand_common::sim::TempRoot> tmp =
        root_dir.empty() ? std::make_unique<brovand_common::sim::TempRoot>()
                         : std::make_unique<brovand_common::sim::TempRoot>(std::filesystem::path(root_dir));
    // The other firmware's miner, as its process entry shows it.
    tmp->write(fmt::format("/proc/{}/comm", MINER_PID), "bosminer\n");
    // The length is given because a plain C string would end at the first NUL: 17 + 1 + 8 + 1 = 27
    // bytes, with a NUL after each argument as /proc shows them.
    tmp->write(fmt::format("/proc/{}/cmdline", MINER_PID), std::string("/usr/bin/bosminer\0--config\0", 27));
    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "brovand-sim: {}\n", runtime.error().display_chain());
        return 1;
    }
    keep_stop_signals_registered((*runtime)->executor());
    auto seams = brovand::main::process_seams((*runtime)->executor());
    if (!seams) {
        fmt::print(stderr, "brovand-sim: {}\n", seams.error().display_chain());
        return 1;
    }
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    if (!pool) {
        fmt::print(stderr, "brovand-sim: pool simulator: {}\n", pool.error());
        return 1;
    }
    arm_pool_faults(**pool, pool_faults);
    run.pool = pool->get();
    // The miner's API on an ephemeral loopback port, so that a run never
    // takes a port another process on the machine uses.
    tcp::acceptor miner_api((*runtime)->executor());
    boost::system::error_code ec;
    const tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    (void)miner_api.open(any_port.protocol(), ec);
    // Each step runs only if the one before it worked, so ec still holds the first failure when it
    // is checked.
    if (!ec) (void)miner_api.bind(any_port, ec);
    if (!ec) (void)miner_api.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        fmt::print(stderr, "brovand-sim: miner API listener: {}\n", ec.message());
        return 1;
    }
    run.miner_api = &miner_api;
    // Chosen here because the config file and the miner both need the port before the daemon
    // listens on it.
    run.relay_port = brovand_common::sim::free_loopback_port();

    UnitRunOptions options;
    options.http_port = http_port;
    options.extra_config = fmt::format("[stratum_proxy]\nlisten_addr = \"127.0.0.1:{}\"\nupstream_url = \"{}\"\n",
                                       run.relay_port, (*pool)->url());
    tmp->write("/data/brovand.toml", unit_config(options, (*pool)->url()));
    fmt::print("sim: root {}\nsim: pool {}\nsim: relay listen 127.0.0.1:{}\nsim: miner api 127.0.0.1:{}\n",
               tmp->path("/").string(), (*pool)->url(), run.relay_port, miner_api.local_endpoint(ec).port());
    // Output to a pipe is buffered in blocks; without the flush a script waiting for these
    // addresses would not see them yet.
    std::fflush(stdout);
    const auto opens = std::make_shared<OpenCount>();
    // From here the process's real seams are replaced: commands, file root, devices and the
    // miner's API address. This has to be done before the move into drive_relay.
    seams->runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    seams->root = tmp->root();
    seams->hw = counting_env(*tmp, opens);
    seams->relay_miner_api_host = "127.0.0.1";
    seams->relay_miner_api_port = miner_api.local_endpoint(ec).port();

    PoolSide pool_side;
    MinerSide miner;
    const auto ended = (*runtime)->block_on(drive_relay(std::move(*seams), run, &pool_side, &miner));
    const bool quiesced = brovand_e2e::finish_sim_runtime(*runtime);
    // A stop signal that comes late can no longer kill the process before it has printed its
    // result and set its status.
    std::signal(SIGTERM, SIG_IGN);
    bool succeeded = false;
    // The result has three layers: no value if the run broke off, then the daemon's error, then
    // its exit code, where 0 alone is success.
    if (!ended) {
        fmt::print(stderr, "brovand-sim: the run ended abnormally\n");
    } else if (!*ended) {
        fmt::print(stderr, "Error: {}\n", ended->error().display_chain());
    } else {
        succeeded = **ended == 0;
    }
    fmt::print("sim: safe device_opens={}\n", opens->opens.load());
    std::fflush(stdout);
    std::fflush(stderr);
    // A daemon that ended well but tried one device still gives status 1.
    const int status = succeeded && opens->opens.load() == 0 && quiesced ? 0 : 1;
    std::error_code remove_ec;
    // _Exit runs no destructor, so the temporary tree is deleted by hand. A root the caller named
    // is kept.
    if (root_dir.empty()) std::filesystem::remove_all(tmp->path("/"), remove_ec);
    std::_Exit(status);
}

}  // namespace brovand_e2e
