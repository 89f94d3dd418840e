#pragma once
// Requests to the daemon's voltage worker thread and its replies. The
// dispatcher offers Set and Verify requests without waiting; the graceful
// shutdown sends Disable on the same queue. The worker answers every request
// exactly once on its reply sender.

#include <brovand_common/owed_reply.hpp>
#include <brovand_common/sync/mpsc.hpp>
#include <brovand_common/sync/oneshot.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace brovand::work_dispatcher {

namespace voltage_reply {
struct Applied {
    // The millivolts now applied.
    std::uint16_t millivolts = 0;
    friend bool operator==(const Applied&, const Applied&) = default;
};
struct Verified {
    // Absent when the controller cannot measure.
    std::optional<std::uint16_t> millivolts;
    friend bool operator==(const Verified&, const Verified&) = default;
};
struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
};
}  // namespace voltage_reply

using RuntimeVoltageReply = std::variant<voltage_reply::Applied, voltage_reply::Verified, voltage_reply::Disabled>;

// "Applied(13500)", "Verified(Some(13420))", "Verified(None)", "Disabled".
[[nodiscard]] std::string debug_string(const RuntimeVoltageReply& reply);

// The worker's answer: a reply, or an error text.
using RuntimeVoltageOutcome = std::expected<RuntimeVoltageReply, std::string>;
using RuntimeVoltageReplySender = brovand_common::sync::oneshot::Sender<RuntimeVoltageOutcome>;
using RuntimeVoltageReplyReceiver = brovand_common::sync::oneshot::Receiver<RuntimeVoltageOutcome>;

namespace voltage_request {
struct Set {
    std::uint8_t pic_address = 0;
    std::uint16_t chip_id = 0;
    std::uint16_t millivolts = 0;
    std::optional<std::uint8_t> chain_id;
    std::optional<RuntimeVoltageReplySender> reply;
    // A controller switched back on after its output was cut (a wake, a
    // thermal restart), at the safe restart voltage: where bring-up deferred
    // the configured voltage, the worker lowers it again once the
    // heartbeats have been stable.
    bool reenable = false;
};
struct Disable {
    std::uint8_t pic_address = 0;
    std::uint16_t chip_id = 0;
    std::optional<std::uint8_t> chain_id;
    std::optional<RuntimeVoltageReplySender> reply;
    // Set by the graceful shutdown, which waits for the reply: while it is
    // owed a virtual clock holds still. The worker lets it go with the
    // request, after answering.
    brovand_common::runtime::OwedReply owed;
};
struct Verify {
    std::uint8_t pic_address = 0;
    std::uint16_t chip_id = 0;
    // The target.
    std::uint16_t millivolts = 0;
    std::optional<std::uint8_t> chain_id;
    std::optional<RuntimeVoltageReplySender> reply;
};
}  // namespace voltage_request

// The variant index is the request's kind number: Set 0, Disable 1, Verify 2.
using RuntimeVoltageRequest = std::variant<voltage_request::Set, voltage_request::Disable, voltage_request::Verify>;

// A bounded queue between threads: senders offer with try_send, the worker
// thread takes with blocking_recv.
using RuntimeVoltageSender = brovand_common::sync::mpsc::Sender<RuntimeVoltageRequest>;
using RuntimeVoltageReceiver = brovand_common::sync::mpsc::Receiver<RuntimeVoltageRequest>;

}  // namespace brovand::work_dispatcher
