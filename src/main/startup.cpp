#include "main/startup.h"

namespace vellumark {

int run(int, char**) { return 0; }

}  // namespace vellumark
