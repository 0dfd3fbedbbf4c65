// The command line parser never crashes and takes -C's value from the
// arguments as written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/startup.h"

using namespace vellumark::main;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t pos = 0;
  // With <= rather than <, the text after the last NUL counts even when empty: "a\0" gives "a" and
  // "", and an empty input gives one empty argument.
  while (pos <= in.size()) {
    size_t nul = in.find('\0', pos);
    if (nul == std::string::npos) nul = in.size();
    args.push_back(in.substr(pos, nul - pos));
    pos = nul + 1;
  }
  const std::string cwd = "/the/current/dir";
  CommandLine cl = parse(args, cwd);
  switch (cl.kind) {
    case CommandLine::Kind::run: {
      // The current directory need not occur among the arguments, so this result cannot be checked
      // against them.
      if (cl.gitdir == cwd) break;
      bool found = false;
      for (const std::string& a : args) {
        size_t eq = a.find('=');
        // The value may be an argument of its own or follow an argument's first "=", so "-C=a=b"
        // accounts for "a=b".
        if (a == cl.gitdir || (eq != std::string::npos && a.substr(eq + 1) == cl.gitdir)) found = true;
      }
      if (!found) abort();
      break;
    }
    case CommandLine::Kind::help:
      break;
    case CommandLine::Kind::error:
      if (cl.message.rfind("unexpected argument: ", 0) == 0) {
        // It names an argument as written.
        const std::string arg = cl.message.substr(21);
        bool found = false;
        for (const std::string& a : args) found = found || a == arg;
        if (!found) abort();
        break;
      }
      // The first two messages go on to name the flag, so only their start is compared; the last
      // must match whole.
      if (cl.message.rfind("bad flag syntax: ", 0) != 0 &&
          cl.message.rfind("flag provided but not defined: -", 0) != 0 &&
          cl.message != "flag needs an argument: -C") {
        abort();
      }
      break;
  }
  return 0;
}
