// The record reader on arbitrary text, for the envelope, every request and reply record and the hit.
// The first byte picks the record and whether the text goes in as UTF-8 or as UTF-16 (one code unit per
// byte, as a reply comes off the wire). Besides not crashing, the reader must agree with the writer: a
// record that was read writes a text that reads back to the same record (same written text again). And
// the reader, which reads most texts directly, must give what the JSON parser's reading gives: the same
// record, no record, or the same failure.

#include "Marshal.h"
#include "TextConv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// What a reading gave: no record, a failure, or the record's written text.
enum class Outcome { NoRecord, Fails, Record };

template <class R, class Read> Outcome Reading(Read&& read, std::optional<R>& record) {
    try {
        record = read();
    } catch (const qarn::EMarshallingError&) {
        return Outcome::Fails;
    }
    return record ? Outcome::Record : Outcome::NoRecord;
}

template <class R> void Check(std::string_view bytes, bool wide) {
    std::optional<R> record;
    std::optional<R> parsed;
    Outcome outcome;
    Outcome byParser;
    if (wide) {
        std::u16string text(bytes.size(), u'\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            text[i] = static_cast<unsigned char>(bytes[i]);
        }
        outcome = Reading<R>([&] { return qarn::FromJsonText<R>(std::u16string_view(text)); }, record);
        const std::string utf8 = qarn::Utf16ToUtf8(text);
        byParser = Reading<R>([&] { return qarn::FromJsonTextByParser<R>(utf8); }, parsed);
    } else {
        outcome = Reading<R>([&] { return qarn::FromJsonText<R>(bytes); }, record);
        byParser = Reading<R>([&] { return qarn::FromJsonTextByParser<R>(bytes); }, parsed);
    }
    if (outcome != byParser || (record && qarn::ToJsonText(*record) != qarn::ToJsonText(*parsed))) {
        std::abort(); // the direct reading and the parser's differ
    }
    if (!record) {
        return;
    }
    const std::u16string once = qarn::ToJsonText(*record);
    std::optional<R> again;
    try {
        again = qarn::FromJsonText<R>(std::u16string_view(once));
    } catch (const qarn::EMarshallingError&) {
        std::abort(); // the reader refused what the writer wrote
    }
    if (!again || qarn::ToJsonText(*again) != once) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool wide = (selector & 0x80) != 0;
    switch (selector % 9) {
    case 0:
        Check<qarn::TRequestObject>(bytes, wide);
        break;
    case 1:
        Check<qarn::TResponseObject>(bytes, wide);
        break;
    case 2:
        Check<qarn::TNyxQarnDesktopClientIniRequest>(bytes, wide);
        break;
    case 3:
        Check<qarn::TNyxQarnDesktopClientIniResponse>(bytes, wide);
        break;
    case 4:
        Check<qarn::TNyxQarnDesktopSearchRequest>(bytes, wide);
        break;
    case 5:
        Check<qarn::TNyxQarnDesktopSearchResponse>(bytes, wide);
        break;
    case 6:
        Check<qarn::TNyxQarnDesktopCheckUpdateRequest>(bytes, wide);
        break;
    case 7:
        Check<qarn::TNyxQarnDesktopCheckUpdateResponse>(bytes, wide);
        break;
    default:
        Check<qarn::TNyxQarnDesktopSearchResultInfo>(bytes, wide);
        break;
    }
    return 0;
}
