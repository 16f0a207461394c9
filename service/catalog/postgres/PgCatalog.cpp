/*
 * Imports links into a PostgreSQL catalog, takes files down and reads statistics, over one
 * connection. An import is BeginImport, AddLink for each link, then FinishImport, all in one
 * transaction; its COPY stays open until EndCopy, and no other statement can run on the connection
 * meanwhile. For an empty catalog the links are copied straight into files and sorted out in
 * memory; otherwise they go to a temporary table and InsertIncoming settles them in SQL. inImport_
 * and copyEnded_ tell RollbackImport what there is to undo.
 */
#include "PgCatalog.h"

#include "PgQuery.h"
#include "PgSchema.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace qarn {

using namespace pg;

namespace {

// One field of COPY's text format.
void AppendCopyField(std::string& out, std::string_view text) {
    // Tabs part the fields and newlines end the row, so neither may appear bare. The backslash is
    // escaped too: a name that is literally \N would otherwise be read as NULL.
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return text;
}

void AppendNumber(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

std::uint64_t HexValue(std::string_view digits) {
    std::uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return value;
}

} // namespace

PgCatalog::PgCatalog(const std::string& uri, std::chrono::seconds wait)
    : address_(uri), conn_(PgConnectWaiting(address_, wait)) {}

void PgCatalog::Commit(const char* what, const char* again) {
    try {
        Exec(conn_.get(), address_, "COMMIT", what);
    } catch (const ECatalogError& e) {
        // A live connection means the server answered with an error, so the error can stand. A
        // lost one leaves both outcomes possible, as the server may have committed before its
        // answer got lost.
        if (PQstatus(conn_.get()) == CONNECTION_OK) {
            throw;
        }
        throw ECommitUnknown(std::string(what) +
                             ": the connection to the catalog database was lost at the commit (" + e.what() +
                             "); whether the " + what + " was committed is not known: run it again (" +
                             again + ")");
    }
}

PgCatalog::~PgCatalog() {
    if (inImport_) {
        RollbackImport();
    }
}

void PgCatalog::Step(const char* what) {
    const auto now = std::chrono::steady_clock::now();
    steps_.emplace_back(what, std::chrono::duration<double>(now - stepStart_).count());
    stepStart_ = now;
}

void PgCatalog::BeginImport() {
    pg_conn* c = conn_.get();
    steps_.clear();
    stepStart_ = std::chrono::steady_clock::now();
    linkTime_ = {};
    Exec(c, address_, "BEGIN", "import");
    inImport_ = true;
    // One import or take-down at a time, so that the files' ids are given in the order their imports commit
    // (searches go on: they read the services' own indexes).
    Exec(c, address_, "LOCK TABLE files IN SHARE ROW EXCLUSIVE MODE", "import");
    Exec(c, address_, "SET LOCAL work_mem = '256MB'", "import");
    copyBuffer_.clear();
    seq_ = 0;
    seen_.clear();
    takenDown_.clear();
    // Asked after the lock is held, so no other import can add files between this answer and the
    // commit.
    const PgResult empty = Exec(c, address_, "SELECT NOT EXISTS (SELECT 1 FROM files)", {}, "import");
    direct_ = std::strcmp(PQgetvalue(empty.get(), 0, 0), "t") == 0;
    if (direct_) {
        // Nothing to compare with but the take-downs and the import itself, which are settled here: the links
        // go straight into the files.
        seen_.reserve(std::size_t{1} << 20);
        // Read before the COPY starts, since the connection takes no other statement during it.
        // TakeDown needs the same table lock, so the set stays right until the commit.
        const PgResult down = Exec(c, address_, "SELECT hash FROM takedowns", {}, "import");
        for (int r = 0; r < PQntuples(down.get()); ++r) {
            takenDown_.emplace(PQgetvalue(down.get(), r, 0));
        }
        Exec(c, address_, "COPY files(name, size, hash, aich) FROM STDIN", "import");
    } else {
        Exec(c, address_,
             "CREATE TEMP TABLE incoming(seq bigint, name text, size bigint, hash text, aich text) ON COMMIT"
             " DROP",
             "import");
        Exec(c, address_, "COPY incoming FROM STDIN", "import");
    }
    Step("begin");
}

ImportTarget::Outcome PgCatalog::AddLink(const Ed2kLink& link) {
    const auto started = std::chrono::steady_clock::now();
    std::string& out = copyBuffer_;
    Outcome outcome = Outcome::Pending;
    if (direct_) {
        if (takenDown_.count(link.hash) != 0) {
            return Outcome::TakenDown;
        }
        const std::string_view hash = link.hash;
        // The hash's first 16 hex digits and the rest become two 64-bit numbers, which saves
        // keeping a string per link: 00000000000000010000000000000002 gives 1 and 2. The same hash
        // with another size counts as a different file.
        if (!seen_.insert(Key{HexValue(hash.substr(0, 16)), HexValue(hash.substr(16)), link.size}).second) {
            return Outcome::Duplicate;
        }
        outcome = Outcome::New;
    } else {
        // The running number, from 1, records the order read, which a table does not keep;
        // InsertIncoming uses it to pick the first of several equal links.
        AppendNumber(out, static_cast<std::uint64_t>(++seq_));
        out += '\t';
    }
    AppendCopyField(out, link.name);
    out += '\t';
    AppendNumber(out, link.size);
    out += '\t';
    AppendCopyField(out, link.hash);
    out += '\t';
    if (link.aich.empty()) {
        out += "\\N";
    } else {
        AppendCopyField(out, link.aich);
    }
    out += '\n';
    // Rows are gathered to 1 MiB before they are sent, so a link does not cost a send of its own;
    // EndCopy sends the rest.
    if (out.size() >= (std::size_t{1} << 20)) {
        SendCopyData(conn_.get(), address_, copyBuffer_);
    }
    linkTime_ += std::chrono::steady_clock::now() - started;
    return outcome;
}

void PgCatalog::EndCopy() {
    pg_conn* c = conn_.get();
    SendCopyData(c, address_, copyBuffer_);
    if (PQputCopyEnd(c, nullptr) != 1) {
        throw ConnError(c, address_, "import");
    }
    // Set before the server's answer is awaited: if that reports an error, RollbackImport must not
    // try to end the COPY a second time.
    copyEnded_ = true;
    AwaitCommand(c, address_, "import");
}

void PgCatalog::FinishImport(std::int64_t at, ImportStats& stats) {
    pg_conn* c = conn_.get();
    EndCopy();
    // This time lies within the COPY step added next, so the steps do not add up to the total.
    steps_.emplace_back("reading and formatting the links (client, within the COPY)",
                        std::chrono::duration<double>(linkTime_).count());
    Step(direct_ ? "COPY into files" : "COPY into the import table");
    // In direct mode the counts in stats are used as the caller passes them, AddLink having given
    // each link's final outcome; only the other mode adds to them here.
    if (!direct_) {
        InsertIncoming(stats);
    }
    Exec(c, address_, "INSERT INTO imports(at, found, added) VALUES ($1, $2, $3)",
         {std::to_string(at), std::to_string(stats.found), std::to_string(stats.added)}, "import");
    // If this throws, inImport_ is still set and the destructor sends a ROLLBACK.
    Commit("import", "a repeated import skips the links that are there");
    Step("commit");
    inImport_ = false;
    copyEnded_ = false;
    seen_.clear();
    takenDown_.clear();
}

void PgCatalog::InsertIncoming(ImportStats& stats) {
    pg_conn* c = conn_.get();
    const PgResult takenDown =
        Exec(c, address_,
             "SELECT count(*) FROM incoming i WHERE EXISTS (SELECT 1 FROM takedowns t WHERE t.hash = i.hash)",
             {}, "import");
    // The first of each hash and size, unless it is already there or taken down; ids in the order read.
    const PgResult inserted =
        Exec(c, address_,
             "INSERT INTO files(name, size, hash, aich)"
             " SELECT name, size, hash, aich FROM"
             " (SELECT DISTINCT ON (hash, size) * FROM incoming i"
             "  WHERE NOT EXISTS (SELECT 1 FROM takedowns t WHERE t.hash = i.hash)"
             "  ORDER BY hash, size, seq) f"
             " WHERE NOT EXISTS (SELECT 1 FROM files x WHERE x.hash = f.hash AND x.size = f.size)"
             " ORDER BY seq",
             {}, "import");
    Step("insert into files");
    const auto pending = static_cast<std::size_t>(seq_);
    const auto added = static_cast<std::size_t>(std::stoll(PQcmdTuples(inserted.get())));
    const auto down = static_cast<std::size_t>(Int(takenDown.get(), 0, 0));
    stats.added += added;
    stats.takenDown += down;
    // Each row is taken down, added or a duplicate: 10 rows with 2 taken down and 5 added leave 3
    // duplicates, whether they repeat a file of the catalog or another row of this import.
    stats.duplicates += pending - added - down;
}

void PgCatalog::RollbackImport() {
    pg_conn* c = conn_.get();
    // While a COPY is open the server expects data, not statements. Ending it with an error
    // message makes the server give it up, and its results must be read to the last before
    // ROLLBACK can be sent.
    if (inImport_ && !copyEnded_ && PQstatus(c) == CONNECTION_OK &&
        PQtransactionStatus(c) == PQTRANS_ACTIVE) {
        PQputCopyEnd(c, "import abandoned");
        while (PGresult* raw = PQgetResult(c)) {
            PQclear(raw);
        }
    }
    // The result is dropped because the destructor calls this too; with the connection gone the
    // server ends the transaction itself.
    PgResult(PQexec(c, "ROLLBACK"));
    inImport_ = false;
    copyEnded_ = false;
    seen_.clear();
    takenDown_.clear();
}

std::vector<CatalogHit> PgCatalog::TakeDown(const std::vector<std::string>& hashes) {
    pg_conn* c = conn_.get();
    const std::string now = std::to_string(UnixNow());
    std::vector<CatalogHit> removed;
    Exec(c, address_, "BEGIN", "take-down");
    try {
        // The same lock as an import's, so a running import cannot bring in a file whose hash is
        // being taken down.
        Exec(c, address_, "LOCK TABLE files IN SHARE ROW EXCLUSIVE MODE", "take-down");
        // Acknowledged only once a synchronous standby (Patroni's synchronous mode) has applied it, so that a
        // failover never serves a file taken down; without synchronous standbys this is a plain commit.
        Exec(c, address_, "SET LOCAL synchronous_commit = remote_apply", "take-down");
        for (const auto& given : hashes) {
            const std::string hash = Upper(given);
            // The removed ids go to the removals the services follow.
            const PgResult gone =
                Exec(c, address_,
                     "WITH d AS (DELETE FROM files WHERE hash = $1 RETURNING id, name, size, hash, aich),"
                     " r AS (INSERT INTO removals(id) SELECT id FROM d)"
                     " SELECT id, name, size, hash, aich FROM d ORDER BY id",
                     {hash}, "take-down");
            std::vector<CatalogHit> hits = Hits(gone.get());
            removed.insert(removed.end(), hits.begin(), hits.end());
            // Recorded even when no file had the hash, so that a later import leaves it out; a
            // repeat keeps the time of the first take-down.
            Exec(c, address_, "INSERT INTO takedowns(hash, at) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                 {hash, now}, "take-down");
        }
        Commit("take-down", "a repeated take-down removes nothing twice");
    } catch (...) {
        // A failure at one hash also undoes those before it. The ROLLBACK's own result is ignored
        // so that the first error reaches the caller.
        PgResult(PQexec(c, "ROLLBACK"));
        throw;
    }
    return removed;
}

CatalogStats PgCatalog::ReadStats() {
    pg_conn* c = conn_.get();
    CatalogStats stats;
    const PgResult counts = Exec(c, address_,
                                 "SELECT (SELECT count(*) FROM files), (SELECT count(*) FROM takedowns),"
                                 " (SELECT count(*) FROM imports)",
                                 {}, "stats");
    stats.files = Int(counts.get(), 0, 0);
    stats.takenDown = Int(counts.get(), 0, 1);
    stats.imports = Int(counts.get(), 0, 2);
    const PgResult last =
        Exec(c, address_, "SELECT at, found, added FROM imports ORDER BY id DESC LIMIT 1", {}, "stats");
    // Before the first import there is no row, and the last-import fields keep their defaults.
    if (PQntuples(last.get()) == 1) {
        stats.lastImportAt = Int(last.get(), 0, 0);
        stats.lastImportFound = Int(last.get(), 0, 1);
        stats.lastImportAdded = Int(last.get(), 0, 2);
    }
    return stats;
}

std::int64_t PgCatalog::QueryLogEntries(bool cutShortOnly) {
    const PgResult count = Exec(conn_.get(), address_,
                                cutShortOnly ? "SELECT count(*) FROM query_entries WHERE cut_short"
                                             : "SELECT count(*) FROM query_entries",
                                {}, "stats");
    return Int(count.get(), 0, 0);
}

} // namespace qarn
