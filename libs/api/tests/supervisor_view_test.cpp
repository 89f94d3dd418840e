// GET /api/thermal/supervisor: the commissioning states of the snapshot slot
// and the snapshot as published.

#include <brovand_api/routes/status/supervisor.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/temp_root.hpp>
#include <brovand_thermal/supervisor_slot.hpp>

#include "app_state_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using brovand_common::sim::TempRoot;
using brovand_thermal::SupervisorSnapshot;
namespace rest = brovand_api::rest;
namespace bsync = brovand_common::sync;

TEST(SupervisorView, AnswersWithoutASnapshot) {
    TempRoot tmp;
    auto state = brovand_api::test::app_state(tmp.root());
    struct Case {
        const char* name;
        bool slot;
        bool installed;
        bool enabled;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no slot (serial, hybrid paths)", false, false, false,
         R"({"board_states":[],"commissioning_state":"unsupported","configured_enabled":false,"enabled":false,)"
         R"("fan_max_pwm":null,"note":"thermal supervisor runtime channel is not installed on this daemon path",)"
         R"("runtime_present":false,"secs_since_last_step":0,"snapshot_available":false,"uptime_secs":0})"},
        {"slot never installed", true, false, true,
         R"({"board_states":[],"commissioning_state":"unsupported","configured_enabled":false,"enabled":false,)"
         R"("fan_max_pwm":null,"note":"thermal supervisor runtime channel is not installed on this daemon path",)"
         R"("runtime_present":false,"secs_since_last_step":0,"snapshot_available":false,"uptime_secs":0})"},
        {"disabled by configuration", true, true, false,
         R"({"board_states":[],"commissioning_state":"disabled","configured_enabled":false,"enabled":false,)"
         R"("fan_max_pwm":null,"note":"thermal supervisor runtime present but disabled by configuration",)"
         R"("runtime_present":true,"secs_since_last_step":0,"snapshot_available":false,"uptime_secs":0})"},
        {"enabled, before the first tick", true, true, true,
         R"({"board_states":[],"commissioning_state":"pending_tick","configured_enabled":true,"enabled":false,)"
         R"("fan_max_pwm":null,"note":"thermal supervisor configured/enabled but no live tick has produced a )"
         R"(snapshot yet","runtime_present":true,"secs_since_last_step":0,"snapshot_available":false,)"
         R"("uptime_secs":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->supervisor_slot.reset();
        auto [tx, rx] = bsync::watch::channel(std::optional<SupervisorSnapshot>{});
        if (c.slot) state->supervisor_slot = std::make_shared<brovand_thermal::SupervisorSnapshotSlot>();
        if (c.installed) {
            ASSERT_TRUE(state->supervisor_slot->install(rx, c.enabled));
        }
        EXPECT_EQ(rest::thermal_supervisor_view(*state), c.expected);
        EXPECT_FALSE(rest::read_thermal_supervisor_snapshot(*state).has_value());
    }
}

TEST(SupervisorView, ShowsThePublishedSnapshot) {
    TempRoot tmp;
    auto state = brovand_api::test::app_state(tmp.root());
    state->supervisor_slot = std::make_shared<brovand_thermal::SupervisorSnapshotSlot>();
    auto [tx, rx] = bsync::watch::channel(std::optional<SupervisorSnapshot>{});
    ASSERT_TRUE(state->supervisor_slot->install(rx, true));
    // A second install keeps the first receiver.
    auto other = bsync::watch::channel(std::optional<SupervisorSnapshot>{SupervisorSnapshot{}});
    EXPECT_FALSE(state->supervisor_slot->install(other.second, false));

    SupervisorSnapshot s;
    s.enabled = true;
    s.fan_max_pwm = 85;
    s.chip_imbalance_threshold_c = 12.3F;
    s.uptime_secs = 3600;
    s.secs_since_last_step = 2;
    s.board_states = {{.chain_id = 7, .chip_imbalance_c = 4.5F, .chip_imbalance_flagged = false,
                       .recovery_attempts = 1, .dropped_pcb_sensors = 0, .dropped_chip_sensors = 2},
                      {.chain_id = 6, .chip_imbalance_c = std::nullopt, .chip_imbalance_flagged = true}};
    (void)tx.send_replace(s);
    EXPECT_EQ(rest::thermal_supervisor_view(*state),
              R"({"board_states":[{"chain_id":7,"chip_imbalance_c":4.5,"chip_imbalance_flagged":false,)"
              R"("dropped_chip_sensors":2,"dropped_pcb_sensors":0,"recovery_attempts":1},)"
              R"({"chain_id":6,"chip_imbalance_c":null,"chip_imbalance_flagged":true,"dropped_chip_sensors":0,)"
              R"("dropped_pcb_sensors":0,"recovery_attempts":0}],"chip_imbalance_threshold_c":12.3,)"
              R"("commissioning_state":"running","configured_enabled":true,"enabled":true,"fan_max_pwm":85,)"
              R"("hydro_configured":false,"runtime_present":true,"secs_since_last_step":2,)"
              R"("snapshot_available":true,"uptime_secs":3600,"worst_chip_imbalance_c":null})");
    ASSERT_TRUE(rest::read_thermal_supervisor_snapshot(*state).has_value());
    EXPECT_EQ(rest::read_thermal_supervisor_snapshot(*state)->board_states, s.board_states);
}

}  // namespace
