#include "Settings.h"

#include "SettingsDefaults.h"
#include "TextConv.h"

#include <charconv>
#include <cstdlib>

namespace qarn {

namespace {

int ParseTimeout(const std::string& text, int fallback) {
    int value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value <= 0) {
        return fallback;
    }
    return value;
}

void Override(const char* name, std::string& target) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        target = value;
    }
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
    s.replyTimeoutMs = ParseTimeout(defaults::kReplyTimeoutMs, 30000);
    s.chatGroup = defaults::kChatGroup;
    s.contactEmail = defaults::kContactEmail;
    return s;
}

Settings Settings::FromEnvironment() {
    Settings s = BuildDefaults();
    Override("QARN_SERVICE_HOST", s.serviceHost);
    std::string pass;
    Override("QARN_PASSPHRASE", pass);
    if (!pass.empty()) {
        s.passphrase = Utf8ToUtf16(pass);
    }
    Override("QARN_CLOUDPLAY_URL", s.cloudPlayUrl);
    Override("QARN_DOWNLOAD_SITE", s.downloadSite);
    Override("QARN_WEB_URL", s.webUrl);
    Override("QARN_AD1_URL", s.ad1Url);
    Override("QARN_AD2_URL", s.ad2Url);
    Override("QARN_VIP_URL", s.vipUrl);
    std::string timeout;
    Override("QARN_REPLY_TIMEOUT_MS", timeout);
    if (!timeout.empty()) {
        s.replyTimeoutMs = ParseTimeout(timeout, s.replyTimeoutMs);
    }
    Override("QARN_CHAT_GROUP", s.chatGroup);
    Override("QARN_CONTACT_EMAIL", s.contactEmail);
    return s;
}

} // namespace qarn
