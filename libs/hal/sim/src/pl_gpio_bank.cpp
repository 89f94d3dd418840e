#include <brovand_hal/sim/pl_gpio_bank.hpp>

#include <utility>

namespace brovand_hal::sim {

PlGpioBank::PlGpioBank(std::shared_ptr<FakeHwClock> clock, bool tri_read_only)
    : m_clock(std::move(clock)), m_tri_read_only(tri_read_only) {
    // Out of reset every AXI GPIO line is an input.
    m_tri = 0xFFFFFFFF;
}

std::shared_ptr<PlGpioBank> PlGpioBank::place_in(FakePhysMem& mem, std::shared_ptr<FakeHwClock> clock,
                                                 bool tri_read_only) {
    auto bank = std::make_shared<PlGpioBank>(std::move(clock), tri_read_only);
    mem.place(PHYS, LENGTH, bank);
    return bank;
}

std::uint32_t PlGpioBank::read32(std::uint32_t offset) {
    const std::lock_guard lock(m_mutex);
    if (offset == DATA) return m_data;
    if (offset == TRI) return m_tri;
    return 0;
}

void PlGpioBank::write32(std::uint32_t offset, std::uint32_t value) {
    const HwClock::Duration at = m_clock ? m_clock->elapsed() : HwClock::Duration{};
    const std::lock_guard lock(m_mutex);
    m_stores.push_back({at, offset, value});
    if (offset == DATA) m_data = value;
    if (offset == TRI && !m_tri_read_only) m_tri = value;
}

std::uint32_t PlGpioBank::data() const {
    const std::lock_guard lock(m_mutex);
    return m_data;
}

std::uint32_t PlGpioBank::tri() const {
    const std::lock_guard lock(m_mutex);
    return m_tri;
}

void PlGpioBank::set_data(std::uint32_t value) {
    const std::lock_guard lock(m_mutex);
    m_data = value;
}

void PlGpioBank::set_tri(std::uint32_t value) {
    const std::lock_guard lock(m_mutex);
    m_tri = value;
}

std::vector<PlGpioBank::Store> PlGpioBank::stores() const {
    const std::lock_guard lock(m_mutex);
    return m_stores;
}

std::vector<PlGpioBank::Store> PlGpioBank::data_stores() const {
    const std::lock_guard lock(m_mutex);
    std::vector<Store> out;
    for (const Store& s : m_stores) {
        if (s.offset == DATA) out.push_back(s);
    }
    return out;
}

}  // namespace brovand_hal::sim
