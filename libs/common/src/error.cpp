#include <brovand_common/error.hpp>

#include <cstring>
#include <fmt/format.h>

namespace brovand_common {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string rather than filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, errnum);
}

Error Error::from_errno(int errnum) { return Error(os_error_text(errnum)); }

Error Error::from_error_code(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return from_errno(ec.value());
    }
    return Error(ec.message());
}

Error Error::context(std::string outer) && {
    m_chain.insert(m_chain.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

const std::string& Error::message() const {
    static const std::string empty;
    return m_chain.empty() ? empty : m_chain.front();
}

std::string Error::display_chain() const {
    std::string out;
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
        if (i) out += ": ";
        out += m_chain[i];
    }
    return out;
}

std::string Error::report() const {
    std::string out = message();
    if (m_chain.size() <= 1) return out;
    out += "\n\nCaused by:";
    if (m_chain.size() == 2) {
        out += "\n    ";
        out += m_chain[1];
        return out;
    }
    for (std::size_t i = 1; i < m_chain.size(); ++i) {
        out += fmt::format("\n    {}: {}", i - 1, m_chain[i]);
    }
    return out;
}

}  // namespace brovand_common
