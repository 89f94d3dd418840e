#include <brovand/modes/serial/bringup.hpp>

#include <brovand/modes/serial/bm1362_chain.hpp>
#include <brovand/modes/serial/bm1366_chain.hpp>
#include <brovand/modes/serial/bm1368_chain.hpp>
#include <brovand/modes/serial/bm1370_chain.hpp>
#include <brovand/modes/serial/bm1398_chain.hpp>
#include <brovand/modes/serial/events.hpp>
#include <brovand/modes/serial/passthrough_gate.hpp>
#include <brovand/modes/serial/power.hpp>
#include <brovand/modes/serial/probes.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/i2c/service.hpp>

#include <fmt/format.h>

namespace brovand::serial_mining {

namespace {
namespace blog = brovand_common::log;

// The family's chain initialisation after its power stage. The run's stop
// ends it within a frame or a slice of a settle.
brovand_common::Result<ChainLink> init_chain(SerialRunState& state, ChainLink live) {
    const SerialSelection& s = state.selection;
    const auto& cfg = state.config.mining;
    const brovand_hal::StopCheck stop = [token = state.token] { return token.is_cancelled(); };
    // A warm re-init leaves the chips at the rate they run.
    if (!(s.is_bm1368 && live)) state.frequency_mhz = applied_frequency_mhz(s, cfg.frequency_mhz);
    if (s.is_bm1368) {
        if (live) {
            if (auto warm = warm_init_bm1368_chain(state.env, *live, s.chip_count, stop); !warm) {
                return std::unexpected(std::move(warm.error()));
            }
            return live;
        }
        events::bm1368_full_init(s.chip_count);
        return init_bm1368_chain(state.env, state.device, s.chip_count, cfg.frequency_mhz, stop);
    }
    if (s.is_bm1398) return bm1398_port_search(state.env, state.device, s.chip_count, cfg.frequency_mhz, stop);
    if (s.is_bm1370) {
        events::bm1370_full_init(s.chip_count);
        // The live handle stays open during the cold init and closes after it.
        auto chain = init_bm1370_chain(state.env, state.device, s.chip_count, cfg.frequency_mhz, stop);
        live.reset();
        return chain;
    }
    if (s.is_bm1366) return bm1366_port_search(state.env, state.device, s.chip_count, cfg.frequency_mhz, stop);
    events::bm1362_full_init(s.chip_count);
    return init_bm1362_chain(state.env, state.device, s.chip_count, cfg.frequency_mhz, stop);
}

}  // namespace

std::uint16_t applied_frequency_mhz(const SerialSelection& s, std::uint16_t configured_mhz) {
    if (s.is_bm1368) return bm1368_pll_for_mhz(bm1368_target_mhz(configured_mhz)).actual_mhz;
    if (s.is_bm1398) return bm1398_pll0_for_mhz(configured_mhz).mhz;
    if (s.is_bm1370) return bm1370_pll_for_mhz(configured_mhz).actual_mhz;
    if (s.is_bm1366) return bm1366_pll_for_mhz(configured_mhz).actual_mhz;
    return bm1362_applied_pll(configured_mhz).mhz;
}

brovand_common::Status bring_up(SerialRunState& state) {
    auto selected = select(state.env, state.config);
    if (!selected) return std::unexpected(std::move(selected.error()));
    state.selection = *selected;
    SerialSelection& s = state.selection;
    state.device = serial_device(state.config);
    const bool passthrough = state.config.mining.passthrough;

    if ((s.is_bm1398 || s.is_bm1366 || s.is_bm1362) && !s.nopic && !passthrough) {
        auto service = brovand_hal::i2c::spawn_i2c_service(state.env, false,
                                                           {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57});
        if (!service) {
            return std::unexpected(
                brovand_common::Error(service.error().to_string()).context("Failed to spawn AM2 serial /dev/i2c-0 service"));
        }
        state.i2c.emplace(std::move(*service));
    }
    if (s.is_bm1362 && !s.nopic) {
        if (passthrough) {
            BROVAND_INFO(TARGET, "BM1362 passthrough selected; skipping AM2 PIC address resolution",
                         blog::text("serial_device", state.device));
        } else {
            s.pic_addr = pic_addr_for_serial_device(state.device);
            if (!s.pic_addr) return std::unexpected(unmapped_pic_slot_error(state.device));
            events::bm1362_pic_address_selected(state.device, *s.pic_addr);
        }
    }
    log_banner(s);

    // The fans at the cap, the loop's thermal path and, where the tachometers
    // are measured before any power, the proof that they turn.
    const auto fans_on = [&state, &s, passthrough]() -> brovand_common::Status {
        const bool am2 = thermal_path(s, passthrough) == ThermalPath::Am2;
        const FanOpener& opener = state.open_fans || !am2 ? state.open_fans : state.open_am2_fans;
        auto fans = start_fans(state.config, s, state.env, opener);
        if (!fans) return std::unexpected(std::move(fans.error()));
        state.fans = std::move(*fans);
        return {};
    };
    if (passthrough) {
        // The chain hashes on power another firmware left on, and that
        // firmware no longer drives it: a NoPic board's fans and thermal
        // guard are this run's from the first work on.
        if (auto on = fans_on(); !on) return on;
        auto chain = open_passthrough_chain(state.env, s, state.device);
        if (!chain) return std::unexpected(std::move(chain.error()));
        state.chain = std::move(*chain);
        state.chain_ready = true;
        return {};
    }
    if (auto gate = run_energize_gate(state.env); !gate) return gate;

    // A stop asked for on the way: nothing more is switched on or written;
    // the run tears down what is already on.
    const auto stopping = [&state] { return state.token.is_cancelled(); };
    if (stopping()) return {};
    // Air before power: the fans run at the cap, and are seen to, before the
    // supply or any controller's rail is switched on.
    if (auto on = fans_on(); !on) return on;
    if (stopping()) return {};
    ChainLink live;
    if (s.is_bm1368 || s.is_bm1370) {
        if (auto on = nopic_psu_enable(state); !on) return on;
        if (stopping()) return {};
        auto probed = nopic_liveness_probe(state);
        if (!probed) return std::unexpected(std::move(probed.error()));
        live = std::move(*probed);
    } else if (s.is_bm1366 || s.is_bm1398) {
        if (auto on = dspic_voltage_init(state); !on) return on;
    } else if (s.nopic) {
        events::bm1362_nopic_power_skipped();
    } else {
        if (auto on = bm1362_direct_power(state); !on) return on;
    }

    if (stopping()) return {};
    auto chain = init_chain(state, std::move(live));
    // An init the stop cut short is the stop, not a failed bring-up.
    if (!chain && stopping()) return {};
    if (!chain) return std::unexpected(std::move(chain.error()));
    state.chain = std::move(*chain);
    state.chain->set_response_len(s.response_len);
    state.chain_ready = true;
    if (stopping()) return {};
    return start_phase3(state);
}

}  // namespace brovand::serial_mining
