#pragma once

// The security headers of every answer the service sends: a Content-Security-Policy, no sniffing, no
// framing, no referrer.

#include "HttpMessage.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarn {

// The policy of answers that are not pages (plain-text errors, REST replies, metrics): nothing loaded,
// never framed.
inline constexpr std::string_view kNoContentPolicy = "default-src 'none'; frame-ancestors 'none'";

std::vector<std::pair<std::string, std::string>> PageHeaders(std::string_view contentSecurityPolicy);
// Sets each of PageHeaders, replacing those the response has.
void AddPageHeaders(HttpResponse& response, std::string_view contentSecurityPolicy);
// Sets those of PageHeaders(kNoContentPolicy) that the response does not have yet.
void AddMissingPageHeaders(HttpResponse& response);

} // namespace qarn
