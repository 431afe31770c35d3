#include "skarn/network/response.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace skarn::network {

bool StringBody::read(std::string& out, std::size_t max) {
  if (pos_ >= data_.size()) return false;
  std::size_t n = std::min(max, data_.size() - pos_);
  out.append(data_, pos_, n);
  pos_ += n;
  return true;
}

std::optional<std::string> StringBody::take_whole() {
  if (pos_ != 0) return std::nullopt;
  pos_ = data_.size();
  return std::move(data_);
}

std::string Response::read(std::size_t max) {
  std::string out;
  if (content_ || !body_) return out;  // a body read whole by `content` is consumed
  while (out.empty()) {
    if (!body_->read(out, max)) {
      body_.reset();
      break;
    }
  }
  return out;
}

namespace {

std::optional<std::uint64_t> declared_length(const Headers& headers) {
  auto length = headers.get("Content-Length");
  if (!length) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return n;
}

}  // namespace

const std::string& Response::content() {
  if (content_) return *content_;
  std::string all;
  // Room for the declared length at once, rather than copies of a growing
  // text (index pages run to megabytes); a length past any page is no hint.
  constexpr std::uint64_t MOST_RESERVED = std::uint64_t{64} << 20;
  if (auto n = declared_length(headers); n && *n <= MOST_RESERVED) all.reserve(*n);
  if (body_) {
    while (body_->read(all, 1 << 16)) {
    }
    body_.reset();
  }
  content_ = std::move(all);
  return *content_;
}

std::string Response::take_content() {
  content();
  std::string all = std::move(*content_);
  content_ = std::string();
  return all;
}

std::optional<std::string> Response::take_content(std::uint64_t max_size) {
  if (content_) {
    if (content_->size() > max_size) return std::nullopt;
    return take_content();
  }
  auto declared = declared_length(headers);
  if (declared && *declared > max_size) {
    close();
    return std::nullopt;
  }
  // A body already in memory (a response from the cache) is handed over:
  // a page would otherwise be held twice while it is copied.
  if (body_) {
    if (auto whole = body_->take_whole()) {
      body_.reset();
      if (whole->size() > max_size) {
        close();
        return std::nullopt;
      }
      content_ = std::string();
      return whole;
    }
  }
  std::string all;
  if (declared) all.reserve(*declared);
  // One byte past the bound tells a body of exactly `max_size` bytes from a longer one.
  while (body_ && all.size() <= max_size) {
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(1 << 16, max_size + 1 - all.size()));
    if (!body_->read(all, room)) body_.reset();
  }
  if (all.size() > max_size) {
    close();
    return std::nullopt;
  }
  content_ = std::string();
  return all;
}

void Response::drain() {
  if (!body_) return;
  std::string scratch;
  while (body_->read(scratch, 1 << 16)) scratch.clear();
  body_.reset();
}

void Response::close() {
  if (!body_) return;
  body_->close();
  body_.reset();
}

bool Response::is_redirect() const {
  static constexpr int codes[] = {301, 302, 303, 307, 308};
  return headers.contains("location") &&
         std::find(std::begin(codes), std::end(codes), status_code) != std::end(codes);
}

}  // namespace skarn::network
