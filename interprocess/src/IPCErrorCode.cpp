/*
 * Maps each IPC error value to its text through a table indexed by the enumeration, and joins that
 * text with an error's detail. ok is the shared no-error result.
 */
#include "interprocess/IPCErrorCode.h"

#include <iterator>

namespace Toravex::IPC {
namespace {

// Indexed by IPCErrorCodeEnum.
const char* const IPCErrorCodeMessages[] = {
    "",
    "Unknown error.",
    "Connection to server process failed. ",
    "Timeout while waiting for a reply.",
    "Another operation is in progress.",
    "Tried to receive a reply but not message was sent.",
    "The received message is malformed.",
};

} // namespace

const IPCErrorCode IPCErrorCode::ok(IPCNoError, "");

IPCErrorCode::IPCErrorCode(IPCErrorCodeEnum value, const std::string& detail) : mValue(value), mDetail(detail) {}

std::string IPCErrorCode::GetErrorMessage() const
{
    return GetErrorMessage(mValue) + mDetail;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum value)
{
    const auto index = static_cast<std::int64_t>(value);
    // Widened to 64 bits and bounds-checked, so a negative value or one past the table, such as a
    // cast 7, yields "" instead of reading outside the array.
    if (index < 0 || index >= static_cast<std::int64_t>(std::size(IPCErrorCodeMessages)))
        return "";
    return IPCErrorCodeMessages[index];
}

} // namespace Toravex::IPC
