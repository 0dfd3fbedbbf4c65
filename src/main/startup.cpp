#include "main/startup.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "base/lines.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "intake/intake.h"
#include "main/run_lock.h"

namespace vellumark::main {

Result<std::string> current_directory() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return system_failure("stat", ".", errno);
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno == EINTR) continue;
    if (errno == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return Failure("getwd", Failure(reason(errno)));
  }
}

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

namespace {

const Failure no_repository("repository does not exist");

}  // namespace

Result<Location> locate(std::string_view gitdir, std::string_view cwd) {
  Location loc;
  loc.top = absolute(gitdir, cwd);
  struct stat st;
  if (::stat(loc.top.c_str(), &st) != 0 && errno != ENOENT) {
    return system_failure("stat", loc.top, errno);
  }
  const std::string dotgit = join(loc.top, ".git");
  if (::stat(dotgit.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      loc.repodir = dotgit;
    } else {
      Result<std::string> content = read_file(dotgit);
      if (!content) return std::move(content).failure();
      static constexpr std::string_view prefix = "gitdir: ";
      if (content->compare(0, prefix.size(), prefix) != 0) {
        return Failure(".git file has no " + std::string(prefix) + " prefix");
      }
      std::string_view line(*content);
      line.remove_prefix(prefix.size());
      line = trim(line.substr(0, line.find('\n')));
      loc.repodir = absolute(line, loc.top);
    }
  } else if (errno == ENOENT) {
    loc.repodir = loc.top;
    loc.bare = true;
  } else {
    return system_failure("stat", dotgit, errno);
  }
  if (::stat(loc.repodir.c_str(), &st) != 0) {
    if (errno == ENOENT) return no_repository;
    return system_failure("stat", loc.repodir, errno);
  }
  if (!read_file(join(loc.repodir, "HEAD"))) return no_repository;
  return loc;
}

Result<record::Worktree> open(std::string_view gitdir, std::string_view cwd) {
  auto repo_failure = [&](const Failure& cause) {
    return Failure(lines::no_repository(gitdir, cause));
  };
  Result<Location> loc = locate(gitdir, cwd);
  if (!loc) return repo_failure(loc.failure());
  record::Worktree tree;
  // The checks above decided where the repository is; libgit2 only opens that
  // directory. A linked working tree's common directory is followed, so its
  // commits move the branch that git shows.
  int rc = git_repository_open_ext(tree.repo.out(), loc->repodir.c_str(),
                                   GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr);
  if (rc != 0) {
    // libgit2 reports a failed ownership check by the safe.directory lookup
    // that followed it ("config value ... was not found"); say what it means.
    struct stat st;
    if (::stat(loc->repodir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      return repo_failure(Failure("repository path '" + loc->repodir + "' is not owned by current user"));
    }
    return repo_failure(git::last_failure());
  }
  if (loc->bare) {
    return Failure(lines::no_worktree(Failure("worktree not available in a bare repository")));
  }
  if (git_repository_set_workdir(tree.repo.get(), loc->top.c_str(), 0) != 0) {
    return Failure(lines::no_worktree(git::last_failure()));
  }
  tree.top = loc->top;
  return tree;
}

namespace {

// Many fetches in flight need many descriptors; the hard limit is ours to use.
void raise_file_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int run(int argc, char** argv) {
  Logger logger;
  Result<std::string> cwd = current_directory();
  if (!cwd) logger.fatal(lines::no_working_directory(cwd.failure()));

  const std::string program = argc > 0 ? argv[0] : "vellumark";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CommandLine cl = parse(args, *cwd);
  if (cl.kind == CommandLine::Kind::help) {
    write_all(2, usage(program, *cwd));
    return 0;
  }
  if (cl.kind == CommandLine::Kind::error) {
    write_all(2, cl.message + "\n" + usage(program, *cwd));
    return 2;
  }

  git::init();
  Result<record::Worktree> tree = main::open(cl.gitdir, *cwd);
  if (!tree) logger.fatal(tree.failure().text());
  Result<RunLock> lock = RunLock::take(*tree);
  if (!lock) logger.fatal(lock.failure().text());

  raise_file_limit();
  // A peer that closes a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  intake::run(*tree, logger, 0);
  return 0;
}

}  // namespace vellumark::main
