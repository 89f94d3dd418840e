#include <brovand/modes/default/webhook_redact.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

TEST(DaemonWebhookRedact, KeepsSchemeAndHostOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "<redacted-webhook-url>"},
        {"hooks.example/t/abc", "<redacted-webhook-url>"},
        {"mailto:ops@example.com", "<redacted-webhook-url>"},
        {"https://hooks.example", "https://hooks.example"},
        {"https://user:pw@hooks.example", "https://hooks.example"},
        {"https://hooks.example:8443/api/t?k=v", "https://hooks.example:8443/<redacted>"},
        {"https://user:p@ss@hooks.example/p", "https://hooks.example/<redacted>"},
        // Only the authority is searched for the user part.
        {"https://hooks.example/p@th?to=a@b", "https://hooks.example/<redacted>"},
        {"https://hooks.example?token=abc", "https://hooks.example/<redacted>"},
        {"https://hooks.example/", "https://hooks.example/<redacted>"},
        // A fragment is never shown either.
        {"https://hooks.example#secret", "https://hooks.example/<redacted>"},
        {"https://bücher.example:80/x", "https://bücher.example:80/<redacted>"},
        {"http://[::1]:8080/hook", "http://[::1]:8080/<redacted>"},
        {"https://", "https://"},
        {"a://b://c/d", "a://b:/<redacted>"},
    };
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(brovand::daemon::redact_webhook_url(url), shown);
    }
}

}  // namespace
