// Sync progress on standard error: one line rewritten in place on a
// terminal, plain lines otherwise.
#include "cli/sync_progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zorv::cli {
namespace {

// A 200 MiB sync: built, uploaded in chunks, downloaded and applied on box.
void play(SyncProgressView& view) {
  constexpr std::int64_t kTotal = 200 * 1048576LL;
  view.sync({.phase = "preparing", .files = 1200, .bytes = 50 * 1048576LL});
  view.sync({.phase = "prepared", .changed_files = 3000, .removed_files = 2, .compressed_size = kTotal});
  view.transfer({"uploading", "art_1", kTotal / 2, kTotal, 12, 0, 13002342});
  view.transfer({"uploaded", "art_1", kTotal, kTotal, 25, 0, 13002342});
  view.sync({.phase = "downloading"});
  view.transfer({"downloading", "art_1", kTotal, kTotal, 24, 0, 31457280});
  view.sync({.phase = "applying"});
  view.sync({.phase = "applying", .total_files = 3000, .files = 1234});
  view.sync({.phase = "applying", .total_files = 3000, .files = 3000});
  view.finish();
}

TEST(SyncProgressView, TerminalRewritesOneLine) {
  std::ostringstream out;
  SyncProgressView view(out, "box", true);
  play(view);
  EXPECT_EQ(out.str(),
            "\rpreparing delta snapshot: 1200 files, 50.0 MiB\x1b[K"
            "\r\x1b[KPrepared delta snapshot: 3000 changed, 2 removed, 209715200 compressed bytes\n"
            "\ruploading  50%  100.0 MiB of 200.0 MiB  12.4 MiB/s\x1b[K"
            "\ruploaded 100%  200.0 MiB of 200.0 MiB  12.4 MiB/s\x1b[K"
            "\rdownloading on box\x1b[K"
            "\rdownloading on box 100%  200.0 MiB of 200.0 MiB  30.0 MiB/s\x1b[K"
            "\rapplying on box\x1b[K"
            "\rapplying on box: 1234 of 3000 files\x1b[K"
            "\rapplying on box: 3000 of 3000 files\x1b[K"
            "\n");
}

TEST(SyncProgressView, WithoutATerminalEveryReportIsAPlainLine) {
  std::ostringstream out;
  SyncProgressView view(out, "box", false);
  play(view);
  EXPECT_EQ(out.str(),
            "Preparing delta snapshot: 1200 files, 52428800 bytes so far\n"
            "Prepared delta snapshot: 3000 changed, 2 removed, 209715200 compressed bytes\n"
            "uploading: 104857600/209715200 bytes, 12.4 MiB/s (chunk 13, retries 0)\n"
            "uploaded: 209715200/209715200 bytes, 12.4 MiB/s (25 chunks)\n"
            "downloading: 209715200/209715200 bytes, 30.0 MiB/s (chunk 25, retries 0)\n"
            "applying on box: 1234 of 3000 files\n"
            "applying on box: 3000 of 3000 files\n");
}

TEST(SyncProgressView, HumanBytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048576, "1.0 MiB"},     {209715200, "200.0 MiB"},
      {1288490189, "1.2 GiB"}, {1LL << 50, "1024.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(humanBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace zorv::cli
