#include <brovand/work_dispatcher/run.hpp>

namespace brovand::work_dispatcher {

brovand_common::runtime::Task<void> run(WorkDispatcherParams params) {
    auto stop = params.shutdown.cancelled();
    co_await std::move(stop);
}

}  // namespace brovand::work_dispatcher
