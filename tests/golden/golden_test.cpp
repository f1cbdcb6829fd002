// The TVK bytes themselves, compared with recorded SHA-256 sums: a round trip
// cannot see an encoder and a decoder that are wrong together, a table can.
// Two tables: one for the small committed cases next to this file, one for
// the corpus (TARVIK_CORPUS). Each row is an input, known by the SHA-256 of
// its bytes, and a mode ("plain", or "-m" for discarded metadata) with the
// TVK size and hash, or REFUSED with the level of the message (warning or
// error) at the default threshold; the file's name follows as a note for
// people. Rows are keyed by content, so that another collection, whose
// names may repeat the table's for other files, is compared only where it
// holds the same bytes.
//
// Every file is converted in both modes and restored: the plain TVK file must
// give the input back, and the file restored from "-m" must compress with
// "-m" to the same TVK bytes. Files missing from the table (another corpus)
// are round-tripped only.
//
//   golden_tests --write-table FOLDER TABLE   writes the table of a folder
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codec/frame/codec.h"
#include "test_support.h"

namespace tarvik_test {
// Test parameters print as their names.
inline void PrintTo(const CorpusFile& f, std::ostream* os) { *os << f.name; }
}  // namespace tarvik_test

namespace {

namespace fs = std::filesystem;
using tarvik_test::CorpusFile;


struct Conversion {
    bool ok = false;
    int level = 0;
    std::string message;
    std::vector<uint8_t> bytes;
};

Conversion convert_buffer(const std::vector<uint8_t>& input, uint8_t discard) {
    Conversion r;
    uint8_t* out = nullptr;
    int32_t size = 0;
    char msg[1024] = {};
    ConversionStatus status{};
    r.ok = ::convert_memory(input.empty() ? nullptr : input.data(), input.size(), {.discard = discard}, &out, &size, msg,
                            sizeof msg, &status);
    r.level = status.level;
    r.message = msg;
    if (out) {
        r.bytes.assign(out, out + size);
        std::free(out);
    }
    return r;
}

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return "digest failed";
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

constexpr const char* kModes[2] = {"plain", "-m"};

// One row of a table: what a file gives in one mode.
struct Expected {
    uintmax_t size = 0;
    std::string hash;     // lower-case hex, or "REFUSED"
    std::string refusal;  // "warning" or "error" when refused, else "-"
};

std::string refusal_class(int level) { return level == 1 ? "warning" : level >= 2 ? "error" : "none"; }

// What the codec gives for one file in one mode, as a table row.
Expected observe(const Conversion& c) {
    if (!c.ok) return {0, "REFUSED", refusal_class(c.level)};
    return {c.bytes.size(), sha256_hex(c.bytes), "-"};
}

using Table = std::map<std::pair<std::string, std::string>, Expected>;

Table read_table(const fs::path& path) {
    Table table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string input, mode, size, hash, refusal;
        std::getline(fields, input, '\t');
        std::getline(fields, mode, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, hash, '\t');
        std::getline(fields, refusal, '\t');
        table[{input, mode}] = Expected{std::strtoumax(size.c_str(), nullptr, 10), hash, refusal};
    }
    return table;
}

const Table& cases_table() {
    static const Table t = read_table(fs::path(TARVIK_GOLDEN_DIR) / "cases.tsv");
    return t;
}

const Table& corpus_table() {
    static const Table t = read_table(fs::path(TARVIK_GOLDEN_DIR) / "corpus.tsv");
    return t;
}

void check_file(const CorpusFile& f, const Table& table) {
    const std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
    const std::string input = sha256_hex(jpeg);
    for (uint8_t discard = 0; discard < 2; ++discard) {
        const std::string mode = kModes[discard];
        SCOPED_TRACE(mode);
        const Conversion c = convert_buffer(jpeg, discard);
        const Expected seen = observe(c);
        auto row = table.find({input, mode});
        if (row != table.end()) {
            const Expected& want = row->second;
            if (want.hash == "REFUSED") {
                EXPECT_FALSE(c.ok) << "accepted a file the table has refused";
                EXPECT_EQ(seen.refusal, want.refusal) << c.message;
                continue;
            }
            ASSERT_TRUE(c.ok) << c.message;
            EXPECT_EQ(seen.size, want.size);
            EXPECT_EQ(seen.hash, want.hash) << "TVK bytes differ from the recorded ones";
        } else if (f.reject) {
            EXPECT_FALSE(c.ok) << "a file under reject/ was accepted";
            continue;
        } else {
            ASSERT_TRUE(c.ok) << c.message;
        }
        if (!c.ok) continue;
        const Conversion d = convert_buffer(c.bytes, 0);
        ASSERT_TRUE(d.ok) << d.message;
        if (discard == 0) {
            EXPECT_TRUE(d.bytes == jpeg) << "restored JPEG differs from the input";
        } else {
            const Conversion again = convert_buffer(d.bytes, 1);
            ASSERT_TRUE(again.ok) << again.message;
            EXPECT_TRUE(again.bytes == c.bytes) << "the restored file compresses differently";
        }
    }
}

std::string param_name(const ::testing::TestParamInfo<CorpusFile>& info) {
    std::string name;
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + "_" + std::to_string(info.index);
}

// The committed cases: always there, in every build.
class GoldenCases : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(GoldenCases, MatchRecordedBytes) { check_file(GetParam(), cases_table()); }

INSTANTIATE_TEST_SUITE_P(Cases, GoldenCases,
                         ::testing::ValuesIn(tarvik_test::folder_files(fs::path(TARVIK_GOLDEN_DIR) / "cases")),
                         param_name);

// Each case of the table is a file in the folder and the other way round:
// a case that is not in the table would be round-tripped only.
TEST(GoldenCasesTable, CoversTheCasesFolder) {
    const auto files = tarvik_test::folder_files(fs::path(TARVIK_GOLDEN_DIR) / "cases");
    ASSERT_FALSE(files.empty());
    std::map<std::string, int> rows;
    for (const auto& [key, want] : cases_table()) ++rows[key.first];
    for (const CorpusFile& f : files) {
        const std::string input = sha256_hex(tarvik_test::read_file(f.path));
        EXPECT_EQ(rows[input], 2) << f.name << " lacks a row per mode";
        rows.erase(input);
    }
    for (const auto& [input, count] : rows) ADD_FAILURE() << "row without a file: " << input;
}

std::vector<CorpusFile> corpus_params() {
    std::vector<CorpusFile> files = tarvik_test::corpus_files();
    if (tarvik_test::kInstrumented) {
        std::erase_if(files, [](const CorpusFile& f) { return fs::file_size(f.path) > tarvik_test::kInstrumentedMaxSize; });
    }
    return files;
}

class GoldenCorpus : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(GoldenCorpus, MatchRecordedBytes) { check_file(GetParam(), corpus_table()); }

INSTANTIATE_TEST_SUITE_P(Corpus, GoldenCorpus, ::testing::ValuesIn(corpus_params()), param_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenCorpus);

int write_table(const fs::path& folder, const fs::path& table) {
    const auto files = tarvik_test::folder_files(folder);
    if (files.empty()) {
        std::cerr << "no files in " << folder << "\n";
        return 1;
    }
    std::ofstream out(table, std::ios::trunc);
    out << "# input_sha256\tmode\ttvk_size\tsha256\trefusal\tfile\n";
    for (const CorpusFile& f : files) {
        const std::vector<uint8_t> jpeg = tarvik_test::read_file(f.path);
        const std::string input = sha256_hex(jpeg);
        for (uint8_t discard = 0; discard < 2; ++discard) {
            const Expected e = observe(convert_buffer(jpeg, discard));
            out << input << '\t' << kModes[discard] << '\t' << e.size << '\t' << e.hash << '\t' << e.refusal << '\t'
                << f.name << '\n';
        }
    }
    out.close();
    if (!out) {
        std::cerr << "cannot write " << table << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write-table") == 0) return write_table(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
