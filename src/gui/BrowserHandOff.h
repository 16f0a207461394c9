#pragma once

#include <QString>

namespace qarn {

// Opens a web address in the desktop's browser exactly as it is written. QDesktopServices takes a QUrl, and
// a QUrl reads escapes of letters and digits as the characters themselves ("%4E2D" becomes "N2D", which
// RFC 3986 counts as the same address); the cloud-play page needs the client's escapes as they were made.
// On Unix the address is the one argument of xdg-open, on Windows the target of the shell's "open" action.
// Only http(s) addresses of printable ASCII are handed on; returns false when nothing was started.
bool OpenAddressAsWritten(const QString& address);

} // namespace qarn
