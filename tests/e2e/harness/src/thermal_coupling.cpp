/*
 * Ties a simulated mining unit to a thermal plant model in a closed loop. Each step reads rails,
 * voltages, PLL words and fan PWM from the simulated devices, moves the plant on by the elapsed
 * time, then writes tachometer speeds, board sensor readings and the die temperature file back for
 * the software under test. Fault setters change the plant or the outputs, and the next steps carry
 * the effect through. One mutex guards the plant and the bookkeeping, and functions ending in
 * _locked expect the caller to hold it. Steps also keep a sample log and fire one-shot triggers,
 * whose actions run after the mutex is released.
 */
#include <brovand_e2e/thermal_coupling.hpp>

#include <brovand_e2e/sim_unit.hpp>

#include <brovand/modes/default/pic_heartbeat.hpp>
#include <brovand_asic/drivers/bm1387.hpp>
#include <brovand_asic/drivers/chip_spec.hpp>
#include <brovand_asic/sim/chain_model.hpp>
#include <brovand_asic/sim/sim_dspic33.hpp>
#include <brovand_asic/sim/sim_pic16.hpp>
#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_hal/sim/fan_blocks.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace brovand_e2e {

namespace tsim = brovand_thermal::sim;
using namespace std::chrono_literals;

namespace {

constexpr auto STEP = 100ms;
constexpr auto SAMPLE_EVERY = 1s;
// How often the chips' nonce counts are looked at, and how long work
// counts as flowing after the last new nonce (nonces come in bursts).
constexpr auto WORK_CHECK = 1s;
// Compared inclusively with plant time at each WORK_CHECK. It has to stay longer than that
// interval, or one check without a new nonce would stop the work.
constexpr auto WORK_WINDOW = 3s;
constexpr std::string_view IIO = "/sys/bus/iio/devices/iio:device0/";
constexpr std::uint8_t FIRST_LM75 = 0x48;
constexpr std::uint8_t LAST_LM75 = 0x4B;
constexpr int FANS = 4;

// Watts per chip per (V^2 x MHz) of the power model the tuner uses.
double power_coefficient(std::uint16_t chip_id) {
    switch (chip_id) {
        case 0x1398: return 4.14e-5;
        case 0x1397: return 4.85e-5;
        // Every other chip id, 0x1387 included, takes this coefficient.
        default: return 1.16e-4;
    }
}

// An LM75 word: the temperature in eighths of a degree, left-aligned in 16
// bits, within the sensor's range.
std::uint16_t lm75_word(double c) {
    // Clamping comes before scaling, so the count stays within -440 to 1023 and fits the 11 signed
    // bits that the shift leaves.
    const long eighths = std::lround(std::clamp(c, -55.0, 127.875) * 8.0);
    // 25.0 C gives 200 eighths, and 200 << 5 is 0x1900. The cast to unsigned before the shift
    // keeps the two's complement bits of a negative reading: -1.0 C gives -8, then 0xFF00.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(eighths)) << 5);
}

// 25 MHz x fbdiv / (refdiv x post1 x post2) of a BM139x PLL0 word.
std::optional<double> bm139x_pll_mhz(std::uint32_t word) {
    const std::uint32_t fbdiv = (word >> 16) & 0xFFF;
    const std::uint32_t refdiv = (word >> 8) & 0x3F;
    const std::uint32_t post1 = (word >> 4) & 0x7;
    const std::uint32_t post2 = word & 0x7;
    // A zero divider would divide by zero and a zero fbdiv would mean 0 MHz, so neither counts as
    // a frequency and the caller falls back.
    if (fbdiv == 0 || refdiv == 0 || post1 == 0 || post2 == 0) return std::nullopt;
    // Word 0x00A00241 holds fbdiv 160, refdiv 2, post1 4 and post2 1: 25 x 160 / 8 = 500 MHz.
    return 25.0 * fbdiv / (refdiv * post1 * post2);
}

// Replaces a file whole, so a reader never sees it half written.
void replace_file(const std::filesystem::path& path, const std::string& content) {
    // The temporary file sits beside the target, so the rename stays within one file system and
    // swaps the name in one step.
    const auto tmp = std::filesystem::path(path).concat(".part");
    {
        // The inner scope closes the stream, and so flushes it, before the rename puts the file in
        // place.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // A failed rename is not reported; the target then keeps its earlier content.
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
}

tsim::ThermalPlantConfig plant_config(const SimUnit& unit, double ambient_c) {
    const SimUnitConfig& config = unit.config();
    const auto* row = brovand_asic::drivers::chip_spec_for(config.chip_id);
    tsim::ThermalPlantConfig c;
    c.chains = config.chains;
    c.k_w_per_v2_mhz = power_coefficient(config.chip_id);
    c.nominal_frequency_mhz = row != nullptr ? row->default_freq : 650.0;
    // A configured voltage wins over the chip's default, and 12000 mV serves a chip id without a
    // spec row.
    c.nominal_voltage_mv = config.voltage_mv ? *config.voltage_mv : row != nullptr ? row->default_voltage_mv : 12000.0;
    c.nominal_chips = config.chip_count;
    c.ambient_c = ambient_c;
    return c;
}

}  // namespace

ThermalCoupling::ThermalCoupling(SimUnit& unit, double ambient_c)
    : m_unit(unit),
      m_plant(plant_config(unit, ambient_c)),
      m_sensor_written(unit.config().chains),
      m_nonces_seen(unit.config().chains, 0),
      m_last_nonce(unit.config().chains),
      m_work_flowing(unit.config().chains, false) {
    const auto* row = brovand_asic::drivers::chip_spec_for(unit.config().chip_id);
    m_nominal_mhz = row != nullptr ? row->default_freq : 650.0;
    for (std::size_t i = 0; i < unit.config().chains; ++i) m_plant.set_hashing_chips(i, unit.config().chip_count);
    // Offset 0 and scale 1: the raw file carries millidegrees.
    m_unit.tmp().write(std::string(IIO) + "in_temp0_offset", "0\n");
    m_unit.tmp().write(std::string(IIO) + "in_temp0_scale", "1\n");
    // The devices get their first readings here, so they hold the plant's starting state before
    // the first step.
    std::lock_guard lock(m_mutex);
    write_devices_locked();
}

ThermalCoupling::~ThermalCoupling() = default;

// Changes only the plant's input; the device readings follow with the next step.
void ThermalCoupling::set_ambient_c(double c) {
    std::lock_guard lock(m_mutex);
    m_plant.set_ambient_c(c);
}

void ThermalCoupling::ramp_ambient(double target_c, double rate_c_per_s) {
    std::lock_guard lock(m_mutex);
    m_plant.ramp_ambient(target_c, rate_c_per_s);
}

void ThermalCoupling::set_fan_fault(tsim::FanFault fault) {
    std::lock_guard lock(m_mutex);
    m_plant.set_fan_fault(fault);
    // Written at once, so the devices need not wait for the next step.
    write_devices_locked();
}

// Applies the same fault to the board sensor of every chain.
void ThermalCoupling::set_board_sensor_fault(tsim::SensorFault fault) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_plant.chain_count(); ++i) m_plant.set_sensor_fault(i, fault);
    write_devices_locked();
}

void ThermalCoupling::set_die_unreadable(bool unreadable) {
    std::lock_guard lock(m_mutex);
    m_die_unreadable = unreadable;
    // Forgetting the last written value forces a fresh write when the fault ends. Without this, an
    // unchanged die temperature would match the old value and the removed file would stay missing.
    m_die_written.reset();
    write_die_locked();
}

// Each trigger fires at most once. The condition is tested in every step with the mutex held, so
// it should be quick; the action runs later without it and may call the setters or add triggers.
void ThermalCoupling::on(std::function<bool(const ThermalCoupling&)> when,
                         std::function<void(ThermalCoupling&)> action) {
    std::lock_guard lock(m_mutex);
    m_triggers.push_back(Trigger{std::move(when), std::move(action)});
}

brovand_common::runtime::Task<void> ThermalCoupling::run(std::shared_ptr<brovand_common::clock::Clock> clock,
                                                         brovand_common::sync::CancellationToken stop) {
    auto last = clock->now();
    while (!stop.is_cancelled()) {
        co_await clock->sleep(STEP);
        const auto now = clock->now();
        // The measured time is passed on, not STEP, so a late wake-up does not slow the plant
        // down. A stop during the sleep still lets this last step run.
        step(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last));
        last = now;
    }
}

void ThermalCoupling::step(std::chrono::nanoseconds dt) {
    std::vector<std::function<void(ThermalCoupling&)>> fired;
    {
        std::lock_guard lock(m_mutex);
        // Reading comes before the advance and writing after it, so the plant moves on with the
        // current rails and fan duty and the devices show the result within the same step.
        read_devices_locked();
        m_since_work_check += dt;
        if (m_since_work_check >= WORK_CHECK) {
            // Set to zero, not reduced by WORK_CHECK: one long step counts as a single check.
            m_since_work_check = {};
            for (std::size_t i = 0; i < m_plant.chain_count(); ++i) {
                const auto& model = m_unit.models[i];
                const std::size_t found = model ? model->found_count() : 0;
                // Any change of the count is news, even a drop. The time is the plant's before
                // this step's advance.
                if (found != m_nonces_seen[i]) m_last_nonce[i] = m_plant.elapsed();
                m_nonces_seen[i] = found;
                // With the last new nonce noted at 10 s, a check at 13 s still finds work flowing
                // and one at 14 s does not. Before the first nonce the time is empty and the
                // answer is false.
                m_work_flowing[i] = m_last_nonce[i] && m_plant.elapsed() - *m_last_nonce[i] <= WORK_WINDOW;
                m_plant.set_work_flowing(i, m_work_flowing[i]);
            }
        }
        m_plant.advance(dt);
        write_devices_locked();
        m_since_sample += dt;
        if (m_since_sample >= SAMPLE_EVERY) {
            m_since_sample = {};
            m_samples.push_back(Sample{std::chrono::duration_cast<std::chrono::milliseconds>(m_plant.elapsed()),
                                       rails_on(), max_board_c(), m_plant.die_temp_c(), fan_pwm(), mining_locked()});
            brovand_common::sim::keep_newest_in_long_run(m_samples);
        }
        for (Trigger& t : m_triggers) {
            // The exchange empties the action, which marks the trigger as spent; its entry stays
            // in the list and is skipped from then on.
            if (t.action && t.when(*this)) fired.push_back(std::exchange(t.action, nullptr));
        }
    }
    // Run outside the lock and after the loop over m_triggers, so an action that calls on() cannot
    // disturb that iteration.
    for (auto& action : fired) action(*this);
}

void ThermalCoupling::read_devices_locked() {
    for (std::size_t i = 0; i < m_plant.chain_count(); ++i) {
        bool on = false;
        double mv = 0.0;
        if (i < m_unit.dspics.size()) {
            on = m_unit.dspics[i]->rail_on();
            mv = m_unit.dspics[i]->setpoint_mv();
        } else if (i < m_unit.pic16s.size()) {
            on = m_unit.pic16s[i]->rail_on();
            // Without a DAC code the voltage stays at 0 mV.
            if (const auto dac = m_unit.pic16s[i]->dac()) mv = brovand::daemon::pic16_mv_for_code(*dac);
        }
        m_plant.set_rail(i, on, mv);
        // Chips without power hash nothing, whenever the next work reaches them.
        if (!on && i < m_unit.models.size() && m_unit.models[i]) m_unit.models[i]->note_unpowered();
        m_plant.set_frequency_mhz(i, frequency_mhz(i));
    }
    m_plant.set_fan_duty(static_cast<double>(m_unit.fans->pwm0()));
}

double ThermalCoupling::frequency_mhz(std::size_t chain) const {
    const auto& model = m_unit.models[chain];
    if (!model) return 0.0;
    const std::vector<std::uint32_t> words = model->pll_history(0);
    // Until a PLL word has been written the chain counts as running at the chip's default, and so
    // does a word that cannot be decoded. A missing model gives 0 MHz instead.
    if (words.empty()) return m_nominal_mhz;
    if (m_unit.config().chip_id == 0x1387) {
        const auto mhz = brovand_asic::drivers::bm1387::frequency_for_pll_word(words.back());
        return mhz ? *mhz : m_nominal_mhz;
    }
    return bm139x_pll_mhz(words.back()).value_or(m_nominal_mhz);
}

void ThermalCoupling::write_devices_locked() {
    write_die_locked();
    // Tachometers count revolutions per second.
    const std::uint32_t rps = m_plant.tach_rpm() / 60;
    for (int f = 0; f < FANS; ++f) m_unit.fans->set_tach(static_cast<std::uint32_t>(f), rps);

    for (std::size_t i = 0; i < m_plant.chain_count(); ++i) {
        const std::optional<float> reading = m_plant.board_sensor_c(i);
        // A sensor cannot report a number it has no code for: NaN is silence.
        const bool readable = reading && std::isfinite(*reading);
        if (i < m_unit.dspics.size()) {
            const std::optional<int> word = readable ? std::optional<int>(lm75_word(*reading)) : std::nullopt;
            // An unchanged reading is not sent again; the cached value also covers the silent
            // state, so a lasting fault is written once.
            if (word == m_sensor_written[i]) continue;
            m_sensor_written[i] = word;
            // All four LM75 addresses, 0x48 to 0x4B, report the same board temperature.
            for (std::uint8_t s = FIRST_LM75; s <= LAST_LM75; ++s) {
                m_unit.dspics[i]->set_sensor(s, word ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*word))
                                                     : std::nullopt);
            }
        } else if (m_unit.models[i]) {
            // The BM1387 board's TMP451 behind chip 0's relay: whole degrees.
            const std::optional<int> whole =
                readable ? std::optional<int>(std::clamp(static_cast<int>(std::lround(*reading)), 0, 127))
                         : std::nullopt;
            if (whole == m_sensor_written[i]) continue;
            m_sensor_written[i] = whole;
            if (!whole) {
                m_unit.models[i]->set_sensor(std::nullopt);
                continue;
            }
            const auto t = static_cast<std::uint8_t>(*whole);
            m_unit.models[i]->set_sensor(
                brovand_asic::sim::RelaySensor{0x98, {{0xFE, 0x55}, {0xFF, 0x20}, {0x01, t}, {0x00, t}}, 2});
        }
    }
}

void ThermalCoupling::write_die_locked() {
    const std::string raw = m_unit.tmp().path(std::string(IIO) + "in_temp0_raw").string();
    if (m_die_unreadable) {
        std::error_code ec;
        // Repeated on each write while the fault lasts; a file already gone is no error.
        std::filesystem::remove(raw, ec);
        return;
    }
    // 61.234 C is written as 61234, which is the reading itself under the offset 0 and scale 1 set
    // in the constructor.
    const long long milli = std::llround(m_plant.die_temp_c() * 1000.0);
    if (m_die_written == milli) return;
    m_die_written = milli;
    replace_file(raw, fmt::format("{}\n", milli));
}

std::chrono::nanoseconds ThermalCoupling::elapsed() const {
    std::lock_guard lock(m_mutex);
    return m_plant.elapsed();
}

double ThermalCoupling::max_board_c() const {
    std::lock_guard lock(m_mutex);
    // Starts from chain 0, so the unit needs at least one chain.
    double hottest = m_plant.board_temp_c(0);
    for (std::size_t i = 1; i < m_plant.chain_count(); ++i) hottest = std::max(hottest, m_plant.board_temp_c(i));
    return hottest;
}

double ThermalCoupling::ambient_c() const {
    std::lock_guard lock(m_mutex);
    return m_plant.ambient_c();
}

std::uint32_t ThermalCoupling::fan_pwm() const { return m_unit.fans->pwm0(); }

std::size_t ThermalCoupling::rails_on() const { return m_unit.rails_on(); }

bool ThermalCoupling::mining() const {
    std::lock_guard lock(m_mutex);
    return mining_locked();
}

bool ThermalCoupling::mining_locked() const {
    // A rail going off ends mining at once, while a chain that merely stops finding nonces counts
    // until WORK_WINDOW has passed.
    if (m_unit.rails_on() != m_plant.chain_count()) return false;
    return std::all_of(m_work_flowing.begin(), m_work_flowing.end(), [](bool b) { return b; });
}

std::vector<ThermalCoupling::Sample> ThermalCoupling::samples() const {
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so a caller can go through it while steps add more samples.
    return m_samples;
}

// These names must match the ones apply_thermal_fault handles; a new fault belongs in both.
bool is_thermal_fault(std::string_view fault) { return fault == "fan-stall" || fault == "die-temp-fail"; }

bool apply_thermal_fault(ThermalCoupling& coupling, std::string_view fault) {
    if (fault == "fan-stall") {
        coupling.set_fan_fault(tsim::FanFault::Stalled);
        return true;
    }
    if (fault == "die-temp-fail") {
        coupling.set_die_unreadable(true);
        return true;
    }
    // An unknown name changes nothing, and the caller learns it from the false.
    return false;
}

}  // namespace brovand_e2e
