// The in-memory search index on generated catalogs: taking in rows, memory per link, and search latency
// for short keywords (one or two characters, ASCII and Chinese), ordinary ones and popular ones (more
// matches than the ranking window holds), each next to a plain scan of the same names measured in the same
// run (every name folded, checked newest first, then ranked), and searches while the index takes in more
// rows.
//
//   build/bin/qarn-bench-index [LATIN] [CHINESE_MEMORY] [CHINESE]
//       defaults 1000000 200000 1000000: Latin names; Chinese names at which memory is reported, then
//       more Chinese names up to CHINESE for the latencies. The catalogs live in a temporary folder.
//
// The same file builds against an index without MemoryBytes (the figures then come from the heap alone),
// so that it can be run on an older tree for a before/after comparison.
#include "Catalog.h"
#include "SearchIndex.h"
#include "TextConv.h"

#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Counts from `since` on the steady clock, so setting the system clock during a run cannot bend a
// figure.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of this thread: on a busy machine wall time mostly measures the wait for a core.
double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Bytes handed out by malloc: `uordblks` covers blocks inside the arenas, `hblkhd` the big blocks
// that malloc maps on their own. Without the second term large arrays would be missing from the
// total. It covers the whole process, so callers work with the difference of two readings.
std::size_t HeapBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Picks the branch at compile time by whether the index type has the method; the branch not taken
// is not instantiated, so its absence is no compile error. A result of 0 means that there is no
// such figure, and main then leaves that part of the line out.
template <typename I> std::size_t IndexBytes(const I& index) {
    if constexpr (requires { index.MemoryBytes(); }) {
        return index.MemoryBytes();
    } else {
        return 0;
    }
}

// Waits for the index's background work, where it has any.
template <typename I> void Settle(I& index) {
    if constexpr (requires { index.Settle(); }) {
        index.Settle();
    }
}

// Follows the same pattern as IndexBytes. Where the index has no Generation the result stays 0, so
// the search loop in main sees no change, and main prints no line about new rows.
template <typename I> std::uint64_t GenerationOf(const I& index) {
    if constexpr (requires { index.Generation(); }) {
        return index.Generation();
    } else {
        return 0;
    }
}

// Words drawn with Zipf-like weights: a few very common, a long tail of rare ones.
class Zipf {
public:
    // Rank k (from 0) gets the weight 1/(k+1)^s. With s = 1 the first entry is drawn twice as
    // often as the second and ten times as often as the tenth. A larger s makes the head heavier.
    // The weights need not add up to 1, as discrete_distribution normalizes them.
    Zipf(std::size_t n, double s) {
        std::vector<double> w(n);
        for (std::size_t k = 0; k < n; ++k) {
            w[k] = 1.0 / std::pow(static_cast<double>(k + 1), s);
        }
        dist_ = std::discrete_distribution<std::size_t>(w.begin(), w.end());
    }
    // Returns a rank from 0 to n - 1, used as an index into the list the weights were sized for.
    // The order of that list therefore decides which entries are common.
    std::size_t operator()(std::mt19937_64& rng) { return dist_(rng); }

private:
    std::discrete_distribution<std::size_t> dist_;
};

// The order matters: LatinNames draws by rank with Zipf, so the real words at the front become the
// common ones and the made-up words the tail. Moving or sorting entries changes which keywords are
// popular. Made-up words may repeat, as duplicates are not removed.
std::vector<std::string> LatinWords(std::mt19937_64& rng) {
    std::vector<std::string> words = {
        "The",    "Of",       "A",      "And",    "Man",    "Night",  "Love",   "Last",      "Day",
        "Dark",   "King",     "Black",  "World",  "Life",   "House",  "Star",   "Dead",      "Girl",
        "Blood",  "Story",    "Time",   "City",   "War",    "Secret", "Lost",   "Return",    "Rise",
        "Fall",   "Moon",     "Sun",    "Ghost",  "Dragon", "Red",    "Blue",   "Green",     "White",
        "Golden", "Iron",     "Silver", "Wild",   "Little", "Big",    "Great",  "Empire",    "Kingdom",
        "Edge",   "Shadow",   "Fire",   "Ice",    "Water",  "Stone",  "Planet", "Galaxy",    "Ocean",
        "River",  "Mountain", "Island", "Road",   "Street", "Hunter", "Killer", "Doctor",    "Captain",
        "Agent",  "Mission",  "Code",   "Game",   "Heart",  "Soul",   "Dream",  "Legend",    "Hero",
        "Spring", "Summer",   "Winter", "Autumn", "Alice",  "Holmes", "Sintel", "Elephants", "Bunny"};
    // Made-up words of 2 to 4 syllables.
    static constexpr char consonants[] = "bcdfghjklmnprstvwxyz";
    static constexpr char vowels[] = "aeiou";
    // Both bounds are inclusive: 0 to 19 covers the 20 consonants and 0 to 4 the 5 vowels, which
    // keeps the terminating zero of the arrays out of reach. Change the bounds together with the
    // arrays.
    std::uniform_int_distribution<int> c(0, 19);
    std::uniform_int_distribution<int> v(0, 4);
    std::uniform_int_distribution<int> len(2, 4);
    std::uniform_int_distribution<int> close(0, 3);
    for (int i = 0; i < 40000; ++i) {
        std::string w;
        for (int k = len(rng); k > 0; --k) {
            w += consonants[c(rng)];
            w += vowels[v(rng)];
            // One syllable in four on average gets a closing consonant, so a word has between 4
            // letters (two open syllables) and 12 (four closed ones).
            if (close(rng) == 0) {
                w += consonants[c(rng)];
            }
        }
        // Each word starts with a lower-case consonant, so this shift within ASCII is enough to
        // capitalize it: "b" becomes "B".
        w[0] = static_cast<char>(w[0] - 'a' + 'A');
        words.push_back(w);
    }
    return words;
}

// "Some.Movie.Title.2019.1080p.BluRay.x264-GROUP.mkv" and the like, TV episodes among them.
std::vector<std::string> LatinNames(std::size_t count, std::mt19937_64& rng) {
    const auto words = LatinWords(rng);
    Zipf pick(words.size(), 1.0);
    std::vector<std::string> groups;
    {
        std::uniform_int_distribution<int> letter(0, 25);
        std::uniform_int_distribution<int> len(3, 7);
        for (int g = 0; g < 3000; ++g) {
            std::string name;
            for (int k = len(rng); k > 0; --k) {
                name += static_cast<char>('A' + letter(rng));
            }
            groups.push_back(name);
        }
    }
    // Release groups are skewed too, a little more steeply than the words: a few of the 3000 end
    // up in many names.
    Zipf group(groups.size(), 1.1);
    static const char* res[] = {"480p", "720p", "1080p", "2160p"};
    static const char* source[] = {"BluRay", "WEB-DL", "HDTV", "DVDRip", "WEBRip", "BDRip"};
    static const char* codec[] = {"x264", "x265", "HEVC", "XviD", "H264", "AVC"};
    // "mkv" fills three of the six places, so about half the names end in it.
    static const char* ext[] = {"mkv", "mp4", "avi", "mkv", "mkv", "m4v"};
    std::uniform_int_distribution<int> titleWords(1, 4);
    std::uniform_int_distribution<int> year(1950, 2024);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> season(1, 12);
    std::uniform_int_distribution<int> episode(1, 24);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        for (int k = titleWords(rng); k > 0; --k) {
            name += words[pick(rng)];
            name += '.';
        }
        // About 30 names in 100 become episodes such as "S03E07."; the others get a year from 1950
        // to 2024.
        if (percent(rng) < 30) {
            char se[16];
            std::snprintf(se, sizeof se, "S%02dE%02d.", season(rng), episode(rng));
            name += se;
        } else {
            name += std::to_string(year(rng)) + ".";
        }
        name += std::string(res[rng() % 4]) + "." + source[rng() % 6] + "." + codec[rng() % 6] + "-" +
                groups[group(rng)] + "." + ext[rng() % 6];
        names.push_back(std::move(name));
    }
    return names;
}

// The 600 characters of the Chinese names, most frequent first.
constexpr const char* kHanzi =
    "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么"
    "心多"
    "天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将"
    "外但"
    "身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走"
    "电四"
    "第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑"
    "性通"
    "目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至"
    "清物"
    "台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫"
    "连远"
    "资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程"
    "告江"
    "语英基派满式李息写呢识极令黄德收脸钱党倒未持取设始版双历越史商千片容研像找友孩站广改议形委早房音火际则首"
    "单据"
    "导影失拿网香似斯专石若兵弟谁校读志飞观争究包组造落视济喜离虽坏兴切宝剧梦龙凤鹤狐仙魔侠剑楼游传奇";

// Cuts the UTF-8 text into one string per character. NextCodePoint moves `i` past the character it
// reads, so the bytes from `from` up to `i` are that character. The order is kept, since
// ChineseNames uses the position as the frequency rank.
std::vector<std::string> HanziChars() {
    std::vector<std::string> chars;
    const std::string_view all(kHanzi);
    for (std::size_t i = 0; i < all.size();) {
        const std::size_t from = i;
        qarn::NextCodePoint(all, i);
        chars.emplace_back(all.substr(from, i - from));
    }
    return chars;
}

// "红楼梦第01集.1080P.国语中字.mp4" and the like: titles of made-up words of two to four characters.
std::vector<std::string> ChineseNames(std::size_t count, std::mt19937_64& rng) {
    const auto chars = HanziChars();
    // Two skewed draws are stacked: characters into 30000 words here, then words into titles
    // below. Common characters thus turn up in many different words, and common words in many
    // names.
    Zipf pickChar(chars.size(), 0.9);
    std::vector<std::string> words;
    std::uniform_int_distribution<int> len(2, 4);
    for (int i = 0; i < 30000; ++i) {
        std::string w;
        for (int k = len(rng); k > 0; --k) {
            w += chars[pickChar(rng)];
        }
        words.push_back(w);
    }
    Zipf pick(words.size(), 1.0);
    static const char* tags[] = {"国语中字", "中英双字", "高清",     "蓝光",
                                 "无删减",   "完整版",   "未删减版", "导演剪辑版"};
    static const char* res[] = {"720P", "1080P", "4K", "HD1280"};
    static const char* ext[] = {"mkv", "mp4", "rmvb", "avi"};
    std::uniform_int_distribution<int> titleWords(1, 3);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> episode(1, 60);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        // One name in five on average starts with a bracketed word. Further down, two in five get
        // an episode mark such as "第07集".
        if (percent(rng) < 20) {
            name += "[" + words[pick(rng)] + "]";
        }
        for (int k = titleWords(rng); k > 0; --k) {
            name += words[pick(rng)];
        }
        if (percent(rng) < 40) {
            char ep[32];
            std::snprintf(ep, sizeof ep, "第%02d集", episode(rng));
            name += ep;
        }
        name += std::string(".") + res[rng() % 4] + "." + tags[rng() % 8] + "." + ext[rng() % 4];
        names.push_back(std::move(name));
    }
    return names;
}

// A catalog file holding `names` (ids from `firstId`), in the catalog's own schema.
void Insert(sqlite3* db, const std::vector<std::string>& names, std::size_t from, std::size_t to,
            std::int64_t firstId, std::mt19937_64& rng) {
    // One transaction around all the rows: otherwise SQLite would commit after each INSERT, which
    // is far slower for a million rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO files(id, name, size, hash) VALUES(?, ?, ?, ?)", -1, &stmt, nullptr);
    for (std::size_t i = from; i < to; ++i) {
        char hash[33];
        // 32 hex digits: 16 random ones, then 16 from the row's position in `names`. The second
        // half keeps the hashes of one catalog distinct even if the random halves were to collide.
        // The 33rd byte is for the terminating zero.
        std::snprintf(hash, sizeof hash, "%016llX%016llX", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(i));
        // `i` counts from the start of `names`, not from `from`, so calls for successive ranges
        // with the same `firstId` continue the ids without a gap. With `firstId` 1, names[0] gets
        // id 1 and names[200000] gets id 200001.
        sqlite3_bind_int64(stmt, 1, firstId + static_cast<std::int64_t>(i));
        // SQLITE_STATIC lets SQLite read the string in place, which holds as `names` does not
        // change before the step. The hash below is bound as SQLITE_TRANSIENT, so SQLite takes its
        // own copy of the local buffer.
        sqlite3_bind_text(stmt, 2, names[i].data(), static_cast<int>(names[i].size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(1000000 + rng() % 4000000000ULL));
        sqlite3_bind_text(stmt, 4, hash, 32, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Whether `term` (folded) stands in `name` (folded) where it does not go on a run of ASCII letters or of
// ASCII digits: where a word begins.
bool BeginsAWord(const std::string& name, const std::string& term) {
    // Letters are 1, digits 2, anything else 0, including the bytes of Chinese characters and
    // upper-case letters, hence the need for folded input. A term that starts with kind 0 thus
    // begins a word wherever it is found.
    const auto kind = [](char c) { return c >= 'a' && c <= 'z' ? 1 : c >= '0' && c <= '9' ? 2 : 0; };
    // Tries each occurrence, as a later one may begin a word where the first does not. In
    // "night.ight" the term "ight" is first found at 1, after the letter "n", and fails; at 6 it
    // follows a dot and passes. In "x264" the term "264" passes, since a digit follows a letter.
    // Going on from `at + 1` also finds overlapping occurrences.
    for (std::size_t at = name.find(term); at != std::string::npos; at = name.find(term, at + 1)) {
        if (at == 0 || kind(name[at]) == 0 || kind(name[at - 1]) != kind(name[at])) {
            return true;
        }
    }
    return false;
}

// The yardstick: every name folded and checked newest first; of the names in which every keyword begins a
// word, and of the others, the newest up to the ranking window; the first kind first, then the shortest.
// It stops once the window of the first kind is full.
class PlainScan {
public:
    // The order of the calls stands for age: the name added last counts as the newest. The
    // position is also what breaks ties in Find.
    void Add(const std::string& name) { folded_.push_back(qarn::FoldCase(name)); }
    std::size_t Find(const std::vector<std::string>& terms, int limit) const {
        std::vector<std::string> folded;
        for (const auto& t : terms) {
            folded.push_back(qarn::FoldCase(t));
        }
        struct Match {
            bool words;
            std::size_t chars;
            std::size_t at;
        };
        std::vector<Match> matches;
        // At least the index's ranking window, and more if the caller asks for more results than
        // that, so that `limit` can be filled.
        const std::size_t window =
            std::max<std::size_t>(static_cast<std::size_t>(limit), qarn::SearchIndex::kRankWindow);
        // Matches seen so far, by kind: [1] those in which every term begins a word, [0] the
        // others.
        std::size_t taken[2] = {0, 0};
        // `i-- > 0` tests before it decrements, so the loop runs from the last name down to 0
        // without wrapping the unsigned counter. Only a full window of word matches ends it early;
        // a full window of the others does not, because an older word match still ranks above
        // them.
        for (std::size_t i = folded_.size(); i-- > 0 && taken[1] < window;) {
            bool all = true;
            for (const auto& t : folded) {
                all = all && folded_[i].find(t) != std::string::npos;
            }
            if (!all) {
                continue;
            }
            bool words = true;
            for (const auto& t : folded) {
                words = words && BeginsAWord(folded_[i], t);
            }
            // The counter goes up even when the window is full and the match is dropped. `matches`
            // therefore holds at most two windows of entries.
            if (taken[words ? 1 : 0]++ < window) {
                matches.push_back({words, qarn::CountCodePoints(folded_[i]), i});
            }
        }
        const std::size_t keep = std::min(matches.size(), static_cast<std::size_t>(limit));
        // Puts only the first `keep` entries in order, which is cheaper than sorting them all.
        // Word matches come first, then names with fewer characters, then the newer one. `at`
        // differs between any two entries, so the order leaves no ties.
        std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(keep), matches.end(),
                          [](const Match& a, const Match& b) {
                              if (a.words != b.words) {
                                  return a.words;
                              }
                              return a.chars != b.chars ? a.chars < b.chars : a.at > b.at;
                          });
        return keep;
    }
    // How many names hold every term.
    std::size_t Count(const std::vector<std::string>& terms) const {
        // Unlike Find, this does not fold the terms, so they must be passed in folded form. It
        // goes through all the names without a window, since the full number is what Popular
        // compares.
        std::size_t n = 0;
        for (const auto& name : folded_) {
            bool all = true;
            for (const auto& t : terms) {
                all = all && name.find(t) != std::string::npos;
            }
            n += all ? 1 : 0;
        }
        return n;
    }

private:
    std::vector<std::string> folded_;
};

// All values are in milliseconds.
struct Latency {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    double cpu50 = 0; // the same for CPU time
    double cpu99 = 0;
};

// Takes the samples by value because it sorts them, and needs at least one. Of 900 samples, 300
// queries in three rounds, p50 is the sorted entry 450 and p99 the entry 891. The CPU fields stay
// 0; Measure fills them from a second call.
Latency Percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

// Cuts at spaces and drops empty pieces, so leading, trailing or doubled spaces give no empty
// term: "the  man" yields "the" and "man". An empty query yields no terms.
std::vector<std::string> Split(const std::string& query) {
    std::vector<std::string> terms;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find(' ', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        if (end > start) {
            terms.push_back(query.substr(start, end - start));
        }
        start = end + 1;
    }
    return terms;
}

// Latency of each query, three rounds, in ms: wall time and CPU time.
template <typename F> Latency Measure(const std::vector<std::string>& queries, F&& search) {
    std::vector<double> ms;
    std::vector<double> cpu;
    for (int round = 0; round < 3; ++round) {
        for (const auto& q : queries) {
            const auto terms = Split(q);
            // Splitting the query is done by now, so just the search is timed. The CPU clock
            // belongs to the calling thread: work that a search handed to another thread would
            // show in the wall time but not here.
            const double cpuStart = ThreadCpuSeconds();
            const auto start = Clock::now();
            search(terms);
            ms.push_back(Seconds(start) * 1000);
            cpu.push_back((ThreadCpuSeconds() - cpuStart) * 1000);
        }
    }
    // Wall and CPU samples are sorted apart from each other, so `p99` and `cpu99` may come from
    // different queries.
    Latency l = Percentiles(std::move(ms));
    const Latency c = Percentiles(std::move(cpu));
    l.cpu50 = c.p50;
    l.cpu99 = c.p99;
    return l;
}

// The closing ratio divides the scan's CPU p99 by that of the index: 20 ms against 0.5 ms prints
// as 40.0x, and a value below 1 means that the scan was cheaper.
void Report(const char* what, std::size_t n, const Latency& index, const Latency& scan) {
    std::printf(
        "  %-28s %3zu queries: index p50 %6.2f p99 %6.2f ms (CPU %6.2f / %6.2f) | plain scan p50 %6.2f "
        "p99 %6.2f ms (CPU %6.2f / %6.2f) | CPU p99 scan/index %.1fx\n",
        what, n, index.p50, index.p99, index.cpu50, index.cpu99, scan.p50, scan.p99, scan.cpu50, scan.cpu99,
        scan.cpu99 / index.cpu99);
}

// Counts all threads of the process, unlike ThreadCpuSeconds, so merges that the index runs in the
// background are part of the cost of taking in rows.
double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside that range and
// pass through unchanged.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Ordinary keywords: one or two words of the title of a random name (Latin: lower case, 3+ letters);
// with `two`, always two different words of it.
std::vector<std::string> WordQueries(const std::vector<std::string>& names, std::size_t count,
                                     std::mt19937_64& rng, bool chinese, bool two = false) {
    std::vector<std::string> queries;
    std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
    while (queries.size() < count) {
        const std::string& name = names[pick(rng)];
        std::vector<std::string> parts;
        std::string part;
        // The added dot closes the last part, which would otherwise be lost.
        // "The.Dark.2019.1080p.WEB-DL.x264-ABC.mkv" gives the, dark, 2019, 1080p, web, x264, abc
        // and mkv: the tags count as words too, and "DL" is too short.
        for (const char c : name + ".") {
            if (c == '.' || c == '-' || c == '[' || c == ']') {
                // The size is in bytes: three letters in Latin names, but a single character in
                // Chinese ones.
                if (part.size() >= 3) {
                    parts.push_back(chinese ? part : Lower(part));
                }
                part.clear();
            } else {
                part += c;
            }
        }
        // The draws below take a remainder by `parts.size() - 1`, which would be a division by
        // zero with a single part.
        if (parts.size() < 2) {
            continue;
        }
        // Leaves out the last part, which is the file extension in the generated names, so that a
        // query of one word is not just "mkv". The optional second word further down may still be
        // the extension, or the same word again.
        std::string q = parts[rng() % (parts.size() - 1)];
        if (two) {
            const std::size_t a = rng() % parts.size();
            // Adds an offset from 1 to size - 1 and wraps around, so `b` cannot land on `a`. With
            // 8 parts, a = 6 and an offset of 3 give b = 9 % 8 = 1.
            const std::size_t b = (a + 1 + rng() % (parts.size() - 1)) % parts.size();
            queries.push_back(parts[a] + " " + parts[b]);
            continue;
        }
        if (rng() % 3 == 0) {
            q += " " + parts[rng() % parts.size()];
        }
        queries.push_back(q);
    }
    return queries;
}

// Chinese characters one or two at a time: every character of the set alone, pairs cut from names and
// pairs drawn at random (mostly rare).
std::vector<std::string> ChineseShort(const std::vector<std::string>& names, std::mt19937_64& rng,
                                      bool pairs) {
    const auto chars = HanziChars();
    std::vector<std::string> queries;
    if (!pairs) {
        // Steps through every third character, ranks 0, 3, 6 and so on, so the set runs evenly
        // from the most frequent characters to the rare ones.
        for (std::size_t k = 0; k < chars.size(); k += 3) {
            queries.push_back(chars[k]);
        }
        return queries;
    }
    std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
    while (queries.size() < 100) {
        const std::string& name = names[pick(rng)];
        std::vector<std::string> cs;
        for (std::size_t i = 0; i < name.size();) {
            const std::size_t from = i;
            // U+4E00 is where the main block of Chinese characters starts. Anything below it
            // leaves an empty entry instead of being skipped, so that characters on either side of
            // a bracket, dot or digit are not joined into a pair that the name does not contain.
            // From "[红楼]" only "红楼" can come out.
            if (qarn::NextCodePoint(name, i) >= 0x4E00) {
                cs.push_back(name.substr(from, i - from));
            } else {
                cs.push_back({});
            }
        }
        // `at + 1` must exist as well, hence the draw from one less than the size. The generated
        // names end in an extension, so they have more than two characters. A draw that hits an
        // empty entry is retried with a new name.
        const std::size_t at = rng() % (cs.size() - 1);
        if (!cs[at].empty() && !cs[at + 1].empty()) {
            queries.push_back(cs[at] + cs[at + 1]);
        }
    }
    for (int k = 0; k < 100; ++k) {
        queries.push_back(chars[rng() % chars.size()] + chars[rng() % chars.size()]);
    }
    return queries;
}

std::vector<std::string> AsciiShort(const std::vector<std::string>& names, std::mt19937_64& rng, bool pairs) {
    static const std::string alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> queries;
    if (!pairs) {
        for (const char c : alnum) {
            queries.emplace_back(1, c);
        }
        return queries;
    }
    std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
    while (queries.size() < 100) {
        const std::string name = Lower(names[pick(rng)]);
        // Any two neighbouring bytes will do, so a pair may hold a dot or a hyphen, such as ".m".
        // The generated Latin names contain no spaces, so Split keeps the pair as one term.
        const std::size_t at = rng() % (name.size() - 1);
        queries.push_back(name.substr(at, 2));
    }
    for (int k = 0; k < 100; ++k) {
        // The braces make a string of these two characters. Random pairs are added to those cut
        // from names, so that combinations few names contain are measured as well.
        queries.push_back({alnum[rng() % alnum.size()], alnum[rng() % alnum.size()]});
    }
    return queries;
}

// Of `candidates`, those that more names match than the ranking window holds.
std::vector<std::string> Popular(const PlainScan& scan, const std::vector<std::string>& candidates) {
    // Decides by the plain scan's count, not by the index under test. The candidates have to be in
    // lower case already, since Count does not fold them.
    std::vector<std::string> popular;
    for (const auto& q : candidates) {
        if (scan.Count(Split(q)) > qarn::SearchIndex::kRankWindow) {
            popular.push_back(q);
        }
    }
    return popular;
}

// Popular keywords that mostly begin words (the common words of the titles, the names' tags), and popular
// pieces of words that mostly stand inside them, where the names in which they begin a word are few and
// lie anywhere in the catalog.
const std::vector<std::string> kPopularWords = {
    "the",     "of",   "and",   "man",    "night", "love",     "last", "day",   "dark", "king",
    "star",    "moon", "1080p", "bluray", "x264",  "mkv",      "s01",  "web",   "hdtv", "720p 2019",
    "the man", "的",   "一",    "是",     "高清",  "国语中字", "蓝光", "第01集"};
const std::vector<std::string> kPopularPieces = {
    "ing", "ar", "an", "er", "ove", "ight", "ead", "ory", "ost", "ise",       "ter",    "ain",      "ee",
    "ol",  "ub", "ld", "rk", "nd",  "at",   "ll",  "ra",  "om",  "ing 1080p", "ar mkv", "ight 2019"};

struct Corpus {
    const char* what;
    std::vector<std::string> names;
};

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes each finished line appear at once, also when the output goes to a file
    // or a pipe during a long run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t latinCount = argc > 1 ? std::stoul(argv[1]) : 1000000;
    const std::size_t chineseMemory = argc > 2 ? std::stoul(argv[2]) : 200000;
    // Never below `chineseMemory`, so the first batch of Chinese names fits into the total.
    const std::size_t chineseCount = std::max(chineseMemory, argc > 3 ? std::stoul(argv[3]) : 1000000);
    // The process id keeps the catalogs of runs at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("qarn-bench-index-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The fixed seed repeats the same sequence in each run. Both catalogs and all the queries draw
    // from this one generator in turn, so an added draw, or another Latin count, also changes the
    // Chinese names that follow.
    std::mt19937_64 rng(20270117);
    const int limit = 1000;

    for (const bool chinese : {false, true}) {
        const std::size_t count = chinese ? chineseCount : latinCount;
        const std::size_t extra = count / 5; // taken in later, while searches run
        std::printf("%s names: generating %zu + %zu...\n", chinese ? "Chinese" : "Latin", count, extra);
        const auto names = chinese ? ChineseNames(count + extra, rng) : LatinNames(count + extra, rng);
        std::printf("  e.g. %s | %s | %s\n", names[0].c_str(), names[1].c_str(), names[2].c_str());
        const fs::path file = dir / (chinese ? "chinese.db" : "latin.db");
        { qarn::Catalog schema(file); }
        // The Catalog in the block above has to come first: Insert needs the `files` table, and
        // nothing in this function creates it directly. The block ends that object before this
        // second connection is opened.
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // For Chinese names the index is first filled and measured at the smaller count, then
        // grown to `count`. For Latin names both are equal and the second step is skipped.
        const std::size_t first = chinese ? chineseMemory : count;
        Insert(db, names, 0, first, 1, rng);
        std::size_t nameBytes = 0;
        for (std::size_t i = 0; i < first; ++i) {
            nameBytes += names[i].size();
        }

        // Taking in: every row of the catalog into an empty index, on this thread.
        ::malloc_trim(0);
        // Read after the names were generated, so they do not count towards the index. The
        // difference taken below does include any other heap growth during the intake.
        const std::size_t heapBefore = HeapBytes();
        auto index = std::make_unique<qarn::SearchIndex>();
        auto start = Clock::now();
        double cpuStart = ProcessCpuSeconds();
        qarn::CatchUpIndex(*index, db);
        const double takeIn = Seconds(start);
        // Wall time is read on both sides of this wait: `takeIn` is when CatchUpIndex returned,
        // `settled` when the background work was done too. The CPU time and the memory are read
        // after it and cover both.
        Settle(*index);
        const double settled = Seconds(start);
        const double takeInCpu = ProcessCpuSeconds() - cpuStart;
        ::malloc_trim(0);
        const std::size_t heap = HeapBytes() - heapBefore;
        const std::size_t own = IndexBytes(*index);
        std::printf(
            "  take in %zu rows (CatchUp from the catalog file): %.2f s, background merges done at %.2f s; "
            "CPU %.2f s (%.0f rows per CPU second)\n",
            first, takeIn, settled, takeInCpu, static_cast<double>(first) / takeInCpu);
        std::printf("  memory at %zu names (mean name %.1f bytes): heap %.1f MiB = %.0f B/link", first,
                    static_cast<double>(nameBytes) / static_cast<double>(first),
                    static_cast<double>(heap) / 1048576.0,
                    static_cast<double>(heap) / static_cast<double>(first));
        if (own > 0) {
            std::printf("; MemoryBytes %.1f MiB = %.0f B/link", static_cast<double>(own) / 1048576.0,
                        static_cast<double>(own) / static_cast<double>(first));
        }
        std::printf("\n");
        if (first < count) {
            Insert(db, names, first, count, 1, rng);
            start = Clock::now();
            cpuStart = ProcessCpuSeconds();
            qarn::CatchUpIndex(*index, db);
            Settle(*index);
            // Divides by all `count` names, not by the rows just added, as `heapBefore` dates from
            // before the index existed. It has to be read before the PlainScan below is built,
            // whose copy of the names would otherwise count as index memory.
            std::printf("  take in %zu more rows: %.2f s, CPU %.2f s; memory %.0f B/link (heap)\n",
                        count - first, Seconds(start), ProcessCpuSeconds() - cpuStart,
                        static_cast<double>(HeapBytes() - heapBefore) / static_cast<double>(count));
        }

        // Gets the names in the order of their ids, so newest first means highest id first. The
        // names from `count` on are left out, as the index does not have them yet either.
        PlainScan scan;
        for (std::size_t i = 0; i < count; ++i) {
            scan.Add(names[i]);
        }
        const auto byIndex = [&](const std::vector<std::string>& terms) { index->Find(terms, limit); };
        const auto byScan = [&](const std::vector<std::string>& terms) { scan.Find(terms, limit); };
        // The ordinary keywords have to stay the last set: `sets.back()` serves below both for the
        // warm-up and for the searches during the intake.
        std::vector<std::pair<const char*, std::vector<std::string>>> sets;
        // Over kRankWindow matches each: measured apart from the others.
        sets.emplace_back("popular words", Popular(scan, kPopularWords));
        sets.emplace_back("popular pieces inside words", Popular(scan, kPopularPieces));
        if (chinese) {
            sets.emplace_back("Chinese single characters", ChineseShort(names, rng, false));
            sets.emplace_back("Chinese pairs", ChineseShort(names, rng, true));
            sets.emplace_back("two Chinese keywords", WordQueries(names, 300, rng, true, true));
            sets.emplace_back("ordinary Chinese keywords", WordQueries(names, 300, rng, true));
        } else {
            sets.emplace_back("ASCII single characters", AsciiShort(names, rng, false));
            sets.emplace_back("ASCII pairs", AsciiShort(names, rng, true));
            sets.emplace_back("two keywords", WordQueries(names, 300, rng, false, true));
            sets.emplace_back("ordinary keywords", WordQueries(names, 300, rng, false));
        }
        std::printf("  search at %zu names, limit %d, three rounds of each set:\n", count, limit);
        Measure(sets.back().second, byIndex); // warm up
        for (const auto& [what, queries] : sets) {
            if (queries.empty()) {
                std::printf("  %-28s none in this catalog\n", what);
                continue;
            }
            const Latency i = Measure(queries, byIndex);
            const Latency s = Measure(queries, byScan);
            Report(what, queries.size(), i, s);
        }

        // Searches while the index takes in another fifth of the catalog on another thread.
        const auto& ordinary = sets.back().second;
        // The baseline for the busy figures: the same queries on the same index, right before new
        // rows arrive.
        const Latency idle = Measure(ordinary, byIndex);
        // The rows are committed to the file before the thread starts, so the searches compete
        // with the index's intake and not with this writing. Until the join, the intake thread
        // alone uses `db`.
        Insert(db, names, count, count + extra, 1, rng);
        std::atomic<bool> done{false};
        // A plain double is enough: the thread writes it before it ends, and it is read only after
        // the join.
        double intakeSeconds = 0;
        std::thread intake([&] {
            const auto t = Clock::now();
            qarn::CatchUpIndex(*index, db);
            intakeSeconds = Seconds(t);
            done = true;
        });
        std::vector<double> during;
        // How long the searches saw no new rows while rows came in (the index publishes them in steps).
        std::uint64_t generation = GenerationOf(*index);
        auto changed = Clock::now();
        double longestStill = 0;
        while (!done.load()) {
            // `done` is checked before each query too, so the searches stop within one query of
            // the end of the intake instead of finishing the whole set on an idle index.
            for (std::size_t k = 0; k < ordinary.size() && !done.load(); ++k) {
                const auto terms = Split(ordinary[k]);
                const auto t = Clock::now();
                index->Find(terms, limit);
                during.push_back(Seconds(t) * 1000);
                // Looked at once after each search, so a still period is measured to within about
                // one search. The stretch after the last change is not counted, because
                // `longestStill` grows only when a new generation is seen.
                if (const std::uint64_t g = GenerationOf(*index); g != generation) {
                    longestStill = std::max(longestStill, Seconds(changed));
                    changed = Clock::now();
                    generation = g;
                }
            }
        }
        // Joining comes first: `intakeSeconds` is read and `db` closed further down, and the
        // thread uses both.
        intake.join();
        Settle(*index);
        if (generation != 0) {
            std::printf("  while rows came in, the longest the searches saw no new rows: %.0f ms\n",
                        longestStill * 1000);
        }
        // Passes a copy, as the number of searches is still printed from `during` below.
        const Latency busy = Percentiles(during);
        std::printf(
            "  ordinary keywords while %zu rows come in (%.2f s): %zu searches, p50 %.3f ms  p99 %.3f ms  "
            "max %.1f ms | idle p50 %.3f ms  p99 %.3f ms  max %.1f ms | p99 busy/idle %.2fx\n",
            extra, intakeSeconds, during.size(), busy.p50, busy.p99, busy.max, idle.p50, idle.p99, idle.max,
            busy.p99 / idle.p99);
        index.reset();
        sqlite3_close(db);
    }
    std::error_code ec;
    // With the error code passed in, a failed removal does not throw, so it cannot turn a finished
    // run into an abort.
    fs::remove_all(dir, ec);
    return 0;
}
