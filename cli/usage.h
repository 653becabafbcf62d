// What the tool says about itself: the help of the tool and of each
// command, the manual page and the shell completion, all made from the one
// command-line definition, so that none of them can miss an option.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

namespace cli::usage {

// The columns help is wrapped at: standard output's terminal's, or 80
// when it is not a terminal.
size_t helpWidth();

// The help of the tool (cmd null) or of one of its commands, wrapped at
// width columns. A command's help lists the tool's options it takes too.
std::string help(const CLI::App &app, const CLI::App *cmd, size_t width);

// The manual page, morvante(1), as roff.
std::string manPage(const CLI::App &app);

// The completion script for shell ("bash" or "zsh"); "" for another shell.
std::string completion(const CLI::App &app, const std::string &shell);

} // namespace cli::usage
