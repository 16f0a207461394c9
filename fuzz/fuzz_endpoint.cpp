// The service's request handling, bytes in and response out, against a small catalog in a temporary
// folder. Two ways in, picked by the first byte:
//   raw:     the bytes are the HTTP body as posted;
//   sealed:  the bytes are a business request's JSON, sealed under the service pass phrase with one of the
//            function names (or a mutated one), so that the fuzzer reaches the functions themselves.
// Checks: only the statuses the endpoint documents; never 500 (a catalog error means the keywords got
// into SQL or the full-text query); every 200 answer is an envelope whose body unseals to a reply that
// the client's reader accepts.

#include "Catalog.h"
#include "Ed2kLink.h"
#include "EmbeddedCatalogStore.h"
#include "Endpoint.h"
#include "Envelope.h"
#include "Errors.h"
#include "Marshal.h"
#include "ServiceConfig.h"
#include "TextConv.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct World {
    std::filesystem::path dir;
    std::u16string passphrase;
    std::unique_ptr<qarn::CatalogPool> pool;
    std::unique_ptr<qarn::Endpoint> endpoint;
};

World* world = nullptr;

void RemoveWorld() {
    if (world != nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(world->dir, ignored);
    }
}

// A served request answers with the function's reply record. A request the service turns away answers
// with just Result (non-zero) and ResultMessage; such a reply is checked as JSON only, because the client's
// reader does not accept it for every function (a check-update reply without NeedUpdate fails to read).
template <class R> void CheckReply(std::u16string_view reply) {
    const nlohmann::json json = nlohmann::json::parse(qarn::NarrowBytes(reply), nullptr, false);
    if (json.is_object() && json.size() == 2 && json.contains("Result") &&
        json["Result"].is_number_integer() && json["Result"].get<int>() != 0 &&
        json.contains("ResultMessage") && json["ResultMessage"].is_string()) {
        return;
    }
    const char* fault = nullptr;
    try {
        if (!qarn::FromJsonText<R>(reply)) {
            fault = "no record";
        }
    } catch (const qarn::EMarshallingError&) {
        fault = "Marshalling error";
    }
    if (fault != nullptr) {
        std::fprintf(stderr, "reply the client cannot read (%s): %s\n", fault,
                     qarn::Utf16ToUtf8(reply).c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static World w;
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = (base / "qarn-fuzz-endpoint-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    w.dir = pattern;
    w.passphrase = qarn::ServicePassphrase(qarn::ServiceConfig{});
    {
        qarn::Catalog catalog(w.dir / "catalog.db");
        catalog.BeginImport();
        const char* links[] = {
            "ed2k://|file|Ubuntu.22.04.iso|3654957056|0123456789ABCDEF0123456789ABCDEF|/",
            "ed2k://|file|%E5%A4%A9%E7%A9%BA.mkv|734003200|00112233445566778899AABBCCDDEEFF|/",
            "ed2k://|file|Big_Buck_Bunny_1080p.avi|928670754|FEDCBA9876543210FEDCBA9876543210|/",
            "ed2k://|file|o'reilly%20%22quotes%22%20(2019).pdf|1048576|ABCDEFABCDEFABCDEFABCDEFABCDEF12|/",
        };
        for (const char* text : links) {
            catalog.AddLink(*qarn::ParseEd2kLink(text));
        }
        catalog.CommitImport();
    }
    w.pool = std::make_unique<qarn::CatalogPool>(w.dir / "catalog.db");
    qarn::ServiceConfig config;
    config.db = (w.dir / "catalog.db").string();
    config.hotwords = {"ubuntu", "bunny"};
    config.downloadUrl = "http://127.0.0.1/download";
    w.endpoint = std::make_unique<qarn::Endpoint>(
        std::make_unique<qarn::EmbeddedCatalogStore>(*w.pool, config), config, w.passphrase);
    w.endpoint->WaitReady(std::chrono::seconds(30));
    world = &w;
    std::atexit(RemoveWorld);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string body;
    std::u16string function;
    if ((selector & 0x80) == 0) {
        body.assign(rest);
    } else {
        switch (selector & 3) {
        case 0:
            function = qarn::kFnSearch;
            break;
        case 1:
            function = qarn::kFnClientIni;
            break;
        case 2:
            function = qarn::kFnCheckUpdate;
            break;
        default:
            function = u"Nyx.Qarn.Desktop." + qarn::WidenBytes(std::string(rest.substr(0, 8)));
            break;
        }
        body = qarn::SealRequestEnvelope(function, qarn::Utf8ToUtf16(rest), world->passphrase);
    }

    const qarn::RestOutcome outcome = world->endpoint->HandleRestRequest(body);
    if (outcome.status != 200 && outcome.status != 400 && outcome.status != 413) {
        std::fprintf(stderr, "status %d: %s\n", outcome.status, outcome.rejection.c_str());
        std::abort();
    }
    if (outcome.status != 200) {
        return 0;
    }
    std::u16string reply;
    try {
        qarn::OpenedEnvelope opened = qarn::OpenReplyEnvelope(outcome.Body(), world->passphrase);
        function = std::move(opened.functionName);
        reply = std::move(opened.body);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unreadable answer: %s\n", e.what());
        std::abort();
    }
    if (function == qarn::kFnSearch) {
        CheckReply<qarn::TNyxQarnDesktopSearchResponse>(reply);
    } else if (function == qarn::kFnClientIni) {
        CheckReply<qarn::TNyxQarnDesktopClientIniResponse>(reply);
    } else if (function == qarn::kFnCheckUpdate) {
        CheckReply<qarn::TNyxQarnDesktopCheckUpdateResponse>(reply);
    } else {
        CheckReply<qarn::TNyxQarnDesktopClientIniResponse>(reply); // the error reply's shape
    }
    return 0;
}
