#pragma once

// JSON forms of the records in BaseDefineUnit.h and DefineUnit.h.
//
//   std::u16string text = qarn::ToJsonText(record);             // compact, escaped, ASCII only
//   std::optional<T> r  = qarn::FromJsonText<T>(text);           // std::nullopt: no record (empty text,
//                                                                // not JSON, null); throws
//                                                                // qarn::EMarshallingError on failure
//
// Implemented for: TRequestObject, TResponseObject, the three request and three reply records and
// TNyxQarnDesktopSearchResultInfo. Each record's members are described once in JsonFields.h.
//
// FromJsonText takes the text either as UTF-16 (a reply as it came off the wire, one code unit per byte,
// or an unsealed body) or as UTF-8. Text after the first complete JSON value is ignored. A text that is
// not JSON gives no record; so does a string holding an unpaired surrogate escape ("\ud800" alone), which
// the JSON parser does not accept.

#include "DefineUnit.h"
#include "Errors.h"
#include "JsonFields.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qarn {

// Called now and then while a long text is read (every few hundred hits), so that a caller can keep other
// work going. What it throws ends the reading and reaches the reader's caller.
using ReadProgress = std::function<void()>;

namespace detail {
void WriteJsonRecord(std::u16string& out, const void* record, std::span<const FieldDesc> fields);
// False: no record. Throws EMarshallingError when a member does not convert.
bool ReadJsonRecord(std::string_view utf8, void* record, std::span<const FieldDesc> fields,
                    const ReadProgress* progress = nullptr);
bool ReadJsonRecord(std::u16string_view text, void* record, std::span<const FieldDesc> fields,
                    const ReadProgress* progress = nullptr);
// The same by the JSON parser's events alone. ReadJsonRecord reads the text directly and hands it to the
// parser only when the text needs the parser's judgement; both give the same record for every text, which
// the tests check with this one.
bool ReadJsonRecordByParser(std::string_view utf8, void* record, std::span<const FieldDesc> fields);
} // namespace detail

// The record read by the JSON parser alone (see detail::ReadJsonRecordByParser).
template <JsonRecord R> std::optional<R> FromJsonTextByParser(std::string_view utf8) {
    R record;
    if (!detail::ReadJsonRecordByParser(utf8, &record, RecordFields<R>::fields)) {
        return std::nullopt;
    }
    return record;
}

// The record's compact JSON text. Only ASCII code units appear in it; every other code unit is escaped.
template <JsonRecord R> std::u16string ToJsonText(const R& record) {
    std::u16string out;
    detail::WriteJsonRecord(out, &record, RecordFields<R>::fields);
    return out;
}

template <JsonRecord R>
std::optional<R> FromJsonText(std::u16string_view text, const ReadProgress& progress = ReadProgress()) {
    R record;
    if (!detail::ReadJsonRecord(text, &record, RecordFields<R>::fields, &progress)) {
        return std::nullopt;
    }
    return record;
}

template <JsonRecord R> std::optional<R> FromJsonText(std::string_view utf8) {
    R record;
    if (!detail::ReadJsonRecord(utf8, &record, RecordFields<R>::fields)) {
        return std::nullopt;
    }
    return record;
}

// Overloads for text literals and strings, so that FromJsonText<T>(u"...") and FromJsonText<T>("...") pick
// the intended form without ambiguity.
template <JsonRecord R> std::optional<R> FromJsonText(const std::u16string& text) {
    return FromJsonText<R>(std::u16string_view(text));
}
template <JsonRecord R> std::optional<R> FromJsonText(const char16_t* text) {
    return FromJsonText<R>(std::u16string_view(text));
}
template <JsonRecord R> std::optional<R> FromJsonText(const std::string& utf8) {
    return FromJsonText<R>(std::string_view(utf8));
}
template <JsonRecord R> std::optional<R> FromJsonText(const char* utf8) {
    return FromJsonText<R>(std::string_view(utf8));
}

// The JSON string (quotes included) that the writer puts out for a text, appended to a byte text: ASCII
// only, one byte per code unit. The UTF-8 form reads the text as Utf8ToUtf16 does (a stray byte is U+FFFD,
// a sequence cut short by the end ends the text), so both give the bytes of ToJsonText's string for the
// same text; the UTF-8 form never builds the UTF-16 copy.
void AppendJsonStringUtf8(std::string& out, std::string_view utf8);
void AppendJsonStringText(std::string& out, std::u16string_view text);

// The writer's form of a Double: general notation, at most 15 significant digits, "." as the separator
// whatever the locale ("1", "1.5", "1e+300"). Also the text of a fraction/exponent number read into a
// string field.
std::string FormatJsonDouble(double value);

} // namespace qarn
