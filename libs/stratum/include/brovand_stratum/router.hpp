#pragma once
// The pool router's public surface: its configuration record and the pool URL
// check.

#include <brovand_stratum/pool_url.hpp>
#include <brovand_stratum/router_config.hpp>
