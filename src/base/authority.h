#pragma once
// The one reading of a URL authority, "user:password@host:port", shared by
// the URL parser, the proxy settings and the redaction of passwords, so that
// a password hidden in a log line is the password a request sends.

#include <optional>
#include <string_view>

namespace vellumark {

/// An authority cut into its parts, each a view of the text as written.
struct Authority {
  /// Before the authority's last "@", so that an "@" typed raw into a
  /// password stays in it.
  std::optional<std::string_view> userinfo;
  /// userinfo after its first ":".
  std::optional<std::string_view> password;
  /// After the last "@": the host with its port, "[...]" kept.
  std::string_view hostport;
  /// hostport without brackets and port.
  std::string_view hostname;
  /// The port's digits, "" when there is no port (or only its ":").
  std::string_view port;
};

/// Cuts authority (what follows "//", up to the path) into its parts.
Authority split_authority(std::string_view authority);

/// Whether s is empty or ":" followed by digits only.
bool valid_optional_port(std::string_view s);

}  // namespace vellumark
