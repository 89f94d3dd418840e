#pragma once
// How the gRPC layer reaches a running mode: the read snapshot its read calls
// serve and the write delegate its write calls forward to. Both live in one
// InstallSlots object that the process entry creates and hands to the server
// and to the mode. The write slot is filled at most once and a second
// delegate is released. The read slot keeps its reader while that reader's
// publisher lives: a run that ended (a mode that failed and left the unit
// management-only) gives way to the publisher started after it, so a read
// call never serves the last figures of a run that is gone.

#include <brovand_api_grpc/messages.hpp>
#include <brovand_common/runtime.hpp>
#include <brovand_common/sync/once_cell.hpp>
#include <brovand_common/sync/watch.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace brovand_api_grpc {

// The latest snapshot; absent until the publisher's first send.
using ReadSnapshotReceiver = brovand_common::sync::watch::Receiver<std::optional<GrpcReadSnapshot>>;
using ReadSnapshotSender = brovand_common::sync::watch::Sender<std::optional<GrpcReadSnapshot>>;

using GrpcWriteResult = std::expected<GrpcWriteOutcome, GrpcStatus>;

// The write operations of a running mode, in slot order. Each returns at once
// a lazy operation that owns its input and does nothing before it is first
// awaited; the write call awaits it, or drops it to cancel. The delegate is
// shared by concurrent calls on several threads.
class GrpcWriteDelegate {
public:
    GrpcWriteDelegate() = default;
    GrpcWriteDelegate(const GrpcWriteDelegate&) = delete;
    GrpcWriteDelegate& operator=(const GrpcWriteDelegate&) = delete;
    virtual ~GrpcWriteDelegate() = default;

    [[nodiscard]] virtual brovand_common::runtime::Task<GrpcWriteResult> set_pools(SetPoolsRequest request) = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<GrpcWriteResult> set_fan_mode(SetFanModeRequest request) = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<GrpcWriteResult> set_tuner_mode(TunerMode request) = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<GrpcWriteResult> reboot() = 0;
    [[nodiscard]] virtual brovand_common::runtime::Task<GrpcWriteResult> locate_device(LocateRequest request) = 0;
};

class InstallSlots {
public:
    InstallSlots() = default;
    InstallSlots(const InstallSlots&) = delete;
    InstallSlots& operator=(const InstallSlots&) = delete;

    // Keeps the receiver when the read slot is empty or its publisher is
    // gone; otherwise releases it (its share of that channel goes) and the
    // installed one stays.
    void install_read_snapshot(ReadSnapshotReceiver receiver);

    // A reader is installed and its publisher still sends.
    [[nodiscard]] bool read_publisher_live() const;

    // True when this call installed the delegate; false when one is installed
    // already, in which case `delegate` is released at once.
    [[nodiscard]] bool install_write_delegate(std::unique_ptr<GrpcWriteDelegate> delegate);

    // A deep copy of the current snapshot; absent while the read slot is
    // empty, nothing has been published yet or the publisher is gone. Never
    // waits on a publisher.
    [[nodiscard]] std::optional<GrpcReadSnapshot> read_snapshot() const;

    // The installed delegate, or nullptr.
    [[nodiscard]] GrpcWriteDelegate* write_delegate() const;

private:
    mutable std::mutex m_read_mutex;
    std::optional<ReadSnapshotReceiver> m_read;
    brovand_common::sync::OnceCell<std::unique_ptr<GrpcWriteDelegate>> m_write;
};

// The slot operations under the names the callers use.
inline void install_read_snapshot(InstallSlots& slots, ReadSnapshotReceiver receiver) {
    slots.install_read_snapshot(std::move(receiver));
}
[[nodiscard]] inline bool install_write_delegate(InstallSlots& slots, std::unique_ptr<GrpcWriteDelegate> delegate) {
    return slots.install_write_delegate(std::move(delegate));
}
[[nodiscard]] inline std::optional<GrpcReadSnapshot> read_snapshot(const InstallSlots& slots) {
    return slots.read_snapshot();
}

}  // namespace brovand_api_grpc
