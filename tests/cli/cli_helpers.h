// Runs the built tarvik binary as a user would, with a deadline.
#pragma once

#include "test_support.h"

#include "codec/frame/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Tests of the batch form (folders, several files, -j) skip in a build of
// the tool without it.
#if TARVIK_CLI_BATCH
#define REQUIRE_BATCH() (void)0
#else
#define REQUIRE_BATCH() GTEST_SKIP() << "this build of the tool has no batch form"
#endif

namespace cli_test {

namespace fs = std::filesystem;

// A JPEG that fails to convert: a marker segment cut short.
inline const std::vector<uint8_t> kBrokenJpeg = {0xFF, 0xD8, 0xFF, 0x00, 'b', 'r', 'o', 'k', 'e', 'n'};

struct Outcome {
    int status = -1;     // exit status; -1 when the program did not exit normally
    std::string out;     // standard output
    std::string err;     // standard error
};

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

inline std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs `tarvik ARGS` in folder `cwd`, standard input from `stdinFile` (or
// empty), with a 120 s limit. Standard error is not a terminal here, so the
// tool shows no progress bar.
inline Outcome Tarvik(const std::vector<std::string>& args, const fs::path& cwd,
                      const fs::path& stdinFile = {}) {
    static int serial = 0;
    const std::string tag = std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(++serial);
    const fs::path outFile = fs::temp_directory_path() / ("tarvik-cli-out-" + tag);
    const fs::path errFile = fs::temp_directory_path() / ("tarvik-cli-err-" + tag);
    std::string cmd = "cd " + Quote(cwd.string()) + " && timeout 120 " + Quote(TARVIK_BINARY);
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " <" + (stdinFile.empty() ? std::string("/dev/null") : Quote(stdinFile.string()));
    cmd += " >" + Quote(outFile.string()) + " 2>" + Quote(errFile.string());
    const int raw = std::system(cmd.c_str());
    Outcome o;
#ifndef _WIN32
    if (raw != -1 && WIFEXITED(raw)) o.status = WEXITSTATUS(raw);
#else
    o.status = raw;
#endif
    o.out = Slurp(outFile);
    o.err = Slurp(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return o;
}

// The TVK file the tool writes by default: with the integrity tag, and its
// name record when the tool made the output's name (not for -o or standard
// output).
inline std::vector<uint8_t> ToolTvk(const std::vector<uint8_t>& jpeg, bool nameRecord = false) {
    uint8_t* buf = nullptr;
    int32_t size = 0;
    char msg[1024];
    std::vector<uint8_t> out;
    if (convert_memory(jpeg.data(), jpeg.size(), {.integrity_check = true, .name_record = nameRecord}, &buf, &size,
                       msg, sizeof msg))
        out.assign(buf, buf + size);
    std::free(buf);
    return out;
}

inline bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every file below a folder with its bytes, to show that inputs stay as they were.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = Slurp(e.path());
    return files;
}

#ifndef _WIN32
// Runs the tool with one of its standard streams (0 or 1) on a
// pseudo-terminal and the others on /dev/null; returns the exit status (-1
// when it did not exit normally) and what reached the terminal.
inline std::pair<int, std::string> TarvikOnTerminal(const std::vector<std::string>& args, const fs::path& cwd,
                                                    int terminalStream = 1) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {-1, {}};
    const std::string slaveName = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        const int null = ::open("/dev/null", O_RDWR);
        if (slave < 0 || null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(99);
        ::dup2(terminalStream == 0 ? slave : null, 0);
        ::dup2(terminalStream == 1 ? slave : null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(TARVIK_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(TARVIK_BINARY, argv.data());
        ::_exit(98);
    }
    int status = 0;
    std::string seen;
    ::waitpid(pid, &status, 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
    ::close(master);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen};
}
#endif

}  // namespace cli_test
