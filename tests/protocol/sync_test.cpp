#include "protocol/sync.h"

#include <gtest/gtest.h>

#include "protocol/golden.h"

namespace zorv::protocol {
namespace {

using testing::decodeAs;
using testing::decodeError;
using testing::expectGolden;

TEST(SyncRecordsTest, FullAndDeltaStarts) {
  SyncStart s;
  s.workspace = {"r1", "app", "app", "parent_1"};
  s.destination = "/home/u/zorv/app";
  s.snapshot_id = "snap_2";
  s.full = true;
  s.force_init = true;
  s.snapshot_path = "/v12/artifacts/art_1";
  s.archive_sha256 = "00ff";
  s.compressed_size = 2048;
  s.changed_files = 10;
  s.total_files = 10;
  s.tracked_files = 8;
  s.untracked_files = 1;
  s.explicit_files = 1;
  expectGolden(s, R"({"workspace":{"id":"r1","name":"app","slug":"app","parent_id":"parent_1"},)"
                  R"("destination":"/home/u/zorv/app","snapshot_id":"snap_2","full":true,)"
                  R"("snapshot_path":"/v12/artifacts/art_1","archive_sha256":"00ff","compressed_size":2048,)"
                  R"("changed_files":10,"removed_files":0,"total_files":10,"tracked_files":8,"untracked_files":1,)"
                  R"("explicit_files":1,"force_init":true})");

  s = SyncStart{};
  s.snapshot_id = "snap_3";
  s.base_snapshot_id = "snap_2";
  s.tracked_only = true;
  s.removed_files = 2;
  expectGolden(s, R"({"workspace":{"id":"","name":""},"snapshot_id":"snap_3","base_snapshot_id":"snap_2",)"
                  R"("full":false,"tracked_only":true,"snapshot_path":"","archive_sha256":"","compressed_size":0,)"
                  R"("changed_files":0,"removed_files":2,"total_files":0,"tracked_files":0,"untracked_files":0,)"
                  R"("explicit_files":0,"force_init":false})");
}

TEST(SyncRecordsTest, Progress) {
  expectGolden(SyncProgress{"downloading"}, R"({"phase":"downloading"})");
  expectGolden(SyncProgress{.phase = "retrying-full", .full = true}, R"({"phase":"retrying-full","full":true})");
  SyncProgress p{"prepared", true, true, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  expectGolden(p, R"({"phase":"prepared","full":true,"tracked_only":true,"changed_files":1,"removed_files":2,)"
                  R"("total_files":3,"tracked_files":4,"untracked_files":5,"explicit_files":6,"compressed_size":7,)"
                  R"("files":8,"bytes":9})");
}

TEST(SyncRecordsTest, Results) {
  SyncResult r;
  r.snapshot_id = "snap_3";
  r.error = "apply snapshot: disk full";
  // A failure still carries the workspace, the snapshot and every counter.
  expectGolden(r, R"({"workspace":{"id":"","name":""},"snapshot_id":"snap_3","full":false,"files":0,"removed":0,)"
                  R"("total_files":0,"tracked_files":0,"untracked_files":0,"explicit_files":0,"bytes":0,)"
                  R"("duration_ms":0,"error":"apply snapshot: disk full"})");
  r = SyncResult{{"r1", "app", "", ""}, "snap_3", false, true, 3, 1, 20, 18, 2, 0, 4096, 120, true, "", "/d"};
  expectGolden(r, R"({"workspace":{"id":"r1","name":"app"},"snapshot_id":"snap_3","full":false,"tracked_only":true,)"
                  R"("files":3,"removed":1,"total_files":20,"tracked_files":18,"untracked_files":2,"explicit_files":0,)"
                  R"("bytes":4096,"duration_ms":120,"needs_full":true,"destination":"/d"})");
}

TEST(SyncRecordsTest, Forwards) {
  expectGolden(ForwardOpen{"conn_1", "127.0.0.1:3000"}, R"({"connection_id":"conn_1","remote":"127.0.0.1:3000"})");
  expectGolden(ForwardOpened{"conn_1"}, R"({"connection_id":"conn_1"})");
  expectGolden(ForwardData{"conn_1", {"GET /"}}, R"({"connection_id":"conn_1","data":"R0VUIC8="})");
  expectGolden(ForwardClose{"conn_1", ""}, R"({"connection_id":"conn_1"})");
  expectGolden(ForwardClose{"conn_1", "connection refused"}, R"({"connection_id":"conn_1","error":"connection refused"})");
  expectGolden(ForwardListening{"127.0.0.1:49152", "127.0.0.1:3000"},
               R"({"local":"127.0.0.1:49152","remote":"127.0.0.1:3000"})");
  EXPECT_EQ(kForwardDataMaxBytes, 32768);

  // A full-size piece survives the base64 round trip.
  ForwardData big{"c", {std::string(kForwardDataMaxBytes, '\xa5')}};
  EXPECT_EQ(decodeJson<ForwardData>(dumpJson(toJsonValue(big)), "payload"), big);
  EXPECT_EQ(decodeError<ForwardData>("forward.data", R"({"data":"AQ"})"),
            "decode forward.data payload: ForwardData.data: illegal base64 data at input byte 0");
}

TEST(SyncRecordsTest, Cleanup) {
  expectGolden(SessionCleanup{"claim released"}, R"({"reason":"claim released"})");
  expectGolden(CleanupResult{"claim released", 1, 2, 3, 4, true, ""},
               R"({"reason":"claim released","cancelled_requests":1,"cancelled_jobs":2,"closed_forwards":3,)"
               R"("closed_control_sessions":4,"termination_verified":true})");
  expectGolden(CleanupResult{"idle", 0, 0, 0, 0, false, "remaining process IDs: [12 13]"},
               R"({"reason":"idle","cancelled_requests":0,"cancelled_jobs":0,"closed_forwards":0,)"
               R"("closed_control_sessions":0,"termination_verified":false,"error":"remaining process IDs: [12 13]"})");
  EXPECT_EQ(decodeError<CleanupResult>("session.cleanup.result", R"({"termination_verified":1})"),
            "decode session.cleanup.result payload: CleanupResult.termination_verified: expected a boolean, got number");
  EXPECT_EQ(decodeAs<SessionCleanup>("session.cleanup", R"({"reason":"x","by":"dashboard"})").reason, "x");
}

}  // namespace
}  // namespace zorv::protocol
