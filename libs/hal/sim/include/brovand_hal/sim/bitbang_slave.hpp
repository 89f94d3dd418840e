#pragma once
// An I2C bus seen at the line level, for masters that bit-bang SDA and SCL.
// The bus follows the two open-drain lines: it detects START and STOP
// (SDA falling or rising while SCL is high), shifts bits in on SCL rising
// edges, drives the acknowledge and read bits on falling edges, and hands
// every byte to the I2cTarget at the addressed 7-bit address. Everything
// seen is kept in a wire log stamped with the fake clock.
//
// Two front ends move the master's lines:
//  - AxiGpioBitBangModel: the DATA/TRI registers of an AXI GPIO block (SDA
//    bit 0, SCL bit 1), for FakePhysMem at 0x41220000;
//  - SysfsBitBangLines: the sysfs direction/value files of two GPIO lines,
//    as root file hooks.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brovand_common/fs.hpp>
#include <brovand_hal/sim/fake_hw_clock.hpp>
#include <brovand_hal/sim/fake_phys_mem.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_hal::sim {

struct BitBangWireEvent {
    enum class Kind : std::uint8_t { Start, Stop, Byte };
    Kind kind = Kind::Byte;
    // Byte: the eight bits on the wire (an address byte includes R/W).
    std::uint8_t value = 0;
    // Byte: SDA low in the ninth clock (from the slave after a master's
    // byte, from the master after a slave's byte).
    bool ack = false;
    // Byte: sent by the slave (a read).
    bool from_slave = false;
    HwClock::Duration at{};
};

class LineLevelI2cBus {
public:
    explicit LineLevelI2cBus(std::shared_ptr<FakeHwClock> clock = nullptr);

    // The device at a 7-bit address (replaces one already there).
    void attach(std::uint8_t addr, std::shared_ptr<I2cTarget> target);

    // The master's drive state of each line; called by the front ends on
    // every change. Edges and conditions are derived from the line levels.
    void set_master(bool sda_low, bool scl_low);
    [[nodiscard]] bool sda() const;
    [[nodiscard]] bool scl() const;

    [[nodiscard]] std::vector<BitBangWireEvent> wire() const;
    // The wire log as text: "S A0+ 11+ 55+ P", reads as "r55+" / "r55-",
    // "+" an ACK and "-" a NACK in the ninth clock.
    [[nodiscard]] std::string wire_text() const;
    void clear_wire();
    // Times the master drove a line high (an output at 1): never allowed.
    [[nodiscard]] int drove_high() const;
    void note_drove_high();

private:
    enum class Phase : std::uint8_t { Idle, Address, Write, Read };
    void on_start();
    void on_stop();
    void on_rise();
    void on_fall();
    void log(BitBangWireEvent::Kind kind, std::uint8_t value = 0, bool ack = false, bool from_slave = false);
    [[nodiscard]] bool line_sda() const { return !(m_master_sda_low || m_slave_sda_low); }

    mutable std::recursive_mutex m_mutex;
    std::shared_ptr<FakeHwClock> m_clock;
    std::map<std::uint8_t, std::shared_ptr<I2cTarget>> m_targets;
    std::shared_ptr<I2cTarget> m_active;
    bool m_master_sda_low = false;
    bool m_master_scl_low = false;
    bool m_slave_sda_low = false;
    Phase m_phase = Phase::Idle;
    int m_bit = 0;
    std::uint8_t m_shift = 0;
    bool m_read = false;
    bool m_acked = false;
    std::vector<BitBangWireEvent> m_wire;
    int m_drove_high = 0;
};

// DATA (0x0) and TRI (0x4) of AXI GPIO channel 1 over a line-level bus.
// Bits other than SDA and SCL are plain storage, so a test can check that
// the master keeps them.
class AxiGpioBitBangModel final : public RegisterModel {
public:
    explicit AxiGpioBitBangModel(std::shared_ptr<LineLevelI2cBus> bus);

    [[nodiscard]] std::uint32_t read32(std::uint32_t offset) override;
    void write32(std::uint32_t offset, std::uint32_t value) override;

    [[nodiscard]] std::uint32_t data_latch() const;
    [[nodiscard]] std::uint32_t tri() const;
    // Presets both registers (the lines follow).
    void preset(std::uint32_t data, std::uint32_t tri);

private:
    void apply();

    mutable std::mutex m_mutex;
    std::shared_ptr<LineLevelI2cBus> m_bus;
    std::uint32_t m_data = 0;
    std::uint32_t m_tri = 0xFFFF'FFFFu;
};

// Root file hooks that turn writes of "/sys/class/gpio/gpio{sda,scl}/
// {direction,value}" into line changes and answer reads of SDA's value file
// with the line level. Other paths pass through to `inner` (if any). The
// line directories must exist (a test creates them, or lets the master's
// export create them through a FakeSysfs as `inner`).
class SysfsBitBangLines final : public brovand_common::fs::FsHooks {
public:
    SysfsBitBangLines(std::shared_ptr<LineLevelI2cBus> bus, std::uint32_t sda_gpio, std::uint32_t scl_gpio,
                      std::shared_ptr<brovand_common::fs::FsHooks> inner = nullptr);

    int before_write(std::string_view path, std::string_view bytes) override;
    void after_write(std::string_view path, std::string_view bytes) override;
    std::optional<std::expected<std::string, int>> on_read(std::string_view path) override;

    // Writes seen on the two lines' files.
    [[nodiscard]] int line_writes() const;

private:
    struct Line {
        bool output = false;
        bool value = false;
    };
    void apply();

    mutable std::mutex m_mutex;
    std::shared_ptr<LineLevelI2cBus> m_bus;
    std::string m_sda_dir;
    std::string m_sda_value;
    std::string m_scl_dir;
    std::string m_scl_value;
    std::shared_ptr<brovand_common::fs::FsHooks> m_inner;
    Line m_sda;
    Line m_scl;
    int m_writes = 0;
};

// A device that acknowledges its address and records what it is sent:
// each write transaction's bytes, and it answers reads from a queue.
class RecordingTarget final : public I2cTarget {
public:
    bool start(bool read) override;
    bool write_byte(std::uint8_t byte) override;
    std::uint8_t read_byte() override;
    void stop() override;

    // Bytes of each finished write transaction, in order.
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> writes() const;
    void queue_reads(std::vector<std::uint8_t> bytes);
    // Refuse the address phase (every transaction NACKs).
    void set_present(bool present);
    // NACK the data byte with this index (from 0) in every write
    // transaction.
    void nack_data_at(std::optional<std::size_t> index);

private:
    mutable std::mutex m_mutex;
    bool m_present = true;
    std::optional<std::size_t> m_nack_at;
    bool m_in_write = false;
    std::vector<std::uint8_t> m_current;
    std::vector<std::vector<std::uint8_t>> m_writes;
    std::vector<std::uint8_t> m_reads;
    std::size_t m_read_pos = 0;
};

}  // namespace brovand_hal::sim
