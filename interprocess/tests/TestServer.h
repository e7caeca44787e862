#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Toravex::Testing {

// A service "com.Toravex." + name on the system bus that DBUS_SYSTEM_BUS_ADDRESS names, with the
// method Send(s, ay) on /com/Toravex/<name>. It records each request and answers as told.
class TestServer
{
public:
    enum class Answer
    {
        Bytes,  // (ay) holding the reply text
        String, // (s) holding the reply text: another signature
        Silent, // never answers
    };

    TestServer(const std::string& name, Answer answer, std::string replyText = "ok")
        : mAnswer(answer), mReplyText(std::move(replyText))
    {
        mConnection = sdbus::createSystemBusConnection("com.Toravex." + name);
        mObject = sdbus::createObject(*mConnection, "/com/Toravex/" + name);
        mObject->registerMethod("com.Toravex." + name, "Send", "say", answer == Answer::String ? "s" : "ay",
                                [this](sdbus::MethodCall call) {
                                    std::string source;
                                    std::vector<std::uint8_t> message;
                                    call >> source >> message;
                                    {
                                        std::lock_guard lock(mMutex);
                                        mRequests.push_back(source + "|" + std::string(message.begin(), message.end()));
                                    }
                                    ++mCalls;
                                    if (mAnswer == Answer::Silent)
                                    {
                                        mUnanswered.push_back(std::move(call));
                                        return;
                                    }
                                    auto reply = call.createReply();
                                    if (mAnswer == Answer::Bytes)
                                        reply << std::vector<std::uint8_t>(mReplyText.begin(), mReplyText.end());
                                    else
                                        reply << mReplyText;
                                    reply.send();
                                });
        mObject->finishRegistration();
        mLoop = std::thread([this] { RunLoop(); });
    }

    ~TestServer()
    {
        mStop = true;
        mLoop.join();
    }

    void SetAnswer(Answer answer) { mAnswer = answer; }
    // "source|message" of every request so far.
    std::vector<std::string> Requests() const
    {
        std::lock_guard lock(mMutex);
        return mRequests;
    }
    // Waits until `count` requests have arrived, at most `limit`.
    bool WaitForCalls(int count, std::chrono::seconds limit = std::chrono::seconds(20)) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (mCalls < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return mCalls >= count;
    }

private:
    // sdbus-c++'s own loop ends the process when the bus goes away; this one just stops.
    void RunLoop()
    {
        try
        {
            while (!mStop)
            {
                while (mConnection->processPendingRequest())
                {}
                const auto data = mConnection->getEventLoopPollData();
                pollfd fd{data.fd, data.events, 0};
                poll(&fd, 1, 20);
            }
        }
        catch (const sdbus::Error&)
        {}
    }

    std::atomic<Answer> mAnswer;
    const std::string mReplyText;
    std::unique_ptr<sdbus::IConnection> mConnection;
    std::unique_ptr<sdbus::IObject> mObject;
    mutable std::mutex mMutex;
    std::vector<std::string> mRequests;
    std::vector<sdbus::MethodCall> mUnanswered; // event-loop thread only
    std::atomic<int> mCalls{0};
    std::atomic<bool> mStop{false};
    std::thread mLoop;
};

} // namespace Toravex::Testing
