#pragma once
// The only form in which the daemon logs a webhook target: scheme and host
// (with port), never the user part, the path, the query or the fragment,
// which commonly carry the hook's secret token.

#include <string>
#include <string_view>

namespace brovand::daemon {

inline constexpr std::string_view REDACTED_WEBHOOK_URL = "<redacted-webhook-url>";

// "https://user:pw@hooks.example:8443/t/abc?k=v" gives
// "https://hooks.example:8443/<redacted>"; a text without "://" gives
// REDACTED_WEBHOOK_URL.
[[nodiscard]] std::string redact_webhook_url(std::string_view url);

}  // namespace brovand::daemon
