#include "fetch/gunzip.h"

namespace vellumark::fetch {

namespace {

Failure decode_failure(const z_stream& z, int rc) {
  const char* why = z.msg ? z.msg : zError(rc);
  return Failure("Error while processing content unencoding: " +
                 std::string(why && *why ? why : "zlib error " + std::to_string(rc)));
}

}  // namespace

Gunzip::Gunzip() {
  // 16 + MAX_WBITS: a gzip header and trailer, with its CRC and length
  // checked; no other wrapping.
  ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() {
  if (ready_) inflateEnd(&z_);
}

Result<void> Gunzip::feed(std::string_view data, const Sink& sink) {
  if (!ready_) return decode_failure(z_, Z_MEM_ERROR);
  if (data.empty()) return {};
  started_ = true;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  unsigned char out[32768];
  while (z_.avail_in > 0 || z_.avail_out == 0) {
    if (ended_) {
      // More data after a complete member: the next member begins.
      if (inflateReset(&z_) != Z_OK) return decode_failure(z_, Z_STREAM_ERROR);
      ended_ = false;
    }
    z_.next_out = out;
    z_.avail_out = sizeof out;
    int rc = inflate(&z_, Z_NO_FLUSH);
    size_t made = sizeof out - z_.avail_out;
    if (made > 0 && !sink(std::string_view(reinterpret_cast<char*>(out), made))) return {};
    if (rc == Z_STREAM_END) {
      ended_ = true;
      z_.avail_out = 1;  // nothing is held back at the end of a member
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return decode_failure(z_, rc);
    // inflate stops only when the input is used up or the output full.
  }
  return {};
}

}  // namespace vellumark::fetch
