#include <brovand_stratum/v1/shared_pool_status.hpp>

namespace brovand_stratum::v1::client {

void SharedPoolStatus::push_operator_message(OperatorMessage message) {
    operator_messages.push_back(std::move(message));
    while (operator_messages.size() > OPERATOR_MESSAGE_HISTORY) operator_messages.pop_front();
}

}  // namespace brovand_stratum::v1::client
