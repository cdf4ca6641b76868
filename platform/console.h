#pragma once
// The console is the program's only log. Each call writes one whole line (the text
// and a line feed) with a single write, under one process-wide lock, so lines from
// different threads never interleave. Nothing is buffered: a line is out when the
// call returns, also when the stream is a file or a pipe. Write errors are ignored.
#include <string_view>

namespace vantrel {

void print_stdout(std::string_view line);
void print_stderr(std::string_view line);

}  // namespace vantrel
