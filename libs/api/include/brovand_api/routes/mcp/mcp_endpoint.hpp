#pragma once
// The read-only JSON-RPC endpoint for tool-using clients.

#include <brovand_api/http/types.hpp>

#include <memory>

namespace brovand_api::rest {

// POST /mcp.
[[nodiscard]] brovand_common::runtime::Task<http::Response> mcp_endpoint(http::Request request,
                                                                          std::shared_ptr<AppState> state);

}  // namespace brovand_api::rest
