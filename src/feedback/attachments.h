// Attachments of a feedback report: exact files the user names and the
// diagnostics log assembled from the tails of this program's own logs, each
// turned into the bytes to upload. Only a few file types are accepted, each
// confirmed by its content; text is redacted and refused when a high-risk
// pattern survives, images go byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feedback/feedback.h"
#include "fleetstate/profile.h"

namespace zorv::feedback {

inline constexpr std::int64_t kMaxAttachmentBytes = 10485760;        // 10 MiB
inline constexpr std::int64_t kMaxAttachmentsTotalBytes = 20971520;  // 20 MiB
inline constexpr std::size_t kMaxAttachments = 3;
inline constexpr std::int64_t kDiagnosticTailBytes = 65536;
inline constexpr std::string_view kDiagnosticsFilename = "zorv-diagnostics.log";
inline constexpr std::string_view kInvalidUTF8 = "[INVALID UTF-8]";

struct PreparedAttachment {
  std::string filename;
  std::string content_type;
  std::string data;    // exactly what is uploaded
  std::string sha256;  // lower-case hex of data
};

// A user's file, read without following a symbolic link; text has the held
// secrets redacted with the rest. Throws the file system's error, or the
// refusals of the file rules.
PreparedAttachment prepareFile(const std::string& path, const HeldSecrets& held = {});

// Throws when the list does not fit the count, per-file and total limits.
void validateAttachments(const std::vector<PreparedAttachment>& attachments);

// The diagnostics log for the machine that files the report (its device_id
// and role are used), the held secrets redacted with the rest. Throws a
// log's read error or the high-risk refusal.
PreparedAttachment collectDiagnostics(const fleetstate::MachineProfile& profile, const HeldSecrets& held = {});

// Media type of an accepted file, and whether it is text; throws the
// refusal for anything else.
struct ContentKind {
  std::string content_type;
  bool text = false;
};
ContentKind allowedContent(std::string_view name, std::string_view data);

struct DiagnosticCandidate {
  std::string label;
  std::string path;
};
// The logs the diagnostics may include, in ascending order of label.
std::vector<DiagnosticCandidate> diagnosticLogCandidates();

// The last limit bytes of a file (following symbolic links). Throws the
// open error (a missing file gives a not-exist PathError) or
// "ZORV diagnostic log is not a regular file".
std::string readTail(const std::string& path, std::int64_t limit);

}  // namespace zorv::feedback
