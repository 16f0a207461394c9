/*
 * Tells from an address's prefix which kind of catalog it names, and hides its password for
 * display. Both start with the same PostgreSQL test, which ignores case; an address that neither
 * matches it nor is refused is taken as a file path, without a look at the disk.
 */
#include "CatalogAddress.h"

#include "ServiceLog.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qarn {

namespace {

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

bool IsPostgresAddress(const std::string& db) {
    return StartsWithNoCase(db, "postgresql://") || StartsWithNoCase(db, "postgres://");
}

CatalogKind CatalogKindOf(const std::string& db) {
    if (IsPostgresAddress(db)) {
        return CatalogKind::Postgres;
    }
    if (db.empty()) {
        throw ECatalogAddress("the catalog address is empty: give a file path or a postgresql:// URI");
    }
    if (db == ":memory:") {
        throw ECatalogAddress("\":memory:\" keeps nothing: give a file path or a postgresql:// URI");
    }
    if (StartsWithNoCase(db, "file:")) {
        throw ECatalogAddress("\"" + LoggablePath(db) +
                              "\" is an SQLite URI, not a catalog address: give the catalog file's path");
    }
    return CatalogKind::Embedded;
}

std::string RedactCatalogAddress(const std::string& db) {
    if (!IsPostgresAddress(db)) {
        return db;
    }
    std::string out = db;
    // The PostgreSQL test has matched, so "://" is there to be found.
    const std::size_t start = out.find("://") + 3;
    // The user part ends at the last "@" before the path or parameters.
    const std::size_t hostEnd = out.find_first_of("/?", start);
    const std::size_t at = out.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= start) {
        const std::size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < at) {
            out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the parameters, however often it is given.
    std::size_t query = out.find('?');
    while (query != std::string::npos) {
        const std::size_t key = query + 1;
        const std::size_t end = out.find('&', key);
        const std::size_t stop = end == std::string::npos ? out.size() : end;
        if (StartsWithNoCase(out.substr(key, stop - key), "password=")) {
            out.replace(key + 9, stop - key - 9, "***");
        }
        // Searched from key, not from stop: the replacement may have changed the text's length,
        // and "***" holds no "&" that could pass for a separator.
        query = out.find('&', key);
    }
    return out;
}

} // namespace qarn
