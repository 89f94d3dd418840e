#pragma once
// A simulated I2C bus with device models by address, and the simulated
// kernel adapter that serves "/dev/i2c-N" through the I2C device seam.
//
// SimI2cBus reduces every transfer to the byte-level I2cTarget calls, so
// one device model serves the kernel adapter, the AXI IIC register model and
// a line-level slave alike. Every transfer lands in the wire log, stamped
// with the bus's clock (a FakeHwClock in tests). Faults are injected by
// count from now: a NACK on the k-th transfer or the k-th written byte, a
// short read; the adapter adds errno on select and a device node that
// vanishes and comes back.
//
//   auto clock = std::make_shared<FakeHwClock>();
//   auto bus = std::make_shared<SimI2cBus>(clock);
//   bus->attach(0x51, std::make_shared<EepromModel>());
//   auto adapter = std::make_shared<SimI2cAdapter>(clock);
//   adapter->add_bus(0, bus);
//   env.i2c = adapter;

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <brovand_common/sim/bounded_log.hpp>
#include <brovand_hal/hw_clock.hpp>
#include <brovand_hal/i2c/device.hpp>
#include <brovand_hal/sim/i2c_target.hpp>

namespace brovand_hal::sim {

// One transfer as it appeared on the wire (one message of a combined
// transfer is one record).
struct WireRecord {
    HwClock::Instant at;
    std::uint16_t addr = 0;
    bool read = false;
    bool ten_bit = false;
    // Bytes written (acknowledged ones, plus the NACKed one), or read.
    std::vector<std::uint8_t> bytes;
    // Address acknowledged and every written byte acknowledged.
    bool acked = true;
};

// One message of a transfer as the adapters hand it to the bus.
struct SimI2cMsg {
    std::uint16_t addr = 0;
    bool read = false;
    bool ten_bit = false;
    std::span<std::uint8_t> buf;
};

struct SimTransferResult {
    // All messages completed with every byte acknowledged.
    bool ok = true;
    // The address phase was NACKed (false: a data byte was NACKed).
    bool address_nack = false;
    // Bytes moved by the last message (a short read yields fewer).
    std::size_t count = 0;
};

class SimI2cBus {
public:
    // `clock` stamps the wire log; none stamps the epoch.
    explicit SimI2cBus(std::shared_ptr<HwClock> clock = nullptr);

    void attach(std::uint16_t addr, std::shared_ptr<I2cTarget> model);
    void detach(std::uint16_t addr);
    [[nodiscard]] std::shared_ptr<I2cTarget> model(std::uint16_t addr) const;

    // The k-th transfer from now (1 = the next) is NACKed at its address.
    void nack_transfer(std::size_t k);
    // The k-th data byte written from now (1 = the next) is NACKed.
    void nack_byte(std::size_t k);
    // The next `times` read messages deliver at most `count` bytes.
    void short_read(std::size_t count, std::size_t times = 1);
    // Every transfer to `addr` is NACKed at its address while set.
    void nack_address(std::uint16_t addr, bool nack);

    // One combined transfer: each message a (repeated) start, then a stop.
    SimTransferResult transfer(std::span<const SimI2cMsg> msgs);

    [[nodiscard]] std::vector<WireRecord> wire() const;
    // The byte sequences written to `addr`, one per write message, in order
    // (NACKed ones included).
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> writes_to(std::uint16_t addr) const;
    void clear_wire();
    [[nodiscard]] std::size_t transfers() const;

private:
    std::shared_ptr<HwClock> m_clock;
    mutable std::mutex m_mutex;
    std::map<std::uint16_t, std::shared_ptr<I2cTarget>> m_models;
    std::map<std::uint16_t, bool> m_nack_addrs;
    brovand_common::sim::BoundedLog<WireRecord> m_wire;
    std::size_t m_transfer_count = 0;
    std::size_t m_byte_count = 0;
    std::vector<std::size_t> m_nack_transfers;  // absolute transfer numbers
    std::vector<std::size_t> m_nack_bytes;      // absolute byte numbers
    std::optional<std::size_t> m_short_count;
    std::size_t m_short_times = 0;
};

// A request the adapter saw on a node, other than read/write data.
struct I2cIoctlRecord {
    enum class Kind : std::uint8_t { Open, Retries, Timeout, Slave, SlaveForce, Rdwr, Close };
    HwClock::Instant at;
    std::uint8_t bus = 0;
    Kind kind = Kind::Open;
    long value = 0;  // retries, ticks, address, message count
};

// The kernel's I2C nodes over simulated buses: open("/dev/i2c-N") finds the
// bus added as N. Read and write go to the selected address; I2C_RDWR
// messages carry their own address and the ten-bit flag. Failures come back
// as the kernel's errno: ENXIO for an address NACK, EREMOTEIO for a data
// NACK, ENOENT for a missing node, ENODEV on a node that vanished. The
// adapter must outlive the nodes it opened (hold it in the HwEnv).
class SimI2cAdapter final : public i2c::I2cDeviceOpener {
public:
    explicit SimI2cAdapter(std::shared_ptr<HwClock> clock = nullptr);

    void add_bus(std::uint8_t bus, std::shared_ptr<SimI2cBus> sim);
    [[nodiscard]] std::shared_ptr<SimI2cBus> bus(std::uint8_t bus) const;

    // The node disappears: opens fail ENOENT, open descriptors fail ENODEV.
    void remove_node(std::uint8_t bus);
    // The node is back for new opens (old descriptors stay dead).
    void restore_node(std::uint8_t bus);
    // The next `times` selections (-1: all until cleared with 0) fail with
    // `errnum`.
    void fail_select(int errnum, int times = 1);
    // The next `times` timeout ioctls fail with `errnum`.
    void fail_timeout(int errnum, int times = 1);

    [[nodiscard]] std::vector<I2cIoctlRecord> ioctls() const;
    // Descriptors open now, and opened so far.
    [[nodiscard]] int open_nodes() const;
    [[nodiscard]] int opens() const;
    void clear_log();

    [[nodiscard]] std::expected<std::unique_ptr<i2c::I2cDevice>, int> open(std::uint8_t bus) override;

    // Used by the node objects.
    void record(std::uint8_t bus, I2cIoctlRecord::Kind kind, long value);
    [[nodiscard]] int take_select_failure();
    [[nodiscard]] int take_timeout_failure();
    [[nodiscard]] std::uint64_t generation(std::uint8_t bus) const;
    [[nodiscard]] bool node_present(std::uint8_t bus) const;
    void node_closed();

private:
    std::shared_ptr<HwClock> m_clock;
    mutable std::mutex m_mutex;
    std::map<std::uint8_t, std::shared_ptr<SimI2cBus>> m_buses;
    std::map<std::uint8_t, bool> m_removed;
    std::map<std::uint8_t, std::uint64_t> m_generation;
    int m_select_errno = 0;
    int m_select_times = 0;
    int m_timeout_errno = 0;
    int m_timeout_times = 0;
    brovand_common::sim::BoundedLog<I2cIoctlRecord> m_ioctls;
    int m_open_nodes = 0;
    int m_opens = 0;
};

}  // namespace brovand_hal::sim
