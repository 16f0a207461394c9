#include "PgCatalogStore.h"

#include "LikePattern.h"
#include "PgKeys.h"
#include "PgQuery.h"
#include "PgSchema.h"
#include "SearchIndex.h"
#include "ServiceLog.h"
#include "TextFold.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qarn {

namespace {

// Searches rank the newest matches of this many (as the in-memory index does).
constexpr int kRankWindow = static_cast<int>(SearchIndex::kRankWindow);
// How long a service waits for a connection before it calls the database unreachable (libpq's least).
constexpr int kConnectTimeoutSeconds = 2;
// Pauses of the listening connection between attempts while the database is away.
constexpr std::chrono::milliseconds kRetryPause{250};

} // namespace

using namespace pg;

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
        const PgResult top = Run(
            "SELECT (SELECT text FROM query_votes l WHERE l.folded = g.folded AND l.day >= $1"
            "        ORDER BY l.day DESC, l.text COLLATE \"C\" LIMIT 1)"
            " FROM (SELECT folded, count(*) AS n, max(day) AS last FROM query_votes"
            "       WHERE day >= $1 AND char_length(text) <= $3 GROUP BY folded) g"
            " ORDER BY n DESC, last DESC, folded COLLATE \"C\" LIMIT $2",
            {std::to_string(since), std::to_string(config_.hotwordCount), std::to_string(kMaxHotwordChars)},
            "hot words", kCountTimeoutMs);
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
