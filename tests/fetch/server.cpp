#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>

namespace vellumark::fetch::testing {

std::string response(int code, std::string_view reason, std::string_view body,
                     std::string_view fields) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += fields;
  out += "\r\n";
  out += body;
  return out;
}

std::string target(const std::string& head) {
  size_t a = head.find(' ');
  size_t b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

Server::Server(Handler handler) : Server(std::move(handler), "", Mode::http) {}

Server Server::greeter(std::string greeting) {
  return Server(nullptr, std::move(greeting), Mode::greeter);
}

Server Server::socks5(Handler handler) { return Server(std::move(handler), "", Mode::socks5); }

Server::Server(Handler handler, std::string greeting, Mode mode)
    : handler_(std::move(handler)), greeting_(std::move(greeting)), mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 512) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> hold(mu_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

Server::~Server() {
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  for (int fd : connections_) ::close(fd);
}

std::string Server::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> Server::heads() {
  std::lock_guard<std::mutex> hold(mu_);
  return heads_;
}

void Server::serve(int fd) {
  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  };
  if (mode_ == Mode::greeter) {
    send_all(greeting_);
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (mode_ == Mode::socks5 && !accept_socks5(fd)) return;
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
    }
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    {
      std::lock_guard<std::mutex> hold(mu_);
      heads_.push_back(head);
    }
    Reply reply = handler_(head);
    send_all(reply.bytes);
    if (reply.stall) {
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    if (reply.close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// The SOCKS5 handshake without authentication, for a CONNECT to a domain
// name or an IPv4 address.
bool Server::accept_socks5(int fd) {
  auto read_n = [fd](size_t n) {
    std::string got(n, '\0');
    for (size_t have = 0; have < n;) {
      ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
      if (r <= 0) return std::string();
      have += static_cast<size_t>(r);
    }
    return got;
  };
  std::string hello = read_n(2);
  if (hello.size() != 2 || hello[0] != 5 || read_n(static_cast<unsigned char>(hello[1])).empty())
    return false;
  if (::send(fd, "\x05\x00", 2, MSG_NOSIGNAL) != 2) return false;
  std::string request = read_n(4);
  if (request.size() != 4 || request[1] != 1) return false;
  std::string host;
  if (request[3] == 3) {
    std::string len = read_n(1);
    if (len.empty()) return false;
    host = read_n(static_cast<unsigned char>(len[0]));
  } else if (request[3] == 1) {
    std::string a = read_n(4);
    if (a.empty()) return false;
    for (int i = 0; i < 4; ++i)
      host += (i ? "." : "") + std::to_string(static_cast<unsigned char>(a[i]));
  } else {
    return false;
  }
  std::string port = read_n(2);
  if (port.size() != 2) return false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    heads_.push_back("SOCKS5 " + host + ":" +
                     std::to_string(static_cast<unsigned char>(port[0]) * 256 +
                                    static_cast<unsigned char>(port[1])));
  }
  return ::send(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL) == 10;
}

std::string gzip(std::string_view text, bool cut) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, cut ? Z_SYNC_FLUSH : Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace vellumark::fetch::testing
