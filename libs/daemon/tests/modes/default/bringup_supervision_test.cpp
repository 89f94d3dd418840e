#include <brovand/modes/default/bringup_supervision.hpp>
#include <brovand/modes/default/context.hpp>

#include <brovand_common/sim/env_override.hpp>

#include "parked_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using brovand::daemon::init_timeout_for;
using brovand::daemon::test::parked_thread;

TEST(DaemonInitTimeout, LimitForEachValue) {
    struct Case {
        std::optional<std::string> value;
        std::chrono::seconds limit;
    };
    const Case cases[] = {
        {std::nullopt, 90s}, {"", 90s},     {"0", 90s},     {"abc", 90s}, {"-5", 90s},  {"1", 10s},
        {"5", 10s},          {"9", 10s},    {"10", 10s},    {" 45 ", 45s}, {"+45", 45s}, {"45s", 90s},
        {"++45", 90s},       {"4.5", 90s},  {"\t120\n", 120s},
        {"18446744073709551615", std::chrono::seconds(std::numeric_limits<std::chrono::seconds::rep>::max())},
        {"18446744073709551616", 90s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(init_timeout_for(c.value), c.limit);
    }
}

TEST(DaemonInitTimeout, ReadFromTheEnvironment) {
    {
        brovand_common::sim::EnvOverride unset = brovand_common::sim::EnvOverride::unset("BROVA_INIT_TIMEOUT_SECS");
        EXPECT_EQ(brovand::daemon::init_timeout(), 90s);
    }
    brovand_common::sim::EnvOverride set("BROVA_INIT_TIMEOUT_SECS", "5");
    EXPECT_EQ(brovand::daemon::init_timeout(), 10s);
}

TEST(DaemonInitTimeout, ErrorTextCarriesTheLimitWithoutABlank) {
    EXPECT_EQ(brovand::daemon::init_timeout_error(10s),
              "hardware bring-up (init) did not complete within 10s — the cold-boot path is wedged "
              "(PIC/AXI-IIC/chip-UART timeout, PSU fault, or no hash boards). Aborting bring-up so the management "
              "plane recovers.");
}

TEST(DaemonBringUpThreads, StopByNameAndAll) {
    brovand::daemon::BringUpThreads threads;
    auto heartbeat = std::make_shared<std::atomic<bool>>(false);
    auto other = std::make_shared<std::atomic<bool>>(false);
    threads.adopt("init-heartbeat", parked_thread(heartbeat));
    threads.adopt("psu", parked_thread(other));
    EXPECT_EQ(threads.names(), (std::vector<std::string>{"init-heartbeat", "psu"}));

    EXPECT_TRUE(threads.stop_and_join("init-heartbeat"));
    EXPECT_TRUE(heartbeat->load());
    EXPECT_FALSE(other->load());
    EXPECT_FALSE(threads.stop_and_join("init-heartbeat"));

    threads.stop_and_join_all();
    EXPECT_TRUE(other->load());
    EXPECT_TRUE(threads.empty());
}

TEST(DaemonBringUpThreads, DroppingTheRegistryStopsItsThreads) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
        brovand::daemon::BringUpThreads threads;
        threads.adopt("init-heartbeat", parked_thread(stopped));
    }
    EXPECT_TRUE(stopped->load());
}

}  // namespace
