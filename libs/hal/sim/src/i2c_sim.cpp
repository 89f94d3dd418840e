/*
 * Simulates I2C buses and the device nodes through which a driver reaches them. The adapter opens
 * a node for a registered bus, and the node turns each read, write or combined call into one bus
 * transfer, mapping failures to negative errno values. The bus runs the messages in order against
 * the attached models, applies scheduled faults and records what was on the wire. Bus and adapter
 * each guard their own state with a mutex, and nodes call back into the adapter to log requests
 * and to learn whether they are still valid.
 */
#include <brovand_hal/sim/i2c_sim.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace brovand_hal::sim {

SimI2cBus::SimI2cBus(std::shared_ptr<HwClock> clock) : m_clock(std::move(clock)) {}

void SimI2cBus::attach(std::uint16_t addr, std::shared_ptr<I2cTarget> model) {
    std::lock_guard lock(m_mutex);
    m_models[addr] = std::move(model);
}

void SimI2cBus::detach(std::uint16_t addr) {
    std::lock_guard lock(m_mutex);
    m_models.erase(addr);
}

std::shared_ptr<I2cTarget> SimI2cBus::model(std::uint16_t addr) const {
    std::lock_guard lock(m_mutex);
    auto it = m_models.find(addr);
    return it == m_models.end() ? nullptr : it->second;
}

void SimI2cBus::nack_transfer(std::size_t k) {
    std::lock_guard lock(m_mutex);
    // k counts from the next transfer: after five transfers, k = 1 fails the sixth. Zero would
    // name a transfer already past, so it is ignored.
    if (k > 0) m_nack_transfers.push_back(m_transfer_count + k);
}

void SimI2cBus::nack_byte(std::size_t k) {
    std::lock_guard lock(m_mutex);
    // The count runs over written bytes across transfers and messages; bytes read do not advance
    // it.
    if (k > 0) m_nack_bytes.push_back(m_byte_count + k);
}

// The limit is used up per read message, not per transfer: count 1 with times 2 cuts each of the
// next two read messages to at most one byte.
void SimI2cBus::short_read(std::size_t count, std::size_t times) {
    std::lock_guard lock(m_mutex);
    m_short_count = count;
    m_short_times = times;
}

void SimI2cBus::nack_address(std::uint16_t addr, bool nack) {
    std::lock_guard lock(m_mutex);
    m_nack_addrs[addr] = nack;
}

SimTransferResult SimI2cBus::transfer(std::span<const SimI2cMsg> msgs) {
    // One timestamp serves all messages of the transfer, and the clock is called before the bus
    // lock is taken.
    const HwClock::Instant at = m_clock ? m_clock->now() : HwClock::Instant{};
    std::lock_guard lock(m_mutex);
    ++m_transfer_count;
    const bool nack_this =
        std::find(m_nack_transfers.begin(), m_nack_transfers.end(), m_transfer_count) != m_nack_transfers.end();

    // Raw pointers suffice here because m_models owns the targets and detach cannot run while the
    // lock is held.
    std::vector<I2cTarget*> touched;
    auto finish = [&touched](SimTransferResult r) {
        for (I2cTarget* t : touched) t->stop();
        return r;
    };
    SimTransferResult result;
    for (const SimI2cMsg& msg : msgs) {
        WireRecord rec{at, msg.addr, msg.read, msg.ten_bit, {}, true};
        auto it = m_models.find(msg.addr);
        I2cTarget* model = it == m_models.end() ? nullptr : it->second.get();
        const bool addr_nacked = m_nack_addrs.contains(msg.addr) && m_nack_addrs[msg.addr];
        // A target is listed once however many messages address it, so it sees repeated starts and
        // a single stop at the end. It is listed before its start is tried, so stop also reaches a
        // target whose address was refused.
        if (model != nullptr && std::find(touched.begin(), touched.end(), model) == touched.end()) {
            touched.push_back(model);
        }
        // The order matters: start comes last, so an injected NACK never opens a transaction on
        // the model.
        const bool acked = !nack_this && !addr_nacked && model != nullptr && model->start(msg.read);
        if (!acked) {
            rec.acked = false;
            m_wire.push_back(std::move(rec));
            return finish(SimTransferResult{false, true, 0});
        }
        if (msg.read) {
            std::size_t n = msg.buf.size();
            // Bytes beyond the shortened length are left untouched in the caller's buffer.
            if (m_short_count && m_short_times > 0) {
                n = std::min(n, *m_short_count);
                if (--m_short_times == 0) m_short_count.reset();
            }
            for (std::size_t i = 0; i < n; ++i) {
                msg.buf[i] = model->read_byte();
                rec.bytes.push_back(msg.buf[i]);
            }
            // Each message overwrites the count, so a one-byte write followed by a two-byte read
            // reports 2.
            result.count = n;
        } else {
            for (std::size_t i = 0; i < msg.buf.size(); ++i) {
                ++m_byte_count;
                const bool nack_byte =
                    std::find(m_nack_bytes.begin(), m_nack_bytes.end(), m_byte_count) != m_nack_bytes.end();
                rec.bytes.push_back(msg.buf[i]);
                // A scheduled NACK keeps the byte from the model, yet the wire record still
                // includes it. The returned count covers accepted bytes only: refusing the third
                // byte of a message gives 2.
                if (nack_byte || !model->write_byte(msg.buf[i])) {
                    rec.acked = false;
                    m_wire.push_back(std::move(rec));
                    return finish(SimTransferResult{false, false, i});
                }
            }
            result.count = msg.buf.size();
        }
        m_wire.push_back(std::move(rec));
    }
    return finish(result);
}

std::vector<WireRecord> SimI2cBus::wire() const {
    std::lock_guard lock(m_mutex);
    return m_wire.to_vector();
}

// Refused messages are included: an address NACK contributes an empty entry, and a data NACK one
// that ends with the refused byte.
std::vector<std::vector<std::uint8_t>> SimI2cBus::writes_to(std::uint16_t addr) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<std::uint8_t>> out;
    for (const WireRecord& r : m_wire) {
        if (r.addr == addr && !r.read) out.push_back(r.bytes);
    }
    return out;
}

// The transfer and byte counters keep running, so faults already scheduled still strike where they
// were set.
void SimI2cBus::clear_wire() {
    std::lock_guard lock(m_mutex);
    m_wire.clear();
}

std::size_t SimI2cBus::transfers() const {
    std::lock_guard lock(m_mutex);
    return m_transfer_count;
}

// ---- the kernel adapter -------------------------------------------------------

namespace {

// A refused address gives ENXIO, a refused data byte EREMOTEIO, so callers can tell the two apart.
int transfer_errno(const SimTransferResult& r) { return r.address_nack ? ENXIO : EREMOTEIO; }

// An open handle on one bus. It shares ownership of the bus but holds the adapter by reference, so
// the adapter must outlive it; even the destructor calls the adapter.
class SimI2cNode final : public i2c::I2cDevice {
public:
    SimI2cNode(SimI2cAdapter& adapter, std::uint8_t bus, std::shared_ptr<SimI2cBus> sim, std::uint64_t generation)
        : m_adapter(adapter), m_bus(bus), m_sim(std::move(sim)), m_generation(generation) {}
    ~SimI2cNode() override {
        m_adapter.record(m_bus, I2cIoctlRecord::Kind::Close, 0);
        m_adapter.node_closed();
    }
    SimI2cNode(const SimI2cNode&) = delete;
    SimI2cNode& operator=(const SimI2cNode&) = delete;

    int set_retries(int retries) override {
        if (!alive()) return -ENODEV;
        m_adapter.record(m_bus, I2cIoctlRecord::Kind::Retries, retries);
        return 0;
    }
    int set_timeout(int ticks) override {
        if (!alive()) return -ENODEV;
        m_adapter.record(m_bus, I2cIoctlRecord::Kind::Timeout, ticks);
        if (const int e = m_adapter.take_timeout_failure(); e != 0) return -e;
        return 0;
    }
    int select(std::uint16_t addr, bool force) override {
        if (!alive()) return -ENODEV;
        // The request is logged before it can fail, so rejected selections appear in the log too.
        // An injected failure or an address above 0x7F leaves the earlier selection in place.
        m_adapter.record(m_bus, force ? I2cIoctlRecord::Kind::SlaveForce : I2cIoctlRecord::Kind::Slave, addr);
        if (const int e = m_adapter.take_select_failure(); e != 0) return -e;
        if (addr > 0x7F) return -EINVAL;
        m_selected = addr;
        return 0;
    }
    long read(std::span<std::uint8_t> buf) override {
        if (!alive()) return -ENODEV;
        const SimI2cMsg msg{m_selected, true, false, buf};
        const SimTransferResult r = m_sim->transfer(std::span(&msg, 1));
        if (!r.ok) return -transfer_errno(r);
        // This can be less than the buffer size when a short read is set on the bus.
        return static_cast<long>(r.count);
    }
    long write(std::span<const std::uint8_t> bytes) override {
        if (!alive()) return -ENODEV;
        // The bus model only reads a write message's bytes.
        const SimI2cMsg msg{m_selected, false, false,
                            std::span(const_cast<std::uint8_t*>(bytes.data()), bytes.size())};
        const SimTransferResult r = m_sim->transfer(std::span(&msg, 1));
        if (!r.ok) return -transfer_errno(r);
        return static_cast<long>(bytes.size());
    }
    int rdwr(std::span<i2c::I2cMessage> messages) override {
        if (!alive()) return -ENODEV;
        m_adapter.record(m_bus, I2cIoctlRecord::Kind::Rdwr, static_cast<long>(messages.size()));
        std::vector<SimI2cMsg> msgs;
        for (const i2c::I2cMessage& m : messages) {
            const bool ten = (m.flags & i2c::I2C_M_TEN) != 0;
            // Addresses are checked while the list is built, so one bad address rejects the whole
            // call before anything reaches the bus. The limit is 0x3FF for ten-bit messages and
            // 0x7F otherwise.
            if (m.addr > (ten ? 0x3FF : 0x7F)) return -EINVAL;
            msgs.push_back(SimI2cMsg{m.addr, (m.flags & i2c::I2C_M_RD) != 0, ten, m.buf});
        }
        const SimTransferResult r = m_sim->transfer(msgs);
        return r.ok ? 0 : -transfer_errno(r);
    }

private:
    // Presence alone is not enough. A node opened at generation 0 stays dead after a removal and
    // restore, since the bus is then at generation 1; only a newly opened node works.
    [[nodiscard]] bool alive() const {
        return m_adapter.node_present(m_bus) && m_adapter.generation(m_bus) == m_generation;
    }

    SimI2cAdapter& m_adapter;
    std::uint8_t m_bus;
    std::shared_ptr<SimI2cBus> m_sim;
    std::uint64_t m_generation;
    std::uint16_t m_selected = 0;
};

}  // namespace

SimI2cAdapter::SimI2cAdapter(std::shared_ptr<HwClock> clock) : m_clock(std::move(clock)) {}

void SimI2cAdapter::add_bus(std::uint8_t bus, std::shared_ptr<SimI2cBus> sim) {
    std::lock_guard lock(m_mutex);
    // Nodes already open keep the bus they were opened with, even if this replaces it.
    m_buses[bus] = std::move(sim);
}

std::shared_ptr<SimI2cBus> SimI2cAdapter::bus(std::uint8_t bus) const {
    std::lock_guard lock(m_mutex);
    auto it = m_buses.find(bus);
    return it == m_buses.end() ? nullptr : it->second;
}

void SimI2cAdapter::remove_node(std::uint8_t bus) {
    std::lock_guard lock(m_mutex);
    m_removed[bus] = true;
    ++m_generation[bus];
}

void SimI2cAdapter::restore_node(std::uint8_t bus) {
    std::lock_guard lock(m_mutex);
    m_removed[bus] = false;
}

// A positive count fails that many selections, a negative one fails them until changed, and an
// errnum of 0 turns the failure off.
void SimI2cAdapter::fail_select(int errnum, int times) {
    std::lock_guard lock(m_mutex);
    m_select_errno = errnum;
    m_select_times = errnum == 0 ? 0 : times;
}

void SimI2cAdapter::fail_timeout(int errnum, int times) {
    std::lock_guard lock(m_mutex);
    m_timeout_errno = errnum;
    m_timeout_times = errnum == 0 ? 0 : times;
}

std::vector<I2cIoctlRecord> SimI2cAdapter::ioctls() const {
    std::lock_guard lock(m_mutex);
    return m_ioctls.to_vector();
}

int SimI2cAdapter::open_nodes() const {
    std::lock_guard lock(m_mutex);
    return m_open_nodes;
}

int SimI2cAdapter::opens() const {
    std::lock_guard lock(m_mutex);
    return m_opens;
}

void SimI2cAdapter::clear_log() {
    std::lock_guard lock(m_mutex);
    m_ioctls.clear();
}

std::expected<std::unique_ptr<i2c::I2cDevice>, int> SimI2cAdapter::open(std::uint8_t bus) {
    std::shared_ptr<SimI2cBus> sim;
    std::uint64_t gen = 0;
    {
        // The lock ends with this block because record takes the same mutex. The bus pointer and
        // its generation are read together, so a removal that follows makes the new node stale.
        std::lock_guard lock(m_mutex);
        auto it = m_buses.find(bus);
        // The error here is a positive errno, unlike the negative values the node's methods
        // return.
        if (it == m_buses.end() || m_removed[bus]) return std::unexpected(ENOENT);
        sim = it->second;
        gen = m_generation[bus];
        // The node's destructor undoes this count through node_closed, while m_opens only grows.
        ++m_open_nodes;
        ++m_opens;
    }
    record(bus, I2cIoctlRecord::Kind::Open, 0);
    return std::make_unique<SimI2cNode>(*this, bus, std::move(sim), gen);
}

void SimI2cAdapter::record(std::uint8_t bus, I2cIoctlRecord::Kind kind, long value) {
    const HwClock::Instant at = m_clock ? m_clock->now() : HwClock::Instant{};
    std::lock_guard lock(m_mutex);
    m_ioctls.push_back(I2cIoctlRecord{at, bus, kind, value});
}

int SimI2cAdapter::take_select_failure() {
    std::lock_guard lock(m_mutex);
    if (m_select_times == 0) return 0;
    if (m_select_times > 0) --m_select_times;
    return m_select_errno;
}

int SimI2cAdapter::take_timeout_failure() {
    std::lock_guard lock(m_mutex);
    if (m_timeout_times == 0) return 0;
    if (m_timeout_times > 0) --m_timeout_times;
    return m_timeout_errno;
}

std::uint64_t SimI2cAdapter::generation(std::uint8_t bus) const {
    std::lock_guard lock(m_mutex);
    auto it = m_generation.find(bus);
    return it == m_generation.end() ? 0 : it->second;
}

bool SimI2cAdapter::node_present(std::uint8_t bus) const {
    std::lock_guard lock(m_mutex);
    auto it = m_removed.find(bus);
    return it == m_removed.end() || !it->second;
}

void SimI2cAdapter::node_closed() {
    std::lock_guard lock(m_mutex);
    --m_open_nodes;
}

}  // namespace brovand_hal::sim
