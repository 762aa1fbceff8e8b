#include "feedback/feedback.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/error.h"
#include "core/text.h"

namespace zorv::feedback {

namespace {

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  RE2 private_key{
      R"(-----BEGIN (?:(?:RSA|EC|OPENSSH|DSA) )?PRIVATE KEY-----(?s:.*?)-----END (?:(?:RSA|EC|OPENSSH|DSA) )?PRIVATE KEY-----)"};
  RE2 bearer{R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{16,})"};
  RE2 machine_credential{R"(\b(?:parent|client)_[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{20,}\b)"};
  RE2 jwt{R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)"};
  // The capture ends at the separator, which the keyword part cannot contain,
  // so it is exactly the match up to its first ":" or "=".
  RE2 enrollment_code{R"((?i)((?:enrollment|setup|device)(?:[ _-]?code)?\s*[:=])\s*[A-HJ-NP-Z2-9]{4}[- ]?[A-HJ-NP-Z2-9]{4})"};
  RE2 url{R"(https?://[^\s"'<>]+)"};
  RE2 sensitive_query_url{
      R"((?i)https?://[^\s"'<>?]+\?[^\s"'<>]*(token|key|secret|code|credential|authorization)=[^\s&#"'<>]+)"};
  // User information sits in the authority, before any "/", "?" or "#".
  RE2 userinfo_url{R"((?i)https?://[^\s"'<>/?#@]*@)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string replaceEach(std::string_view text, const RE2& re, std::string (*rewrite)(std::string_view)) {
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    auto start = static_cast<std::size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += rewrite(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    if (m.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The query becomes REDACTED and the fragment goes; user information is
// dropped. A match that does not parse, or has nothing to hide, is kept as is.
std::string redactUrl(std::string_view match) {
  auto parsed = boost::urls::parse_uri(match);
  if (!parsed) return std::string(match);
  // Boost.URL 1.81 accepts "host:abc/p", ending the port at the first
  // non-digit and starting the path there; RFC 3986 refuses it.
  auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::string(match);
  boost::urls::url u(*parsed);
  bool changed = false;
  if (u.has_userinfo()) {
    u.remove_userinfo();
    changed = true;
  }
  if (u.has_query() && !u.encoded_query().empty()) {
    u.set_encoded_query("REDACTED");
    u.remove_fragment();
    changed = true;
  }
  return changed ? std::string(u.buffer()) : std::string(match);
}

bool isMember(std::string_view value, const auto& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Bytes below 0x80 are whole code points even inside invalid UTF-8, and
// invalid sequences count as U+FFFD, which is allowed.
bool hasControl(std::string_view s, bool allow_line_breaks) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if ((c == '\n' || c == '\r') && allow_line_breaks) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void validateCreate(const Create& create) {
  std::string title = trimUnicodeSpace(create.title);
  std::string description = trimUnicodeSpace(create.description);
  if (title.size() < kMinTitleBytes || title.size() > kMaxTitleBytes)
    throw Error("feedback title must be 4-160 characters");
  if (description.size() < kMinDescriptionBytes || description.size() > kMaxDescriptionBytes)
    throw Error("feedback description must be 8-20,000 characters");
  if (hasControl(title, false) || hasControl(description, true))
    throw Error("feedback title and description must be plain text without control characters");
  if (!isMember(create.category, kCategories))
    throw Error("feedback category must be bug, workflow, performance, feature, or docs");
  if (!isMember(create.impact, kImpacts)) throw Error("feedback impact must be low, medium, high, or blocking");
  if (hasHighRiskSecret(title + "\n" + description)) throw Error("feedback text contains a high-risk secret pattern");
}

std::string redactText(std::string_view text, const std::vector<std::string>& paths) {
  const Patterns& p = patterns();
  std::string out(text);
  RE2::GlobalReplace(&out, p.private_key, "[REDACTED PRIVATE KEY]");
  RE2::GlobalReplace(&out, p.bearer, "Bearer [REDACTED]");
  RE2::GlobalReplace(&out, p.machine_credential, "[REDACTED ZORV CREDENTIAL]");
  RE2::GlobalReplace(&out, p.jwt, "[REDACTED TOKEN]");
  RE2::GlobalReplace(&out, p.enrollment_code, R"(\1 [REDACTED])");
  out = replaceEach(out, p.url, redactUrl);
  for (const auto& raw : paths) {
    std::string path = trimUnicodeSpace(raw);
    if (path.empty()) continue;
    std::size_t pos = 0;
    while ((pos = out.find(path, pos)) != std::string::npos) {
      out.replace(pos, path.size(), kLocalPathReplacement);
      pos += kLocalPathReplacement.size();
    }
  }
  return out;
}

bool hasHighRiskSecret(std::string_view text) {
  const Patterns& p = patterns();
  re2::StringPiece s(text.data(), text.size());
  for (const RE2* re : {&p.private_key, &p.bearer, &p.machine_credential, &p.jwt, &p.enrollment_code,
                        &p.sensitive_query_url, &p.userinfo_url}) {
    if (RE2::PartialMatch(s, *re)) return true;
  }
  return false;
}

}  // namespace zorv::feedback
