#pragma once

namespace vellumark {

/// The whole program: start-up, intake, the wait and the final clean-up.
/// Returns the exit status (or ends the process on a fatal start-up failure).
int run(int argc, char** argv);

}  // namespace vellumark
