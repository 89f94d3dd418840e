#include <brovand_api_grpc/server.hpp>

namespace brovand_api_grpc {

brovand_common::runtime::Task<brovand_common::Status> serve(ServeArgs args) {
    (void)args;
    co_return brovand_common::fail("gRPC API server is not built yet");
}

}  // namespace brovand_api_grpc
