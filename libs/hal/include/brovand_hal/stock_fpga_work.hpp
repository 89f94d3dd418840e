#pragma once
// The DHASH work engine of the vendor bitstream: each unit of pool work goes
// to the FPGA as a job image in the DMA buffer "/dev/fpga_mem" plus a set of
// job registers, and the chips' nonces come back through the nonce FIFO.
//
// Used from one task only; no lock. The register window is the one the mode
// reads CRC_ERROR_COUNT and writes FAN_CONTROL through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <brovand_common/error.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_hal/stock_fpga.hpp>

namespace brovand_hal::stock_fpga_work {

inline constexpr std::string_view DMA_PATH = "/dev/fpga_mem";
inline constexpr std::size_t DMA_SIZE = 0x1000000;
// Byte 0 of the buffer is this physical address (the stock kernel module's
// reservation).
inline constexpr std::uint32_t DMA_PHYS_BASE = 0x1F000000;
inline constexpr std::size_t AREA_A_OFFSET = 0;
inline constexpr std::size_t AREA_B_OFFSET = 0x200000;
inline constexpr std::size_t AREA_SIZE = 0x200000;
inline constexpr std::uint32_t AREA_A_PHYS = DMA_PHYS_BASE;
inline constexpr std::uint32_t AREA_B_PHYS = DMA_PHYS_BASE + AREA_B_OFFSET;
inline constexpr std::uint32_t CHIPS_PER_BOARD = 63;

// Registers of the engine (byte offsets in the window).
inline constexpr std::uint32_t BUFFER_SPACE = 0x0C;
inline constexpr std::uint32_t NONCE_FIFO_WORD = 0x10;
inline constexpr std::uint32_t NONCE_FIFO_EXT = 0x14;
inline constexpr std::uint32_t NONCE_FIFO_COUNT = 0x18;
inline constexpr std::uint32_t NONCE_FIFO_CONTROL = 0x1C;
inline constexpr std::uint32_t TIMEOUT_CONTROL = 0x88;
inline constexpr std::uint32_t HASH_COUNTING_NUMBER = 0x90;
inline constexpr std::uint32_t CRC_ERROR_COUNT = 0xF8;
inline constexpr std::uint32_t DHASH_CONTROL = 0x100;
inline constexpr std::uint32_t DHASH_LENGTHS = 0x104;
inline constexpr std::uint32_t NONCE2_STORE = 0x110;
inline constexpr std::uint32_t MERKLE_BRANCH_COUNT = 0x114;
inline constexpr std::uint32_t JOB_START = 0x118;
inline constexpr std::uint32_t JOB_LENGTH = 0x11C;
inline constexpr std::uint32_t JOB_READY = 0x120;
inline constexpr std::uint32_t JOB_ID = 0x124;
inline constexpr std::uint32_t HEADER_VERSION = 0x130;
inline constexpr std::uint32_t HEADER_NTIME = 0x134;
inline constexpr std::uint32_t HEADER_NBITS = 0x138;
inline constexpr std::uint32_t PREV_HASH_0 = 0x140;

inline constexpr std::uint32_t DHASH_RUN = 0x100;
inline constexpr std::uint32_t DHASH_FLUSH_HOLD = 0x2000;
inline constexpr std::uint32_t DHASH_FULL_INIT = 0x8160;
inline constexpr std::uint32_t NONCE_FIFO_FLUSH = 0x10000;
inline constexpr std::uint32_t NONCE_FIFO_ENABLE = 0x00800001;
inline constexpr std::uint32_t TIMEOUT_FULL_INIT = 0x80009C40;

// The 16 MiB DMA buffer, mapped shared for the engine's life.
class StockDmaBuffer {
public:
    // "/dev/fpga_mem" under `root`; "Failed to open DMA buffer — is
    // /dev/fpga_mem present?" around the OS error.
    [[nodiscard]] static brovand_common::Result<StockDmaBuffer> open(const brovand_common::fs::Root& root);
    ~StockDmaBuffer();
    StockDmaBuffer(StockDmaBuffer&& other) noexcept;
    StockDmaBuffer& operator=(StockDmaBuffer&&) = delete;
    StockDmaBuffer(const StockDmaBuffer&) = delete;
    StockDmaBuffer& operator=(const StockDmaBuffer&) = delete;

    // Copies `bytes` to `offset`; the caller keeps it inside the buffer.
    void write(std::size_t offset, std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::span<const std::uint8_t> bytes() const;

private:
    StockDmaBuffer(int fd, std::uint8_t* base) : m_fd(fd), m_base(base) {}
    int m_fd = -1;
    std::uint8_t* m_base = nullptr;
};

// One work as the engine describes it to the FPGA.
struct DhashWork {
    std::span<const std::uint8_t> coinbase1;
    std::span<const std::uint8_t> extranonce1;
    std::string_view extranonce2_hex;  // the work's text; complete pairs count
    std::span<const std::uint8_t> coinbase2;
    std::span<const std::array<std::uint8_t, 32>> merkle_branches;
    std::uint32_t extranonce2_size = 0;
    std::array<std::uint8_t, 32> prev_hash{};  // the pool's order
    std::uint32_t version = 0;
    std::uint32_t ntime = 0;
    std::uint32_t nbits = 0;
};

// The sizes of a work's image and whether the registers can carry them: a
// coinbase of at most 65535 bytes, an extranonce2 offset and size of at most
// 255, an image that fits one area.
struct DhashShape {
    std::size_t coinbase_len = 0;
    std::size_t nonce2_offset = 0;
    std::size_t nonce2_len = 0;
    std::size_t image_len = 0;
    [[nodiscard]] bool describable() const {
        return coinbase_len <= 0xFFFF && nonce2_offset <= 0xFF && nonce2_len <= 0xFF && image_len <= AREA_SIZE;
    }
};
[[nodiscard]] DhashShape dhash_shape(const DhashWork& work);

// (coinbase length << 16) | (extranonce2 length & 0xFF) << 8 | (offset & 0xFF).
[[nodiscard]] std::uint32_t dhash_lengths(const DhashShape& shape);

struct NonceRecord {
    std::uint32_t nonce = 0;
    std::uint32_t ext = 0;
    [[nodiscard]] std::uint8_t work_id() const { return static_cast<std::uint8_t>(ext >> 8); }
    [[nodiscard]] std::uint8_t solution_idx() const { return static_cast<std::uint8_t>(ext); }
    friend bool operator==(const NonceRecord&, const NonceRecord&) = default;
};

class StockFpgaWorkEngine {
public:
    [[nodiscard]] static brovand_common::Result<StockDmaBuffer> open_dma(const brovand_common::fs::Root& root);
    // Full init, or with `passthrough` adoption of the state another miner
    // left (nothing written).
    [[nodiscard]] static StockFpgaWorkEngine init(const stock_fpga::StockFpga& fpga, StockDmaBuffer dma,
                                                  std::size_t boards, bool passthrough);

    // Writes the work's image to the next area and programs the job
    // registers, JOB_READY last. The caller checked dhash_shape first.
    void dispatch(const DhashWork& work);
    // The oldest FIFO record; none when NONCE_FIFO_COUNT reads 0.
    [[nodiscard]] std::optional<NonceRecord> read_nonce();
    // Discards the FIFO content while the accelerator is held.
    void flush();
    // Clears the run bit.
    void stop();

    [[nodiscard]] std::uint32_t job_id() const { return m_job_id; }
    [[nodiscard]] std::uint32_t asic_count() const { return m_asic_count; }
    [[nodiscard]] const StockDmaBuffer& dma() const { return m_dma; }

private:
    StockFpgaWorkEngine(const stock_fpga::StockFpga& fpga, StockDmaBuffer dma, std::uint32_t asic_count,
                        bool passthrough)
        : m_fpga(&fpga), m_dma(std::move(dma)), m_asic_count(asic_count), m_passthrough(passthrough) {}

    const stock_fpga::StockFpga* m_fpga;
    StockDmaBuffer m_dma;
    std::uint32_t m_job_id = 0;
    bool m_next_area_a = false;
    std::uint32_t m_asic_count = 0;
    bool m_passthrough = false;
    std::vector<std::uint8_t> m_image;  // reused: no allocation after the first dispatch
};

}  // namespace brovand_hal::stock_fpga_work
