#include "PgCatalog.h"

#include "PgKeys.h"
#include "PgQuery.h"
#include "PgSchema.h"
#include "ServiceLog.h"
#include "TextConv.h"
#include "TextFold.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace qarn {

namespace {

// Imports of at least this many links that also at least double the catalog build its indexes afresh.
constexpr std::int64_t kRebuildAtLeast = 50000;
// A direct import of at least this many names lists the short ASCII keys that fewer than one in
// kListedShare of its names hold (and at most kListedAlways names are listed whatever the share).
constexpr std::int64_t kListAtLeast = 10000;
constexpr std::int64_t kListedShare = 20;
constexpr std::size_t kListedAlways = 1000;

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

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return text;
}

} // namespace

using namespace pg;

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

} // namespace qarn
