// The rows of activations.tsv as text: a pipe name, one tab and the path of
// a registered task, one row per line. No Windows call here, so the parser
// also builds on Linux for its fuzz target; finding, protecting and reading
// the file and running the tasks are pipe_activation's.
#pragma once

#include <map>
#include <string>
#include <string_view>

// Normalized pipe name to task path (UTF-8, as written), for every row of a
// content already known to be UTF-8. Any bad row throws std::runtime_error
// with its sentence, whichever pipe is being looked up.
std::map<std::string, std::string> pipe_activation_parse_rows(std::string_view content);
