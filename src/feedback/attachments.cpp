#include "feedback/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/build.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/version.h"
#include "feedback/feedback.h"
#include "state/state.h"

namespace zorv::feedback {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return toLowerAscii(name.substr(dot + 1));
}

std::uint32_t bigEndian32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The header chunk: its length, type, checksum, dimensions and a bit depth
// that its colour type allows.
bool pngHeaderDecodes(std::string_view data) {
  if (data.size() < 8 + 8 + 13 + 4) return false;
  if (bigEndian32(data, 8) != 13 || data.substr(12, 4) != "IHDR") return false;
  if (crc32(data.substr(12, 4 + 13)) != bigEndian32(data, 12 + 4 + 13)) return false;
  std::uint32_t width = bigEndian32(data, 16), height = bigEndian32(data, 20);
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
  auto depth = static_cast<unsigned char>(data[24]);
  auto colour = static_cast<unsigned char>(data[25]);
  if (data[26] != 0 || data[27] != 0 || (data[28] != 0 && data[28] != 1)) return false;
  auto depth_in = [depth](std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), depth) != allowed.end();
  };
  switch (colour) {
    case 0:
      return depth_in({1, 2, 4, 8, 16});
    case 3:
      return depth_in({1, 2, 4, 8});
    case 2:
    case 4:
    case 6:
      return depth_in({8, 16});
    default:
      return false;
  }
}

// Walks the markers up to the first frame header and checks it: baseline,
// extended or progressive, 8-bit, with 1, 3 or 4 components.
bool jpegHeaderDecodes(std::string_view data) {
  std::size_t i = 2;  // after SOI
  while (i < data.size()) {
    if (static_cast<unsigned char>(data[i]) != 0xFF) return false;
    while (i < data.size() && static_cast<unsigned char>(data[i]) == 0xFF) ++i;  // fill bytes
    if (i >= data.size()) return false;
    auto marker = static_cast<unsigned char>(data[i++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return false;  // no frame before the image data
    if (i + 2 > data.size()) return false;
    std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(data[i])) << 8) |
                         static_cast<unsigned char>(data[i + 1]);
    if (length < 2 || i + length > data.size()) return false;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      std::string_view sof = data.substr(i + 2, length - 2);
      if (sof.size() < 6) return false;
      auto precision = static_cast<unsigned char>(sof[0]);
      std::size_t height = (static_cast<std::size_t>(static_cast<unsigned char>(sof[1])) << 8) | static_cast<unsigned char>(sof[2]);
      std::size_t width = (static_cast<std::size_t>(static_cast<unsigned char>(sof[3])) << 8) | static_cast<unsigned char>(sof[4]);
      auto components = static_cast<unsigned char>(sof[5]);
      if (precision != 8 || width == 0 || height == 0) return false;
      if (components != 1 && components != 3 && components != 4) return false;
      return sof.size() == 6 + 3 * static_cast<std::size_t>(components);
    }
    if ((marker >= 0xC3 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return false;  // arithmetic or lossless coding: not decodable here
    }
    i += length;
  }
  return false;
}

bool validJSON(std::string_view text) { return Json::accept(text.begin(), text.end()); }

std::vector<std::string> redactionPaths() {
  std::string home, config;
  try {
    home = homeDirectory();
  } catch (const std::exception&) {
  }
  try {
    config = state::configDir();
  } catch (const std::exception&) {
  }
  return {home, config};
}

PreparedAttachment finish(std::string filename, std::string content_type, std::string data) {
  PreparedAttachment p{std::move(filename), std::move(content_type), std::move(data), ""};
  p.sha256 = sha256Hex(p.data);
  return p;
}

}  // namespace

ContentKind allowedContent(std::string_view name, std::string_view data) {
  std::string ext = extensionOf(name);
  if (ext == "txt" || ext == "log") {
    if (data.find('\0') != std::string_view::npos || !isValidUtf8(data)) {
      throw Error("text feedback attachments must be UTF-8 text without binary data");
    }
    return {"text/plain", true};
  }
  if (ext == "json") {
    if (!validJSON(data)) throw Error("JSON feedback attachment is invalid");
    return {"application/json", true};
  }
  if (ext == "jsonl") {
    std::string all = trimUnicodeSpace(data);
    std::size_t start = 0;
    while (start <= all.size()) {
      auto end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = trimUnicodeSpace(std::string_view(all).substr(start, end - start));
      if (!line.empty() && !validJSON(line)) throw Error("JSONL feedback attachment contains an invalid record");
      start = end + 1;
    }
    return {"application/x-ndjson", true};
  }
  if (ext == "png" || ext == "jpg" || ext == "jpeg") {
    bool png = ext == "png";
    bool sniffed = png ? startsWith(data, kPngSignature) : startsWith(data, std::string_view("\xFF\xD8\xFF", 3));
    if (!sniffed) throw Error("image content does not match its filename");
    if (!(png ? pngHeaderDecodes(data) : jpegHeaderDecodes(data))) throw Error("image attachment is corrupt");
    return {png ? "image/png" : "image/jpeg", false};
  }
  if (ext == "webp") {
    if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WEBP") {
      throw Error("WebP content does not match its filename");
    }
    return {"image/webp", false};
  }
  throw Error("feedback supports text, JSON/JSONL, ZORV logs, PNG, JPEG, and WebP only");
}

PreparedAttachment prepareFile(const std::string& path, const HeldSecrets& held) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw errnoError("lstat", path);
  if (!S_ISREG(st.st_mode)) throw Error("feedback attachments must be exact regular files, not directories or symlinks");
  if (st.st_size <= 0 || st.st_size > kMaxAttachmentBytes) {
    throw Error(fmt::format("feedback attachment must be 1 byte to {} MiB", kMaxAttachmentBytes / 1048576));
  }
  // O_NOFOLLOW: the name may have been swapped for a link since the check.
  FileReader file(path, O_NOFOLLOW | O_NONBLOCK);
  std::string data = readUpTo(file, static_cast<std::size_t>(kMaxAttachmentBytes) + 1);
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) name = path;
  ContentKind kind = allowedContent(name, data);
  if (kind.text) {
    data = redactText(data, redactionPaths(), held);
    if (hasHighRiskSecret(data, held)) throw Error("attachment still contains a high-risk secret pattern after redaction");
  }
  return finish(name, kind.content_type, std::move(data));
}

void validateAttachments(const std::vector<PreparedAttachment>& attachments) {
  if (attachments.size() > kMaxAttachments) {
    throw Error(fmt::format("feedback accepts at most {} attachments", kMaxAttachments));
  }
  std::int64_t total = 0;
  for (const auto& a : attachments) {
    if (a.data.empty() || static_cast<std::int64_t>(a.data.size()) > kMaxAttachmentBytes) {
      throw Error("attachment " + quote(a.filename) + " exceeds the per-file limit");
    }
    total += static_cast<std::int64_t>(a.data.size());
  }
  if (total > kMaxAttachmentsTotalBytes) {
    throw Error(fmt::format("feedback attachments exceed the {} MiB total limit", kMaxAttachmentsTotalBytes / 1048576));
  }
}

std::vector<DiagnosticCandidate> diagnosticLogCandidates() {
  auto paths = redactionPaths();
  const std::string& home = paths[0];
  std::filesystem::path config = paths[1];
  std::vector<DiagnosticCandidate> out = {
      {"public-tunnel-supervisor", (config / "public-tunnels-v12" / "supervisor.log").string()},
      {"windows-client", (config / "logs" / "windows-client-v12.log").string()},
      {"windows-installer", (config / "logs" / "windows-installer.log").string()},
  };
  if (!home.empty()) {
    out.push_back({"mac-parent", (std::filesystem::path(home) / "Library" / "Logs" / "ZORV" / "parent.log").string()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return out;
}

std::string readTail(const std::string& path, std::int64_t limit) {
  FileReader file(path, O_NONBLOCK);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw errnoError("stat", path);
  if (!S_ISREG(st.st_mode)) throw Error("ZORV diagnostic log is not a regular file");
  off_t start = std::max<off_t>(st.st_size - static_cast<off_t>(limit), 0);
  if (::lseek(file.fd(), start, SEEK_SET) < 0) throw errnoError("seek", path);
  return readUpTo(file, static_cast<std::size_t>(limit));
}

PreparedAttachment collectDiagnostics(const fleetstate::MachineProfile& profile, const HeldSecrets& held) {
  Json header = Json::object();  // keys in ascending order
  header["architecture"] = kBuildArch;
  header["generated_at"] = Time::fromUnix(Time::now().unixSeconds()).rfc3339();
  header["machine_id"] = profile.device_id;
  header["os"] = kBuildOS;
  header["protocol"] = 12;
  header["role"] = profile.role;
  header["zorv_version"] = kProgramVersion;
  std::string text = header.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
  for (const auto& candidate : diagnosticLogCandidates()) {
    std::string tail;
    try {
      tail = readTail(candidate.path, kDiagnosticTailBytes);
    } catch (...) {
      if (isNotExist(std::current_exception())) continue;
      throw;
    }
    text += "\n[" + candidate.label + "]\n";
    text += toValidUtf8(tail, kInvalidUTF8);
    if (!tail.empty() && text.back() != '\n') text += '\n';
  }
  text = redactText(text, redactionPaths(), held);
  if (hasHighRiskSecret(text, held)) throw Error("diagnostics still contain a high-risk secret pattern after redaction");
  return finish(std::string(kDiagnosticsFilename), "text/plain", std::move(text));
}

}  // namespace zorv::feedback
