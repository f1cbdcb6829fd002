// The tool's conversions in memory, and the kind of an input from its bytes.
#pragma once

#include "cli/options.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

enum class Kind { Jpeg, Tvk, Other };

Kind KindOf(const std::vector<uint8_t>& data);
const char* KindName(Kind kind);
// Why an input of this kind may not be converted in this direction; empty
// when it may.
std::string DirectionProblem(Kind kind, Direction direction);

// One conversion from memory to memory with the options' warning threshold,
// metadata and integrity-check settings.
bool ConvertInMemory(const std::vector<uint8_t>& in, const Options& opt, std::vector<uint8_t>& out,
                     std::string& message);
// ConvertInMemory and, with verify, the reverse conversion compared with the
// input ("Verify failed" when they differ).
bool ConvertChecked(const std::vector<uint8_t>& in, const Options& opt, bool verify, std::vector<uint8_t>& out,
                    std::string& message);

// The first n bytes of a file (fewer when it is shorter or unreadable).
std::vector<uint8_t> ReadHead(const std::string& path, size_t n);
// The tool's output name for an input of the given kind: a JPEG file's
// whole name with ".tvk" appended; a TVK file's name restored by the name
// record its integrity tag carries (read from the file's first bytes), or
// without one the plain rule. *gainedJpg tells when ".jpg" was added.
std::string ToolOutputName(const std::string& path, Kind kind, bool* gainedJpg = nullptr);
// True when data (the first bytes of a TVK output) holds no integrity tag.
bool IsPlainTvk(const std::vector<uint8_t>& data);

// Whole: every byte. ForConversion: a JPEG stream whose marker structure is
// broken only up to its first bad marker (the codec refuses those bytes as it
// would the whole file, and a huge damaged file is not read to its end).
enum class Reading { Whole, ForConversion };
// The whole of a stream; false on a read error or past 2 GB.
bool ReadAll(FILE* f, std::vector<uint8_t>& out, Reading reading = Reading::Whole);
// The whole of a file ("-" standard input); errno tells why on failure.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out, Reading reading = Reading::Whole);

}  // namespace tool
