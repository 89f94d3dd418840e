#include <brovand/modes/beaglebone/entry.hpp>

#include <brovand/daemon/watchdog_service.hpp>
#include <brovand/modes/beaglebone/chain_init.hpp>
#include <brovand/modes/beaglebone/dspic.hpp>
#include <brovand/modes/beaglebone/gpio.hpp>
#include <brovand/modes/beaglebone/heartbeat.hpp>
#include <brovand/modes/beaglebone/identity.hpp>
#include <brovand/modes/beaglebone/safety_guard.hpp>
#include <brovand/modes/beaglebone/stub_loop.hpp>
#include <brovand/modes/beaglebone/thermal_supervisor.hpp>
#include <brovand/modes/beaglebone/topology.hpp>
#include <brovand/modes/beaglebone/uart_transport.hpp>
#include <brovand/panic_hook.hpp>
#include <brovand/runtime/hardware_info.hpp>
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
namespace blog = brovand_common::log;
namespace bb = brovand_hal::platform::beaglebone;
using brovand_common::Error;
using brovand_common::Status;
using detail::env_flag_present;
using detail::TARGET;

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
        if (ran && heartbeat_cancelled()) return brovand_common::fail(std::string(HEARTBEAT_CANCELLED));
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
        BROVAND_INFO(TARGET, "am3-bb: loaded board topology", blog::text("board_target", m_platform->board_target),
                     blog::field("chain_count", t.uart.chains.size()), blog::display("chains", debug_text(m_chains)),
                     blog::field("board_enable_gpio", t.gpio.board_enable),
                     blog::display("asic_reset_gpios", detail::number_list(std::span(t.gpio.asic_rst))),
                     blog::display("plug_detect_gpios", detail::number_list(std::span(t.gpio.plug_detect))),
                     blog::field("eeprom_bus", t.i2c.eeprom_bus), blog::field("psu_bus", t.i2c.psu_bus),
                     detail::hex8_field("psu_addr", t.i2c.psu_addr), blog::field("mining_baud", t.uart.mining_baud),
                     blog::text("voltage_controller", brovand_hal::platform::subtype::to_string(m_platform->voltage_controller)));
        BROVAND_INFO(TARGET, "am3-bb: configured per-chain chip count",
                     blog::field("expected_chips_per_chain", m_values.expected_chips_per_chain),
                     blog::field("configured_freq_mhz", m_l.config.mining.frequency_mhz),
                     blog::field("target_freq_mhz", m_values.target_freq_mhz));
        if (m_values.frequency_clamped) {
            BROVAND_WARN(TARGET, "am3-bb: BM1362 PLL table only covers 400..=597 MHz; clamping configured frequency",
                         blog::field("configured_freq_mhz", m_l.config.mining.frequency_mhz),
                         blog::field("clamped_freq_mhz", m_values.target_freq_mhz));
        }
    }

    // The quiet fan guard, then the safety guard and the panic context.
    void arm_guard() {
        const auto& th = m_l.config.thermal;
        std::shared_ptr<brovand_hal::FanBackend> fan;
        auto opened = bb::BeagleBoneFanBackend::open(m_env, targets().gpio);
        if (!opened) {
            BROVAND_WARN(TARGET, "am3-bb: fan guard could not open BeagleBone PWM; ASIC voltage/reset guard remains armed",
                         detail::error_field(opened.error()), blog::field("safe_pwm", m_values.safe_pwm));
        } else {
            fan = *opened;
            fan->set_pwm(m_values.safe_pwm);
            BROVAND_INFO(TARGET, "am3-bb: quiet fan guard armed", blog::field("safe_pwm", m_values.safe_pwm),
                         blog::field("rpm", fan->fan_rpm()), blog::field("tach_available", fan->tach_available()),
                         blog::field("fan_count", fan->fan_count()));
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
            BROVAND_INFO(TARGET, "am3-bb: shutdown requested before cold-boot — exiting cleanly");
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

    // ---- power-up -----------------------------------------------------------

    Status power_up() {
        if (auto s = cold_boot(); !s || m_stopped) return s;
        if (auto s = run_energize_gate(m_env, m_chains.size()); !s) return s;
        m_steady_mv = steady_rail_mv(m_l.config.mining.voltage_mv);
        if (auto s = dspic(); !s) return s;
        if (auto s = thermal_preflight(); !s) return s;
        if (m_l.cancel.is_cancelled()) {
            if (heartbeat_cancelled()) return brovand_common::fail(std::string(HEARTBEAT_CANCELLED));
            BROVAND_INFO(TARGET, "am3-bb: shutdown requested after dsPIC init — exiting cleanly");
            m_stopped = true;
        }
        return {};
    }

    Status cold_boot() {
        BROVAND_INFO(TARGET,
                     "am3-bb: S19J_IO_BOARD_V2_0 cold-boot does not touch chain UARTs; skipping temporary DevmemUart opens",
                     blog::field("chains", m_chains.size()));
        std::vector<brovand_hal::serial::DevmemUart> temporary;
        if (env_flag_present("BROVA_AM3_BB_USE_DEVMEM_UART")) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active - opening temporary DevmemUart handles for cold-boot shape check",
                         blog::text("env", "BROVA_AM3_BB_USE_DEVMEM_UART"));
            for (const ChainUartSpec& c : m_chains) {
                auto uart = brovand_hal::serial::DevmemUart::open(m_env, c.device, BRING_UP_BAUD);
                if (!uart) {
                    return std::unexpected(caused(uart.error(), fmt::format("am3-bb: DevmemUart::open({}, {}) failed — is stock "
                                                                            "luxminer/cgminer still running? stop it first",
                                                                            c.device, BRING_UP_BAUD)));
                }
                BROVAND_INFO(TARGET, "am3-bb: temporary cold-boot UART opened", blog::text("device", c.device),
                             blog::field("baud", BRING_UP_BAUD));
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
        BROVAND_INFO(TARGET, "am3-bb: APW UART-tunnel PSU controller constructed", blog::field("psu_bus", i2c.psu_bus),
                     detail::hex8_field("psu_addr", i2c.psu_addr));
        if (const auto& o = m_l.config.power.psu_override; o && o->enabled && !o->model.empty()) {
            BROVAND_INFO(TARGET,
                         "am3-bb: PSU OVERRIDE honored as INFORMATIONAL — board-enable is gpio59 + APW writes are non-fatal "
                         "stubs, so there is no blocking smart-PSU probe to bypass; declared model + efficiency recorded for "
                         "telemetry",
                         blog::text("model", o->model), blog::display("rail_v", o->voltage_v),
                         blog::debug("efficiency", brovand::runtime::hardware_info::psu_efficiency_for_model(o->model)));
        }
        BROVAND_INFO(TARGET, "am3-bb: starting cold-boot sequence (ColdBootOptsV2 from board-target)");
        auto booted = brovand_hal::platform::beaglebone_cold_boot::cold_boot(
            m_env, *m_tunnel, temporary.size(), brovand_hal::platform::beaglebone_cold_boot::plan_from_board_targets(targets()));
        if (!booted) return std::unexpected(caused(booted.error(), "am3-bb: cold-boot sequence failed"));
        BROVAND_INFO(TARGET, "am3-bb: cold-boot sequence returned OK");
        temporary.clear();
        BROVAND_INFO(TARGET, "am3-bb: cold-boot complete with no temporary DevmemUart ownership");
        if (m_l.cancel.is_cancelled()) {
            BROVAND_INFO(TARGET, "am3-bb: shutdown requested after cold-boot - safety guard will leave rails disabled");
            m_stopped = true;
        }
        return {};
    }

    Status dspic() {
        if (env_flag_present("BROVA_AM3_BB_SKIP_DSPIC_INIT")) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active — skipping hashboard dsPIC init/heartbeat",
                         blog::text("env", "BROVA_AM3_BB_SKIP_DSPIC_INIT"));
            return {};
        }
        auto service = brovand_hal::i2c::spawn_i2c_service(m_env, false, EEPROM_DENYLIST);
        if (!service) {
            return std::unexpected(
                caused(service.error(), "am3-bb: spawn I2C service for hashboard dsPIC bus 0 with EEPROM denylist failed"));
        }
        m_dspic.emplace(std::move(*service));
        BROVAND_INFO(TARGET, "am3-bb: hashboard dsPIC I2C service started", blog::field("bus", DSPIC_BUS),
                     detail::bytes_field("denylist", EEPROM_DENYLIST));
        const bool early = env_flag_present("BROVA_AM3_BB_DSPIC_EARLY_ENABLE");
        if (early) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active - enabling dsPIC rail before BM1362 enumeration",
                         blog::text("env", "BROVA_AM3_BB_DSPIC_EARLY_ENABLE"), blog::field("target_voltage_mv", m_steady_mv));
        } else {
            BROVAND_INFO(TARGET, "am3-bb: LuxOS-style dsPIC sequence active - controller init now, rail enable after BM1362 chip init",
                         blog::field("open_core_mv", OpenCoreStage{}.mv), blog::field("steady_mv", m_steady_mv));
        }
        m_addrs = luxos_trace_dspic_init(*m_dspic, static_cast<std::uint32_t>(m_chains.size()), m_steady_mv, early, m_clock);
        if (m_addrs.empty()) {
            return brovand_common::fail(fmt::format("am3-bb: no fw=0x89 hashboard dsPIC controllers initialized on bus {}", DSPIC_BUS));
        }
        BROVAND_INFO(TARGET, "am3-bb: hashboard dsPIC controllers initialized", detail::bytes_field("active_dspic_addrs", m_addrs));
        m_guard->attach_dspic(*m_dspic, m_addrs);
        if (auto p = repulse_asic_resets(m_env.root, targets().gpio.asic_rst, m_chains.size(), m_clock); !p) {
            return std::unexpected(caused(p.error(), "am3-bb: post-dsPIC ASIC reset pulse failed"));
        }
        if (env_flag_present("BROVA_AM3_BB_SKIP_DSPIC_HEARTBEAT")) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active — dsPIC runtime heartbeat thread disabled",
                         blog::text("env", "BROVA_AM3_BB_SKIP_DSPIC_HEARTBEAT"));
            return {};
        }
        auto heartbeat = start_dspic_heartbeat(*m_dspic, m_addrs, m_l.cancel, m_env.clock);
        if (!heartbeat) return std::unexpected(std::move(heartbeat.error()));
        m_heartbeat.emplace(std::move(*heartbeat));
        BROVAND_INFO(TARGET, "am3-bb: dsPIC runtime heartbeat thread started", blog::field("interval_ms", 1000));
        return {};
    }

    Status thermal_preflight() {
        if (env_flag_present("BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR")) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active - thermal preflight/supervisor disabled",
                         blog::text("env", "BROVA_AM3_BB_SKIP_THERMAL_SUPERVISOR"));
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
            BROVAND_INFO(TARGET, "am3-bb: mining chain UART opened", blog::field("chain", c.index), blog::text("device", c.device),
                         blog::field("baud", BRING_UP_BAUD), blog::text("backend", (*opened)->backend_name()));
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
            auto report = init_chain(*links[i], params, m_clock);
            if (!report) return std::unexpected(caused(report.error(), fmt::format("am3-bb: BM1362 chip-init failed on chain {}", c.index)));
            BROVAND_INFO(TARGET, "am3-bb: BM1362 chip-init complete", blog::field("chain", c.index),
                         blog::field("chips", report->assigned_chips),
                         blog::field("initial_get_address_rx_bytes", report->get_address_rx_bytes),
                         blog::field("fast_get_address_rx_bytes", report->fast_get_address_rx_bytes),
                         blog::field("rx_proven", report->rx_proven()));
            total_chips += report->assigned_chips;
            proven += report->rx_proven() ? 1 : 0;
            initial_rx.push_back(report->get_address_rx_bytes);
            fast_rx.push_back(report->fast_get_address_rx_bytes);
        }
        BROVAND_INFO(TARGET, "am3-bb: BM1362 enumeration complete across all chains", blog::field("chains", links.size()),
                     blog::field("total_chips", total_chips), blog::field("rx_proven_chains", proven),
                     blog::display("initial_rx_bytes", detail::number_list(std::span<const std::uint64_t>(initial_rx))),
                     blog::display("fast_rx_bytes", detail::number_list(std::span<const std::uint64_t>(fast_rx))));
        const bool stub = env_flag_present("BROVA_AM3_BB_STUB_LOOP");
        if (proven == 0) {
            std::uint64_t initial_total = 0;
            std::uint64_t fast_total = 0;
            for (auto v : initial_rx) initial_total += v;
            for (auto v : fast_rx) fast_total += v;
            if (env_flag_present("BROVA_AM3_BB_ALLOW_NO_RX_MINING")) {
                BROVAND_WARN(TARGET, "am3-bb: bench override active - dispatching work despite zero BM1362 RX proof",
                             blog::text("env", "BROVA_AM3_BB_ALLOW_NO_RX_MINING"),
                             blog::display("initial_rx_bytes", detail::number_list(std::span<const std::uint64_t>(initial_rx))),
                             blog::display("fast_rx_bytes", detail::number_list(std::span<const std::uint64_t>(fast_rx))));
            } else if (!stub) {
                return brovand_common::fail(fmt::format(
                    "am3-bb: refusing full mining because no BM1362 chain returned any UART bytes during 115200 or fast-baud "
                    "GetAddress probes (initial_rx_bytes={}, fast_rx_bytes={}). Set {}=1 only for a bench override; remaining "
                    "blocker is pre-work BM1362 UART/RX liveness, not nonce parsing.",
                    initial_total, fast_total, "BROVA_AM3_BB_ALLOW_NO_RX_MINING"));
            }
        }
        if (m_dspic) {
            if (auto s = stage_rails(); !s) return s;
        }
        std::vector<Am335xUartTransport*> raw;
        for (auto& l : links) raw.push_back(l.get());
        drain_residual_rx_before_handoff(raw);
        m_transport.emplace(std::move(links));
        BROVAND_INFO(TARGET, "am3-bb: Am335xUartTransport ready", blog::field("chains", m_transport->chain_count()),
                     blog::field("dispatch_interval_us", m_transport->dispatch_interval_us()));
        apw_steady_drop();
        auto liveness = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (m_l.scope != nullptr) {
            brovand::daemon::start_hardware_watchdog(*m_l.scope, m_l.clock, m_env, m_l.config.watchdog, m_l.cancel, liveness);
        }
        if (stub) {
            BROVAND_WARN(TARGET,
                         "am3-bb: BROVA_AM3_BB_STUB_LOOP set — running the cold-boot/enum-only logging stub, NOT the mining loop");
            stub_loop(m_transport->reader(), total_chips, m_l.cancel, *liveness, m_clock);
        } else {
            MiningLoopInputs in;
            in.config = m_l.config;
            in.transport = &*m_transport;
            in.total_chips = total_chips;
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
            if (auto mined = run_mining_loop(std::move(in)); !mined) {
                return std::unexpected(std::move(mined.error()).context("am3-bb: mining loop exited with error"));
            }
        }
        if (heartbeat_cancelled()) return {};  // reported by the caller as the supervisor's failure
        BROVAND_INFO(TARGET, "am3-bb: mining mode stopped cleanly");
        return {};
    }

    brovand_common::Result<std::unique_ptr<Am335xUartTransport>> open_chain(const ChainUartSpec& c) {
        if (env_flag_present("BROVA_AM3_BB_USE_DEVMEM_UART")) {
            BROVAND_WARN(TARGET, "am3-bb: lab override active - using DevmemUart for chain UART mining",
                         blog::text("env", "BROVA_AM3_BB_USE_DEVMEM_UART"), blog::text("device", c.device));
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
        BROVAND_INFO(TARGET, "am3-bb: starting LuxOS-style dsPIC open-core rail stage before work dispatch",
                     detail::bytes_field("active_dspic_addrs", m_addrs), blog::field("open_core_mv", open.mv),
                     blog::field("open_core_hold_ms", open.hold_ms), blog::field("steady_mv", m_steady_mv));
        if (auto s = stage_dspic_rails(*m_dspic, m_addrs, open.mv, true, "open-core-voltage", m_clock); !s) {
            return std::unexpected(std::move(s.error()).context("am3-bb: dsPIC open-core rail stage failed"));
        }
        if (open.hold_ms != 0) m_clock.sleep(std::chrono::milliseconds(open.hold_ms));
        if (auto s = stage_dspic_rails(*m_dspic, m_addrs, m_steady_mv, false, "steady-voltage", m_clock); !s) {
            return std::unexpected(std::move(s.error()).context("am3-bb: dsPIC steady rail stage failed"));
        }
        BROVAND_INFO(TARGET, "am3-bb: dsPIC open-core -> steady rail sequence complete", blog::field("steady_mv", m_steady_mv));
        return {};
    }

    void apw_steady_drop() {
        const std::uint16_t target = targets().cold_boot.apw12_rail_steady_mv;
        if (auto set = m_tunnel->set_voltage_mv(target); !set) {
            BROVAND_WARN(TARGET, "am3-bb: APW rail steady-drop reported an error (continuing - Phase-D stub)",
                         blog::field("target_mv", target), detail::error_field(set.error()));
            return;
        }
        if (auto back = m_tunnel->read_voltage_mv(); !back) {
            BROVAND_WARN(TARGET, "am3-bb: APW rail steady-drop readback failed (continuing - Phase-D stub)",
                         blog::field("steady_mv", target), detail::error_field(back.error()));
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
    Run r(std::move(launch));
    return r.go();
}

}  // namespace brovand::am3_bb_mining
