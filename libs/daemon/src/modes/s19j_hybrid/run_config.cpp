// What the hybrid run takes from its configuration before any phase: the
// lab proof-run gates, the chain plan, the route to the dsPIC and chain UART,
// and the full arming of the run-scope guard.
#include "frame.hpp"

#include <brovand/config/validate.hpp>
#include <brovand/modes/default/miner_profile.hpp>
#include <brovand/modes/s19j_hybrid/bringup_events.hpp>
#include <brovand/modes/s19j_hybrid/switches.hpp>
#include <brovand_common/ascii_case.hpp>
#include <brovand_common/env.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brovand::s19j_hybrid_mining::detail {

namespace {

namespace blog = brovand_common::log;

using brovand_common::ascii_case::to_lower;

std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::optional<std::uint8_t> slot_of(std::string_view device) {
    if (device == "/dev/ttyS1") return 0;
    if (device == "/dev/ttyS2") return 1;
    if (device == "/dev/ttyS3") return 2;
    if (device == "/dev/ttyS4") return 3;
    return std::nullopt;
}

}  // namespace

Status proof_run_gates(const RunFrame& frame) {
    const auto& config = frame.config();
    const auto& root = frame.env().root;
    if (!matches_xil25_kovu_fingerprint(root)) {
        return brovand_common::fail(
            "Wave56 .25 override requested but runtime package fingerprint did not match "
            "zynq-bm3-am2/am2-s19j-or-xil-25/Kovu");
    }
    if (env_flag("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW") == env_flag("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH")) {
        return brovand_common::fail(
            "Wave56 .25 override requires exactly one PWR_CONTROL polarity marker: BROVA_AM2_PWR_CONTROL_ACTIVE_LOW=1 "
            "or BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH=1");
    }
    const auto& spec = config.psu.pwr_control_gpio;
    bool gpio_ok = false;
    if (spec) {
        const std::string t = to_lower(trimmed(*spec));
        gpio_ok = (t == "gpio:907" || t == "907") && parse_pwr_control_gpio(std::string_view(*spec)) == 907u;
    }
    if (!gpio_ok) {
        return brovand_common::fail(
            "Wave56 .25 override requires [psu].pwr_control_gpio = \"gpio:907\" (numeric form, not the PWR_CONTROL "
            "label)");
    }
    if (config.donation.enabled) {
        return brovand_common::fail(
            "Wave56 .25 proof run requires [donation].enabled = false so accepted shares are unambiguous");
    }
    if (config.pool.worker.empty() || to_lower(config.pool.worker).find("xil25") == std::string::npos) {
        return brovand_common::fail("Wave56 .25 proof run requires [pool].worker to include xil25 for attribution");
    }
    if (config.pool.failover1 || config.pool.failover2 || to_lower(config.pool.routing_mode) == "weighted_split" ||
        config.pool.split_bps || config.pool.smart_failover_enabled) {
        return brovand_common::fail(
            "Wave56 .25 proof run forbids failover/split/smart routing so shares cannot land on another worker");
    }
    const auto& over = config.power.psu_override;
    if (!over || !over->enabled) {
        return brovand_common::fail(
            "Wave56 .25 proof run requires [power.psu_override].enabled = true (Kovu dumb-PSU / ZERO_PSU_BYTES "
            "posture); disabled routes to the smart-APW gpio-bitbang path");
    }
    if (to_lower(over->model) != "apw3") {
        return brovand_common::fail(fmt::format(
            "Wave56 .25 proof run requires [power.psu_override].model = \"APW3\" (declared Kovu rail), got {}",
            over->model));
    }
    if (!(std::fabs(over->voltage_v - 12.8) <= 0.05)) {
        return brovand_common::fail(
            fmt::format("Wave56 .25 proof run requires [power.psu_override].voltage_v = 12.8 (APW3 Kovu rail), got {}",
                        brovand_common::text::display_f64(over->voltage_v)));
    }
    if (trimmed(config.pool.url).empty()) {
        return brovand_common::fail(
            "Wave56 .25 proof run requires a real [pool].url (a standalone proof needs a live pool to attribute "
            "accepted shares)");
    }
    const auto devices = brovand::config::serial_device_list(config.mining);
    if (devices.empty() || devices.front() != "/dev/ttyS1") {
        return brovand_common::fail(
            "Wave56 .25 proof run requires [mining].serial_device = /dev/ttyS1 (the only chain that has enumerated "
            "on .25)");
    }
    return Status{};
}

Result<std::vector<PlannedChainContext>> build_chain_plan(const std::vector<std::string>& devices) {
    if (devices.empty()) {
        return std::unexpected(
            Error("AM2 chain plan: serial_devices list is empty — at least one chain UART must be declared"));
    }
    std::vector<PlannedChainContext> plan;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string& entry = devices[i];
        if (std::find(devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(i), entry) !=
            devices.begin() + static_cast<std::ptrdiff_t>(i)) {
            return std::unexpected(
                Error(fmt::format("AM2 chain plan: duplicate serial_device '{}' (chain_id={})", entry, i)));
        }
        const auto slot = slot_of(entry);
        if (!slot) {
            return std::unexpected(Error(fmt::format(
                "AM2 chain plan: '{}' is not a recognized PL UART path (expected /dev/ttyS1..ttyS4 for slots 0..=3)",
                entry)));
        }
        if (i > 255) {
            return std::unexpected(
                Error(fmt::format("AM2 chain plan: chain_id {} exceeds u8 range (would-overflow plan size)", i)));
        }
        plan.push_back(PlannedChainContext{entry, *slot, static_cast<std::uint8_t>(0x20 + *slot),
                                           static_cast<std::uint8_t>(i)});
    }
    return plan;
}

Status apply_chain_plan(RunFrame& frame) {
    const auto devices = brovand::config::serial_device_list(frame.config().mining);
    auto plan = build_chain_plan(devices);
    if (!plan) return std::unexpected(std::move(plan.error()));
    for (const auto& c : *plan) {
        BROVAND_INFO(TARGET, "AM2 immutable planned chain context", blog::field("planned_chain_id", c.planned_chain_id),
                     blog::text("planned_serial_device", c.planned_serial_device),
                     blog::field("planned_am2_slot", c.planned_am2_slot),
                     blog::text("planned_dspic_addr", fmt::format("0x{:02X}", c.planned_dspic_addr)),
                     blog::field("selected_for_phase1_execution", c.planned_chain_id == 0));
    }
    frame.plan = std::move(*plan);
    frame.selected_serial_device = frame.plan.front().planned_serial_device;
    if (frame.plan.size() >= 2) {
        std::string joined;
        for (const auto& d : devices) joined += (joined.empty() ? "" : ",") + d;
        const auto& first = frame.plan.front();
        bringup_events::mining_serial_devices_parsed_into_immutable_am2_chain_plan(
            joined, frame.selected_serial_device, std::to_string(frame.plan.size()), first.planned_chain_id,
            first.planned_am2_slot, first.planned_dspic_addr);
    }
    return Status{};
}

Status select_route(RunFrame& frame) {
    auto addr = dspic_address_for_uart(frame.selected_serial_device);
    if (!addr) return std::unexpected(std::move(addr.error()));
    frame.selected_pic_addr = *addr;
    if (!frame.passthrough) {
        const std::uint8_t slot = static_cast<std::uint8_t>(*addr - 0x20);
        if (slot >= 3 || (frame.active_mask & (1u << slot)) == 0) {
            const auto active = active_chain_pic_addresses(frame.active_mask);
            return brovand_common::fail(fmt::format(
                "Configured AM2 dsPIC chain 0x{:02X} for {} is inactive; active mask=0b{:03b} active_addrs={}", *addr,
                frame.selected_serial_device, frame.active_mask, brovand_common::text::debug_hex_bytes_0x(active)));
        }
    }
    const std::optional<std::string> override_uart = brovand_common::env::var("BROVA_AM2_CHAIN_UART_OVERRIDE");
    frame.chain_uart_device =
        (override_uart && !override_uart->empty()) ? *override_uart : frame.selected_serial_device;
    frame.effective_chain_dspic_addr.reset();
    if (auto eff = dspic_address_for_uart(frame.chain_uart_device)) frame.effective_chain_dspic_addr = *eff;
    const bool decoupled = frame.chain_uart_device != frame.selected_serial_device;
    if (decoupled) {
        bringup_events::wave_55l_chain_uart_decoupled_selected_pic_addr_via(
            frame.selected_pic_addr, frame.selected_serial_device, frame.chain_uart_device,
            frame.effective_chain_dspic_addr);
    }
    bringup_events::am2_route_selection_selected_pic_context_vs_effective_chain(
        frame.selected_pic_addr, frame.selected_serial_device, frame.chain_uart_device,
        frame.effective_chain_dspic_addr, decoupled, std::to_string(frame.plan.size()));
    return Status{};
}

void arm_guard_full(RunFrame& frame) {
    if (!frame.guard.is_armed() || !frame.i2c) return;
    const std::vector<std::uint8_t> all = {0x20, 0x21, 0x22};
    frame.guard.set_pic_service(*frame.i2c, all, frame.selected_pic_addr, std::nullopt);
    const auto active = active_chain_pic_addresses(frame.active_mask);
    bringup_events::ce_012_run_scope_hard_stop_guard_armed_de(all, active, frame.selected_pic_addr,
                                                              frame.effective_chain_dspic_addr);
}

std::vector<std::uint8_t> active_with_selected(std::uint8_t mask, std::uint8_t selected) {
    std::vector<std::uint8_t> addrs = active_chain_pic_addresses(mask);
    addrs.push_back(selected);
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    return addrs;
}

}  // namespace brovand::s19j_hybrid_mining::detail
