/*
 * Simulates registers reached through physical addresses. place() ties a register model to an
 * address range, and map() returns a ModelWindow that checks each offset, adds its base and
 * forwards the access to the model. MemoryRegisters is plain word storage with an access log and
 * optional hooks per offset. Failures of opening and mapping can be injected, and a shared counter
 * tracks the windows still alive.
 */
#include <brovand_hal/sim/fake_phys_mem.hpp>

#include <string>
#include <utility>

namespace brovand_hal::sim {

// Bytes short of a full word are dropped: a length of 4096 gives 1024 words, and 4098 gives 1024
// as well.
MemoryRegisters::MemoryRegisters(std::uint32_t length) : m_words(length / 4, 0) {}

std::uint32_t MemoryRegisters::read32(std::uint32_t offset) {
    std::function<std::uint32_t(std::uint32_t)> hook;
    std::uint32_t stored = 0;
    {
        std::lock_guard lock(m_mutex);
        // The division rounds down, so offset 6 reads the same word as offset 4, while hooks match
        // the exact offset. Past the end the stored value is 0.
        if (offset / 4 < m_words.size()) stored = m_words[offset / 4];
        if (auto it = m_read_hooks.find(offset); it != m_read_hooks.end()) hook = it->second;
    }
    // The hook receives the stored value, and its result goes to the caller and the log without
    // changing the storage. It runs unlocked, so it may call peek() or poke() on this object.
    const std::uint32_t value = hook ? hook(stored) : stored;
    std::lock_guard lock(m_mutex);
    m_log.push_back({false, offset, value});
    return value;
}

void MemoryRegisters::write32(std::uint32_t offset, std::uint32_t value) {
    std::function<bool(std::uint32_t)> hook;
    {
        std::lock_guard lock(m_mutex);
        // Logged before the hook decides, so a write that the hook refuses is in the log too.
        m_log.push_back({true, offset, value});
        if (auto it = m_write_hooks.find(offset); it != m_write_hooks.end()) hook = it->second;
    }
    // A hook that returns false keeps the value from being stored.
    if (hook && !hook(value)) return;
    std::lock_guard lock(m_mutex);
    if (offset / 4 < m_words.size()) m_words[offset / 4] = value;
}

std::uint32_t MemoryRegisters::peek(std::uint32_t offset) const {
    std::lock_guard lock(m_mutex);
    return offset / 4 < m_words.size() ? m_words[offset / 4] : 0;
}

// Like peek(), goes round the hooks and the log, so a setup step leaves no trace in log().
void MemoryRegisters::poke(std::uint32_t offset, std::uint32_t value) {
    std::lock_guard lock(m_mutex);
    if (offset / 4 < m_words.size()) m_words[offset / 4] = value;
}

void MemoryRegisters::on_read(std::uint32_t offset, std::function<std::uint32_t(std::uint32_t)> hook) {
    std::lock_guard lock(m_mutex);
    m_read_hooks[offset] = std::move(hook);
}

void MemoryRegisters::on_write(std::uint32_t offset, std::function<bool(std::uint32_t)> hook) {
    std::lock_guard lock(m_mutex);
    // Replaces an earlier hook for this offset. An empty function restores the plain behaviour.
    m_write_hooks[offset] = std::move(hook);
}

std::vector<MemoryRegisters::Access> MemoryRegisters::log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

void MemoryRegisters::clear_log() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

namespace {

// Shares ownership of the model and the live counter, so a window may outlive the FakePhysMem that
// made it.
class ModelWindow final : public RegisterBlock {
public:
    ModelWindow(std::shared_ptr<RegisterModel> model, std::uint32_t base, std::uint32_t length, std::string label,
                std::shared_ptr<std::atomic<int>> live)
        : m_model(std::move(model)), m_base(base), m_length(length), m_label(std::move(label)), m_live(std::move(live)) {
        // The counter is atomic because windows are destroyed without holding the FakePhysMem
        // mutex.
        ++*m_live;
    }
    ~ModelWindow() override { --*m_live; }
    ModelWindow(const ModelWindow&) = delete;
    ModelWindow& operator=(const ModelWindow&) = delete;

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) const override {
        if (!allowed(offset)) return 0;
        return m_model->read32(m_base + offset);
    }
    void write32(std::uint32_t offset, std::uint32_t value) const override {
        if (allowed(offset)) m_model->write32(m_base + offset, value);
    }
    [[nodiscard]] std::uint32_t size() const override { return m_length; }
    [[nodiscard]] std::string_view name() const override { return m_label; }

private:
    [[nodiscard]] bool allowed(std::uint32_t offset) const {
        // The sum is done in 64 bits because offset 0xFFFFFFFC plus 4 would wrap to 0 in 32 bits
        // and pass. With a length of 4096 the last allowed offset is 4092.
        return offset % 4 == 0 && static_cast<std::uint64_t>(offset) + 4 <= m_length;
    }
    std::shared_ptr<RegisterModel> m_model;
    std::uint32_t m_base;
    std::uint32_t m_length;
    std::string m_label;
    std::shared_ptr<std::atomic<int>> m_live;
};

}  // namespace

void FakePhysMem::place(std::uint64_t phys, std::uint32_t length, std::shared_ptr<RegisterModel> model) {
    std::lock_guard lock(m_mutex);
    m_regions.push_back({phys, length, std::move(model)});
}

void FakePhysMem::fail_open(int errnum) {
    std::lock_guard lock(m_mutex);
    m_open_errno = errnum;
}

void FakePhysMem::fail_map(std::uint64_t phys, int errnum) {
    std::lock_guard lock(m_mutex);
    // An errnum of 0 removes the fault, since map() treats any entry present as a failure.
    if (errnum == 0) {
        m_map_errno.erase(phys);
    } else {
        m_map_errno[phys] = errnum;
    }
}

HalResult<std::unique_ptr<RegisterBlock>> FakePhysMem::map(std::uint64_t phys, std::uint32_t length,
                                                           std::string_view label) {
    std::lock_guard lock(m_mutex);
    // An open failure comes before the address is recorded, so mapped() lists attempts that fail
    // further down but not these.
    if (m_open_errno != 0) {
        return std::unexpected(
            HalError::device_open(std::string(devmem::DEV_MEM_PATH), OsError::from_errno(m_open_errno)));
    }
    m_mapped.push_back(phys);
    // Matches the exact start address of the request, not a range around it.
    if (auto it = m_map_errno.find(phys); it != m_map_errno.end()) {
        return std::unexpected(HalError::mmap_failed(std::string(label), it->second));
    }
    for (const Region& region : m_regions) {
        // The request must fit inside one region, and the first placed region that fits wins. With
        // a region at 0x1000 of length 0x1000, a request for 0x400 bytes at 0x1800 ends at 0x1C00,
        // fits, and gets base 0x800.
        if (phys >= region.phys && phys + length <= region.phys + region.length) {
            return std::make_unique<ModelWindow>(region.model, static_cast<std::uint32_t>(phys - region.phys), length,
                                                 std::string(label), m_live);
        }
    }
    return std::unexpected(HalError::mmap_failed(std::string(label), ENXIO));
}

int FakePhysMem::live_mappings() const {
    std::lock_guard lock(m_mutex);
    return m_live->load();
}

std::vector<std::uint64_t> FakePhysMem::mapped() const {
    std::lock_guard lock(m_mutex);
    return m_mapped;
}

}  // namespace brovand_hal::sim
