#pragma once

#include <stdexcept>
#include <string>

namespace qarn {

// True for a PostgreSQL address (postgresql:// or postgres://).
bool IsPostgresAddress(const std::string& db);

// An address that cannot hold a catalog: empty, SQLite's in-memory database, or an SQLite URI (file:...),
// which SQLite and the file system would read two ways.
class ECatalogAddress : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class CatalogKind { Embedded, Postgres };
// The one reading of a catalog address, for every command: a PostgreSQL connection URI, or the path of the
// embedded catalog's file. Raises ECatalogAddress for an address that names neither.
CatalogKind CatalogKindOf(const std::string& db);
// The catalog address as it may be shown: the password of a PostgreSQL address (in its user part or as a
// password= parameter) replaced by "***". Other addresses unchanged.
std::string RedactCatalogAddress(const std::string& db);

} // namespace qarn
