#pragma once

// The one form in which the service compares names and keywords, so that a search matches whatever way a
// name's text was typed: Unicode NFKC with case folding (full-width and other compatibility forms, case,
// ligatures) and then Traditional Chinese characters as Simplified, character by character. Names are
// shown as imported; only their search keys are folded.

#include <stdexcept>
#include <string>
#include <string_view>

namespace qarn {

class ETextFoldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folded form of a UTF-8 text. Bytes that are not well-formed UTF-8 pass through unchanged (each such
// byte stands for itself and the text around it is folded as if it were cut there), so folding never fails
// on a text and the folded form of a folded text is that text. Text of ASCII only takes a fast path
// (letters lowered, the same as the full folding gives). Safe to call from several threads.
std::string FoldForSearch(std::string_view utf8);

// Loads the folding tables now (they are loaded by the first fold otherwise). Raises ETextFoldError when
// the Chinese script table cannot be loaded; a fold would raise the same.
void LoadSearchFolding();

} // namespace qarn
