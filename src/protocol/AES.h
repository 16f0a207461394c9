#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarn {

using AesKey = std::array<std::uint8_t, 16>;

// First 16 bytes of SHA-256 over the password's UTF-16LE code units. Derived afresh by every call.
AesKey DeriveAesKey(std::u16string_view password);

// Base64 of a byte array (no line breaks) and back; a trailing incomplete group is ignored.
std::u16string MimeEncodeBytes(std::string_view bytes);
std::string MimeDecodeBytes(std::u16string_view text);

// AES-128-CBC, zero IV, PKCS#7, over the text's UTF-16LE bytes; the result is the Base64 of the cipher
// bytes. An empty text gives an empty result. An empty password raises EAssertionFailed; bytes that do not
// decrypt raise EOSError with the bad-data code.
std::u16string EncryptString(std::u16string_view text, std::u16string_view password);
std::u16string DecryptString(std::u16string_view text, std::u16string_view password);

// UTF-16LE bytes of a text, two per code unit, and back (an odd last byte is dropped).
std::string Utf16LeBytes(std::u16string_view text);
std::u16string FromUtf16Le(std::string_view bytes);

// The same on raw bytes, for callers that already hold them.
std::string EncryptBytes(std::string_view plain, const AesKey& key);
std::string DecryptBytes(std::string_view cipher, const AesKey& key);

} // namespace qarn
