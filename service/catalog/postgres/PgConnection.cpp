#include "PgConnection.h"

#include "CatalogAddress.h"
#include "CatalogTypes.h"
#include "PgQuery.h"
#include "PgSchema.h"
#include "ServiceLog.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>

namespace qarn {

namespace {

// %XX escapes of a URI part decoded, as libpq decodes them.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether a failure to connect (or to prepare the schema) may pass: nothing answers yet, or what answers
// takes no writes yet.
bool MayPass(const std::string& why) {
    static constexpr const char* kPassing[] = {
        "Connection refused",    "timeout expired",  "No route to host", "read-only",
        "hot standby",           "in recovery",      "starting up",      "shutting down",
        "closed the connection", "could not receive"};
    return std::any_of(std::begin(kPassing), std::end(kPassing),
                       [&why](const char* text) { return why.find(text) != std::string::npos; });
}

} // namespace

using namespace pg;

PgAddress::PgAddress(std::string uri) : uri_(std::move(uri)), shown_(RedactCatalogAddress(uri_)) {
    // The password as written in the address (percent-encoded perhaps) and as libpq reads it.
    const std::size_t start = uri_.find("://");
    if (start != std::string::npos) {
        const std::size_t hostEnd = uri_.find_first_of("/?", start + 3);
        const std::size_t at = uri_.rfind('@', hostEnd);
        const std::size_t colon = uri_.find(':', start + 3);
        if (at != std::string::npos && at > start && colon != std::string::npos && colon < at) {
            secrets_.push_back(uri_.substr(colon + 1, at - colon - 1));
            secrets_.push_back(PercentDecoded(secrets_.back()));
        }
    }
    for (std::size_t key = uri_.find('?'); key != std::string::npos; key = uri_.find('&', key + 1)) {
        const std::size_t end = std::min(uri_.find('&', key + 1), uri_.size());
        std::string pair = uri_.substr(key + 1, end - key - 1);
        std::string name = pair.substr(0, std::min(pair.size(), std::size_t{9}));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        if (name == "password=") {
            secrets_.push_back(pair.substr(9));
            secrets_.push_back(PercentDecoded(secrets_.back()));
        }
    }
    char* error = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(uri_.c_str(), &error)) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) {
                secrets_.emplace_back(o->val);
            }
        }
        PQconninfoFree(options);
    }
    PQfreemem(error);
    secrets_.erase(std::remove(secrets_.begin(), secrets_.end(), std::string()), secrets_.end());
    // Longer first, so that a secret containing another is replaced whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string PgAddress::Scrub(std::string text) const {
    for (const auto& secret : secrets_) {
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

void PgCloser::operator()(pg_conn* conn) const {
    PQfinish(conn);
}

void PgCloser::operator()(pg_result* result) const {
    PQclear(result);
}

PgConn PgConnect(const PgAddress& address, int connectTimeoutSeconds, bool prepareSchema) {
    const std::string timeout = std::to_string(connectTimeoutSeconds);
    // The address comes last, so that settings it makes itself win. A database host that dies without a word
    // (a crash, a cut cable) is noticed within about half a minute, not at TCP's own limit of many minutes:
    // idle connections are probed, and unacknowledged data is given up after 30 s.
    const char* keywords[] = {"connect_timeout",
                              "application_name",
                              "client_encoding",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "dbname",
                              nullptr};
    const char* values[] = {timeout.c_str(), "qarn-service",        "UTF8", "10", "5", "3",
                            "30000",         address.Uri().c_str(), nullptr};
    PgConn conn(PQconnectdbParams(keywords, values, 1));
    if (!conn) {
        throw ECatalogError("cannot connect to the catalog database " + address.Shown() + ": out of memory");
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw ECatalogError("cannot connect to the catalog database " + address.Shown() + ": " +
                            address.Scrub(OneLine(PQerrorMessage(conn.get()))));
    }
    // Notices (such as "already exists, skipping") are the database's chatter, not ours to print.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    if (prepareSchema) {
        CreateOrCheckSchema(conn.get(), address);
    }
    return conn;
}

PgConn PgConnectWaiting(const PgAddress& address, std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    bool noted = false;
    for (;;) {
        try {
            return PgConnect(address, 10, true);
        } catch (const ECatalogError& e) {
            if (!MayPass(e.what()) || std::chrono::steady_clock::now() >= until) {
                throw;
            }
            if (!noted) {
                LogServiceLine(std::string("waiting for the catalog database to take writes (at most ") +
                               std::to_string(wait.count()) + " s): " + e.what());
                noted = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

} // namespace qarn
