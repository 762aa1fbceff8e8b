// `zorv feedback` against relay-sim, as real processes: filing a report with
// diagnostics and attachments, listing and showing reports, an upload cut by
// a fault and resumed, and no secret from the machine reaching the relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/encoding.h"
#include "core/json.h"
#include "fleetstate/profile.h"
#include "support/fleet.h"

namespace zorv::testing {
namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : body) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(~crc);
}

// A small PNG; extra chunks go before its image data.
std::string png(const std::string& extra = "") {
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", be32(4) + be32(4) + std::string{8, 6, 0, 0, 0}) +
         extra + pngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) + pngChunk("IEND", "");
}

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> reportArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"feedback", "report", "--stdin", "--title", "Sync stalls on large repos",
                                   "--category", "bug", "--impact", "high"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const RunInput kDescription{.stdin_text = "  The sync stops after the first file and never resumes.\n"};

Json storedReports(const Fleet& fleet) {
  return const_cast<Fleet&>(fleet).relay().admin("GET", "/admin/feedback")["reports"];
}

TEST(FeedbackRoadTest, ReportWithDiagnosticsAndAttachmentsThenListAndShow) {
  Fleet fleet({.start_parent = false, .start_client = false});
  // Secrets this machine holds, planted in its own logs.
  const std::vector<std::string> secrets = {
      "parent_e2e.Zk3xQ9wLm2Np7Rt5Vb8Hc4Jd",
      "sk9f8e7d6c5b4a3921zyxw",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJwYXJlbnQifQ.c2lnbmF0dXJlLXZhbHVl",
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
      "WXYZ-KLMN",
      "ctl-9a8b7c6d5e4f",
      fleet.parentConfigDir(),
  };
  std::string log = "2026-12-14 started\n"
                    "credential " + secrets[0] + " loaded\n"
                    "Authorization: Bearer " + secrets[1] + "\n"
                    "token " + secrets[2] + "\n"
                    "-----BEGIN PRIVATE KEY-----\n" + secrets[3] + "\n-----END PRIVATE KEY-----\n"
                    "enrollment code: " + secrets[4] + "\n"
                    "GET http://127.0.0.1:1/v12/control/health?control_token=" + secrets[5] + " ok\n"
                    "state in " + secrets[6] + "/fleet-v12\n"
                    "bad bytes \xFF\xFE end\n";
  writeFile(fleet.parentConfigDir() + "/public-tunnels-v12/supervisor.log", log);
  std::string shot = fleet.dir() + "/shot.png";
  writeFile(shot, png());

  RunResult r = fleet.runParent(reportArgs({"--diagnostics", "--attach", shot, "--client", "BOX", "--request-id",
                                            "req_a,b", "--request-id", "req_2"}),
                                kDescription);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out.rfind("Feedback feedback_", 0), 0u) << r.out;
  std::string id = r.out.substr(9, r.out.find(' ', 9) - 9);
  EXPECT_EQ(r.out, "Feedback " + id + " submitted.\n");
  EXPECT_NE(r.err.find("feedback submission completed"), std::string::npos) << r.err;

  Json stored = storedReports(fleet);
  ASSERT_EQ(stored.size(), 1u);
  const Json& report = stored[0];
  EXPECT_EQ(report["id"], id);
  EXPECT_EQ(report["description"], "The sync stops after the first file and never resumes.");
  EXPECT_EQ(report["target_client_id"], "client_e2e");
  EXPECT_EQ(report["request_ids"], (Json{"req_a,b", "req_2"}));
  EXPECT_EQ(report["submission_id"].get<std::string>().size(), std::string("submission_").size() + 24);
  ASSERT_EQ(report["uploads"].size(), 2u);
  EXPECT_EQ(report["attachments"][0]["filename"], "zorv-diagnostics.log");
  EXPECT_EQ(report["attachments"][1]["filename"], "shot.png");
  for (const auto& u : report["uploads"]) {
    EXPECT_EQ(u["state"], "ready");
    EXPECT_EQ(u["acks"], 1);
  }
  EXPECT_TRUE(base64Decode(report["uploads"][1]["content_base64"].get<std::string>()) == png());
  std::string diagnostics = base64Decode(report["uploads"][0]["content_base64"].get<std::string>());
  EXPECT_NE(diagnostics.find("[public-tunnel-supervisor]\n"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("bad bytes [INVALID UTF-8] end"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("\"machine_id\":\"parent_e2e\""), std::string::npos) << diagnostics;
  // Nothing the relay holds carries a secret.
  std::string everything = stored.dump() + diagnostics;
  for (const auto& s : secrets) EXPECT_EQ(everything.find(s), std::string::npos) << s << "\n" << diagnostics;

  // Reading back, side by side: the group alone lists open reports.
  auto reads = fleet.runParentAll({{{"feedback"}},
                                   {{"feedback", "list"}},
                                   {{"feedback", "list", "--status", "closed"}},
                                   {{"feedback", "list", "--json", "--query", "  STALLS  "}},
                                   {{"feedback", "list", "--json", "--query", "   "}},
                                   {{"feedback", "list", "--limit", "101"}},
                                   {{"feedback", "show", id}},
                                   {{"feedback", "show", id, "--json"}}});
  for (int i : {0, 1}) {
    const RunResult& list = reads[i];
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(list.out.rfind("ID", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("UPDATED"), std::string::npos);
    EXPECT_NE(list.out.find(id + "  open"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Sync stalls on large repos\n"), std::string::npos) << list.out;
  }
  const RunResult& none = reads[2];
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out.substr(none.out.find('\n') + 1), "No matching feedback reports.\n");
  const RunResult& spaced = reads[3];
  ASSERT_EQ(spaced.code, 0) << spaced.err;
  EXPECT_EQ(parseJson(spaced.out)["reports"], Json::array());  // searched with its spaces
  const RunResult& listed = reads[4];
  ASSERT_EQ(listed.code, 0) << listed.err;
  Json page = parseJson(listed.out);
  EXPECT_EQ(page["open_count"], 1);
  EXPECT_EQ(page["reports"][0]["attachments"].size(), 2u);
  const RunResult& refused = reads[5];
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("limit must be 1-100"), std::string::npos) << refused.err;

  RunResult shown = reads[6];
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out.rfind(id + "  open / bug / high\nSync stalls on large repos\n\nThe sync stops", 0), 0u) << shown.out;
  EXPECT_NE(shown.out.find("Reporter: pc (parent, /, )\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Target client: client_e2e\nRequest IDs: req_a,b, req_2\n"), std::string::npos);
  EXPECT_EQ(shown.out.find("Resolution:"), std::string::npos);
  EXPECT_NE(shown.out.find("Attachments:\n  attachment_"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  shot.png  " + std::to_string(png().size()) + " bytes  ready\n"), std::string::npos);
  const RunResult& json = reads[7];
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(parseJson(json.out)["id"], id);

  // A closed report with an odd id; an open one's admin note stays hidden.
  fleet.relay().admin("POST", "/admin/feedback/reports",
                      Json{{"id", "odd/id 1"}, {"fleet_id", Fleet::kFleetID}, {"title", "Planted"}, {"description", "d"},
                           {"status", "closed"}, {"admin_note", "seen"}});
  // Text from the relay is shown with its control characters escaped.
  fleet.relay().admin("POST", "/admin/feedback/reports",
                      Json{{"id", "esc"}, {"fleet_id", Fleet::kFleetID}, {"title", "T\033]0;pwned\a"},
                           {"description", "line\n\033[2J"}, {"status", "open"}});
  auto planted = fleet.runParentAll(
      {{{"feedback", "show", "odd/id 1"}}, {{"feedback", "show", "esc"}}, {{"feedback", "list"}}});
  shown = planted[0];
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\nResolution: \nAdmin note: seen\n"), std::string::npos) << shown.out;
  for (int i : {1, 2}) {
    const RunResult& escaped = planted[i];
    ASSERT_EQ(escaped.code, 0) << escaped.err;
    EXPECT_EQ(escaped.out.find('\033'), std::string::npos) << escaped.out;
    EXPECT_NE(escaped.out.find("T\\x1b]0;pwned\\a"), std::string::npos) << escaped.out;
  }
  EXPECT_NE(planted[1].out.find("\n\nline\n\\x1b[2J\n"), std::string::npos) << planted[1].out;
  fleet.relay().admin("POST", "/admin/feedback/reports",
                      Json{{"id", id}, {"status", "closed"}, {"close_reason", "fixed"}, {"shipped_version", "v0.14.13"}});
  auto closed = fleet.runParentAll({{{"feedback", "show", id}}, {{"feedback", "show", "feedback_none"}}});
  shown = closed[0];
  EXPECT_NE(shown.out.find("\nResolution: fixed in v0.14.13\n"), std::string::npos) << shown.out;
  const RunResult& missing = closed[1];
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
}

// The secrets this machine holds and common secret forms: a description
// holding one is refused before anything is sent, and every text attachment
// kind reaches the relay without them.
TEST(FeedbackRoadTest, HeldSecretsAndSecretFormsNeverReachTheRelay) {
  Fleet fleet({.start_client = false});
  std::string credential;
  {
    ScopedEnv c("ZORV_CONFIG_DIR", fleet.parentConfigDir());
    ScopedEnv b("ZORV_CREDENTIAL_BACKEND", "file");
    credential = fleetstate::loadProfile("parent").credential;
  }
  const std::string tunnels = fleet.parentConfigDir() + "/public-tunnels-v12";
  writeFile(tunnels + "/runtime.json", R"({"url":"http://127.0.0.1:9","token":"supervisor-0f1e2d3c4b5a","pid":1})");
  writeFile(tunnels + "/tokens/connector-x1", "connector-9a8b7c6d5e4f");
  // Its connector's configuration beside it, as a running tunnel has it.
  writeFile(tunnels + "/tokens/config-connector-x1", "{}\n");
  // Each secret with the line that carries it.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {credential, "relay credential " + credential + " loaded"},
      {fleet.runtime().control_token, "control token " + fleet.runtime().control_token},
      {"supervisor-0f1e2d3c4b5a", "supervisor supervisor-0f1e2d3c4b5a up"},
      {"connector-9a8b7c6d5e4f", "connector connector-9a8b7c6d5e4f up"},
      {"dXNlcjpodW50ZXIy", "Authorization: Basic dXNlcjpodW50ZXIy"},
      {"abc123def456", "//npm.example.com/:_authToken=abc123def456"},
      {"AKIAIOSFODNN7EXAMPLE", "aws AKIAIOSFODNN7EXAMPLE"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "gh ghp_abcdefghijklmnopqrstuvwxyz0123456789"},
      {"glpat-abcdefghij0123456789", "gl glpat-abcdefghij0123456789"},
      {"xoxb-123456789012-abcdefghij", "slack xoxb-123456789012-abcdefghij"},
      {"s3cr3t", "db postgres://app:s3cr3t@db.internal/prod"},
      {"hunter2", "export DB_PASSWORD=hunter2"},
      {"jsonpw-value", R"({"password":"jsonpw-value"})"},
      {"lQOYBGX", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBGX\n-----END PGP PRIVATE KEY BLOCK-----"},
      {"MIIFHDBO", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBO\n-----END ENCRYPTED PRIVATE KEY-----"},
  };
  // Each form a report of its own, side by side.
  std::vector<RunRequest> refused;
  for (const auto& [secret, line] : forms) {
    refused.push_back({reportArgs({}), RunInput{.stdin_text = "Seen in the log:\n" + line + "\n"}});
  }
  std::vector<RunResult> results = fleet.runParentAll(refused);
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string& line = forms[i].second;
    EXPECT_EQ(results[i].code, 1) << line;
    EXPECT_EQ(results[i].err, "error: feedback text contains a high-risk secret pattern\n") << line;
  }
  EXPECT_EQ(storedReports(fleet).size(), 0u);

  std::string text, jsonl;
  Json json = {{"password", "jsonpw-value"}, {"lines", Json::array()}};
  for (const auto& [secret, line] : forms) {
    text += line + "\n";
    json["lines"].push_back(line);
    jsonl += (line.front() == '{' ? line : Json{{"line", line}}.dump()) + "\n";
  }
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", text}, {"agent.log", text}, {"record.json", json.dump(2)}, {"records.jsonl", jsonl}}) {
    writeFile(fleet.dir() + "/" + name, content);
  }
  // A name and an image's text carry secrets too; "{}" is none.
  const std::string config = R"({"a":{},"b":1})";
  writeFile(fleet.dir() + "/config.json", config);
  const std::string shot = "shot-connector-9a8b7c6d5e4f.png";
  writeFile(fleet.dir() + "/" + shot, png(pngChunk("tEXt", "Comment" + std::string(1, '\0') + credential)));
  std::vector<RunRequest> filed;
  for (const auto& files : std::vector<std::vector<std::string>>{{"notes.txt", "agent.log", "record.json"},
                                                                 {"records.jsonl", "config.json", shot}}) {
    std::vector<std::string> args;
    for (const auto& f : files) args.insert(args.end(), {"--attach", fleet.dir() + "/" + f});
    filed.push_back({reportArgs(args), kDescription});
  }
  filed.push_back({reportArgs({}), RunInput{.stdin_text = "The tunnel config reads {} while it runs.\n"}});
  for (const RunResult& r : fleet.runParentAll(filed)) ASSERT_EQ(r.code, 0) << r.err;
  Json stored = storedReports(fleet);
  ASSERT_EQ(stored.size(), 3u);
  std::map<std::string, std::string> uploaded;  // by file name
  std::size_t uploads = 0;
  for (const auto& report : stored) {
    for (const auto& u : report["uploads"]) {
      ++uploads;
      std::string data = base64Decode(u["content_base64"].get<std::string>());
      for (const auto& [secret, line] : forms) EXPECT_EQ(data.find(secret), std::string::npos) << secret << "\n" << data;
    }
    for (const auto& a : report["attachments"]) {
      for (const auto& u : report["uploads"]) {
        if (u["id"] == a["id"]) uploaded[a["filename"]] = base64Decode(u["content_base64"].get<std::string>());
      }
    }
    for (const auto& [secret, line] : forms) EXPECT_EQ(report.dump().find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(uploads, 6u);
  EXPECT_EQ(uploaded["config.json"], config);
  EXPECT_TRUE(uploaded["shot-[REDACTED ZORV SECRET].png"] == png()) << "the image without its text";
}

TEST(FeedbackRoadTest, InterruptedUploadResumesAndLocalRefusalsSendNothing) {
  Fleet fleet({.start_parent = false, .start_client = false});
  fleet.relay().admin("POST", "/admin/feedback/settings", Json{{"chunk_size", 4}});
  std::string notes = fleet.dir() + "/notes.txt";
  writeFile(notes, "0123456789");
  std::vector<std::string> args = reportArgs({"--attach", notes, "--submission-id", "submission_retry"});

  // Chunk 1 is refused for good: the report stays, its id is named.
  fleet.relay().admin("POST", "/admin/faults",
                      Json{{"method", "PUT"}, {"query_contains", "chunk=1"}, {"status", 404}, {"count", 1}});
  RunResult r = fleet.runParent(args, kDescription);
  EXPECT_EQ(r.code, 1);
  Json stored = storedReports(fleet);
  ASSERT_EQ(stored.size(), 1u);
  std::string id = stored[0]["id"];
  EXPECT_NE(r.err.find("error: feedback report " + id +
                       " was created, but an attachment failed: upload feedback attachment attachment_"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" chunk 1: artifact request failed (HTTP 404)"), std::string::npos) << r.err;

  // The same submission again, with passing trouble on chunk 2: chunk 0 is
  // not sent again.
  fleet.relay().admin("POST", "/admin/faults",
                      Json{{"method", "PUT"}, {"query_contains", "chunk=2"}, {"status", 503}, {"count", 2}});
  r = fleet.runParent(args, kDescription);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Feedback " + id + " submitted.\n");
  stored = storedReports(fleet);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0]["uploads"].size(), 1u);
  EXPECT_EQ(stored[0]["uploads"][0]["chunk_puts"], (Json{{"0", 1}, {"1", 1}, {"2", 1}}));
  EXPECT_EQ(base64Decode(stored[0]["uploads"][0]["content_base64"].get<std::string>()), "0123456789");

  // Refused before anything is sent.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string error;
  } cases[] = {
      {{"feedback", "report", "--title", "Valid title"}, "", "error: pass the plain-text report description with --stdin\n"},
      {reportArgs({}), std::string(20001, 'a'),
       "error: feedback description must be valid UTF-8 and no more than 20,000 bytes\n"},
      {reportArgs({}), "bad \xFF byte here", "error: feedback description must be valid UTF-8 and no more than 20,000 bytes\n"},
      {reportArgs({}), "  short  ", "error: feedback description must be 8-20,000 characters\n"},
      {reportArgs({"--role", "client"}), "long enough text", ""},
      {reportArgs({"--attach", fleet.dir() + "/missing.png"}), "long enough text",
       "error: prepare exact feedback attachment \"" + fleet.dir() + "/missing.png\": "},
      {reportArgs({"--client", " box"}), "long enough text", "error: client \" box\" was not found\n"},
      {{"feedback", "report", "--stdin", "--category", "bug", "--impact", "low"}, "long enough text",
       "error: feedback title must be 4-160 characters\n"},
  };
  std::vector<RunRequest> runs;
  for (const auto& c : cases) runs.push_back({c.args, RunInput{.stdin_text = c.stdin_text}});
  auto results = fleet.runParentAll(runs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i].code, 1) << cases[i].error;
    EXPECT_EQ(results[i].err.rfind(cases[i].error, 0), 0u) << results[i].err;
  }
  EXPECT_EQ(storedReports(fleet).size(), 1u);
  RunResult json = fleet.runParent({"feedback", "report", "--json"});
  EXPECT_EQ(json.err, "{\"error\":\"pass the plain-text report description with --stdin\",\"type\":\"error\"}\n");
}

}  // namespace
}  // namespace zorv::testing
