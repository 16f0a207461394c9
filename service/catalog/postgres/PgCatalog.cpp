#include "PgCatalog.h"

#include "LikePattern.h"
#include "SearchIndex.h"
#include "ServiceLog.h"
#include "TextFold.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace qarn {

namespace {

constexpr int kSchemaVersion = 3;
constexpr const char* kChannel = "qarn_files";
// Searches rank the newest matches of this many (as the in-memory index does).
constexpr int kRankWindow = static_cast<int>(SearchIndex::kRankWindow);
// How long a service waits for a connection before it calls the database unreachable (libpq's least).
constexpr int kConnectTimeoutSeconds = 2;
// Pauses of the listening connection between attempts while the database is away.
constexpr std::chrono::milliseconds kRetryPause{250};

// The trigram index of the files, or of the table an import into an empty catalog fills in their place.
std::string CreateFoldedIndex(const std::string& table) {
    return "CREATE INDEX " + table + "_folded ON " + table + " USING gin (folded gin_trgm_ops)";
}
// The statistics the planner reads after an import. Only the folded names need the fine ones (below); a
// sample of that size taken of every column costs as much again (sorting the names and the key arrays).
std::vector<std::string> AnalyzeFiles(const std::string& table) {
    return {"ANALYZE " + table + "(folded)", "ANALYZE " + table + "(id, chars, size, hash, aich)"};
}
// The key table's columns, and its index's, for the table itself and for the one an import into an empty
// catalog builds beside it and puts in its place. The index carries each name's length, so that the newest
// names holding a key are ranked off the index alone and only the rows returned are read; the rows of the
// keys beyond ASCII carry the folded name too (folded, NULL in the others), so that the other keywords of a
// search are checked on the index's entries instead of one row of the files at a time.
constexpr const char* kGramsColumns =
    "(gram text COLLATE \"C\" NOT NULL, id bigint NOT NULL, chars integer NOT NULL, folded text)";
constexpr const char* kGramsIndexColumns = "(gram, id) INCLUDE (chars, folded)";
// Folded names longer than this many bytes are not carried (an index entry holds at most about 2.7 kB); their
// rows are checked on the files.
constexpr std::size_t kCarriedNameBytes = 1000;
// The folded name a key row carries, in SQL, of a key `gram` and a name `folded`.
std::string CarriedName(const std::string& gram, const std::string& folded) {
    return "CASE WHEN octet_length(" + gram + ") > length(" + gram + ") AND octet_length(" + folded +
           ") <= " + std::to_string(kCarriedNameBytes) + " THEN " + folded + " END";
}
const std::string kCreateGramsIndex =
    std::string("CREATE INDEX file_grams_key ON file_grams") + kGramsIndexColumns;
// The planner tells a popular keyword of three characters or more (whose newest matches are found soonest
// by reading the names newest first) from a rare one (the trigram index) by the names' statistics; the
// default sample (100 histogram entries) cannot tell 1% from 4%.
constexpr const char* kFoldedStatistics = "ALTER TABLE files ALTER COLUMN folded SET STATISTICS 1000";
// Imports of at least this many links that also at least double the catalog build its indexes afresh.
constexpr std::int64_t kRebuildAtLeast = 50000;
// A direct import of at least this many names lists the short ASCII keys that fewer than one in
// kListedShare of its names hold (and at most kListedAlways names are listed whatever the share).
constexpr std::int64_t kListAtLeast = 10000;
constexpr std::int64_t kListedShare = 20;
constexpr std::size_t kListedAlways = 1000;

// A statement cancelled by its time limit (statement_timeout).
class EStatementTimeout : public ECatalogError {
public:
    using ECatalogError::ECatalogError;
};

// libpq's messages end in a newline and may run over several lines.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "; ";
        } else if (c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

PgResult Exec(pg_conn* conn, const PgAddress& address, const std::string& sql,
              const std::vector<std::string>& params, const char* what) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        values.push_back(p.c_str());
    }
    PgResult result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_COPY_IN) {
        return result;
    }
    const std::string message = what + std::string(": ") + address.Scrub(OneLine(PQerrorMessage(conn)));
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::strcmp(state, "57014") == 0) {
        throw EStatementTimeout(message);
    }
    throw ECatalogError(message);
}

void Exec(pg_conn* conn, const PgAddress& address, const std::string& sql, const char* what) {
    Exec(conn, address, sql, {}, what);
}

// The connection's last error, its address's password scrubbed.
ECatalogError ConnError(pg_conn* conn, const PgAddress& address, const char* what) {
    return ECatalogError(what + std::string(": ") + address.Scrub(OneLine(PQerrorMessage(conn))));
}

// Reads every result of the command sent last (the end of a COPY, or a command sent without waiting);
// throws the connection's error when one of them failed.
void AwaitCommand(pg_conn* conn, const PgAddress& address, const char* what) {
    bool failed = false;
    while (PGresult* raw = PQgetResult(conn)) {
        failed = failed || PQresultStatus(raw) != PGRES_COMMAND_OK;
        PQclear(raw);
    }
    if (failed) {
        throw ConnError(conn, address, what);
    }
}

// Sends a buffer of COPY rows and empties it.
void SendCopyData(pg_conn* conn, const PgAddress& address, std::string& buffer) {
    if (!buffer.empty() && PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw ConnError(conn, address, "import");
    }
    buffer.clear();
}

std::int64_t Int(pg_result* result, int row, int col) {
    if (PQgetisnull(result, row, col)) {
        return 0;
    }
    return std::stoll(PQgetvalue(result, row, col));
}

std::vector<CatalogHit> Hits(pg_result* result) {
    std::vector<CatalogHit> hits;
    const int rows = PQntuples(result);
    hits.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        CatalogHit hit;
        hit.id = Int(result, r, 0);
        hit.name = PQgetvalue(result, r, 1);
        hit.size = static_cast<std::uint64_t>(Int(result, r, 2));
        hit.hash = PQgetvalue(result, r, 3);
        hit.aich = PQgetisnull(result, r, 4) ? "" : PQgetvalue(result, r, 4);
        hits.push_back(std::move(hit));
    }
    return hits;
}

void CreateOrCheckSchema(pg_conn* conn, const PgAddress& address) {
    Exec(conn, address, "BEGIN", "schema");
    try {
        // Services starting together create the schema once.
        Exec(conn, address, "SELECT pg_advisory_xact_lock(7216439)", "schema");
        Exec(conn, address, "CREATE TABLE IF NOT EXISTS qarn_schema(version integer NOT NULL)", "schema");
        const PgResult version = Exec(conn, address, "SELECT max(version) FROM qarn_schema", {}, "schema");
        const std::int64_t found = Int(version.get(), 0, 0);
        if (found > kSchemaVersion) {
            throw ECatalogError("catalog schema " + std::to_string(found) + " is newer than this service (" +
                                std::to_string(kSchemaVersion) + ")");
        }
        if (found == 0) {
            Exec(conn, address, "CREATE EXTENSION IF NOT EXISTS pg_trgm", "schema");
            // folded: the name folded as searches fold; chars: the name's length in characters (the
            // ranking's key); grams: the keys of its characters beyond ASCII (see PgCatalog.h), NULL when
            // it has none.
            Exec(conn, address,
                 "CREATE TABLE files("
                 " id bigserial PRIMARY KEY,"
                 " name text NOT NULL,"
                 " folded text NOT NULL,"
                 " chars integer NOT NULL,"
                 " size bigint NOT NULL CHECK (size > 0),"
                 " hash text NOT NULL CHECK (length(hash) = 32),"
                 " aich text CHECK (aich IS NULL OR length(aich) = 32),"
                 " grams text[],"
                 " UNIQUE (hash, size))",
                 "schema");
            Exec(conn, address, kFoldedStatistics, "schema");
            Exec(conn, address, CreateFoldedIndex("files"), "schema");
            // The short keys of each name beyond ASCII, one row each, so that the newest names holding a
            // key are read off the index in order (a take-down removes its file's rows).
            Exec(conn, address, std::string("CREATE TABLE file_grams") + kGramsColumns, "schema");
            Exec(conn, address, kCreateGramsIndex, "schema");
            Exec(conn, address, "CREATE TABLE takedowns(hash text PRIMARY KEY, at bigint NOT NULL)",
                 "schema");
            Exec(conn, address,
                 "CREATE TABLE imports(id bigserial PRIMARY KEY, at bigint NOT NULL, found bigint NOT NULL,"
                 " added bigint NOT NULL)",
                 "schema");
            Exec(conn, address,
                 "CREATE TABLE query_entries(id bigserial PRIMARY KEY, at bigint NOT NULL, client text NOT "
                 "NULL,"
                 " text text NOT NULL, hits integer NOT NULL, cut_short boolean NOT NULL)",
                 "schema");
            Exec(conn, address, "CREATE INDEX query_entries_at ON query_entries(at)", "schema");
            Exec(conn, address,
                 "CREATE TABLE query_votes(folded text NOT NULL, client text NOT NULL, day bigint NOT NULL,"
                 " text text NOT NULL, PRIMARY KEY (folded, client, day))",
                 "schema");
            Exec(conn, address, "CREATE INDEX query_votes_day ON query_votes(day)", "schema");
            Exec(conn, address,
                 "INSERT INTO qarn_schema(version) VALUES (" + std::to_string(kSchemaVersion) + ")",
                 "schema");
        } else if (found < kSchemaVersion) {
            if (found == 1) {
                // The first schema's key table had no lengths.
                Exec(conn, address, "ALTER TABLE file_grams ADD COLUMN chars integer", "schema");
                Exec(conn, address, "UPDATE file_grams g SET chars = f.chars FROM files f WHERE f.id = g.id",
                     "schema");
                Exec(conn, address, "DELETE FROM file_grams WHERE chars IS NULL", "schema");
                Exec(conn, address, "ALTER TABLE file_grams ALTER COLUMN chars SET NOT NULL", "schema");
                Exec(conn, address, kFoldedStatistics, "schema");
            }
            // The second schema's key rows carried no names.
            Exec(conn, address, "ALTER TABLE file_grams ADD COLUMN folded text", "schema");
            Exec(conn, address,
                 "UPDATE file_grams g SET folded = " + CarriedName("g.gram", "f.folded") +
                     " FROM files f WHERE f.id = g.id AND octet_length(g.gram) > length(g.gram)",
                 "schema");
            Exec(conn, address, "DROP INDEX file_grams_key", "schema");
            Exec(conn, address, kCreateGramsIndex, "schema");
            Exec(conn, address, "UPDATE qarn_schema SET version = " + std::to_string(kSchemaVersion),
                 "schema");
        }
        // The short ASCII keys that file_grams does not list (see AsciiKeyCodes), and the row '' when it
        // lists the others; a catalog without that row lists none.
        Exec(conn, address,
             "CREATE TABLE IF NOT EXISTS short_keys_scanned(key text COLLATE \"C\" PRIMARY KEY)", "schema");
        Exec(conn, address, "COMMIT", "schema");
    } catch (...) {
        PgResult(PQexec(conn, "ROLLBACK"));
        throw;
    }
}

// The code points of a UTF-8 text (which the folding leaves well formed).
std::vector<char32_t> CodePoints(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t c = lead;
        if (lead >= 0xF0) {
            extra = 3;
            c = lead & 0x07U;
        } else if (lead >= 0xE0) {
            extra = 2;
            c = lead & 0x0FU;
        } else if (lead >= 0xC0) {
            extra = 1;
            c = lead & 0x1FU;
        }
        ++i;
        for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3FU);
        }
        out.push_back(c);
    }
    return out;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The keys of a folded text beyond ASCII: each such character, and each pair of adjacent characters one of
// which is such; sorted, each once.
std::vector<std::string> GramsOf(const std::vector<char32_t>& chars) {
    std::vector<std::string> grams;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] >= 0x80) {
            std::string one;
            AppendUtf8(one, chars[i]);
            grams.push_back(std::move(one));
        }
        if (i + 1 < chars.size() && (chars[i] >= 0x80 || chars[i + 1] >= 0x80)) {
            std::string two;
            AppendUtf8(two, chars[i]);
            AppendUtf8(two, chars[i + 1]);
            grams.push_back(std::move(two));
        }
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return grams;
}

// The short ASCII keys of a folded text, each once: every ASCII character, and every pair of adjacent ASCII
// characters, as codes (kAsciiKeyCount of them). A name holds an ASCII keyword of one or two characters
// exactly when it holds the keyword as a key. file_grams lists the names of the rare keys too, those that
// fewer than kListedShare of the names of the first large import held: a search for one reads them off
// the index instead of checking the newest names down until enough match.
constexpr std::size_t kAsciiKeyCount = 128 * 128 + 128;

template <typename F> void AsciiKeyCodes(std::string_view folded, std::vector<std::uint8_t>& seen, F each) {
    thread_local std::vector<std::size_t> codes;
    codes.clear();
    for (std::size_t i = 0; i < folded.size(); ++i) {
        const auto c = static_cast<unsigned char>(folded[i]);
        if (c >= 0x80) {
            continue;
        }
        codes.push_back(128 * 128 + c);
        if (i + 1 < folded.size() && static_cast<unsigned char>(folded[i + 1]) < 0x80) {
            codes.push_back(c * 128 + static_cast<unsigned char>(folded[i + 1]));
        }
    }
    for (const std::size_t code : codes) {
        if (seen[code] == 0) {
            seen[code] = 1;
            each(code);
        }
    }
    for (const std::size_t code : codes) {
        seen[code] = 0;
    }
}

std::string AsciiKey(std::size_t code) {
    if (code >= 128 * 128) {
        return std::string(1, static_cast<char>(code - 128 * 128));
    }
    return {static_cast<char>(code / 128), static_cast<char>(code % 128)};
}

// One field of COPY's text format.
void AppendCopyField(std::string& out, std::string_view text) {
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

std::string ArrayLiteral(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "\"" : ",\"";
        for (const char c : items[i]) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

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

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return text;
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// ---- PgAddress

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
    // The address comes last, so that settings it makes itself win.
    const char* keywords[] = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "qarn-service", "UTF8", address.Uri().c_str(), nullptr};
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

// ---- PgCatalog

PgCatalog::PgCatalog(const std::string& uri) : address_(uri), conn_(PgConnect(address_, 10, true)) {}

PgCatalog::~PgCatalog() {
    if (inImport_) {
        RollbackImport();
    }
}

std::size_t PgCatalog::KeyHash::operator()(const Key& key) const noexcept {
    // The hash digits are as good as random already.
    return static_cast<std::size_t>(key.high ^ (key.low * 0x9E3779B97F4A7C15ULL) ^
                                    (key.size * 0xC2B2AE3D27D4EB4FULL));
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
    // One import at a time (searches go on: they only read).
    Exec(c, address_, "LOCK TABLE files IN SHARE ROW EXCLUSIVE MODE", "import");
    Exec(c, address_, "SET LOCAL work_mem = '256MB'", "import");
    Exec(c, address_, "SET LOCAL maintenance_work_mem = '1GB'", "import");
    const PgResult empty = Exec(c, address_, "SELECT NOT EXISTS (SELECT 1 FROM files)", {}, "import");
    direct_ = std::strcmp(PQgetvalue(empty.get(), 0, 0), "t") == 0;
    copyBuffer_.clear();
    keyRows_.clear();
    keyNames_.clear();
    seen_.clear();
    takenDown_.clear();
    seq_ = 0;
    keySeen_.assign(kAsciiKeyCount, 0);
    listing_ = false;
    if (direct_) {
        keyIds_.assign(kAsciiKeyCount, {});
        keyCommon_.assign(kAsciiKeyCount, 0);
    } else {
        // Names added to a catalog that lists short ASCII keys are listed under those keys too.
        const PgResult scanned = Exec(c, address_, "SELECT key FROM short_keys_scanned", {}, "import");
        scanned_.assign(kAsciiKeyCount, 0);
        for (int r = 0; r < PQntuples(scanned.get()); ++r) {
            const std::string key = PQgetvalue(scanned.get(), r, 0);
            if (key.empty()) {
                listing_ = true;
            } else if (key.size() == 1) {
                scanned_[128 * 128 + static_cast<unsigned char>(key[0])] = 1;
            } else if (key.size() == 2) {
                scanned_[static_cast<unsigned char>(key[0]) * 128 + static_cast<unsigned char>(key[1])] = 1;
            }
        }
    }
    if (direct_) {
        // Nothing to compare with but the take-downs and the import itself. The files go into a new table
        // beside the old, empty one, on a connection of their own that commits it with its rows frozen and
        // marked visible to all (COPY FREEZE: the first searches need not set the rows' hint bits); its
        // indexes are built afresh, on that connection and a second one at once (PostgreSQL builds each
        // index on one core), and this transaction then puts the new tables in the old ones' place. Until
        // then searches see the empty catalog, and a stopped import leaves it so (what it left beside it
        // is dropped by the next such import).
        const PgResult down = Exec(c, address_, "SELECT hash FROM takedowns", {}, "import");
        for (int r = 0; r < PQntuples(down.get()); ++r) {
            takenDown_.emplace(PQgetvalue(down.get(), r, 0));
        }
        const PgResult sequence =
            Exec(c, address_, "SELECT pg_get_serial_sequence('files', 'id')", {}, "import");
        sequence_ = PQgetvalue(sequence.get(), 0, 0);
        const PgResult first = Exec(c, address_, "SELECT nextval($1::regclass)", {sequence_}, "import");
        firstId_ = nextId_ = Int(first.get(), 0, 0);
        seen_.reserve(1 << 20);
        chars_.clear();
        filesConn_ = PgConnect(address_, 10, false);
        pg_conn* f = filesConn_.get();
        Exec(f, address_, "SET maintenance_work_mem = '1GB'", "import");
        Exec(f, address_, "BEGIN", "import");
        Exec(f, address_, "DROP TABLE IF EXISTS files_import", "import");
        // The columns, their defaults (the ids' sequence) and checks; the indexes come at the end.
        Exec(f, address_, "CREATE TABLE files_import (LIKE files INCLUDING ALL EXCLUDING INDEXES)", "import");
        Exec(f, address_, "ALTER TABLE files_import ALTER COLUMN folded SET STATISTICS 1000", "import");
        Exec(f, address_,
             "COPY files_import(id, name, folded, chars, size, hash, aich, grams) FROM STDIN WITH (FREEZE)",
             "import");
    } else {
        Exec(c, address_,
             "CREATE TEMP TABLE incoming(seq bigint, name text, folded text, chars integer, size bigint,"
             " hash text, aich text, grams text[]) ON COMMIT DROP",
             "import");
        Exec(c, address_, "COPY incoming FROM STDIN", "import");
    }
    Step("begin");
}

namespace {

// The number of code points of a UTF-8 text, counted as CodePoints counts them.
std::size_t CountCodePoints(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    }
    return count;
}

bool AllAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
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

ImportTarget::Outcome PgCatalog::AddLink(const Ed2kLink& link) {
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = Outcome::Pending;
    std::string& out = copyBuffer_;
    if (direct_) {
        if (takenDown_.count(link.hash) != 0) {
            return Outcome::TakenDown;
        }
        const std::string_view hash = link.hash;
        const Key key{HexValue(hash.substr(0, 16)), HexValue(hash.substr(16)), link.size};
        if (!seen_.insert(key).second) {
            return Outcome::Duplicate;
        }
        outcome = Outcome::New;
        AppendNumber(out, static_cast<std::uint64_t>(nextId_));
    } else {
        AppendNumber(out, static_cast<std::uint64_t>(++seq_));
    }
    const std::string folded = FoldForSearch(link.name);
    out += '\t';
    AppendCopyField(out, link.name);
    out += '\t';
    AppendCopyField(out, folded);
    out += '\t';
    const std::size_t chars = CountCodePoints(link.name);
    AppendNumber(out, chars);
    if (direct_) {
        chars_.push_back(static_cast<std::uint32_t>(chars));
    }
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
    out += '\t';
    std::vector<std::string> grams;
    if (!AllAscii(folded)) {
        grams = GramsOf(CodePoints(folded));
        if (direct_) {
            for (const auto& gram : grams) {
                keyRows_.push_back(KeyRow::Of(gram, nextId_, chars));
            }
            if (!grams.empty() && folded.size() <= kCarriedNameBytes) {
                keyNames_.emplace(nextId_, folded);
            }
        }
    }
    if (direct_) {
        // Which keys are rare is known at the end; until then each key keeps its names while few enough.
        const std::size_t most = std::max<std::size_t>(
            kListedAlways, static_cast<std::size_t>(nextId_ - firstId_ + 1) / kListedShare);
        AsciiKeyCodes(folded, keySeen_, [&](std::size_t code) {
            if (keyCommon_[code] == 0) {
                auto& ids = keyIds_[code];
                ids.push_back(nextId_);
                if (ids.size() > most) {
                    keyCommon_[code] = 1;
                    std::vector<std::int64_t>().swap(ids);
                }
            }
        });
    } else if (listing_) {
        const std::size_t beyond = grams.size();
        AsciiKeyCodes(folded, keySeen_, [&](std::size_t code) {
            if (scanned_[code] == 0) {
                grams.push_back(AsciiKey(code));
            }
        });
        if (grams.size() > beyond) {
            std::sort(grams.begin(), grams.end());
        }
    }
    if (grams.empty()) {
        out += "\\N";
    } else {
        AppendCopyField(out, ArrayLiteral(grams));
    }
    out += '\n';
    if (direct_) {
        ++nextId_;
    }
    if (out.size() >= (std::size_t{1} << 20)) {
        FlushCopy();
    }
    linkTime_ += std::chrono::steady_clock::now() - started;
    return outcome;
}

PgCatalog::KeyRow PgCatalog::KeyRow::Of(std::string_view gram, std::int64_t id, std::size_t chars) {
    // A key is one or two characters, at most eight bytes of UTF-8.
    if (gram.size() > 8) {
        throw std::logic_error("a key of more than two characters");
    }
    KeyRow row{0, id, static_cast<std::uint32_t>(chars), static_cast<std::uint8_t>(gram.size())};
    for (std::size_t i = 0; i < row.length; ++i) {
        row.gram |= std::uint64_t{static_cast<unsigned char>(gram[i])} << (56 - 8 * i);
    }
    return row;
}

std::string PgCatalog::KeyRow::Gram() const {
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>(gram >> (56 - 8 * i));
    }
    return out;
}

pg_conn* PgCatalog::CopyConn() const {
    return direct_ ? filesConn_.get() : conn_.get();
}

void PgCatalog::FlushCopy() {
    SendCopyData(CopyConn(), address_, copyBuffer_);
}

void PgCatalog::EndCopy() {
    pg_conn* c = CopyConn();
    FlushCopy();
    if (PQputCopyEnd(c, nullptr) != 1) {
        throw ConnError(c, address_, "import");
    }
    copyEnded_ = true;
    AwaitCommand(c, address_, "import");
    if (direct_) {
        Exec(c, address_, "COMMIT", "import");
    }
}

void PgCatalog::BuildBesideFiles() {
    PgConn second = PgConnect(address_, 10, false);
    pg_conn* k = second.get();
    Exec(k, address_, "SET maintenance_work_mem = '1GB'", "import");
    Exec(k, address_, "BEGIN", "import");
    Exec(k, address_, "DROP TABLE IF EXISTS file_grams_import", "import");
    Exec(k, address_, std::string("CREATE TABLE file_grams_import") + kGramsColumns, "import");
    Exec(k, address_, "COPY file_grams_import(gram, id, chars, folded) FROM STDIN WITH (FREEZE)", "import");
    // In the index's order: PostgreSQL's sort then finds the rows sorted already and the index is written
    // straight off (several times faster than sorting the rows there).
    std::sort(keyRows_.begin(), keyRows_.end());
    Step("key rows sorted (a second connection from here, beside the files' statistics and trigram index)");
    std::string buffer;
    for (std::size_t i = 0; i < keyRows_.size(); ++i) {
        const KeyRow& row = keyRows_[i];
        AppendCopyField(buffer, row.Gram());
        buffer += '\t';
        AppendNumber(buffer, static_cast<std::uint64_t>(row.id));
        buffer += '\t';
        AppendNumber(buffer, row.chars);
        buffer += '\t';
        const auto name = row.BeyondAscii() ? keyNames_.find(row.id) : keyNames_.end();
        if (name != keyNames_.end()) {
            AppendCopyField(buffer, name->second);
        } else {
            buffer += "\\N";
        }
        buffer += '\n';
        if (buffer.size() >= (std::size_t{1} << 20) || i + 1 == keyRows_.size()) {
            SendCopyData(k, address_, buffer);
        }
    }
    std::vector<KeyRow>().swap(keyRows_);
    std::unordered_map<std::int64_t, std::string>().swap(keyNames_);
    if (PQputCopyEnd(k, nullptr) != 1) {
        throw ConnError(k, address_, "import");
    }
    AwaitCommand(k, address_, "import");
    Step("key table COPY");
    Exec(k, address_,
         std::string("CREATE INDEX file_grams_import_key ON file_grams_import") + kGramsIndexColumns,
         "import");
    Exec(k, address_, "ANALYZE file_grams_import", "import");
    Exec(k, address_, "COMMIT", "import");
    Step("key table index and statistics");
    // Beside the trigram index (after the statistics, which exclude index builds): the files' identities,
    // made their constraints when the table takes its place.
    Exec(k, address_, "CREATE UNIQUE INDEX files_import_id ON files_import(id)", "import");
    Exec(k, address_, "CREATE UNIQUE INDEX files_import_hash_size ON files_import(hash, size)", "import");
}

void PgCatalog::FinishImport(std::int64_t at, ImportStats& stats) {
    pg_conn* c = conn_.get();
    EndCopy();
    steps_.emplace_back("reading, folding and formatting the links (client, within the COPY)",
                        std::chrono::duration<double>(linkTime_).count());
    Step(direct_ ? "COPY into files" : "COPY into the import table");
    std::size_t added = 0;
    if (direct_) {
        added = static_cast<std::size_t>(nextId_ - firstId_);
        // The files' statistics and trigram index on their own connection, while this thread lists the short
        // keys, fills the key table and builds the files' other indexes on a second one. The statistics are a
        // transaction of their own: their lock keeps index builds off the table until it ends.
        pg_conn* f = filesConn_.get();
        std::string filesWork = "BEGIN; ";
        for (const auto& sql : AnalyzeFiles("files_import")) {
            filesWork += sql + "; ";
        }
        filesWork += "COMMIT; " + CreateFoldedIndex("files_import");
        if (PQsendQuery(f, filesWork.c_str()) != 1) {
            throw ConnError(f, address_, "import");
        }
        Exec(c, address_, "DELETE FROM short_keys_scanned", "import");
        if (static_cast<std::int64_t>(added) >= kListAtLeast) {
            const std::size_t most = std::max<std::size_t>(kListedAlways, added / kListedShare);
            std::vector<std::string> scanned = {""};
            for (std::size_t code = 0; code < kAsciiKeyCount; ++code) {
                if (keyCommon_[code] != 0 || keyIds_[code].size() > most) {
                    scanned.push_back(AsciiKey(code));
                    continue;
                }
                const std::string key = AsciiKey(code);
                for (const std::int64_t id : keyIds_[code]) {
                    keyRows_.push_back(KeyRow::Of(key, id, chars_[static_cast<std::size_t>(id - firstId_)]));
                }
            }
            Exec(c, address_, "INSERT INTO short_keys_scanned(key) SELECT unnest($1::text[])",
                 {ArrayLiteral(scanned)}, "import");
        }
        std::vector<std::vector<std::int64_t>>().swap(keyIds_);
        std::vector<std::uint32_t>().swap(chars_);
        Step("short ASCII keys");
        if (added > 0) {
            Exec(c, address_, "SELECT setval($1::regclass, $2)", {sequence_, std::to_string(nextId_ - 1)},
                 "import");
        }
        std::unordered_set<Key, KeyHash>().swap(seen_);
        BuildBesideFiles(); // (a failure ends the files' connection's work too: RollbackImport)
        Step("files(id) and (hash, size) indexes");
        AwaitCommand(f, address_, "import");
        Step("files' statistics and trigram index, after the above");
        filesConn_.reset();
        // The new tables take the old ones' places; the ids' sequence goes with the files.
        Exec(c, address_, "ALTER SEQUENCE " + sequence_ + " OWNED BY NONE", "import");
        Exec(c, address_, "DROP TABLE files, file_grams", "import");
        Exec(c, address_, "ALTER TABLE files_import RENAME TO files", "import");
        Exec(c, address_, "ALTER SEQUENCE " + sequence_ + " OWNED BY files.id", "import");
        Exec(c, address_,
             "ALTER TABLE files ADD CONSTRAINT files_pkey PRIMARY KEY USING INDEX files_import_id,"
             " ADD CONSTRAINT files_hash_size_key UNIQUE USING INDEX files_import_hash_size",
             "import");
        Exec(c, address_, "ALTER INDEX files_import_folded RENAME TO files_folded", "import");
        Exec(c, address_, "ALTER TABLE file_grams_import RENAME TO file_grams", "import");
        Exec(c, address_, "ALTER INDEX file_grams_import_key RENAME TO file_grams_key", "import");
    } else {
        const PgResult takenDown = Exec(
            c, address_,
            "SELECT count(*) FROM incoming i WHERE EXISTS (SELECT 1 FROM takedowns t WHERE t.hash = i.hash)",
            {}, "import");
        // An import that at least doubles the catalog builds the name indexes afresh; searches wait for
        // that step (and are cut short by their time budget). Smaller imports add to the indexes and
        // searches go on meanwhile.
        const PgResult existing = Exec(
            c, address_, "SELECT greatest(reltuples, 0)::bigint FROM pg_class WHERE oid = 'files'::regclass",
            {}, "import");
        const bool rebuild = seq_ >= kRebuildAtLeast && seq_ >= Int(existing.get(), 0, 0);
        if (rebuild) {
            Exec(c, address_, "DROP INDEX files_folded, file_grams_key", "import");
        }
        const PgResult before = Exec(c, address_, "SELECT coalesce(max(id), 0) FROM files", {}, "import");
        // The first of each hash and size, unless it is already there or taken down; ids in the order read.
        const PgResult inserted =
            Exec(c, address_,
                 "INSERT INTO files(name, folded, chars, size, hash, aich, grams)"
                 " SELECT name, folded, chars, size, hash, aich, grams FROM"
                 " (SELECT DISTINCT ON (hash, size) * FROM incoming i"
                 "  WHERE NOT EXISTS (SELECT 1 FROM takedowns t WHERE t.hash = i.hash)"
                 "  ORDER BY hash, size, seq) f"
                 " WHERE NOT EXISTS (SELECT 1 FROM files x WHERE x.hash = f.hash AND x.size = f.size)"
                 " ORDER BY seq",
                 {}, "import");
        Step("insert into files");
        Exec(c, address_,
             "INSERT INTO file_grams(gram, id, chars, folded) SELECT g, id, chars, " +
                 CarriedName("g", "folded") +
                 " FROM files, unnest(grams) AS g WHERE id > $1 AND grams IS NOT NULL",
             {std::to_string(Int(before.get(), 0, 0))}, "import");
        Step("insert into file_grams");
        if (rebuild) {
            Exec(c, address_, CreateFoldedIndex("files"), "import");
            Step("trigram index");
            Exec(c, address_, kCreateGramsIndex, "import");
            Step("short-key index");
        }
        const auto pending = static_cast<std::size_t>(seq_);
        added = static_cast<std::size_t>(std::stoll(PQcmdTuples(inserted.get())));
        const auto down = static_cast<std::size_t>(Int(takenDown.get(), 0, 0));
        stats.added += added;
        stats.takenDown += down;
        stats.duplicates += pending - added - down;
    }
    Exec(c, address_, "INSERT INTO imports(at, found, added) VALUES ($1, $2, $3)",
         {std::to_string(at), std::to_string(stats.found), std::to_string(stats.added)}, "import");
    Exec(c, address_, std::string("NOTIFY ") + kChannel, "import");
    Exec(c, address_, "COMMIT", "import");
    Step("commit");
    const bool wasDirect = direct_;
    inImport_ = false;
    copyEnded_ = false;
    direct_ = false;
    listing_ = false;
    takenDown_.clear();
    if (added > 0 && !wasDirect) {
        // The planner's figures follow the new names (searches choose between the indexes by them); an
        // import into an empty catalog took them before its tables took their places.
        for (const auto& sql : AnalyzeFiles("files")) {
            Exec(c, address_, sql, "import");
        }
        Exec(c, address_, "ANALYZE file_grams", "import");
        Step("ANALYZE");
    }
}

void PgCatalog::StopFilesConn() {
    pg_conn* f = filesConn_.get();
    if (PQstatus(f) == CONNECTION_OK) {
        if (PQtransactionStatus(f) == PQTRANS_ACTIVE) {
            // The copy, or the statistics and index under way.
            if (!copyEnded_) {
                PQputCopyEnd(f, "import abandoned");
            } else if (PGcancel* cancel = PQgetCancel(f)) {
                char error[256];
                PQcancel(cancel, error, sizeof error);
                PQfreeCancel(cancel);
            }
            while (PGresult* raw = PQgetResult(f)) {
                PQclear(raw);
            }
        }
        PgResult(PQexec(f, "ROLLBACK"));
        // What the import committed beside the catalog. No other import gets this far until the main
        // transaction, which has not touched these tables, lets go of the files.
        PgResult(PQexec(f, "DROP TABLE IF EXISTS files_import, file_grams_import"));
    }
    filesConn_.reset();
}

void PgCatalog::RollbackImport() {
    pg_conn* c = conn_.get();
    if (filesConn_) {
        StopFilesConn();
    } else if (inImport_ && !copyEnded_ && PQstatus(c) == CONNECTION_OK &&
               PQtransactionStatus(c) == PQTRANS_ACTIVE) {
        PQputCopyEnd(c, "import abandoned");
        while (PGresult* raw = PQgetResult(c)) {
            PQclear(raw);
        }
    }
    PgResult(PQexec(c, "ROLLBACK"));
    inImport_ = false;
    copyEnded_ = false;
    direct_ = false;
    listing_ = false;
    seen_.clear();
    takenDown_.clear();
    keyRows_.clear();
    keyNames_.clear();
    keyIds_.clear();
    chars_.clear();
}

std::vector<CatalogHit> PgCatalog::TakeDown(const std::vector<std::string>& hashes) {
    pg_conn* c = conn_.get();
    const std::string now = std::to_string(UnixNow());
    std::vector<CatalogHit> removed;
    Exec(c, address_, "BEGIN", "take-down");
    try {
        Exec(c, address_, "LOCK TABLE files IN SHARE ROW EXCLUSIVE MODE", "take-down");
        for (const auto& given : hashes) {
            const std::string hash = Upper(given);
            const PgResult gone =
                Exec(c, address_,
                     "WITH d AS (DELETE FROM files WHERE hash = $1 RETURNING id, name, size, hash, aich, "
                     "grams, folded),"
                     " k AS (DELETE FROM file_grams x USING (SELECT id, unnest(grams) AS gram FROM d) r"
                     " WHERE x.gram = r.gram AND x.id = r.id)"
                     " SELECT id, name, size, hash, aich, folded FROM d",
                     {hash}, "take-down");
            // The name's short ASCII keys that file_grams lists (those of an import into an empty catalog are
            // not in its grams).
            std::vector<std::uint8_t> seen(kAsciiKeyCount, 0);
            for (int r = 0; r < PQntuples(gone.get()); ++r) {
                std::vector<std::string> keys;
                AsciiKeyCodes(PQgetvalue(gone.get(), r, 5), seen,
                              [&](std::size_t code) { keys.push_back(AsciiKey(code)); });
                if (!keys.empty()) {
                    Exec(c, address_, "DELETE FROM file_grams WHERE gram = ANY($1::text[]) AND id = $2",
                         {ArrayLiteral(keys), PQgetvalue(gone.get(), r, 0)}, "take-down");
                }
            }
            std::vector<CatalogHit> hits = Hits(gone.get());
            std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            removed.insert(removed.end(), hits.begin(), hits.end());
            Exec(c, address_, "INSERT INTO takedowns(hash, at) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                 {hash, now}, "take-down");
        }
        Exec(c, address_, std::string("NOTIFY ") + kChannel, "take-down");
        Exec(c, address_, "COMMIT", "take-down");
    } catch (...) {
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

// ---- PgCatalogStore

class PgCatalogStore::Lease final {
public:
    Lease(PgCatalogStore& store, PgConn conn, std::uint64_t epoch)
        : store_(store), conn_(std::move(conn)), epoch_(epoch) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
            PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) {
            std::lock_guard lock(store_.poolMutex_);
            if (epoch_ == store_.epoch_) {
                store_.idle_.push_back({std::move(conn_), epoch_});
            }
        }
    }
    pg_conn* get() const { return conn_.get(); }

private:
    PgCatalogStore& store_;
    PgConn conn_;
    std::uint64_t epoch_;
};

PgCatalogStore::PgCatalogStore(const ServiceConfig& config) : address_(config.db), config_(config) {
    // The first connection creates or checks the schema; a database that does not answer at the start
    // stops the service with the reason.
    PgConn first = PgConnect(address_, 10, true);
    PrepareServing(first.get());
    idle_.push_back({std::move(first), 0});
    listener_ = std::thread([this] { Listen(); });
    counter_ = std::thread([this] {
        std::unique_lock lock(stateMutex_);
        while (!stopping_) {
            lock.unlock();
            CountHotwords();
            lock.lock();
            stateChanged_.wait_for(lock, std::chrono::seconds(std::max(config_.hotwordRefreshSeconds, 1)),
                                   [this] { return stopping_; });
        }
    });
}

PgCatalogStore::~PgCatalogStore() {
    {
        std::lock_guard lock(stateMutex_);
        stopping_ = true;
    }
    stateChanged_.notify_all();
    listener_.join();
    counter_.join();
}

void PgCatalogStore::PrepareServing(pg_conn* conn) {
    Exec(conn, address_, "SET statement_timeout = " + std::to_string(std::max(config_.searchBudgetMs, 1)),
         "connect");
    // Many searches run at once, each on a connection of its own: helper processes would only add their
    // start to a search's time and take the cores the others use.
    Exec(conn, address_, "SET max_parallel_workers_per_gather = 0", "connect");
}

CatalogStore::State PgCatalogStore::CurrentState() const {
    return reachable_.load(std::memory_order_acquire) ? State::Ready : State::Unreachable;
}

bool PgCatalogStore::WaitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [this] { return stopping_ || reachable_.load(); }) &&
           reachable_.load();
}

bool PgCatalogStore::WaitCaughtUp(std::chrono::milliseconds) {
    // Searches read the database itself; only the cached replies may be behind.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void PgCatalogStore::MarkUnreachable(const std::string& why) {
    if (reachable_.exchange(false)) {
        LogServiceLine("catalog database unreachable: " + why);
    }
    std::lock_guard lock(poolMutex_);
    ++epoch_;
    idle_.clear();
}

PgCatalogStore::Lease PgCatalogStore::Acquire() {
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(poolMutex_);
        epoch = epoch_;
        if (!idle_.empty()) {
            Idle idle = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(idle.conn), idle.epoch);
        }
    }
    try {
        PgConn conn = PgConnect(address_, kConnectTimeoutSeconds, false);
        PrepareServing(conn.get());
        return Lease(*this, std::move(conn), epoch);
    } catch (const ECatalogError& e) {
        MarkUnreachable(e.what());
        throw;
    }
}

PgResult PgCatalogStore::Run(const std::string& sql, const std::vector<std::string>& params, const char* what,
                             int timeoutMs) {
    for (int attempt = 0;; ++attempt) {
        Lease lease = Acquire();
        try {
            if (timeoutMs != config_.searchBudgetMs) {
                Exec(lease.get(), address_, "SET statement_timeout = " + std::to_string(timeoutMs), what);
            }
            PgResult result = Exec(lease.get(), address_, sql, params, what);
            if (timeoutMs != config_.searchBudgetMs) {
                Exec(lease.get(), address_,
                     "SET statement_timeout = " + std::to_string(std::max(config_.searchBudgetMs, 1)), what);
            }
            return result;
        } catch (const EStatementTimeout&) {
            throw;
        } catch (const ECatalogError& e) {
            if (PQstatus(lease.get()) == CONNECTION_OK) {
                throw;
            }
            // A connection from before the database went away fails once; a fresh one tells.
            if (attempt > 0) {
                MarkUnreachable(e.what());
                throw;
            }
        }
    }
}

std::shared_ptr<const std::unordered_set<std::string>> PgCatalogStore::Listing() {
    std::lock_guard lock(listingMutex_);
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (generation != listingGeneration_) {
        const PgResult result =
            Run("SELECT key FROM short_keys_scanned", {}, "search", config_.searchBudgetMs);
        auto scanned = std::make_shared<std::unordered_set<std::string>>();
        bool listing = false;
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            std::string key = PQgetvalue(result.get(), r, 0);
            listing = listing || key.empty();
            scanned->insert(std::move(key));
        }
        scanned_ = listing ? std::move(scanned) : nullptr;
        listingGeneration_ = generation;
    }
    return scanned_;
}

SearchOutcome PgCatalogStore::Search(const std::vector<std::string>& terms, int limit,
                                     std::chrono::steady_clock::time_point) {
    SearchOutcome outcome;
    if (limit <= 0 || terms.empty()) {
        return outcome;
    }
    std::shared_ptr<const std::unordered_set<std::string>> scanned;
    bool listingRead = false;
    // Whether file_grams lists the names of a short ASCII keyword (read once per change of the catalog).
    const auto IsListed = [&](const std::string& key) {
        if (!listingRead) {
            try {
                scanned = Listing();
            } catch (const EStatementTimeout&) {
                scanned = nullptr; // the newest names down, then
            }
            listingRead = true;
        }
        return scanned != nullptr && scanned->count(key) == 0;
    };
    std::vector<std::string> params = {std::to_string(std::max(limit, kRankWindow)), std::to_string(limit)};
    // The key of each short keyword that has one (beyond ASCII: its pair when it has one, else its
    // character; or a rare ASCII key, listed): a name holds the keyword exactly when it holds the key.
    std::vector<std::string> keys;
    // The LIKE patterns of the keywords without a key, and of all keywords.
    std::vector<std::string> unkeyed;
    std::vector<std::string> patterns;
    bool anyLong = false;
    for (const auto& term : terms) {
        const std::string folded = FoldForSearch(term);
        if (folded.empty()) {
            continue; // asks for nothing (see SearchIndex)
        }
        const std::vector<char32_t> chars = CodePoints(folded);
        std::string key;
        if (chars.size() >= 3) {
            anyLong = true;
        } else if (const auto grams = GramsOf(chars); !grams.empty()) {
            key = *std::max_element(grams.begin(), grams.end(),
                                    [](const auto& a, const auto& b) { return a.size() < b.size(); });
        } else if (IsListed(folded)) {
            key = folded;
        }
        patterns.push_back(LikePattern(folded));
        if (key.empty()) {
            unkeyed.push_back(patterns.back());
        } else if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
        }
    }
    if (patterns.empty()) {
        return outcome;
    }
    // The patterns as parameters, and the conditions that a column matches them all.
    const auto Bind = [&params](const std::vector<std::string>& likes) {
        std::vector<std::size_t> at;
        for (const auto& like : likes) {
            params.push_back(like);
            at.push_back(params.size());
        }
        return at;
    };
    const auto LikeAll = [](const std::string& column, const std::vector<std::size_t>& at) {
        std::string where;
        for (const std::size_t n : at) {
            where += (where.empty() ? "" : " AND ") + column + " LIKE $" + std::to_string(n);
        }
        return where;
    };
    const auto Likes = [&](const std::vector<std::string>& likes) {
        return LikeAll("f.folded", Bind(likes));
    };
    std::string sql;
    if (!anyLong && !keys.empty()) {
        // Only short keywords, some with a key: the names holding a key, newest first, off the key index,
        // with their lengths; each such name is checked for the other keywords, so that the newest matches
        // end the search. A key beyond ASCII is walked when there is one, the longest (a pair is rarer than
        // a character): its entries carry the folded names, which every keyword is checked on (a name holds
        // a keyword with a key exactly when it holds the keyword); a name too long to carry is checked on
        // its row. Otherwise the other keys' lists are joined to the walked one (their entries are in id
        // order, so the lists merge) and each name's row is checked for the keywords without a key, one at
        // a time (OFFSET 0 keeps the check per name). The newest matches are ranked on their lengths, and
        // only the rows returned are read.
        const auto Rank = [](const std::string& key) { return std::pair(!AllAscii(key), key.size()); };
        std::iter_swap(keys.begin(),
                       std::max_element(keys.begin(), keys.end(),
                                        [&](const auto& a, const auto& b) { return Rank(a) < Rank(b); }));
        const bool carried = !AllAscii(keys.front());
        std::string window = "SELECT g0.id, g0.chars FROM file_grams g0";
        if (carried && (keys.size() > 1 || !unkeyed.empty())) {
            params.push_back(keys.front());
            window += " WHERE g0.gram = $" + std::to_string(params.size());
            const auto at = Bind(patterns);
            window += " AND CASE WHEN g0.folded IS NOT NULL THEN " + LikeAll("g0.folded", at) +
                      " ELSE EXISTS (SELECT 1 FROM files f WHERE f.id = g0.id AND " +
                      LikeAll("f.folded", at) + ") END";
        } else {
            for (std::size_t k = 1; k < keys.size(); ++k) {
                params.push_back(keys[k]);
                const std::string g = "g" + std::to_string(k);
                window += " JOIN file_grams " + g + " ON " + g + ".id = g0.id AND " + g + ".gram = $" +
                          std::to_string(params.size());
            }
            if (!unkeyed.empty()) {
                window += " CROSS JOIN LATERAL (SELECT 1 FROM files f WHERE f.id = g0.id AND " +
                          Likes(unkeyed) + " OFFSET 0) f";
            }
            params.push_back(keys.front());
            window += " WHERE g0.gram = $" + std::to_string(params.size());
        }
        window += " ORDER BY g0.id DESC LIMIT $1";
        sql =
            "SELECT f.id, f.name, f.size, f.hash, f.aich FROM"
            " (SELECT id, chars FROM (" +
            window +
            ") w ORDER BY chars, id DESC LIMIT $2) r"
            " CROSS JOIN LATERAL (SELECT f.id, f.name, f.size, f.hash, f.aich FROM files f WHERE f.id = r.id"
            " OFFSET 0) f ORDER BY r.chars, r.id DESC";
    } else {
        // Keywords of three characters and more are looked up in the trigram index, or the names read newest
        // first until enough match, as the planner finds cheaper by the names' statistics (popular keywords
        // the latter); short ASCII ones are checked on what those find, or on the newest names down.
        sql = "SELECT id, name, size, hash, aich FROM (SELECT f.id, f.name, f.size, f.hash, f.aich, f.chars"
              " FROM files f WHERE " +
              Likes(patterns) + " ORDER BY f.id DESC LIMIT $1) m ORDER BY chars, id DESC LIMIT $2";
    }
    try {
        const PgResult result = Run(sql, params, "search", config_.searchBudgetMs);
        outcome.hits = Hits(result.get());
    } catch (const EStatementTimeout&) {
        outcome.cutShort = true;
    }
    return outcome;
}

std::vector<CatalogHit> PgCatalogStore::FilesWithHash(const std::string& hash) {
    const PgResult result = Run("SELECT id, name, size, hash, aich FROM files WHERE hash = $1 ORDER BY id",
                                {hash}, "files of a hash", config_.searchBudgetMs);
    return Hits(result.get());
}

void PgCatalogStore::Log(QueryLogEntry entry) {
    try {
        // A later vote of the same client on the same day only updates the text shown.
        Run("WITH e AS (INSERT INTO query_entries(at, client, text, hits, cut_short)"
            " VALUES ($1::bigint, $2::text, $3::text, $4::integer, $5::boolean))"
            " INSERT INTO query_votes(folded, client, day, text) SELECT $6::text, $2::text, $7::bigint, "
            "$3::text"
            " WHERE $4::integer > 0 AND $6::text <> ''"
            " ON CONFLICT (folded, client, day) DO UPDATE SET text = excluded.text",
            {std::to_string(entry.at), entry.client, entry.text, std::to_string(entry.hits),
             entry.cutShort ? "true" : "false", entry.folded, std::to_string(DayOf(entry.at))},
            "query log", std::max(config_.searchBudgetMs, 1000));
    } catch (const ECatalogError& e) {
        LogServiceLine(std::string("query log: ") + e.what());
    }
}

std::vector<std::string> PgCatalogStore::Hotwords() const {
    std::lock_guard lock(hotMutex_);
    return hotwords_;
}

void PgCatalogStore::RefreshHotwords() {
    CountHotwords();
}

void PgCatalogStore::CountHotwords() {
    if (!reachable_.load()) {
        return;
    }
    std::lock_guard counting(countMutex_);
    const std::int64_t now = UnixNow();
    const std::int64_t today = DayOf(now);
    const std::int64_t since = today - kHotWordWindowDays + 1;
    constexpr int kCountTimeoutMs = 10000;
    try {
        if (today != lastPruneDay_) {
            Run("DELETE FROM query_entries WHERE at < $1",
                {std::to_string(now - std::int64_t{kQueryLogKeepDays} * 86400)}, "query log",
                kCountTimeoutMs);
            Run("DELETE FROM query_votes WHERE day < $1", {std::to_string(since)}, "query log",
                kCountTimeoutMs);
            lastPruneDay_ = today;
        }
        const PgResult top =
            Run("SELECT (SELECT text FROM query_votes l WHERE l.folded = g.folded AND l.day >= $1"
                "        ORDER BY l.day DESC, l.text COLLATE \"C\" LIMIT 1)"
                " FROM (SELECT folded, count(*) AS n, max(day) AS last FROM query_votes"
                "       WHERE day >= $1 GROUP BY folded) g"
                " ORDER BY n DESC, last DESC, folded COLLATE \"C\" LIMIT $2",
                {std::to_string(since), std::to_string(config_.hotwordCount)}, "hot words", kCountTimeoutMs);
        std::vector<std::string> words;
        for (int r = 0; r < PQntuples(top.get()); ++r) {
            words.emplace_back(PQgetvalue(top.get(), r, 0));
        }
        std::lock_guard lock(hotMutex_);
        hotwords_ = std::move(words);
    } catch (const ECatalogError& e) {
        LogServiceLine(std::string("hot words: ") + e.what());
    }
}

void PgCatalogStore::Listen() {
    PgConn conn;
    const auto stopping = [this] {
        std::lock_guard lock(stateMutex_);
        return stopping_;
    };
    const auto pause = [this] {
        std::unique_lock lock(stateMutex_);
        stateChanged_.wait_for(lock, kRetryPause, [this] { return stopping_; });
    };
    while (!stopping()) {
        if (!conn) {
            try {
                conn = PgConnect(address_, kConnectTimeoutSeconds, false);
                Exec(conn.get(), address_, std::string("LISTEN ") + kChannel, "listen");
            } catch (const ECatalogError& e) {
                conn.reset();
                MarkUnreachable(e.what());
                pause();
                continue;
            }
            // Whatever changed while the database was away, the cached replies go.
            generation_.fetch_add(1, std::memory_order_acq_rel);
            if (!reachable_.exchange(true)) {
                LogServiceLine("catalog database reachable");
            }
            std::lock_guard lock(stateMutex_);
            stateChanged_.notify_all();
        }
        pollfd fd{PQsocket(conn.get()), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(kRetryPause.count()));
        bool changed = false;
        if (PQconsumeInput(conn.get()) == 0 || PQstatus(conn.get()) != CONNECTION_OK) {
            MarkUnreachable(address_.Scrub(OneLine(PQerrorMessage(conn.get()))));
            conn.reset();
            generation_.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }
        while (PGnotify* note = PQnotifies(conn.get())) {
            PQfreemem(note);
            changed = true;
        }
        if (changed) {
            generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        if (!reachable_.load()) {
            // A search called it unreachable; this connection says whether it answers again.
            try {
                Exec(conn.get(), address_, "SELECT 1", "listen");
                reachable_ = true;
                LogServiceLine("catalog database reachable");
            } catch (const ECatalogError&) {
                conn.reset();
            }
        }
    }
}

} // namespace qarn
