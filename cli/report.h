// Everything the tool tells the user about a file goes through here: one
// line per failure naming the input, the output and the system's reason.
#pragma once

#include <cstdint>
#include <string>

namespace tool {

// "tarvik: INPUT: WHAT", or with an output
// "tarvik: INPUT: WHAT; output OUTPUT[: REASON]". An empty reason is looked
// up from the state of the files (ProbeReason).
void ReportFailure(const std::string& input, const std::string& what, const std::string& output = {},
                   const std::string& reason = {});
// The same line as text (with its newline), for output that is put in order later.
std::string FailureLine(const std::string& input, const std::string& what, const std::string& output = {},
                        const std::string& reason = {});
// A usage error or a problem that belongs to no file.
void ReportError(const std::string& what);

// The system's text for an error number.
std::string SystemReason(int err);
// Why INPUT cannot be read or OUTPUT cannot be written, as far as the file
// system tells (a missing or read-only folder, a full disk); empty when
// nothing is wrong with either.
std::string ProbeReason(const std::string& input, const std::string& output);

std::string FormatBytes(double bytes);
std::string FormatDuration(double seconds);
// "23.4%" of the saving from in to out bytes, "-" without an input size.
std::string FormatSaving(uint64_t in, uint64_t out);

}  // namespace tool
