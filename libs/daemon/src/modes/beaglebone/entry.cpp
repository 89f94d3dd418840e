#include <brovand/modes/beaglebone/entry.hpp>

#include <brovand/modes/default/watchdog_service.hpp>
#include <brovand/modes/beaglebone/chain_init.hpp>
#include <brovand/modes/beaglebone/dspic.hpp>
#include <brovand/modes/beaglebone/events.hpp>
#include <brovand/modes/beaglebone/gpio.hpp>
#include <brovand/modes/beaglebone/heartbeat.hpp>
#include <brovand/modes/beaglebone/identity.hpp>
#include <brovand/modes/beaglebone/safety_guard.hpp>
#include <brovand/modes/beaglebone/stub_loop.hpp>
#include <brovand/modes/beaglebone/thermal_supervisor.hpp>
#include <brovand/modes/beaglebone/topology.hpp>
#include <brovand/modes/beaglebone/uart_transport.hpp>
#include <brovand/modes/energise_gate.hpp>
#include <brovand/entry/panic_hook.hpp>
#include <brovand/runtime/hardware_info.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/i2c/bus.hpp>
#include <brovand_hal/platform/beaglebone.hpp>
#include <brovand_hal/platform/beaglebone_cold_boot.hpp>
#include <brovand_hal/platform/subtype.hpp>
#include <brovand_hal/psu_apw_uart_tunnel.hpp>
#include <brovand_hal/serial.hpp>
#include <brovand_hal/serial_chain.hpp>

#include "fields.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace brovand::am3_bb_mining {

namespace {
namespace bb = brovand_hal::platform::beaglebone;
namespace bpt = brovand_api::boot_phase_tracker;
using brovand_common::Error;
using brovand_common::Status;
using detail::env_flag_present;

constexpr std::uint32_t BRING_UP_BAUD = 115200;
constexpr std::uint8_t DSPIC_BUS = 0;
const std::vector<std::uint8_t> EEPROM_DENYLIST = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
constexpr std::string_view HEARTBEAT_CANCELLED =
    "am3-bb: dsPIC heartbeat supervisor cancelling mining; safety guard will cut voltage";

template <class E>
Error caused(const E& cause, std::string context) {
    if constexpr (std::same_as<E, Error>) {
        return cause.context(std::move(context));
    } else if constexpr (std::same_as<E, std::string>) {
        return Error(cause).context(std::move(context));
    } else {
        return Error(cause.to_string()).context(std::move(context));
    }
}

// One run's resources, declared so that destruction is the exit path:
// mining transport, dsPIC service handle, heartbeat thread, PSU bus and
// tunnel, then the guard's teardown, then the rest.
class Run {
public:
    explicit Run(Am3BbLaunch launch) : m_l(std::move(launch)), m_env(m_l.hw), m_clock(*m_env.clock) {}

    Status go() {
        auto platform = bb::BeagleBonePlatform::create(m_env);
        if (!platform) return std::unexpected(caused(platform.error(), "BeagleBonePlatform::new() failed"));
        m_platform.emplace(std::move(*platform));
        topology();
        arm_guard();
        Status ran = bring_up();
        if (ran && heartbeat_cancelled()) {
            return brovand_common::fail(std::string(m_heartbeat->supply_lost() ? SUPPLY_LOST_MESSAGE : HEARTBEAT_CANCELLED));
        }
        return ran;
    }

private:
    [[nodiscard]] const bb::BoardTargets& targets() const { return m_platform->board_targets; }
    [[nodiscard]] bool heartbeat_cancelled() const { return m_heartbeat && m_heartbeat->cancelled_mining(); }

    void topology() {
        const auto& t = targets();
        m_chains = resolve_chain_devices(m_env.root, t.uart.chains);
        m_values = bring_up_values(m_l.config);
        m_active_high = board_enable_active_high(t.gpio.board_enable_active);
        m_resets = reset_lines_in_use(t.gpio.asic_rst, m_chains.size());
        events::board_topology_loaded(m_platform->board_target, t, m_chains,
                                      brovand_hal::platform::subtype::to_string(m_platform->voltage_controller));
        events::chip_count_configured(m_values.expected_chips_per_chain, m_l.config.mining.frequency_mhz,
                                      m_values.target_freq_mhz);
        if (m_values.frequency_clamped) {
            events::frequency_clamped(m_l.config.mining.frequency_mhz, m_values.target_freq_mhz);
        }
    }

    // The quiet fan guard, then the safety guard and the panic context.
    void arm_guard() {
        const auto& th = m_l.config.thermal;
        std::shared_ptr<brovand_hal::FanBackend> fan;
        auto opened = bb::BeagleBoneFanBackend::open(m_env, targets().gpio);
        if (!opened) {
            events::fan_guard_pwm_unavailable(opened.error(), m_values.safe_pwm);
        } else {
            fan = *opened;
            fan->set_pwm(m_values.safe_pwm);
            events::quiet_fan_guard_armed(m_values.safe_pwm, fan->fan_rpm(), fan->tach_available(), fan->fan_count());
        }
        m_guard.emplace(Am3BbSafetyGuard::Arming{
            .root = m_env.root,
            .clock = m_env.clock,
            .reset_gpios = m_resets,
            .board_enable_gpio = targets().gpio.board_enable,
            .board_enable_active_high = m_active_high,
            .fan_backend = std::move(fan),
            .fan_min_pwm = th.fan_min_pwm,
            .fan_max_pwm = th.fan_max_pwm,
            .safe_pwm = m_values.safe_pwm,
            .power_cut = m_l.power_cut,
        });
        brovand::main::Am3BbPanicContext panic{m_resets, targets().gpio.board_enable, m_active_high};
        if (m_l.panic_cells != nullptr) {
            static_cast<void>(m_l.panic_cells->set(m_env.root, std::move(panic)));
        } else {
            static_cast<void>(brovand::main::set_panic_context(m_env.root, std::move(panic)));
        }
    }

    Status bring_up() {
        if (m_l.cancel.is_cancelled()) {
            events::shutdown_before_cold_boot();
            return {};
        }
        if (auto t = brovand_hal::serial::select_uart_table_am335x(); !t) {
            return std::unexpected(caused(t.error(), "am3-bb: select AM335x OMAP UART MMIO table (must precede DevmemUart::open)"));
        }
        if (auto p = brovand_hal::serial::declare_uart_platform(brovand_hal::serial::UartPlatform::Am335x); !p) {
            return std::unexpected(caused(p.error(), "am3-bb: select AM335x OMAP UART MMIO table (must precede DevmemUart::open)"));
        }
        if (m_chains.empty()) return brovand_common::fail("am3-bb: board-target declares zero chain UARTs - nothing to mine on");
        if (auto s = power_up(); !s || m_stopped) return s;
        return chains_and_mining();
    }

    // A stop asked for: logged once, and the bring-up ends with the guard
    // cutting what is on.
    bool stop_requested(std::string_view where) {
        if (!m_l.cancel.is_cancelled()) return false;
        BROVAND_WARN(events::TARGET, "am3-bb: stop requested during bring-up — nothing more switched on",
                     brovand_common::log::text("at", where));
        m_stopped = true;
        return true;
    }

    // ---- power-up -----------------------------------------------------------

    Status power_up() {
        if (auto s = fans_turn(); !s) return s;
        if (auto s = cold_boot(); !s || m_stopped) return s;
        if (auto s = run_energize_gate(m_env, m_chains.size()); !s) return s;
        m_steady_mv = steady_rail_mv(m_l.config.mining.voltage_mv);
        // No controller is switched on once a stop was asked for.
        if (stop_requested("before the dsPIC voltage init")) return {};
        if (auto s = dspic(); !s) return s;
        if (stopped_after_dspic_init()) return {};
        if (auto s = thermal_preflight(); !s) return s;
        if (stopped_after_dspic_init()) return {};
        return {};
    }

    // The quiet guard set the fans turning; before the supply comes on they
    // must be seen to, where their tachometers are measured (the loop's
    // stall watch judges the same fans).
    Status fans_turn() {
        const std::shared_ptr<brovand_hal::FanBackend> fan = m_guard->fan_backend();
        if (!fan || fan->fan_rpms().empty()) return {};
        Status proven = brovand::modes::prove_fans_turn(*fan, *m_env.clock, events::TARGET);
        // The mining loop publishes the fans from its first status period on;
        // until then the API shows them as they were seen to turn, not the
        // placeholder's stopped fans.
        if (proven && m_l.status) {
            brovand_api::FanState fans = shown_fans(fan->current_pwm_percent(), fan->fan_rpms());
            m_l.status->send_modify([&fans](brovand_api::MinerState& st) { st.fans = std::move(fans); });
        }
        return proven;
    }

    bool stopped_after_dspic_init() {
        if (!m_l.cancel.is_cancelled()) return false;
        if (!heartbeat_cancelled()) events::shutdown_after_dspic_init();
        m_stopped = true;
        return true;
    }

    Status cold_boot() {
        events::cold_boot_skips_temporary_uarts(m_chains.size());
        std::vector<brovand_hal::serial::DevmemUart> temporary;
        if (env_flag_present("BROVA_AM3_BB_USE_DEVMEM_UART")) {
            events::temporary_devmem_uart_override();
            for (const ChainUartSpec& c : m_chains) {
                auto uart = brovand_hal::serial::DevmemUart::open(m_env, c.device, BRING_UP_BAUD);
                if (!uart) {
                    return std::unexpected(caused(uart.error(), fmt::format("am3-bb: DevmemUart::open({}, {}) failed — is stock "
                                                                            "luxminer/cgminer still running? stop it first",
                                                                            c.device, BRING_UP_BAUD)));
                }
                events::temporary_cold_boot_uart_opened(c.device, BRING_UP_BAUD);
                temporary.push_back(std::move(*uart));
            }
        }
        const auto& i2c = targets().i2c;
        auto bus = brovand_hal::i2c::I2cBus::open(m_env, i2c.psu_bus);
        if (!bus) return std::unexpected(caused(bus.error(), fmt::format("am3-bb: open /dev/i2c-{} (PSU bus) failed", i2c.psu_bus)));
        bus->set_write_denylist(EEPROM_DENYLIST);
        auto exchange = std::make_unique<brovand_hal::psu_apw_uart_tunnel::I2cRelayExchange>(
            std::make_unique<brovand_hal::i2c::I2cBus>(std::move(*bus)), i2c.psu_addr, m_env.clock);
        m_tunnel.emplace(std::move(exchange), i2c.psu_addr);
        events::apw_tunnel_constructed(i2c.psu_bus, i2c.psu_addr);
        if (const auto& o = m_l.config.power.psu_override; o && o->enabled && !o->model.empty()) {
            events::psu_override_informational(o->model, o->voltage_v,
                                               brovand::runtime::hardware_info::psu_efficiency_for_model(o->model));
        }
        events::cold_boot_starting();
        auto plan = brovand_hal::platform::beaglebone_cold_boot::plan_from_board_targets(targets());
        plan.stop_requested = [cancel = m_l.cancel] { return cancel.is_cancelled(); };
        auto booted = brovand_hal::platform::beaglebone_cold_boot::cold_boot(m_env, *m_tunnel, temporary.size(), std::move(plan));
        if (!booted) return std::unexpected(caused(booted.error(), "am3-bb: cold-boot sequence failed"));
        events::cold_boot_returned_ok();
        temporary.clear();
        events::cold_boot_complete();
        if (m_l.cancel.is_cancelled()) {
            events::shutdown_after_cold_boot();
            m_stopped = true;
        }
        return {};
    }

    Status dspic() {
        if (env_flag_present("BROVA_AM3_BB_SKIP_DSPIC_INIT")) {
            events::skip_dspic_init_override();
            return {};
        }
        auto service = brovand_hal::i2c::spawn_i2c_service(m_env, false, EEPROM_DENYLIST);
        if (!service) {
            return std::unexpected(
                caused(service.error(), "am3-bb: spawn I2C service for hashboard dsPIC bus 0 with EEPROM denylist failed"));
        }
        m_dspic.emplace(std::move(*service));
        events::dspic_service_started(DSPIC_BUS, EEPROM_DENYLIST);
        const bool early = env_flag_present("BROVA_AM3_BB_DSPIC_EARLY_ENABLE");
        if (early) {
            events::dspic_early_enable_override(m_steady_mv);
        } else {
            events::luxos_dspic_sequence_active(OpenCoreStage{}.mv, m_steady_mv);
        }
        m_addrs = luxos_trace_dspic_init(*m_dspic, static_cast<std::uint32_t>(m_chains.size()), m_steady_mv, early, m_clock,
                                         [cancel = m_l.cancel] { return cancel.is_cancelled(); });
        // Stopped on the way: the controllers reached so far are the guard's
        // to switch off; nothing more is started.
        if (m_l.cancel.is_cancelled()) {
            if (!m_addrs.empty()) m_guard->attach_dspic(*m_dspic, m_addrs);
            return {};
        }
        if (m_addrs.empty()) {
            return brovand_common::fail(fmt::format("am3-bb: no fw=0x89 hashboard dsPIC controllers initialized on bus {}", DSPIC_BUS));
        }
        events::dspic_controllers_initialized(m_addrs);
        m_guard->attach_dspic(*m_dspic, m_addrs);
        if (auto p = repulse_asic_resets(m_env.root, targets().gpio.asic_rst, m_chains.size(), m_clock); !p) {
            return std::unexpected(caused(p.error(), "am3-bb: post-dsPIC ASIC reset pulse failed"));
        }
        if (env_flag_present("BROVA_AM3_BB_SKIP_DSPIC_HEARTBEAT")) {
            events::skip_dspic_heartbeat_override();
            return {};
        }
        auto heartbeat = start_dspic_heartbeat(*m_dspic, m_addrs, m_l.cancel, m_env.clock);
        if (!heartbeat) return std::unexpected(std::move(heartbeat.error()));
        m_heartbeat.emplace(std::move(*heartbeat));
        events::dspic_heartbeat_started(1000);
        return {};
    }

    Status thermal_preflight() {
        if (env_flag_present("BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR")) {
            events::skip_thermal_preflight_override();
            return {};
        }
        if (!m_dspic) return brovand_common::fail("am3-bb: dsPIC I2C service is unavailable; refusing to mine without thermal supervisor");
        const auto& th = m_l.config.thermal;
        auto supervisor = Am3BbThermalSupervisor::create(*m_dspic, m_addrs, th.hot_temp_c, th.dangerous_temp_c, m_env.clock);
        if (!supervisor) return std::unexpected(std::move(supervisor.error()));
        auto sample = supervisor->sample("pre-chip-init");
        if (!sample) return std::unexpected(std::move(sample.error()));
        return {};
    }

    // ---- chains and mining ----------------------------------------------------

    Status chains_and_mining() {
        const LinkChoice link = choose_link(targets().uart.mining_baud);
        std::vector<std::unique_ptr<Am335xUartTransport>> links;
        for (const ChainUartSpec& c : m_chains) {
            auto opened = open_chain(c);
            if (!opened) return std::unexpected(std::move(opened.error()));
            events::mining_chain_uart_opened(c.index, c.device, BRING_UP_BAUD, (*opened)->backend_name());
            links.push_back(std::move(*opened));
        }
        std::uint32_t total_chips = 0;
        std::size_t proven = 0;
        std::vector<std::uint64_t> initial_rx;
        std::vector<std::uint64_t> fast_rx;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const ChainUartSpec& c = m_chains[i];
            ChainInitParams params;
            params.chain = c.index;
            params.mining_baud = link.mining_baud;
            params.fast_uart = link.fast_uart;
            params.skip_fast_uart = link.skip_fast_uart;
            params.expected_chips_per_chain = m_values.expected_chips_per_chain;
            params.target_freq_mhz = m_values.target_freq_mhz;
            params.run_miscctrl_triple_write = targets().cold_boot.run_miscctrl_triple_write;
            // No chip or PLL write once a stop was asked for.
            params.stop_requested = [cancel = m_l.cancel] { return cancel.is_cancelled(); };
            if (stop_requested("before chip init")) return {};
            auto report = init_chain(*links[i], params, m_clock);
            if (!report && stop_requested("during chip init")) return {};
            if (!report) return std::unexpected(caused(report.error(), fmt::format("am3-bb: BM1362 chip-init failed on chain {}", c.index)));
            events::chip_init_complete(c.index, report->assigned_chips, report->get_address_rx_bytes,
                                       report->fast_get_address_rx_bytes, report->rx_proven());
            total_chips += report->assigned_chips;
            proven += report->rx_proven() ? 1 : 0;
            initial_rx.push_back(report->get_address_rx_bytes);
            fast_rx.push_back(report->fast_get_address_rx_bytes);
        }
        events::enumeration_complete(links.size(), total_chips, proven, initial_rx, fast_rx);
        brovand::daemon::record_boot_milestone(m_l.boot, bpt::BootPhase::ChainsEnumerated, m_l.clock.get());
        brovand::daemon::enter_boot_phase(m_l.boot, brovand_api_types::GenericBootState::Starting, m_l.clock.get());
        const bool stub = env_flag_present("BROVA_AM3_BB_STUB_LOOP");
        if (proven == 0) {
            std::uint64_t initial_total = 0;
            std::uint64_t fast_total = 0;
            for (auto v : initial_rx) initial_total += v;
            for (auto v : fast_rx) fast_total += v;
            if (env_flag_present("BROVA_AM3_BB_ALLOW_NO_RX_MINING")) {
                events::no_rx_mining_override(initial_rx, fast_rx);
            } else if (!stub) {
                return brovand_common::fail(fmt::format(
                    "am3-bb: refusing full mining because no BM1362 chain returned any UART bytes during 115200 or fast-baud "
                    "GetAddress probes (initial_rx_bytes={}, fast_rx_bytes={}). Set {}=1 only for a bench override; remaining "
                    "blocker is pre-work BM1362 UART/RX liveness, not nonce parsing.",
                    initial_total, fast_total, "BROVA_AM3_BB_ALLOW_NO_RX_MINING"));
            }
        }
        if (m_dspic) {
            // No rail is staged once a stop was asked for, nor the mining
            // loop started after a stop that came while staging.
            if (stop_requested("before the rail stages")) return {};
            if (auto s = stage_rails(); !s) return s;
            if (stop_requested("during the rail stages")) return {};
        }
        std::vector<Am335xUartTransport*> raw;
        for (auto& l : links) raw.push_back(l.get());
        drain_residual_rx_before_handoff(raw);
        m_transport.emplace(std::move(links));
        events::mining_transport_ready(m_transport->chain_count(), m_transport->dispatch_interval_us());
        apw_steady_drop();
        const std::shared_ptr<std::atomic<std::uint64_t>> liveness = m_l.liveness;
        if (m_l.scope != nullptr) {
            brovand::daemon::start_hardware_watchdog(*m_l.scope, m_l.clock, m_env, m_l.config.watchdog, m_l.cancel, liveness);
        }
        brovand::daemon::record_boot_milestone(m_l.boot, bpt::BootPhase::FirstWorkDispatch, m_l.clock.get());
        brovand::daemon::enter_boot_phase(m_l.boot, brovand_api_types::GenericBootState::Mining, m_l.clock.get());
        if (stub) {
            events::stub_loop_selected();
            stub_loop(m_transport->reader(), total_chips, m_l.cancel, *liveness, m_clock);
        } else {
            MiningLoopInputs in;
            in.config = m_l.config;
            in.transport = &*m_transport;
            in.total_chips = total_chips;
            in.chain_frequency_mhz = m_values.target_freq_mhz;
            in.chain_voltage_mv = m_steady_mv;
            in.cancel = m_l.cancel;
            in.executor = m_l.executor;
            in.dspic_i2c = m_dspic;
            in.active_dspic_addrs = m_addrs;
            in.fan = m_guard->fan_backend();
            in.fan_min_pwm = m_l.config.thermal.fan_min_pwm;
            in.fan_max_pwm = m_l.config.thermal.fan_max_pwm;
            in.liveness = liveness;
            in.clock = m_env.clock;
            in.pool_clock = m_l.clock;
            in.start_pool = m_l.start_pool;
            in.status = m_l.status;
            in.boot_phases = m_l.boot.phases;
            in.shares = m_l.shares;
            in.alerts = m_l.alerts;
            if (auto mined = run_mining_loop(std::move(in)); !mined) {
                return std::unexpected(std::move(mined.error()).context("am3-bb: mining loop exited with error"));
            }
        }
        if (heartbeat_cancelled()) return {};  // reported by the caller as the supervisor's failure
        events::mining_mode_stopped_cleanly();
        return {};
    }

    brovand_common::Result<std::unique_ptr<Am335xUartTransport>> open_chain(const ChainUartSpec& c) {
        if (env_flag_present("BROVA_AM3_BB_USE_DEVMEM_UART")) {
            events::devmem_chain_uart_override(c.device);
            auto uart = brovand_hal::serial::DevmemUart::open(m_env, c.device, BRING_UP_BAUD);
            if (!uart) {
                return std::unexpected(
                    caused(uart.error(), fmt::format("am3-bb: DevmemUart::open_no_unbind({}, {}) failed", c.device, BRING_UP_BAUD)));
            }
            return std::make_unique<Am335xUartTransport>(std::move(*uart), m_env.clock);
        }
        auto backend = brovand_hal::serial_chain::SerialChainBackend::open(m_env, c.index, c.device, BRING_UP_BAUD);
        if (!backend) {
            return std::unexpected(
                caused(backend.error(), fmt::format("am3-bb: SerialChainBackend::open({}, {}) failed", c.device, BRING_UP_BAUD)));
        }
        if (auto v = (*backend)->set_vtime_zero(); !v) {
            return std::unexpected(caused(v.error(), fmt::format("am3-bb: set VTIME=0 on kernel UART {} failed", c.device)));
        }
        return std::make_unique<Am335xUartTransport>(std::move(*backend), m_env.clock);
    }

    Status stage_rails() {
        const OpenCoreStage open = open_core_stage();
        events::open_core_stage_starting(m_addrs, open.mv, open.hold_ms, m_steady_mv);
        const auto stop = [cancel = m_l.cancel] { return cancel.is_cancelled(); };
        if (auto s = stage_dspic_rails(*m_dspic, m_addrs, open.mv, true, "open-core-voltage", m_clock, stop); !s) {
            return std::unexpected(std::move(s.error()).context("am3-bb: dsPIC open-core rail stage failed"));
        }
        // The rails are on at open-core: a stop cuts the hold short (looked
        // at every 500 ms) for the teardown.
        for (std::uint64_t left = open.hold_ms; left > 0 && !stop();) {
            const std::uint64_t piece = std::min<std::uint64_t>(left, 500);
            m_clock.sleep(std::chrono::milliseconds(piece));
            left -= piece;
        }
        if (stop()) return {};
        if (auto s = stage_dspic_rails(*m_dspic, m_addrs, m_steady_mv, false, "steady-voltage", m_clock, stop); !s) {
            return std::unexpected(std::move(s.error()).context("am3-bb: dsPIC steady rail stage failed"));
        }
        if (stop()) return {};
        events::rail_sequence_complete(m_steady_mv);
        return {};
    }

    void apw_steady_drop() {
        const std::uint16_t target = targets().cold_boot.apw12_rail_steady_mv;
        if (auto set = m_tunnel->set_voltage_mv(target); !set) {
            events::apw_steady_drop_failed(target, set.error());
            return;
        }
        if (auto back = m_tunnel->read_voltage_mv(); !back) {
            events::apw_steady_drop_readback_failed(target, back.error());
        }
    }

    Am3BbLaunch m_l;
    brovand_hal::HwEnv m_env;
    brovand_hal::HwClock& m_clock;
    BringUpValues m_values;
    bool m_active_high = true;
    bool m_stopped = false;
    std::uint16_t m_steady_mv = 0;
    std::vector<std::uint32_t> m_resets;
    std::vector<std::uint8_t> m_addrs;
    // Destroyed last to first: this order is the exit path.
    std::vector<ChainUartSpec> m_chains;
    std::optional<bb::BeagleBonePlatform> m_platform;
    std::optional<Am3BbSafetyGuard> m_guard;
    std::optional<brovand_hal::psu_apw_uart_tunnel::ApwUartTunnel> m_tunnel;
    std::optional<DspicHeartbeatGuard> m_heartbeat;
    std::optional<brovand_hal::i2c::I2cServiceHandle> m_dspic;
    std::optional<Am3BbMiningTransport> m_transport;
};

}  // namespace

Status run(Am3BbLaunch launch) {
    if (!launch.liveness) launch.liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::shared_ptr<std::atomic<std::uint64_t>> liveness = launch.liveness;
    Status ended;
    {
        Run r(std::move(launch));
        ended = r.go();
    }
    // The loop is over and the guard's teardown done: the kicker keeps the
    // SoC up while main stays management-only, where a frozen count would
    // have the watchdog reboot the unit into a fresh bring-up after a stop
    // that allows no automatic restart. A hang of the teardown still goes
    // unkicked.
    liveness->store(0, std::memory_order_release);
    return ended;
}

}  // namespace brovand::am3_bb_mining
