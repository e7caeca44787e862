/*
 * Tests the IPC error codes and the IPC client against a TestServer on a private system bus. Each
 * client test starts a PrivateSystemBus first, because the TestServer connects to the bus in its
 * constructor. It then serves the name "Echo" with a server that answers as the test needs, and
 * checks the code and reply text that the client's sends give. Tests that set DBUS_* variables
 * unset them before returning.
 */
#include "TestServer.h"
#include "interprocess/IPCClient.h"
#include "interprocess/IPCCommon.h"
#include "testsupport/PrivateSystemBus.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Toravex::IPC;
using Toravex::Testing::PrivateSystemBus;
using Toravex::Testing::TestServer;

namespace {

// Besides every named code, the values 7 and -1 must give an empty text. The second check shows
// that the detail is appended straight after the table text, as in "Unknown error.detail".
TEST(IPCErrorCodeTest, MessagesFollowTheTable)
{
    const struct
    {
        int value;
        const char* text;
    } rows[] = {
        {IPCNoError, ""},
        {IPCUnknownError, "Unknown error."},
        {IPCConnectionFailed, "Connection to server process failed. "},
        {IPCTimeout, "Timeout while waiting for a reply."},
        {IPCOperationInProgress, "Another operation is in progress."},
        {IPCNoMessageSent, "Tried to receive a reply but not message was sent."},
        {IPCMalformedMessage, "The received message is malformed."},
        {7, ""},
        {-1, ""},
    };
    for (const auto& row : rows)
    {
        const auto value = static_cast<IPCErrorCodeEnum>(row.value);
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(value), row.text) << row.value;
        EXPECT_EQ(IPCErrorCode(value, "detail").GetErrorMessage(), std::string(row.text) + "detail") << row.value;
    }
}

TEST(IPCErrorCodeTest, ComparesValuesAndTestsTrueOnError)
{
    // Equality compares only the values; the detail texts differ here.
    EXPECT_EQ(IPCErrorCode(IPCConnectionFailed, "a"), IPCErrorCode(IPCConnectionFailed, "b"));
    EXPECT_NE(IPCErrorCode(IPCConnectionFailed, ""), IPCErrorCode(IPCUnknownError, ""));
    // ok tests false, while an error code such as IPCNoMessageSent tests true.
    EXPECT_FALSE(IPCErrorCode::ok);
    EXPECT_EQ(IPCErrorCode::ok.GetValue(), IPCNoError);
    EXPECT_TRUE(IPCErrorCode(IPCNoMessageSent, ""));
}

TEST(IPCClientTest, ExchangesFollowTheReply)
{
    struct Row
    {
        const char* name;
        std::optional<TestServer::Answer> answer; // none: nobody serves the name
        std::string serverReply;
        IPCErrorCodeEnum code;
        std::string reply;
    };
    const Row rows[] = {
        {"bytes", TestServer::Answer::Bytes, "ok", IPCNoError, "ok"},
        {"bytes with a zero", TestServer::Answer::Bytes, std::string("ok\0", 3), IPCNoError, std::string("ok\0", 3)},
        {"another signature", TestServer::Answer::String, "ok", IPCNoError, ""},
        {"no server", std::nullopt, "", IPCConnectionFailed, ""},
    };
    PrivateSystemBus bus;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each iteration destroys its server, so a row without an answer finds the name unserved.
        std::optional<TestServer> server;
        if (row.answer)
            server.emplace("Echo", *row.answer, row.serverReply);
        // true picks the system bus; the session-bus test passes false.
        IPCClient client("tester", "Echo", 0, true);
        std::string reply = "untouched";
        EXPECT_EQ(client.SyncSendWithReply("run it", reply).GetValue(), row.code);
        EXPECT_EQ(reply, row.reply);
        if (server)
        {
            EXPECT_EQ(server->Requests(), std::vector<std::string>{"tester|run it"});
        }
    }
}

TEST(IPCClientTest, OneReplyAtATime)
{
    PrivateSystemBus bus;
    TestServer server("Echo", TestServer::Answer::Bytes);
    IPCClient client("tester", "Echo", 0, true);
    std::string reply;
    // Before any send, ReceiveReply has nothing to wait for.
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), IPCNoMessageSent);

    ASSERT_FALSE(client.AsyncSendWithReply("first"));
    // While a reply is awaited, both kinds of send are refused and never reach the server, as the
    // final list of two requests shows.
    EXPECT_EQ(client.AsyncSendWithReply("second").GetValue(), IPCOperationInProgress);
    EXPECT_EQ(client.Send("third").GetValue(), IPCOperationInProgress);
    EXPECT_FALSE(client.ReceiveReply(reply));
    EXPECT_EQ(reply, "ok");
    // Receiving the reply clears the pending request again.
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), IPCNoMessageSent);

    // A send without reply goes out once nothing is awaited.
    client.SetClientName("renamed");
    EXPECT_FALSE(client.Send("fourth"));
    // Send does not wait for the server, so the test polls until the second request has arrived
    // before reading the list.
    ASSERT_TRUE(server.WaitForCalls(2));
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"tester|first", "renamed|fourth"}));
}

TEST(IPCClientTest, TimeLimitCancelsTheConnectionAndTheNextSendReconnects)
{
    PrivateSystemBus bus;
    TestServer server("Echo", TestServer::Answer::Silent);
    IPCClient client("tester", "Echo", 200, true);
    std::string reply = "untouched";
    // The silent server lets the time limit run out, which is reported as IPCConnectionFailed
    // rather than IPCTimeout.
    EXPECT_EQ(client.SyncSendWithReply("hello", reply).GetValue(), IPCConnectionFailed);
    EXPECT_EQ(reply, "untouched");

    server.SetAnswer(TestServer::Answer::Bytes);
    // The same client succeeds once the server answers, so the failed connection is replaced on
    // the next send.
    EXPECT_FALSE(client.SyncSendWithReply("again", reply));
    EXPECT_EQ(reply, "ok");
}

TEST(IPCClientTest, BusGoingAwayWhileWaitingFailsTheConnection)
{
    PrivateSystemBus bus;
    TestServer server("Echo", TestServer::Answer::Silent);
    IPCClient client("tester", "Echo", 0, true);
    ASSERT_FALSE(client.AsyncSendWithReply("hello"));
    // The request must have reached the server, so that the failure comes from the waiting
    // ReceiveReply and not from the send.
    ASSERT_TRUE(server.WaitForCalls(1));
    bus.StopBus();
    std::string reply;
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), IPCConnectionFailed);
}

// An unprivileged client uses the session bus: here the private bus stands in for it.
TEST(IPCClientTest, UnprivilegedClientUsesTheSessionBus)
{
    PrivateSystemBus bus;
    TestServer server("Echo", TestServer::Answer::Bytes);
    std::string reply;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/toravex-bus-socket", 1);
    // The unreachable session address makes the unprivileged client fail, which shows that it
    // follows DBUS_SESSION_BUS_ADDRESS.
    EXPECT_EQ(IPCClient("tester", "Echo", 0, false).SyncSendWithReply("hello", reply).GetValue(), IPCConnectionFailed);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
    EXPECT_FALSE(IPCClient("tester", "Echo", 0, false).SyncSendWithReply("hello", reply));
    EXPECT_EQ(reply, "ok");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(IPCClientTest, BusReachability)
{
    {
        PrivateSystemBus bus;
        // The inner scope stops the private bus before the variable is overridden.
        EXPECT_TRUE(IsMessageBusReachable(true));
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/toravex-bus-socket", 1);
    EXPECT_FALSE(IsMessageBusReachable(true));
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(IPCCommonTest, CreateMessageKeepsTheBytes)
{
    // The embedded zero byte must survive, three bytes in all.
    const std::string bytes("a\0b", 3);
    const auto message = CreateMessage("updater", bytes);
    EXPECT_EQ(message.source, "updater");
    EXPECT_EQ(message.message, bytes);
}

} // namespace
