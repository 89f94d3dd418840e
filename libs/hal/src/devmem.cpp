#include <brovand_hal/devmem.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <fmt/format.h>

namespace brovand_hal::devmem {
namespace {

class MappedWindow final : public RegisterBlock {
public:
    MappedWindow(void* base, std::uint32_t length, std::string label)
        : m_base(static_cast<volatile std::uint32_t*>(base)), m_length(length), m_label(std::move(label)) {}
    ~MappedWindow() override { ::munmap(const_cast<std::uint32_t*>(m_base), m_length); }
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override {
        if (!allowed(offset)) return 0;
        return m_base[offset / 4];
    }
    void write32(std::uint32_t offset, std::uint32_t value) const override {
        if (!allowed(offset)) return;
        m_base[offset / 4] = value;
    }
    [[nodiscard]] std::uint32_t size() const override { return m_length; }
    [[nodiscard]] std::string_view name() const override { return m_label; }

private:
    [[nodiscard]] bool allowed(std::uint32_t offset) const {
        return offset % 4 == 0 && static_cast<std::uint64_t>(offset) + 4 <= m_length;
    }

    volatile std::uint32_t* m_base;
    std::uint32_t m_length;
    std::string m_label;
};

class HostPhysMem final : public PhysMem {
public:
    explicit HostPhysMem(brovand_common::fs::Root root) : m_root(std::move(root)) {}

    HalResult<std::unique_ptr<RegisterBlock>> map(std::uint64_t phys, std::uint32_t length,
                                                  std::string_view label) override {
        const std::string real = m_root.resolve(DEV_MEM_PATH).string();
        const int fd = brovand_common::fs::open_fd(real.c_str(), O_RDWR | O_SYNC);
        if (fd < 0) return std::unexpected(HalError::device_open(std::string(DEV_MEM_PATH), OsError::from_errno(errno)));
        void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(phys));
        const int map_errno = errno;
        ::close(fd);
        if (base == MAP_FAILED) {
            return std::unexpected(HalError::mmap_failed(std::string(label), map_errno));
        }
        return std::make_unique<MappedWindow>(base, length, std::string(label));
    }

private:
    brovand_common::fs::Root m_root;
};

}  // namespace

std::shared_ptr<PhysMem> host_phys_mem(brovand_common::fs::Root root) {
    return std::make_shared<HostPhysMem>(std::move(root));
}

}  // namespace brovand_hal::devmem
