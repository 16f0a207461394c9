#pragma once

#include <cstddef>
#include <string>

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). One pass, table lookups, output
// allocated once at its final size. The decoder trusts its input and never reports an error: characters
// outside the alphabet count as 0, a trailing incomplete group is ignored, and it never reads or writes
// outside its buffers.

std::size_t Base64EncodedLength(std::size_t n);
std::size_t Base64EncodeBuffer(const void* source, std::size_t n, char* dest);
std::string Base64Encode(const void* bytes, std::size_t n);
std::string Base64Encode(const std::string& bytes);
// The encoded text as it stands inside a JSON string of the records' writer ("/" written as \/). dest
// needs room for 2 * Base64EncodedLength(n) + 2 bytes (the last two are scratch); returns the bytes written.
std::size_t Base64EncodeJsonEscaped(const void* source, std::size_t n, char* dest);
// The encoded text as UTF-16 (one code unit per character), written in place.
std::u16string Base64EncodeWide(const void* bytes, std::size_t n);
// Narrows the text one code unit per byte first; the wire only passes ASCII through here.
std::string Base64Encode(const std::u16string& text);

// Decoded byte count of a text of n characters; pads receives the number of "=" that shorten it (0..2).
std::size_t Base64DecodedLength(const char* text, std::size_t n, std::size_t& pads);
std::size_t Base64DecodedLength(const char* text, std::size_t n);
std::size_t Base64DecodeBuffer(const char* text, std::size_t n, void* dest);
// The decoded bytes widened to UTF-16, one byte per code unit.
std::u16string Base64Decode(const char* text, std::size_t n);
std::u16string Base64Decode(const std::string& text);
// The decoded bytes as they are.
std::string Base64DecodeBytes(const char* text, std::size_t n);
// Straight from UTF-16 text; code units above 255 count as 0 like any other stray character.
std::string Base64DecodeBytes(const char16_t* text, std::size_t n);
