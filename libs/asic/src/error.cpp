#include <brovand_asic/error.hpp>

#include <utility>

namespace brovand_asic {

AsicError::AsicError(std::string text) noexcept : m_text(std::move(text)) {}

}  // namespace brovand_asic
