// Whole-line output to standard output and standard error, safe from several threads.
//
// Every line is written with one write under one lock, so lines of different threads never mix.
#pragma once

#include <string_view>

namespace console {

// Writes `line` and a line break to standard output, then flushes.
void out(std::string_view line);

// Writes `line` and a line break to standard error.
void err(std::string_view line);

}  // namespace console
