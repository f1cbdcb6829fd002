// The command line of the plainest calls is taken without the option table;
// whatever that form takes must come out exactly as the table gives it, and
// whatever it cannot take must go to the table. Each case is parsed both
// ways and the results compared field by field.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

struct Parsed {
    int status = 0;
    tool::Options opt;
    tool::Switches sw;
};

Parsed Parse(const std::vector<std::string>& args, bool table) {
    std::vector<std::string> text = args;
    text.insert(text.begin(), "tarvik");
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    p.status = tool::ParseArguments(static_cast<int>(text.size()), argv.data(), p.opt, p.sw, table);
    return p;
}

auto Fields(const Parsed& p) {
    const tool::Options& o = p.opt;
    const tool::Switches& s = p.sw;
    return std::make_tuple(p.status, o.paths, o.output, o.outputDir, o.filesFrom, o.jobs, o.toStdout,
                           o.nullSeparated, o.verify, o.ignoreWarnings, o.discardMetadata, o.force, o.quiet,
                           o.verbose, o.removeInputs, o.skipExisting, o.cleanTemp, s.compress, s.decompress,
                           s.test, s.list, s.noCheck, s.checkAsked, s.keep);
}

std::string Shown(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += "[" + a + "] ";
    return s;
}

TEST(ToolOptions, PlainCallsParseAsTheTableParsesThem) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.jpg"},
        {"-q", "-f", "a.jpg", "-o", "a.tvk"},
        {"a.tvk", "--output", "b.jpg", "--quiet", "--force"},
        {"-", "-c"},
        {"-"},
        {"-z", "-d"},  // excluded later, not here
        {"-t", "-l", "x"},
        {"--compress", "--decompress", "--test", "--list", "--stdout", "--null", "--verify", "--no-check",
         "--check", "--keep", "--clean-temp", "--rm", "--skip-existing", "--ignore-warnings", "--discard-metadata",
         "--force", "--quiet", "--verbose", "p"},
        {"-z", "-d", "-t", "-l", "-c", "-0", "-k", "-w", "-m", "-f", "-q", "-v", "p", "q", "r"},
        {"folder/", "caf\xe9.jpg", "with space.jpg", "a=b"},
        {"", "a.jpg"},
        {"-o", "out.tvk", "in.jpg"},
    };
    for (const auto& args : cases) {
        const Parsed plain = Parse(args, false), table = Parse(args, true);
        EXPECT_EQ(plain.status, tool::kGoOn) << Shown(args);
        EXPECT_TRUE(Fields(plain) == Fields(table)) << Shown(args);
    }
}

// Calls that the plain form leaves to the table: the table's answer, its
// messages and exit status included, is the only one.
TEST(ToolOptions, AnythingElseGoesToTheTable) {
    const std::vector<std::vector<std::string>> cases = {
        {"-q", "-q", "a.jpg"},              // repeated
        {"-qf", "a.jpg"},                   // grouped
        {"--output=b.tvk", "a.jpg"},        // with "="
        {"-o", "a.tvk", "-o", "b.tvk", "x"},
        {"-o", "-", "a.jpg"},
        {"-o"},
        {"-j", "2", "a.jpg"},
        {"-j", "0", "a.jpg"},               // out of range
        {"--output-dir", "o", "a.jpg"},
        {"--files-from", "list"},
        {"--", "-a.jpg"},
        {"-x", "a.jpg"},                    // unknown
        {"--bogus"},
        {"-5"},
    };
    for (const auto& args : cases) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const Parsed plain = Parse(args, false);
        const std::string plainOut = testing::internal::GetCapturedStdout();
        const std::string plainErr = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const Parsed table = Parse(args, true);
        const std::string tableOut = testing::internal::GetCapturedStdout();
        const std::string tableErr = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Fields(plain) == Fields(table)) << Shown(args);
        EXPECT_EQ(plainOut, tableOut) << Shown(args);
        EXPECT_EQ(plainErr, tableErr) << Shown(args);
    }
}

}  // namespace
