// The steps of a snapshot build below its two entry points, for tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "snapshot/build.h"
#include "snapshot/scan.h"

struct archive;

namespace zorv::snapshot {

// Called between the scan and the writing of the archive, so tests can change
// the work tree at exactly that moment.
using AfterScanHook = std::function<void(const std::vector<SourceEntry>&)>;

// Called with the finished manifest before any member is written, so tests can pin its
// identifier and time and compare whole archives. It leaves the entries as they are: the
// scan cache is saved from them meanwhile.
using BeforeManifestHook = std::function<void(Manifest&)>;

// Builds into out_dir: a delta when base is given, else full. Throws Error;
// on failure no archive remains.
BuildResult build(const std::string& root, const std::string& out_dir, const Manifest* base,
                  const BuildOptions& options, const AfterScanHook& after_scan = {},
                  const BeforeManifestHook& before_manifest = {});

// Appends the member of one source entry, checking that the source still
// matches what the scan measured. Throws Error.
void writeSource(struct archive* tar, const SourceEntry& source);

// 18 random bytes in unpadded URL-safe base64. Throws Error.
std::string randomID();

}  // namespace zorv::snapshot
