#include <brovand_e2e/sim_unit.hpp>

#include <brovand/modes/default/tasks/thermal_tasks.hpp>
#include <brovand/modes/default/fpga_bringup.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/drivers/bm1387.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/nonce_search.hpp>
#include <brovand_asic/sim/silicon_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/psu/apw.hpp>
#include <brovand_hal/i2c/axi_iic.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/axi_iic_model.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/gated_target.hpp>
#include <brovand_hal/sim/sim_uio.hpp>
#include <brovand_hal/sim/uio_page.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>
#include <brovand_common/sim/proc_threads.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/ina226_model.hpp>
#include <brovand_hal/ina226.hpp>
#include <brovand_hal/platform/zynq.hpp>
#include <brovand_hal/watchdog.hpp>
#include <brovand_common/select.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace brovand_e2e {

namespace fc = brovand_hal::fpga_chain;
using namespace std::chrono_literals;

// ---- VirtualHwClock ---------------------------------------------------------------

namespace {

// Marks the mover busy with the clock for a scope: a sleeper that finds it
// waiting on the clock's own lock, or on the threads a move woke, does not
// take that for a blocked run.
struct MovingScope {
    explicit MovingScope(std::atomic<bool>& flag) : moving(flag) { moving.store(true); }
    ~MovingScope() { moving.store(false); }
    MovingScope(const MovingScope&) = delete;
    MovingScope& operator=(const MovingScope&) = delete;
    std::atomic<bool>& moving;
};

}  // namespace

VirtualHwClock::Instant VirtualHwClock::now() const {
    return Instant(std::chrono::nanoseconds(m_ns.load(std::memory_order_acquire)));
}

void VirtualHwClock::sleep(Duration duration) {
    if (duration <= Duration::zero()) return;
    const auto deadline = (now() + duration).time_since_epoch().count();
    const auto me = std::this_thread::get_id();
    if (m_driver_waits_take_time && me == m_driver.load()) {
        std::lock_guard lock(m_mutex);
        if (m_ns.load() < deadline) m_ns.store(deadline, std::memory_order_release);
        m_cv.notify_all();
        return;
    }
    // How long the clock may stand still in real time before a sleeper
    // looks whether the run is blocked; if so it goes on without its time
    // passing.
    constexpr auto STALLED = 10ms;
    // The driver's own thread can never see the clock move while it sleeps.
    const auto slice = me == m_driver.load() ? 2ms : STALLED;
    std::unique_lock lock(m_mutex);
    Sleeper& self = m_sleepers[me];
    self.asleep = true;
    self.deadline_ns = deadline;
    ++self.sleeps;
    m_settled.notify_all();
    // A mover seen blocked at two checks a slice apart, with the clock
    // still, is blocked for real and not caught on a lock for a moment.
    int blocked_checks = 0;
    for (;;) {
        if (m_cv.wait_for(lock, slice, [&] {
                return m_released.load() || m_ns.load(std::memory_order_acquire) >= deadline;
            }))
            break;
        if (std::chrono::steady_clock::now() - m_last_move < slice) {
            blocked_checks = 0;
            continue;
        }
        if (me == m_driver.load()) break;
        blocked_checks = !m_moving.load() && driver_blocked() ? blocked_checks + 1 : 0;
        if (blocked_checks >= 2) break;
    }
    if (m_released.load() && m_ns.load() < deadline) m_ns.store(deadline, std::memory_order_release);
    m_sleepers[me].asleep = false;
}

bool VirtualHwClock::driver_blocked() const {
    const int tid = m_driver_tid.load();
    if (tid == 0) return true;  // nothing has moved the clock yet
    // The scheduler's view of the mover: 'R' while it runs or waits for a
    // core, anything else while it sleeps in the kernel.
    // An ended mover, or a line that does not parse, counts as blocked.
    const std::optional<char> state = brovand_common::sim::thread_state(brovand_common::fs::Root{}, tid);
    return state != 'R';
}

void VirtualHwClock::release() {
    std::lock_guard lock(m_mutex);
    m_released.store(true);
    m_cv.notify_all();
}

void VirtualHwClock::spin(Duration duration) { sleep(duration); }

std::optional<VirtualHwClock::Instant> VirtualHwClock::next_deadline() {
    const MovingScope moving(m_moving);
    std::lock_guard lock(m_mutex);
    std::optional<std::int64_t> next;
    for (const auto& [id, s] : m_sleepers)
        if (s.asleep && (!next || s.deadline_ns < *next)) next = s.deadline_ns;
    if (!next) return std::nullopt;
    return Instant(std::chrono::nanoseconds(*next));
}

void VirtualHwClock::advance_to(Instant t) {
    // Long enough for a woken thread's step on a loaded machine, short
    // enough that a thread woken into some other wait costs little.
    constexpr auto SETTLE_BOUND = 100ms;
    const auto ns = t.time_since_epoch().count();
    m_driver.store(std::this_thread::get_id());
    m_driver_tid.store(static_cast<int>(::gettid()));
    const MovingScope moving(m_moving);
    std::unique_lock lock(m_mutex);
    m_last_move = std::chrono::steady_clock::now();
    if (ns <= m_ns.load()) return;
    m_ns.store(ns, std::memory_order_release);
    // The threads this move wakes, by how often they had slept.
    std::vector<std::pair<std::thread::id, std::uint64_t>> woken;
    for (const auto& [id, s] : m_sleepers)
        if (s.asleep && s.deadline_ns <= ns) woken.emplace_back(id, s.sleeps);
    m_cv.notify_all();
    if (woken.empty()) return;
    (void)m_settled.wait_for(lock, SETTLE_BOUND, [&] {
        for (const auto& [id, sleeps] : woken) {
            const Sleeper& s = m_sleepers[id];
            if (!s.asleep || s.sleeps == sleeps) return false;
        }
        return true;
    });
    m_last_move = std::chrono::steady_clock::now();
}

// ---- SimUnit ------------------------------------------------------------------------

namespace {

// The pool simulator's job: block 100000, mined at this ntime with this nonce.
constexpr std::uint32_t BLOCK_100000_NTIME = 0x4d1b2237;

// The meter: a 52 V bus read through a 2:1 divider (26 V at the chip, in
// 1.25 mV steps) and the current through a 1 mOhm shunt (2.5 uV steps, so
// 400 steps per ampere).
constexpr std::uint8_t METER_ADDR = 0x40;
constexpr std::uint16_t METER_BUS_REGISTER = 20800;
constexpr double METER_BUS_V = 52.0;
constexpr double METER_STEPS_PER_A = 400.0;
constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;

// The FPGA build the bring-up expects of its chains.
constexpr std::uint32_t S9IO_VERSION = 0x00901002;
// Plug and reset lines and first UIO numbers of a control board whose
// chip row names none.
constexpr std::uint32_t PLUG_GPIO_BASE = 902;
constexpr std::uint32_t RESET_GPIO_BASE = 893;
constexpr std::array<std::uint8_t, 3> UIO_BASES = {1, 5, 9};
// First hash-board EEPROM on bus 0.
constexpr std::uint8_t HASHBOARD_EEPROM_ADDR = 0x50;
// Heartbeat silence after which a controller cuts its board's rail.
constexpr std::chrono::seconds CONTROLLER_WATCHDOG{64};
// An LM75 word: 40 C in eighths of a degree, left-aligned in 16 bits.
constexpr std::uint16_t LM75_40C = (40 * 8) << 5;

std::uint8_t uio_base(const brovand_asic::drivers::ChipSpec* row, std::size_t i) {
    if (row != nullptr && i < row->uio_bases.size()) return row->uio_bases[i];
    return UIO_BASES[i % UIO_BASES.size()];
}

// Advances the safety liveness once per PID interval, except while stalled.
brovand_common::runtime::Task<void> stand_in_supervisor_task(brovand_common::sync::CancellationToken stop,
                                                             brovand::daemon::ThermalSupervisorInputs inputs,
                                                             std::chrono::seconds stall_at,
                                                             std::chrono::seconds stall_for) {
    brovand_common::clock::Clock& clock = *inputs.clock;
    const auto start = clock.now();
    const auto period = std::chrono::duration_cast<brovand_common::clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(inputs.thermal.pid_interval_s)));
    brovand_common::clock::Interval ticks = brovand_common::clock::interval(clock, period);
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(stop.cancelled(), ticks.tick());
        if (woke.index() == 0) co_return;
        const auto since = clock.now() - start;
        const bool stalled = stall_for.count() > 0 && since >= stall_at && since < stall_at + stall_for;
        if (!stalled && inputs.safety_liveness) inputs.safety_liveness->fetch_add(1);
    }
}

// What a chip's PLL makes of a word: a BM1387 runs the table row it names;
// a BM1398 runs 25 MHz x fbdiv / (refdiv x post1 x post2), the frequencies
// between the read-back table's rows included (the power cap's steps land
// there). None when the word names no frequency.
std::optional<std::uint16_t> chip_pll_mhz(std::uint16_t chip_id, std::uint32_t word) {
    if (chip_id == 0x1387) return brovand_asic::drivers::bm1387::frequency_for_pll_word(word);
    const std::uint32_t fbdiv = (word >> 16) & 0xFFFu;
    const std::uint32_t divisor = ((word >> 8) & 0x3Fu) * ((word >> 4) & 0x7u) * (word & 0x7u);
    if (fbdiv == 0 || divisor == 0) return std::nullopt;
    return static_cast<std::uint16_t>((25 * fbdiv + divisor / 2) / divisor);
}

}  // namespace

// Errors of every result of a degraded board's chips.
constexpr double DEGRADED_ERROR_FLOOR = 0.15;

SimUnit::SimUnit(SimUnitConfig config) : m_config(std::move(config)) {
    if (m_config.virtual_time) {
        virtual_clock = std::make_shared<VirtualHwClock>(true);
        hw_clock = virtual_clock;
    } else {
        hw_clock = brovand_hal::real_hw_clock();
    }

    fans = std::make_unique<brovand_hal::sim::FanBlocks>(m_tmp, brovand_hal::sim::FanBlocks::Layout{});
    for (std::uint32_t i = 0; i < 4; ++i) fans->set_tach(i, 100);

    adapter = std::make_shared<brovand_hal::sim::SimI2cAdapter>(hw_clock);
    bus0 = std::make_shared<brovand_hal::sim::SimI2cBus>(hw_clock);
    bus1 = std::make_shared<brovand_hal::sim::SimI2cBus>(hw_clock);
    adapter->add_bus(0, bus0);
    adapter->add_bus(1, bus1);

    // The SoC's XADC die temperature, about 45 C.
    m_tmp.write("/sys/bus/iio/devices/iio:device0/in_temp0_raw", "2585\n");
    m_tmp.write("/sys/bus/iio/devices/iio:device0/in_temp0_offset", "-2219\n");
    m_tmp.write("/sys/bus/iio/devices/iio:device0/in_temp0_scale", "123.040771\n");

    const bool dspic = m_config.chip_id != 0x1387;
    const auto* row = brovand_asic::drivers::chip_spec_for(m_config.chip_id);
    build_zynq_board();
    for (std::size_t i = 0; i < m_config.chains; ++i) {
        const auto addr = static_cast<std::uint8_t>((dspic ? 0x20 : 0x55) + i);
        pic_addresses.push_back(addr);
        std::shared_ptr<brovand_hal::sim::I2cTarget> target;
        if (dspic) {
            auto pic = std::make_shared<brovand_asic::sim::SimDspic33>(hw_clock);
            pic->set_watchdog(CONTROLLER_WATCHDOG);
            // The board's four LM75 sensors read 40 C.
            for (std::uint8_t sensor = 0x48; sensor <= 0x4B; ++sensor) pic->set_sensor(sensor, LM75_40C);
            dspics.push_back(pic);
            target = pic;
        } else {
            const bool boot_loader = std::find(m_config.boot_loader_pics.begin(), m_config.boot_loader_pics.end(),
                                               i) != m_config.boot_loader_pics.end();
            auto pic = std::make_shared<brovand_asic::sim::SimPic16>(0x03, 0x05, !boot_loader);
            if (boot_loader) pic->set_stuck_in_boot_loader(true);
            pic->set_watchdog(hw_clock, CONTROLLER_WATCHDOG);
            // The earlier runtime's last command: rail on.
            if (m_config.left_running)
                for (const std::uint8_t byte : {0x55, 0xAA, 0x15, 0x01}) (void)pic->write_byte(byte);
            pic16s.push_back(pic);
            target = pic;
        }
        // A controller answers only while its board is out of reset.
        target = std::make_shared<brovand_hal::sim::GatedTarget>(target, reset_high(i));
        bus0->attach(addr, target);
    }
    // The hash boards' EEPROMs beside their controllers (the x17 boards'
    // controllers sit at these addresses instead).
    if (!x17_board())
        for (std::size_t i = 0; i < m_config.chains; ++i) {
            eeproms.push_back(std::make_shared<brovand_hal::sim::EepromModel>());
            bus0->attach(static_cast<std::uint8_t>(HASHBOARD_EEPROM_ADDR + i), eeproms.back());
        }
    if (m_config.apw) {
        apw = m_config.apw_version.empty()
                  ? std::make_shared<brovand_hal::sim::LegacyApwModel>(hw_clock)
                  : std::make_shared<brovand_hal::sim::LegacyApwModel>(hw_clock, m_config.apw_version);
        // On am2-s17 the supply's output follows the output gate line.
        if (x17_board()) {
            brovand_hal::sim::export_gpio(m_tmp, brovand_hal::platform::zynq::PSU_OUTPUT_GATE_GPIO, "0", "out");
            apw->set_output_gate(
                brovand_hal::sim::sysfs_line_high(m_tmp.root(), brovand_hal::platform::zynq::PSU_OUTPUT_GATE_GPIO));
        }
        bus1->attach(brovand_hal::psu::LEGACY_PSU_ADDR, apw);
    }
    if (m_config.meter_watts) {
        meter = std::make_shared<brovand_hal::sim::Ina226Model>();
        meter->set_register(brovand_hal::ina226::REG_BUS_VOLTAGE, METER_BUS_REGISTER);
        (void)set_meter_watts(*m_config.meter_watts);
        bus0->attach(METER_ADDR, meter);
    }
    watchdog = brovand_hal::sim::FakeWatchdog::create();
    if (!m_config.watchdog_device) watchdog->fail_open(ENOENT);

    auto model_config = brovand_asic::sim::ChainModelConfig::family(m_config.chip_id, m_config.chip_count);
    model_config.nonce_range = m_config.nonce_range;
    model_config.zero_bits = m_config.zero_bits;
    // A few chips hash the work's window (easy nonces at the test
    // difficulty); the chip whose bits block 100000's nonce carries is aimed
    // at it, so the pool's job yields genuine difficulty-1 shares once the
    // work carries the extranonce2 that block was mined with.
    model_config.hashing_chips = {0, 1, 2, 3};
    const std::size_t finder = dspic ? (BLOCK_100000_NONCE >> 17) & 0xFF : (BLOCK_100000_NONCE >> 2) & 0x3F;
    if (finder < m_config.chip_count && finder > 3) model_config.hashing_chips.push_back(finder);
    model_config.nonce_start_by_ntime[BLOCK_100000_NTIME] = BLOCK_100000_NONCE - m_config.nonce_range / 2;
    const auto* spec = brovand_asic::drivers::chip_spec_for(m_config.chip_id);
    if (m_config.modelled_rate) {
        auto silicon_config = m_config.chip_id == 0x1387 ? brovand_asic::sim::SiliconModelConfig::s9(1)
                                                         : brovand_asic::sim::SiliconModelConfig::s19pro(1);
        silicon_config.chip_id = m_config.chip_id;
        silicon_config.chains = static_cast<std::uint8_t>(m_config.chains);
        silicon_config.chips_per_chain = m_config.chip_count;
        if (spec != nullptr) {
            silicon_config.ghs_per_mhz = spec->ghs_per_mhz;
            silicon_config.difficulty = spec->ticket_difficulty;
            // Healthy boards: every chip stable a little above the family's
            // default frequency, so a unit at its defaults makes few errors.
            silicon_config.f0_mhz = spec->default_freq;
            silicon_config.v0_mv = silicon_config.initial_voltage_mv;
        }
        silicon_config.f0_spread = 0.01;
        silicon_config.weak_share = 0.0;
        silicon = std::make_shared<brovand_asic::sim::SiliconModel>(silicon_config);
        for (const std::size_t chain : m_config.degraded_chains)
            if (chain < m_config.chains) silicon->degrade_chain(chain, DEGRADED_ERROR_FLOOR);
    }
    for (std::size_t i = 0; i < m_config.chains; ++i) {
        auto engine = brovand_hal::sim::FpgaChainEngine::create();
        engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_115200_CLASS);
        engine->poke(fc::Block::Common, fc::WORK_TIME, 5'000'000);
        const bool chipless =
            std::find(m_config.chipless.begin(), m_config.chipless.end(), i) != m_config.chipless.end();
        std::shared_ptr<brovand_asic::sim::ChainModel> model;
        if (!chipless) {
            auto chain_config = model_config;
            if (silicon) {
                brovand_asic::sim::StatisticalChips st;
                st.silicon = silicon;
                st.silicon_chain = i;
                st.pll_mhz = [chip_id = m_config.chip_id](std::uint32_t word) { return chip_pll_mhz(chip_id, word); };
                st.initial_mhz = spec != nullptr ? spec->default_freq : 0;
                st.now_s = [clock = hw_clock] {
                    return std::chrono::duration<double>(clock->now().time_since_epoch()).count();
                };
                st.difficulty = spec != nullptr ? spec->ticket_difficulty : 256;
                chain_config.statistical = st;
            }
            // The bring-up addresses the chips of a board it powered itself.
            chain_config.start_unaddressed = !m_config.left_running;
            model = brovand_asic::sim::ChainModel::attach(engine, chain_config);
            // Chips need their board's rail as well as its reset line.
            std::function<bool()> rail = [this, i] {
                return i < dspics.size() ? dspics[i]->rail_on() : i < pic16s.size() && pic16s[i]->rail_on();
            };
            model->set_power_gate([reset = reset_high(i), rail] { return reset() && rail(); });
            model->set_break_drops_rate(true);
            // The BM1387 board's TMP451 behind chip 0's relay reads 40 C, as
            // the dsPIC boards' LM75s do (a thermal coupling takes it over).
            if (m_config.chip_id == 0x1387)
                model->set_sensor(brovand_asic::sim::RelaySensor{0x98, {{0xFE, 0x55}, {0xFF, 0x20}, {0x01, 40}, {0x00, 40}}, 2});
        }
        engine->poke(fc::Block::Common, fc::VERSION, S9IO_VERSION);
        if (m_config.left_running) engine->poke(fc::Block::Common, fc::CTRL_REG, fc::CTRL_ENABLE);
        uio->place_chain(uio_base(row, i), engine);
        brovand_hal::sim::PacedTx paced;
        paced.clock = hw_clock;
        paced.depth_items = 4;
        paced.item_words = static_cast<std::uint32_t>(model_config.work_item_words);
        std::weak_ptr<brovand_asic::sim::ChainModel> weak = model;
        paced.on_item = [weak](std::span<const std::uint32_t> item) {
            if (const auto m = weak.lock()) (void)m->process_item(item);
        };
        engine->set_paced_tx(std::move(paced));
        fpgas.push_back(std::make_shared<fc::FpgaChain>(fc::FpgaChain::from_blocks(
            engine->blocks(), fc::FpgaChainLayout::Am1S9, static_cast<std::uint8_t>(i), hw_clock)));
        engines.push_back(std::move(engine));
        models.push_back(std::move(model));
    }
}

SimUnit::~SimUnit() = default;

bool SimUnit::x17_board() const { return m_config.board_target.starts_with("am2-s17"); }

std::function<bool()> SimUnit::reset_high(std::size_t position) const {
    const bool lost = m_config.psu_off || std::find(m_config.lost_chains.begin(), m_config.lost_chains.end(),
                                                    position) != m_config.lost_chains.end();
    if (lost) return [] { return false; };
    return [line = brovand_hal::sim::sysfs_line_high(m_tmp.root(), reset_lines.at(position)),
            psu_lost = m_psu_lost] { return !psu_lost->load() && line(); };
}

void SimUnit::lose_psu() {
    m_psu_lost->store(true);
    if (apw) apw->set_output_gate([] { return false; });
    for (const auto& pic : dspics) pic->set_rail(false);
}

void SimUnit::build_zynq_board() {
    namespace hsim = brovand_hal::sim;
    const auto* row = brovand_asic::drivers::chip_spec_for(m_config.chip_id);
    const std::uint32_t plug = row != nullptr && row->plug_detect_gpio_base != 0 ? row->plug_detect_gpio_base
                                                                                 : PLUG_GPIO_BASE;
    const std::uint32_t reset = row != nullptr && row->asic_reset_gpio_base != 0 ? row->asic_reset_gpio_base
                                                                                 : RESET_GPIO_BASE;
    m_tmp.write("/etc/brovaos/board_target", m_config.board_target + "\n");
    m_tmp.mkdir("/sys/bus/platform/drivers/xiic-i2c");
    hsim::gpio_export_file(m_tmp);
    for (std::size_t i = 0; i < m_config.chains; ++i) {
        const auto p = static_cast<std::uint32_t>(i);
        hsim::export_gpio(m_tmp, plug + p, "1", "in");
        hsim::export_gpio(m_tmp, reset + p, m_config.left_running ? "1" : "0", m_config.left_running ? "out" : "in");
        reset_lines.push_back(reset + p);
    }
    // The AXI IIC controller reaches the same bus the kernel adapter's bus 0 does.
    mem = std::make_shared<hsim::FakePhysMem>();
    axi = std::make_shared<hsim::AxiIicModel>(bus0, nullptr);
    gpio_in = std::make_shared<hsim::MemoryRegisters>();
    gpio_out = std::make_shared<hsim::MemoryRegisters>();
    if (m_config.i2c_stuck) axi->stuck_busy(true);
    mem->place(brovand_hal::i2c::AXI_IIC_BASE, 4096, axi);
    mem->place(brovand::daemon::GPIO_INPUT_BASE, brovand::daemon::GPIO_PAGE, gpio_in);
    mem->place(brovand::daemon::GPIO_OUTPUT_BASE, brovand::daemon::GPIO_PAGE, gpio_out);
    uio = std::make_shared<hsim::SimUio>();
}

brovand_common::Status apply_fault(SimUnitConfig& config, std::string_view fault) {
    if (fault == "psu-off") {
        config.psu_off = true;
        return {};
    }
    if (fault == "i2c-stuck") {
        config.i2c_stuck = true;
        return {};
    }
    constexpr std::string_view CHAIN_LOST = "chain-lost=J";
    constexpr std::string_view PIC_BOOT_LOADER = "pic-bootloader=J";
    constexpr std::string_view DEGRADED = "hashboard-degraded=J";
    const bool lost = fault.starts_with(CHAIN_LOST);
    const bool boot_loader = fault.starts_with(PIC_BOOT_LOADER);
    const bool degraded = fault.starts_with(DEGRADED);
    if (boot_loader && config.chip_id != 0x1387) {
        return brovand_common::fail("pic-bootloader applies to units with PIC16 controllers (s9)");
    }
    if (lost || boot_loader || degraded) {
        const std::size_t prefix = lost ? CHAIN_LOST.size() : boot_loader ? PIC_BOOT_LOADER.size() : DEGRADED.size();
        const std::string_view number = fault.substr(prefix);
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        const auto* row = brovand_asic::drivers::chip_spec_for(config.chip_id);
        if (ec == std::errc{} && end == number.data() + number.size() && row != nullptr) {
            for (std::size_t i = 0; i < config.chains && i < row->chain_ids.size(); ++i) {
                if (row->chain_ids[i] == n) {
                    (lost ? config.lost_chains : boot_loader ? config.boot_loader_pics : config.degraded_chains)
                        .push_back(i);
                    return {};
                }
            }
        }
        return brovand_common::fail(fmt::format("no connector J{} on this unit", number));
    }
    return brovand_common::fail(
        fmt::format("unknown fault '{}' (psu-off, i2c-stuck, pic-bootloader=J<n>, chain-lost=J<n>, "
                    "hashboard-degraded=J<n>)",
                    fault));
}

std::optional<SimUnitConfig> zynq_unit(std::string_view name) {
    SimUnitConfig config;
    if (name == "s19pro") return config;
    config.model.reset();
    if (name == "s9") {
        config.chip_id = 0x1387;
        config.chip_count = 63;
        config.apw = false;
        config.board_target = "am1-s9";
        config.voltage_mv = 8800;
        return config;
    }
    if (name == "t17") {
        config.chip_id = 0x1397;
        config.chip_count = 30;
        config.board_target = "am2-s17";
        config.model = "t17";
        return config;
    }
    return std::nullopt;
}

brovand_hal::HwEnv SimUnit::env() const {
    brovand_hal::HwEnv env;
    env.root = m_tmp.root();
    env.clock = hw_clock;
    env.i2c = adapter;
    env.mem = mem;
    env.uio = uio;
    // Without a device node the host's own opener over the temporary root
    // is what the run meets: it finds no node and must not make one.
    env.watchdogs = m_config.watchdog_device ? std::shared_ptr<brovand_hal::watchdog::WatchdogOpener>(watchdog)
                                             : brovand_hal::watchdog::host_watchdogs(m_tmp.root());
    return env;
}

// The daemon's own FPGA bring-up, observed: how often it ran, whether it
// finished, and the unit's hand-over fault applied to the context it fills.
class UnitBringUp final : public brovand::daemon::BoardBringUp {
public:
    explicit UnitBringUp(SimUnit& unit) : m_unit(unit) {}

    brovand_common::runtime::Task<brovand::daemon::BringUpOutcome> bring_up(
        std::shared_ptr<brovand::daemon::DaemonContext> context) override {
        SimUnit& unit = m_unit;
        unit.m_bring_ups.fetch_add(1);
        // The chips' cheap proof of work, told to the daemon's check.
        if (const auto* spec = brovand_asic::drivers::chip_spec_for(unit.m_config.chip_id))
            context->seams.pow_scale_bits =
                brovand_asic::sim::pow_scale_bits(spec->ticket_difficulty, unit.m_config.zero_bits);
        brovand_common::runtime::Task<brovand::daemon::BringUpOutcome> bringing_up =
            brovand::daemon::bring_up_fpga_chains(context);
        brovand::daemon::BringUpOutcome outcome = co_await std::move(bringing_up);
        if (outcome && unit.m_config.drop_i2c_service) context->i2c_service.reset();
        unit.m_bring_up_done.store(outcome.has_value());
        co_return outcome;
    }

private:
    SimUnit& m_unit;
};

std::shared_ptr<brovand::daemon::BoardBringUp> SimUnit::board() { return std::make_shared<UnitBringUp>(*this); }

brovand::daemon::ThermalSupervisorLaunch SimUnit::stand_in_supervisor() {
    const auto stall_at = m_config.supervisor_stall_at;
    const auto stall_for = m_config.supervisor_stall_for;
    return [stall_at, stall_for](brovand_common::sync::CancellationToken stop,
                                 brovand::daemon::ThermalSupervisorInputs inputs) {
        return stand_in_supervisor_task(std::move(stop), std::move(inputs), stall_at, stall_for);
    };
}

brovand_common::runtime::Task<void> SimUnit::follow(std::shared_ptr<brovand_common::clock::Clock> clock,
                                                    brovand_common::sync::CancellationToken stop) {
    if (!virtual_clock) co_return;
    // At most this far per step, and no further than the next hardware
    // sleeper's deadline, so a thread's short waits take their own length
    // and not a whole step each.
    constexpr auto LONGEST_STEP = std::chrono::nanoseconds(50ms);
    const auto start = clock->now();
    while (!stop.is_cancelled()) {
        const auto now = brovand_hal::HwClock::Instant(clock->now() - start);
        virtual_clock->advance_to(now);
        auto step = LONGEST_STEP;
        if (const auto next = virtual_clock->next_deadline(); next && *next > now) step = std::min(step, *next - now);
        co_await clock->sleep(step);
    }
    virtual_clock->release();
}

std::size_t SimUnit::rails_on() const {
    std::size_t n = 0;
    for (const auto& p : dspics) n += p->rail_on() ? 1 : 0;
    for (const auto& p : pic16s) n += p->rail_on() ? 1 : 0;
    return n;
}

std::size_t SimUnit::energising_writes_after(brovand_hal::HwClock::Instant at) const {
    std::size_t n = 0;
    const auto count = [&](const std::vector<brovand_hal::HwClock::Instant>& writes) {
        n += static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [at](auto w) { return w > at; }));
    };
    for (const auto& p : dspics) count(p->energising_writes());
    for (const auto& p : pic16s) count(p->energising_writes());
    return n;
}

std::optional<brovand_hal::HwClock::Instant> SimUnit::last_rail_off() const {
    std::optional<brovand_hal::HwClock::Instant> last;
    const auto note = [&](std::optional<brovand_hal::HwClock::Instant> off) {
        if (off && (!last || *off > *last)) last = off;
    };
    for (const auto& p : dspics) note(p->rail_off_at());
    for (const auto& p : pic16s) note(p->rail_off_at());
    return last;
}

brovand_hal::HwClock::Duration SimUnit::longest_heartbeat_gap() const {
    brovand_hal::HwClock::Duration longest{};
    for (const auto& p : dspics) longest = std::max(longest, p->longest_heartbeat_gap());
    for (const auto& p : pic16s) longest = std::max(longest, p->longest_heartbeat_gap());
    return longest;
}

int SimUnit::heartbeats() const {
    int n = 0;
    for (const auto& p : dspics) n += p->heartbeats();
    for (const auto& p : pic16s) n += p->heartbeats();
    return n;
}

std::uint32_t SimUnit::fan_pwm() const { return fans->pwm0(); }

std::vector<std::uint8_t> SimUnit::watchdog_bytes() const { return watchdog->bytes_written(); }

std::string SimUnit::watchdog_state() const {
    if (!m_config.watchdog_device) return "none";
    const auto bytes = watchdog->bytes_written();
    if (bytes.empty()) return "none";
    return bytes.back() == 'V' && !watchdog->is_open() ? "disarmed" : "armed";
}

std::string SimUnit::psu_watchdog_state() const {
    if (!apw) return "none";
    return apw->watchdog_armed() ? "armed" : "disarmed";
}

double SimUnit::set_meter_watts(double watts) {
    if (!meter) return 0.0;
    const double steps = std::clamp(std::round(watts / METER_BUS_V * METER_STEPS_PER_A), 0.0, 32767.0);
    meter->set_register(brovand_hal::ina226::REG_SHUNT_VOLTAGE, static_cast<std::uint16_t>(steps));
    return METER_BUS_V * steps / METER_STEPS_PER_A;
}

std::size_t SimUnit::nonces_found() const {
    std::size_t n = 0;
    for (const auto& m : models)
        if (m) n += m->found_count();
    return n;
}

double SimUnit::running_mhz(std::size_t chain, std::size_t chip, std::size_t words_back) const {
    const auto spec = brovand_asic::drivers::chip_spec_for(m_config.chip_id);
    const std::vector<std::uint32_t> pll = models.at(chain)->pll_history(chip);
    if (!pll.empty()) {
        const std::uint32_t word = pll[pll.size() - 1 - std::min(words_back, pll.size() - 1)];
        if (const auto mhz = chip_pll_mhz(m_config.chip_id, word)) return *mhz;
    }
    return spec != nullptr ? spec->default_freq : 0.0;
}

double SimUnit::modelled_hashrate_ghs(std::size_t words_back) const {
    if (!silicon) return 0.0;
    double ghs = 0.0;
    for (std::size_t chain = 0; chain < models.size(); ++chain)
        if (models[chain])
            for (std::size_t chip = 0; chip < silicon->chip_count(); ++chip) {
                const double mhz = running_mhz(chain, chip, words_back);
                ghs += silicon->hashrate_ghs(chain, chip, mhz) * (1.0 - silicon->error_fraction(chain, chip, mhz));
            }
    return ghs;
}

double SimUnit::modelled_error_fraction() const {
    if (!silicon) return 0.0;
    double weighted = 0.0;
    double rate = 0.0;
    for (std::size_t chain = 0; chain < models.size(); ++chain)
        if (models[chain])
            for (std::size_t chip = 0; chip < silicon->chip_count(); ++chip) {
                const double mhz = running_mhz(chain, chip);
                const double r = silicon->nonce_rate(chain, chip, mhz);
                weighted += r * silicon->error_fraction(chain, chip, mhz);
                rate += r;
            }
    return rate > 0.0 ? weighted / rate : 0.0;
}

std::size_t SimUnit::genuine_nonces_found() const {
    std::size_t n = 0;
    for (const auto& m : models)
        if (m) n += m->difficulty_one_count();
    return n;
}

}  // namespace brovand_e2e
