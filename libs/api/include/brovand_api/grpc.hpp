#pragma once
// The gRPC server lives in brovand_api_grpc; this name stays for its callers.

#include <brovand_api_grpc/server.hpp>
