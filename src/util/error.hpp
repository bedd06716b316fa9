#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel {

// The one error type of the program: a message naming the failed operation
// and its subject, plus the chain of causes, outermost first. Every module
// translates the errors of the libraries it wraps into this type.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // `cause` becomes the first cause; its own causes follow it.
  Error(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The message and every cause joined with ": " ("load documents: read a.md: ...").
std::string describe(const Error& e);

// The operating system's message for `err` (an errno value), as a cause.
Error os_error(int err);

// Runs `step`; an Error it throws comes back wrapped in `message`.
template <class F>
decltype(auto) context(std::string_view message, F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const Error& e) {
    throw Error(std::string(message), e);
  }
}

}  // namespace quarnel
