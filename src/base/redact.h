#pragma once

#include <string>
#include <string_view>

namespace vellumark {

/// The URL with the password of its user information, if it has one, shown as
/// "***" ("https://ann:secret@host/p" gives "https://ann:***@host/p").
/// Anything else stays byte for byte; text that is no URL comes back unchanged.
std::string redact(std::string_view url);

}  // namespace vellumark
