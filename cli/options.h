// The tool's command line: what to do, with which files, and how.
#pragma once

#include <string>
#include <vector>

namespace tool {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT: the run was stopped by Ctrl-C
constexpr int kGoOn = -1;  // ParseCommandLine: no exit yet

// Which way every input is converted. Auto lets each file's first bytes
// decide; Compress and Decompress make an input of the other kind a failure.
enum class Direction { Auto, Compress, Decompress };

// What is done with every input.
enum class Action { Convert, Test, List };

struct Options {
    std::vector<std::string> paths;
    std::string output;      // -o: the one output file ("-" standard output)
    std::string outputDir;   // --output-dir
    std::string filesFrom;   // --files-from ("-" standard input)
    unsigned jobs = 0;       // 0: one per usable processor
    Direction direction = Direction::Auto;
    Action action = Action::Convert;
    bool toStdout = false;      // -c
    bool nullSeparated = false; // -0: --files-from lists end with NUL, not newline
    bool verify = false;
    bool check = true;          // integrity tag in every TVK written (off with --no-check)
    bool ignoreWarnings = false;
    bool discardMetadata = false;
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool removeInputs = false;  // --rm
    bool skipExisting = false;  // an existing output counts as done
    bool cleanTemp = false;     // --clean-temp: remove temporary files left by earlier runs

    bool ToStandardOutput() const { return toStdout || output == "-"; }
};

// The switches of the command line that ParseCommandLine turns into
// Options (direction, action, the integrity tag, keeping inputs).
struct Switches {
    bool compress = false, decompress = false, test = false, list = false;
    bool noCheck = false, checkAsked = false, keep = false;
};

// The command line as given, before it is checked: kGoOn, or the exit
// status of help, version and syntax errors (the message printed). The
// plainest calls are taken without building the option table; with table
// set the table takes every call.
int ParseArguments(int argc, char** argv, Options& opt, Switches& sw, bool table = false);

// Parses and checks the command line, reading --files-from into paths.
// Returns kGoOn, or the exit status when the program should end now (help,
// version, usage error: the message has been printed).
int ParseCommandLine(int argc, char** argv, Options& opt);

}  // namespace tool
