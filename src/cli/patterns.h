// Identifier patterns that several commands check, compiled once.
#pragma once

#include <re2/re2.h>

namespace zorv::cli {

// "^job_[A-Za-z0-9_-]{1,64}$": the job identifier of a saved job record.
const re2::RE2& jobIDPattern();
// "^session_[A-Za-z0-9_-]{1,64}$": the session identifier of a saved job record.
const re2::RE2& jobSessionIDPattern();
// "^[A-Za-z0-9_-]{1,128}$": a request identifier given to `operation status`.
const re2::RE2& requestIDPattern();
// "^session_[A-Za-z0-9_-]{1,128}$": a session identifier given to `session status`.
const re2::RE2& sessionIDPattern();

}  // namespace zorv::cli
