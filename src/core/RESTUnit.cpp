#include "RESTUnit.h"

#include "Envelope.h"
#include "Errors.h"
#include "Marshal.h"
#include "TextConv.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qarn {

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    std::int32_t kind = kResultFailure;
    std::u16string text;
};

Outcome Failure(std::u16string text) {
    return Outcome{kResultFailure, std::move(text)};
}

// curl_global_init is not safe to run while other threads use libcurl; run it once before the first
// handle is made.
void EnsureCurlReady() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps an easy handle attached to a multi handle for as long as it lives.
class MultiAttachment final {
public:
    MultiAttachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (const CURLMcode rc = curl_multi_add_handle(multi_, easy_); rc != CURLM_OK) {
            throw std::runtime_error(curl_multi_strerror(rc));
        }
    }
    ~MultiAttachment() { curl_multi_remove_handle(multi_, easy_); }
    MultiAttachment(const MultiAttachment&) = delete;
    MultiAttachment& operator=(const MultiAttachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// What the callbacks of one exchange fill in.
struct Transfer {
    std::string body;
    std::string statusLine;
    bool headComplete = false; // the empty line after the last status line's headers has arrived
    bool tooLarge = false;
    std::optional<Clock::time_point> connectedAt;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > kMaxReplyBytes - t->body.size()) {
        t->tooLarge = true;
        return 0; // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

// Sees every header line, status lines included; the last status line is the final answer's
// (an interim "100 Continue" comes first). libcurl takes a connection that closes inside the header
// block for a complete answer, so the end of the block is tracked here.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        t->statusLine.assign(line);
        t->headComplete = false;
    } else if (line.empty()) {
        t->headComplete = true;
    }
    return n;
}

// Called once the connection stands, before the request goes out: the reply time limit starts here.
int OnConnected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connectedAt = Clock::now();
    return CURL_PREREQFUNC_OK;
}

template <typename T> void SetOpt(CURL* h, CURLoption option, T value) {
    if (const CURLcode rc = curl_easy_setopt(h, option, value); rc != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(rc));
    }
}

SlistPtr AppendHeader(SlistPtr list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    (void)list.release(); // now owned by `grown`
    return SlistPtr(grown);
}

Outcome MapCurlFailure(CURLcode code, CURL* easy, const Transfer& t, const char* errorBuffer) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return Failure(t.connectedAt ? kReadTimedOutText : kConnectTimedOutText);
    case CURLE_COULDNT_CONNECT: {
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno == ECONNREFUSED) {
            return Failure(kConnectionRefusedText);
        }
        break;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
        return Failure(kHostNotFoundText);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return Failure(kConnectionClosedText);
    case CURLE_FILESIZE_EXCEEDED:
        return Failure(kReplyTooLargeText);
    case CURLE_WRITE_ERROR:
        if (t.tooLarge) {
            return Failure(kReplyTooLargeText);
        }
        break;
    default:
        break;
    }
    if (errorBuffer[0] != '\0') {
        return Failure(WidenBytes(errorBuffer));
    }
    return Failure(WidenBytes(curl_easy_strerror(code)));
}

// One POST of `body` to the service; every handle and list is released before this returns.
Outcome PostEnvelope(const std::string& host, const std::string& body, int replyTimeoutMs) {
    EnsureCurlReady();
    // Declared before the handles so that they outlive them: libcurl keeps pointers to all three.
    Transfer t;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The empty "Host:" keeps libcurl from putting its own Host line first, so the lines go out in
    // exactly this order; the empty "Expect:" keeps "Expect: 100-continue" off large bodies.
    SlistPtr headers;
    for (const std::string& line : {std::string("Host:"), std::string("Content-Type: application/json"),
                                    "Content-Length: " + std::to_string(body.size()), "Host: " + host,
                                    std::string("Accept: text/html,application/xhtml+xml,application/xml;"
                                                "q=0.9,*/*;q=0.8"),
                                    std::string("Accept-Encoding: identity"),
                                    std::string("User-Agent: Fiddler"), std::string("Expect:")}) {
        headers = AppendHeader(std::move(headers), line);
    }

    MultiPtr multi(curl_multi_init());
    EasyPtr easy(curl_easy_init());
    if (!multi || !easy) {
        throw std::runtime_error("libcurl could not create a handle");
    }
    CURL* h = easy.get();

    const std::string url = "http://" + host + "/api/REST";
    SetOpt(h, CURLOPT_URL, url.c_str());
    SetOpt(h, CURLOPT_PROTOCOLS_STR, "http");
    SetOpt(h, CURLOPT_PROXY, ""); // never a proxy from the environment
    SetOpt(h, CURLOPT_NOSIGNAL, 1L);
    SetOpt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    SetOpt(h, CURLOPT_FOLLOWLOCATION, 0L);
    SetOpt(h, CURLOPT_FRESH_CONNECT, 1L);
    SetOpt(h, CURLOPT_FORBID_REUSE, 1L);
    SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    SetOpt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    SetOpt(h, CURLOPT_POST, 1L);
    SetOpt(h, CURLOPT_POSTFIELDS, body.data());
    SetOpt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    SetOpt(h, CURLOPT_HTTPHEADER, headers.get());
    SetOpt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    SetOpt(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    SetOpt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    SetOpt(h, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    SetOpt(h, CURLOPT_PREREQFUNCTION, &OnConnected);
    SetOpt(h, CURLOPT_PREREQDATA, static_cast<void*>(&t));
    SetOpt(h, CURLOPT_ERRORBUFFER, errorBuffer);

    // The multi loop lets the reply limit count from the moment of connection, to the millisecond;
    // libcurl's own limits count from the start or fire late.
    const MultiAttachment attached(multi.get(), h);
    const auto replyLimit = std::chrono::milliseconds(replyTimeoutMs);
    for (;;) {
        int running = 0;
        if (const CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK) {
            return Failure(WidenBytes(curl_multi_strerror(rc)));
        }
        if (running == 0) {
            break;
        }
        int waitMs = 1000;
        if (t.connectedAt) {
            const auto left = *t.connectedAt + replyLimit - Clock::now();
            if (left <= Clock::duration::zero()) {
                return Failure(kReadTimedOutText);
            }
            const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            waitMs = static_cast<int>(std::min<long long>(waitMs, leftMs));
        }
        if (const CURLMcode rc = curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr); rc != CURLM_OK) {
            return Failure(WidenBytes(curl_multi_strerror(rc)));
        }
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
            result = msg->data.result;
            done = true;
        }
    }
    if (!done) {
        return Failure(u"The exchange ended without a result.");
    }
    if (result != CURLE_OK) {
        return MapCurlFailure(result, h, t, errorBuffer);
    }
    if (!t.headComplete) {
        return Failure(kConnectionClosedText);
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
        return Outcome{kResultReply, WidenBytes(t.body)};
    }
    return Failure(WidenBytes(t.statusLine));
}

template <typename Request>
void WriteRequest(std::u16string_view functionName, std::unique_ptr<Request> request, std::u16string& name,
                  std::u16string& json) {
    if (!request) {
        throw EAssertionFailed();
    }
    json = ToJsonText(*request);
    name.assign(functionName);
}

} // namespace

TRestThread::TRestThread(const Settings& settings)
    : serviceHost_(settings.serviceHost), passphrase_(settings.passphrase),
      replyTimeoutMs_(settings.replyTimeoutMs) {}

TRestThread::~TRestThread() = default;

void TRestThread::SetRequest(std::u16string_view functionName,
                             std::unique_ptr<TNyxQarnDesktopClientIniRequest> request) {
    WriteRequest(functionName, std::move(request), FunctionName, BodyStringJson);
}

void TRestThread::SetRequest(std::u16string_view functionName,
                             std::unique_ptr<TNyxQarnDesktopSearchRequest> request) {
    WriteRequest(functionName, std::move(request), FunctionName, BodyStringJson);
}

void TRestThread::SetRequest(std::u16string_view functionName,
                             std::unique_ptr<TNyxQarnDesktopCheckUpdateRequest> request) {
    WriteRequest(functionName, std::move(request), FunctionName, BodyStringJson);
}

void TRestThread::Resume(std::unique_ptr<TRestThread> thread) {
    if (!thread) {
        throw EAssertionFailed();
    }
    std::thread([self = std::move(thread)]() mutable {
        self->DoRequest();
        self.reset();
    }).detach();
}

void TRestThread::DoRequest() {
    Outcome outcome;
    try {
        outcome = PostEnvelope(serviceHost_, SealRequestEnvelope(FunctionName, BodyStringJson, passphrase_),
                               replyTimeoutMs_);
    } catch (const std::exception& e) {
        outcome = Failure(Utf8ToUtf16(e.what()));
    } catch (...) {
        outcome = Failure(u"Unknown error.");
    }
    // Free this thread's OpenSSL state (error queue and the like) now rather than at thread exit: once the
    // result is delivered the receiver may end the process before this thread has finished.
    OPENSSL_thread_stop();
    PostResult(outcome.kind, std::move(outcome.text), nullptr);
}

void TRestThread::PostResult(std::int32_t kind, std::u16string text, std::shared_ptr<void> object) {
    try {
        auto data = std::make_unique<TThreadMessageData>();
        data->I = kind;
        data->S = std::move(text);
        data->O = std::move(object);
        if (const std::shared_ptr<IRestReceiver> receiver = FMainHandle.lock()) {
            receiver->RestResult(std::move(data));
        }
    } catch (...) {
        // Nothing may leave the thread body; a receiver's own failure is the receiver's to report.
    }
}

} // namespace qarn
