#include <brovand_common/log_mask.hpp>

#include <atomic>
#include <cstdint>

namespace brovand_common::log {
namespace {

enum : std::uint8_t { UNSET = 0, OFF = 1, ON = 2 };

std::atomic<std::uint8_t> g_mask_logs{UNSET};

}  // namespace

bool set_mask_logs(bool on) noexcept {
    std::uint8_t expected = UNSET;
    return g_mask_logs.compare_exchange_strong(expected, on ? ON : OFF, std::memory_order_release,
                                               std::memory_order_acquire);
}

std::optional<bool> mask_logs() noexcept {
    const std::uint8_t v = g_mask_logs.load(std::memory_order_acquire);
    if (v == UNSET) return std::nullopt;
    return v == ON;
}

}  // namespace brovand_common::log
