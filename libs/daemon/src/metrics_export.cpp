#include <brovand/metrics_export.hpp>

#include <brovand_common/select.hpp>

#include <variant>

namespace brovand::metrics_export {

namespace {

brovand_common::runtime::Task<void> exporter(brovand_common::sync::CancellationToken shutdown,
                                             brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime,
                                             daemon::PowerReadingReceiver power) {
    (void)power;
    for (;;) {
        auto woke = co_await brovand_common::runtime::select(shutdown.cancelled(), runtime.changed());
        if (woke.index() == 0 || !std::get<1>(woke)) co_return;
        (void)runtime.borrow_and_update();
    }
}

}  // namespace

brovand_common::runtime::JoinHandle<void> spawn_metrics_exporter(
    brovand_common::runtime::TaskScope& scope, brovand_common::sync::CancellationToken shutdown,
    brovand_common::sync::watch::Receiver<brovand_api::MinerState> runtime, daemon::PowerReadingReceiver power) {
    return scope.spawn(exporter(std::move(shutdown), std::move(runtime), std::move(power)));
}

}  // namespace brovand::metrics_export
