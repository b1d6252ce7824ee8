// Result and Status: the value-or-reason type that every layer returns.
//
// A failure carries three things a person needs to act on it: the operation
// that failed ("open for reading"), the path or object it failed on, and the
// reason (the system's error text, or a format violation in words).
#ifndef QUARLEX_BASE_RESULT_H_
#define QUARLEX_BASE_RESULT_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quarlex {

struct Error {
  std::string operation;  // what was attempted, e.g. "create file"
  std::string path;       // what it was attempted on; may be empty
  std::string reason;     // why it failed, e.g. "No such file or directory"

  // "create file 'dir/a.txt': No such file or directory"
  std::string ToString() const {
    std::string s = operation;
    if (!path.empty()) s += " '" + path + "'";
    if (!reason.empty()) s += ": " + reason;
    return s;
  }
};

inline bool operator==(const Error& a, const Error& b) {
  return a.operation == b.operation && a.path == b.path && a.reason == b.reason;
}

// Either a T or an Error. Accessing the wrong alternative is a programming
// error (asserted in debug builds).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT
  static Status Ok() { return Status(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace quarlex

// Propagates a failed Status or Result out of the enclosing function.
#define QUARLEX_RETURN_IF_ERROR(expr)                          \
  do {                                                         \
    auto&& quarlex_status_ = (expr);                           \
    if (!quarlex_status_.ok()) return quarlex_status_.error(); \
  } while (0)

#endif  // QUARLEX_BASE_RESULT_H_
