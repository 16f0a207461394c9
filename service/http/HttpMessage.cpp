/*
 * Looks up and sets the headers of requests and responses, with names compared through SameName,
 * and builds short plain-text answers.
 */
#include "HttpMessage.h"

#include <algorithm>
#include <cctype>

namespace qarn {

namespace {

bool SameName(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter: std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// The view points into the request's own header, so it must not outlive it. An absent header and
// an empty one look alike.
std::string_view HttpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return {};
}

void HttpResponse::SetHeader(std::string name, std::string value) {
    for (auto& [key, old] : headers) {
        if (SameName(key, name)) {
            // The first match keeps its place and its spelling of the name.
            old = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

bool HttpResponse::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const auto& header) { return SameName(header.first, name); });
}

HttpResponse PlainTextResponse(int status, std::string_view text) {
    HttpResponse response;
    response.status = status;
    response.SetBody(std::string(text) + "\n", "text/plain; charset=utf-8");
    return response;
}

} // namespace qarn
