/*
 * Turns 4xx and 5xx responses into exceptions and feeds response bodies to a callback block by
 * block. Both status checks take their text from http_error_message, so they differ only in the
 * exception type and in whether the response travels with it.
 */
#include "skarn/network/utils.h"

#include <optional>

#include <fmt/format.h>

#include "skarn/network/errors.h"
#include "skarn/utils/exceptions.h"

namespace skarn::network {
namespace {

// Checks lead bytes, sequence lengths and continuation bytes. A final lone 0xE9 announces three
// bytes, runs past the end and gives false.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// Reason phrases come as bytes; a phrase that is not UTF-8 is read as ISO-8859-1.
std::string decode_reason(std::string_view raw) {
  if (valid_utf8(raw)) return std::string(raw);
  std::string out;
  // Each byte is its own code point here: 0xE9 becomes 0xC3 0xA9.
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "404 Client Error: ..." for an error status, else absent.
std::optional<std::string> http_error_message(const Response& response) {
  int status = response.status_code;
  const char* kind = nullptr;
  if (status >= 400 && status < 500) kind = "Client";
  if (status >= 500 && status < 600) kind = "Server";
  // Statuses outside 400 to 599, such as 304 or 600, yield no message.
  if (!kind) return std::nullopt;
  return fmt::format("{} {} Error: {} for url: {}", status, kind, decode_reason(response.reason),
                     response.url);
}

}  // namespace

void raise_for_status(const ResponsePtr& response) {
  if (auto message = http_error_message(*response))
    throw NetworkConnectionError(std::move(*message), response);
}

void check_http_status(const Response& response) {
  if (auto message = http_error_message(response)) throw HTTPError(std::move(*message));
}

void response_chunks(Response& response, const std::function<void(std::string_view)>& consume,
                     std::size_t chunk_size) {
  for (;;) {
    std::string block = response.read(chunk_size);
    if (block.empty()) return;
    // Checked after the read, so an interrupt drops the block just read instead of passing it to
    // consume.
    check_interrupt();
    consume(block);
  }
}

}  // namespace skarn::network
