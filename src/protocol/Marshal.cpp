#include "Marshal.h"

#include "TextConv.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace qarn {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------------------
// Writing

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

// Two-character escapes; every other code unit that is not printable ASCII becomes \u00xx or \uxxxx.
char16_t ShortEscape(char16_t c) {
    switch (c) {
    case u'\b':
        return u'b';
    case u'\t':
        return u't';
    case u'\n':
        return u'n';
    case u'\f':
        return u'f';
    case u'\r':
        return u'r';
    case u'"':
        return u'"';
    case u'\\':
        return u'\\';
    case u'/':
        return u'/';
    default:
        return 0;
    }
}

template <class CharT> bool WrittenUnchanged(CharT ch) {
    const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<CharT>>(ch));
    return c >= 32 && c <= 127 && c != u'"' && c != u'\\' && c != u'/';
}

// The position of the first group of four UTF-16 code units, from `i`, that may hold one needing an
// escape (anything outside 32..127, '"', '\\', '/'); the caller checks the rest one by one. Four units are
// tested at once in a 64-bit word: long texts (sealed fields, titles) are mostly plain ASCII.
template <class CharT> std::size_t SkipUnchanged(std::basic_string_view<CharT> text, std::size_t i) {
    if constexpr (!std::is_same_v<CharT, char16_t>) {
        return i;
    } else {
        constexpr std::uint64_t kOnes = 0x0001000100010001ULL;
        constexpr std::uint64_t kHigh = 0x8000800080008000ULL;
        // Non-zero when some unit of v is zero, or (for units below 0x8000) below n.
        const auto hasLess = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
        while (i + 4 <= text.size()) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, sizeof w);
            if ((w & 0xFF80FF80FF80FF80ULL) != 0 || hasLess(w, 0x20) != 0 ||
                hasLess(w ^ (kOnes * u'"'), 1) != 0 || hasLess(w ^ (kOnes * u'\\'), 1) != 0 ||
                hasLess(w ^ (kOnes * u'/'), 1) != 0) {
                break;
            }
            i += 4;
        }
        return i;
    }
}

// Appends code units that need no escape. (append with an iterator range would build a temporary string
// for every run.) The output is a UTF-16 text or, since every unit written is ASCII, a byte text.
template <class Out, class CharT> void AppendRun(Out& out, const CharT* from, std::size_t count) {
    using OutChar = typename Out::value_type;
    if constexpr (std::is_same_v<CharT, OutChar>) {
        out.append(from, count);
    } else {
        const std::size_t at = out.size();
        out.resize(at + count);
        for (std::size_t k = 0; k < count; ++k) {
            out[at + k] = static_cast<OutChar>(static_cast<std::make_unsigned_t<CharT>>(from[k]));
        }
    }
}

// The escape of one code unit that is not written unchanged.
template <class Out> void AppendEscape(Out& out, char16_t c) {
    using OutChar = typename Out::value_type;
    out.push_back(OutChar('\\'));
    if (const char16_t e = ShortEscape(c)) {
        out.push_back(static_cast<OutChar>(e));
    } else {
        // Each code unit on its own, surrogates included; lower-case hex.
        const OutChar u[5] = {OutChar('u'), static_cast<OutChar>(kHexDigits[(c >> 12) & 0xF]),
                              static_cast<OutChar>(kHexDigits[(c >> 8) & 0xF]),
                              static_cast<OutChar>(kHexDigits[(c >> 4) & 0xF]),
                              static_cast<OutChar>(kHexDigits[c & 0xF])};
        out.append(u, 5);
    }
}

template <class Out, class CharT> void AppendJsonString(Out& out, std::basic_string_view<CharT> text) {
    // Most text needs no escape: room for all of it at once (the string still grows geometrically).
    out.reserve(out.size() + text.size() + 2);
    out.push_back(static_cast<typename Out::value_type>('"'));
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of code units that need no escape in one go.
        std::size_t run = SkipUnchanged(text, i);
        while (run < text.size() && WrittenUnchanged(text[run])) {
            ++run;
        }
        AppendRun(out, text.data() + i, run - i);
        if (run == text.size()) {
            break;
        }
        AppendEscape(out, static_cast<char16_t>(static_cast<std::make_unsigned_t<CharT>>(text[run])));
        i = run + 1;
    }
    out.push_back(static_cast<typename Out::value_type>('"'));
}

// Eight bytes at a time, the length of the run from `i` of bytes written unchanged (32..127 but '"', '\\'
// and '/').
std::size_t SkipUnchangedBytes(std::string_view text, std::size_t i) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Non-zero when some byte of v is below n (for bytes below 0x80).
    const auto hasLess = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
    while (i + 8 <= text.size()) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, sizeof w);
        if ((w & kHigh) != 0 || hasLess(w, 0x20) != 0 || hasLess(w ^ (kOnes * '"'), 1) != 0 ||
            hasLess(w ^ (kOnes * '\\'), 1) != 0 || hasLess(w ^ (kOnes * '/'), 1) != 0) {
            break;
        }
        i += 8;
    }
    while (i < text.size() && WrittenUnchanged(text[i])) {
        ++i;
    }
    return i;
}

// One code unit as the writer writes it, at o; returns the end. At most six bytes.
char* PutUnit(char* o, char16_t c) {
    if (WrittenUnchanged(c)) {
        *o++ = static_cast<char>(c);
        return o;
    }
    *o++ = '\\';
    if (const char16_t e = ShortEscape(c)) {
        *o++ = static_cast<char>(e);
        return o;
    }
    o[0] = 'u';
    o[1] = static_cast<char>(kHexDigits[(c >> 12) & 0xF]);
    o[2] = static_cast<char>(kHexDigits[(c >> 8) & 0xF]);
    o[3] = static_cast<char>(kHexDigits[(c >> 4) & 0xF]);
    o[4] = static_cast<char>(kHexDigits[c & 0xF]);
    return o + 5;
}

// A byte text: one byte per code unit (see Marshal.h).
void AppendJsonStringOfUtf8(std::string& out, std::string_view utf8) {
    constexpr char16_t kReplacement = u'\uFFFD';
    // Room for the worst case, six bytes for each byte of the text (a lone byte as \u00xx), written
    // through a pointer and cut back at the end.
    const std::size_t at = out.size();
    out.resize(at + 6 * utf8.size() + 2);
    char* o = out.data() + at;
    *o++ = '"';
    std::size_t i = 0;
    const auto* const bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    while (i < utf8.size()) {
        const std::size_t run = SkipUnchangedBytes(utf8, i);
        std::memcpy(o, utf8.data() + i, run - i);
        o += run - i;
        if (run == utf8.size()) {
            break;
        }
        const unsigned char lead = bytes[run];
        if (lead < 0x80) {
            o = PutUnit(o, lead);
            i = run + 1;
            continue;
        }
        // Three-byte sequences (most of CJK) straight away; the lenient reading takes any value they hold,
        // surrogates and overlong forms included, as one unit.
        if ((lead & 0xF0) == 0xE0 && run + 2 < utf8.size() && (bytes[run + 1] & 0xC0) == 0x80 &&
            (bytes[run + 2] & 0xC0) == 0x80) {
            o = PutUnit(o, static_cast<char16_t>(((lead & 0x0F) << 12) | ((bytes[run + 1] & 0x3F) << 6) |
                                                 (bytes[run + 2] & 0x3F)));
            i = run + 3;
            continue;
        }
        // What Utf8ToUtf16 makes of the sequence, escaped unit by unit.
        i = run;
        const char32_t cp = NextCodePoint(utf8, i);
        if (i == run + 1) {
            o = PutUnit(o, kReplacement);
            // A lead byte whose sequence runs past the end of the text ends the text.
            const std::size_t len = lead >= 0xF8   ? 0
                                    : lead >= 0xF0 ? 4
                                    : lead >= 0xE0 ? 3
                                    : lead >= 0xC0 ? 2
                                                   : 0;
            if (len != 0 && run + len > utf8.size()) {
                break;
            }
        } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
            o = PutUnit(o, static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            o = PutUnit(o, static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else if (cp > 0x10FFFF) {
            o = PutUnit(o, kReplacement);
        } else {
            // An overlong form may give ASCII back.
            o = PutUnit(o, static_cast<char16_t>(cp));
        }
    }
    *o++ = '"';
    out.resize(static_cast<std::size_t>(o - out.data()));
}

void AppendAscii(std::u16string& out, std::string_view ascii) {
    out.append(ascii.begin(), ascii.end());
}

void AppendName(std::u16string& out, std::string_view name) {
    // Member names are ASCII identifiers; they go through the same escaping as any string.
    AppendJsonString(out, name);
    out.push_back(u':');
}

void AppendValue(std::u16string& out, const FieldDesc& f, const void* record) {
    switch (f.kind) {
    case FieldKind::String:
        AppendJsonString(out, std::u16string_view(f.Of<std::u16string>(record)));
        break;
    case FieldKind::Integer: {
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, f.Of<std::int32_t>(record));
        AppendAscii(out, std::string_view(buf, r.ptr));
        break;
    }
    case FieldKind::Boolean:
        AppendAscii(out, f.Of<bool>(record) ? "true" : "false");
        break;
    case FieldKind::Double: {
        const double v = f.Of<double>(record);
        // JSON has no form for NaN or infinity; such a value is written as null rather than as text that
        // no reader accepts.
        AppendAscii(out, std::isfinite(v) ? FormatJsonDouble(v) : std::string("null"));
        break;
    }
    case FieldKind::StringArray: {
        out.push_back(u'[');
        bool first = true;
        for (const auto& s : f.Of<std::vector<std::u16string>>(record)) {
            if (!first) {
                out.push_back(u',');
            }
            first = false;
            AppendJsonString(out, std::u16string_view(s));
        }
        out.push_back(u']');
        break;
    }
    case FieldKind::HitArray: {
        out.push_back(u'[');
        bool first = true;
        for (const auto& hit : f.Of<std::vector<SearchHit>>(record)) {
            if (!first) {
                out.push_back(u',');
            }
            first = false;
            if (hit) {
                detail::WriteJsonRecord(out, hit.get(),
                                        RecordFields<TNyxQarnDesktopSearchResultInfo>::fields);
            } else {
                AppendAscii(out, "null");
            }
        }
        out.push_back(u']');
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Reading

// The scalar JSON values a field can be converted from. `raw` is the parser's text of a number token that
// did not fit an integer type or had a fraction or exponent.
struct Scalar {
    enum class Type { Null, Boolean, Integer, Unsigned, Float, String } type = Type::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    std::string_view raw; // Float: token text; String: the UTF-8 string
};

// A number token without fraction or exponent that did not fit 64 bits (the parser hands it over as a
// floating-point number together with its text). The lexer may have replaced "." with the locale's
// separator in the text, so anything but digits and a leading minus counts as fraction or exponent.
bool HasIntegerSyntax(std::string_view raw) {
    if (!raw.empty() && raw.front() == '-') {
        raw.remove_prefix(1);
    }
    if (raw.empty()) {
        return false;
    }
    for (char c : raw) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Low 32 bits of a decimal integer text of any length (arithmetic modulo 2^32).
std::int32_t Low32OfDecimal(std::string_view raw) {
    bool negative = false;
    if (!raw.empty() && raw.front() == '-') {
        negative = true;
        raw.remove_prefix(1);
    }
    std::uint32_t acc = 0;
    for (char c : raw) {
        acc = acc * 10u + static_cast<std::uint32_t>(c - '0');
    }
    if (negative) {
        acc = 0u - acc;
    }
    return static_cast<std::int32_t>(acc);
}

// The scalar callbacks of nlohmann's SAX interface, each handing one Scalar to Derived::OnScalar.
template <class Derived> class ScalarEvents {
public:
    bool null() { return Self().OnScalar(Scalar{}); }
    bool boolean(bool v) {
        Scalar s;
        s.type = Scalar::Type::Boolean;
        s.b = v;
        return Self().OnScalar(s);
    }
    bool number_integer(Json::number_integer_t v) {
        Scalar s;
        s.type = Scalar::Type::Integer;
        s.i = v;
        return Self().OnScalar(s);
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        Scalar s;
        s.type = Scalar::Type::Unsigned;
        s.u = v;
        return Self().OnScalar(s);
    }
    bool number_float(Json::number_float_t v, const Json::string_t& raw) {
        Scalar s;
        s.type = Scalar::Type::Float;
        s.d = v;
        s.raw = raw;
        return Self().OnScalar(s);
    }
    bool string(Json::string_t& v) {
        Scalar s;
        s.type = Scalar::Type::String;
        s.raw = v;
        return Self().OnScalar(s);
    }
    bool binary(Json::binary_t&) { return false; }

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
};

// Parses the first JSON value of a text and keeps it if it is a scalar. Used where a string member is
// "parsed again as JSON" (Integer and Boolean fields).
class ScalarSax final : public ScalarEvents<ScalarSax> {
public:
    std::optional<Scalar> value;

    // A container is never a Boolean or an integer: stop at once.
    bool start_object(std::size_t) { return false; }
    bool key(Json::string_t&) { return false; }
    bool end_object() { return false; }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // The parser's texts last only for the call: the value keeps a copy.
    bool OnScalar(const Scalar& s) {
        raw_ = s.raw;
        value = s;
        value->raw = raw_;
        return true;
    }

private:
    std::string raw_;
};

// Calls `take` with the first JSON value of `utf8` if that is a Boolean or a number; false otherwise.
template <class Take> bool WithScalarAgain(std::string_view utf8, Take&& take) {
    ScalarSax sax;
    if (!Json::sax_parse(utf8.data(), utf8.data() + utf8.size(), &sax, Json::input_format_t::json, false) ||
        !sax.value || sax.value->type == Scalar::Type::Null || sax.value->type == Scalar::Type::String) {
        return false;
    }
    return take(*sax.value);
}

// Conversions of one scalar into one field; false = the field fails.
bool ToString(std::u16string& out, const Scalar& v) {
    switch (v.type) {
    case Scalar::Type::Null:
        out.clear();
        return true;
    case Scalar::Type::Boolean:
        out = v.b ? u"true" : u"false";
        return true;
    case Scalar::Type::Integer:
        out = WidenBytes(std::to_string(v.i));
        return true;
    case Scalar::Type::Unsigned:
        out = WidenBytes(std::to_string(v.u));
        return true;
    case Scalar::Type::Float:
        out = WidenBytes(HasIntegerSyntax(v.raw) ? std::string(v.raw) : FormatJsonDouble(v.d));
        return true;
    case Scalar::Type::String:
        out = Utf8ToUtf16(v.raw); // the parser has checked it is UTF-8
        return true;
    }
    return false;
}

// Integer and Boolean share their rules apart from the final step; `again` forbids a second re-parse.
bool ToInteger(std::int32_t& out, const Scalar& v, bool again = true) {
    switch (v.type) {
    case Scalar::Type::Boolean:
        out = v.b ? 1 : 0;
        return true;
    case Scalar::Type::Integer:
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.i)));
        return true;
    case Scalar::Type::Unsigned:
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.u));
        return true;
    case Scalar::Type::Float:
        if (!HasIntegerSyntax(v.raw)) {
            return false;
        }
        out = Low32OfDecimal(v.raw);
        return true;
    case Scalar::Type::String: {
        if (!again) {
            return false;
        }
        return WithScalarAgain(v.raw, [&](const Scalar& inner) { return ToInteger(out, inner, false); });
    }
    case Scalar::Type::Null:
        return false;
    }
    return false;
}

bool ToBoolean(bool& out, const Scalar& v, bool again = true) {
    switch (v.type) {
    case Scalar::Type::Boolean:
        out = v.b;
        return true;
    case Scalar::Type::Integer:
        out = v.i != 0;
        return true;
    case Scalar::Type::Unsigned:
        out = v.u != 0;
        return true;
    case Scalar::Type::Float:
        if (!HasIntegerSyntax(v.raw)) {
            return false;
        }
        out = v.raw.find_first_not_of("-0") != std::string_view::npos;
        return true;
    case Scalar::Type::String: {
        if (!again) {
            return false;
        }
        return WithScalarAgain(v.raw, [&](const Scalar& inner) { return ToBoolean(out, inner, false); });
    }
    case Scalar::Type::Null:
        return false;
    }
    return false;
}

// Double fields are read only by the service (NowVersion): numbers are taken as they are, a string is
// parsed again as JSON and must give a number; null, Booleans and containers fail.
bool ToDouble(double& out, const Scalar& v, bool again = true) {
    switch (v.type) {
    case Scalar::Type::Integer:
        out = static_cast<double>(v.i);
        return true;
    case Scalar::Type::Unsigned:
        out = static_cast<double>(v.u);
        return true;
    case Scalar::Type::Float:
        out = v.d;
        return true;
    case Scalar::Type::String: {
        if (!again) {
            return false;
        }
        return WithScalarAgain(v.raw, [&](const Scalar& inner) { return ToDouble(out, inner, false); });
    }
    case Scalar::Type::Null:
    case Scalar::Type::Boolean:
        return false;
    }
    return false;
}

void ResetField(const FieldDesc& f, void* record) {
    switch (f.kind) {
    case FieldKind::String:
        f.Of<std::u16string>(record).clear();
        break;
    case FieldKind::Integer:
        f.Of<std::int32_t>(record) = 0;
        break;
    case FieldKind::Boolean:
        f.Of<bool>(record) = false;
        break;
    case FieldKind::Double:
        f.Of<double>(record) = 0.0;
        break;
    case FieldKind::StringArray:
        f.Of<std::vector<std::u16string>>(record).clear();
        break;
    case FieldKind::HitArray:
        f.Of<std::vector<SearchHit>>(record).clear();
        break;
    }
}

// One element of an array (or the single value that stands for an array of one element).
bool ConvertElement(const FieldDesc& f, void* record, const Scalar& v) {
    if (f.kind == FieldKind::StringArray) {
        auto& list = f.Of<std::vector<std::u16string>>(record);
        list.emplace_back();
        return ToString(list.back(), v);
    }
    auto& hits = f.Of<std::vector<SearchHit>>(record);
    if (v.type == Scalar::Type::Null) {
        hits.emplace_back(); // absent hit
        return true;
    }
    return false;
}

bool ConvertMember(const FieldDesc& f, void* record, const Scalar& v) {
    switch (f.kind) {
    case FieldKind::String:
        return ToString(f.Of<std::u16string>(record), v);
    case FieldKind::Integer:
        return ToInteger(f.Of<std::int32_t>(record), v);
    case FieldKind::Boolean:
        return ToBoolean(f.Of<bool>(record), v);
    case FieldKind::Double:
        return ToDouble(f.Of<double>(record), v);
    case FieldKind::StringArray:
    case FieldKind::HitArray:
        if (v.type == Scalar::Type::Null) {
            return true; // null: empty array (already reset)
        }
        return ConvertElement(f, record, v);
    }
    return false;
}

// Converts while the parser runs, so that no document tree is built. Conversion failures are only noted:
// the whole text must still parse, because a text that does not parse gives no record rather than an
// error. A member that occurs twice counts with its last occurrence, as with a parsed object.
class RecordSax final : public ScalarEvents<RecordSax> {
    friend class ScalarEvents<RecordSax>;

public:
    RecordSax(void* record, std::span<const FieldDesc> fields, const ReadProgress* progress)
        : record_(record), fields_(fields), progress_(progress && *progress ? progress : nullptr) {}

    enum class Outcome { Record, NoRecord, Failed };
    Outcome Result() const {
        if (!started_ || topNull_) {
            return Outcome::NoRecord;
        }
        return failed_ ? Outcome::Failed : Outcome::Record;
    }

    bool start_object(std::size_t) {
        if (frames_.empty()) {
            if (started_) {
                return false;
            }
            started_ = true;
            PushRecord(record_, fields_, kNoOwner, -1);
            return true;
        }
        Frame& top = frames_.back();
        switch (top.type) {
        case Frame::Type::Skip:
            PushSkip();
            return true;
        case Frame::Type::Record: {
            if (top.current < 0) {
                PushSkip();
                return true;
            }
            const FieldDesc& f = top.fields[static_cast<std::size_t>(top.current)];
            if (f.kind == FieldKind::HitArray) {
                // A single object where an array of hits is expected: an array of that one hit.
                PushHit(f.Of<std::vector<SearchHit>>(top.record), frames_.size() - 1, top.current);
            } else {
                FailField(frames_.size() - 1, top.current);
                PushSkip();
            }
            return true;
        }
        case Frame::Type::Array: {
            const FieldDesc& f = *top.arrayField;
            if (f.kind == FieldKind::HitArray) {
                PushHit(f.Of<std::vector<SearchHit>>(top.record), top.ownerFrame, top.ownerField);
            } else {
                FailField(top.ownerFrame, top.ownerField);
                PushSkip();
            }
            return true;
        }
        }
        return true;
    }

    bool key(Json::string_t& name) {
        Frame& top = frames_.back();
        if (top.type != Frame::Type::Record) {
            return true;
        }
        top.current = -1;
        for (std::size_t i = 0; i < top.fields.size(); ++i) {
            if (top.fields[i].name == name) {
                const std::uint32_t bit = 1u << i;
                top.current = static_cast<int>(i);
                top.seen |= bit;
                top.failed &= ~bit;
                ResetField(top.fields[i], top.record);
                break;
            }
        }
        return true;
    }

    bool end_object() { return PopFrame(); }

    bool start_array(std::size_t) {
        if (frames_.empty()) {
            if (started_) {
                return false;
            }
            // An array is not a record.
            started_ = true;
            failed_ = true;
            PushSkip();
            return true;
        }
        Frame& top = frames_.back();
        if (top.type == Frame::Type::Record && top.current >= 0) {
            const FieldDesc& f = top.fields[static_cast<std::size_t>(top.current)];
            if (f.kind == FieldKind::StringArray || f.kind == FieldKind::HitArray) {
                Frame a;
                a.type = Frame::Type::Array;
                a.record = top.record;
                a.arrayField = &f;
                a.ownerFrame = frames_.size() - 1;
                a.ownerField = top.current;
                frames_.push_back(a);
            } else {
                FailField(frames_.size() - 1, top.current);
                PushSkip();
            }
            return true;
        }
        if (top.type == Frame::Type::Array) {
            // Arrays of arrays have no reading.
            FailField(top.ownerFrame, top.ownerField);
        }
        PushSkip();
        return true;
    }

    bool end_array() { return PopFrame(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static constexpr std::size_t kNoOwner = static_cast<std::size_t>(-1);

    struct Frame {
        enum class Type { Record, Array, Skip } type = Type::Skip;
        void* record = nullptr;                // Record: the record; Array: the record holding the array
        std::span<const FieldDesc> fields;     // Record
        int current = -1;                      // Record: field of the member being read, -1 unknown name
        std::uint32_t seen = 0;                // Record: fields met
        std::uint32_t failed = 0;              // Record: fields that failed
        const FieldDesc* arrayField = nullptr; // Array
        std::size_t ownerFrame = kNoOwner;     // Record (nested hit) and Array: which field they fill
        int ownerField = -1;
    };

    void PushSkip() {
        Frame s;
        s.type = Frame::Type::Skip;
        frames_.push_back(s);
    }

    void PushRecord(void* record, std::span<const FieldDesc> fields, std::size_t ownerFrame, int ownerField) {
        Frame r;
        r.type = Frame::Type::Record;
        r.record = record;
        r.fields = fields;
        r.ownerFrame = ownerFrame;
        r.ownerField = ownerField;
        frames_.push_back(r);
    }

    void PushHit(std::vector<SearchHit>& hits, std::size_t ownerFrame, int ownerField) {
        if (progress_ && ++hitsSinceProgress_ == kHitsPerProgress) {
            hitsSinceProgress_ = 0;
            (*progress_)();
        }
        hits.push_back(std::make_shared<TNyxQarnDesktopSearchResultInfo>());
        PushRecord(hits.back().get(), RecordFields<TNyxQarnDesktopSearchResultInfo>::fields, ownerFrame,
                   ownerField);
    }

    void FailField(std::size_t frame, int field) {
        if (frame == kNoOwner) {
            failed_ = true;
        } else {
            frames_[frame].failed |= 1u << field;
        }
    }

    bool PopFrame() {
        if (frames_.empty()) {
            return false;
        }
        Frame done = frames_.back();
        frames_.pop_back();
        if (done.type == Frame::Type::Record) {
            // A missing member counts as null: empty for strings and arrays, a failure for the others.
            for (std::size_t i = 0; i < done.fields.size(); ++i) {
                const FieldKind k = done.fields[i].kind;
                if (!(done.seen & (1u << i)) &&
                    (k == FieldKind::Integer || k == FieldKind::Boolean || k == FieldKind::Double)) {
                    done.failed |= 1u << i;
                }
            }
            if (done.failed != 0) {
                FailField(done.ownerFrame, done.ownerField);
            }
        }
        return true;
    }

    bool OnScalar(const Scalar& v) {
        if (frames_.empty()) {
            if (started_) {
                return false;
            }
            started_ = true;
            if (v.type == Scalar::Type::Null) {
                topNull_ = true;
            } else {
                failed_ = true;
            }
            return true;
        }
        Frame& top = frames_.back();
        if (top.type == Frame::Type::Skip) {
            return true;
        }
        if (top.type == Frame::Type::Array) {
            if (!ConvertElement(*top.arrayField, top.record, v)) {
                FailField(top.ownerFrame, top.ownerField);
            }
            return true;
        }
        if (top.current < 0) {
            return true;
        }
        const FieldDesc& f = top.fields[static_cast<std::size_t>(top.current)];
        if (!ConvertMember(f, top.record, v)) {
            FailField(frames_.size() - 1, top.current);
        }
        return true;
    }

    static constexpr unsigned kHitsPerProgress = 256;

    void* record_;
    std::span<const FieldDesc> fields_;
    const ReadProgress* progress_;
    unsigned hitsSinceProgress_ = 0;
    std::vector<Frame> frames_;
    bool started_ = false;
    bool topNull_ = false;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// The direct reader
//
// Reads the text in one recursive descent straight into the record: strings are decoded from their JSON
// form into UTF-16 without a UTF-8 copy, no token is built but for numbers, and the wire's UTF-16 text is
// read as it is. It follows the conversion rules above and accepts a subset of what the parser accepts: a
// text it does not take on (bytes that need the parser's judgement, a lone surrogate escape, a number out of
// double's range, deep nesting, a byte-order mark, a text that does not parse) is read again by RecordSax,
// which then has the last word, so both readers give the same record for every text.

struct LeaveToParser {};

constexpr unsigned kHitsPerProgressCall = 256;

template <class CharT> class DirectReader {
public:
    DirectReader(std::basic_string_view<CharT> text, const ReadProgress* progress)
        : p_(text.data()), end_(text.data() + text.size()),
          progress_(progress && *progress ? progress : nullptr) {}

    RecordSax::Outcome Read(void* record, std::span<const FieldDesc> fields) {
        SkipSpace();
        switch (Peek()) {
        case '{':
            return ReadObject(record, fields, 0) ? RecordSax::Outcome::Record : RecordSax::Outcome::Failed;
        case 'n':
            Literal("null");
            return RecordSax::Outcome::NoRecord;
        default:
            // Any other value parses but is no record. What follows the first value is not read.
            SkipValue(0);
            return RecordSax::Outcome::Failed;
        }
    }

private:
    static constexpr int kMaxDepth = 256;

    // The unit at the read position; the end of the text leaves the text to the parser.
    unsigned Peek() const {
        if (p_ == end_) {
            throw LeaveToParser();
        }
        return static_cast<unsigned>(static_cast<std::make_unsigned_t<CharT>>(*p_));
    }

    void Expect(char c) {
        if (Peek() != static_cast<unsigned>(c)) {
            throw LeaveToParser();
        }
        ++p_;
    }

    void SkipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    void Literal(std::string_view word) {
        for (const char c : word) {
            Expect(c);
        }
    }

    static unsigned HexValue(unsigned c) {
        // c may be a UTF-16 code unit: only ASCII can be a digit.
        const int value = c < 0x80 ? HexDigitValue(static_cast<char>(c)) : -1;
        if (value < 0) {
            throw LeaveToParser();
        }
        return static_cast<unsigned>(value);
    }

    char16_t Hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            v = (v << 4) | HexValue(Peek());
            ++p_;
        }
        return static_cast<char16_t>(v);
    }

    // The length of the run from the read position of units that stand for themselves inside a string
    // (printable ASCII but '"' and '\\').
    std::size_t PlainRun() const {
        const CharT* q = p_;
        if constexpr (sizeof(CharT) == 1) {
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
            constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
            const auto hasLess = [](std::uint64_t v, std::uint64_t n) {
                return (v - kOnes * n) & ~v & kHigh;
            };
            while (end_ - q >= 8) {
                std::uint64_t w;
                std::memcpy(&w, q, sizeof w);
                if ((w & kHigh) != 0 || hasLess(w, 0x20) != 0 || hasLess(w ^ (kOnes * '"'), 1) != 0 ||
                    hasLess(w ^ (kOnes * '\\'), 1) != 0) {
                    break;
                }
                q += 8;
            }
        } else {
            constexpr std::uint64_t kOnes = 0x0001000100010001ULL;
            constexpr std::uint64_t kHigh = 0x8000800080008000ULL;
            const auto hasLess = [](std::uint64_t v, std::uint64_t n) {
                return (v - kOnes * n) & ~v & kHigh;
            };
            while (end_ - q >= 4) {
                std::uint64_t w;
                std::memcpy(&w, q, sizeof w);
                if ((w & 0xFF80FF80FF80FF80ULL) != 0 || hasLess(w, 0x20) != 0 ||
                    hasLess(w ^ (kOnes * u'"'), 1) != 0 || hasLess(w ^ (kOnes * u'\\'), 1) != 0) {
                    break;
                }
                q += 4;
            }
        }
        while (q != end_) {
            const auto c = static_cast<unsigned>(static_cast<std::make_unsigned_t<CharT>>(*q));
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                break;
            }
            ++q;
        }
        return static_cast<std::size_t>(q - p_);
    }

    // A string at the read position, decoded into `out` (appended): what Utf8ToUtf16 gives for the
    // parser's UTF-8 of it.
    void ReadString(std::u16string& out) {
        Expect('"');
        for (;;) {
            const std::size_t run = PlainRun();
            if (run != 0) {
                AppendRun(out, p_, run);
                p_ += run;
            }
            const unsigned c = Peek();
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                ++p_;
                ReadEscape(out);
            } else if (c >= 0x80 && sizeof(CharT) == 1) {
                ReadUtf8Sequence(out);
            } else {
                // A control character, or a wide unit (the parser reads the wire text as UTF-8).
                throw LeaveToParser();
            }
        }
    }

    void ReadEscape(std::u16string& out) {
        const unsigned e = Peek();
        ++p_;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out.push_back(static_cast<char16_t>(e));
            return;
        case 'b':
            out.push_back(u'\b');
            return;
        case 'f':
            out.push_back(u'\f');
            return;
        case 'n':
            out.push_back(u'\n');
            return;
        case 'r':
            out.push_back(u'\r');
            return;
        case 't':
            out.push_back(u'\t');
            return;
        case 'u': {
            const char16_t unit = Hex4();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                throw LeaveToParser();
            }
            out.push_back(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                Expect('\\');
                Expect('u');
                const char16_t low = Hex4();
                if (low < 0xDC00 || low > 0xDFFF) {
                    throw LeaveToParser();
                }
                out.push_back(low);
            }
            return;
        }
        default:
            throw LeaveToParser();
        }
    }

    // Well-formed UTF-8 only (what the parser accepts); anything else is the parser's to refuse.
    void ReadUtf8Sequence(std::u16string& out) {
        const std::string_view rest(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_));
        std::size_t i = 0;
        const char32_t cp = NextCodePoint(rest, i, Utf8Reading::Strict);
        if (cp >= kStrayByte) {
            throw LeaveToParser();
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        p_ += i;
    }

    // A number, true, false or null at the read position. A number's text is kept in number_ for as long as
    // the scalar is used.
    Scalar ReadScalar() {
        Scalar s;
        switch (Peek()) {
        case 't':
            Literal("true");
            s.type = Scalar::Type::Boolean;
            s.b = true;
            return s;
        case 'f':
            Literal("false");
            s.type = Scalar::Type::Boolean;
            return s;
        case 'n':
            Literal("null");
            return s;
        default:
            break;
        }
        number_.clear();
        const auto digits = [this] {
            std::size_t n = 0;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                number_.push_back(static_cast<char>(*p_++));
                ++n;
            }
            return n;
        };
        if (Peek() == '-') {
            number_.push_back('-');
            ++p_;
        }
        if (Peek() == '0') {
            number_.push_back('0');
            ++p_;
        } else if (digits() == 0) {
            throw LeaveToParser();
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            number_.push_back('.');
            ++p_;
            if (digits() == 0) {
                throw LeaveToParser();
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            number_.push_back(static_cast<char>(*p_++));
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                number_.push_back(static_cast<char>(*p_++));
            }
            if (digits() == 0) {
                throw LeaveToParser();
            }
        }
        const char* first = number_.data();
        const char* last = number_.data() + number_.size();
        if (integer) {
            // As the parser does: a signed value when negative, unsigned otherwise; one that does not fit
            // 64 bits is a floating-point number that keeps its text.
            if (number_.front() == '-') {
                const auto r = std::from_chars(first, last, s.i);
                if (r.ec == std::errc() && r.ptr == last) {
                    s.type = Scalar::Type::Integer;
                    return s;
                }
            } else {
                const auto r = std::from_chars(first, last, s.u);
                if (r.ec == std::errc() && r.ptr == last) {
                    s.type = Scalar::Type::Unsigned;
                    return s;
                }
            }
        }
        const auto r = std::from_chars(first, last, s.d);
        if (r.ec != std::errc() || r.ptr != last) {
            throw LeaveToParser(); // beyond double's range: the parser's own rules
        }
        s.type = Scalar::Type::Float;
        s.raw = number_;
        return s;
    }

    // Reads (and checks) a value that fills nothing.
    void SkipValue(int depth) {
        if (depth > kMaxDepth) {
            throw LeaveToParser();
        }
        switch (Peek()) {
        case '{': {
            ++p_;
            SkipSpace();
            if (Peek() == '}') {
                ++p_;
                return;
            }
            for (;;) {
                scratch_.clear();
                ReadString(scratch_);
                SkipSpace();
                Expect(':');
                SkipSpace();
                SkipValue(depth + 1);
                SkipSpace();
                if (Peek() == ',') {
                    ++p_;
                    SkipSpace();
                    continue;
                }
                Expect('}');
                return;
            }
        }
        case '[': {
            ++p_;
            SkipSpace();
            if (Peek() == ']') {
                ++p_;
                return;
            }
            for (;;) {
                SkipValue(depth + 1);
                SkipSpace();
                if (Peek() == ',') {
                    ++p_;
                    SkipSpace();
                    continue;
                }
                Expect(']');
                return;
            }
        }
        case '"':
            scratch_.clear();
            ReadString(scratch_);
            return;
        default:
            (void)ReadScalar();
            return;
        }
    }

    // A string where a field other than a string (or a string array's element) reads it: the conversions
    // take the parser's UTF-8.
    Scalar StringScalar() {
        scratch_.clear();
        ReadString(scratch_);
        stringUtf8_ = Utf16ToUtf8(scratch_);
        Scalar s;
        s.type = Scalar::Type::String;
        s.raw = stringUtf8_;
        return s;
    }

    bool ReadHit(std::vector<SearchHit>& hits, int depth) {
        if (progress_ && ++hitsSinceProgress_ == kHitsPerProgressCall) {
            hitsSinceProgress_ = 0;
            (*progress_)();
        }
        hits.push_back(std::make_shared<TNyxQarnDesktopSearchResultInfo>());
        return ReadObject(hits.back().get(), RecordFields<TNyxQarnDesktopSearchResultInfo>::fields,
                          depth + 1);
    }

    // One element of a string or hit array; false when it does not convert.
    bool ReadElement(const FieldDesc& f, void* record, int depth) {
        switch (Peek()) {
        case '{':
            if (f.kind == FieldKind::HitArray) {
                return ReadHit(f.Of<std::vector<SearchHit>>(record), depth);
            }
            SkipValue(depth + 1);
            return false;
        case '[':
            // Arrays of arrays have no reading.
            SkipValue(depth + 1);
            return false;
        case '"':
            if (f.kind == FieldKind::StringArray) {
                auto& list = f.Of<std::vector<std::u16string>>(record);
                list.emplace_back();
                ReadString(list.back());
                return true;
            }
            return ConvertElement(f, record, StringScalar());
        default:
            return ConvertElement(f, record, ReadScalar());
        }
    }

    // The value of a member that fills field f; false when it does not convert.
    bool ReadMember(const FieldDesc& f, void* record, int depth) {
        const bool isArray = f.kind == FieldKind::StringArray || f.kind == FieldKind::HitArray;
        switch (Peek()) {
        case '{':
            if (f.kind == FieldKind::HitArray) {
                // A single object where an array of hits is expected: an array of that one hit.
                return ReadHit(f.Of<std::vector<SearchHit>>(record), depth);
            }
            SkipValue(depth + 1);
            return false;
        case '[': {
            if (!isArray) {
                SkipValue(depth + 1);
                return false;
            }
            ++p_;
            SkipSpace();
            bool ok = true;
            if (Peek() == ']') {
                ++p_;
                return true;
            }
            for (;;) {
                ok = ReadElement(f, record, depth + 1) && ok;
                SkipSpace();
                if (Peek() == ',') {
                    ++p_;
                    SkipSpace();
                    continue;
                }
                Expect(']');
                return ok;
            }
        }
        case '"':
            if (f.kind == FieldKind::String) {
                ReadString(f.Of<std::u16string>(record));
                return true;
            }
            if (isArray) {
                return ReadElement(f, record, depth);
            }
            return ConvertMember(f, record, StringScalar());
        default:
            return ConvertMember(f, record, ReadScalar());
        }
    }

    static bool SameName(std::string_view name, const std::u16string& key) {
        if (name.size() != key.size()) {
            return false;
        }
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (static_cast<char16_t>(static_cast<unsigned char>(name[i])) != key[i]) {
                return false;
            }
        }
        return true;
    }

    // An object read into a record; false when some field failed.
    bool ReadObject(void* record, std::span<const FieldDesc> fields, int depth) {
        if (depth > kMaxDepth) {
            throw LeaveToParser();
        }
        Expect('{');
        std::uint32_t seen = 0;
        std::uint32_t failed = 0;
        SkipSpace();
        if (Peek() == '}') {
            ++p_;
        } else {
            for (;;) {
                key_.clear();
                ReadString(key_);
                SkipSpace();
                Expect(':');
                SkipSpace();
                int current = -1;
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    if (SameName(fields[i].name, key_)) {
                        current = static_cast<int>(i);
                        break;
                    }
                }
                if (current < 0) {
                    SkipValue(depth + 1);
                } else {
                    // A member that occurs twice counts with its last occurrence.
                    const FieldDesc& f = fields[static_cast<std::size_t>(current)];
                    const std::uint32_t bit = 1u << current;
                    seen |= bit;
                    failed &= ~bit;
                    ResetField(f, record);
                    if (!ReadMember(f, record, depth)) {
                        failed |= bit;
                    }
                }
                SkipSpace();
                if (Peek() == ',') {
                    ++p_;
                    SkipSpace();
                    continue;
                }
                Expect('}');
                break;
            }
        }
        // A missing member counts as null: empty for strings and arrays, a failure for the others.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const FieldKind k = fields[i].kind;
            if (!(seen & (1u << i)) &&
                (k == FieldKind::Integer || k == FieldKind::Boolean || k == FieldKind::Double)) {
                failed |= 1u << i;
            }
        }
        return failed == 0;
    }

    const CharT* p_;
    const CharT* end_;
    const ReadProgress* progress_;
    unsigned hitsSinceProgress_ = 0;
    std::u16string key_;
    std::u16string scratch_;
    std::string number_;
    std::string stringUtf8_;
};

// The direct reader first; the parser's reading when the direct reader leaves the text to it.
template <class CharT, class Fallback>
RecordSax::Outcome ReadRecordText(std::basic_string_view<CharT> text, void* record,
                                  std::span<const FieldDesc> fields, const ReadProgress* progress,
                                  Fallback&& fallback) {
    try {
        return DirectReader<CharT>(text, progress).Read(record, fields);
    } catch (const LeaveToParser&) {
        for (const FieldDesc& f : fields) {
            ResetField(f, record);
        }
        return fallback();
    }
}

} // namespace

void AppendJsonStringUtf8(std::string& out, std::string_view utf8) {
    AppendJsonStringOfUtf8(out, utf8);
}

void AppendJsonStringText(std::string& out, std::u16string_view text) {
    AppendJsonString(out, text);
}

std::string FormatJsonDouble(double value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    return std::string(buf, r.ptr);
}

namespace detail {

void WriteJsonRecord(std::u16string& out, const void* record, std::span<const FieldDesc> fields) {
    out.push_back(u'{');
    bool first = true;
    for (const FieldDesc& f : fields) {
        if (!first) {
            out.push_back(u',');
        }
        first = false;
        AppendName(out, f.name);
        AppendValue(out, f, record);
    }
    out.push_back(u'}');
}

namespace {

bool RecordOrThrow(RecordSax::Outcome outcome) {
    switch (outcome) {
    case RecordSax::Outcome::Record:
        return true;
    case RecordSax::Outcome::NoRecord:
        return false;
    case RecordSax::Outcome::Failed:
        break;
    }
    throw EMarshallingError();
}

RecordSax::Outcome ParseRecord(std::string_view utf8, void* record, std::span<const FieldDesc> fields,
                               const ReadProgress* progress) {
    RecordSax sax(record, fields, progress);
    // Not strict: parsing stops after the first complete value and ignores what follows.
    if (!Json::sax_parse(utf8.data(), utf8.data() + utf8.size(), &sax, Json::input_format_t::json, false)) {
        return RecordSax::Outcome::NoRecord;
    }
    return sax.Result();
}

} // namespace

bool ReadJsonRecord(std::string_view utf8, void* record, std::span<const FieldDesc> fields,
                    const ReadProgress* progress) {
    return RecordOrThrow(ReadRecordText(utf8, record, fields, progress,
                                        [&] { return ParseRecord(utf8, record, fields, progress); }));
}

bool ReadJsonRecord(std::u16string_view text, void* record, std::span<const FieldDesc> fields,
                    const ReadProgress* progress) {
    if (progress && *progress) {
        (*progress)();
    }
    return RecordOrThrow(ReadRecordText(text, record, fields, progress, [&] {
        // An unpaired surrogate gives bytes that are not UTF-8, so such a text does not parse.
        const std::string utf8 = Utf16ToUtf8(text);
        return ParseRecord(utf8, record, fields, progress);
    }));
}

bool ReadJsonRecordByParser(std::string_view utf8, void* record, std::span<const FieldDesc> fields) {
    return RecordOrThrow(ParseRecord(utf8, record, fields, nullptr));
}

} // namespace detail

} // namespace qarn
