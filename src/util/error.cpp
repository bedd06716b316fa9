#include "util/error.hpp"

#include <cstring>

namespace quarnel {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, const Error& cause) : message_(std::move(message)) {
  causes_.reserve(cause.causes_.size() + 1);
  causes_.push_back(cause.message_);
  causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
}

std::string describe(const Error& e) {
  std::string out = e.message();
  for (const auto& cause : e.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

Error os_error(int err) { return Error(std::strerror(err)); }

}  // namespace quarnel
