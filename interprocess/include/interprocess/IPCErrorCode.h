#pragma once

#include <cstdint>
#include <string>

namespace Toravex::IPC {

enum IPCErrorCodeEnum : std::int32_t
{
    IPCNoError = 0,
    IPCUnknownError = 1,
    IPCConnectionFailed = 2,
    IPCTimeout = 3, // never produced by this client
    IPCOperationInProgress = 4,
    IPCNoMessageSent = 5,
    IPCMalformedMessage = 6, // never produced by this client
};

// The result of an IPC operation. Tests true when it reports an error.
class IPCErrorCode
{
public:
    static const IPCErrorCode ok; // (IPCNoError, empty detail)

    IPCErrorCode(IPCErrorCodeEnum value, const std::string& detail);
    virtual ~IPCErrorCode() = default;

    explicit operator bool() const { return mValue != IPCNoError; }
    // Compares the values only; details may differ.
    bool operator==(const IPCErrorCode& other) const { return mValue == other.mValue; }
    bool operator!=(const IPCErrorCode& other) const { return !(*this == other); }

    IPCErrorCodeEnum GetValue() const { return mValue; }
    // The value's text followed by the detail.
    std::string GetErrorMessage() const;
    // The value's text; empty for IPCNoError and for values outside the enumeration.
    static std::string GetErrorMessage(IPCErrorCodeEnum value);

private:
    IPCErrorCodeEnum mValue;
    std::string mDetail;
};

} // namespace Toravex::IPC
