#include "cli/patterns.h"

namespace zorv::cli {

const re2::RE2& jobIDPattern() {
  static const re2::RE2 re("^job_[A-Za-z0-9_-]{1,64}$");
  return re;
}

const re2::RE2& jobSessionIDPattern() {
  static const re2::RE2 re("^session_[A-Za-z0-9_-]{1,64}$");
  return re;
}

const re2::RE2& requestIDPattern() {
  static const re2::RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return re;
}

const re2::RE2& sessionIDPattern() {
  static const re2::RE2 re("^session_[A-Za-z0-9_-]{1,128}$");
  return re;
}

}  // namespace zorv::cli
