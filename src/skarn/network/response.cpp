#include "skarn/network/response.h"

#include <algorithm>

namespace skarn::network {

bool StringBody::read(std::string& out, std::size_t max) {
  if (pos_ >= data_.size()) return false;
  std::size_t n = std::min(max, data_.size() - pos_);
  out.append(data_, pos_, n);
  pos_ += n;
  return true;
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

const std::string& Response::content() {
  if (content_) return *content_;
  std::string all;
  if (body_) {
    while (body_->read(all, 1 << 16)) {
    }
    body_.reset();
  }
  content_ = std::move(all);
  return *content_;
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
