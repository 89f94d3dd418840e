// Dispatcher commands: single-chip frequencies against floors, ceilings and
// read-back, chain-wide frequencies and limits, work time, the pause and
// no-driver gates, measurement windows, the quiet window, and the voltage
// path through a fake voltage worker on a virtual clock.

#include <brovand/work_dispatcher/commands.hpp>
#include <brovand/work_dispatcher/inbox.hpp>

#include <brovand_autotuner/chip_stats.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/select.hpp>
#include <brovand_common/sim/capture_subscriber.hpp>
#include <brovand_common/sim/run_until.hpp>
#include <brovand_hal/fpga_chain.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "work_dispatcher_sim_board.hpp"
#include "work_dispatcher_test_support.hpp"

namespace {

namespace wd = brovand::work_dispatcher;
namespace dc = brovand_api_types::dispatcher;
namespace cmd = brovand_api_types::dispatcher::command;
namespace oneshot = brovand_common::sync::oneshot;
namespace mpsc = brovand_common::sync::mpsc;
namespace fc = brovand_hal::fpga_chain;
using brovand_asic::PicType;
using brovand_common::log::Level;
using brovand_common::sim::CaptureSubscriber;
using wd_board::ChainSpec;
using namespace std::chrono_literals;

// A oneshot acknowledgement and its receiver.
template <class T>
struct AckPair {
    AckPair() {
        auto [tx, rx] = oneshot::channel<T>();
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
    }
    std::optional<oneshot::Sender<T>> sender;
    std::optional<oneshot::Receiver<T>> receiver;

    // The value if one was sent; "closed" when the sender went without one.
    [[nodiscard]] std::optional<T> value() const {
        auto got = receiver->try_recv();
        if (!got) return std::nullopt;
        return std::move(*got);
    }
    [[nodiscard]] bool closed() const {
        auto got = receiver->try_recv();
        return !got && got.error().kind == oneshot::TryRecvError::Kind::closed;
    }
};

template <class T>
std::string error_of(const std::optional<dc::AckResult<T>>& ack) {
    if (!ack) return "<no ack>";
    if (const auto* e = std::get_if<std::string>(&*ack)) return *e;
    return "<ok>";
}

class SimDispatcherCommands : public ::testing::Test {
protected:
    explicit SimDispatcherCommands(std::vector<ChainSpec> specs = {{0x1398, true, 2, 4}, {0x1398, true, 2, 4}})
        : board(std::move(specs)) {
        for (auto& c : board.chains) {
            c.frequency_mhz = 500;
            c.pic_address = 0x20;
            c.pic_type = PicType::DsPic33EP;
        }
        tables = wd::FrequencyTables::for_chains(board.chains);
    }

    wd::CommandContext ctx() {
        return wd::CommandContext{driver_present ? &driver : nullptr, tables, board.chains, pause,
                                  queue_present ? &voltage_tx : nullptr, stats.get()};
    }
    std::optional<wd::PendingVoltage> apply(dc::DispatcherCommand command) {
        auto c = ctx();
        return wd::apply_command(std::move(command), c);
    }
    dc::AckResult<std::uint16_t> chip_freq(std::uint8_t chain, std::uint8_t chip, std::uint16_t mhz) {
        AckPair<dc::AckResult<std::uint16_t>> a;
        (void)apply(cmd::SetChipFreq{chain, chip, mhz, std::move(a.sender)});
        return a.value().value();
    }
    void set_all_ceiling(dc::FrequencyLimitSource s, std::uint16_t mhz, std::size_t pos) {
        tables.chain_ceilings[pos][dc::source_index(s)] = dc::CeilingSlot{1, mhz};
    }
    [[nodiscard]] std::uint32_t work_time(std::size_t pos) const {
        return board.engines[pos]->peek(fc::Block::Common, fc::WORK_TIME);
    }

    CaptureSubscriber logs{Level::Debug};
    wd_board::SimBoard board;
    wd_test::FakeDriver driver{0x1398};
    bool driver_present = true;
    wd::FrequencyTables tables;
    std::atomic<bool> pause{false};
    std::pair<wd::RuntimeVoltageSender, wd::RuntimeVoltageReceiver> voltage = mpsc::channel<wd::RuntimeVoltageRequest>(4);
    wd::RuntimeVoltageSender& voltage_tx = voltage.first;
    bool queue_present = true;
    std::unique_ptr<brovand_autotuner::chip_stats::ChipStats> stats;
};

TEST_F(SimDispatcherCommands, SetChipFreqClampsAddressesAndRecordsTheReadBack) {
    struct Case {
        const char* name;
        std::uint16_t chip_id;
        std::uint8_t chip_count;
        std::uint8_t chip;
        std::uint16_t request;
        std::optional<std::uint16_t> thermal_ceiling;
        std::optional<std::uint16_t> read_back;
        // Expected: what the chip got (none: nothing sent), the target stored,
        // the applied value and the ack.
        std::optional<std::pair<std::uint8_t, std::uint16_t>> sent;
        std::uint16_t target;
        std::uint16_t applied;
        std::string ack;
    };
    const std::vector<Case> cases = {
        {"below the BM1362 floor", 0x1362, 4, 0, 150, {}, {}, {{0, 400}}, 400, 400, "400"},
        {"under a thermal ceiling", 0x1398, 4, 1, 600, 450, {}, {{64, 450}}, 600, 450, "450"},
        {"already applied", 0x1398, 4, 0, 500, {}, {}, {}, 500, 500, "500"},
        {"chip 3 of 126", 0x1398, 126, 3, 550, {}, {}, {{6, 550}}, 550, 550, "550"},
        {"chip 3 of 4", 0x1398, 4, 3, 550, {}, {}, {{192, 550}}, 550, 550, "550"},
        {"read back differs", 0x1398, 126, 3, 600, {}, 575, {{6, 600}}, 600, 575,
         "chain 5 freq readback mismatch on chip 0x06: requested 600 MHz, read back 575 MHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.chains[0].chip_id = c.chip_id;
        board.chains[0].chip_count = c.chip_count;
        board.chains[0].frequency_mhz = 500;
        tables = wd::FrequencyTables::for_chains(board.chains);
        if (c.thermal_ceiling) set_all_ceiling(dc::FrequencyLimitSource::Thermal, *c.thermal_ceiling, 0);
        driver.sets.clear();
        driver.read_back.clear();
        if (c.read_back) driver.read_back[6] = *c.read_back;

        const auto ack = chip_freq(5, c.chip, c.request);
        if (c.ack.front() >= '0' && c.ack.front() <= '9') {
            ASSERT_TRUE(std::holds_alternative<std::uint16_t>(ack));
            EXPECT_EQ(std::to_string(std::get<std::uint16_t>(ack)), c.ack);
        } else {
            EXPECT_EQ(std::get<std::string>(ack), c.ack);
        }
        if (c.sent) {
            ASSERT_EQ(driver.sets.size(), 1U);
            EXPECT_EQ(driver.sets[0], *c.sent);
        } else {
            EXPECT_TRUE(driver.sets.empty());
        }
        EXPECT_EQ(tables.requested[0][c.chip], c.target);
        EXPECT_EQ(tables.applied[0][c.chip], c.applied);
        EXPECT_EQ(board.chains[0].frequency_mhz, std::max<std::uint16_t>(c.applied, 500));
    }
}

TEST_F(SimDispatcherCommands, SetChipFreqRefusalsLeaveTheTablesAlone) {
    EXPECT_EQ(std::get<std::string>(chip_freq(9, 0, 500)), "chain 9 not found for SetChipFreq");
    EXPECT_EQ(std::get<std::string>(chip_freq(5, 4, 500)), "chip 4 out of range for chain 5");
    EXPECT_TRUE(logs.contains("Autotuner: chip index out of range for SetChipFreq"));

    driver.fail_set_for[0] = 1;
    EXPECT_EQ(std::get<std::string>(chip_freq(5, 0, 550)),
              "failed to set chain 5 chip 0 to 550 MHz: invalid parameter: set refused");
    const auto warn = logs.with_message("Autotuner: failed to set chip frequency");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].field("requested_mhz"), "550");
    EXPECT_EQ(tables.applied[0][0], 500);
    EXPECT_EQ(board.chains[0].frequency_mhz, 500);
}

class SimDispatcherCommandsThree : public SimDispatcherCommands {
protected:
    SimDispatcherCommandsThree() : SimDispatcherCommands({{0x1398}, {0x1398}, {0x1398}}) {}
};

TEST_F(SimDispatcherCommandsThree, AllChainFrequencyStopsAtTheFirstFailingChain) {
    // The second chain's chip 1 is held lower, so its chips are set one by
    // one, and chip 1 (address 64) refuses.
    tables.chip_ceilings[1][1][dc::source_index(dc::FrequencyLimitSource::QuietMode)] = dc::CeilingSlot{1, 450};
    driver.fail_set_for[64] = 1;

    AckPair<dc::AckResult<dc::Done>> a;
    (void)apply(cmd::SetChainFreq{wd::ALL_CHAINS, 550, std::move(a.sender)});

    EXPECT_EQ(error_of(a.value()), "chain 6 only partially applied frequency updates during chain frequency update");
    EXPECT_EQ(tables.applied[0], (std::vector<std::uint16_t>{550, 550, 550, 550}));
    EXPECT_EQ(tables.applied[1], (std::vector<std::uint16_t>{550, 500, 550, 550}));
    EXPECT_EQ(tables.requested[2], (std::vector<std::uint16_t>{500, 500, 500, 500}));
    EXPECT_EQ(tables.applied[2], (std::vector<std::uint16_t>{500, 500, 500, 500}));
    EXPECT_EQ(work_time(2), 0U);
}

TEST_F(SimDispatcherCommands, FrequencyLimitsAndWorkTime) {
    {
        SCOPED_TRACE("a limit for an unknown chain succeeds and changes nothing");
        AckPair<dc::AckResult<dc::Done>> a;
        (void)apply(cmd::SetFrequencyLimit{42, 300, dc::FrequencyLimitSource::Thermal, std::move(a.sender)});
        EXPECT_EQ(error_of(a.value()), "<ok>");
        EXPECT_TRUE(driver.sets.empty());
    }
    {
        SCOPED_TRACE("a chain limit is applied by broadcast");
        AckPair<dc::AckResult<dc::Done>> a;
        (void)apply(cmd::SetFrequencyLimit{6, 450, dc::FrequencyLimitSource::OffGrid, std::move(a.sender)});
        EXPECT_EQ(error_of(a.value()), "<ok>");
        EXPECT_EQ(tables.applied[1], (std::vector<std::uint16_t>{450, 450, 450, 450}));
        EXPECT_EQ(tables.applied[0], (std::vector<std::uint16_t>{500, 500, 500, 500}));
    }
    {
        SCOPED_TRACE("chip limits: unknown chain, chip out of range, applied");
        AckPair<dc::AckResult<dc::Done>> unknown, range, ok;
        (void)apply(cmd::SetChipFrequencyLimit{42, 0, 400, dc::FrequencyLimitSource::Thermal,
                                               std::move(unknown.sender)});
        (void)apply(cmd::SetChipFrequencyLimit{5, 4, 400, dc::FrequencyLimitSource::Thermal, std::move(range.sender)});
        (void)apply(cmd::SetChipFrequencyLimit{5, 2, 400, dc::FrequencyLimitSource::Thermal, std::move(ok.sender)});
        EXPECT_EQ(error_of(unknown.value()), "chain 42 not found for SetChipFrequencyLimit");
        EXPECT_EQ(error_of(range.value()), "chip 4 out of range for chain 5 limit update");
        const auto warn = logs.with_message("Autotuner: chip index out of range for SetChipFrequencyLimit");
        ASSERT_EQ(warn.size(), 1U);
        EXPECT_EQ(warn[0].field("source"), "Thermal");
        EXPECT_EQ(error_of(ok.value()), "<ok>");
        EXPECT_EQ(tables.applied[0], (std::vector<std::uint16_t>{500, 500, 400, 500}));
    }
    {
        SCOPED_TRACE("work time for the smaller of the request and the slowest chip");
        tables.applied[0] = {525, 600, 0, 700};
        (void)apply(cmd::UpdateWorkTime{5, 700});
        EXPECT_EQ(work_time(0), wd::work_time_value(0x1398, 4, 2, 525));
        (void)apply(cmd::UpdateWorkTime{5, 450});
        EXPECT_EQ(work_time(0), wd::work_time_value(0x1398, 4, 2, 450));
        tables.applied[0] = {0, 0, 0, 0};
        EXPECT_EQ(wd::reference_frequency(tables, board.chains, 0), 500);
        EXPECT_EQ(wd::reference_frequency(tables, board.chains, 7), 200);
    }
}

TEST_F(SimDispatcherCommands, PauseAndMissingDriverGates) {
    pause = true;
    {
        SCOPED_TRACE("frequency commands are refused as busy, voltage goes to the worker");
        AckPair<dc::AckResult<dc::Done>> chain;
        AckPair<dc::AckResult<std::uint16_t>> chip;
        (void)apply(cmd::SetChainFreq{5, 600, std::move(chain.sender)});
        (void)apply(cmd::SetChipFreq{5, 0, 600, std::move(chip.sender)});
        (void)apply(cmd::UpdateWorkTime{5, 400});
        EXPECT_EQ(error_of(chain.value()), "i2c_active: FPGA bus busy, retry");
        EXPECT_EQ(error_of(chip.value()), "i2c_active: FPGA bus busy, retry");
        EXPECT_TRUE(driver.sets.empty());
        EXPECT_EQ(tables.requested[0][0], 500);
        EXPECT_EQ(work_time(0), 0U);

        AckPair<dc::AckResult<std::uint16_t>> volt;
        EXPECT_TRUE(apply(cmd::SetVoltage{5, 13500, std::move(volt.sender)}).has_value());
        EXPECT_TRUE(voltage.second.try_recv().has_value());
    }
    pause = false;
    driver_present = false;
    {
        SCOPED_TRACE("without a driver every acknowledgement closes unanswered");
        AckPair<dc::Done> barrier;
        AckPair<dc::AckResult<std::uint16_t>> volt;
        (void)apply(cmd::Barrier{std::move(barrier.sender)});
        EXPECT_FALSE(apply(cmd::SetVoltage{5, 13500, std::move(volt.sender)}).has_value());
        EXPECT_TRUE(barrier.closed());
        EXPECT_TRUE(volt.closed());
        EXPECT_FALSE(voltage.second.try_recv().has_value());
    }
    driver_present = true;
    {
        SCOPED_TRACE("a command without ack_tx is applied the same");
        (void)apply(cmd::SetChainFreq{5, 600, std::nullopt});
        EXPECT_EQ(tables.applied[0], (std::vector<std::uint16_t>{600, 600, 600, 600}));
    }
}

TEST_F(SimDispatcherCommands, MeasurementWindowsAndTheQuietWindow) {
    AckPair<std::optional<std::uint64_t>> none;
    (void)apply(cmd::BeginMeasurement{5, std::move(none.sender)});
    EXPECT_EQ(none.value(), std::optional<std::optional<std::uint64_t>>(std::in_place, std::nullopt));
    EXPECT_TRUE(logs.contains("Autotuner: failed to start fresh measurement window for chain 5"));

    const auto active = board.active_list();
    stats = std::make_unique<brovand_autotuner::chip_stats::ChipStats>(board.clock, active);
    AckPair<std::optional<std::uint64_t>> first, second;
    (void)apply(cmd::BeginMeasurement{6, std::move(first.sender)});
    (void)apply(cmd::BeginMeasurement{6, std::move(second.sender)});
    EXPECT_EQ(first.value(), std::optional<std::optional<std::uint64_t>>(1));
    EXPECT_EQ(second.value(), std::optional<std::optional<std::uint64_t>>(2));

    board.chains[1].active = false;
    for (auto& e : board.engines) e->clear_log();
    AckPair<dc::AckResult<dc::Done>> quiet;
    (void)apply(cmd::PrepareI2cQuietWindow{std::move(quiet.sender)});
    EXPECT_EQ(error_of(quiet.value()), "<ok>");
    const auto writes = board.engines[0]->writes();
    ASSERT_FALSE(writes.empty());
    for (const auto& w : writes) EXPECT_EQ(w.block, fc::Block::WorkTx);
    EXPECT_EQ(board.engines[0]->reads_of(fc::Block::WorkRx, fc::WORK_RX_STAT_REG), 0U);
    EXPECT_TRUE(board.engines[1]->log().empty());
}

TEST_F(SimDispatcherCommands, VoltageRequestsRefusedBeforeTheWorker) {
    struct Case {
        const char* name;
        std::uint8_t chain;
        bool verify;
        std::string error;
    };
    board.chains[1].pic_type = PicType::NoPic;
    board.chains[0].pic_address.reset();
    const std::vector<Case> cases = {
        {"unknown chain (set)", 9, false, "chain 9 not found for SetVoltage"},
        {"unknown chain (verify)", 9, true, "chain 9 not found for VerifyVoltage"},
        {"no controller address", 5, false, "chain has no voltage controller address"},
        {"NoPic set", 6, false, "NoPic architecture has no runtime voltage controller"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> got;
        if (c.verify) {
            AckPair<dc::AckResult<std::optional<std::uint16_t>>> a;
            EXPECT_FALSE(apply(cmd::VerifyVoltage{c.chain, 13500, std::move(a.sender)}).has_value());
            got = error_of(a.value());
        } else {
            AckPair<dc::AckResult<std::uint16_t>> a;
            EXPECT_FALSE(apply(cmd::SetVoltage{c.chain, 13500, std::move(a.sender)}).has_value());
            got = error_of(a.value());
        }
        EXPECT_EQ(got, c.error);
    }
    // A NoPic chain may still be asked to verify.
    EXPECT_TRUE(apply(cmd::VerifyVoltage{6, 13500, std::nullopt}).has_value());
    auto req = voltage.second.try_recv();
    ASSERT_TRUE(req.has_value());
    const auto* verify = std::get_if<wd::voltage_request::Verify>(&*req);
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->pic_address, 0x20);
    EXPECT_EQ(verify->chip_id, 0x1398);
    EXPECT_EQ(verify->millivolts, 13500);
    EXPECT_EQ(verify->chain_id, std::optional<std::uint8_t>(6));
    EXPECT_TRUE(verify->reply.has_value());

    queue_present = false;
    AckPair<dc::AckResult<std::uint16_t>> none;
    (void)apply(cmd::SetVoltage{6, 13500, std::move(none.sender)});
    EXPECT_EQ(error_of(none.value()), "runtime voltage thread is unavailable");
}

TEST_F(SimDispatcherCommands, FullOrDeadVoltageQueue) {
    board.chains[0].pic_address = 0x21;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(apply(cmd::SetVoltage{5, 13500, std::nullopt}).has_value());

    AckPair<dc::AckResult<std::uint16_t>> full;
    AckPair<dc::AckResult<std::optional<std::uint16_t>>> full_verify;
    EXPECT_FALSE(apply(cmd::SetVoltage{5, 13500, std::move(full.sender)}).has_value());
    EXPECT_FALSE(apply(cmd::VerifyVoltage{5, 13500, std::move(full_verify.sender)}).has_value());
    EXPECT_EQ(error_of(full.value()), "failed to send voltage command to runtime thread: no available capacity");
    EXPECT_EQ(error_of(full_verify.value()),
              "failed to send voltage verification command to runtime thread: no available capacity");
    EXPECT_TRUE(logs.contains("voltage queue full, dropping SetVoltage from autotuner"));
    EXPECT_TRUE(logs.contains("voltage queue full, dropping VerifyVoltage from autotuner"));

    { auto gone = std::move(voltage.second); }
    AckPair<dc::AckResult<std::uint16_t>> dead;
    EXPECT_FALSE(apply(cmd::SetVoltage{5, 13500, std::move(dead.sender)}).has_value());
    EXPECT_EQ(error_of(dead.value()), "failed to send voltage command to runtime thread: channel closed");
    EXPECT_TRUE(logs.contains("voltage worker thread dead — daemon shutdown imminent (autotuner SetVoltage)"));
}

// The worker's side: how it answers (or does not answer) a request.
enum class Worker { Applied, VerifiedNone, VerifiedValue, Error, Late, Never, Dropped, Disabled };

TEST_F(SimDispatcherCommands, VoltageWorkerAnswersBecomeOneResultEach) {
    struct Case {
        const char* name;
        bool verify;
        Worker worker;
        std::string ack;
        std::uint16_t voltage_after;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"applied", false, Worker::Applied, "13500", 13500, "Autotuner: voltage change applied to runtime controller"},
        {"worker error", false, Worker::Error, "pic nack", 12000,
         "Autotuner: voltage change failed — keeping previous software voltage state"},
        {"late answer", false, Worker::Late, "runtime voltage apply timed out after 2s", 13500,
         "Autotuner: voltage change timed out — preserving a conservative software voltage estimate until "
         "reconciled"},
        {"never answered", false, Worker::Never, "runtime voltage apply timed out after 2s", 13500,
         "Autotuner: voltage change timed out — preserving a conservative software voltage estimate until "
         "reconciled"},
        {"reply dropped", false, Worker::Dropped, "runtime voltage reply channel dropped before acknowledgement",
         12000, "Autotuner: voltage change failed — keeping previous software voltage state"},
        {"wrong reply", false, Worker::Disabled, "unexpected reply to SetVoltage command: Disabled", 12000,
         "Autotuner: voltage change failed — keeping previous software voltage state"},
        {"measured", true, Worker::VerifiedValue, "Some(13420)", 13420, "Autotuner: voltage verification completed"},
        {"cannot measure", true, Worker::VerifiedNone, "None", 12000,
         "Autotuner: voltage verification unsupported for this controller type"},
        {"verify late", true, Worker::Late, "runtime voltage verification timed out after 2s", 12000,
         "Autotuner: voltage verification timed out"},
        {"verify dropped", true, Worker::Dropped, "runtime voltage verification reply channel dropped", 12000,
         "Autotuner: voltage verification failed"},
        {"verify wrong reply", true, Worker::Applied, "unexpected reply to VerifyVoltage command: Applied(13500)",
         12000, "Autotuner: voltage verification failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        board.chains[0].voltage_mv = 12000;
        auto [results_tx, results_rx] = mpsc::unbounded_channel<wd::VoltageResult>();
        brovand_common::runtime::TaskScope scope(board.io.get_executor());

        AckPair<dc::AckResult<std::uint16_t>> set_ack;
        AckPair<dc::AckResult<std::optional<std::uint16_t>>> verify_ack;
        std::optional<wd::PendingVoltage> pending =
            c.verify ? apply(cmd::VerifyVoltage{5, 13500, std::move(verify_ack.sender)})
                     : apply(cmd::SetVoltage{5, 13500, std::move(set_ack.sender)});
        ASSERT_TRUE(pending.has_value());
        auto request = voltage.second.try_recv();
        ASSERT_TRUE(request.has_value());
        auto& reply = std::visit([](auto& r) -> std::optional<wd::RuntimeVoltageReplySender>& { return r.reply; },
                                 *request);
        ASSERT_TRUE(reply.has_value());

        (void)scope.spawn(wd::await_runtime_voltage(std::move(*pending), &board.clock, results_tx));
        switch (c.worker) {
            case Worker::Applied: (void)reply->send(wd::voltage_reply::Applied{13500}); break;
            case Worker::VerifiedNone: (void)reply->send(wd::voltage_reply::Verified{std::nullopt}); break;
            case Worker::VerifiedValue: (void)reply->send(wd::voltage_reply::Verified{13420}); break;
            case Worker::Error: (void)reply->send(std::unexpected(std::string("pic nack"))); break;
            case Worker::Disabled: (void)reply->send(wd::voltage_reply::Disabled{}); break;
            case Worker::Dropped: reply.reset(); break;
            case Worker::Late:
            case Worker::Never: break;
        }
        board.clock.run_until_idle();
        if (c.worker == Worker::Late || c.worker == Worker::Never) {
            board.clock.advance(1999ms);
            EXPECT_FALSE(results_rx.try_recv().has_value()) << "no result before the limit";
            board.clock.advance(1001ms);
            if (c.worker == Worker::Late) (void)reply->send(wd::voltage_reply::Applied{13500});
            board.clock.run_until_idle();
        }

        auto result = results_rx.try_recv();
        ASSERT_TRUE(result.has_value());
        // One entry per accepted request, never more.
        EXPECT_FALSE(results_rx.try_recv().has_value());
        wd::apply_voltage_result(std::move(*result), board.chains);

        if (c.verify) {
            const auto ack = verify_ack.value();
            ASSERT_TRUE(ack.has_value());
            if (const auto* v = std::get_if<std::optional<std::uint16_t>>(&*ack))
                EXPECT_EQ(*v ? "Some(" + std::to_string(**v) + ")" : std::string("None"), c.ack);
            else
                EXPECT_EQ(std::get<std::string>(*ack), c.ack);
        } else {
            const auto ack = set_ack.value();
            ASSERT_TRUE(ack.has_value());
            if (const auto* v = std::get_if<std::uint16_t>(&*ack))
                EXPECT_EQ(std::to_string(*v), c.ack);
            else
                EXPECT_EQ(std::get<std::string>(*ack), c.ack);
        }
        EXPECT_EQ(board.chains[0].voltage_mv, c.voltage_after);
        EXPECT_TRUE(logs.contains(c.log));
    }
}

TEST_F(SimDispatcherCommands, VerificationLogsTheSignedDeltaAndBarrierDoesNotWaitForVoltage) {
    auto [results_tx, results_rx] = mpsc::unbounded_channel<wd::VoltageResult>();
    brovand_common::runtime::TaskScope scope(board.io.get_executor());

    AckPair<dc::AckResult<std::optional<std::uint16_t>>> verify;
    auto pending = apply(cmd::VerifyVoltage{5, 13500, std::move(verify.sender)});
    ASSERT_TRUE(pending.has_value());
    (void)scope.spawn(wd::await_runtime_voltage(std::move(*pending), &board.clock, results_tx));

    AckPair<dc::Done> barrier;
    (void)apply(cmd::Barrier{std::move(barrier.sender)});
    EXPECT_TRUE(barrier.value().has_value());
    EXPECT_FALSE(verify.value().has_value());

    auto request = voltage.second.try_recv();
    ASSERT_TRUE(request.has_value());
    (void)std::get<wd::voltage_request::Verify>(*request).reply->send(wd::voltage_reply::Verified{13420});
    board.clock.run_until_idle();
    auto result = results_rx.try_recv();
    ASSERT_TRUE(result.has_value());
    wd::apply_voltage_result(std::move(*result), board.chains);

    const auto done = logs.with_message("Autotuner: voltage verification completed");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].field("delta_mv"), "-80");
    EXPECT_EQ(done[0].field("pic_addr"), "0x20");
    EXPECT_EQ(done[0].field("pic_type"), "DsPic33EP");
    EXPECT_EQ(board.chains[0].voltage_mv, 13420);
}

// -1: the inbox gave nothing; -2: the timer won the draw.
brovand_common::runtime::Task<int> race(wd::Inbox<int>* inbox, brovand_common::clock::Clock* clock) {
    auto next = inbox->next();
    auto timer = clock->sleep(1s);
    auto won = co_await brovand_common::runtime::select(std::move(next), std::move(timer));
    if (won.index() == 1) co_return -2;
    const auto& got = std::get<0>(won);
    co_return got ? *got : -1;
}

TEST(DispatcherInbox, EndedOrAbsentChannelIsNeverReadyAndLosingReceivesKeepValues) {
    boost::asio::io_context io;
    brovand_common::sim::TestClock clock(io);
    auto [tx, rx] = mpsc::channel<int>(4);
    wd::Inbox<int> inbox(std::move(rx));
    auto run = [&](wd::Inbox<int>& in) {
        const auto before = clock.now();
        auto result = brovand_common::sim::run_until(io, clock, race(&in, &clock));
        EXPECT_LE(clock.now() - before, 1s);
        return result && *result ? **result : -3;
    };

    ASSERT_TRUE(tx.try_send(1).has_value());
    EXPECT_EQ(run(inbox), 1);
    EXPECT_EQ(run(inbox), -2) << "an empty channel loses to the timer";
    EXPECT_TRUE(inbox.is_open());
    ASSERT_TRUE(tx.try_send(2).has_value());
    EXPECT_EQ(run(inbox), 2) << "the lost receive took nothing";

    { auto gone = std::move(tx); }
    EXPECT_EQ(run(inbox), -2);
    EXPECT_FALSE(inbox.is_open());
    EXPECT_EQ(run(inbox), -2) << "an ended channel stays out of the draw";

    wd::Inbox<int> absent;
    EXPECT_FALSE(absent.is_open());
    EXPECT_EQ(run(absent), -2);
}

TEST(DispatcherVoltageReply, DebugForms) {
    EXPECT_EQ(wd::debug_string(wd::voltage_reply::Applied{13500}), "Applied(13500)");
    EXPECT_EQ(wd::debug_string(wd::voltage_reply::Verified{13420}), "Verified(Some(13420))");
    EXPECT_EQ(wd::debug_string(wd::voltage_reply::Verified{}), "Verified(None)");
    EXPECT_EQ(wd::debug_string(wd::voltage_reply::Disabled{}), "Disabled");
}

}  // namespace
