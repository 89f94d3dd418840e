#include <brovand_e2e/hybrid_unit.hpp>

#include <brovand/entry/main.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_common/byte_order.hpp>
#include <brovand_common/sim/fake_command_runner.hpp>
#include <brovand_e2e/sim_unit.hpp>
#include <brovand_e2e/sv2_pool_side.hpp>
#include <brovand_e2e/thermal_coupling.hpp>
#include <brovand_e2e/unit_run.hpp>
#include <brovand_hal/fpga_chain.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/sim/apw_models.hpp>
#include <brovand_hal/sim/chain_pty_peer.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/fake_sysfs.hpp>
#include <brovand_hal/sim/fake_watchdog.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>
#include <brovand_hal/sim/fpga_chain_engine.hpp>
#include <brovand_hal/sim/i2c_models.hpp>
#include <brovand_hal/sim/i2c_sim.hpp>
#include <brovand_hal/sim/pl_gpio_bank.hpp>
#include <brovand_hal/sim/uart_16550_model.hpp>
#include <brovand_stratum/sim/v1_pool_sim.hpp>
#include <brovand_stratum/v1/difficulty.hpp>
#include <brovand_stratum/work.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

namespace brovand_e2e {

namespace fc = brovand_hal::fpga_chain;
namespace swork = brovand_stratum::work;
using brovand_common::runtime::Task;
using namespace std::chrono_literals;

namespace {

constexpr const char* CHAIN_TTYS[] = {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
constexpr std::uint64_t UART_BASES[] = {0x41001000, 0x41011000, 0x41021000};
constexpr std::uint8_t FAN_CONTROL_UIO = 16;
constexpr std::uint8_t BOARD_CONTROL_UIO = 17;
constexpr std::uint32_t BLOCK_100000_NONCE = 0x10572b0f;
// Block 100000's job from the pool simulator (extranonce1 06, extranonce2 of
// one byte, version 1, ntime 4d1b2237 never rolled): nonces whose header
// hash meets difficulty 1, by extranonce2. Found once, offline: a full
// search of the 2^32 nonces for extranonce2 02 and each odd one 01..0f
// (double SHA-256 of the header built from the job's coinbase and merkle
// branches, each hit checked against the difficulty-1 target); 01, 07 and
// 0b have none. 02 is the block's own nonce; 03's carries chip bits 127,
// past the chain's 126 chips, so no chip can answer it.
struct KnownNonce {
    std::uint8_t extranonce2;
    std::uint32_t nonce;
};
constexpr KnownNonce KNOWN_NONCES[] = {
    {0x02, BLOCK_100000_NONCE}, {0x03, 0x29fc1a05}, {0x05, 0x9c688e3f}, {0x09, 0x1536a2ad},
    {0x0d, 0x39f74461},         {0x0d, 0xfda4b3a5}, {0x0f, 0x25d5c69d},
};
// The dual-chain loop hands chain A (/dev/ttyS1) the even extranonce2
// values and chain B (/dev/ttyS3) the odd ones: each board's chips aim at
// a known nonce of its own parity.
constexpr std::uint32_t nonce_for_slot(std::size_t slot) {
    const std::uint8_t extranonce2 = slot == 2 ? 0x05 : 0x02;
    for (const KnownNonce& known : KNOWN_NONCES)
        if (known.extranonce2 == extranonce2) return known.nonce;
    return BLOCK_100000_NONCE;
}
constexpr std::uint32_t AM2_CTRL_MINING = 0x00901002;
// Heartbeat silence after which a dsPIC drops back to its boot loader.
constexpr auto CONTROLLER_WATCHDOG = 64s;
constexpr int BOARD_C = 40;
// A board header the energize gate accepts (an S19j Pro board).
constexpr std::string_view EEPROM_IMAGE{"\x04\x11\x01\x02", 4};
constexpr std::uint32_t PASSTHROUGH_PWM = 50;
// Longer than either heartbeat's period.
constexpr auto HEARTBEAT_INTERVAL = 5s;

std::string eeprom_path(std::size_t slot) { return fmt::format("/sys/bus/i2c/devices/0-{:04x}/eeprom", 0x50 + slot); }

// The chip whose index the nonce's chip bits carry.
std::size_t finder_chip(std::uint32_t nonce) { return (nonce >> 18) & 0x7F; }

using brovand_common::store_le32;

void set_board_temps(brovand_asic::sim::SimDspic33& d, int c) {
    for (std::uint8_t s = 0x48; s <= 0x4B; ++s) d.set_temp_c(s, c);
}

}  // namespace

bool is_hybrid_unit(std::string_view unit) { return unit == "s19jpro" || unit == "s19jpro-passthrough"; }

std::optional<std::string> apply_hybrid_fault(HybridUnitConfig& config, std::string_view fault) {
    if (fault == "fan-stall") {
        config.fan_stall = true;
    } else if (fault == "die-temp-fail") {
        config.die_temp_fail = true;
    } else if (fault == "pic-silent") {
        config.pic_silent = true;
    } else if (fault == "chips-silent") {
        config.chips_silent = true;
    } else if (fault == "no-nonces") {
        config.no_nonces = true;
    } else if (fault == "rx-stuck") {
        config.rx_stuck = true;
    } else if (fault == "overheat") {
        config.mining_temp_c = 80;
    } else if (fault == "hot") {
        config.mining_temp_c = 70;
    } else if (fault == "pic-hb-dead") {
        config.pic_hb_dead = true;
    } else if (fault == "pwr-on-at-start") {
        config.pwr_on_at_start = true;
    } else if (fault == "temps-die") {
        config.temps_die = true;
    } else if (fault == "psu-lost") {
        config.psu_lost = true;
    } else {
        return "unknown fault '" + std::string(fault) +
               "' for the hybrid units (fan-stall, die-temp-fail, pic-silent, chips-silent, no-nonces, rx-stuck, "
               "overheat, hot, pic-hb-dead, pwr-on-at-start, temps-die, psu-lost)";
    }
    return std::nullopt;
}

HybridUnit::HybridUnit(HybridUnitConfig config, bool active_low)
    : m_config(std::move(config)), m_active_low(active_low) {
    namespace hsim = brovand_hal::sim;
    const bool pass = m_config.passthrough;
    std::shared_ptr<brovand_hal::HwClock> clock = brovand_hal::real_hw_clock();
    m_tmp = m_config.root_dir.empty() ? std::make_unique<brovand_common::sim::TempRoot>()
                                      : std::make_unique<brovand_common::sim::TempRoot>(m_config.root_dir);
    m_sysfs = hsim::FakeSysfs::create(*m_tmp);

    m_tmp->write("/etc/rur_platform", "zynq-bm3-am2\n");
    m_tmp->write("/etc/brovaos/platform", "zynq-bm3-am2\n");
    m_tmp->write("/etc/brovaos/board_target", "am2-s19jpro\n");
    m_tmp->write("/sys/bus/platform/drivers/xiic-i2c/bind", "");
    // The AXI IIC bus's node, already there (the adapter below serves it).
    m_tmp->write("/dev/i2c-0", "");

    // PWR_CONTROL rests at its OFF level; asserted when another firmware
    // (or an earlier run) left it so.
    const int asserted = m_active_low ? 0 : 1;
    m_sysfs->set_pull(PWR_CONTROL, 1 - asserted);
    if (pass || m_config.pwr_on_at_start) m_sysfs->add_gpio(PWR_CONTROL, asserted == 1 ? "1" : "0", "out");

    m_adapter = std::make_shared<hsim::SimI2cAdapter>(clock);
    m_bus0 = std::make_shared<hsim::SimI2cBus>(clock);
    m_adapter->add_bus(0, m_bus0);
    m_apw = std::make_shared<hsim::Apw12Model>(clock);
    m_apw->set_pwr_control([this] { return pwr_control_on(); });
    if (pass) m_apw->set_fed_elsewhere(true);
    m_bus0->attach(0x10, m_apw);

    // The SoC's XADC die temperature, about 45 C.
    m_tmp->write("/sys/bus/iio/devices/iio:device0/in_temp0_raw", m_config.die_temp_fail ? "garbage\n" : "2585\n");
    m_tmp->write("/sys/bus/iio/devices/iio:device0/in_temp0_offset", "-2219\n");
    m_tmp->write("/sys/bus/iio/devices/iio:device0/in_temp0_scale", "123.040771\n");

    hsim::FanBlocks::Layout layout;
    layout.fan_control = FAN_CONTROL_UIO;
    layout.board_control = BOARD_CONTROL_UIO;
    m_fans = std::make_unique<hsim::FanBlocks>(*m_tmp, layout);
    if (pass) {
        m_fans->fan_control().write(0x10, PASSTHROUGH_PWM);
        m_fans->fan_control().write(0x14, PASSTHROUGH_PWM);
    }
    m_pwm_at_start = {m_fans->pwm0(), m_fans->pwm1()};

    // The hash-board resets, low until the run releases them (high when
    // another firmware left the boards running); bit 4 rests high.
    m_mem = std::make_shared<hsim::FakePhysMem>();
    m_bank = hsim::PlGpioBank::place_in(*m_mem, nullptr);
    m_bank->set_data(pass ? 0x1F : 0x10);
    m_bank_at_start = m_bank->data();
    for (const std::uint64_t base : UART_BASES) m_mem->place(base, 4096, std::make_shared<hsim::Uart16550Model>());

    for (std::size_t slot = 0; slot < CHAINS; ++slot) {
        // The board's EEPROM through the kernel driver and on the bus.
        m_tmp->write(eeprom_path(slot), std::string(EEPROM_IMAGE));
        m_eeprom_at_start.push_back(m_tmp->read(eeprom_path(slot)));
        std::vector<std::uint8_t> image(EEPROM_IMAGE.begin(), EEPROM_IMAGE.end());
        image.resize(256, 0xFF);
        m_eeproms.push_back(std::make_shared<hsim::EepromModel>(std::move(image), 256));
        m_bus0->attach(static_cast<std::uint16_t>(0x50 + slot), m_eeproms.back());
        auto d = std::make_shared<brovand_asic::sim::SimDspic33>(clock);
        // Another firmware keeps its dsPICs fed; ours time out.
        if (!pass) d->set_watchdog(CONTROLLER_WATCHDOG);
        set_board_temps(*d, BOARD_C);
        if (pass) d->set_rail(true);
        if (slot == 0 && m_config.pic_silent) d->set_noise(brovand_asic::sim::SimDspic33::Noise::WalkingBit, INT_MAX);
        m_bus0->attach(static_cast<std::uint16_t>(0x20 + slot), d);
        m_dspics.push_back(d);

        m_peers.push_back(hsim::ChainPtyPeer::create(*m_tmp, CHAIN_TTYS[slot]));
        auto model_config = brovand_asic::sim::ChainModelConfig::family(0x1362, 126);
        model_config.start_unaddressed = !pass;
        model_config.chip_id_word = 0x13620300;
        // Serial work frames (the serial dispatch loops): one chip searches
        // a small window around a known nonce, so real shares come out at
        // difficulty 1 (the daemon's floor for a share), one per job for the
        // work with that nonce's extranonce2 (02 on /dev/ttyS1 and ttyS2,
        // 05 on /dev/ttyS3).
        const std::uint32_t aimed = nonce_for_slot(slot);
        model_config.hashing_chips = {finder_chip(aimed)};
        model_config.zero_bits = 32;
        model_config.nonce_range = 256;
        model_config.nonce_start = aimed - 128;
        if (!m_config.chips_silent) {
            auto model = brovand_asic::sim::ChainModel::attach_pty(*m_peers.back(), model_config);
            model->set_power_gate([this, slot] { return chain_powered(slot); });
            m_models.push_back(std::move(model));
        }
        m_peers.back()->start();
    }

    m_engine = hsim::FpgaChainEngine::create();
    m_engine->place_devmem(*m_mem, ENGINE_BASE);
    if (pass) {
        m_engine->poke(fc::Block::Common, fc::AM2_CTRL, AM2_CTRL_MINING);
        m_engine->poke(fc::Block::Common, fc::BAUD_REG, fc::BAUD_3_125M);
    }
    if (m_config.rx_stuck) m_engine->set_never_empty(true);
    hsim::PacedTx paced;
    paced.clock = clock;
    paced.item_words = 20;
    paced.on_item = [this](std::span<const std::uint32_t> item) { on_item(item); };
    m_engine->set_paced_tx(std::move(paced));
    m_engine->clear_log();

    m_watchdog = hsim::FakeWatchdog::create();
    m_sysfs->clear_writes();
}

HybridUnit::~HybridUnit() {
    stop_pumping();
    for (auto& p : m_peers) p->stop();
}

void HybridUnit::stop_pumping() {
    m_stop.store(true);
    if (m_pumper.joinable()) m_pumper.join();
}

brovand_hal::HwEnv HybridUnit::env() const {
    brovand_hal::HwEnv env;
    env.root = m_sysfs->root();
    env.clock = brovand_hal::real_hw_clock();
    env.i2c = m_adapter;
    env.mem = m_mem;
    env.watchdogs = m_watchdog;
    return env;
}

bool HybridUnit::pwr_control_on() const {
    const std::optional<int> level = m_sysfs->level(PWR_CONTROL);
    return level && *level == (m_active_low ? 0 : 1);
}

bool HybridUnit::reset_high(std::size_t slot) const {
    const auto gpio = static_cast<std::uint32_t>(FIRST_RESET + slot);
    // A line exported as an output is driven through sysfs; otherwise the
    // bank's data bit drives it.
    if (m_sysfs->gpio_exported(gpio) && m_sysfs->gpio_attr(gpio, "direction") != "in")
        return m_sysfs->level(gpio).value_or(0) == 1;
    return (m_bank->data() >> slot & 1U) != 0;
}

bool HybridUnit::chain_powered(std::size_t slot) const {
    return m_dspics[slot]->rail_on() && m_apw->output_on() && reset_high(slot);
}

std::size_t HybridUnit::rails_on() const {
    if (!m_apw->output_on()) return 0;
    std::size_t n = 0;
    for (const auto& d : m_dspics) n += d->rail_on() ? 1 : 0;
    return n;
}

std::uint32_t HybridUnit::fan_pwm() const { return m_fans->pwm0() & 0x7F; }

std::size_t HybridUnit::pic_heartbeats() const {
    std::size_t n = 0;
    for (const auto& d : m_dspics) n += static_cast<std::size_t>(d->heartbeats());
    return n;
}

std::size_t HybridUnit::psu_frames() const { return m_apw->frames().size(); }

std::string HybridUnit::watchdog_state() const {
    const auto bytes = m_watchdog->bytes_written();
    if (bytes.empty()) return "none";
    return bytes.back() == 'V' && !m_watchdog->is_open() ? "disarmed" : "armed";
}

bool HybridUnit::untouched() const {
    for (const auto& w : m_sysfs->writes()) {
        if (w.path.starts_with(fmt::format("/sys/class/gpio/gpio{}/", PWR_CONTROL))) return false;
        for (std::size_t slot = 0; slot < CHAINS; ++slot)
            if (w.path.starts_with(fmt::format("/sys/class/gpio/gpio{}/", FIRST_RESET + slot))) return false;
        const bool export_file = w.path == "/sys/class/gpio/export" || w.path == "/sys/class/gpio/unexport";
        std::uint32_t line = 0;
        const auto [end, ec] = std::from_chars(w.bytes.data(), w.bytes.data() + w.bytes.size(), line);
        (void)end;
        const bool ours = line == PWR_CONTROL || (line >= FIRST_RESET && line < FIRST_RESET + CHAINS);
        if (export_file && ec == std::errc{} && ours) return false;
    }
    if (!m_bank->data_stores().empty() || m_bank->data() != m_bank_at_start) return false;
    for (const auto& d : m_dspics)
        if (!d->received_bytes().empty()) return false;
    if (!m_apw->frames().empty()) return false;
    if (m_fans->pwm0() != m_pwm_at_start[0] || m_fans->pwm1() != m_pwm_at_start[1]) return false;
    for (std::size_t slot = 0; slot < CHAINS; ++slot)
        if (m_tmp->read(eeprom_path(slot)) != m_eeprom_at_start[slot]) return false;
    for (const auto& e : m_eeproms)
        for (const auto& w : e->writes())
            if (w.size() > 1) return false;
    return true;
}

std::string HybridUnit::safe_line() const {
    return fmt::format("sim: safe rails_off={}/{} fan_pwm={} watchdog={} pwr_control={} untouched={}",
                       CHAINS - rails_on(), CHAINS, fan_pwm(), watchdog_state(), pwr_control_on() ? "on" : "off",
                       untouched() ? "yes" : "no");
}

bool HybridUnit::safe() const {
    if (m_config.passthrough) return untouched();
    return rails_on() == 0 && !pwr_control_on();
}

void HybridUnit::pump() {
    std::lock_guard lock(m_pump_mutex);
    // Each fan turns at 100 rpm per % of its duty (the register counts
    // revolutions per second).
    const std::array<std::uint32_t, 2> duty = {m_fans->pwm0() & 0x7F, m_fans->pwm1() & 0x7F};
    for (std::uint32_t fan = 0; fan < 4; ++fan) {
        const std::uint32_t rps = m_config.fan_stall ? 0 : duty[fan / 2] * 100 / 60;
        m_fans->set_tach(fan, rps);
    }
    for (std::size_t i = 0; i < m_models.size(); ++i) {
        // Replies to serial work frames: the chain mines without the FPGA.
        const std::size_t replies = m_models[i]->process_uart_work(*m_peers[i]);
        if (replies != 0) {
            m_mining.store(true);
            m_nonces.fetch_add(replies);
        }
    }
    // The engine's access log is not needed here; keep it from growing.
    m_engine->clear_log();
    if (m_config.pic_hb_dead && !m_hb_dead) {
        const int beats = m_dspics[0]->heartbeats();
        if (!m_hb_at_rail && m_dspics[0]->rail_on()) m_hb_at_rail = beats;
        if (m_hb_at_rail && beats > *m_hb_at_rail) {
            m_bus0->nack_address(0x20, true);
            m_hb_dead = true;
        }
    }
    if (m_config.mining_temp_c && !m_hot_applied && m_mining.load()) {
        for (auto& d : m_dspics) set_board_temps(*d, *m_config.mining_temp_c);
        m_hot_applied = true;
    }
    if (m_config.temps_die && !m_temps_dead && m_mining.load()) {
        for (auto& d : m_dspics) {
            for (std::uint8_t s = 0x48; s <= 0x4B; ++s) d->set_sensor(s, std::nullopt);
        }
        m_temps_dead = true;
    }
    if (m_config.psu_lost && !m_psu_gone && m_mining.load()) {
        m_apw->set_pwr_control([] { return false; });
        for (std::size_t slot = 0; slot < m_dspics.size(); ++slot) {
            m_dspics[slot]->set_rail(false);
            m_bus0->nack_address(static_cast<std::uint8_t>(0x20 + slot), true);
        }
        m_psu_gone = true;
        std::printf("sim: supply output lost\n");
        std::fflush(stdout);
    }
}

void HybridUnit::start_pumping() {
    m_pumper = std::thread([this] {
        while (!m_stop.load()) {
            pump();
            std::this_thread::sleep_for(20ms);
        }
    });
}

void HybridUnit::on_item(std::span<const std::uint32_t> item) {
    if (item.size() < 12 || !chain_powered(0)) return;
    m_mining.store(true);
    const std::uint64_t seen = ++m_items;
    if (m_config.no_nonces) return;
    // Words 1..3 carry the header's tail, 4..11 the midstate H7..H0; every
    // item is tried with block 100000's nonce, every 50th is also searched.
    swork::Bytes32 midstate{};
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint32_t word = item[4 + (7 - i)];
        for (int b = 0; b < 4; ++b) midstate[4 * i + b] = static_cast<std::uint8_t>(word >> (24 - 8 * b));
    }
    swork::HeaderTail tail{};
    store_le32(tail.data(), item[3]);
    store_le32(tail.data() + 4, item[2]);
    store_le32(tail.data() + 8, item[1]);
    const std::uint32_t w1 = (item[0] >> 1) << 9;
    std::size_t pushed = 0;
    if (swork::midstate_nonce_meets_target(midstate, tail, BLOCK_100000_NONCE,
                                           brovand_stratum::v1::difficulty::difficulty_to_target(1.0))) {
        m_engine->push_nonce(BLOCK_100000_NONCE, w1);
        ++pushed;
    }
    if (seen % 50 == 1) {
        swork::Bytes32 target{};
        target.fill(0xFF);
        target[0] = 0;
        for (std::uint32_t nonce = 0; nonce < 256; ++nonce) {
            if (swork::midstate_nonce_meets_target(midstate, tail, nonce, target)) {
                m_engine->push_nonce(nonce, w1);
                ++pushed;
            }
        }
    }
    m_nonces.fetch_add(pushed);
}

// ---- brovand-sim ---------------------------------------------------------------

namespace {

// The pool's side of a hybrid run: beside the shares judged, how many were
// judged invalid, how many repeated a share already submitted on the
// connection (same job, extranonce2, ntime, nonce and version bits), and the
// valid ones by the parity of their extranonce2 (the dual-chain loop draws
// chain A's and then chain B's from one counter reset on each clean job).
struct HybridPoolSide {
    PoolSide side;
    std::atomic<std::size_t> invalid{0};
    std::atomic<std::size_t> duplicates{0};
    std::array<std::atomic<std::size_t>, 2> valid_by_parity{};
};

constexpr auto JOB_REFRESH = 1s;

// Block 100000's job under a new id, as a clean job.
brovand_stratum::sim::SimJob refreshed_job(std::uint32_t n) {
    brovand_stratum::sim::SimJob job = brovand_stratum::sim::SimJob::block_100000();
    job.job_id = fmt::format("b100000-{}", n);
    return job;
}

// As serve_pool, and the job again under a new id after a share once the
// last job is a second old. The serial chains find their known nonces at
// fixed extranonce2 values; the daemon's duplicate set rightly drops the
// same reply for the same job, so without a new job a chain shares once.
Task<void> serve_hybrid_pool(brovand_stratum::sim::V1PoolSim* pool,
                             std::shared_ptr<brovand_common::clock::Clock> clock, HybridPoolSide* side) {
    std::uint32_t jobs = 0;
    for (;;) {
        std::unique_ptr<brovand_stratum::sim::V1PoolConn> conn = co_await pool->accept();
        if (!conn) continue;
        side->side.connected.store(true);
        (void)co_await conn->serve_handshake();
        (void)co_await conn->set_difficulty(1.0 / 16777216.0);
        (void)co_await conn->notify(brovand_stratum::sim::SimJob::block_100000());
        auto job_at = clock->now();
        std::set<std::string> seen;
        for (;;) {
            std::optional<brovand_stratum::sim::SubmitRecord> record = co_await conn->serve_submit();
            if (!record) break;
            side->side.submits.fetch_add(1);
            if (record->valid) {
                side->side.valid.fetch_add(1);
                const std::string& en2 = record->extranonce2;
                const bool odd = !en2.empty() && (std::string_view("13579bdfBDF").find(en2.back()) != std::string_view::npos);
                side->valid_by_parity[odd ? 1 : 0].fetch_add(1);
            } else {
                side->invalid.fetch_add(1);
            }
            const std::string key = fmt::format("{} {} {} {} {}", record->job_id, record->extranonce2, record->ntime,
                                                record->nonce, record->version_bits.value_or(""));
            if (!seen.insert(key).second) side->duplicates.fetch_add(1);
            if (clock->now() - job_at >= JOB_REFRESH) {
                (void)co_await conn->notify(refreshed_job(++jobs));
                job_at = clock->now();
            }
        }
    }
}

// With a Stratum V2 pool, whose judge counts duplicates among the rejected,
// the status line carries what it counted and no more.
Task<void> report_hybrid(const HybridUnit* unit, const HybridPoolSide* pool_side, bool sv2,
                         std::shared_ptr<brovand_common::clock::Clock> clock, std::optional<std::uint64_t> seconds) {
    const PoolSide* side = &pool_side->side;
    const auto start = std::chrono::steady_clock::now();
    bool stop_sent = false;
    for (;;) {
        co_await clock->sleep(1s);
        const auto whole =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (whole > 0 && whole % 5 == 0) {
            std::size_t resets_high = 0;
            for (std::size_t slot = 0; slot < HybridUnit::CHAINS; ++slot) resets_high += unit->reset_high(slot) ? 1 : 0;
            std::string v1_counts;
            if (!sv2) {
                v1_counts = fmt::format(" invalid={} duplicates={} valid_even_en2={} valid_odd_en2={}",
                                        pool_side->invalid.load(), pool_side->duplicates.load(),
                                        pool_side->valid_by_parity[0].load(), pool_side->valid_by_parity[1].load());
            }
            fmt::print("sim: status {} nonces={} rails_on={}/{} pwr_control={} resets_high={}/{} fan_pwm={} "
                       "pic_heartbeats={} psu_frames={}{}\n",
                       share_counts(*side, sv2), unit->nonces_pushed(), unit->rails_on(), HybridUnit::CHAINS,
                       unit->pwr_control_on() ? "on" : "off", resets_high, HybridUnit::CHAINS, unit->fan_pwm(),
                       unit->pic_heartbeats(), unit->psu_frames(), v1_counts);
            std::fflush(stdout);
        }
        if (seconds && !stop_sent && static_cast<std::uint64_t>(whole) >= *seconds) {
            stop_sent = true;
            ::kill(::getpid(), SIGTERM);
        }
    }
}

// Serves the Stratum V2 pool when there is one, else the V1 pool.
Task<brovand::main::MainOutcome> drive_hybrid(brovand::main::MainSeams seams, const HybridUnit* unit,
                                              brovand_stratum::sim::V1PoolSim* pool,
                                              brovand_stratum::sim::Sv2PoolSim* sv2, HybridPoolSide* side,
                                              std::optional<std::uint64_t> seconds,
                                              std::optional<std::chrono::seconds> sv2_gone_for) {
    brovand_common::runtime::TaskScope scope(co_await boost::asio::this_coro::executor);
    std::shared_ptr<brovand_common::clock::Clock> clock = seams.clock;
    if (sv2 != nullptr) {
        scope.spawn(serve_sv2_pool(sv2, &side->side, sv2_gone_for));
    } else {
        scope.spawn(serve_hybrid_pool(pool, clock, side));
    }
    scope.spawn(report_hybrid(unit, side, sv2 != nullptr, clock, seconds));
    // No mode flag: the daemon enters the hybrid mode from the platform
    // marker, as on the unit.
    auto handle = scope.spawn(brovand::main::async_main({}, std::move(seams)));
    auto joined = co_await handle.join();
    if (!joined) co_return brovand_common::fail("async main did not end normally");
    co_return std::move(*joined);
}

}  // namespace

int run_hybrid_sim(std::string_view unit_name, const std::vector<std::string>& faults,
                   std::optional<std::uint64_t> seconds, const std::string& root_dir, std::uint16_t http_port,
                   std::uint16_t cgminer_port, const std::string& webhook,
                   std::optional<std::uint16_t> grpc_port, const std::string& sv2_channel) {
    HybridUnitConfig config;
    config.passthrough = unit_name == "s19jpro-passthrough";
    config.root_dir = root_dir;
    const PoolFaults pool_faults = take_pool_faults(faults);
    if (pool_faults.refused) {
        fmt::print(stderr, "brovand-sim: {}\n", *pool_faults.refused);
        return 2;
    }
    for (const std::string& fault : pool_faults.rest) {
        if (std::optional<std::string> refused = apply_hybrid_fault(config, fault)) {
            fmt::print(stderr, "brovand-sim: {}\n", *refused);
            return 2;
        }
    }
    // Line 907 needs its polarity named; the unit's asserts low unless the
    // environment names one. Set before any thread starts.
    const bool named_low = std::getenv("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW") != nullptr;
    const bool named_high = std::getenv("BROVA_AM2_PWR_CONTROL_ACTIVE_HIGH") != nullptr;
    if (!named_low && !named_high) ::setenv("BROVA_AM2_PWR_CONTROL_ACTIVE_LOW", "1", 1);
    // The chains' UARTs open through the kernel tty (the ptys), and the FPGA
    // chain through /dev/mem, as after the work-TX UART's unbind.
    ::setenv("BROVA_PREFER_KERNEL_UART", "1", 0);
    // The fast hand-off sets 3.125 Mbaud through the 8250 driver's custom
    // divisor, which a pty refuses; the chains stay at 115200 unless the
    // environment says otherwise.
    ::setenv("BROVA_AM2_SKIP_FAST_UART", "1", 0);
    const bool active_low = !named_high || named_low;
    const bool no_nonces = config.no_nonces;
    const bool passthrough = config.passthrough;
    HybridUnit unit(std::move(config), active_low);

    auto runtime = brovand_common::runtime::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "brovand-sim: {}\n", runtime.error().display_chain());
        return 1;
    }
    auto seams = brovand::main::process_seams((*runtime)->executor());
    if (!seams) {
        fmt::print(stderr, "brovand-sim: {}\n", seams.error().display_chain());
        return 1;
    }
    auto pool = brovand_stratum::sim::V1PoolSim::start((*runtime)->executor());
    if (!pool) {
        fmt::print(stderr, "brovand-sim: pool simulator: {}\n", pool.error());
        return 1;
    }
    arm_pool_faults(**pool, pool_faults);
    // The V2 pool's delays run on the daemon's clock, which must outlive it.
    const std::shared_ptr<brovand_common::clock::Clock> pool_clock = seams->clock;
    std::optional<SimSv2Pool> sv2_side = start_sim_sv2_pool((*runtime)->executor(), *pool_clock, sv2_channel);
    if (!sv2_side) return 1;
    const std::unique_ptr<brovand_stratum::sim::Sv2PoolSim> sv2 = std::move(sv2_side->pool);
    UnitRunOptions options;
    options.pool_extra = std::move(sv2_side->pool_lines);
    options.http_port = http_port;
    options.cgminer_port = cgminer_port;
    options.model = std::nullopt;
    options.mining_extra = std::string("passthrough = ") + (passthrough ? "true" : "false") +
                           "\nserial_device = \"/dev/ttyS1\"\nfrequency_mhz = 525\n";
    if (no_nonces) options.mining_extra += "am2_no_nonce_timeout_s = 5\n";
    options.extra_config = std::string(THERMAL_UNIT_CONFIG);
    if (!webhook.empty()) options.extra_config += webhook_config(webhook);
    if (grpc_port) options.extra_config += grpc_config(*grpc_port);
    unit.tmp().write("/data/brovand.toml", unit_config(options, (*pool)->url()));
    std::string shown_root = unit.tmp().path("/").string();
    while (shown_root.size() > 1 && shown_root.back() == '/') shown_root.pop_back();
    fmt::print("sim: root {}\n", shown_root);
    fmt::print("sim: unit {}, pool {}, API http://127.0.0.1:{} (cgminer {})\n", unit_name,
               sv2 ? sv2->url() : (*pool)->url(), http_port, cgminer_port);
    std::fflush(stdout);
    seams->runner = std::make_shared<brovand_common::sim::FakeCommandRunner>();
    seams->root = unit.env().root;
    seams->hw = unit.env();
    unit.start_pumping();

    HybridPoolSide side;
    const auto ended = (*runtime)->block_on(
        drive_hybrid(std::move(*seams), &unit, pool->get(), sv2.get(), &side, seconds, pool_faults.gone_for));
    const bool quiesced = brovand_e2e::finish_sim_runtime(*runtime);
    // The run is over: a stop asked for from now on changes nothing.
    std::signal(SIGTERM, SIG_IGN);
    bool succeeded = false;
    if (!ended) {
        fmt::print(stderr, "brovand-sim: the run ended abnormally\n");
    } else if (!*ended) {
        fmt::print(stderr, "Error: {}\n", ended->error().display_chain());
    } else {
        succeeded = **ended == 0;
    }
    // A heartbeat in flight may still land within one interval of the end;
    // none may come after it.
    std::fflush(stdout);
    std::this_thread::sleep_for(HEARTBEAT_INTERVAL);
    const std::size_t pic_beats = unit.pic_heartbeats();
    const std::size_t psu_frames = unit.psu_frames();
    std::this_thread::sleep_for(HEARTBEAT_INTERVAL);
    fmt::print("sim: after end pic_heartbeats=+{} psu_frames=+{}\n", unit.pic_heartbeats() - pic_beats,
               unit.psu_frames() - psu_frames);
    fmt::print("sim: pool shares {}\n", share_counts(side.side, sv2 != nullptr));
    fmt::print("{}\n", unit.safe_line());
    std::fflush(stdout);
    std::fflush(stderr);
    const int status = succeeded && unit.safe() && quiesced ? 0 : 1;
    unit.stop_pumping();
    std::error_code ec;
    if (root_dir.empty()) std::filesystem::remove_all(unit.tmp().path("/"), ec);
    std::_Exit(status);
}

}  // namespace brovand_e2e
