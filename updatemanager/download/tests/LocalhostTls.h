#pragma once

#include <Poco/Net/Context.h>

// The test certificate, self-signed for "localhost", as a loopback server's TLS context.
inline Poco::Net::Context::Ptr LocalhostServerContext()
{
    Poco::Net::Context::Params params;
    params.certificateFile = TEST_DATA_DIR "/localhost.crt";
    params.privateKeyFile = TEST_DATA_DIR "/localhost.key";
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    return new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
}
