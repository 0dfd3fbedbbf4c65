#pragma once
// The whole program: the command line, opening the working tree, the run's
// lock, then the run itself.

#include <string>
#include <string_view>
#include <vector>

#include "main/cmdline.h"
#include "main/repository.h"

namespace vellumark::main {

/// The whole program: start-up, then intake, the wait and the final clean-up.
/// Returns the exit status; a fatal start-up failure ends the process.
int program(int argc, char** argv);

}  // namespace vellumark::main
