#pragma once

#include <string>
#include <string_view>

namespace vellumark {

/// The URL with the password of its user information, if it has one, shown as
/// "***" ("https://ann:secret@host/p" gives "https://ann:***@host/p").
/// Anything else stays byte for byte; text that is no URL comes back unchanged.
std::string redact(std::string_view url);

/// A pad URL as log lines and commit messages show it: redacted, and with
/// control bytes (below 32, and 127) written as \xHH, so that a URL read from
/// input can neither hide a password nor break or repaint a log line.
std::string display(std::string_view url);

}  // namespace vellumark
