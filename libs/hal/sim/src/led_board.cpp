#include <brovand_hal/sim/led_board.hpp>

#include <array>
#include <utility>

#include <brovand_common/text.hpp>

namespace brovand_hal::sim {
namespace {

constexpr std::array<std::string_view, 3> DIRS = {"/sys/class/leds/Green LED", "/sys/class/leds/Red LED",
                                                  "/sys/class/leds/Red LED (inside)"};

std::string dir_file(std::uint8_t led, std::string_view name) {
    return std::string(DIRS.at(led)) + "/" + std::string(name);
}

}  // namespace

std::shared_ptr<LedBoard> LedBoard::create(const brovand_common::sim::TempRoot& temp,
                                           std::shared_ptr<brovand_common::clock::Clock> clock) {
    for (std::uint8_t led = 0; led < DIRS.size(); ++led) {
        temp.write(dir_file(led, "brightness"), "0\n");
        temp.write(dir_file(led, "trigger"), "none\n");
    }
    return std::shared_ptr<LedBoard>(new LedBoard(temp, std::move(clock)));
}

LedBoard::LedBoard(const brovand_common::sim::TempRoot& temp, std::shared_ptr<brovand_common::clock::Clock> clock)
    : m_temp(temp), m_clock(std::move(clock)), m_start(m_clock->now()) {}

brovand_common::fs::Root LedBoard::root() { return m_temp.root().with_hooks(shared_from_this()); }

std::vector<LedBoard::Write> LedBoard::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::vector<LedBoard::Write> LedBoard::writes_of(std::uint8_t led) const {
    std::vector<Write> out;
    for (const Write& w : writes()) {
        if (w.led == led) out.push_back(w);
    }
    return out;
}

void LedBoard::clear_writes() {
    std::lock_guard lock(m_mutex);
    m_writes.clear();
}

bool LedBoard::is_on(std::uint8_t led) const {
    auto value =
        brovand_common::text::parse_int<std::uint32_t>(brovand_common::text::trim(file(led, "brightness")));
    return value && *value != 0;
}

void LedBoard::set(std::uint8_t led, bool on) const { m_temp.write(dir_file(led, "brightness"), on ? "255" : "0"); }

std::string LedBoard::file(std::uint8_t led, std::string_view name) const { return m_temp.read(dir_file(led, name)); }

void LedBoard::after_write(std::string_view path, std::string_view bytes) {
    for (std::uint8_t led = 0; led < DIRS.size(); ++led) {
        if (path == dir_file(led, "brightness")) {
            std::lock_guard lock(m_mutex);
            m_writes.push_back(Write{m_clock->now() - m_start, led, bytes != "0"});
            return;
        }
    }
}

}  // namespace brovand_hal::sim
