#pragma once

// Connections to a PostgreSQL catalog: its address with the secrets that must stay out of messages, and
// the opening of a connection (which creates or checks the schema when asked).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace qarn {

// A PostgreSQL address and the secrets that must stay out of messages.
class PgAddress final {
public:
    explicit PgAddress(std::string uri);
    const std::string& Uri() const { return uri_; }
    // The address as it may be shown.
    const std::string& Shown() const { return shown_; }
    // `text` with every secret of the address replaced by "***".
    std::string Scrub(std::string text) const;

private:
    std::string uri_;
    std::string shown_;
    std::vector<std::string> secrets_;
};

struct PgCloser {
    void operator()(pg_conn* conn) const;
    void operator()(pg_result* result) const;
};
using PgConn = std::unique_ptr<pg_conn, PgCloser>;
using PgResult = std::unique_ptr<pg_result, PgCloser>;

// Opens a connection (giving up after `connectTimeoutSeconds`) and creates or checks the schema when
// `prepareSchema`. Raises ECatalogError whose text names the address without its password.
PgConn PgConnect(const PgAddress& address, int connectTimeoutSeconds, bool prepareSchema);
// PgConnect with the schema prepared, tried again for up to `wait` while no database answers or the one that
// answers takes no writes (a standby not yet promoted, a failover under way); the wait is noted once in the
// service log. Other faults (a wrong password, a missing database) raise at once.
PgConn PgConnectWaiting(const PgAddress& address, std::chrono::seconds wait);

} // namespace qarn
