// Pipe names and allowlist lines as text: the accepted name form, its
// normalized (lower-case) form, and reading an http-pipe.allow content. No
// Windows call here, so the parser also builds on Linux for its fuzz target;
// what the names are checked against is pipe_policy's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view PIPE_POLICY_PREFIX = "\\\\.\\pipe\\";
inline constexpr size_t PIPE_POLICY_MAX_NAME = 110;

// Drops spaces, tabs, carriage returns and line feeds at both ends.
std::string win_util_trim_space(std::string_view text);
// Lowers A to Z only.
void win_util_ascii_lowercase(std::string& text);

// "\\.\pipe\" in lower case followed by the name in ASCII lower case.
// Throws std::runtime_error with the name texts.
std::string pipe_policy_normalize_path(std::string_view name);

// The lines of an allowlist's content, taken in order: true at the first one
// equal to normalized_name; an invalid line before it throws its name error.
bool pipe_policy_allowlist_lists(std::string_view content, std::string_view normalized_name);
