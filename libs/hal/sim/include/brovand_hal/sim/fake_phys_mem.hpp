#pragma once
// Physical memory of a simulated control board: register models placed at
// physical addresses, served through the PhysMem seam. A mapping of any
// window inside a placed model reaches that model (offsets shifted by the
// window's start); a mapping elsewhere fails like an mmap of a hole.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <brovand_hal/devmem.hpp>

namespace brovand_hal::sim {

// A block of registers with behaviour. Called under no lock of the seam;
// models used from several threads guard themselves.
class RegisterModel {
public:
    virtual ~RegisterModel() = default;
    [[nodiscard]] virtual std::uint32_t read32(std::uint32_t offset) = 0;
    virtual void write32(std::uint32_t offset, std::uint32_t value) = 0;
};

// Plain memory words (zero at start) with optional per-offset hooks: a read
// hook replaces what a read returns, a write hook sees the store (and may
// refuse it by returning false, so the word keeps its value).
class MemoryRegisters : public RegisterModel {
public:
    explicit MemoryRegisters(std::uint32_t length = 4096);

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    // The stored word, without hooks.
    [[nodiscard]] std::uint32_t peek(std::uint32_t offset) const;
    void poke(std::uint32_t offset, std::uint32_t value);

    void on_read(std::uint32_t offset, std::function<std::uint32_t(std::uint32_t stored)> hook);
    void on_write(std::uint32_t offset, std::function<bool(std::uint32_t value)> hook);

    struct Access {
        bool write = false;
        std::uint32_t offset = 0;
        std::uint32_t value = 0;
    };
    // Every access in order (reads with the value returned).
    [[nodiscard]] std::vector<Access> log() const;
    void clear_log();

private:
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_words;
    std::map<std::uint32_t, std::function<std::uint32_t(std::uint32_t)>> m_read_hooks;
    std::map<std::uint32_t, std::function<bool(std::uint32_t)>> m_write_hooks;
    std::vector<Access> m_log;
};

class FakePhysMem final : public devmem::PhysMem {
public:
    // Places `model` at [phys, phys + length).
    void place(std::uint64_t phys, std::uint32_t length, std::shared_ptr<RegisterModel> model);
    // Every later open of "/dev/mem" fails with `errnum` (0 clears).
    void fail_open(int errnum);
    // Mappings at `phys` fail with `errnum` (0 clears).
    void fail_map(std::uint64_t phys, int errnum);

    [[nodiscard]] HalResult<std::unique_ptr<RegisterBlock>> map(std::uint64_t phys, std::uint32_t length,
                                                              std::string_view label) override;

    // Windows handed out and not yet released.
    [[nodiscard]] int live_mappings() const;
    // Physical addresses mapped so far, in order.
    [[nodiscard]] std::vector<std::uint64_t> mapped() const;

private:
    struct Region {
        std::uint64_t phys;
        std::uint32_t length;
        std::shared_ptr<RegisterModel> model;
    };
    mutable std::mutex m_mutex;
    std::vector<Region> m_regions;
    int m_open_errno = 0;
    std::map<std::uint64_t, int> m_map_errno;
    std::shared_ptr<std::atomic<int>> m_live = std::make_shared<std::atomic<int>>(0);
    std::vector<std::uint64_t> m_mapped;
};

}  // namespace brovand_hal::sim
