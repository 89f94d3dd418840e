#include <brovand_hal/stock_fpga.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/log.hpp>
#include <brovand_hal/hw_env.hpp>
#include <brovand_hal/uio.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::stock_fpga {

namespace {

constexpr std::string_view TARGET = "brovand_hal::stock_fpga";

// The mapped first page of the device; owns the descriptor and the mapping.
class DevicePage final : public RegisterBlock {
public:
    DevicePage(int fd, void* base) : m_fd(fd), m_base(static_cast<volatile std::uint32_t*>(base)) {}
    ~DevicePage() override {
        ::munmap(const_cast<std::uint32_t*>(m_base), MAP_SIZE);
        ::close(m_fd);
    }
    DevicePage(const DevicePage&) = delete;
    DevicePage& operator=(const DevicePage&) = delete;

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override {
        if (!uio::access_allowed(offset, MAP_SIZE)) return 0;
        return m_base[offset / 4];
    }
    void write32(std::uint32_t offset, std::uint32_t value) const override {
        if (!uio::access_allowed(offset, MAP_SIZE)) return;
        m_base[offset / 4] = value;
    }
    [[nodiscard]] std::uint32_t size() const override { return MAP_SIZE; }
    [[nodiscard]] std::string_view name() const override { return DEVICE_PATH; }

private:
    int m_fd;
    volatile std::uint32_t* m_base;
};

HalResult<std::unique_ptr<RegisterBlock>> map_device(const brovand_common::fs::Root& root) {
    const std::string real = root.resolve(DEVICE_PATH).string();
    const int fd = ::open(real.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(HalError::device_open(std::string(DEVICE_PATH), OsError::from_errno(errno)));
    void* base = ::mmap(nullptr, MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(HalError::mmap_failed(std::string(DEVICE_PATH), err));
    }
    return std::make_unique<DevicePage>(fd, base);
}

std::string hex(std::uint32_t v) { return fmt::format("0x{:X}", v); }

}  // namespace

StockFpga::StockFpga(std::unique_ptr<RegisterBlock> page, std::shared_ptr<HwClock> clock)
    : m_page(std::move(page)), m_clock(std::move(clock)) {}

HalResult<StockFpga> StockFpga::open(const brovand_common::fs::Root& root) {
    auto page = map_device(root);
    if (!page) return std::unexpected(std::move(page.error()));
    return over(std::move(*page), real_hw_clock());
}

HalResult<StockFpga> StockFpga::open(const HwEnv& env) {
    auto page = env.stock_window ? env.stock_window->open_window() : map_device(env.root);
    if (!page) return std::unexpected(std::move(page.error()));
    return over(std::move(*page), env.clock);
}

StockFpga StockFpga::over(std::unique_ptr<RegisterBlock> page, std::shared_ptr<HwClock> clock) {
    StockFpga fpga(std::move(page), std::move(clock));
    fpga.identify();
    return fpga;
}

void StockFpga::identify() const {
    const std::uint32_t version = read_reg(HARDWARE_VERSION);
    const auto board_type = static_cast<std::uint8_t>((version >> 8) & 0xFF);
    BROVAND_INFO(TARGET, "Stock FPGA opened: HARDWARE_VERSION=0x{:08X}", version,
                 blog::display("version", fmt::format("0x{:08X}", version)),
                 blog::display("board_type", fmt::format("0x{:02X}", board_type)));
    if (board_type != S9_BOARD_TYPE) {
        BROVAND_WARN(TARGET, "FPGA board type mismatch (expected C5 for S9, got 0x{:02X})", board_type,
                     blog::display("expected", fmt::format("0x{:02X}", S9_BOARD_TYPE)),
                     blog::display("actual", fmt::format("0x{:02X}", board_type)));
    }
}

std::uint32_t StockFpga::read_reg(std::uint32_t offset) const {
    if (!uio::access_allowed(offset, m_size)) [[unlikely]] {
        BROVAND_ERROR(TARGET, "stock FPGA register read rejected: offset out of bounds or misaligned",
                      blog::display("offset", hex(offset)), blog::display("size", hex(m_size)));
        return 0;
    }
    return m_page->read32(offset);
}

void StockFpga::write_reg(std::uint32_t offset, std::uint32_t value) const {
    if (!uio::access_allowed(offset, m_size)) [[unlikely]] {
        BROVAND_ERROR(TARGET, "stock FPGA register write rejected: offset out of bounds or misaligned",
                      blog::display("offset", hex(offset)), blog::display("size", hex(m_size)),
                      blog::display("value", hex(value)));
        return;
    }
    m_page->write32(offset, value);
}

}  // namespace brovand_hal::stock_fpga
