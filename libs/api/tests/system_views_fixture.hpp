#pragma once
// A state for the system view handlers: a runtime state, identity and live
// power set per test, files under the temporary root, `ip` answered by a
// fake command runner.

#include <brovand_api/history.hpp>
#include <brovand_api/http/types.hpp>
#include <brovand_api/routes/system/system_views.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>

#include "session_fixture.hpp"

#include <memory>
#include <string>

namespace brovand_api::test {

class SystemViewsFixture : public SessionFixture {
protected:
    SystemViewsFixture() : runner(std::make_shared<brovand_common::sim::FakeCommandRunner>()) {
        state->runner = runner;
    }

    void set_miner(MinerState miner) { state->runtime_rx = brovand_common::sync::watch::channel(std::move(miner)).second; }
    void set_hardware(brovand_api_types::hardware_info::HardwareInfo info) { state->hardware_info->set(std::move(info)); }
    void set_live_power(LivePowerState live) { state->live_power = brovand_common::sync::watch::channel(std::move(live)).second; }
    void set_history(const std::vector<history::HistorySample>& samples) {
        state->history_rows = std::make_shared<history::HistoryRows>();
        state->history_rows->rows = history::samples_to_json(samples);
    }

    nlohmann::json get(const HandlerFn& handler, std::string path) {
        const http::Response r = call(handler, route_request(http::Method::Get, std::move(path)));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.content_type(), "application/json");
        return body_of(r);
    }

    static ChainState chain(std::uint8_t id, std::uint8_t chips, std::uint16_t freq, std::optional<float> temp = {}) {
        ChainState c;
        c.id = id;
        c.chips = chips;
        c.frequency_mhz = freq;
        c.temp_c = temp;
        return c;
    }

    // A measured 1200 W wall reading from the power supply.
    static LivePowerState psu_reading() {
        LivePowerState live;
        live.watts = 1200.9;
        live.board_watts = 1100.0;
        live.source = "apw";
        return live;
    }

    std::shared_ptr<brovand_common::sim::FakeCommandRunner> runner;
};

}  // namespace brovand_api::test
