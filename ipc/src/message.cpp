/*
 * Converts a deny reason's number to DenyReason through the shared JSON enum mapping.
 */
#include "ambrix_ipc/message.hpp"

namespace ambrix_ipc::message {

namespace json = ambrix_core::json;

std::expected<DenyReason, json::Error> deny_reason_from_number(std::uint8_t number) {
    return json::enum_from_number<DenyReason>(number);
}

}  // namespace ambrix_ipc::message
