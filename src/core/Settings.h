#pragma once

#include <string>

namespace qarn {

// The client's settings. Defaults are fixed at build time (CMake cache variables of the same names);
// FromEnvironment() lets an environment variable of the same name override each one, so the same binary
// can be pointed at another service. Nothing else in the program reads the environment.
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

    static Settings BuildDefaults();
    static Settings FromEnvironment();
};

} // namespace qarn
