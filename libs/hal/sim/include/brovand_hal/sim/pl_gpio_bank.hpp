#pragma once
// The am2 programmable-logic GPIO bank (AXI GPIO at 0x41210000) that carries
// the hash-board reset lines 897..=901: DATA at +0x00, TRI at +0x04. Every
// store is logged with the virtual time of the clock given, so a test can
// read a reset pulse off the log (low for 10 ms, bit 4 held high). With a
// read-only TRI (the all-outputs bitstream) direction writes are ignored.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>

namespace brovand_hal::sim {

class PlGpioBank final : public RegisterModel {
public:
    static constexpr std::uint64_t PHYS = 0x41210000;
    static constexpr std::uint32_t LENGTH = 4096;
    static constexpr std::uint32_t DATA = 0x00;
    static constexpr std::uint32_t TRI = 0x04;

    explicit PlGpioBank(std::shared_ptr<FakeHwClock> clock, bool tri_read_only = false);

    // Makes a bank and places it in `mem` at 0x41210000.
    static std::shared_ptr<PlGpioBank> place_in(FakePhysMem& mem, std::shared_ptr<FakeHwClock> clock,
                                                bool tri_read_only = false);

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    [[nodiscard]] std::uint32_t data() const;
    [[nodiscard]] std::uint32_t tri() const;
    // Sets a register as the hardware would show it, without logging.
    void set_data(std::uint32_t value);
    void set_tri(std::uint32_t value);

    struct Store {
        HwClock::Duration at{};
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
        friend bool operator==(const Store&, const Store&) = default;
    };
    // Every store, ignored ones included, in order.
    [[nodiscard]] std::vector<Store> stores() const;
    // Stores to DATA only.
    [[nodiscard]] std::vector<Store> data_stores() const;

private:
    std::shared_ptr<FakeHwClock> m_clock;
    bool m_tri_read_only;
    mutable std::mutex m_mutex;
    std::uint32_t m_data = 0;
    std::uint32_t m_tri = 0;
    std::vector<Store> m_stores;
};

}  // namespace brovand_hal::sim
