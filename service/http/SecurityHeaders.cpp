/*
 * Builds one list of security headers around a given policy and applies it to a response, either
 * overwriting or only filling gaps.
 */
#include "SecurityHeaders.h"

namespace qarn {

std::vector<std::pair<std::string, std::string>> PageHeaders(std::string_view contentSecurityPolicy) {
    return {{"Content-Security-Policy", std::string(contentSecurityPolicy)},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"}};
}

void AddPageHeaders(HttpResponse& response, std::string_view contentSecurityPolicy) {
    for (auto& [name, value] : PageHeaders(contentSecurityPolicy)) {
        response.SetHeader(std::move(name), std::move(value));
    }
}

void AddMissingPageHeaders(HttpResponse& response) {
    for (auto& [name, value] : PageHeaders(kNoContentPolicy)) {
        // A page's own policy set earlier therefore stays; the name is moved only after this check
        // has read it.
        if (!response.HasHeader(name)) {
            response.SetHeader(std::move(name), std::move(value));
        }
    }
}

} // namespace qarn
