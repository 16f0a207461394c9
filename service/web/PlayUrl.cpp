#include "PlayUrl.h"

#include "TextConv.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace qarn {

namespace {

#include "CommonChars.inc"

constexpr char kHex[] = "0123456789ABCDEF";

bool InBitSet(const std::uint64_t* words, char32_t first, char32_t cp) {
    const char32_t k = cp - first;
    return ((words[k / 64] >> (k % 64)) & 1U) != 0;
}

// What the client writes as it is.
constexpr bool IsClientPlain(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == '_';
}

constexpr bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Costs of rule 3, see PlayUrl.h.
constexpr int kUsual = 0;
constexpr int kCommon = 3; // Han characters common outside the simplified set: 縣 loses to "~23"
constexpr int kLessUsual = 8;
constexpr int kRare = 16;
constexpr int kOtherScript = 32;
constexpr int kImplausible = 200;
constexpr int kPerCharacter = 1;
constexpr int kUnmatchedBracket = 12;

struct CostRange {
    char32_t first;
    char32_t last;
    int cost;
};

// Sorted, without overlaps; what no range covers costs kOtherScript. Han and Hangul are looked up in the
// generated bit sets.
constexpr CostRange kCosts[] = {
    {0x0000, 0x001F, kImplausible}, // C0 controls
    {0x0020, 0x0021, kUsual},       // ASCII, but for what Windows forbids in file names
    {0x0022, 0x0022, kLessUsual},   // "
    {0x0023, 0x0029, kUsual},
    {0x002A, 0x002A, kLessUsual}, // *
    {0x002B, 0x0039, kUsual},
    {0x003A, 0x003A, kLessUsual}, // :
    {0x003B, 0x003B, kUsual},
    {0x003C, 0x003C, kLessUsual}, // <
    {0x003D, 0x003D, kUsual},
    {0x003E, 0x003F, kLessUsual}, // > ?
    {0x0040, 0x005B, kUsual},
    {0x005C, 0x005C, kLessUsual}, // backslash
    {0x005D, 0x007B, kUsual},
    {0x007C, 0x007C, kLessUsual}, // |
    {0x007D, 0x007E, kUsual},
    {0x007F, 0x009F, kImplausible}, // DEL, C1 controls
    {0x00A0, 0x00AC, kLessUsual},   // Latin-1 signs
    {0x00AD, 0x00AD, kOtherScript}, // soft hyphen
    {0x00AE, 0x00B6, kLessUsual},
    {0x00B7, 0x00B7, kUsual}, // middle dot
    {0x00B8, 0x00BF, kLessUsual},
    {0x00C0, 0x00F6, kUsual}, // Latin-1 letters, and the multiplication sign (1920×1080)
    {0x00F7, 0x00F7, kLessUsual},
    {0x00F8, 0x00FF, kUsual},
    {0x0100, 0x017F, kLessUsual}, // Latin Extended-A
    {0x0180, 0x024F, kRare},      // Latin Extended-B
    {0x0370, 0x03FF, kUsual},     // Greek
    {0x0400, 0x045F, kUsual},     // Cyrillic
    {0x0460, 0x052F, kRare},
    {0x1E00, 0x1EFF, kLessUsual},   // Latin Extended Additional (Vietnamese)
    {0x1F00, 0x1FFF, kRare},        // Greek Extended
    {0x2000, 0x200F, kOtherScript}, // spaces of other widths, zero-width characters, direction marks
    {0x2010, 0x2012, kLessUsual},   // hyphens
    {0x2013, 0x2014, kUsual},       // – —
    {0x2015, 0x2017, kLessUsual},
    {0x2018, 0x2019, kUsual}, // ‘ ’
    {0x201A, 0x201B, kLessUsual},
    {0x201C, 0x201D, kUsual}, // “ ”
    {0x201E, 0x2021, kLessUsual},
    {0x2022, 0x2022, kUsual}, // •
    {0x2023, 0x2025, kLessUsual},
    {0x2026, 0x2026, kUsual}, // …
    {0x2027, 0x2027, kLessUsual},
    {0x2028, 0x202F, kOtherScript}, // separators, embedding controls
    {0x2030, 0x205F, kLessUsual},
    {0x2060, 0x206F, kOtherScript}, // invisible operators
    {0x2070, 0x209F, kRare},        // super- and subscripts
    {0x20A0, 0x20CF, kLessUsual},   // currency
    {0x2100, 0x21FF, kLessUsual},   // letterlike, number forms (Roman numerals), arrows
    {0x2200, 0x245F, kRare},        // mathematical and technical signs
    {0x2460, 0x24FF, kLessUsual},   // enclosed numbers
    {0x2500, 0x259F, kRare},        // box drawing, blocks
    {0x25A0, 0x26FF, kLessUsual},   // shapes, stars, music signs
    {0x2700, 0x27BF, kRare},        // dingbats
    {0x2E80, 0x2FDF, kRare},        // radicals
    {0x3000, 0x302F, kUsual},       // CJK punctuation: 、。《》「」『』【】〔〕
    {0x3030, 0x303F, kLessUsual},
    {0x3041, 0x3096, kUsual},     // hiragana
    {0x3099, 0x30FF, kUsual},     // katakana
    {0x3100, 0x312F, kLessUsual}, // bopomofo
    {0x3130, 0x33FF, kRare},      // compatibility jamo, enclosed and squared CJK
    {0x3400, 0x4DBF, kRare},      // Han extension A
    {0xD7A4, 0xD7FF, kOtherScript},
    {0xD800, 0xDFFF, kImplausible}, // surrogates (read only as pairs)
    {0xE000, 0xF8FF, kImplausible}, // private use
    {0xF900, 0xFAFF, kRare},        // CJK compatibility ideographs
    {0xFDD0, 0xFDEF, kImplausible}, // noncharacters
    {0xFE10, 0xFE1F, kRare},        // vertical forms
    {0xFE30, 0xFE6F, kRare},        // CJK compatibility and small forms
    {0xFEFF, 0xFEFF, kImplausible}, // byte order mark
    {0xFF01, 0xFF5E, kUsual},       // full-width ASCII
    {0xFF5F, 0xFF60, kRare},
    {0xFF61, 0xFF9F, kLessUsual}, // half-width katakana
    {0xFFA0, 0xFFEF, kRare},
    {0xFFF0, 0xFFFF, kImplausible}, // specials, U+FFFD
    {0x1F300, 0x1FAFF, kRare},      // emoji and pictographs
    {0x20000, 0x3FFFF, kRare},      // Han extensions B and later
    {0xF0000, 0x10FFFF, kImplausible},
};

constexpr bool SortedWithoutOverlaps() {
    for (std::size_t i = 1; i < std::size(kCosts); ++i) {
        if (kCosts[i].first <= kCosts[i - 1].last || kCosts[i].first > kCosts[i].last) {
            return false;
        }
    }
    return true;
}
static_assert(SortedWithoutOverlaps());

// The ed2k file link as an automaton over characters, accepting exactly the texts whose structure
// ParseEd2kLink accepts: "ed2k://|file|" (any case), a name without "|", "|", 1 to 19 digits, "|", 32 hex
// digits, "|", then extra fields each ended by "|" (not empty, without "/"), and a final "/".
constexpr std::string_view kPrefix = "ed2k://|file|";
constexpr std::uint8_t kNameEmpty = 13;
constexpr std::uint8_t kName = 14;
constexpr std::uint8_t kSizeEmpty = 15;
constexpr std::uint8_t kSizeDigits = 16; // + digits - 1, up to 19 digits
constexpr std::uint8_t kHashDigits = 35; // + digits, 0 to 32
constexpr std::uint8_t kBar = 68;
constexpr std::uint8_t kExtra = 69;
constexpr std::uint8_t kEnd = 70;
constexpr std::uint8_t kRejected = 0xFF;

constexpr bool IsDigit(char32_t c) {
    return c >= '0' && c <= '9';
}
constexpr bool IsHexDigit(char32_t c) {
    return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::uint8_t LinkStep(std::uint8_t state, char32_t c) {
    if (state < kNameEmpty) {
        const char32_t lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        return lower == static_cast<unsigned char>(kPrefix[state]) ? state + 1 : kRejected;
    }
    switch (state) {
    case kNameEmpty:
        return c == '|' ? kRejected : kName;
    case kName:
        return c == '|' ? kSizeEmpty : kName;
    case kSizeEmpty:
        return IsDigit(c) ? kSizeDigits : kRejected;
    case kBar:
        return c == '/' ? kEnd : c == '|' ? kRejected : kExtra;
    case kExtra:
        return c == '|' ? kBar : c == '/' ? kRejected : kExtra;
    case kEnd:
        return kRejected;
    default:
        break;
    }
    if (state >= kSizeDigits && state < kHashDigits) {
        if (c == '|') {
            return kHashDigits;
        }
        return IsDigit(c) && state + 1 < kHashDigits ? state + 1 : kRejected;
    }
    if (state < kHashDigits + 32) {
        return IsHexDigit(c) ? state + 1 : kRejected;
    }
    return c == '|' ? kBar : kRejected; // after the 32nd hash digit
}

// What the cost of a character depends on beyond the character itself: the "[" and "{" still open (up to
// 3 of each are told apart), and whether the last characters were a run of Greek, Cyrillic or Hangul
// letters. Such a letter alone among other characters is as unusual as a rare one: ";1", "@1" and "·80"
// are read so, not as α (U+03B1), Ё (U+0401) and 란 (U+B780), but a Greek or Korean word stays one.
class Context {
public:
    static constexpr std::uint16_t kStates = 4 * 4 * 7;

    Context() = default;
    static Context Unpack(std::uint16_t packed) {
        Context c;
        c.square_ = static_cast<std::uint8_t>(packed % 4);
        c.curly_ = static_cast<std::uint8_t>(packed / 4 % 4);
        c.run_ = static_cast<Run>(packed / 16);
        return c;
    }
    std::uint16_t Pack() const {
        return static_cast<std::uint16_t>(square_ + 4 * curly_ + 16 * static_cast<int>(run_));
    }

    // Takes in the next character; returns what it costs beyond the character itself.
    int Step(char32_t c) {
        int cost = 0;
        const Script script = ScriptOf(c);
        if (script == Script::Other || script != RunScript()) {
            cost += EndRun();
        }
        if (script == Script::Greek) {
            run_ = run_ == Run::Greek1 || run_ == Run::Greek2 ? Run::Greek2 : Run::Greek1;
        } else if (script == Script::Cyrillic) {
            run_ = run_ == Run::Cyrillic1 || run_ == Run::Cyrillic2 ? Run::Cyrillic2 : Run::Cyrillic1;
        } else if (script == Script::Hangul) {
            run_ = run_ == Run::Hangul1 || run_ == Run::Hangul2 ? Run::Hangul2 : Run::Hangul1;
        }
        switch (c) {
        case '[':
            square_ = static_cast<std::uint8_t>(std::min(square_ + 1, 3));
            break;
        case ']':
            cost += Close(square_);
            break;
        case '{':
            curly_ = static_cast<std::uint8_t>(std::min(curly_ + 1, 3));
            break;
        case '}':
            cost += Close(curly_);
            break;
        default:
            break;
        }
        return cost;
    }

    // What is left open at the end of the text.
    int End() const {
        const bool alone = run_ == Run::Greek1 || run_ == Run::Cyrillic1 || run_ == Run::Hangul1;
        return kUnmatchedBracket * (square_ + curly_) + (alone ? kLetterAlone : 0);
    }

private:
    enum class Script { Other, Greek, Cyrillic, Hangul };
    enum class Run : std::uint8_t { None, Greek1, Greek2, Cyrillic1, Cyrillic2, Hangul1, Hangul2 };
    static constexpr int kLetterAlone = kLessUsual;

    static Script ScriptOf(char32_t c) {
        if (c >= 0x0370 && c <= 0x03FF) {
            return Script::Greek;
        }
        if (c >= 0x0400 && c <= 0x045F) {
            return Script::Cyrillic;
        }
        if (c >= kHangulFirst && c <= kHangulLast) {
            return Script::Hangul;
        }
        return Script::Other;
    }
    Script RunScript() const {
        return run_ == Run::Greek1 || run_ == Run::Greek2         ? Script::Greek
               : run_ == Run::Cyrillic1 || run_ == Run::Cyrillic2 ? Script::Cyrillic
               : run_ == Run::Hangul1 || run_ == Run::Hangul2     ? Script::Hangul
                                                                  : Script::Other;
    }
    int EndRun() {
        const bool alone = run_ == Run::Greek1 || run_ == Run::Cyrillic1 || run_ == Run::Hangul1;
        run_ = Run::None;
        return alone ? kLetterAlone : 0;
    }
    static int Close(std::uint8_t& depth) {
        if (depth == 0) {
            return kUnmatchedBracket;
        }
        --depth;
        return 0;
    }

    std::uint8_t square_ = 0;
    std::uint8_t curly_ = 0;
    Run run_ = Run::None;
};

struct Token {
    char32_t cp = 0;
    std::uint16_t length = 0;
};

// The readings of the client's form that start at raw[i] (at most three: escapes of 2, 3 or 4 digits).
std::size_t ClientTokensAt(std::string_view raw, std::size_t i, std::array<Token, 3>& out) {
    const char c = raw[i];
    if (c == '+') {
        out[0] = {U' ', 1};
        return 1;
    }
    if (c != '%') {
        // The client writes only letters, digits, "-", "." and "_" as they are; other printable ASCII is
        // taken too, as browsers and people may leave it unescaped.
        if (c > 0x20 && c < 0x7F) {
            out[0] = {static_cast<char32_t>(c), 1};
            return 1;
        }
        return 0;
    }
    std::size_t digits = 0;
    while (digits < 4 && i + 1 + digits < raw.size() && IsUpperHex(raw[i + 1 + digits])) {
        ++digits;
    }
    auto valueOf = [&raw](std::size_t from, std::size_t length) {
        char32_t value = 0;
        for (std::size_t k = 0; k < length; ++k) {
            value = value * 16 + static_cast<char32_t>(HexDigitValue(raw[from + k]));
        }
        return value;
    };
    // The escapes of a high and a low surrogate, one after the other, are one character beyond the BMP
    // ("%D83D%DE00"); read otherwise they would be Latin-1 letters each followed by two hex digits.
    if (digits == 4) {
        const char32_t high = valueOf(i + 1, 4);
        const std::size_t next = i + 5;
        if (high >= 0xD800 && high <= 0xDBFF && next + 5 <= raw.size() && raw[next] == '%' &&
            std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(next + 1),
                        raw.begin() + static_cast<std::ptrdiff_t>(next + 5), IsUpperHex)) {
            const char32_t low = valueOf(next + 1, 4);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out[0] = {0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), 10};
                return 1;
            }
        }
    }
    std::size_t count = 0;
    for (std::size_t k = 2; k <= digits; ++k) {
        if (k > 2 && raw[i + 1] == '0') {
            break; // the client writes at least two digits and no leading zero beyond that
        }
        const char32_t value = valueOf(i + 1, k);
        if ((k == 2 && (IsClientPlain(value) || value == ' ')) || (value >= 0xD800 && value <= 0xDFFF)) {
            continue; // a character written as it is ("+" for a space), or a surrogate alone
        }
        out[count++] = {value, static_cast<std::uint16_t>(k + 1)};
    }
    return count;
}

// The cheapest reading of the client's form that is a file link, with its cost.
struct Candidate {
    std::string text;
    int cost = 0;
};

std::optional<Candidate> BestClientReading(std::string_view raw) {
    // Between readings of equal cost the choice must not depend on the order of the search: `late` adds up,
    // for every byte of the address, where the token holding it starts, and the smaller sum wins (which leans
    // towards long escapes early).
    struct Node {
        std::uint16_t key; // link state * Context::kStates + context
        int cost;
        std::uint64_t late;
        std::uint32_t from;      // position of the node this one was reached from
        std::uint16_t fromIndex; // its index there
        char32_t cp;             // the character read on the way here
    };
    static_assert(kRejected * Context::kStates <= 0xFFFF);
    std::vector<std::vector<Node>> at(raw.size() + 1);
    at[0].push_back({Context().Pack(), 0, 0, 0, 0, 0});
    std::array<Token, 3> tokens;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (at[i].empty()) {
            continue;
        }
        const std::size_t count = ClientTokensAt(raw, i, tokens);
        for (std::size_t t = 0; t < count; ++t) {
            const Token token = tokens[t];
            const int charCost = kPerCharacter + CharacterCost(token.cp);
            auto& next = at[i + token.length];
            for (std::size_t n = 0; n < at[i].size(); ++n) {
                const Node node = at[i][n];
                const std::uint8_t state =
                    LinkStep(static_cast<std::uint8_t>(node.key / Context::kStates), token.cp);
                if (state == kRejected) {
                    continue;
                }
                Context context = Context::Unpack(node.key % Context::kStates);
                const int cost = node.cost + charCost + context.Step(token.cp);
                const auto key = static_cast<std::uint16_t>(state * Context::kStates + context.Pack());
                const Node reached{key,
                                   cost,
                                   node.late + std::uint64_t{token.length} * i,
                                   static_cast<std::uint32_t>(i),
                                   static_cast<std::uint16_t>(n),
                                   token.cp};
                auto same =
                    std::find_if(next.begin(), next.end(), [key](const Node& x) { return x.key == key; });
                if (same == next.end()) {
                    next.push_back(reached);
                } else if (cost < same->cost || (cost == same->cost && reached.late < same->late)) {
                    *same = reached;
                }
            }
        }
    }
    const Node* best = nullptr;
    int bestCost = std::numeric_limits<int>::max();
    for (const Node& node : at[raw.size()]) {
        if (node.key / Context::kStates != kEnd) {
            continue;
        }
        const int cost = node.cost + Context::Unpack(node.key % Context::kStates).End();
        if (cost < bestCost || (cost == bestCost && node.late < best->late)) {
            best = &node;
            bestCost = cost;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    std::vector<char32_t> cps;
    for (std::size_t pos = raw.size(); pos > 0;) {
        cps.push_back(best->cp);
        const std::size_t from = best->from;
        best = &at[from][best->fromIndex];
        pos = from;
    }
    Candidate out;
    out.cost = bestCost;
    for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
        AppendUtf8(*it, out.text);
    }
    return out;
}

// The standard reading: %XX (either case) are UTF-8 bytes, "+" a space. nullopt when the address does not
// have that form: a "%" without two hex digits, or bytes that are not UTF-8; and, unless `escapedAlnum`, an
// escaped ASCII letter or digit (no standard encoder writes one; the client's "%4E2D" and the like read so).
std::optional<std::string> StandardReading(std::string_view raw, bool escapedAlnum) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) {
                return std::nullopt;
            }
            const int hi = HexDigitValue(raw[i + 1]);
            const int lo = HexDigitValue(raw[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            const auto byte = static_cast<char>(hi * 16 + lo);
            if (!escapedAlnum && ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                                  (byte >= 'a' && byte <= 'z'))) {
                return std::nullopt;
            }
            out.push_back(byte);
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else if (c > 0x20 && c < 0x7F) {
            out.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    for (std::size_t i = 0; i < out.size();) {
        if (NextCodePoint(out, i, Utf8Reading::Strict) >= kStrayByte) {
            return std::nullopt;
        }
    }
    return out;
}

int TextCost(std::string_view utf8) {
    int cost = 0;
    Context context;
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = NextCodePoint(utf8, i, Utf8Reading::Strict);
        cost += kPerCharacter + CharacterCost(cp) + context.Step(cp);
    }
    return cost + context.End();
}

} // namespace

int CharacterCost(char32_t cp) {
    if (cp >= kHanFirst && cp <= kHanLast) {
        return InBitSet(kUsualHan, kHanFirst, cp)    ? kUsual
               : InBitSet(kCommonHan, kHanFirst, cp) ? kCommon
               : InBitSet(kKnownHan, kHanFirst, cp)  ? kLessUsual
                                                     : kRare;
    }
    if (cp >= kHangulFirst && cp <= kHangulLast) {
        return InBitSet(kCommonHangul, kHangulFirst, cp) ? kUsual : kRare;
    }
    const auto* it = std::upper_bound(std::begin(kCosts), std::end(kCosts), cp,
                                      [](char32_t c, const CostRange& r) { return c < r.first; });
    if (it != std::begin(kCosts) && cp <= std::prev(it)->last) {
        return std::prev(it)->cost;
    }
    return cp > 0x10FFFF ? kImplausible : kOtherScript;
}

std::string ClientUrlEncode(std::string_view utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    std::string out;
    out.reserve(text.size() * 3);
    for (const char16_t u : text) {
        if (u == u' ') {
            out.push_back('+');
        } else if (IsClientPlain(u)) {
            out.push_back(static_cast<char>(u));
        } else {
            out.push_back('%');
            const int digits = u > 0xFFF ? 4 : u > 0xFF ? 3 : 2;
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
                out.push_back(kHex[(u >> shift) & 0xF]);
            }
        }
    }
    return out;
}

std::string PercentEncodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsClientPlain(c) || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::optional<PlayUrlReading> ReadPlayUrl(std::string_view raw) {
    if (raw.empty() || raw.size() > kMaxPlayUrlBytes) {
        return std::nullopt;
    }
    std::optional<PlayUrlReading> best;
    int bestCost = std::numeric_limits<int>::max();
    auto consider = [&](std::string text, int cost, PlayUrlReading::Form form) {
        if (cost > bestCost) {
            return;
        }
        if (auto link = ParseEd2kLink(text)) {
            best = PlayUrlReading{std::move(*link), std::move(text), form};
            bestCost = cost;
        }
    };
    auto client = BestClientReading(raw);
    const bool clientCouldWriteIt = client.has_value();
    if (client) {
        consider(std::move(client->text), client->cost, PlayUrlReading::Form::Client);
    }
    // On equal cost the standard reading wins (both read the same then). Escaped letters and digits are
    // taken only from an address the client cannot have written (PagePlayUrl's).
    if (auto standard = StandardReading(raw, !clientCouldWriteIt)) {
        const int cost = TextCost(*standard);
        consider(std::move(*standard), cost, PlayUrlReading::Form::Utf8);
    }
    return best;
}

std::string PagePlayUrl(std::string_view link) {
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string out(link.size() * 3, '\0');
    std::size_t n = 0;
    bool afterEscape = false;
    for (const char ch : link) {
        const auto c = static_cast<unsigned char>(ch);
        if ((IsClientPlain(c) || c == '~') && !(afterEscape && IsUpperHex(ch))) {
            out[n++] = ch;
            afterEscape = false;
        } else {
            out[n++] = '%';
            out[n++] = kLowerHex[c >> 4];
            out[n++] = kLowerHex[c & 0xF];
            afterEscape = true;
        }
    }
    out.resize(n);
    return out;
}

bool IsClientAddressOf(std::string_view raw, const Ed2kLink& link) {
    return ClientUrlEncode(FormatEd2kLink(link)) == raw;
}

} // namespace qarn
