// Feedback reports: the new-report record, its validation, and the redaction
// and high-risk test that keep credentials from leaving the machine. Pure
// functions over text; no file or network access.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::feedback {

inline constexpr std::array<std::string_view, 5> kCategories = {"bug", "workflow", "performance", "feature", "docs"};
inline constexpr std::array<std::string_view, 4> kImpacts = {"low", "medium", "high", "blocking"};

inline constexpr std::size_t kMinTitleBytes = 4;
inline constexpr std::size_t kMaxTitleBytes = 160;
inline constexpr std::size_t kMinDescriptionBytes = 8;
inline constexpr std::size_t kMaxDescriptionBytes = 20000;

inline constexpr std::string_view kLocalPathReplacement = "[REDACTED LOCAL PATH]";
inline constexpr std::string_view kHeldSecretReplacement = "[REDACTED ZORV SECRET]";

// Values of the secrets this machine holds (relay credentials, the daemon's
// control token, tunnel tokens), found written out, split by line breaks or
// in base64. A value shorter than kMinHeldSecretBytes after trimming is no
// secret (blank or structural text such as "{}") and is ignored.
using HeldSecrets = std::vector<std::string>;
inline constexpr std::size_t kMinHeldSecretBytes = 8;

// Body of a new report.
struct Create {
  std::string submission_id;
  std::string title;
  std::string description;
  std::string category;
  std::string impact;
  std::optional<std::string> target_client_id;
  std::vector<std::string> request_ids;
};

// Throws Error with the first failing rule's message; the record is not changed.
// Title and description holding a held secret are refused as high-risk.
void validateCreate(const Create& create, const HeldSecrets& held = {});

// Replaces the held secrets, then private keys, bearer tokens, machine
// credentials, JWTs, enrollment codes, URL queries and URL user
// information, then the other secret forms (API tokens, access keys,
// passwords in assignments, JSON members and URLs, Basic credentials), then
// every non-blank path (trimmed) in the order given.
std::string redactText(std::string_view text, const std::vector<std::string>& paths = {},
                       const HeldSecrets& held = {});

// True when a held secret, any high-risk pattern, a URL carrying user
// information, or another secret form that redaction would replace appears
// anywhere in text.
bool hasHighRiskSecret(std::string_view text, const HeldSecrets& held = {});

}  // namespace zorv::feedback
