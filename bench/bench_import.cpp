// Importing links and folding names for search, each next to a baseline measured in the same run.
//
//   build/bin/qarn-bench-import [LINKS] [ROUNDS]     (defaults 1000000 and 3; files in a temporary folder)
//   build/bin/qarn-bench-import fold|fold-latin|fold-chinese [NAMES] [ROUNDS]   folding only
//   build/bin/qarn-bench-import scan-lines|scan-one [LINKS]                     one scan, for callgrind
//
// Import: the same links written one per line and all on one line, each imported into a new catalog;
// the ratio is the one-per-line time over the one-line time (1.0: a long line costs nothing extra; the
// target is at least 0.8). The scanner alone (no catalog) is timed the same way.
// Folding: FoldForSearch per name on Latin and on Chinese names, next to lowering the ASCII letters of the
// same names (the cost of a fold that only knew ASCII).
#include "Catalog.h"
#include "CatalogImport.h"
#include "Ed2kLink.h"
#include "Importer.h"
#include "TextConv.h"
#include "TextFold.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Sorts its own copy. An odd count gives the middle value, an even one the mean of the two middle
// values: 2, 3, 7 gives 3, and 2, 4 gives 3. It needs at least one value, so the number of rounds
// must be 1 or more.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Traditional and Simplified characters, so that the Chinese names exercise the script table.
constexpr const char* kHanzi =
    "紅樓夢西遊記水滸傳三國演義電影音樂動畫紀錄片高清藍光國語中字天地人山水火風雲日月"
    "星海江河湖春夏秋冬東南西北大小上下新舊老少愛恨情仇生死王后將軍戰爭和平城市村莊"
    "红楼梦西游记水浒传三国演义电影音乐动画纪录片高清蓝光国语中字风云东南旧爱将军战争";

// Splits kHanzi into one string per character. The fixed step of 3 works because each character
// there takes three bytes in UTF-8; one of another length would shift the cuts after it. Repeated
// characters stay in the list and are drawn more often.
std::vector<std::string> Hanzi() {
    std::vector<std::string> chars;
    const std::string all = kHanzi;
    for (std::size_t i = 0; i < all.size(); i += 3) {
        chars.push_back(all.substr(i, 3));
    }
    return chars;
}

// Names like those of real catalogs: Latin words with dots, or Chinese words with a few Latin tags.
std::vector<std::string> MakeNames(std::size_t count, bool chinese, std::mt19937_64& rng) {
    static const char* latin[] = {"Big",   "Buck",     "Bunny",  "Sintel",     "Tears",    "Steel",
                                  "Dream", "Cosmos",   "Spring", "Agent",      "Debian",   "Live",
                                  "Pride", "Symphony", "Ocean",  "Remastered", "Extended", "Edition"};
    static const char* tags[] = {"480p", "720P", "1080p", "2160p", "BluRay", "x264", "DVDRip"};
    static const char* ext[] = {"mkv", "mp4", "avi", "iso", "flac", "epub"};
    const std::vector<std::string> hanzi = Hanzi();
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        if (chinese) {
            // 4 to 11 characters without separators, then a tag and an extension. Chinese names
            // carry no year.
            for (int k = 4 + static_cast<int>(rng() % 8); k > 0; --k) {
                name += hanzi[rng() % hanzi.size()];
            }
            name += ".";
            name += tags[rng() % std::size(tags)];
        } else {
            // 2 to 5 words, each followed by a dot, then a year from 1990 to 2024:
            // "Big.Buck.1999.720P.mkv". Words may repeat within a name. The number and order of
            // draws from rng decide all later names, so an added draw changes the data for a given
            // seed.
            for (int k = 2 + static_cast<int>(rng() % 4); k > 0; --k) {
                name += latin[rng() % std::size(latin)];
                name += '.';
            }
            name += std::to_string(1990 + rng() % 35) + "." + tags[rng() % std::size(tags)];
        }
        name += ".";
        name += ext[rng() % std::size(ext)];
        names.push_back(std::move(name));
    }
    return names;
}

// 32 hex digits, with a buffer of 33 for the NUL. The low half is n itself, so different numbers
// give different hashes; the product only fills the high half. For n = 1 the text is
// 000000009E3779B1 followed by 0000000000000001.
std::string HashOf(std::uint64_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(n * 2654435761ULL),
                  static_cast<unsigned long long>(n));
    return text;
}

// Binary mode keeps each '\n' a single byte. The temporary stream is closed at the end of the
// statement, so the file is written out before an import opens it.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Times one import into an empty catalog. Creating the catalog comes before the clock starts and
// closing it after the clock is read, so neither is counted.
double ImportSeconds(const fs::path& dir, const fs::path& file, std::size_t expected) {
    const fs::path db = dir / "bench.db";
    // SQLite's side files have to go with the database, or the new one could meet the log of the
    // previous round. Removing a file that isn't there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(db.string() + suffix);
    }
    qarn::Catalog catalog(db);
    const auto start = Clock::now();
    const qarn::ImportStats stats = qarn::ImportLinkFiles(catalog, {file}, nullptr);
    const double seconds = Seconds(start);
    // An import that lost or merged links would look fast, so a wrong count ends the program
    // instead of giving a figure.
    if (stats.added != expected) {
        std::fprintf(stderr, "import added %zu links, expected %zu\n", stats.added, expected);
        std::exit(1);
    }
    return seconds;
}

// Feeds the text in pieces of the importer's chunk size. A piece may end inside a link, so the
// scanner has to carry the beginning over to the next one; the count check at the end would show a
// link lost that way.
double ScanSeconds(const std::string& text, std::size_t expected) {
    const auto start = Clock::now();
    qarn::Ed2kScanner scanner;
    std::vector<qarn::Ed2kLink> links;
    std::size_t found = 0;
    for (std::size_t i = 0; i < text.size(); i += qarn::kImportChunkBytes) {
        scanner.Feed(std::string_view(text).substr(i, qarn::kImportChunkBytes), links);
        found += links.size();
        // Links are counted and dropped after each piece, so the vector's storage is reused and
        // memory doesn't grow with the text.
        links.clear();
    }
    // Tells the scanner that no more text follows. Links it hands out only now still belong to the
    // count and to the measured time.
    scanner.Finish(links);
    found += links.size();
    const double seconds = Seconds(start);
    if (found != expected) {
        std::fprintf(stderr, "scan found %zu links, expected %zu\n", found, expected);
        std::exit(1);
    }
    return seconds;
}

// The same links one per line and all on one line (separated by spaces).
struct Texts {
    // Both texts hold the same links in the same order; only the separators differ, and oneLine
    // has one closing newline more.
    std::string perLine;
    std::string oneLine;
};

// Seeds its own generator, so a given count produces the same texts in each run and the figures of
// two runs can be compared.
Texts MakeTexts(std::size_t count) {
    std::mt19937_64 rng(17);
    const std::vector<std::string> latin = MakeNames(count - count / 4, false, rng);
    const std::vector<std::string> chinese = MakeNames(count / 4, true, rng);
    std::string perLine;
    std::string oneLine;
    // An estimate of the bytes per link that saves reallocations; longer links still fit, as the
    // strings grow.
    perLine.reserve(count * 110);
    oneLine.reserve(count * 110);
    for (std::size_t i = 0; i < count; ++i) {
        // Three Latin names, then a Chinese one. Links 0 to 7 take Latin 0, 1, 2, Chinese 0, Latin
        // 3, 4, 5, Chinese 1, which uses up both lists exactly.
        const std::string& name = i % 4 == 3 ? chinese[i / 4] : latin[i - i / 4];
        // Every other link carries an AICH hash.
        const std::string link = qarn::FormatEd2kLink(
            {name, 1000 + i, HashOf(i + 1), i % 2 == 0 ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" : ""});
        perLine += link;
        perLine += '\n';
        oneLine += link;
        oneLine += ' ';
    }
    oneLine += '\n';
    return {std::move(perLine), std::move(oneLine)};
}

// Writes both layouts to files for the importer, while the scanner reads the same texts from
// memory. The difference between the two figures is mostly file reading and catalog work.
void BenchImport(std::size_t count, int rounds) {
    const Texts texts = MakeTexts(count);
    const std::string& perLine = texts.perLine;
    const std::string& oneLine = texts.oneLine;
    // The process id keeps benchmarks running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qarn-bench-import-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    WriteFile(dir / "per-line.txt", perLine);
    WriteFile(dir / "one-line.txt", oneLine);
    std::printf("import: %zu links; one per line %.1f MB, all on one line %.1f MB; %d rounds\n", count,
                static_cast<double>(perLine.size()) / 1e6, static_cast<double>(oneLine.size()) / 1e6, rounds);

    std::vector<double> scanLines;
    std::vector<double> scanOne;
    std::vector<double> importLines;
    std::vector<double> importOne;
    // Each round measures all four cases, so a slow phase of the machine falls on both layouts and
    // not on one alone.
    for (int r = 0; r < rounds; ++r) {
        scanLines.push_back(ScanSeconds(perLine, count));
        scanOne.push_back(ScanSeconds(oneLine, count));
        importLines.push_back(ImportSeconds(dir, dir / "per-line.txt", count));
        importOne.push_back(ImportSeconds(dir, dir / "one-line.txt", count));
        std::printf("  round %d: scan %.3f s / %.3f s, import %.2f s / %.2f s (one per line / one line)\n",
                    r + 1, scanLines.back(), scanOne.back(), importLines.back(), importOne.back());
    }
    fs::remove_all(dir);
    const double sl = Median(scanLines);
    const double so = Median(scanOne);
    const double il = Median(importLines);
    const double io = Median(importOne);
    std::printf("scanner alone, median: one per line %.3f s (%.0f MB/s), one line %.3f s (%.0f MB/s)\n", sl,
                static_cast<double>(perLine.size()) / 1e6 / sl, so,
                static_cast<double>(oneLine.size()) / 1e6 / so);
    std::printf("scanner: one per line / one line time ratio %.2fx (per link: %.0f / %.0f ns)\n", sl / so,
                sl / static_cast<double>(count) * 1e9, so / static_cast<double>(count) * 1e9);
    std::printf("import, median: one per line %.2f s (%.0f links/s), one line %.2f s (%.0f links/s)\n", il,
                static_cast<double>(count) / il, io, static_cast<double>(count) / io);
    // Both imports handle the same number of links, so the time ratio is also the ratio of their
    // speeds: 8 s per line and 10 s on one line give 0.80x, just on the target.
    std::printf("import of the same links one per line and all on one line, ratio %.2fx (target >= 0.8x)\n",
                il / io);
}

void BenchFold(std::size_t count, int rounds, bool latin, bool chinese) {
    std::mt19937_64 rng(71);
    // Done before the clocks start, so that the first round isn't charged with loading the folding
    // data.
    qarn::LoadSearchFolding();
    struct Set {
        const char* what;
        std::vector<std::string> names;
    };
    std::vector<Set> sets;
    if (latin) {
        sets.push_back({"Latin names", MakeNames(count, false, rng)});
    }
    if (chinese) {
        sets.push_back({"Chinese names", MakeNames(count / 4, true, rng)});
    }
    // Only runs that ask for both scripts add this third set, so fold-latin and fold-chinese each
    // measure a single set.
    if (latin && chinese) {
        // Latin names whose first word is in full-width letters: the normalizer's way.
        std::vector<std::string> wide = MakeNames(count / 4, false, rng);
        for (auto& name : wide) {
            std::string out;
            std::size_t i = 0;
            for (; i < name.size() && name[i] != '.'; ++i) {
                // Full-width forms lie at a fixed distance from ASCII: 'B' is 0x42, so it becomes
                // U+FF22. The loop stops at the first dot, and the rest of the name stays ASCII.
                qarn::AppendUtf8(0xFF00 + static_cast<char32_t>(name[i] - 0x20), out);
            }
            name = out + name.substr(i);
        }
        sets.push_back({"full-width Latin names", std::move(wide)});
    }
    for (const auto& set : sets) {
        std::size_t bytes = 0;
        for (const auto& name : set.names) {
            bytes += name.size();
        }
        std::vector<double> fold;
        std::vector<double> lower;
        // Collects the lengths of all results and is printed as its last digit, so the compiler
        // can't drop the folding as unused.
        std::size_t sink = 0;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            for (const auto& name : set.names) {
                sink += qarn::FoldForSearch(name).size();
            }
            fold.push_back(Seconds(start));
            start = Clock::now();
            for (const auto& name : set.names) {
                // The baseline builds a new string per name, so its time includes an allocation
                // where the name needs one, not just the loop over the letters.
                std::string out;
                out.reserve(name.size());
                for (const char c : name) {
                    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
                }
                sink += out.size();
            }
            lower.push_back(Seconds(start));
        }
        const double n = static_cast<double>(set.names.size());
        // Seconds for the whole set become nanoseconds per name, which makes sets of different
        // sizes comparable: 0.05 s for 250,000 names is 200 ns.
        const double f = Median(fold) / n * 1e9;
        const double l = Median(lower) / n * 1e9;
        std::printf(
            "fold, %s: %zu names of %.0f bytes on average: FoldForSearch %.0f ns/name, lowering ASCII "
            "letters %.0f ns/name, ratio %.1fx (median of %d) [%zu]\n",
            set.what, set.names.size(), static_cast<double>(bytes) / n, f, l, f / l, rounds, sink % 10);
    }
}

} // namespace

int main(int argc, char** argv) {
    // A first argument that starts with a digit is the count, anything else a mode. "200000 5"
    // leaves the mode empty and reads from argument 1; "fold 200000 5" reads from argument 2. The
    // cast is needed because isdigit is undefined for negative values.
    const std::string mode =
        argc >= 2 && !std::isdigit(static_cast<unsigned char>(argv[1][0])) ? argv[1] : "";
    const int first = mode.empty() ? 1 : 2;
    const std::size_t count = argc > first ? std::stoul(argv[first]) : 1000000;
    const int rounds = argc > first + 1 ? std::stoi(argv[first + 1]) : 3;
    if (mode.empty()) {
        BenchFold(count, rounds, true, true);
        BenchImport(count, rounds);
    } else if (mode == "fold" || mode == "fold-latin" || mode == "fold-chinese") {
        // Each flag is switched off by the name of the other mode, so plain "fold" leaves both on
        // and gets the full-width set too.
        BenchFold(count, rounds, mode != "fold-chinese", mode != "fold-latin");
    } else if (mode == "scan-lines" || mode == "scan-one") {
        // One layout only, for instruction counts under callgrind.
        const Texts texts = MakeTexts(count);
        // Both texts are built before the scan, but ScanSeconds times the chosen one alone.
        std::printf("%.3f s\n", ScanSeconds(mode == "scan-lines" ? texts.perLine : texts.oneLine, count));
    } else {
        std::fprintf(stderr, "usage: qarn-bench-import [fold|fold-latin|fold-chinese|scan-lines|scan-one] "
                             "[COUNT] [ROUNDS]\n");
        // Exit code 2 marks a wrong call, apart from the 1 of a failed count check.
        return 2;
    }
    return 0;
}
