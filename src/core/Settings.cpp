/*
 * Builds a Settings object by checking text values from up to three sources and keeping the best
 * usable one for each key. Load() starts from the build's defaults, reads the settings file into a
 * map, then walks the key table: for each key it tries the environment and then the file, both
 * through Apply(), which validates by Kind and stores on success only. Reasons for rejected values
 * are gathered per key and turned into messages once the winning source is known. File entries no
 * key claimed are reported last.
 */
#include "Settings.h"

#include "SettingsDefaults.h"
#include "TextConv.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <charconv>
#include <cstdlib>
#include <map>
#include <string_view>

namespace qarn {

namespace {

// The whole text must be a number: from_chars skips no leading blanks and takes no plus sign,
// "250ms" stops before the end, and a value too large for int sets ec. All of these, like zero and
// negatives, give the fallback. Callers may therefore pass 0 as a fallback that no accepted value
// can equal.
int ParseTimeout(const std::string& text, int fallback) {
    int value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value <= 0) {
        return fallback;
    }
    return value;
}

// Selects the check and the storing step in Apply() and the wording in InUse(); a new kind needs a
// decision in both.
enum class Kind {
    HostPort,     // host or [IPv6], optionally :port
    WebAddress,   // http:// or https:// with a host
    Milliseconds, // whole number above 0
    Text,         // shown on the home tab
    Secret,       // the pass phrase: checked for emptiness only, never repeated
};

// Ties a key's name, which is the same in the environment and in the file, to its check and its
// destination.
struct Key {
    const char* name;
    Kind kind;
    std::string Settings::*text; // where a text setting goes; null for the pass phrase and the time limit
};

// Load() walks this table in order, so messages come out in this order, and a file key not listed
// here is reported as unknown. Rows of kind HostPort, WebAddress or Text must have a member
// pointer, because Apply() and InUse() dereference it without a check.
const Key kKeys[] = {
    {"QARN_SERVICE_HOST", Kind::HostPort, &Settings::serviceHost},
    {"QARN_PASSPHRASE", Kind::Secret, nullptr},
    {"QARN_REPLY_TIMEOUT_MS", Kind::Milliseconds, nullptr},
    {"QARN_CLOUDPLAY_URL", Kind::WebAddress, &Settings::cloudPlayUrl},
    {"QARN_DOWNLOAD_SITE", Kind::WebAddress, &Settings::downloadSite},
    {"QARN_WEB_URL", Kind::WebAddress, &Settings::webUrl},
    {"QARN_AD1_URL", Kind::WebAddress, &Settings::ad1Url},
    {"QARN_AD2_URL", Kind::WebAddress, &Settings::ad2Url},
    {"QARN_VIP_URL", Kind::WebAddress, &Settings::vipUrl},
    {"QARN_CHAT_GROUP", Kind::Text, &Settings::chatGroup},
    {"QARN_CONTACT_EMAIL", Kind::Text, &Settings::contactEmail},
};

bool IsDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits the value into a host and a rest that still begins with the colon, then checks each. An
// empty rest means no port was given, which is accepted.
bool IsHostPort(std::string_view v) {
    if (v.empty() || v.size() > 300)
        return false;
    std::string_view host;
    std::string_view rest;
    if (v.front() == '[') {
        const auto close = v.find(']');
        if (close == std::string_view::npos)
            return false;
        // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1"
        // and the rest is ":8080".
        host = v.substr(1, close - 1);
        rest = v.substr(close + 1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return false;
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1"
        // leaves "::1" as the rest, and its port ":1" is not all digits.
        const auto colon = v.find(':');
        host = v.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
        if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                   "0123456789.-_") != std::string_view::npos)
            return false;
    }
    if (rest.empty())
        return true;
    if (rest.front() != ':')
        return false;
    const std::string_view port = rest.substr(1);
    // The length limit keeps the number at 99999 or less, so stoi below cannot overflow and throw.
    // "host:" fails here too, since IsDigits() refuses an empty text.
    if (!IsDigits(port) || port.size() > 5)
        return false;
    const int number = std::stoi(std::string(port));
    return number >= 1 && number <= 65535;
}

bool HasControl(std::string_view v) {
    for (const char c : v) {
        // Compared as unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would be
        // negative and count as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

// Control characters and spaces are refused before QUrl parses the text. The host check matters
// because a URL such as "http:" can carry a scheme without naming a server.
bool IsWebAddress(std::string_view v) {
    if (HasControl(v) || v.find(' ') != std::string_view::npos)
        return false;
    const QUrl url(QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// A value as a message may show it: in quotes, control characters escaped, long values cut.
std::string Quoted(std::string_view v) {
    // The limit counts bytes of the input, not of the output, where one control character takes
    // four places.
    constexpr std::size_t kMax = 80;
    std::string out = "\"";
    for (std::size_t i = 0; i < v.size() && i < kMax; ++i) {
        const auto u = static_cast<unsigned char>(v[i]);
        if (u < 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            // The high half of the byte comes first: a tab (0x09) becomes \x09.
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else if (v[i] == '"' || v[i] == '\\') {
            out += '\\';
            out += v[i];
        } else {
            out += v[i];
        }
    }
    if (v.size() > kMax)
        out += "...";
    return out + "\"";
}

// Stores `value` for `key` when it is usable; otherwise leaves `s` alone and says why.
bool Apply(const Key& key, const std::string& value, Settings& s, std::string& why) {
    // Empty for the pass phrase, so no reason built from it can repeat the value. For other kinds
    // the trailing space joins the quoted value to the text after it.
    const std::string shown = key.kind == Kind::Secret ? std::string() : Quoted(value) + " ";
    if (value.empty()) {
        why = "the value is empty";
        return false;
    }
    switch (key.kind) {
    case Kind::HostPort:
        if (!IsHostPort(value)) {
            why = shown + "is not a host name or address with an optional :port (1-65535)";
            return false;
        }
        break;
    case Kind::WebAddress:
        if (!IsWebAddress(value)) {
            why = shown + "is not an http:// or https:// address";
            return false;
        }
        break;
    case Kind::Milliseconds:
        // 0 serves as the failure mark here, since ParseTimeout() accepts only values above 0.
        if (ParseTimeout(value, 0) == 0) {
            why = shown + "is not a whole number of milliseconds above 0";
            return false;
        }
        s.replyTimeoutMs = ParseTimeout(value, 0);
        return true;
    case Kind::Text:
        if (HasControl(value)) {
            why = shown + "holds a control character";
            return false;
        }
        break;
    // Returns before the common store below, because this key has no member pointer.
    case Kind::Secret:
        s.passphrase = Utf8ToUtf16(value);
        return true;
    }
    // Only the kinds that left the switch by break arrive here, and their rows all name a
    // std::string member.
    s.*key.text = value;
    return true;
}

// Describes the value now held in `s`, for the end of a message. It is meaningful only after every
// source for the key has been tried; the pass phrase is replaced by fixed words.
std::string InUse(const Key& key, const Settings& s) {
    switch (key.kind) {
    case Kind::Secret:
        return "the pass phrase";
    case Kind::Milliseconds:
        return std::to_string(s.replyTimeoutMs);
    default:
        return s.*key.text;
    }
}

// What the settings file holds: for each key its text, or why it is not one.
struct FileValue {
    std::string text;
    std::string problem; // empty: `text` is the value
};

// A missing file is normal and adds no problem; one that exists but cannot be read or parsed adds
// a single line. In each of these cases the map is empty, so Load() carries on as if there were no
// file.
std::map<std::string, FileValue> ReadFile(const std::string& path, std::vector<std::string>& problems) {
    std::map<std::string, FileValue> values;
    if (path.empty())
        return values;
    const QString file = QString::fromStdString(path);
    const QFileInfo info(file);
    if (!info.exists())
        return values;
    if (!info.isFile() || !info.isReadable()) {
        problems.push_back(path + ": cannot be read; the environment and the built-in defaults are used");
        return values;
    }
    const QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        problems.push_back(path +
                           (ini.status() == QSettings::FormatError
                                ? ": is not a valid settings file (key = value lines)"
                                : ": cannot be read") +
                           "; the environment and the built-in defaults are used");
        return values;
    }
    // QSettings names a key inside an INI section "section/name", so such a key matches nothing in
    // the table and ends up reported as unknown.
    for (const QString& name : ini.allKeys()) {
        const QVariant value = ini.value(name);
        FileValue entry;
        // QSettings turns an unquoted value with commas into a string list. That is kept as a
        // problem instead of being joined again, so Load() can tell the user to quote it.
        if (value.typeId() == QMetaType::QString) {
            entry.text = value.toString().toStdString();
        } else if (value.typeId() == QMetaType::QStringList) {
            entry.problem = "the value is a list (it holds a comma): write the whole value in double quotes";
        } else {
            entry.problem = "the value is not plain text";
        }
        values.emplace(name.toStdString(), std::move(entry));
    }
    return values;
}

std::optional<std::string> ProcessEnvironment(const char* name) {
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returns.
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

} // namespace

Settings Settings::BuildDefaults() {
    Settings s;
    s.serviceHost = defaults::kServiceHost;
    s.passphrase = Utf8ToUtf16(defaults::kPassphrase);
    s.cloudPlayUrl = defaults::kCloudPlayUrl;
    s.downloadSite = defaults::kDownloadSite;
    s.webUrl = defaults::kWebUrl;
    s.ad1Url = defaults::kAd1Url;
    s.ad2Url = defaults::kAd2Url;
    s.vipUrl = defaults::kVipUrl;
    // The timeout is the one default that is checked: build text that does not parse gives 30000.
    s.replyTimeoutMs = ParseTimeout(defaults::kReplyTimeoutMs, 30000);
    s.chatGroup = defaults::kChatGroup;
    s.contactEmail = defaults::kContactEmail;
    return s;
}

// With an empty path ReadFile() returns before touching the disk. Messages about bad variables go
// into a list that is dropped here.
Settings Settings::FromEnvironment() {
    std::vector<std::string> ignored;
    return Load(Sources{ProcessEnvironment, std::string()}, ignored);
}

Settings Settings::Load(std::vector<std::string>& problems) {
    return Load(Sources{ProcessEnvironment, DefaultFile()}, problems);
}

// `done` becomes true with the first source that supplies a usable value, and `from` names that
// source. Since `s` starts with the defaults and Apply() leaves it alone on failure, a key with no
// usable value keeps its default.
Settings Settings::Load(const Sources& sources, std::vector<std::string>& problems) {
    Settings s = BuildDefaults();
    std::map<std::string, FileValue> file = ReadFile(sources.file, problems);

    for (const Key& key : kKeys) {
        std::vector<std::string> rejected; // "<where>: <why>" for each source passed over
        std::string from = "the built-in default";
        std::string why;
        bool done = false;
        // An empty std::function is allowed and means there is no environment to ask; calling it
        // would throw.
        if (sources.environment) {
            if (const auto value = sources.environment(key.name); value && !value->empty()) {
                done = Apply(key, *value, s, why);
                if (done)
                    from = "the environment";
                else
                    rejected.push_back(std::string(key.name) + " in the environment: " + why);
            }
        }
        if (const auto it = file.find(key.name); it != file.end()) {
            // Checked even when the environment has the say, so that the file's mistakes show up now.
            const FileValue& entry = it->second;
            // Takes the file's value when the environment has already won, so the value is checked
            // without overwriting the one in `s`.
            Settings unused;
            bool usable = false;
            if (entry.problem.empty())
                usable = Apply(key, entry.text, done ? unused : s, why);
            else
                why = entry.problem;
            if (!usable)
                rejected.push_back(std::string(key.name) + " in " + sources.file + ": " + why);
            else if (!done)
                from = sources.file;
            done = done || usable;
            // Claimed entries are removed, so whatever remains after the loop is a key the table
            // does not know.
            file.erase(it);
        }
        // Written only now because the value in use is not known earlier. With "abc" in the
        // environment and 5000 in the file, the line for the timeout rejects "abc" and ends in
        // "using 5000" with the file's path.
        for (const std::string& line : rejected) {
            problems.push_back(line + "; using " +
                               (key.kind == Kind::Secret ? InUse(key, s) + " from " + from
                                                         : InUse(key, s) + " (" + from + ")"));
        }
    }
    // Only the name is shown, not its value: a misspelled pass phrase key could hold the secret.
    for (const auto& [name, value] : file)
        problems.push_back(sources.file + ": unknown key " + Quoted(name) + " ignored");
    return s;
}

// Empty when the platform offers no configuration place, which ReadFile() takes as no file.
std::string Settings::DefaultFile() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        return {};
    return (base + QStringLiteral("/Qarn/qarn.conf")).toStdString();
}

} // namespace qarn
