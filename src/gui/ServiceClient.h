#pragma once

// The window's side of the exchanges with the search service: it starts them (each on a request thread of
// its own), takes each thread's outcome back on the GUI thread, opens the reply envelope, reads the business
// body the function name routes it to, and reports what came back as typed signals. Reading errors are
// raised to the caller before any signal, so no handler connected to a signal ever sees half a reply.

#include "DefineUnit.h"
#include "Envelope.h" // ENoRecordError: a reply or body that reads as no record at all
#include "Settings.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

class IRestReceiver;
struct TThreadMessageData;

class TServiceClient final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TServiceClient)

public:
    TServiceClient(const Settings& settings, QObject* parent = nullptr);
    ~TServiceClient() override;

    // What each request thread reports to; once the client is gone, a report is dropped at once.
    std::weak_ptr<IRestReceiver> MainHandle() const;

    void RequestClientIni();
    void RequestCheckUpdate(double nowVersion);
    void RequestSearch(const std::u16string& searchString);

    // The outcome of one exchange, on the GUI thread: a failure is reported as exchangeFailed; a reply has
    // both fields unsealed, then its body is read and reported by the function name it carries (any other
    // name is dropped). Raises the reading and unsealing errors.
    void Deliver(std::unique_ptr<TThreadMessageData> data);

    // The readers of the three business bodies. A search reply is read on the GUI thread, which goes on
    // handling events meanwhile: an object named in `alive` may be gone when it returns (then nullopt).
    static TNyxQarnDesktopClientIniResponse ReadClientIni(const std::u16string& body);
    static TNyxQarnDesktopCheckUpdateResponse ReadCheckUpdate(const std::u16string& body);
    static std::optional<TNyxQarnDesktopSearchResponse> ReadSearchReply(const std::u16string& body,
                                                                        const QObject* alive);

signals:
    void startupData(const TNyxQarnDesktopClientIniResponse& reply);
    void searchReply(const std::shared_ptr<TNyxQarnDesktopSearchResponse>& reply);
    // Only when the service demands an update.
    void updateDemanded(const QString& downloadUrl);
    void exchangeFailed(const QString& text);
    // An exchange started by one of the Request functions has been handled to its end, after the signals
    // above: `functionName` is the function it asked for; `answered` is false when it failed, or when its
    // reply could not be read (that error has then been reported).
    void exchangeEnded(const QString& functionName, bool answered);

private:
    friend class TClientReceiver;
    template <class Request> void Start(std::u16string_view functionName, std::unique_ptr<Request> request);
    // The outcome of the exchange that `exchange` receives for.
    void DeliverExchange(std::unique_ptr<TThreadMessageData> data, const IRestReceiver* exchange,
                         const std::u16string& functionName);

    Settings settings_;
    std::shared_ptr<class TClientReceiver> receiver_;
    // One receiver per exchange under way, naming its function; the request thread holds it weakly.
    std::vector<std::shared_ptr<IRestReceiver>> exchanges_;
};

} // namespace qarn
