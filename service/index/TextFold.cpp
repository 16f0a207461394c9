#include "TextFold.h"

#include "FoldTables.h"
#include "TextConv.h"

#include <opencc/Config.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/DictEntry.hpp>
#include <opencc/Exception.hpp>
#include <opencc/Lexicon.hpp>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qarn {

namespace {

// The single code point of a text, or nullopt when it has none or several.
std::optional<char32_t> SoleCodePoint(std::string_view utf8) {
    if (utf8.empty()) {
        return std::nullopt;
    }
    std::size_t i = 0;
    const char32_t c = NextCodePoint(utf8, i, Utf8Reading::Strict);
    if (i != utf8.size() || c >= kStrayByte) {
        return std::nullopt;
    }
    return c;
}

// Traditional -> Simplified, one character at a time.
//
// OpenCC's t2s conversion also rewrites some phrases as a whole; a search must not, since a keyword is
// matched as a part of a name: folded alone it has to come out as it does inside the name. So only the
// configuration's single-character entries are taken (the first candidate of each), chained to their end
// so that folding twice changes nothing.
class ScriptTable final {
public:
    explicit ScriptTable(const std::string& configPath) {
        std::map<char32_t, char32_t> map;
        try {
            opencc::Config config;
            const opencc::ConverterPtr converter = config.NewFromFile(configPath);
            // The conversions of the chain apply one after the other.
            for (const auto& conversion : converter->GetConversionChain()->GetConversions()) {
                const opencc::DictPtr dict = conversion->GetDict();
                std::map<char32_t, char32_t> step;
                const opencc::LexiconPtr lexicon = dict->GetLexicon(); // a group makes a new one
                for (const auto& entry : *lexicon) {
                    const std::string key = entry->Key();
                    const auto from = SoleCodePoint(key);
                    if (!from) {
                        continue;
                    }
                    // The dictionary's own answer for the key: where several dictionaries of a group hold
                    // it, the first one's.
                    const auto match = dict->Match(key.data(), key.size());
                    const auto to =
                        SoleCodePoint(match.IsNull() ? entry->GetDefault() : match.Get()->GetDefault());
                    if (to) {
                        step.emplace(*from, *to);
                    }
                }
                for (auto& [from, to] : map) {
                    if (const auto it = step.find(to); it != step.end()) {
                        to = it->second;
                    }
                }
                for (const auto& [from, to] : step) {
                    map.emplace(from, to);
                }
            }
        } catch (const opencc::Exception& e) {
            throw ETextFoldError("text folding: cannot load the Chinese script table " + configPath + ": " +
                                 e.what());
        } catch (const std::exception& e) {
            throw ETextFoldError("text folding: cannot load the Chinese script table " + configPath + ": " +
                                 e.what());
        }
        if (map.empty()) {
            throw ETextFoldError("text folding: the Chinese script table " + configPath + " maps nothing");
        }
        // Chains (A -> B -> C) go straight to their end; a cycle stays at its first step.
        for (auto& [from, to] : map) {
            for (std::size_t steps = 0; steps < 8; ++steps) {
                const auto it = map.find(to);
                if (it == map.end() || it->second == to || it->second == from) {
                    break;
                }
                to = it->second;
            }
        }
        for (const auto& [from, to] : map) {
            if (from == to) {
                continue;
            }
            lowest_ = std::min(lowest_, from);
            if (from <= 0xFFFF) {
                bmpFirst_ = std::min(bmpFirst_, from);
            } else {
                astral_.emplace_back(from, to);
            }
        }
        if (bmpFirst_ <= 0xFFFF) {
            bmp_.assign(0x10000 - bmpFirst_, 0);
            for (const auto& [from, to] : map) {
                if (from != to && from <= 0xFFFF) {
                    bmp_[from - bmpFirst_] = to;
                }
            }
        }
    }

    // The smallest code point that maps to another.
    char32_t Lowest() const { return lowest_; }

    char32_t Map(char32_t c) const {
        if (c < lowest_) {
            return c;
        }
        if (c <= 0xFFFF) {
            const char32_t to = c >= bmpFirst_ ? bmp_[c - bmpFirst_] : 0;
            return to != 0 ? to : c;
        }
        const auto it = std::lower_bound(astral_.begin(), astral_.end(), std::make_pair(c, char32_t{0}));
        return it != astral_.end() && it->first == c ? it->second : c;
    }

private:
    char32_t lowest_ = 0x110000;
    char32_t bmpFirst_ = 0x10000;
    std::vector<char32_t> bmp_; // by code point from bmpFirst_: the Simplified form, or 0
    std::vector<std::pair<char32_t, char32_t>> astral_; // sorted
};

struct Folding {
    const icu::Normalizer2* nfkcCasefold = nullptr;
    ScriptTable script;
    // BMP code points that NFKC_Casefold leaves as they are whatever stands next to them (most of Chinese,
    // Japanese kana and plain punctuation): a text of such characters and ASCII needs no normalizer.
    std::vector<bool> inert = std::vector<bool>(0x10000);

    Folding() : script(service_defaults::kOpenccT2sConfig) {
        UErrorCode status = U_ZERO_ERROR;
        nfkcCasefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
        if (U_FAILURE(status) || nfkcCasefold == nullptr) {
            throw ETextFoldError(std::string("text folding: no NFKC_Casefold data: ") + u_errorName(status));
        }
        for (char32_t c = 0x80; c < 0x10000; ++c) {
            inert[c] = nfkcCasefold->isInert(static_cast<UChar32>(c));
        }
    }
};

// Built once, by the first caller (the others wait for it); read-only after that.
const Folding& TheFolding() {
    static const Folding folding;
    return folding;
}

void LowerAsciiInPlace(char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(text[i] - 'A') < 26) {
            text[i] = static_cast<char>(text[i] + ('a' - 'A'));
        }
    }
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The short way, for a text of ASCII, inert characters and stray bytes: the text copied, ASCII letters
// lowered and Traditional characters replaced in place (stray bytes stay; what stands between them is
// folded alike, taken together or apart). false (and `out` as it was) for any other text.
bool FoldShortWay(const Folding& folding, std::string_view run, std::string& out) {
    const std::size_t base = out.size();
    out.append(run);
    char* text = out.data() + base;
    const char32_t lowest = folding.script.Lowest();
    for (std::size_t i = 0; i < run.size();) {
        if (static_cast<unsigned char>(run[i]) < 0x80) {
            if (static_cast<unsigned char>(run[i] - 'A') < 26) {
                text[i] = static_cast<char>(run[i] + ('a' - 'A'));
            }
            ++i;
            continue;
        }
        const std::size_t at = i;
        const char32_t c = NextCodePoint(run, i, Utf8Reading::Strict);
        if (c >= kStrayByte) {
            continue;
        }
        if (c > 0xFFFF || !folding.inert[c]) {
            out.resize(base);
            return false;
        }
        if (c >= lowest) {
            const char32_t to = folding.script.Map(c);
            if (to != c) {
                // Three bytes for three bytes; a replacement of another length takes the long way.
                if (c < 0x800 || to < 0x800 || to > 0xFFFF) {
                    out.resize(base);
                    return false;
                }
                text[at] = static_cast<char>(0xE0 | (to >> 12));
                text[at + 1] = static_cast<char>(0x80 | ((to >> 6) & 0x3F));
                text[at + 2] = static_cast<char>(0x80 | (to & 0x3F));
            }
        }
    }
    return true;
}

// Folds a run of well-formed UTF-8.
void FoldRun(const Folding& folding, std::string_view run, std::string& out) {
    if (run.empty() || FoldShortWay(folding, run, out)) {
        return;
    }
    std::string normal;
    normal.reserve(run.size());
    icu::StringByteSink<std::string> sink(&normal);
    UErrorCode status = U_ZERO_ERROR;
    folding.nfkcCasefold->normalizeUTF8(0, icu::StringPiece(run.data(), static_cast<int32_t>(run.size())),
                                        sink, nullptr, status);
    if (U_FAILURE(status)) {
        // Cannot happen for well-formed UTF-8 short of memory; the run then stays as it was.
        out.append(run);
        return;
    }
    out.reserve(out.size() + normal.size() + 4);
    const char32_t lowest = folding.script.Lowest();
    for (std::size_t i = 0; i < normal.size();) {
        const auto lead = static_cast<unsigned char>(normal[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        const char32_t c = NextCodePoint(normal, i);
        AppendUtf8(c >= lowest ? folding.script.Map(c) : c, out);
    }
}

} // namespace

std::string FoldForSearch(std::string_view utf8) {
    if (IsAscii(utf8)) {
        std::string out(utf8);
        LowerAsciiInPlace(out.data(), out.size());
        return out;
    }
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 2);
    const Folding& folding = TheFolding();
    if (FoldShortWay(folding, utf8, out)) {
        return out;
    }
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        if (NextCodePoint(utf8, i, Utf8Reading::Strict) >= kStrayByte) {
            const std::string_view run = utf8.substr(runStart, at - runStart);
            const std::size_t before = out.size();
            FoldRun(folding, run, out);
            // Stray bytes on both sides of a run that folds to nothing (such as a zero-width space) could
            // meet and read as a character: such a run stays as it was.
            if (out.size() == before && !run.empty() && runStart > 0) {
                out.append(run);
            }
            out.push_back(utf8[at]);
            runStart = i;
        }
    }
    FoldRun(folding, utf8.substr(runStart), out);
    return out;
}

void LoadSearchFolding() {
    TheFolding();
}

} // namespace qarn
