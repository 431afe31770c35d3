// Small pieces every caller of the session uses: the headers of file
// downloads, the status check and the block reader of response bodies.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "skarn/network/headers.h"
#include "skarn/network/response.h"

namespace skarn::network {

// Downloads and byte-range reads ask for the file's own bytes, so that lengths
// and ranges refer to them and nothing is decoded on the way.
inline const Headers HEADERS{{"Accept-Encoding", "identity"}};

// NetworkConnectionError for a 4xx or 5xx status.
void raise_for_status(const ResponsePtr& response);
// The HTTP client's own check, for callers outside the installer's error
// kinds: HTTPError with the same text for a 4xx or 5xx status.
void check_http_status(const Response& response);

// Passes the raw body to `consume` in blocks of `chunk_size` bytes (the last
// one shorter), never decoded and never held whole. An interrupt raises
// between blocks.
void response_chunks(Response& response, const std::function<void(std::string_view)>& consume,
                     std::size_t chunk_size = 10240);

}  // namespace skarn::network
