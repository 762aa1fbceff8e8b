// Feedback reports of the stand-in relay: reports filed by machines of a
// fleet (the same submission id files once), their listing and reading, and
// attachments uploaded in verified chunks that an allocation for the same
// content resumes. Test hooks under /admin/feedback show what was received,
// plant or change reports as the maintainers would, and script the chunk
// size and the completion; the generic fault rules apply on top.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/relay-sim/caller.h"
#include "core/json.h"
#include "feedback/records.h"
#include "tools/relay-sim/router.h"

namespace zorv::relaysim {

inline constexpr std::int64_t kFeedbackChunkSize = 8388608;
inline constexpr std::int64_t kMaxFeedbackAttachmentBytes = 10485760;

// How uploads go; set by POST /admin/feedback/settings.
struct FeedbackScript {
  std::int64_t chunk_size = kFeedbackChunkSize;  // named in allocations
  std::string complete_state = "ready";          // state a completion reports
};

class FeedbackStore {
 public:
  // name_of gives a machine's display name ("" when unknown); default_fleet
  // owns reports planted without a fleet.
  FeedbackStore(CallerLookup who, std::function<std::string(const std::string&)> name_of, std::string default_fleet)
      : who_(std::move(who)), name_of_(std::move(name_of)), default_fleet_(std::move(default_fleet)) {}

  // /v12/feedback... and the /admin/feedback hooks.
  void registerRoutes(Router& router);

 private:
  struct Upload {
    feedback::Attachment record;
    std::string uploader;
    std::map<std::int64_t, std::string> chunks;  // index -> bytes held
    std::map<std::int64_t, int> puts;            // index -> chunk requests received
    std::string content;                         // the whole content once verified
    int acks = 0;
  };
  struct Entry {
    feedback::Report report;
    std::string fleet_id;
    std::string submitter;
    std::string submission_id;
    std::vector<Upload> uploads;
  };

  Response create(Request& req);
  Response list(Request& req);
  Response show(Request& req);
  Response allocate(Request& req);
  Response chunk(Request& req);
  Response finish(Request& req);
  Response adminState(Request& req);
  Response adminPlant(Request& req);
  Response adminSettings(Request& req);

  Caller caller(const Request& req) const;
  // Locked helpers (mu_ held).
  Entry& findLocked(const Request& req, const Caller& who);
  Upload& findUploadLocked(Entry& e, const Request& req);
  feedback::Report viewLocked(const Entry& e) const;

  CallerLookup who_;
  std::function<std::string(const std::string&)> name_of_;
  std::string default_fleet_;
  std::mutex mu_;
  FeedbackScript script_;
  std::vector<Entry> entries_;  // in filing order
};

}  // namespace zorv::relaysim
