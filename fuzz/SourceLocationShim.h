#pragma once

// clang 14 with the libstdc++ 12 headers has no std::source_location (the library's header needs
// __builtin_source_location, which arrived in clang 15). The fuzz build force-includes this header
// (-include) so that the product code, which uses std::source_location for its assertion messages,
// compiles unchanged. The same members, built from the older __builtin_FILE/LINE/FUNCTION/COLUMN.
// Only for the clang fuzz build; gcc builds use the library's own type.

#if defined(__clang__) && !__has_builtin(__builtin_source_location) && !defined(_GLIBCXX_SRCLOC)
#define _GLIBCXX_SRCLOC 1

namespace std {

struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             unsigned line = __builtin_LINE(),
                                             unsigned column = __builtin_COLUMN()) noexcept {
        source_location where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        where.column_ = column;
        return where;
    }
    constexpr source_location() noexcept = default;
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};

} // namespace std

#endif
