#pragma once
// The stock-firmware parity pages: what machine this is, its network page,
// the host-name setting and the support bundle of logs.

#include <brovand_api/http/types.hpp>
#include <brovand_common/fs.hpp>
#include <brovand_common/runtime.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brovand_api::routes::stock_parity {

// "eth0" when present, else the first listed interface other than "lo",
// else "eth0".
[[nodiscard]] std::string primary_interface_name(const brovand_common::fs::Root& root);
// The file's UTF-8 text trimmed; none when unreadable or not UTF-8.
[[nodiscard]] std::optional<std::string> read_trimmed(const brovand_common::fs::Root& root, std::string_view path);

// The host name as stored (trimmed, ASCII lower-cased), or the rule it
// breaks.
[[nodiscard]] std::expected<std::string, std::string> validate_hostname(std::string_view requested);

// True when the ASCII-lower-cased key contains a secret-looking word
// ("password", "token", "worker", "wallet", ...).
[[nodiscard]] bool is_sensitive_key(std::string_view key);
// One line's secrets, wherever they stand in it: the value of a sensitive
// `key = value` line or `"key": value` member, every sensitive key=value
// word, the password of a URL's user information, webhook tokens in URL
// paths, "Bearer"/"Basic" credentials and sensitive members of JSON at any
// depth. Wallets are not masked here. The one scrubber behind the support
// bundle and the debug log tail.
[[nodiscard]] std::string scrub_secret_line(std::string_view line);
// The support bundle's filter: wallet-like tokens masked, then line by line
// the value of a sensitive `key = value` line or `"key": value` member
// blanked, then every sensitive key=value word and the password of a URL's
// user information.
[[nodiscard]] std::string redact_bundle_text(std::string_view text);

// GET /api/log/backup: header, state snapshot, daemon log tails and the
// kernel log tail, each redacted, as a text download.
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_log_backup(http::Request request,
                                                                           std::shared_ptr<AppState> state);

[[nodiscard]] brovand_common::runtime::Task<http::Response> get_network_info(http::Request request,
                                                                             std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> post_network_hostname(http::Request request,
                                                                                  std::shared_ptr<AppState> state);
[[nodiscard]] brovand_common::runtime::Task<http::Response> get_miner_type(http::Request request,
                                                                           std::shared_ptr<AppState> state);

[[nodiscard]] http::RouteList stock_parity_routes();

}  // namespace brovand_api::routes::stock_parity
