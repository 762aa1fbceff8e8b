// A stream buffer a logger writes to on its threads while the test reads it.
#pragma once

#include <mutex>
#include <sstream>
#include <string>

namespace zorv::testing {

class LogBuffer : public std::stringbuf {
 public:
  std::string text() {
    std::lock_guard l(mu_);
    return str();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    return std::stringbuf::xsputn(s, n);
  }
  int overflow(int c) override {
    std::lock_guard l(mu_);
    return std::stringbuf::overflow(c);
  }

 private:
  // xsputn may call overflow.
  std::recursive_mutex mu_;
};

}  // namespace zorv::testing
