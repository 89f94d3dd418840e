#pragma once
// The control board's three LED class devices laid out under a TempRoot
// ("/sys/class/leds/Green LED", "Red LED", "Red LED (inside)", each with
// brightness "0" and trigger "none"), with every brightness write recorded
// at the virtual time of the engine's clock.
//
// root() is the root to hand to the code under test.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_common/clock.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/sim/temp_root.hpp>

namespace brovand_hal::sim {

class LedBoard final : public brovand_common::fs::FsHooks, public std::enable_shared_from_this<LedBoard> {
public:
    // Times are measured from the clock's reading now.
    [[nodiscard]] static std::shared_ptr<LedBoard> create(const brovand_common::sim::TempRoot& temp,
                                                          std::shared_ptr<brovand_common::clock::Clock> clock);

    [[nodiscard]] brovand_common::fs::Root root();

    struct Write {
        brovand_common::clock::Duration at{};
        std::uint8_t led = 0;  // 0 green, 1 red, 2 inside
        bool on = false;       // "255" (true) or "0"
        friend bool operator==(const Write&, const Write&) = default;
    };
    // Brightness writes in order (trigger writes are not recorded).
    [[nodiscard]] std::vector<Write> writes() const;
    [[nodiscard]] std::vector<Write> writes_of(std::uint8_t led) const;
    void clear_writes();
    // The LED's brightness file holds a non-zero number.
    [[nodiscard]] bool is_on(std::uint8_t led) const;
    // Sets the brightness file directly (not recorded).
    void set(std::uint8_t led, bool on) const;
    // The raw text of a file under the LED directory ("trigger", "brightness").
    [[nodiscard]] std::string file(std::uint8_t led, std::string_view name) const;

    void after_write(std::string_view path, std::string_view bytes) override;

private:
    LedBoard(const brovand_common::sim::TempRoot& temp, std::shared_ptr<brovand_common::clock::Clock> clock);

    const brovand_common::sim::TempRoot& m_temp;
    std::shared_ptr<brovand_common::clock::Clock> m_clock;
    brovand_common::clock::Instant m_start;
    mutable std::mutex m_mutex;
    std::vector<Write> m_writes;
};

}  // namespace brovand_hal::sim
