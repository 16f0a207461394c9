/*
 * Escapes text for use in a URL by walking its UTF-16 units and sorting them into three cases:
 * space, unreserved, and the rest.
 */
#include "UrlEncode.h"

namespace qarn {

namespace {

// Only ASCII ranges are tested, so an accented letter is escaped, and so is "~".
constexpr bool IsUnreserved(char16_t u) {
    return (u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || u == u'-' ||
           u == u'.' || u == u'_';
}

} // namespace

QString UrlEncode(const QString& text, bool spaceAsPlus) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    QString out;
    out.reserve(text.size() * 3);
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u == u' ') {
            out += spaceAsPlus ? QStringLiteral("+") : QStringLiteral("%20");
        } else if (IsUnreserved(u)) {
            out += ch;
        } else {
            out += QChar(u'%');
            // At least two digits, no further leading zeros.
            int digits = u > 0xFFF ? 4 : u > 0xFF ? 3 : 2;
            // Takes the highest hex digit first: 0x20AC has four digits, so the shifts 12, 8, 4, 0
            // give "%20AC".
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
                out += QChar(kHex[(u >> shift) & 0xF]);
        }
    }
    return out;
}

} // namespace qarn
