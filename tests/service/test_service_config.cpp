// The service's configuration: the pass phrase setting (the environment, the configuration file and the
// built-in value, in that order, with the environment's value taken only when it is not the built-in one),
// and the limits, proxies and metrics address of a public service.

#include "ServiceConfig.h"
#include "TextConv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qarn {
namespace {

// Sets QARN_PASSPHRASE (or removes it) for as long as it lives.
class PassphraseVariable final {
public:
    // The old value is copied into a string before the environment changes, since the pointer
    // getenv returns may not survive setenv or unsetenv. Null removes the variable and "" sets it
    // to an empty text, which are two separate cases below.
    explicit PassphraseVariable(const char* value) {
        if (const char* old = std::getenv(kName)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(kName, value, 1);
        } else {
            ::unsetenv(kName);
        }
    }
    // An empty old_ means the variable was not set before, so it is removed again rather than left
    // behind as an empty one.
    ~PassphraseVariable() {
        if (old_) {
            ::setenv(kName, old_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    // A copy would restore the variable a second time, at a moment of its own.
    PassphraseVariable(const PassphraseVariable&) = delete;
    PassphraseVariable& operator=(const PassphraseVariable&) = delete;

private:
    static constexpr const char* kName = "QARN_PASSPHRASE";
    std::optional<std::string> old_;
};

TEST(ServicePassphraseTest, EnvironmentThenConfigurationThenBuiltIn) {
    // This must outlive the table, because one case keeps a pointer into it as its environment
    // value.
    const std::string builtIn = QARN_BUILT_IN_PASSPHRASE;
    struct Case {
        const char* what;
        const char* env; // nullptr: not set
        std::optional<std::string> configured;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing set", nullptr, std::nullopt, builtIn},
        {"configured only", nullptr, "from-the-file", "from-the-file"},
        {"empty variable counts as unset", "", "from-the-file", "from-the-file"},
        {"environment wins over the file", "from-the-env", "from-the-file", "from-the-env"},
        {"environment alone", "from-the-env", std::nullopt, "from-the-env"},
        {"environment equal to the built-in value leaves the file's", builtIn.c_str(), "from-the-file",
         "from-the-file"},
        {"UTF-8 in the environment", "\xE5\xAF\x86\xE7\xA0\x81", std::nullopt, "\xE5\xAF\x86\xE7\xA0\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that the variable is put back at the end of each pass,
        // before the next case saves and sets it.
        const PassphraseVariable variable(c.env);
        ServiceConfig config;
        config.passphrase = c.configured;
        EXPECT_EQ(ServicePassphrase(config), Utf8ToUtf16(c.expected));
    }
}

TEST(ServiceConfigTest, LimitsProxiesAndTheMetricsAddressAreRead) {
    // Every number differs from the others, so a value stored in the wrong field shows.
    const ServiceConfig config = ParseServiceConfig("connections_per_address = 10\n"
                                                    "header_timeout_seconds = 3\n"
                                                    "body_timeout_seconds = 4\n"
                                                    "idle_timeout_seconds = 5\n"
                                                    "searches_per_address = 1\n"
                                                    "longest_wait_ms = 700\n"
                                                    "trusted_proxies = 127.0.0.1, 10.0.0.0/8\n"
                                                    "metrics_listen = [::1]:9999\n",
                                                    "t.conf");
    EXPECT_EQ(config.connectionsPerAddress, 10);
    EXPECT_EQ(config.headerTimeoutSeconds, 3);
    EXPECT_EQ(config.bodyTimeoutSeconds, 4);
    EXPECT_EQ(config.idleTimeoutSeconds, 5);
    EXPECT_EQ(config.searchesPerAddress, 1);
    EXPECT_EQ(config.longestWaitMs, 700);
    // The list is split at the comma, the space after it is dropped and the order is kept.
    EXPECT_EQ(config.trustedProxies, (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
    EXPECT_EQ(MetricsListenOf(config), "[::1]:9999");

    const ServiceConfig defaults;
    EXPECT_TRUE(defaults.trustedProxies.empty());
    EXPECT_EQ(MetricsListenOf(defaults), "127.0.0.1:9464");
    // With port 0 in listen, the metrics address takes port 0 too instead of 9464, so services on
    // ephemeral ports do not compete for one fixed metrics port.
    ServiceConfig anyPort;
    anyPort.listen = "127.0.0.1:0";
    EXPECT_EQ(MetricsListenOf(anyPort), "127.0.0.1:0");
}

TEST(ServiceConfigTest, LimitsOutOfBoundsAreRefusedWithTheirLine) {
    // The bad values are zero or negative, not a number, or too large: 86401 seconds is one more
    // than a day, 600001 ms one more than ten minutes. The last two addresses lack a port and a
    // host.
    for (const char* line :
         {"connections_per_address = 0", "header_timeout_seconds = -1", "body_timeout_seconds = x",
          "idle_timeout_seconds = 86401", "searches_per_address = 0", "longest_wait_ms = 600001",
          "metrics_listen = localhost", "metrics_listen = :9"}) {
        SCOPED_TRACE(line);
        try {
            ParseServiceConfig(std::string("# a comment\n") + line + "\n", "t.conf");
            ADD_FAILURE() << "accepted";
        } catch (const EConfigError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("t.conf:2: "));
            // The text up to the first space is the key, so "longest_wait_ms = 600001" must give a
            // message naming longest_wait_ms.
            EXPECT_THAT(e.what(),
                        ::testing::HasSubstr(std::string(line).substr(0, std::string(line).find(' '))));
        }
    }
}

} // namespace
} // namespace qarn
