#pragma once
// Start-up: the current directory, the command line and opening the working
// tree. Everything here runs once, on the main thread, before any pad URL is
// read, and writes nothing to the file system.

#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "record/worktree.h"

namespace vellumark::main {

/// The whole program: start-up, then intake, the wait and the final clean-up.
/// Returns the exit status; a fatal start-up failure ends the process.
int run(int argc, char** argv);

/// The current directory: $PWD when it is absolute and names the same file
/// as ".", otherwise what the system reports.
Result<std::string> current_directory();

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

/// Where the repository of a top directory lives.
struct Location {
  std::string repodir;  ///< the repository (git) directory
  std::string top;      ///< the top directory of its working tree
  bool bare = false;    ///< no working tree: top names the repository itself
};

/// Finds the repository for gitdir (relative to cwd), without searching parent
/// directories: D/.git as a directory, D/.git as a "gitdir: " file, or D itself.
Result<Location> locate(std::string_view gitdir, std::string_view cwd);

/// Opens the repository that locate found and attaches its working tree.
/// The failure text is the whole fatal message ("Failed to open git repo ..."
/// or "Failed to open git worktree ...").
Result<record::Worktree> open(std::string_view gitdir, std::string_view cwd);

}  // namespace vellumark::main
