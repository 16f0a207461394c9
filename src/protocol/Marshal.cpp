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
// for every run.)
template <class CharT> void AppendRun(std::u16string& out, const CharT* from, std::size_t count) {
    if constexpr (std::is_same_v<CharT, char16_t>) {
        out.append(from, count);
    } else {
        const std::size_t at = out.size();
        out.resize(at + count);
        for (std::size_t k = 0; k < count; ++k) {
            out[at + k] = static_cast<char16_t>(static_cast<unsigned char>(from[k]));
        }
    }
}

template <class CharT> void AppendJsonString(std::u16string& out, std::basic_string_view<CharT> text) {
    // Most text needs no escape: room for all of it at once (the string still grows geometrically).
    out.reserve(out.size() + text.size() + 2);
    out.push_back(u'"');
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
        const auto c = static_cast<char16_t>(text[run]);
        out.push_back(u'\\');
        if (const char16_t e = ShortEscape(c)) {
            out.push_back(e);
        } else {
            // Each code unit on its own, surrogates included; lower-case hex.
            const char16_t u[5] = {u'u', kHexDigits[(c >> 12) & 0xF], kHexDigits[(c >> 8) & 0xF],
                                   kHexDigits[(c >> 4) & 0xF], kHexDigits[c & 0xF]};
            out.append(u, 5);
        }
        i = run + 1;
    }
    out.push_back(u'"');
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

    // One element of an array (or the single value that stands for an array of one element).
    static bool ConvertElement(const FieldDesc& f, void* record, const Scalar& v) {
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

    static bool ConvertMember(const FieldDesc& f, void* record, const Scalar& v) {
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

} // namespace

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

bool ReadJsonRecord(std::string_view utf8, void* record, std::span<const FieldDesc> fields,
                    const ReadProgress* progress) {
    RecordSax sax(record, fields, progress);
    // Not strict: parsing stops after the first complete value and ignores what follows.
    if (!Json::sax_parse(utf8.data(), utf8.data() + utf8.size(), &sax, Json::input_format_t::json, false)) {
        return false;
    }
    switch (sax.Result()) {
    case RecordSax::Outcome::Record:
        return true;
    case RecordSax::Outcome::NoRecord:
        return false;
    case RecordSax::Outcome::Failed:
        break;
    }
    throw EMarshallingError();
}

bool ReadJsonRecord(std::u16string_view text, void* record, std::span<const FieldDesc> fields,
                    const ReadProgress* progress) {
    // An unpaired surrogate gives bytes that are not UTF-8, so such a text does not parse.
    const std::string utf8 = Utf16ToUtf8(text);
    if (progress && *progress) {
        (*progress)();
    }
    return ReadJsonRecord(std::string_view(utf8), record, fields, progress);
}

} // namespace detail

} // namespace qarn
