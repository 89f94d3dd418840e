#pragma once
// A device on a simulated I2C bus, seen at the byte level. Every way the
// simulators drive a bus (the simulated kernel adapter behind the I2C device
// seam, the AXI IIC register model, a line-level slave on the AXI GPIO
// lines) reduces a transfer to these calls, so one device model (an EEPROM,
// a supply, a voltage controller) serves them all.
//
// A transfer is: start(read) -> [write_byte()...] or [read_byte()...] -> and
// either another start (repeated start) or stop(). Models are called with
// the bus's lock held, from whichever thread drives the bus.

#include <cstdint>

namespace brovand_hal::sim {

class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    // Address phase. `read` is the R/W bit. False is a NACK: the transfer ends.
    virtual bool start(bool read) = 0;
    // A byte from the master. False is a NACK.
    virtual bool write_byte(std::uint8_t byte) = 0;
    // The next byte to the master.
    virtual std::uint8_t read_byte() = 0;
    // Stop condition (end of the whole combined transfer).
    virtual void stop() = 0;
};

}  // namespace brovand_hal::sim
