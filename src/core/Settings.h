#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

// The client's settings. Defaults are fixed at build time (CMake cache variables of the same names). At run
// time each may be set in the settings file (an INI file, keys named like the variables) and, above that,
// by an environment variable of the same name: environment, then file, then the build's default. Nothing
// else in the program reads the environment or the file.
struct Settings {
    std::string serviceHost;    // QARN_SERVICE_HOST: host[:port]
    std::u16string passphrase;  // QARN_PASSPHRASE: never logged or shown
    std::string cloudPlayUrl;   // QARN_CLOUDPLAY_URL
    std::string downloadSite;   // QARN_DOWNLOAD_SITE
    std::string webUrl;         // QARN_WEB_URL
    std::string ad1Url;         // QARN_AD1_URL
    std::string ad2Url;         // QARN_AD2_URL
    std::string vipUrl;         // QARN_VIP_URL
    int replyTimeoutMs = 30000; // QARN_REPLY_TIMEOUT_MS
    std::string chatGroup;      // QARN_CHAT_GROUP
    std::string contactEmail;   // QARN_CONTACT_EMAIL

    // Where Load() looks. `environment` answers a variable's value, nullopt when it is not set; an empty
    // value counts as not set. `file` is the settings file; empty or missing: no file.
    struct Sources {
        std::function<std::optional<std::string>(const char* name)> environment;
        std::string file;
    };

    static Settings BuildDefaults();
    // The environment over the build's defaults, without the settings file; unusable values are skipped.
    static Settings FromEnvironment();
    // Environment, then settings file, then the build's defaults. A value that cannot be used (and a key the
    // file should not hold, or a file that cannot be read) adds one line to `problems`, naming the key and
    // where it came from, and the next source's value is used. The pass phrase never appears in a line.
    static Settings Load(const Sources& sources, std::vector<std::string>& problems);
    // The same with the process's environment and DefaultFile().
    static Settings Load(std::vector<std::string>& problems);
    // The settings file in the user's configuration place: $XDG_CONFIG_HOME/Qarn/qarn.conf
    // (~/.config/Qarn/qarn.conf when XDG_CONFIG_HOME is not set).
    static std::string DefaultFile();
};

} // namespace qarn
