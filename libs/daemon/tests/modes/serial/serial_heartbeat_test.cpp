// The voltage-controller heartbeat thread of a serial run on the simulated
// bus-0 service: which controllers it feeds in which form, and that it
// refuses to open the bus beside a missing service.
#include "serial_rig.hpp"

#include <brovand/modes/serial/heartbeat.hpp>
#include <brovand_hal/psu/apw12.hpp>
#include <brovand_hal/sim/apw_models.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace brovand::serial_mining {
namespace {

using brovand_common::sim::CaptureSubscriber;
using namespace std::chrono_literals;

// Waits for the thread's real I2C traffic; the bound only keeps a broken
// thread from hanging the test.
template <class Done>
void wait_for(Done done) {
    // Measured in real time, since the threads run for real even where the hardware clock is
    // simulated. Running out of time is not reported here: the function just returns, and the
    // caller's checks have to notice.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

// The form depends on the family and the controller. On BM1398 boards 0x20 and 0x21 get the bare
// form and 0x22 the framed one; on BM1362 only the slot's own controller is fed, although three
// are on the bus.
TEST(SimSerialHeartbeat, ServicePathFeedsTheFamilysControllers) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes bare = {0x55, 0xAA, 0x16};
    // Besides the 0x16 of the bare form this one ends in a sum: 0x04 + 0x16 = 0x1A.
    const Bytes framed = {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A};
    struct Case {
        const char* name;
        bool bm1362;
        // What each controller at 0x20.. receives first (empty: nothing).
        std::vector<Bytes> first;
    };
    const Case cases[] = {{"BM1398 boards", false, {bare, bare, framed}},
                          {"BM1362 slot 0x21, firmware unknown", true, {{}, framed, {}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SerialRig rig;
        rig.add_dspics(3);
        brovand_common::sync::CancellationToken token;
        CaptureSubscriber logs;
        {
            // Leaving this block stops and joins the thread, so the bytes compared afterwards no
            // longer change.
            RuntimeThreads threads(token);
            DspicHeartbeatInput input;
            input.env = rig.env;
            input.service = rig.spawn_service();
            input.token = token;
            input.service_required = true;
            input.bm1362 = c.bm1362;
            // Set in both cases, but it narrows the feeding to one controller only for BM1362.
            input.pic_addr = 0x21;
            // The input is captured by copy, so the thread does not depend on the local variable.
            ASSERT_TRUE(threads.spawn("s19j-pic-hb", [input] { dspic_heartbeat_thread(input); }));
            // Two cycles reach the last controller fed.
            wait_for([&] { return rig.dspics[c.bm1362 ? 1 : 2]->received_bytes().size() >= 2 * framed.size(); });
        }
        for (std::size_t i = 0; i < 3; ++i) {
            const Bytes got = rig.dspics[i]->received_bytes();
            // Cut to the expected length, because the number of cycles varies from run to run. The
            // minimum keeps a short stream from being read past its end; it then simply compares
            // unequal.
            const Bytes head(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), c.first[i].size())));
            EXPECT_EQ(head, c.first[i]) << i;
            // With nothing expected the head is empty whatever arrived, so silence needs this
            // separate check.
            if (c.first[i].empty()) {
                EXPECT_TRUE(got.empty()) << i;
            }
        }
        EXPECT_TRUE(logs.contains("dsPIC heartbeat running through AM2 serial I2C service"));
    }
}

// Runs on the test's own thread with a token nobody cancels: the function has to return by itself.
// The service is required but left unset.
TEST(SimSerialHeartbeat, MissingServiceEndsTheThreadWithoutTouchingTheBus) {
    test::SerialRig rig;
    rig.add_dspics(1);
    CaptureSubscriber logs;
    DspicHeartbeatInput input;
    input.env = rig.env;
    input.service_required = true;
    input.bm1362 = true;
    dspic_heartbeat_thread(input);
    const auto refused =
        logs.with_message("AM2 serial I2C service missing for dsPIC heartbeat; refusing second /dev/i2c-0 owner");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].field("bm1362"), "true");
    // No bus node is open, and the controller below counted no heartbeat.
    EXPECT_EQ(rig.adapter->open_nodes(), 0);
    EXPECT_EQ(rig.dspics[0]->heartbeats(), 0);
}

}  // namespace
}  // namespace brovand::serial_mining

namespace brovand::serial_mining {
namespace {

// Reporting is thinned out: failures 1 and 2 give a warning each, 3 and 25 have messages of their
// own, and those between stay silent.
TEST(SimSerialHeartbeat, PsuHeartbeatFailuresAreReportedAtOneTwoThreeAndTwentyFive) {
    test::SerialRig rig;
    auto apw = std::make_shared<brovand_hal::sim::Apw12Model>(rig.clock);
    apw->set_present(false);  // the supply stopped answering
    rig.bus0->attach(0x10, apw);
    auto psu = std::make_shared<SharedPsu>(brovand_hal::psu::Apw121215a::open_service_at(rig.env, rig.spawn_service(), 0x10));
    brovand_common::sync::CancellationToken token;
    CaptureSubscriber logs;
    {
        RuntimeThreads threads(token);
        // At one beat every 1000 ms, 25 failures in a row make the 25 s named in the last message.
        PsuHeartbeatInput input{rig.env, std::chrono::milliseconds(1000), psu, token};
        ASSERT_TRUE(threads.spawn("s19j-serial-psu-hb", [input] { psu_heartbeat_thread(input); }));
        wait_for([&] {
            return !logs.with_message("PSU heartbeat dead for 25s — voltage likely already cut. Consider shutdown.").empty();
        });
    }
    std::size_t warns = 0;
    for (const auto& e : logs.events()) {
        // Matched by prefix, because the rest of the text follows from the error.
        if (e.message.starts_with("PSU heartbeat fail: ")) ++warns;
    }
    EXPECT_EQ(warns, 2U);
    const auto third = logs.with_message("PSU heartbeat failing 3 consecutive — PSU watchdog will cut in <30s");
    ASSERT_EQ(third.size(), 1U);
    EXPECT_EQ(third[0].field("fails"), "3");
    // Exactly one, even if further beats fail before the thread is stopped.
    EXPECT_EQ(logs.with_message("PSU heartbeat dead for 25s — voltage likely already cut. Consider shutdown.").size(), 1U);
    EXPECT_TRUE(logs.contains("PSU heartbeat thread shutting down"));
}

}  // namespace
}  // namespace brovand::serial_mining
