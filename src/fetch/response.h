#pragma once
// What a response means for its fetch, and where its body goes.
//
// When a response's header fields are complete the fetch decides: a redirect
// to follow, an outcome that needs no body (a removed pad is skipped, any
// other error response fails the fetch), or pad content. Pad content is
// decoded here when it is gzip-coded (fetch/gunzip.h); its first
// minimum_pad_size bytes are held in memory, so that a shorter body, which
// is skipped, leaves the pad file as it was. Once that many have arrived a
// temporary file beside the pad file is opened (fetch/padfile.h) and the
// body copied into it as it arrives; it takes the pad file's place once the
// whole body is in. A body that is no pad content is read a little way, so that the
// connection can be reused, and abandoned beyond.

#include <curl/curl.h>

#include <cstddef>

#include "fetch/exchange.h"
#include "fetch/client.h"

namespace vellumark::fetch {

/// libcurl's header callback (CURLOPT_HEADERFUNCTION); p is the Fetch.
size_t on_header(char* data, size_t size, size_t n, void* p);

/// libcurl's write callback (CURLOPT_WRITEFUNCTION); p is the Fetch.
size_t on_body(char* data, size_t size, size_t n, void* p);

/// What a fetch whose response is pad content ends with, once its transfer
/// ended with rc and the temporary file is closed: when it is complete, the
/// temporary file replaces the pad file.
Outcome pad_outcome(Fetch& f, CURLcode rc);

}  // namespace vellumark::fetch
