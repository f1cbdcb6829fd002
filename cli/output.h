// Where the tool writes results of its own (standard output, and named files
// in the forms that convert in memory). The batch form's files are written
// by the workers (batch/worker_thread.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

// Why OUTPUT may not receive the result of INPUT; empty when it may. The
// output's folder must exist (it is not made: a mistyped path is an error),
// an existing file is only replaced with force, and never the input itself.
// reason receives the system's reason where there is one.
std::string OutputProblem(const std::string& input, const std::string& output, bool force, std::string& reason);

// Writes all of data as one whole file (codec/frame/output_file.h): it takes
// the attributes of attributesFrom (none when empty), and replaces an
// existing file only with replace, also one that appeared meanwhile. On
// failure nothing is left under the name, a file that was there is kept, and
// reason says why.
bool WriteOutputFile(const std::string& path, const std::vector<uint8_t>& data, const std::string& attributesFrom,
                     bool replace, std::string& reason);
bool WriteStandardOutput(const std::vector<uint8_t>& data, std::string& reason);
bool StandardOutputIsTerminal();
bool IsTerminal(FILE* stream);

// The identity of an existing file, the same whichever path leads to it;
// empty when there is no such file.
std::string FileIdentity(const std::string& path);

}  // namespace tool
