#include <brovand_api_grpc/control.hpp>

namespace brovand_api_grpc {

namespace {

bool publisher_live(const std::optional<ReadSnapshotReceiver>& reader) {
    return reader && reader->has_changed().has_value();
}

}  // namespace

void InstallSlots::install_read_snapshot(ReadSnapshotReceiver receiver) {
    const std::lock_guard lock(m_read_mutex);
    // A live reader stays; `receiver` then goes at the return.
    if (!publisher_live(m_read)) m_read.emplace(std::move(receiver));
}

bool InstallSlots::read_publisher_live() const {
    const std::lock_guard lock(m_read_mutex);
    return publisher_live(m_read);
}

bool InstallSlots::install_write_delegate(std::unique_ptr<GrpcWriteDelegate> delegate) {
    if (!delegate) return false;
    return m_write.set(std::move(delegate));
}

std::optional<GrpcReadSnapshot> InstallSlots::read_snapshot() const {
    const std::lock_guard lock(m_read_mutex);
    // A run that is gone has no figures to show.
    if (!publisher_live(m_read)) return std::nullopt;
    auto current = m_read->borrow();
    return *current;  // the whole snapshot copied under the read lock
}

GrpcWriteDelegate* InstallSlots::write_delegate() const {
    const auto* delegate = m_write.get();
    return delegate == nullptr ? nullptr : delegate->get();
}

}  // namespace brovand_api_grpc
