#include "Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

using qarn::Settings;

namespace {

class SettingsEnv : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* name :
             {"QARN_SERVICE_HOST", "QARN_PASSPHRASE", "QARN_REPLY_TIMEOUT_MS", "QARN_AD1_URL"}) {
            unsetenv(name);
        }
    }
};

TEST_F(SettingsEnv, EnvironmentOverridesBuildDefaults) {
    const Settings defaults = Settings::BuildDefaults();
    setenv("QARN_SERVICE_HOST", "127.0.0.9:1234", 1);
    setenv("QARN_PASSPHRASE", "其他 pass", 1);
    setenv("QARN_AD1_URL", "http://127.0.0.1:9/", 1);
    setenv("QARN_REPLY_TIMEOUT_MS", "250", 1);
    const Settings s = Settings::FromEnvironment();
    EXPECT_EQ(s.serviceHost, "127.0.0.9:1234");
    EXPECT_EQ(s.passphrase, u"其他 pass");
    EXPECT_EQ(s.ad1Url, "http://127.0.0.1:9/");
    EXPECT_EQ(s.replyTimeoutMs, 250);
    EXPECT_EQ(s.webUrl, defaults.webUrl);
}

TEST_F(SettingsEnv, UnusableValuesKeepTheDefault) {
    const Settings defaults = Settings::BuildDefaults();
    for (const char* bad : {"", "abc", "-5", "0", "12x"}) {
        SCOPED_TRACE(bad);
        setenv("QARN_REPLY_TIMEOUT_MS", bad, 1);
        setenv("QARN_PASSPHRASE", "", 1);
        const Settings s = Settings::FromEnvironment();
        EXPECT_EQ(s.replyTimeoutMs, defaults.replyTimeoutMs);
        EXPECT_EQ(s.passphrase, defaults.passphrase) << "an empty pass phrase is never used";
    }
}

} // namespace
