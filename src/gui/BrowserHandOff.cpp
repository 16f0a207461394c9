/*
 * Checks that an address is http or https in printable ASCII, then passes the string itself, not a
 * parsed URL, to the platform's opener.
 */
#include "BrowserHandOff.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace qarn {

namespace {

bool IsWebAddress(const QString& address) {
    if (!address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        return false;
    }
    for (const QChar c : address) {
        // Turns away control characters, the space (0x20), DEL (0x7F) and everything beyond ASCII,
        // so a Chinese character must already be percent-encoded when it gets here.
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace

bool OpenAddressAsWritten(const QString& address) {
    if (!IsWebAddress(address)) {
        return false;
    }
#ifdef _WIN32
    const std::wstring target = address.toStdWString();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW signals success with a value above 32; lower values are error codes, so a
    // plain non-zero test would take failures for success.
    return result > 32;
#elif defined(__APPLE__)
    return QProcess::startDetached(QStringLiteral("/usr/bin/open"), {address});
#else
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!opener.isEmpty()) {
        return QProcess::startDetached(opener, {address});
    }
    // Without xdg-open, Qt's own hand-off: the same page, with escapes of letters and digits decoded.
    return QDesktopServices::openUrl(QUrl(address));
#endif
}

} // namespace qarn
