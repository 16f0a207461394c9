#pragma once

#include <string>

namespace qarn {

// True for a PostgreSQL address (postgresql:// or postgres://).
bool IsPostgresAddress(const std::string& db);
// The catalog address as it may be shown: the password of a PostgreSQL address (in its user part or as a
// password= parameter) replaced by "***". Other addresses unchanged.
std::string RedactCatalogAddress(const std::string& db);

} // namespace qarn
