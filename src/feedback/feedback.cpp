#include "feedback/feedback.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/encoding.h"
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

constexpr std::string_view kRedacted = "[REDACTED]";

// "${NAME}" stands for a value kept elsewhere (npm and shells expand it).
bool notReference(std::string_view value) {
  static const RE2 reference{R"(\$\{[A-Za-z_][A-Za-z0-9_]*\})"};
  return !RE2::FullMatch(re2::StringPiece(value.data(), value.size()), reference);
}

// Basic credentials are base64 of "user:password"; prose such as "Basic
// settings" does not decode to that.
bool isBasicCredential(std::string_view value) {
  std::string decoded;
  try {
    decoded = base64Decode(value);
  } catch (const std::exception&) {
    return false;
  }
  if (decoded.find(':') == std::string::npos || !isValidUtf8(decoded)) return false;
  return std::none_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// A secret form beyond the fixed patterns. Group 1 and group 3 are kept,
// group 2 (never empty) is the secret; a secret written in quotes keeps its
// quotes.
struct Form {
  Form(const char* pattern, std::string_view replacement, bool (*check)(std::string_view) = nullptr)
      : re(pattern), label(replacement), is_secret(check) {}
  RE2 re;
  std::string_view label;
  bool (*is_secret)(std::string_view);  // null: every match is one
};

// Names of members and assignments whose value is a secret.
#define ZORV_SECRET_NAME R"([A-Za-z0-9_.-]*(?:password|passwd|secret|credential)[A-Za-z0-9_.-]*)"

const std::vector<const Form*>& forms() {
  static const Form key_blocks{
      R"(()(-----BEGIN (?:ENCRYPTED PRIVATE KEY|PGP PRIVATE KEY BLOCK)-----(?s:.*?)-----END (?:ENCRYPTED PRIVATE KEY|PGP PRIVATE KEY BLOCK)-----)())",
      "[REDACTED PRIVATE KEY]"};
  static const Form json_member{R"((?i)("[^"\\]*(?:password|passwd|secret|credential)[^"\\]*"\s*:\s*)("(?:[^"\\]|\\.)*")())",
                                kRedacted};
  // The same member in JSON text held by a JSON string.
  static const Form escaped_json_member{
      R"((?i)(\\"[^"\\]*(?:password|passwd|secret|credential)[^"\\]*\\"\s*:\s*)(\\"[^"\\]*\\")())", kRedacted};
  // Quoted values may sit inside a JSON string, their quotes escaped.
  static const Form assignment{
      R"((?i)(\b)" ZORV_SECRET_NAME R"(\s*=\s*)(\\?"[^"\\]*\\?"|\\?'[^'\\]*\\?'|(?:[^\s"'&\\]|\\[^"'])+)())",
      kRedacted, notReference};
  static const Form npm_auth{R"((?i)(_auth(?:Token)?\s*=\s*)("[^"\s]*"|'[^'\s]*'|[^\s"']+)())", kRedacted,
                             notReference};
  static const Form basic{R"((?i)(\bBasic\s+)([A-Za-z0-9+/]{4,}={0,2})())", kRedacted, isBasicCredential};
  // GitHub, GitLab, Slack and npm tokens.
  static const Form service_tokens{
      R"(()(\b(?:gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{22,}|glpat-[A-Za-z0-9_-]{20,})"
      R"(|xox[abposr]-[A-Za-z0-9-]{10,}|npm_[A-Za-z0-9]{36,})\b)())",
      "[REDACTED TOKEN]"};
  // AWS access key ids and Google API keys; Azure account keys.
  static const Form access_keys{R"(()(\b(?:(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{35})\b)())",
                                "[REDACTED ACCESS KEY]"};
  static const Form account_keys{R"((?i)(\b(?:Account|SharedAccess)Key\s*=\s*)([A-Za-z0-9+/]{20,}={0,2})())",
                                 kRedacted};
  // The password of "scheme://user:password@host" (databases, brokers, ...).
  static const Form url_password{R"((?i)(\b[a-z][a-z0-9+.-]*://[^\s"'<>/?#@:]*:)([^\s"'<>/?#]+)(@))", kRedacted};
  static const std::vector<const Form*> all = {&key_blocks,  &json_member,    &escaped_json_member,
                                               &assignment,  &npm_auth,       &basic,
                                               &service_tokens, &access_keys, &account_keys,
                                               &url_password};
  return all;
}

#undef ZORV_SECRET_NAME

// Rewrites each match of the form that holds a secret; returns whether one
// did. With out null, stops at the first.
bool applyForm(std::string_view text, const Form& form, std::string* out) {
  bool found = false;
  std::size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece g[4];
  while (pos < text.size() && form.re.Match(whole, pos, text.size(), RE2::UNANCHORED, g, 4)) {
    auto start = static_cast<std::size_t>(g[0].data() - text.data());
    std::string_view value(g[2].data(), g[2].size());
    std::size_t quote_len = 0;
    for (std::string_view q : {"\\\"", "\\'", "\"", "'"}) {
      if (value.size() >= 2 * q.size() && value.starts_with(q) && value.ends_with(q)) {
        quote_len = q.size();
        break;
      }
    }
    std::string_view inner = value.substr(quote_len, value.size() - 2 * quote_len);
    bool secret = !inner.empty() && inner != form.label && (!form.is_secret || form.is_secret(inner));
    if (out) {
      out->append(text.substr(pos, start - pos));
      if (secret) {
        out->append(g[1].data(), g[1].size());
        out->append(value.substr(0, quote_len));
        out->append(form.label);
        out->append(value.substr(value.size() - quote_len));
        out->append(g[3].data(), g[3].size());
      } else {
        out->append(g[0].data(), g[0].size());
      }
    } else if (secret) {
      return true;
    }
    found = found || secret;
    pos = start + g[0].size();
  }
  if (out && pos < text.size()) out->append(text.substr(pos));
  return found;
}

// The text with its line breaks left out (with the blanks around them, and
// the escaped breaks of JSON strings), so that a secret a break splits reads
// whole; remembers where each byte came from.
class Unbroken {
 public:
  explicit Unbroken(std::string_view text) {
    static const RE2 kBreak{R"([ \t]*(?:\r|\n|\\[rn])(?:[ \t\r\n]|\\[rn])*)"};
    re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece m;
    std::size_t pos = 0, removed = 0;
    while (pos < text.size() && kBreak.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      auto start = static_cast<std::size_t>(m.data() - text.data());
      text_.append(text.substr(pos, start - pos));
      removed += m.size();
      cuts_.emplace_back(text_.size(), removed);
      pos = start + m.size();
    }
    text_.append(text.substr(std::min(pos, text.size())));
  }

  const std::string& text() const { return text_; }

  // The span of the original text that [begin, end) of text() came from.
  std::pair<std::size_t, std::size_t> original(std::size_t begin, std::size_t end) const {
    return {at(begin), at(end - 1) + 1};
  }

 private:
  std::size_t at(std::size_t i) const {
    auto it = std::upper_bound(cuts_.begin(), cuts_.end(), i,
                               [](std::size_t v, const auto& cut) { return v < cut.first; });
    return it == cuts_.begin() ? i : i + std::prev(it)->second;
  }

  std::string text_;
  // Offset in text_ where a break was left out, and the bytes left out up to it.
  std::vector<std::pair<std::size_t, std::size_t>> cuts_;
};

// The forms a held secret is looked for in: written out, and in base64
// (standard or URL-safe) at each of the three offsets it may start at inside
// a longer encoded text, only the characters that it alone determines.
std::vector<std::string> heldForms(const HeldSecrets& held) {
  std::vector<std::string> out;
  for (const auto& raw : held) {
    std::string v = Unbroken(trimUnicodeSpace(raw)).text();
    if (v.size() < kMinHeldSecretBytes) continue;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      std::string encoded = base64Encode(std::string(offset, '\0') + v);
      std::size_t first = (8 * offset + 5) / 6, last = 8 * (offset + v.size()) / 6;
      std::string standard = encoded.substr(first, last - first);
      std::string url_safe = standard;
      std::replace(url_safe.begin(), url_safe.end(), '+', '-');
      std::replace(url_safe.begin(), url_safe.end(), '/', '_');
      out.push_back(std::move(standard));
      if (url_safe != out.back()) out.push_back(std::move(url_safe));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Where held secrets appear in text, in any of their forms, split by line
// breaks or not: ascending, overlapping spans merged. With first, stops at
// the first found.
std::vector<std::pair<std::size_t, std::size_t>> heldSpans(std::string_view text, const HeldSecrets& held,
                                                           bool first = false) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::vector<std::string> forms = heldForms(held);
  if (forms.empty()) return spans;
  const Unbroken unbroken(text);
  const std::string& t = unbroken.text();
  for (const auto& form : forms) {
    for (std::size_t pos = t.find(form); pos != std::string::npos; pos = t.find(form, pos + 1)) {
      spans.push_back(unbroken.original(pos, pos + form.size()));
      if (first) return spans;
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

std::string replaceHeld(std::string_view text, const HeldSecrets& held) {
  std::string out;
  std::size_t pos = 0;
  for (const auto& [begin, end] : heldSpans(text, held)) {
    out.append(text.substr(pos, begin - pos));
    out.append(kHeldSecretReplacement);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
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
enum class LineBreaks { kRefused, kAllowed };

bool hasControl(std::string_view s, LineBreaks line_breaks) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if ((c == '\n' || c == '\r') && line_breaks == LineBreaks::kAllowed) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void validateCreate(const Create& create, const HeldSecrets& held) {
  std::string title = trimUnicodeSpace(create.title);
  std::string description = trimUnicodeSpace(create.description);
  if (title.size() < kMinTitleBytes || title.size() > kMaxTitleBytes)
    throw Error("feedback title must be 4-160 characters");
  if (description.size() < kMinDescriptionBytes || description.size() > kMaxDescriptionBytes)
    throw Error("feedback description must be 8-20,000 characters");
  if (hasControl(title, LineBreaks::kRefused) || hasControl(description, LineBreaks::kAllowed))
    throw Error("feedback title and description must be plain text without control characters");
  if (!isMember(create.category, kCategories))
    throw Error("feedback category must be bug, workflow, performance, feature, or docs");
  if (!isMember(create.impact, kImpacts)) throw Error("feedback impact must be low, medium, high, or blocking");
  if (hasHighRiskSecret(title + "\n" + description, held)) throw Error("feedback text contains a high-risk secret pattern");
}

std::string redactText(std::string_view text, const std::vector<std::string>& paths, const HeldSecrets& held) {
  const Patterns& p = patterns();
  std::string out = replaceHeld(text, held);
  RE2::GlobalReplace(&out, p.private_key, "[REDACTED PRIVATE KEY]");
  RE2::GlobalReplace(&out, p.bearer, "Bearer [REDACTED]");
  RE2::GlobalReplace(&out, p.machine_credential, "[REDACTED ZORV CREDENTIAL]");
  RE2::GlobalReplace(&out, p.jwt, "[REDACTED TOKEN]");
  RE2::GlobalReplace(&out, p.enrollment_code, R"(\1 [REDACTED])");
  out = replaceEach(out, p.url, redactUrl);
  for (const Form* form : forms()) {
    std::string next;
    if (applyForm(out, *form, &next)) out = std::move(next);
  }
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

bool hasHighRiskSecret(std::string_view text, const HeldSecrets& held) {
  if (!heldSpans(text, held, true).empty()) return true;
  const Patterns& p = patterns();
  re2::StringPiece s(text.data(), text.size());
  for (const RE2* re : {&p.private_key, &p.bearer, &p.machine_credential, &p.jwt, &p.enrollment_code,
                        &p.sensitive_query_url, &p.userinfo_url}) {
    if (RE2::PartialMatch(s, *re)) return true;
  }
  return std::any_of(forms().begin(), forms().end(), [&](const Form* f) { return applyForm(text, *f, nullptr); });
}

}  // namespace zorv::feedback
