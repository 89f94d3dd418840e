#pragma once
// A state over a temporary root and a test clock for the configuration
// backup, donation and swarm routes: request builders, the audit records and
// the identities that grant or refuse configuration writes.

#include <brovand_api/state.hpp>
#include <brovand_common/unix_time.hpp>
#include <brovand_api_types/audit_log.hpp>
#include <brovand_common/fs.hpp>

#include "config_store_test_support.hpp"
#include "session_fixture.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace brovand_api::test {

class ConfigIoFixture : public SessionFixture {
protected:
    // An S9 whose identity grants configuration writes.
    void grant_config_writes() {
        brovand_api_types::hardware_info::HardwareInfo info;
        info.chip_type = "BM1387";
        info.identification_confidence = "exact";
        info.control_board = "Zynq am1-s9";
        info.identification_note = std::nullopt;
        state->hardware_info->set(info);
    }

    http::Response get(const HandlerFn& handler, std::string path) {
        return call(handler, route_request(http::Method::Get, std::move(path)));
    }
    http::Response post(const HandlerFn& handler, std::string path, std::string body) {
        return call(handler, route_request(http::Method::Post, std::move(path), std::move(body)));
    }

    void write_config(std::string_view text) const { tmp.write("/data/brovand.toml", text); }
    std::string config_text() const {
        return brovand_common::fs::read_to_string(tmp.root(), "/data/brovand.toml").value_or("<missing>");
    }
    unsigned config_mode() const {
        struct stat st {};
        if (::stat(tmp.path("/data/brovand.toml").c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }
};

}  // namespace brovand_api::test
