#pragma once

// The throwaway PostgreSQL server a test program runs beside: CTest starts such programs under
// `pg_virtualenv -t`, which creates a cluster, sets PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE for
// it, and drops it when the program ends. Each test makes a database of its own on that one server.

#include <libpq-fe.h>

#include "../support/TempDir.h"
#include "CatalogAddress.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace qarn::test {

// The server's address with the password in it (postgresql://user:password@host:port/), or nullopt when
// the program does not run under pg_virtualenv.
inline std::optional<std::string> PgServerUri() {
    const char* host = std::getenv("PGHOST");
    const char* port = std::getenv("PGPORT");
    const char* user = std::getenv("PGUSER");
    const char* password = std::getenv("PGPASSWORD");
    if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
        return std::nullopt;
    }
    return std::string("postgresql://") + user + ":" + password + "@" + host + ":" + port + "/";
}

inline std::string PgPassword() {
    const char* password = std::getenv("PGPASSWORD");
    return password != nullptr ? password : "";
}

// Runs one statement against the server's maintenance database; raises std::runtime_error on failure.
inline void PgAdmin(const std::string& statement) {
    const auto server = PgServerUri();
    if (!server) {
        throw std::runtime_error("no PostgreSQL server (run under pg_virtualenv)");
    }
    PGconn* conn = PQconnectdb((*server + "postgres").c_str());
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, statement.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
            error = PQerrorMessage(conn);
        }
        PQclear(result);
    }
    PQfinish(conn);
    if (!error.empty()) {
        throw std::runtime_error("PostgreSQL: " + error);
    }
}

// A new, empty database `name` (letters, digits and "_") and its address.
inline std::string FreshPgDatabase(const std::string& name) {
    PgAdmin("DROP DATABASE IF EXISTS " + name);
    PgAdmin("CREATE DATABASE " + name);
    return *PgServerUri() + name;
}

// The catalogs the service's shared behaviours run against (one parameterised suite for both).
using CatalogKind = qarn::CatalogKind;

inline std::string CatalogKindName(const ::testing::TestParamInfo<CatalogKind>& info) {
    return info.param == CatalogKind::Embedded ? "Embedded" : "Postgres";
}

// A new, empty catalog of `kind`: a file in `dir`, or a database named after `prefix` and the running test.
inline std::string NewCatalog(CatalogKind kind, const TempDir& dir, const std::string& prefix) {
    if (kind == CatalogKind::Embedded) {
        return (dir / "c.db").string();
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix + "_" + (info != nullptr ? info->name() : "suite");
    for (char& c : name) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    return FreshPgDatabase(name.substr(0, 60));
}

} // namespace qarn::test
