#pragma once
// GPIO character devices of a simulated board, behind the GpioChipOpener
// seam. Each chip node added opens; every uAPI v1 call is recorded with the
// virtual time of the clock given: the open, the line-handle request (line
// offsets, flags, default values, consumer label), the set-values and the
// release of the line descriptor and of the chip. Faults per chip: the open
// fails, the GET_LINEHANDLE ioctl fails, the ioctl "succeeds" with a negative
// descriptor, or SET_LINE_VALUES fails, so a caller's fallback chain can be
// walked one method at a time.
//
// The seam only serves the nodes; code that first checks "/dev/gpiochipN"
// exists under the root needs that file in the test's root too.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_hal/gpio_chip.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>

namespace brovand_hal::sim {

class FakeGpioChips final : public gpio::GpioChipOpener, public std::enable_shared_from_this<FakeGpioChips> {
public:
    [[nodiscard]] static std::shared_ptr<FakeGpioChips> create(std::shared_ptr<FakeHwClock> clock = nullptr);

    void add_chip(std::string_view path);
    // Faults (0 clears).
    void fail_open(std::string_view path, int errnum);
    void fail_request(std::string_view path, int errnum);
    void negative_fd(std::string_view path, int fd = -1);
    void fail_set_values(std::string_view path, int errnum);

    enum class Kind { Open, Request, SetValues, ReleaseLine, CloseChip };
    struct Event {
        HwClock::Duration at{};
        Kind kind = Kind::Open;
        std::string chip;
        // Request and SetValues: the first `lines` offsets / values.
        std::vector<std::uint32_t> offsets;
        std::vector<std::uint8_t> values;  // default values or values set
        std::uint32_t flags = 0;
        std::string label;
        int result = 0;  // errno of a refused call
    };
    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] std::vector<Event> events_of(Kind kind) const;
    // Chips and line handles handed out and not yet released.
    [[nodiscard]] int open_chips() const;
    [[nodiscard]] int open_lines() const;

    [[nodiscard]] std::expected<std::unique_ptr<gpio::GpioChip>, OsError> open(std::string_view path) override;

    // Called by the simulated chips and lines.
    void record(Event event);
    [[nodiscard]] HwClock::Duration now() const;
    struct Faults {
        int open = 0;
        int request = 0;
        std::optional<int> fd;
        int set_values = 0;
    };
    [[nodiscard]] Faults faults(std::string_view path) const;
    void line_count(int delta);
    void chip_count(int delta);

private:
    explicit FakeGpioChips(std::shared_ptr<FakeHwClock> clock);

    std::shared_ptr<FakeHwClock> m_clock;
    mutable std::mutex m_mutex;
    std::map<std::string, Faults, std::less<>> m_chips;
    std::vector<Event> m_events;
    int m_open_chips = 0;
    int m_open_lines = 0;
    int m_next_fd = 100;
};

}  // namespace brovand_hal::sim
