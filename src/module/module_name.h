// The module's full dotted name, and the texts made from it when the module is
// built: record names, type names and the two spellings of its source path.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace swapping {

inline constexpr char dotted_module_name[] = "vorlane.privacy.masking.swapping";

// A NUL-terminated text of N chars (the NUL included), made at compile time. A
// string literal makes one, also as a template argument.
template <std::size_t N>
struct Text {
    char chars[N] = {};

    constexpr Text() = default;
    constexpr Text(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
};

// The parts one after another, as one text.
template <std::size_t... N>
constexpr Text<(N + ...) - sizeof...(N) + 1> join(const char (&... parts)[N]) {
    Text<(N + ...) - sizeof...(N) + 1> text;
    std::size_t at = 0;
    for (const char* part : {static_cast<const char*>(parts)...})
        while (*part) text.chars[at++] = *part++;
    return text;
}

constexpr std::size_t dots_in_module_name() {
    std::size_t dots = 0;
    for (char c : dotted_module_name) dots += c == '.';
    return dots;
}

// The dotted name as a Windows path, each dot replaced by `Backslashes`
// backslash characters.
template <std::size_t Backslashes>
constexpr Text<sizeof dotted_module_name + dots_in_module_name() * (Backslashes - 1)> module_path() {
    Text<sizeof dotted_module_name + dots_in_module_name() * (Backslashes - 1)> path;
    std::size_t at = 0;
    for (const char* c = dotted_module_name; *c; ++c) {
        if (*c != '.') {
            path.chars[at++] = *c;
            continue;
        }
        for (std::size_t i = 0; i < Backslashes; ++i) path.chars[at++] = '\\';
    }
    return path;
}

// One source path, two spellings. The methods' code objects carry it as it is
// ("vorlane\privacy\masking\swapping"), as Python code reads it from their
// co_filename. The traceback entries show it with every backslash doubled, the
// text they have always shown and that tools matching those entries look for.
inline constexpr auto SourcePath = module_path<1>();
inline constexpr auto TracebackPath = module_path<2>();

}  // namespace swapping
