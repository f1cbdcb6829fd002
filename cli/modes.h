// The tool's forms of operation, chosen by main.
#pragma once

#include "cli/options.h"

#include <string>

namespace tool {

// One input in memory: standard input, -c, -o - (and -o FILE without the
// batch form).
int RunStream(const Options& opt);
// -t and -l over files, folders and standard input.
int RunInspect(const Options& opt);
// Files and folders on every worker (the batch engine; not in codec-only builds).
int RunBatch(const Options& opt);

// "(standard input)" for "-", the path otherwise.
std::string DisplayName(const std::string& path);

}  // namespace tool
