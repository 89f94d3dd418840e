#include <brovand/modes/default/hostname.hpp>

#include <brovand/config/general.hpp>
#include <brovand_api/routes/system/stock_parity.hpp>
#include <brovand_common/log.hpp>
#include <brovand_common/text.hpp>

#include <chrono>

namespace brovand::daemon {

namespace {

namespace blog = brovand_common::log;
constexpr std::string_view TARGET = "brovand::daemon::hostname";
constexpr std::string_view HOSTNAME_PATH = "/etc/hostname";
constexpr std::chrono::milliseconds HOSTNAME_TIMEOUT{5000};

}  // namespace

HostnameOutcome apply_configured_hostname(const brovand_common::fs::Root& root,
                                          brovand_common::process::CommandRunner* runner, std::string_view configured) {
    if (configured == config::GeneralConfig{}.hostname) return HostnameOutcome::Default;
    // The API's own rules: a name that passes them never starts with "-", so
    // it cannot reach `hostname` as an option.
    auto name = brovand_api::routes::stock_parity::validate_hostname(configured);
    if (!name) {
        BROVAND_WARN(TARGET, "Configured host name not applied", blog::text("hostname", configured),
                     blog::text("error", name.error()));
        return HostnameOutcome::Invalid;
    }
    const auto current = brovand_common::fs::read_to_string(root, HOSTNAME_PATH);
    const std::string before = current ? std::string(brovand_common::text::trim(*current)) : std::string();
    if (before == *name) return HostnameOutcome::Unchanged;

    if (auto written = brovand_common::fs::atomic_write(root, HOSTNAME_PATH, *name + "\n"); !written) {
        BROVAND_WARN(TARGET, "Configured host name not applied: /etc/hostname could not be written",
                     blog::text("hostname", *name), blog::text("error", written.error().message()));
        return HostnameOutcome::WriteFailed;
    }
    std::string failure = "no command runner";
    if (runner != nullptr) {
        const brovand_common::process::RunResult ran =
            runner->run(brovand_common::process::Command{"hostname", {*name}, std::nullopt, HOSTNAME_TIMEOUT});
        if (ran && ran->status.success()) {
            BROVAND_INFO(TARGET, "Host name applied from [general].hostname", blog::text("hostname", *name),
                         blog::text("previous", before));
            return HostnameOutcome::Applied;
        }
        failure = ran ? ran->status.display() + " " + std::string(brovand_common::text::trim(ran->err))
                      : ran.error().message;
    }
    BROVAND_WARN(TARGET, "Host name saved to /etc/hostname; the running system keeps its name until the next boot",
                 blog::text("hostname", *name), blog::text("error", failure));
    return HostnameOutcome::Saved;
}

}  // namespace brovand::daemon
