// tarvik: converts JPEG files to TVK files and back from the command line.
//
//   tarvik IN -o OUT        one file; the direction comes from its first bytes
//   tarvik -                standard input to standard output
//   tarvik -c IN            one file to standard output
//   tarvik PATH...          files and whole folders, on every usable processor
//   tarvik -t / -l PATH...  test or list TVK (and JPEG) files
//
// -z and -d fix the direction for every input; an input of the other kind is
// a failure of that file. A folder is walked like the window's folder scan:
// its JPEG files (TVK files with -d) are converted into a mirror of the tree
// in the sibling folder "<name>_compressed" ("<name>_uncompressed"), or under
// --output-dir. Inputs are never changed (--rm removes an input only after
// its output was written and verified); an output that would land on an
// input is refused, and an existing output is only replaced with -f.
//
// Exit status: 0 every file converted, 1 any file failed or was skipped,
// 2 usage error, 130 after a Ctrl-C, 128 + N after signal N.
//
// The forms live in cli/stream.cpp (one input in memory), cli/inspect.cpp
// (-t, -l) and cli/batch.cpp (files and folders); outputs the tool writes
// itself go through cli/output.cpp, and every failure line through
// cli/report.cpp.

#include "cli/modes.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/signals.h"
#include "codec/frame/trace.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#ifndef TARVIK_CLI_BATCH
#define TARVIK_CLI_BATCH 1
#endif
namespace {

void ChooseLocale() {
    // File names and messages go through the runtime's multibyte conversion;
    // take the user's locale, and UTF-8 rather than plain ASCII when none is set.
    const char* name = std::setlocale(LC_CTYPE, "");
    if (!name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0)
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C");
}

// TARVIK_TRACE set and not "0": the codec's timestamps of stages and tasks,
// one line each on standard error.
void WatchTrace() {
    const char* value = std::getenv("TARVIK_TRACE");
    if (value && *value && std::strcmp(value, "0") != 0)
        trace::set_sink([](const char* line) { std::fprintf(stderr, "%s\n", line); });
}

#ifdef _WIN32
// The arguments as the system has them, UTF-16, made UTF-8 for the rest of the
// program: the 8-bit ones would have lost every letter outside the ANSI code
// page. The console shows UTF-8 too.
struct Utf8Arguments {
    std::vector<std::string> text;
    std::vector<char*> pointers;
    Utf8Arguments() {
        int count = 0;
        LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
        for (int i = 0; wide && i < count; ++i) {
            const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string arg(n > 0 ? static_cast<size_t>(n) : 1, '\0');
            if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
            arg.resize(arg.size() - 1);
            text.push_back(arg);
        }
        if (wide) LocalFree(wide);
        for (std::string& a : text) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        SetConsoleOutputCP(CP_UTF8);
    }
};
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    Utf8Arguments utf8;
    if (!utf8.text.empty()) {
        argc = static_cast<int>(utf8.text.size());
        argv = utf8.pointers.data();
    }
#endif
    ChooseLocale();
    WatchTrace();
    tool::WatchSignals();
    tool::Options opt;
    if (const int status = tool::ParseCommandLine(argc, argv, opt); status != tool::kGoOn) return status;
    if (opt.paths.empty()) return tool::kExitOk;  // an empty --files-from list

    // After a Ctrl-C the files in progress are finished and the status is 130.
    const auto interrupted = [](int status) { return tool::InterruptCount() > 0 ? tool::kExitInterrupted : status; };
    if (opt.action != tool::Action::Convert) return interrupted(tool::RunInspect(opt));
    const bool streamInput = opt.paths[0] == "-";
    if (streamInput || opt.ToStandardOutput()) return interrupted(tool::RunStream(opt));

#if !TARVIK_CLI_BATCH
    if (opt.output.empty()) {
        tool::ReportError("this build converts one file (IN -o OUT) or standard input (-) only");
        return tool::kExitUsage;
    }
    return interrupted(tool::RunStream(opt));
#else
    return interrupted(tool::RunBatch(opt));
#endif
}
