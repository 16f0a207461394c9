#pragma once

#include "AES.h"

#include <string>
#include <string_view>

namespace qarn {

// The form of both envelope fields: Base64 of Base64 of the AES-128-CBC encryption of the text's UTF-16LE
// bytes, under the service pass phrase (a setting of each program: the client's Settings, the service's
// ServiceConfig). The empty text seals to the empty text.
std::u16string SealText(std::u16string_view text, std::u16string_view passphrase);
// Raises EOSError ("Bad Data.") when the text does not decrypt.
std::u16string UnsealText(std::u16string_view sealed, std::u16string_view passphrase);

// The sealed form of a text of one byte per code unit (an ASCII JSON text: the same result as SealText of
// its UTF-16 form), appended as it stands inside a JSON string of the records' writer ("/" as \/). The
// text goes through in pieces that stay in the cache, each widened, encrypted and encoded twice straight
// into `out`. The empty text appends nothing.
void AppendSealedJsonString(std::string& out, std::string_view bytes, const AesKey& key);

} // namespace qarn
