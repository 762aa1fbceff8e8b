// Attachments of a feedback report: exact files the user names and the
// diagnostics log assembled from the tails of this program's own logs, each
// turned into the bytes to upload. Only a few file types are accepted, each
// confirmed by its content; text is redacted and refused when a high-risk
// pattern survives, images go without their text and metadata (a JPEG
// keeps its orientation).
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

// A user's file, read without following a symbolic link; its name and any
// text have the held secrets redacted with the rest, an image loses its
// metadata. Throws the file system's error, or the refusals of the file
// rules and of attachmentName.
PreparedAttachment prepareFile(const std::string& path, const HeldSecrets& held = {});

// Throws when the list does not fit the count, per-file and total limits.
void validateAttachments(const std::vector<PreparedAttachment>& attachments);

// The diagnostics log for the machine that files the report (its device_id
// and role are used), the held secrets redacted with the rest. Throws a
// log's read error or the high-risk refusal.
PreparedAttachment collectDiagnostics(const fleetstate::MachineProfile& profile, const HeldSecrets& held = {});

// Media type of an accepted file, and whether it is text; throws the
// refusal for anything else. An image's whole structure is checked: PNG
// chunks up to IEND, JPEG segments and scans up to EOI, the WebP RIFF
// container's chunks; each format's header decodes.
struct ContentKind {
  std::string content_type;
  bool text = false;
};
ContentKind allowedContent(std::string_view name, std::string_view data);

// An image that allowedContent accepted as content_type without its text
// and metadata: PNG text, EXIF, time and the other ancillary chunks a
// drawing does not need; JPEG comments and application segments other than
// JFIF, the colour profile and Adobe's colour transform (a JPEG's EXIF
// orientation, when not upright, comes back in an EXIF segment of its own
// holding nothing else, so a photo is not shown sideways); WebP EXIF, XMP
// and unknown chunks (the extended header's flags follow); and whatever
// follows the image's end. The rest goes byte for byte, so the image stays
// valid.
// Throws "image attachment is corrupt".
std::string imageWithoutMetadata(std::string_view content_type, std::string_view data);

// The base name of a file as it is sent: the held secrets and the secret
// forms of its part before the extension redacted. Throws "feedback
// attachment names must be UTF-8 text without control characters" or
// "attachment name still contains a high-risk secret pattern after
// redaction".
std::string attachmentName(std::string_view name, const HeldSecrets& held = {});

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
