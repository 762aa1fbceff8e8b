// Single files between a parent and a client, always through relay
// artifacts: file reads that the client uploads ("file.read"), pushes that
// the client downloads, verifies and keeps for the claim or imports into
// npm's cache ("push.start"), and npm cache probes ("npm.probe").
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/artifacts.h"
#include "core/context.h"
#include "protocol/exec.h"
#include "snapshot/workdirs.h"

namespace zorv::agent {

class SessionLink;

inline constexpr std::string_view kRetrievedFileKind = "retrieved-file";
inline constexpr std::string_view kArtifactPathPrefix = "/v12/artifacts/";
inline constexpr auto kNpmImportTimeout = std::chrono::minutes(10);
// Bytes moved per read while a pushed file is saved: a whole chunk, so the
// download fetches the next one while this one is hashed and written.
inline constexpr std::size_t kPushCopyBuffer = 8 << 20;

// Holds the tree of whatever workspace holds the file at an absolute path
// while it is opened; may throw to refuse the read.
using EnterTree = std::function<snapshot::TreeHold(const std::string& path)>;

// A file of the machine: an absolute path, or a portable relative path
// under home; links are followed. enter, when given, is asked for a hold
// before the path is resolved, which goes once the file is open. Throws
// "one exact file path is required", "invalid exact file path: <cause>",
// enter's failure, "resolve requested file: <cause>", "requested path must
// be one regular file; directories are not allowed", "requested file is %d
// bytes; maximum is %d", the description's failure or the system's.
DescribedFile secureMachineFile(const std::string& home, const std::string& path, const EnterTree& enter = {});

// A file inside a workspace by a portable relative path; it must resolve
// inside the workspace. The hold on the workspace's tree is let go once the
// file is open. Throws as secureMachineFile, or "requested file escapes the
// workspace".
DescribedFile secureWorkspaceFile(const std::string& workspace, const std::string& path,
                                  snapshot::TreeHold hold = {});

// The file requests of one session, and the pushed files it keeps for the
// claim.
class FileHandler {
 public:
  explicit FileHandler(SessionLink& session) : session_(session) {}
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;

  // "file.read" on the read loop: registers the request and starts its task,
  // which answers "transfer.progress", "file.meta" and "file.result", or one
  // "error".
  void readFile(const std::string& request_id, const protocol::FileRead& req, const std::string& session_id);
  // "push.start" on the read loop: registers the request and starts its task,
  // which answers "push.result" or one "error".
  void receivePush(const std::string& request_id, const protocol::PushStart& req);
  // "npm.probe" on the read loop: registers the request and starts its task,
  // which waits for a command slot and answers "npm.probe.result" or one
  // "error" (nothing when cancelled while waiting).
  void probeNPM(const std::string& request_id, const protocol::NPMProbe& req);

  // Removes the push directories; true when none is left.
  bool cleanupPushDirectories();

  // Pushed files kept for the claim, and directories whose removal failed.
  std::mutex push_mu;
  std::vector<std::string> push_dirs;

 private:
  // Downloads, verifies and stores (or imports into npm's cache) one pushed
  // file, then acknowledges its artifact. Throws "push exceeds 16 GiB limit",
  // "push requires a portable single filename", "push size does not match
  // allocation", "pushed file integrity mismatch", "client npm cache import
  // failed; npm output suppressed", "acknowledge delivered file: <cause>", or the
  // relay client's, npm lookup's, context's or system's failure.
  protocol::PushResult savePush(const Context& ctx, const std::string& request_id, const protocol::PushStart& req);
  // Registers the request and runs body on a task of the session; the task
  // ends its request context and registration however body ends.
  void startRegistered(const std::string& request_id, const char* duplicate, std::function<void(const Context&)> body);

  SessionLink& session_;
};

}  // namespace zorv::agent
