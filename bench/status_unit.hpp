// A three-chain unit's runtime state and data directory, as the benchmarks
// of GET /api/status serve it.

#pragma once

#include <brovand/modes/default/app_state.hpp>
#include <brovand_api/state.hpp>
#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/sync/broadcast.hpp>
#include <brovand_common/sync/watch.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace status_unit {

// Builds one fixed snapshot by value, so each call returns an equal, independent state. The
// figures are literals that nothing recomputes, so related ones must be changed together: three
// chains at 4650 GH/s give the 13950 of hashrate_ghs, and the accepted count of 4211 appears again
// in the pool's share efficiency.
inline brovand_api::MinerState three_chain_state() {
    brovand_api::MinerState m;
    m.hashrate_ghs = 13950.0;
    m.hashrate_5s_ghs = 14010.5;
    m.accepted = 4211;
    m.rejected = 7;
    m.uptime_s = 86400;
    m.worst_chip_hw_err_rate = 0.0012;
    for (std::uint8_t id : {6, 7, 8}) {
        m.chains.push_back(brovand_api::ChainState{.id = id,
                                                   .status = "Active",
                                                   .frequency_mhz = 650,
                                                   .chips = 63,
                                                   .voltage_mv = 8600,
                                                   .temp_c = 61.5F,
                                                   .temp_source = std::string("board_sensor"),
                                                   .hashrate_ghs = 4650.0,
                                                   .errors = 3});
    }
    m.fans = {.rpm = 4800, .pwm_percent = 45, .per_fan = {{0, 4800, 45}, {1, 4740, 45}}};
    m.pool.url = "stratum+tcp://pool.example.com:3333";
    m.pool.status = "Alive";
    m.pool.worker = "bc1qexampleaddress.rig12";
    m.pool.difficulty = 65536.0;
    m.pool.last_share_s = 1;
    m.pool.failover.configured_pool_count = 2;
    // Copies the URL, so it has to come after pool.url is set.
    m.pool.failover.active_pool_url = m.pool.url;
    m.pool.share_efficiency.emplace().accepted_share_count = 4211;
    return m;
}

// Owns a fresh temporary directory and the app state pointed at it; the directory lives exactly as
// long as the object.
struct Unit {
    Unit() {
        // A writable array, because mkdtemp replaces the X's in place with the unique suffix.
        char tmpl[] = "/tmp/brovand-status-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir / "data");
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before the app state is made.
        std::ofstream(dir / "data" / "brovand.toml")
            << "[pool]\nurl = \"stratum+tcp://pool.example.com:3333\"\nworker = \"bc1qexampleaddress.rig12\"\n\n"
               "[donation]\nenabled = true\npercent = 1.5\n\n[autotuner]\ntarget_mode = \"power\"\n"
               "target_watts = 1300\n";
        auto [tx, rx] = brovand_common::sync::watch::channel(three_chain_state());
        // Held as a member so that the sending half outlives the constructor; the state gets the
        // receiver.
        runtime_tx.emplace(std::move(tx));
        state = brovand::daemon::new_app_state(brovand::daemon::new_app_state_core(
            {}, rx,
            brovand_common::sync::broadcast::channel<brovand_diagnostics::DiagnosticProgress>(
                brovand_api::DIAGNOSTIC_PROGRESS_CAPACITY)
                .first));
        state->root = brovand_common::fs::Root(dir);
        state->clock = std::make_shared<brovand_common::clock::RealClock>();
        state->operating_mode =
            std::make_shared<brovand_api::OperatingModeCell>(brovand_api_types::OperatingMode::Standard);
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = "BM1387";
        state->hardware_info->set(std::move(info));
    }
    ~Unit() {
        // The error_code overload reports a failed removal through ec, which is ignored, so the
        // destructor doesn't throw for it.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A copy would share dir, and the first destructor to run would delete it under the other.
    // Declaring these also leaves Unit without implicit moves.
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    std::filesystem::path dir;
    std::optional<brovand_common::sync::watch::Sender<brovand_api::MinerState>> runtime_tx;
    std::shared_ptr<brovand_api::AppState> state;
};

}  // namespace status_unit
