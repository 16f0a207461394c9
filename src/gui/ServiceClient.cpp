#include "ServiceClient.h"

#include "QarnApplication.h"

#include "Marshal.h"
#include "RESTUnit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include <future>
#include <mutex>

namespace qarn {

namespace {

// While a long reply is read, the window goes on handling events at least this often (a 100,000-hit reply
// takes longer to read than the window may stall).
constexpr qint64 kReadEventIntervalMs = 8;

} // namespace

// Hands each request thread's result to the client on the GUI thread and returns only once it has been
// handled, or once the client is gone (the record is then dropped). The request thread touches nothing but
// this object: the delivery is posted to the client itself, so a client (or application) on its way down
// takes the pending delivery with it, and that releases the waiting thread.
class TClientReceiver final : public IRestReceiver {
public:
    explicit TClientReceiver(TServiceClient* client) : client_(client) {}

    // From the client's destructor: nothing is posted to the client after this returns.
    void Close() {
        std::lock_guard lock(mutex_);
        client_ = nullptr;
    }

    void RestResult(std::unique_ptr<TThreadMessageData> data) override {
        RestResultOf(std::move(data), nullptr, std::u16string());
    }

    // The same for the exchange that `exchange` receives for (null: one that no Request function started).
    void RestResultOf(std::unique_ptr<TThreadMessageData> data, const IRestReceiver* exchange,
                      const std::u16string& functionName) {
        // Released when the posted call has run, or when it is dropped unrun with the client.
        struct Handled {
            std::promise<void> promise;
            ~Handled() { promise.set_value(); }
        };
        auto handled = std::make_shared<Handled>();
        std::future<void> done = handled->promise.get_future();
        {
            std::unique_lock lock(mutex_);
            TServiceClient* client = client_;
            if (client == nullptr)
                return;
            if (QThread::currentThread() == client->thread()) {
                lock.unlock();
                if (exchange)
                    client->DeliverExchange(std::move(data), exchange, functionName);
                else
                    client->Deliver(std::move(data));
                return;
            }
            auto record = std::make_shared<std::unique_ptr<TThreadMessageData>>(std::move(data));
            QMetaObject::invokeMethod(
                client,
                [client, record, handled, exchange, functionName] {
                    if (exchange)
                        client->DeliverExchange(std::move(*record), exchange, functionName);
                    else
                        RunReporting([client, record] { client->Deliver(std::move(*record)); });
                },
                Qt::QueuedConnection);
        }
        handled.reset();
        done.wait();
    }

private:
    std::mutex mutex_;
    TServiceClient* client_;
};

// The receiver of one exchange: hands the result on, naming the function the exchange asked for.
class TExchangeReceiver final : public IRestReceiver {
public:
    TExchangeReceiver(std::shared_ptr<TClientReceiver> owner, std::u16string functionName)
        : owner_(std::move(owner)), functionName_(std::move(functionName)) {}

    void RestResult(std::unique_ptr<TThreadMessageData> data) override {
        owner_->RestResultOf(std::move(data), this, functionName_);
    }

private:
    std::shared_ptr<TClientReceiver> owner_;
    std::u16string functionName_;
};

TServiceClient::TServiceClient(const Settings& settings, QObject* parent)
    : QObject(parent), settings_(settings), receiver_(std::make_shared<TClientReceiver>(this)) {}

TServiceClient::~TServiceClient() {
    receiver_->Close();
}

std::weak_ptr<IRestReceiver> TServiceClient::MainHandle() const {
    return receiver_;
}

template <class Request>
void TServiceClient::Start(std::u16string_view functionName, std::unique_ptr<Request> request) {
    auto exchange = std::make_shared<TExchangeReceiver>(receiver_, std::u16string(functionName));
    auto thread = std::make_unique<TRestThread>(settings_);
    thread->SetMainHandle(exchange);
    thread->SetRequest(functionName, std::move(request));
    exchanges_.push_back(exchange);
    try {
        TRestThread::Resume(std::move(thread));
    } catch (...) {
        exchanges_.pop_back();
        throw;
    }
}

void TServiceClient::DeliverExchange(std::unique_ptr<TThreadMessageData> data, const IRestReceiver* exchange,
                                     const std::u16string& functionName) {
    // The request thread holds the receiver until this returns; the client lets go of it now.
    std::erase_if(exchanges_, [exchange](const auto& e) { return e.get() == exchange; });
    const QPointer<TServiceClient> self(this);
    bool answered = false;
    RunReporting([&] {
        const bool failure = data && data->I == kResultFailure;
        Deliver(std::move(data));
        answered = !failure;
    });
    if (self)
        emit exchangeEnded(QString::fromStdU16String(functionName), answered);
}

void TServiceClient::RequestClientIni() {
    auto request = std::make_unique<TNyxQarnDesktopClientIniRequest>();
    request->NeedAccessToken = false;
    Start(kFnClientIni, std::move(request));
}

void TServiceClient::RequestCheckUpdate(double nowVersion) {
    auto request = std::make_unique<TNyxQarnDesktopCheckUpdateRequest>();
    request->NeedAccessToken = false;
    request->NowVersion = nowVersion;
    Start(kFnCheckUpdate, std::move(request));
}

void TServiceClient::RequestSearch(const std::u16string& searchString) {
    auto request = std::make_unique<TNyxQarnDesktopSearchRequest>();
    request->NeedAccessToken = false;
    request->AccessToken.clear();
    request->SearchString = searchString; // unchanged: blanks are searched as typed
    Start(kFnSearch, std::move(request));
}

void TServiceClient::Deliver(std::unique_ptr<TThreadMessageData> data) {
    if (!data)
        return;
    switch (data->I) {
    case kResultReply: {
        // Both fields are unsealed before any routing.
        const OpenedEnvelope envelope = OpenReplyEnvelope(data->S, settings_.passphrase);
        const std::u16string& name = envelope.functionName;
        if (name == kFnClientIni) {
            emit startupData(ReadClientIni(envelope.body));
        } else if (name == kFnSearch) {
            const QPointer<TServiceClient> self(this);
            auto reply = ReadSearchReply(envelope.body, this);
            if (self && reply)
                emit searchReply(std::make_shared<TNyxQarnDesktopSearchResponse>(std::move(*reply)));
        } else if (name == kFnCheckUpdate) {
            const auto reply = ReadCheckUpdate(envelope.body);
            if (reply.NeedUpdate)
                emit updateDemanded(QString::fromStdU16String(reply.DownloadURL));
        }
        // Any other name is dropped without a word.
        break;
    }
    case kResultFailure:
        emit exchangeFailed(QString::fromStdU16String(data->S));
        break;
    default:
        break;
    }
}

TNyxQarnDesktopClientIniResponse TServiceClient::ReadClientIni(const std::u16string& body) {
    auto reply = FromJsonText<TNyxQarnDesktopClientIniResponse>(body);
    if (!reply)
        throw ENoRecordError();
    return std::move(*reply);
}

TNyxQarnDesktopCheckUpdateResponse TServiceClient::ReadCheckUpdate(const std::u16string& body) {
    auto reply = FromJsonText<TNyxQarnDesktopCheckUpdateResponse>(body);
    if (!reply)
        throw ENoRecordError();
    return std::move(*reply);
}

std::optional<TNyxQarnDesktopSearchResponse> TServiceClient::ReadSearchReply(const std::u16string& body,
                                                                             const QObject* alive) {
    // Read on this thread, handling events in between. (A worker thread was tried: the hits it makes come
    // from its own malloc arena, which gives its memory back whenever a tab closes and grows again page by
    // page for the next reply; reading there took half as long again as here.) Input stays live; the page
    // control is hidden while busy, so no half-built tab can be reached.
    const QPointer<const QObject> guard(alive);
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    const ReadProgress keepResponsive = [&sinceEvents] {
        if (sinceEvents.elapsed() >= kReadEventIntervalMs) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
    };
    auto reply = FromJsonText<TNyxQarnDesktopSearchResponse>(std::u16string_view(body), keepResponsive);
    if (!guard)
        return std::nullopt; // went away while the reply was being read
    if (!reply)
        throw ENoRecordError();
    return reply;
}

} // namespace qarn
