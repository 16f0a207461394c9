#pragma once

// One exchange with the search service per thread.
//
//   auto thread = std::make_unique<qarn::TRestThread>(settings);   // created, not yet running
//   thread->SetMainHandle(receiver);                               // std::weak_ptr<IRestReceiver>
//   thread->SetRequest(qarn::kFnSearch, std::move(request));       // the request is given up here
//   qarn::TRestThread::Resume(std::move(thread));                  // runs detached, releases itself
//
// The thread seals the function name and the request's JSON text, posts the envelope to
// http://<service host>/api/REST and reports exactly once: kind 1 (kResultReply) with the reply body,
// or kind 2 (kResultFailure) with a failure text. Nobody waits for it and nobody may touch it after
// Resume.

#include "BaseDefineUnit.h"
#include "DefineUnit.h"
#include "Settings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qarn {

// The receiver of a request thread's one result. RestResult runs on the request thread and must return
// only after the result has been handled (the GUI forwards it to its own thread with a blocking call);
// the record then belongs to the receiver.
class IRestReceiver {
public:
    virtual ~IRestReceiver() = default;
    virtual void RestResult(std::unique_ptr<TThreadMessageData> data) = 0;
};

// Texts of the failures below HTTP.
inline constexpr char16_t kConnectTimedOutText[] = u"Connect timed out.";
inline constexpr char16_t kReadTimedOutText[] = u"Read timed out.";
inline constexpr char16_t kConnectionRefusedText[] = u"Socket Error # 10061\r\nConnection refused.";
inline constexpr char16_t kHostNotFoundText[] = u"Socket Error # 11001\r\nHost not found.";
inline constexpr char16_t kConnectionClosedText[] = u"Connection Closed Gracefully.";
inline constexpr char16_t kReplyTooLargeText[] = u"Reply too large (over 64 MiB).";

inline constexpr long kConnectTimeoutMs = 5000;
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} * 1024 * 1024;

class TRestThread final {
public:
    // Copies what the exchange needs: the service host, the pass phrase and the reply time limit.
    explicit TRestThread(const Settings& settings);
    ~TRestThread();
    TRestThread(const TRestThread&) = delete;
    TRestThread& operator=(const TRestThread&) = delete;

    // The receiver of the result. A receiver that is gone when the result is ready drops it.
    const std::weak_ptr<IRestReceiver>& MainHandle() const noexcept { return FMainHandle; }
    void SetMainHandle(std::weak_ptr<IRestReceiver> receiver) noexcept { FMainHandle = std::move(receiver); }

    // Writes the request's JSON text and keeps it with the function name. The request is released
    // whatever happens; an error while writing reaches the caller. A null request raises EAssertionFailed.
    void SetRequest(std::u16string_view functionName,
                    std::unique_ptr<TNyxQarnDesktopClientIniRequest> request);
    void SetRequest(std::u16string_view functionName, std::unique_ptr<TNyxQarnDesktopSearchRequest> request);
    void SetRequest(std::u16string_view functionName,
                    std::unique_ptr<TNyxQarnDesktopCheckUpdateRequest> request);

    // Starts a detached thread that owns the object, runs DoRequest and releases the object when done.
    // If no thread can be started the error reaches the caller and the object is released unstarted.
    static void Resume(std::unique_ptr<TRestThread> thread);

private:
    void DoRequest();
    void PostResult(std::int32_t kind, std::u16string text, std::shared_ptr<void> object);

    std::u16string FunctionName;
    std::u16string BodyStringJson;
    std::weak_ptr<IRestReceiver> FMainHandle;

    std::string serviceHost_;
    std::u16string passphrase_;
    int replyTimeoutMs_ = 30000;
};

} // namespace qarn
