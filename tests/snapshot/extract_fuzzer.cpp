// libFuzzer target: arbitrary bytes as a snapshot archive. Extraction must
// fail cleanly or succeed, never crash or leak, and never create anything
// outside its staging directory.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "snapshot/apply_fixture.h"
#include "core/error.h"
#include "snapshot/extract.h"
#include "snapshot/gzip.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv::snapshot;
using namespace zorv::snapshot::testing;

// box/ holds the staging directory and a canary that must stay as it is.
std::string box;
const std::string kCanary = "canary content";

void writeSeeds(const std::string& dir) {
  fs::create_directories(dir);
  Snapshot full = makeSnapshot({{"a.txt", "hello"},
                                 {"bin/tool", "#!/bin/sh\n", true},
                                 {"src/x/y.c", "int y;"},
                                 {"link", "../outside", false, true}});
  Snapshot delta = makeSnapshot({{"a.txt", "changed"}, {"bin/tool", "#!/bin/sh\n", true}}, &full.manifest);
  Snapshot hostile = full;
  hostile.members.insert(hostile.members.begin() + 1, Member{"files/link/escape", '0', "x"});
  // The full snapshot again as the builder compresses it: blocks listed in
  // the gzip header, so the fuzzer reaches the index and the parallel reader.
  std::string blocks;
  ParallelGzipWriter writer([&](const char* p, size_t size) { blocks.append(p, size); }, kSnapshotDeflate, 1);
  const std::string tar = makeTar(full.members);
  writer.write(tar.data(), tar.size());
  const std::string indexed = writer.finish() + blocks;
  int n = 0;
  for (const std::string& bytes : {full.archive, delta.archive, makeArchive(hostile.members), indexed}) {
    std::ofstream(dir + "/seed-" + std::to_string(n++), std::ios::binary) << bytes;
  }
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "extract fuzzer: %s\n", why.c_str());
  std::abort();
}

void checkBox() {
  for (const auto& e : fs::directory_iterator(box)) {
    auto name = e.path().filename().string();
    if (name != "stage" && name != "canary") die("created outside staging: " + e.path().string());
  }
  std::ifstream in(box + "/canary/file", std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  if (got.str() != kCanary) die("canary changed");
  for (auto it = fs::recursive_directory_iterator(box + "/canary"); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() != "file") die("created in canary: " + it->path().string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string templ = (fs::temp_directory_path() / "zorv-extract-fuzz-XXXXXX").string();
  if (!::mkdtemp(templ.data())) die("mkdtemp");
  box = templ;
  fs::create_directories(box + "/canary");
  std::ofstream(box + "/canary/file", std::ios::binary) << kCanary;
  if (const char* seeds = std::getenv("ZORV_FUZZ_SEEDS")) writeSeeds(seeds);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(box, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stage = box + "/stage";
  for (const char* target_os : {"linux", "windows"}) {
    fs::create_directory(stage);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
      LocalFileOps ops;
      extract(in, stage, target_os, ops);
    } catch (const zorv::Error&) {
    }
    checkBox();
    std::error_code ec;
    fs::remove_all(stage, ec);
    if (ec) die("cannot remove staging: " + ec.message());
  }
  return 0;
}
