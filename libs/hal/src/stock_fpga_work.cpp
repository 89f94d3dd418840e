#include <brovand_hal/stock_fpga_work.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <brovand_common/byte_order.hpp>
#include <brovand_common/hex.hpp>
#include <brovand_common/log.hpp>

namespace blog = brovand_common::log;

namespace brovand_hal::stock_fpga_work {
namespace {

constexpr std::string_view TARGET = "brovand_hal::stock_fpga_work";
constexpr std::string_view DMA_OPEN_FAILED = "Failed to open DMA buffer — is /dev/fpga_mem present?";

using brovand_common::hex8;

using brovand_common::hex_digit_value;

// Complete hex pairs; a pair that is not hex is skipped, an odd last
// character ignored.
template <class F>
void for_each_hex_byte(std::string_view text, F&& emit) {
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) continue;
        emit(static_cast<std::uint8_t>(hi << 4 | lo));
    }
}

std::size_t hex_byte_count(std::string_view text) {
    std::size_t n = 0;
    for_each_hex_byte(text, [&n](std::uint8_t) { ++n; });
    return n;
}

}  // namespace

// ---- DMA buffer ----------------------------------------------------------------------

brovand_common::Result<StockDmaBuffer> StockDmaBuffer::open(const brovand_common::fs::Root& root) {
    const std::string real = root.resolve(DMA_PATH).string();
    const int fd = ::open(real.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(brovand_common::Error::from_errno(errno).context(std::string(DMA_OPEN_FAILED)));
    void* base = ::mmap(nullptr, DMA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(brovand_common::Error::from_errno(err).context(std::string(DMA_OPEN_FAILED)));
    }
    BROVAND_INFO(TARGET, "Stock FPGA DMA buffer opened ({} MB at /dev/fpga_mem)", DMA_SIZE >> 20,
                 blog::field("size", DMA_SIZE >> 20));
    return StockDmaBuffer(fd, static_cast<std::uint8_t*>(base));
}

StockDmaBuffer::~StockDmaBuffer() {
    if (m_base != nullptr) ::munmap(m_base, DMA_SIZE);
    if (m_fd >= 0) ::close(m_fd);
}

StockDmaBuffer::StockDmaBuffer(StockDmaBuffer&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_base(std::exchange(other.m_base, nullptr)) {}

void StockDmaBuffer::write(std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (offset > DMA_SIZE || bytes.size() > DMA_SIZE - offset) return;
    std::memcpy(m_base + offset, bytes.data(), bytes.size());
}

std::span<const std::uint8_t> StockDmaBuffer::bytes() const { return {m_base, DMA_SIZE}; }

// ---- shapes ----------------------------------------------------------------------------

DhashShape dhash_shape(const DhashWork& work) {
    DhashShape s;
    s.nonce2_offset = work.coinbase1.size() + work.extranonce1.size();
    s.coinbase_len = s.nonce2_offset + hex_byte_count(work.extranonce2_hex) + work.coinbase2.size();
    s.nonce2_len = work.extranonce2_size;
    s.image_len = s.coinbase_len + 32 * work.merkle_branches.size();
    return s;
}

std::uint32_t dhash_lengths(const DhashShape& shape) {
    return static_cast<std::uint32_t>(shape.coinbase_len & 0xFFFF) << 16 |
           static_cast<std::uint32_t>(shape.nonce2_len & 0xFF) << 8 | static_cast<std::uint32_t>(shape.nonce2_offset & 0xFF);
}

// ---- engine -----------------------------------------------------------------------------

brovand_common::Result<StockDmaBuffer> StockFpgaWorkEngine::open_dma(const brovand_common::fs::Root& root) {
    return StockDmaBuffer::open(root);
}

StockFpgaWorkEngine StockFpgaWorkEngine::init(const stock_fpga::StockFpga& fpga, StockDmaBuffer dma,
                                              std::size_t boards, bool passthrough) {
    const auto asic_count = static_cast<std::uint32_t>(boards * CHIPS_PER_BOARD);
    StockFpgaWorkEngine engine(fpga, std::move(dma), asic_count, passthrough);
    if (passthrough) {
        const std::uint32_t dhash = fpga.read_reg(DHASH_CONTROL);
        const std::uint32_t job_id = fpga.read_reg(JOB_ID);
        const std::uint32_t job_start = fpga.read_reg(JOB_START);
        const std::uint32_t nonce2_store = fpga.read_reg(NONCE2_STORE);
        const std::uint32_t buffer_space = fpga.read_reg(BUFFER_SPACE);
        engine.m_job_id = job_id;
        engine.m_next_area_a = job_start == AREA_B_PHYS;
        BROVAND_INFO(TARGET, "Stock FPGA work engine passthrough: preserving inherited DHASH state",
                     blog::text("dhash", hex8(dhash)), blog::field("job_id", job_id),
                     blog::text("job_start", hex8(job_start)), blog::text("nonce2_store", hex8(nonce2_store)),
                     blog::text("buffer_space", hex8(buffer_space)));
        return engine;
    }
    fpga.write_reg(HASH_COUNTING_NUMBER, asic_count);
    fpga.write_reg(NONCE2_STORE, AREA_A_PHYS);
    fpga.write_reg(JOB_START, AREA_B_PHYS);
    fpga.write_reg(NONCE_FIFO_CONTROL, NONCE_FIFO_ENABLE);
    fpga.write_reg(TIMEOUT_CONTROL, TIMEOUT_FULL_INIT);
    fpga.write_reg(DHASH_CONTROL, DHASH_FULL_INIT);
    engine.m_job_id = 0;
    engine.m_next_area_a = false;
    BROVAND_INFO(TARGET, "Stock FPGA work engine initialized (VIL mode, full init)",
                 blog::field("asic_count", asic_count), blog::text("dhash", hex8(DHASH_FULL_INIT)));
    return engine;
}

void StockFpgaWorkEngine::dispatch(const DhashWork& work) {
    const stock_fpga::StockFpga& fpga = *m_fpga;
    const DhashShape shape = dhash_shape(work);
    m_image.clear();
    m_image.insert(m_image.end(), work.coinbase1.begin(), work.coinbase1.end());
    m_image.insert(m_image.end(), work.extranonce1.begin(), work.extranonce1.end());
    for_each_hex_byte(work.extranonce2_hex, [this](std::uint8_t b) { m_image.push_back(b); });
    m_image.insert(m_image.end(), work.coinbase2.begin(), work.coinbase2.end());
    for (const auto& branch : work.merkle_branches) m_image.insert(m_image.end(), branch.begin(), branch.end());

    const std::uint32_t lengths = dhash_lengths(shape);
    fpga.write_reg(DHASH_LENGTHS, lengths);
    BROVAND_DEBUG(TARGET, "DHASH lengths: coinbase={}B, nonce2={}B at offset {}", shape.coinbase_len & 0xFFFF,
                  shape.nonce2_len & 0xFF, shape.nonce2_offset & 0xFF,
                  blog::field("coinbase_len", static_cast<std::uint16_t>(shape.coinbase_len)),
                  blog::field("nonce2_len", static_cast<std::uint8_t>(shape.nonce2_len)),
                  blog::field("nonce2_offset", static_cast<std::uint8_t>(shape.nonce2_offset)),
                  blog::text("reg", hex8(lengths)));
    fpga.write_reg(MERKLE_BRANCH_COUNT, static_cast<std::uint32_t>(work.merkle_branches.size()));
    const bool area_a = m_next_area_a;
    m_dma.write(area_a ? AREA_A_OFFSET : AREA_B_OFFSET, m_image);
    for (std::uint32_t i = 0; i < 8; ++i) {
        fpga.write_reg(PREV_HASH_0 + 4 * i, brovand_common::load_be32(&work.prev_hash[4 * i]));
    }
    fpga.write_reg(HEADER_VERSION, work.version);
    fpga.write_reg(HEADER_NTIME, work.ntime);
    fpga.write_reg(HEADER_NBITS, work.nbits);
    fpga.write_reg(JOB_LENGTH, static_cast<std::uint32_t>(m_image.size()));
    fpga.write_reg(JOB_START, area_a ? AREA_A_PHYS : AREA_B_PHYS);
    ++m_job_id;
    fpga.write_reg(JOB_ID, m_job_id);
    fpga.write_reg(JOB_READY, 1);
    m_next_area_a = !m_next_area_a;
    BROVAND_TRACE(TARGET, "Dispatched work to stock FPGA", blog::field("job_id", m_job_id),
                  blog::field("len", m_image.size()), blog::field("buffer", area_a ? 1 : 0));
}

std::optional<NonceRecord> StockFpgaWorkEngine::read_nonce() {
    if (m_fpga->read_reg(NONCE_FIFO_COUNT) == 0) return std::nullopt;
    NonceRecord r;
    r.nonce = m_fpga->read_reg(NONCE_FIFO_WORD);
    r.ext = m_fpga->read_reg(NONCE_FIFO_EXT);
    return r;
}

void StockFpgaWorkEngine::flush() {
    const stock_fpga::StockFpga& fpga = *m_fpga;
    const std::uint32_t dhash = fpga.read_reg(DHASH_CONTROL);
    fpga.write_reg(DHASH_CONTROL, dhash | DHASH_FLUSH_HOLD);
    const std::uint32_t count = fpga.read_reg(NONCE_FIFO_COUNT);
    if (count != 0) {
        BROVAND_INFO(TARGET, "Flushing {} stale nonces from stock FPGA FIFO", count, blog::field("count", count));
    }
    const std::uint32_t control = fpga.read_reg(NONCE_FIFO_CONTROL);
    fpga.write_reg(NONCE_FIFO_CONTROL, control | NONCE_FIFO_FLUSH);
    fpga.clock().sleep(std::chrono::milliseconds(1));
    fpga.write_reg(NONCE_FIFO_CONTROL, control & ~NONCE_FIFO_FLUSH);
    fpga.write_reg(DHASH_CONTROL, dhash & ~DHASH_FLUSH_HOLD);
}

void StockFpgaWorkEngine::stop() {
    m_fpga->write_reg(DHASH_CONTROL, m_fpga->read_reg(DHASH_CONTROL) & ~DHASH_RUN);
    BROVAND_INFO(TARGET, "Stock FPGA DHASH accelerator stopped");
}

}  // namespace brovand_hal::stock_fpga_work
