// The one error family of zorv: a message and an optional wrapped cause that
// callers can search for by type through the whole chain.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zorv {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The wrapped cause, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

  // Further causes of an error that joins several failures (see join_errors).
  virtual const std::vector<std::exception_ptr>* joined() const noexcept { return nullptr; }

 private:
  std::exception_ptr cause_;
};

// Several failures reported as one: the non-empty messages joined by line
// breaks; it counts as each of them for is/as.
class JoinedError : public Error {
 public:
  explicit JoinedError(std::vector<std::exception_ptr> errors);
  const std::vector<std::exception_ptr>* joined() const noexcept override { return &errors_; }

 private:
  std::vector<std::exception_ptr> errors_;
};

// "context canceled" and "context deadline exceeded".
class Canceled : public Error {
 public:
  Canceled() : Error("context canceled") {}
};
class DeadlineExceeded : public Error {
 public:
  DeadlineExceeded() : Error("context deadline exceeded") {}
};

// The message of any exception held in p ("" for null, "unknown error" for a
// non-std exception).
std::string messageOf(const std::exception_ptr& p);

// Makes "<context>: <cause message>" keeping the cause reachable.
Error wrap(const std::string& context, std::exception_ptr cause);

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Returns null when there is nothing to join, the error itself when there is
// one, else a JoinedError.
std::exception_ptr joinErrors(std::vector<std::exception_ptr> errors);

namespace detail {
// Calls visit(const std::exception&) on p and on every cause below it, depth
// first, until visit returns true. Returns whether it did.
template <typename Visit>
bool walk(const std::exception_ptr& p, Visit&& visit) {
  if (!p) return false;
  const std::exception* found = nullptr;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    found = &e;  // stays alive: p owns the exception object
  } catch (...) {
    return false;
  }
  if (visit(*found)) return true;
  if (const auto* err = dynamic_cast<const Error*>(found)) {
    if (err->cause() && walk(err->cause(), visit)) return true;
    if (const auto* list = err->joined()) {
      for (const auto& q : *list) {
        if (walk(q, visit)) return true;
      }
    }
  }
  return false;
}
}  // namespace detail

// Finds an exception of type T in the chain below p (p itself included).
// The pointer stays valid while p lives.
template <typename T>
const T* as(const std::exception_ptr& p) {
  const T* result = nullptr;
  detail::walk(p, [&](const std::exception& e) {
    result = dynamic_cast<const T*>(&e);
    return result != nullptr;
  });
  return result;
}

template <typename T>
bool is(const std::exception_ptr& p) {
  return as<T>(p) != nullptr;
}

// The same for an exception caught by reference. `e` must be the caught
// object itself (the chain is reached through its causes).
template <typename T>
const T* as(const std::exception& e) {
  if (const auto* t = dynamic_cast<const T*>(&e)) return t;
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    if (const T* t = as<T>(err->cause())) return t;
    if (const auto* list = err->joined()) {
      for (const auto& q : *list) {
        if (const T* t = as<T>(q)) return t;
      }
    }
  }
  return nullptr;
}

template <typename T>
bool is(const std::exception& e) {
  return as<T>(e) != nullptr;
}

}  // namespace zorv
