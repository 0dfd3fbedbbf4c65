#pragma once
// The command line: parsing it and the usage text.

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::main {

/// What the command line asks for.
struct CommandLine {
  enum class Kind { run, help, error };
  Kind kind = Kind::run;
  std::string gitdir;   ///< the -C value as written, or the default
  std::string message;  ///< for Kind::error: the one-line message
};

/// Parses the arguments that follow the program's name. The only option is
/// -C (or --C) with a value after "=" or in the next argument. Parsing stops
/// at "--" or at the first argument that is no option; any argument left after
/// that point is an error.
CommandLine parse(const std::vector<std::string>& args, const std::string& cwd);

/// The three-line usage text.
std::string usage(std::string_view program, std::string_view cwd);

}  // namespace vellumark::main
