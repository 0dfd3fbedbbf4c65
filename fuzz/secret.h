#pragma once
// Fuzz inputs made into pad URLs with a known password, and the check that a
// text shows nothing of it.
#include <cstdlib>
#include <string>
#include <string_view>

namespace vellumark::fuzzing {

/// A URL whose password is password: the input's first byte picks one with
/// an escape that does not decode or one that does; the rest, split at NUL
/// bytes, gives the text before "://" and the user name (neither may hold a
/// "/", so that the authority really begins at that "://"), then what
/// follows the "@", then optionally a Location to resolve.
struct SecretUrl {
  std::string password;
  std::string url;
  std::string location;  ///< empty when the input holds none
  bool usable = false;   ///< false: the input cannot take the password's place
};

/// No three bytes in a row of the password: letters that no escape or
/// message of the tool spells.
inline bool shows_secret(std::string_view text, std::string_view password) {
  for (size_t i = 0; i + 3 <= password.size(); ++i)
    if (text.find(password.substr(i, 3)) != std::string_view::npos) return true;
  return false;
}

inline SecretUrl secret_url(std::string_view in) {
  SecretUrl s;
  if (in.empty()) return s;
  s.password = in[0] % 2 ? "QJ%ZZKW" : "QJKWZVQ";
  in.remove_prefix(1);
  std::string_view parts[4];
  for (int i = 0; i < 2; ++i) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) return s;
    parts[i] = in.substr(0, nul);
    in.remove_prefix(nul + 1);
  }
  size_t nul = in.find('\0');
  parts[2] = in.substr(0, nul);
  if (nul != std::string_view::npos) parts[3] = in.substr(nul + 1);
  for (std::string_view p : parts)
    if (shows_secret(p, s.password)) return s;
  if (parts[0].find('/') != std::string_view::npos || parts[1].find('/') != std::string_view::npos)
    return s;
  s.url = std::string(parts[0]) + "://" + std::string(parts[1]) + ":" + s.password + "@" +
          std::string(parts[2]);
  if (!parts[3].empty()) s.location = "http://bob:" + s.password + "@" + std::string(parts[3]);
  s.usable = true;
  return s;
}

}  // namespace vellumark::fuzzing
