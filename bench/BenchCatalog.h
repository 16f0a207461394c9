#pragma once

// The generated catalog and query mix the service benchmarks share: a vocabulary with a long tail, Latin
// and Chinese, names made of its words, and a mix of searches as users type them.

#include "Ed2kLink.h"
#include "Keywords.h"
#include "TextConv.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qarn::bench {

// Characters of the made-up Chinese words.
inline constexpr const char* kHanzi = "天地人山水火风云日月星海江河湖春夏秋冬东南西北中国家大小上下左右前后"
                                      "花草树木鸟鱼龙虎马牛羊猫狗金银铜铁石玉光明黑白红黄蓝绿青紫长短高低远近"
                                      "新旧老少男女父母兄弟姐妹朋友爱恨情仇生死王后将军兵战争和平城市村庄路桥"
                                      "门窗书画诗歌舞剧电影音乐故事传说英雄神仙妖魔鬼怪梦想时代世界";

// A vocabulary with a long tail, as real catalogs have: some common words and many rare made-up ones,
// Latin and Chinese.
inline std::vector<std::string> MakeVocabulary(std::mt19937_64& rng) {
    std::vector<std::string> words = {
        "Big",        "Buck",       "Bunny",   "Sintel",   "Tears",      "Steel",       "Elephants",
        "Dream",      "Cosmos",     "Spring",  "Agent",    "Sprite",     "Coffee",      "Charge",
        "Debian",     "Ubuntu",     "Fedora",  "Linux",    "Server",     "Desktop",     "Live",
        "Pride",      "Moby",       "Alice",   "Holmes",   "Symphony",   "Nocturne",    "Goldberg",
        "Seasons",    "Remastered", "Edition", "Extended", "Soundtrack", "Documentary", "Ocean",
        "好看的电影", "动画",       "纪录片",  "交响曲",   "西游记",     "红楼梦",      "水浒传",
        "三国演义",   "高清",       "蓝光",    "国语中字", "大雄兔",     "辛特尔",      "钢铁之泪",
        "大象之梦",   "原声音乐",   "合集"};
    // Made-up words of 2 to 4 syllables from 20 consonants and 5 vowels (some with a closing consonant).
    static constexpr char consonants[] = "bcdfghjklmnprstvwxyz";
    static constexpr char vowels[] = "aeiou";
    std::uniform_int_distribution<int> c(0, 19);
    std::uniform_int_distribution<int> v(0, 4);
    std::uniform_int_distribution<int> len(2, 4);
    std::uniform_int_distribution<int> close(0, 3);
    for (int i = 0; i < 20000; ++i) {
        std::string w;
        for (int k = len(rng); k > 0; --k) {
            w += consonants[c(rng)];
            w += vowels[v(rng)];
            if (close(rng) == 0) {
                w += consonants[c(rng)];
            }
        }
        w[0] = static_cast<char>(w[0] - 'a' + 'A');
        words.push_back(w);
    }
    return words;
}

struct Generated {
    std::vector<std::string> names;
    std::string list;
};

inline Generated Generate(std::size_t count, std::mt19937_64& rng, const std::vector<std::string>& vocab) {
    static const char* res[] = {"480p", "720P", "1080p", "2160p"};
    static const char* ext[] = {"mkv", "mp4", "avi", "iso", "flac", "epub"};
    // Index 0..51 are the common words: drawn with probability 1/4, the rest from the long tail.
    std::uniform_int_distribution<std::size_t> common(0, 51);
    std::uniform_int_distribution<std::size_t> rare(52, vocab.size() - 1);
    std::uniform_int_distribution<int> coin(0, 3);
    std::uniform_int_distribution<int> words(2, 5);
    std::uniform_int_distribution<int> year(1990, 2024);
    Generated g;
    g.names.reserve(count);
    g.list.reserve(count * 110);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        for (int k = words(rng); k > 0; --k) {
            name += vocab[coin(rng) == 0 ? common(rng) : rare(rng)];
            name += '.';
        }
        name += std::to_string(year(rng)) + "." + res[coin(rng)] + "." + ext[(rng() % std::size(ext))];
        char hash[33];
        std::snprintf(hash, sizeof hash, "%016llX%016llX", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(i));
        g.list += qarn::FormatEd2kLink({name, 1000000 + (rng() % 4000000000ULL), hash});
        g.list += '\n';
        g.names.push_back(std::move(name));
    }
    return g;
}

inline std::vector<std::string> Terms(const std::string& query) {
    std::vector<std::string> terms;
    for (const auto& t : qarn::SplitKeywords(qarn::Utf8ToUtf16(query))) {
        terms.push_back(t);
    }
    return terms;
}

inline bool IsChinese(const std::string& word) {
    return !word.empty() && (static_cast<unsigned char>(word[0]) & 0x80) != 0;
}

inline std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A query mix of what users type: words of the titles in the catalog, taken from a title picked at random,
// Latin in lower case. Most searches name a particular work by its own words (the long-tail words of a
// title); some add a second word of the same title, and a few are a popular word alone.
//   35%  one long-tail Latin word                         "kobaru"
//   10%  one long-tail Chinese word, or two of its chars  "山水天马", "山水"
//   30%  two words of one title                           "kobaru desktop"
//   10%  a word and the title's resolution                "kobaru 1080p"
//   10%  a Chinese word and another word of its title     "山水天马 linux"
//    5%  a popular (common) word alone, Latin or Chinese  "linux", "高清", "纪录片"
inline std::vector<std::string> MakeQueries(const Generated& g, const std::vector<std::string>& vocab,
                                            std::mt19937_64& rng, std::size_t count) {
    const std::vector<std::string> common(vocab.begin(), vocab.begin() + 52);
    auto isCommon = [&common](const std::string& w) {
        return std::find(common.begin(), common.end(), w) != common.end();
    };
    std::vector<std::string> queries;
    std::uniform_int_distribution<std::size_t> pick(0, g.names.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    while (queries.size() < count) {
        const int kind = percent(rng);
        const std::string& name = g.names[pick(rng)];
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1) {
            parts.push_back(name.substr(start, dot - start));
        }
        // The title words: everything before the year, resolution and extension.
        const std::string resolution = parts.back();
        parts.resize(parts.size() - 2);
        std::vector<std::string> latinRare;
        std::vector<std::string> chineseRare;
        std::vector<std::string> chinese;
        std::vector<std::string> popular;
        for (const auto& p : parts) {
            if (IsChinese(p)) {
                chinese.push_back(p);
            }
            if (isCommon(p)) {
                popular.push_back(p);
            } else {
                (IsChinese(p) ? chineseRare : latinRare).push_back(p);
            }
        }
        auto any = [&rng](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
        std::string q;
        if (kind < 35) {
            if (latinRare.empty()) {
                continue;
            }
            q = Lower(any(latinRare));
        } else if (kind < 45) {
            if (chineseRare.empty()) {
                continue;
            }
            q = any(chineseRare);
            const std::size_t chars = q.size() / 3;
            if (chars > 2 && rng() % 2 == 0) {
                q = q.substr(3 * (rng() % (chars - 1)), 6); // two characters from inside the word
            }
        } else if (kind < 75) {
            if (parts.size() < 2) {
                continue;
            }
            const std::size_t a = rng() % parts.size();
            std::size_t b = rng() % (parts.size() - 1);
            b += b >= a ? 1 : 0;
            q = Lower(parts[a]) + " " + Lower(parts[b]);
        } else if (kind < 85) {
            q = Lower(any(parts)) + " " + Lower(resolution);
        } else if (kind < 95) {
            if (chinese.empty() || parts.size() < 2) {
                continue;
            }
            q = any(chinese);
            const std::string other = any(parts);
            if (other == q) {
                continue;
            }
            q += " " + Lower(other);
        } else {
            if (popular.empty()) {
                continue;
            }
            q = Lower(any(popular));
        }
        queries.push_back(q);
    }
    return queries;
}

} // namespace qarn::bench
