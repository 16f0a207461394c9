// The service's own pass phrase setting: the environment, the configuration file and the built-in value, in
// that order, with the environment's value taken only when it is not the built-in one.

#include "ServiceConfig.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qarn {
namespace {

// Sets QARN_PASSPHRASE (or removes it) for as long as it lives.
class PassphraseVariable final {
public:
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
    ~PassphraseVariable() {
        if (old_) {
            ::setenv(kName, old_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }
    PassphraseVariable(const PassphraseVariable&) = delete;
    PassphraseVariable& operator=(const PassphraseVariable&) = delete;

private:
    static constexpr const char* kName = "QARN_PASSPHRASE";
    std::optional<std::string> old_;
};

TEST(ServicePassphraseTest, EnvironmentThenConfigurationThenBuiltIn) {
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
        const PassphraseVariable variable(c.env);
        ServiceConfig config;
        config.passphrase = c.configured;
        EXPECT_EQ(ServicePassphrase(config), Utf8ToUtf16(c.expected));
    }
}

} // namespace
} // namespace qarn
