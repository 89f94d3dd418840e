#pragma once
// Generic error value with a context chain, for operations whose callers only
// report what went wrong. Module-specific failures use their own error types.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brovand_common {

// Text the operating system gives for an errno value, in the form operators
// see throughout the daemon: "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int errnum);

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

    // An operating-system failure; the message is os_error_text(errnum).
    [[nodiscard]] static Error from_errno(int errnum);
    [[nodiscard]] static Error from_error_code(const std::error_code& ec);

    // Wraps this error under a new outermost context line.
    [[nodiscard]] Error context(std::string outer) &&;
    [[nodiscard]] Error context(std::string outer) const&;

    // The outermost message (what a plain display shows).
    [[nodiscard]] const std::string& message() const;
    // Outermost first.
    [[nodiscard]] const std::vector<std::string>& chain() const { return m_chain; }
    // Links joined by ": ", outermost first.
    [[nodiscard]] std::string display_chain() const;
    // Multi-line report: "outer\n\nCaused by:\n    inner" for one cause,
    // "outer\n\nCaused by:\n    0: b\n    1: c" for several; no final newline.
    [[nodiscard]] std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> m_chain;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace brovand_common
