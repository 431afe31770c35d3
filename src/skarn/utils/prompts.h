// Interactive questions on the terminal. Every question is refused while
// SKARN_NO_INPUT is set (child installers and batch runs), and "path exists"
// questions take their answer from SKARN_EXISTS_ACTION when it has one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::utils {

// Where questions are asked and answers read; the process's streams unless a test says otherwise.
struct PromptStreams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};

// Asks until the answer (stripped, lower-cased) is one of `options`. Throws
// NoInputError while SKARN_NO_INPUT is set, GeneralError at the end of input.
std::string ask(std::string_view message, const std::vector<std::string>& options,
                PromptStreams streams = {});
// The first answer of SKARN_EXISTS_ACTION that is among `options`, else `ask`.
std::string ask_path_exists(std::string_view message, const std::vector<std::string>& options,
                            PromptStreams streams = {});
// The line as typed.
std::string ask_input(std::string_view message, PromptStreams streams = {});
// A line read from the terminal without echo.
std::string ask_password(std::string_view message);
// Whether standard input is a terminal.
bool is_console_interactive();

}  // namespace skarn::utils
