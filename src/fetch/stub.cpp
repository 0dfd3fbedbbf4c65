// Placeholder until the HTTP client lands: every fetch fails at once.
#include "fetch/fetch.h"

namespace vellumark::fetch {

std::string export_url(std::string_view padurl) { return std::string(padurl) + "/export/txt"; }

std::string pad_file_name(std::string_view padurl) {
  if (padurl.empty()) return "..txt";
  size_t end = padurl.find_last_not_of('/');
  if (end == std::string_view::npos) return "/.txt";
  std::string_view rest = padurl.substr(0, end + 1);
  size_t slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1)) + ".txt";
}

struct Client::Loop {};
Client::Client() = default;
Client::~Client() = default;
// done runs inside start(), before it returns, so a caller must be ready for the result when it
// makes the call.
void Client::start(std::string padurl, std::string, Done done) {
  done(Failure("Failed to get pad at " + padurl, Failure("not built")));
}

}  // namespace vellumark::fetch
