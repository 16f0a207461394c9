#include "Endpoint.h"

#include "Crypto.h"
#include "Errors.h"
#include "Marshal.h"
#include "ServiceLog.h"
#include "TextConv.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace qarn {

namespace {

constexpr std::int64_t kHotwordWindowSeconds = 7 * 24 * 3600;

// A business request that cannot be served; answered with a reply carrying the code and text.
class EBadRequest : public std::runtime_error {
public:
    EBadRequest(ServiceResult code, const std::string& text) : std::runtime_error(text), code_(code) {}
    ServiceResult Code() const { return code_; }

private:
    ServiceResult code_;
};

// A refusal in the reply record of the function asked, so that the client can still read it (its own fields
// empty, NeedUpdate false); an unknown function gets just the two result members.
template <typename Reply>
std::u16string RefusalOf(ServiceResult code, const std::string& text) {
    Reply reply;
    reply.Result = static_cast<std::int32_t>(code);
    reply.ResultMessage = Utf8ToUtf16(text);
    return ToJsonText(reply);
}

std::u16string ErrorReply(std::u16string_view function, ServiceResult code, const std::string& text) {
    if (function == kFnSearch) {
        return RefusalOf<TNyxQarnDesktopSearchResponse>(code, text);
    }
    if (function == kFnClientIni) {
        return RefusalOf<TNyxQarnDesktopClientIniResponse>(code, text);
    }
    if (function == kFnCheckUpdate) {
        return RefusalOf<TNyxQarnDesktopCheckUpdateResponse>(code, text);
    }
    const nlohmann::json reply = {{"Result", static_cast<std::int32_t>(code)}, {"ResultMessage", text}};
    return WidenBytes(reply.dump(-1, ' ', true));
}

template <typename R>
R ReadRequest(std::u16string_view body) {
    std::optional<R> request;
    try {
        request = FromJsonText<R>(body);
    } catch (const EMarshallingError&) {
        throw EBadRequest(ServiceResult::BadRequest, "request body does not fit the function");
    }
    if (!request) {
        throw EBadRequest(ServiceResult::BadRequest, "request body is not a JSON object");
    }
    return std::move(*request);
}

std::vector<std::u16string> Widen(const std::vector<std::string>& texts) {
    std::vector<std::u16string> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        out.push_back(Utf8ToUtf16(text));
    }
    return out;
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t CodePoints(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

} // namespace

std::vector<std::string> SplitKeywords(std::u16string_view text) {
    std::vector<std::string> terms;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !IsSpace(text[i])) {
            ++i;
        }
        if (i > start) {
            terms.push_back(Utf16ToUtf8(text.substr(start, i - start)));
        }
    }
    return terms;
}

std::string FormatSize(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string FileExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot - 1 > 8) {
        return {};
    }
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        const auto u = static_cast<unsigned char>(c);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) || u >= 0x80) {
            return {};
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return ext;
}

std::string ShortTitle(std::string_view name) {
    constexpr std::size_t kMaxChars = 60;
    const std::string ext = FileExtension(name);
    std::string title(ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1));
    if (title.find(' ') == std::string::npos) {
        for (char& c : title) {
            if (c == '.' || c == '_') {
                c = ' ';
            }
        }
    }
    if (CodePoints(title) > kMaxChars) {
        std::size_t chars = 0;
        std::size_t cut = 0;
        while (cut < title.size()) {
            if ((static_cast<unsigned char>(title[cut]) & 0xC0) != 0x80) {
                if (chars == kMaxChars - 1) {
                    break;
                }
                ++chars;
            }
            ++cut;
        }
        title = title.substr(0, cut) + "\xE2\x80\xA6";  // U+2026
    }
    return title;
}

bool PendingQueries::Add(Catalog::LoggedQuery query) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(query));
    return pending_.size() >= kBatch;
}

void PendingQueries::Flush(Catalog& catalog) {
    std::vector<Catalog::LoggedQuery> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    if (batch.empty()) {
        return;
    }
    try {
        catalog.LogQueries(batch);
    } catch (const ECatalogError& e) {
        LogServiceLine(std::string("query log not written: ") + e.what());
    }
}

Endpoint::Endpoint(CatalogPool& catalogs, ServiceConfig config, std::u16string passphrase)
    : catalogs_(catalogs), config_(std::move(config)), passphrase_(std::move(passphrase)) {}

Endpoint::~Endpoint() {
    try {
        auto catalog = catalogs_.Acquire();
        pending_->Flush(*catalog);
    } catch (const ECatalogError& e) {
        LogServiceLine(std::string("query log not written: ") + e.what());
    }
}

RestOutcome Endpoint::HandleRestRequest(std::string_view body) {
    RestOutcome outcome;
    auto reject = [&outcome](int status, const std::string& text) {
        outcome.status = status;
        outcome.body = text + "\n";
        outcome.contentType = "text/plain; charset=utf-8";
        outcome.rejection = text;
        return outcome;
    };
    if (body.size() > kMaxRequestBody) {
        return reject(413, "request body over 1 MiB");
    }
    std::optional<TRequestObject> envelope;
    try {
        envelope = FromJsonText<TRequestObject>(body);
    } catch (const EMarshallingError&) {
        return reject(400, "body is not a request envelope");
    }
    if (!envelope || envelope->FunctionName.empty()) {
        return reject(400, "body is not a request envelope");
    }
    std::u16string function;
    std::u16string requestJson;
    try {
        function = UnsealText(envelope->FunctionName, passphrase_);
        requestJson = UnsealText(envelope->BodyString, passphrase_);
    } catch (const EOSError&) {
        return reject(400, "envelope fields do not unseal");
    }

    std::u16string reply;
    try {
        if (function == kFnSearch) {
            reply = Search(requestJson);
        } else if (function == kFnClientIni) {
            reply = ClientIni(requestJson);
        } else if (function == kFnCheckUpdate) {
            reply = CheckUpdate(requestJson);
        } else {
            throw EBadRequest(ServiceResult::UnknownFunction, "unknown function");
        }
    } catch (const EBadRequest& e) {
        reply = ErrorReply(function, e.Code(), e.what());
        outcome.rejection = e.what();
    } catch (const ECatalogError& e) {
        return reject(500, std::string("catalog error: ") + e.what());
    }

    TResponseObject response;
    response.FunctionName = envelope->FunctionName;  // the sealed name the request came with
    response.BodyString = SealText(reply, passphrase_);
    outcome.body = NarrowBytes(ToJsonText(response));
    return outcome;
}

std::u16string Endpoint::ClientIni(std::u16string_view body) {
    ReadRequest<TNyxQarnDesktopClientIniRequest>(body);
    std::vector<std::string> hotwords;
    if (config_.hotwordCount > 0) {
        auto catalog = catalogs_.Acquire();
        pending_->Flush(*catalog);
        hotwords = catalog->TopQueries(UnixNow() - kHotwordWindowSeconds, config_.hotwordCount);
    }
    for (const auto& word : config_.hotwords) {
        if (hotwords.size() >= static_cast<std::size_t>(config_.hotwordCount)) {
            break;
        }
        if (std::find(hotwords.begin(), hotwords.end(), word) == hotwords.end()) {
            hotwords.push_back(word);
        }
    }
    TNyxQarnDesktopClientIniResponse reply;
    reply.Hotwords = Widen(hotwords);
    reply.AVList = Widen(config_.avList);
    reply.MovieList = Widen(config_.movieList);
    return ToJsonText(reply);
}

std::u16string Endpoint::Search(std::u16string_view body) {
    const auto request = ReadRequest<TNyxQarnDesktopSearchRequest>(body);
    const std::vector<std::string> terms = SplitKeywords(request.SearchString);
    if (request.SearchString.size() > kMaxSearchUnits || terms.size() > kMaxSearchTerms) {
        throw EBadRequest(ServiceResult::BadRequest, "search text too long");
    }
    TNyxQarnDesktopSearchResponse reply;
    reply.SearchString = request.SearchString;
    if (terms.empty()) {
        return ToJsonText(reply);
    }
    auto catalog = catalogs_.Acquire();
    const std::vector<CatalogHit> hits = catalog->Search(terms, config_.maxResults);
    reply.SearchResult.reserve(hits.size());
    for (const auto& hit : hits) {
        auto info = std::make_shared<TNyxQarnDesktopSearchResultInfo>();
        info->ID = Utf8ToUtf16(std::to_string(hit.id));
        info->Title = Utf8ToUtf16(hit.name);
        info->SubTitle = Utf8ToUtf16(ShortTitle(hit.name));
        info->Size = Utf8ToUtf16(FormatSize(hit.size));
        info->EXT = Utf8ToUtf16(FileExtension(hit.name));
        info->ED2K = Utf8ToUtf16(FormatEd2kLink(Ed2kLink{hit.name, hit.size, hit.hash}));
        reply.SearchResult.push_back(std::move(info));
    }
    // The log keeps the keywords in one normal form, so "a  b" and "a b" count as the same search.
    std::string text;
    for (const auto& term : terms) {
        text += (text.empty() ? "" : " ") + term;
    }
    if (pending_->Add({text, static_cast<int>(hits.size()), UnixNow()})) {
        pending_->Flush(*catalog);
    }
    return ToJsonText(reply);
}

std::u16string Endpoint::CheckUpdate(std::u16string_view body) {
    const auto request = ReadRequest<TNyxQarnDesktopCheckUpdateRequest>(body);
    TNyxQarnDesktopCheckUpdateResponse reply;
    reply.NeedUpdate = request.NowVersion < config_.latestVersion;
    reply.DownloadURL = Utf8ToUtf16(config_.downloadUrl);
    return ToJsonText(reply);
}

} // namespace qarn
