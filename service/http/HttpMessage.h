#pragma once

// One HTTP request and its answer as the service's handlers see them, independent of the server that reads
// and writes them (HttpServer.h).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

struct HttpRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;   // the target up to "?"
    std::string query;  // after "?", still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Whom the request is from: the peer's address, or the address a trusted proxy forwarded it for
    // (ClientAddress.h).
    std::string client;

    // The first value of a header (names compare without regard to case); empty when absent.
    std::string_view Header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    // Shared rather than copied: a search reply of a thousand hits is about a megabyte, and the reply cache
    // keeps the same bytes.
    std::shared_ptr<const std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string_view Body() const { return body ? std::string_view(*body) : std::string_view(); }
    void SetBody(std::string text, std::string type) {
        body = std::make_shared<const std::string>(std::move(text));
        contentType = std::move(type);
    }
    void SetHeader(std::string name, std::string value);
    bool HasHeader(std::string_view name) const;
};

// A short plain-text answer ("text/plain; charset=utf-8"); `text` gets a line end.
HttpResponse PlainTextResponse(int status, std::string_view text);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

} // namespace qarn
