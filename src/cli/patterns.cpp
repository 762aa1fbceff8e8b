#include "cli/patterns.h"

namespace zorv::cli {

const re2::RE2& jobIDPattern() {
  static const re2::RE2 kRe("^job_[A-Za-z0-9_-]{1,64}$");
  return kRe;
}

const re2::RE2& jobSessionIDPattern() {
  static const re2::RE2 kRe("^session_[A-Za-z0-9_-]{1,64}$");
  return kRe;
}

const re2::RE2& requestIDPattern() {
  static const re2::RE2 kRe("^[A-Za-z0-9_-]{1,128}$");
  return kRe;
}

const re2::RE2& sessionIDPattern() {
  static const re2::RE2 kRe("^session_[A-Za-z0-9_-]{1,128}$");
  return kRe;
}

}  // namespace zorv::cli
