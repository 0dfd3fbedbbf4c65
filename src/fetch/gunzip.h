#pragma once
// Decoding a gzip-coded response body as it arrives.
//
// libcurl decodes gzip too, but does not tell whether the data reached the
// end of the gzip stream: a stream cut short inside well-framed HTTP (closed
// after the last byte, or a complete chunked body) looks like a whole pad.
// Decoding here, with zlib, lets the end be checked.

#include <zlib.h>

#include <functional>
#include <string_view>

#include "base/failure.h"

namespace vellumark::fetch {

class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  /// Receives each piece of decoded data; false stops the decoding.
  using Sink = std::function<bool(std::string_view)>;

  /// Decodes data, handing what it yields to sink. A failure is the data's
  /// fault ("Error while processing content unencoding: REASON"); a sink
  /// that refuses ends the call with success, its caller knows why.
  Result<void> feed(std::string_view data, const Sink& sink);

  /// Whether the data so far ends where a gzip stream ends (or there was
  /// none at all). Members that follow one another are one stream.
  bool complete() const { return ended_ || !started_; }

 private:
  z_stream z_{};
  bool ready_ = false;    ///< inflateInit2 succeeded
  bool started_ = false;  ///< some data arrived
  bool ended_ = false;    ///< the last member read so far is complete
};

}  // namespace vellumark::fetch
