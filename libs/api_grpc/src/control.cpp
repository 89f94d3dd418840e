#include <brovand_api_grpc/control.hpp>

namespace brovand_api_grpc {

void InstallSlots::install_read_snapshot(ReadSnapshotReceiver receiver) {
    // A lost race or a filled slot drops the receiver here.
    (void)m_read.set(std::move(receiver));
}

bool InstallSlots::install_write_delegate(std::unique_ptr<GrpcWriteDelegate> delegate) {
    if (!delegate) return false;
    return m_write.set(std::move(delegate));
}

std::optional<GrpcReadSnapshot> InstallSlots::read_snapshot() const {
    const ReadSnapshotReceiver* receiver = m_read.get();
    if (receiver == nullptr) return std::nullopt;
    auto current = receiver->borrow();
    return *current;  // the whole snapshot copied under the read lock
}

GrpcWriteDelegate* InstallSlots::write_delegate() const {
    const auto* delegate = m_write.get();
    return delegate == nullptr ? nullptr : delegate->get();
}

}  // namespace brovand_api_grpc
