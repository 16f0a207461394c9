#pragma once

#include <QString>

namespace qarn {

// Percent-encodes a text one UTF-16 code unit at a time (no UTF-8 step): letters, digits, "-", "." and "_"
// stay, a space becomes "+" or "%20", every other unit becomes "%" and its value in upper-case hex with at
// least two digits ("%0A", "%E9", "%100", "%4E2D"; a surrogate pair gives two escapes).
QString UrlEncode(const QString& text, bool spaceAsPlus);

} // namespace qarn
