#pragma once

// Gives the process (and every program it starts) a home and XDG folders of its own, in a temporary folder
// removed at the end: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME. No test then reads the user's
// settings file or writes into the user's search history or caches. Make one before anything reads them
// (first thing in main, or a static object of the test program); the old values come back at its end.

#include "TempDir.h"

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace qarn::test {

class PrivateUserDirs final {
public:
    PrivateUserDirs() : dir_("qarn-home") {
        Set("HOME", dir_.Path());
        Set("XDG_CONFIG_HOME", dir_ / ".config");
        Set("XDG_DATA_HOME", dir_ / ".local" / "share");
        Set("XDG_CACHE_HOME", dir_ / ".cache");
    }
    ~PrivateUserDirs() {
        for (const auto& [name, value] : saved_) {
            if (name.empty())
                continue;
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    PrivateUserDirs(const PrivateUserDirs&) = delete;
    PrivateUserDirs& operator=(const PrivateUserDirs&) = delete;

    const std::filesystem::path& Home() const noexcept { return dir_.Path(); }
    std::filesystem::path ConfigHome() const { return dir_ / ".config"; }
    std::filesystem::path DataHome() const { return dir_ / ".local" / "share"; }

private:
    void Set(const char* name, const std::filesystem::path& path) {
        std::filesystem::create_directories(path);
        const char* old = ::getenv(name);
        saved_[count_++] = {name, old ? std::optional<std::string>(old) : std::nullopt};
        ::setenv(name, path.c_str(), 1);
    }

    TempDir dir_;
    std::array<std::pair<std::string, std::optional<std::string>>, 4> saved_;
    std::size_t count_ = 0;
};

} // namespace qarn::test
