#include "base/failure.h"

#include <cctype>
#include <cstring>

namespace vellumark {

std::string Failure::text() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_->text();
}

std::string reason(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Failure system_failure(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  message += ' ';
  message += path;
  return Failure(std::move(message), Failure(reason(err)));
}

}  // namespace vellumark
