#include <brovand_hal/glitch_monitor.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>
#include <brovand_hal/hw_env.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::glitch_monitor {
namespace {

constexpr std::string_view TARGET = "brovand_hal::glitch_monitor";
constexpr std::string_view DEVICE_NAME = "miner-glitch-monitor";

// The monitor's own window: a second descriptor on the device file and a
// second shared mapping through it. Offsets are checked by the monitor before
// any access; released by unmapping, then closing.
class SecondMapping final : public RegisterBlock {
public:
    SecondMapping(int fd, void* base) : m_fd(fd), m_base(static_cast<volatile std::uint32_t*>(base)) {}
    ~SecondMapping() override {
        ::munmap(const_cast<std::uint32_t*>(m_base), GLITCH_MAP_LEN);
        ::close(m_fd);
    }
    SecondMapping(const SecondMapping&) = delete;
    SecondMapping& operator=(const SecondMapping&) = delete;

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override {
        if (!uio::access_allowed(offset, GLITCH_MAP_LEN)) return 0;
        return m_base[offset / 4];
    }
    void write32(std::uint32_t offset, std::uint32_t value) const override {
        if (!uio::access_allowed(offset, GLITCH_MAP_LEN)) return;
        m_base[offset / 4] = value;
    }
    [[nodiscard]] std::uint32_t size() const override { return GLITCH_MAP_LEN; }
    [[nodiscard]] std::string_view name() const override { return DEVICE_NAME; }

private:
    int m_fd;
    volatile std::uint32_t* m_base;
};

using brovand_common::hex2;
using brovand_common::hex8;

}  // namespace

HalResult<BraiinsGlitchMonitor> BraiinsGlitchMonitor::open(const brovand_common::fs::Root& root,
                                                           std::uint8_t uio_index) {
    auto device = uio::UioDevice::open(root, uio_index);
    if (!device) return std::unexpected(device.error());

    const std::string path = fmt::format("/dev/uio{}", uio_index);
    const std::string real = root.resolve(path).string();
    const int fd = brovand_common::fs::open_fd(real.c_str(), O_RDWR);
    if (fd < 0) return std::unexpected(HalError::device_open(path, OsError::from_errno(errno)));
    void* base = ::mmap(nullptr, GLITCH_MAP_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(HalError::mmap_failed(path, err));
    }

    BROVAND_INFO(TARGET,
                 "Opened miner-glitch-monitor UIO (Braiins-am2 only — fd retained for AXI-Lite write permission)",
                 blog::field("uio", uio_index),
                 blog::display("base", fmt::format("0x{:08X}", reinterpret_cast<std::uintptr_t>(base))),
                 blog::field("size", GLITCH_MAP_LEN));
    return BraiinsGlitchMonitor(std::move(*device), std::make_unique<SecondMapping>(fd, base), uio_index);
}

HalResult<BraiinsGlitchMonitor> BraiinsGlitchMonitor::open(const HwEnv& env, std::uint8_t uio_index) {
    return open(env.root, uio_index);
}

BraiinsGlitchMonitor::BraiinsGlitchMonitor(uio::UioDevice uio, std::unique_ptr<RegisterBlock> words,
                                           std::uint8_t uio_index)
    : m_uio(std::move(uio)), m_words(std::move(words)), m_map_len(m_words->size()), m_uio_index(uio_index) {}

HalResult<void> BraiinsGlitchMonitor::check_offset(std::uint32_t offset) const {
    if (static_cast<std::uint64_t>(offset) + 4 > m_map_len) {
        return std::unexpected(HalError::register_out_of_bounds(std::string(DEVICE_NAME), offset, m_map_len));
    }
    return {};
}

HalResult<std::uint32_t> BraiinsGlitchMonitor::read_word(std::uint32_t offset) const {
    if (offset % 4 != 0) {
        return std::unexpected(
            HalError::other(fmt::format("BraiinsGlitchMonitor::read_word offset 0x{:X} not 4-byte aligned", offset)));
    }
    if (auto ok = check_offset(offset); !ok) return std::unexpected(ok.error());
    return m_words->read32(offset);
}

namespace {
std::optional<std::uint32_t> mirror_offset(std::uint8_t chain_phys_idx) {
    switch (chain_phys_idx) {
        case 2: return RELAY_MIRROR_CHAIN2;
        case 3: return RELAY_MIRROR_CHAIN3;
        default: return std::nullopt;
    }
}
}  // namespace

HalResult<std::uint32_t> BraiinsGlitchMonitor::read_uart_relay_status(std::uint8_t chain_phys_idx) const {
    const auto offset = mirror_offset(chain_phys_idx);
    if (!offset) {
        return std::unexpected(HalError::other(
            fmt::format("BraiinsGlitchMonitor: no UART relay status mirror offset for chain_phys_idx={} (only 2 and 3 "
                        "are populated on .139 Braiins-am2)",
                        chain_phys_idx)));
    }
    if (auto ok = check_offset(*offset); !ok) return std::unexpected(ok.error());
    const std::uint32_t value = m_words->read32(*offset);
    BROVAND_INFO(TARGET, "BraiinsGlitchMonitor: UART relay status mirror read (Braiins-am2 diagnostic)",
                 blog::field("chain_phys_idx", chain_phys_idx), blog::display("offset", hex2(*offset)),
                 blog::display("value", hex8(value)));
    return value;
}

HalResult<MirrorWriteOutcome> BraiinsGlitchMonitor::mirror_write(std::uint8_t chain_phys_idx) const {
    const auto offset = mirror_offset(chain_phys_idx);
    if (!offset) {
        return std::unexpected(HalError::other(
            fmt::format("BraiinsGlitchMonitor: no glitch-status mirror offset for chain_phys_idx={}", chain_phys_idx)));
    }
    if (auto ok = check_offset(*offset); !ok) return std::unexpected(ok.error());

    MirrorWriteOutcome out;
    out.offset = *offset;
    out.pre = m_words->read32(*offset);
    m_words->write32(*offset, MIRROR_WRITE_VALUE);
    out.post = m_words->read32(*offset);

    BROVAND_INFO(TARGET,
                 "BraiinsGlitchMonitor: forced glitch-status mirror write attempt (diagnostic-only; expected NO-OP on "
                 "stock hardware)",
                 blog::field("chain_phys_idx", chain_phys_idx), blog::display("offset", hex2(out.offset)),
                 blog::display("pre", hex8(out.pre)), blog::display("wrote", hex8(out.wrote)),
                 blog::display("post", hex8(out.post)));
    if (out.post != out.wrote) {
        BROVAND_WARN(TARGET,
                     "BraiinsGlitchMonitor: mirror write was NO-OP (post != wrote). This is expected on stock "
                     "hardware. Real control lives at BM1362 ASIC reg 0x2C — see brovand_asic::bm1362::uart_relay.",
                     blog::field("chain_phys_idx", chain_phys_idx), blog::display("offset", hex2(out.offset)),
                     blog::display("wrote", hex8(out.wrote)), blog::display("post", hex8(out.post)));
    }
    return out;
}

}  // namespace brovand_hal::glitch_monitor
