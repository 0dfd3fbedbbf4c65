#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the client's tests: each
// request's head is recorded as received, and the handler's bytes go back as
// they are, so a test can send anything (a body cut short, a missing
// Location, silence).

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::fetch::testing {

struct Reply {
  std::string bytes;   ///< written as they are
  bool close = false;  ///< close the connection after the bytes
  bool stall = false;  ///< after the bytes, stay silent until the client leaves
};

/// A response with a Content-Length and the body.
std::string response(int code, std::string_view reason, std::string_view body,
                     std::string_view fields = "");

class Server {
 public:
  /// Gets each request's head (request line and header fields, up to and
  /// with the blank line) and answers it.
  using Handler = std::function<Reply(const std::string& head)>;
  explicit Server(Handler handler);
  /// A server that answers every connection with greeting, unasked, and
  /// closes it.
  static Server greeter(std::string greeting);
  /// A SOCKS5 proxy that serves every connection it is asked for itself:
  /// it records "SOCKS5 HOST:PORT" as a head, then serves HTTP as above.
  static Server socks5(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path) const;
  /// The heads received so far, in arrival order.
  std::vector<std::string> heads();

 private:
  enum class Mode { http, greeter, socks5 };
  Server(Handler handler, std::string greeting, Mode mode);
  void serve(int fd);
  bool accept_socks5(int fd);

  Handler handler_;
  std::string greeting_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

/// text gzip-coded; cut: the stream stops after the data, without its end.
std::string gzip(std::string_view text, bool cut = false);

/// The request target of a head ("/p/export/txt").
std::string target(const std::string& head);

}  // namespace vellumark::fetch::testing
