#include "main/cmdline.h"

#include "base/quote.h"

namespace vellumark::main {

CommandLine parse(const std::vector<std::string>& args, const std::string& cwd) {
  CommandLine cl;
  cl.gitdir = cwd;
  auto error = [&](std::string message) {
    cl.kind = CommandLine::Kind::error;
    cl.message = std::move(message);
    return cl;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view rest(arg);
    rest.remove_prefix(rest[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return error("bad flag syntax: " + arg);
    }
    ++i;
    std::string_view name = rest;
    bool has_value = false;
    std::string_view value;
    if (size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      has_value = true;
    }
    if (name == "help" || name == "h") {
      cl.kind = CommandLine::Kind::help;
      return cl;
    }
    if (name != "C") return error("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i == args.size()) return error("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    cl.gitdir = value;
  }
  // Pad URLs come on standard input, never as arguments: a word here is most
  // likely a forgotten -C or input meant for redirection, and running anyway
  // would archive into (and clean up) the wrong directory.
  if (i < args.size()) return error("unexpected argument: " + args[i]);
  return cl;
}

std::string usage(std::string_view program, std::string_view cwd) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -C string\n    \tgit directory (default ";
  text += quote(cwd);
  text += ")\n";
  return text;
}

}  // namespace vellumark::main
