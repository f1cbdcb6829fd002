// Allocation failures inside a conversion: the N-th allocation (malloc,
// calloc, realloc or operator new, counted from the start of one small
// conversion) fails, for every N in turn, alone or with every later one.
// Each run must end with "out of memory error" or a success, leave no file
// but the finished output, and leak nothing (the sanitizer build checks that).
//
// The counting wrappers are linked in with --wrap, so they see only the
// calls made from this program's own objects (the codec library and the
// test), and they pass every call on to the real allocator, the sanitizer's
// one included.

#include "codec/frame/codec.h"
#include "codec/frame/messages.h"
#if TARVIK_SWEEP_C_API
#include "tarvik.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec_memory.h"
#include "fault_support.h"
#include "sample_jpeg.h"
#include "test_jpeg_util.h"
#include "test_support.h"

namespace {

std::atomic<long> g_countdown{0};  // 0: not armed; the allocation that brings it to 0 fails
std::atomic<bool> g_persistent{false};
std::atomic<long> g_calls{0};

bool should_fail() {
    if (g_countdown.load(std::memory_order_relaxed) == 0) return false;
    g_calls.fetch_add(1, std::memory_order_relaxed);
    const long left = g_countdown.fetch_sub(1) - 1;
    if (left == 0) {
        if (g_persistent) g_countdown = 1;  // and every later one
        return true;
    }
    return false;
}

}  // namespace

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) { return should_fail() ? nullptr : __real_malloc(n); }
void* __wrap_calloc(size_t n, size_t m) { return should_fail() ? nullptr : __real_calloc(n, m); }
void* __wrap_realloc(void* p, size_t n) { return should_fail() ? nullptr : __real_realloc(p, n); }
// operator new(size_t) and its nothrow form.
void* __real__Znwm(size_t);
void* __wrap__Znwm(size_t n) {
    if (should_fail()) throw std::bad_alloc();
    return __real__Znwm(n);
}
void* __real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t&);
void* __wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t& t) {
    return should_fail() ? nullptr : __real__ZnwmRKSt9nothrow_t(n, t);
}
}

namespace {

using namespace tarvik_test;
namespace fs = std::filesystem;

struct Outcome {
    bool ok;
    std::string message;
    long calls;  // allocations counted while armed
};

// Counts from `n` down while armed; only codec calls run armed, so the
// test's own strings never meet a failure.
struct Armed {
    Armed(long n, bool persistent) {
        g_calls = 0;
        g_persistent = persistent;
        g_countdown = n;
    }
    ~Armed() { g_countdown = 0; }
};

Outcome file_to_file(long n, bool persistent, const char* in, const char* out) {
    char msg[1024] = "";
    bool ok = false;
    {
        Armed armed(n, persistent);
        if (CodecInstance* inst = create_instance()) {
            ok = convert_files(inst, in, out, msg, sizeof msg);
            destroy_instance(inst);
        } else {
            std::strcpy(msg, messages::kOutOfMemory);  // what a caller reports without an instance
        }
    }
    return {ok, msg, g_calls.load()};
}

Outcome memory_to_memory(long n, const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int threads = 1) {
    char msg[1024] = "";
    bool ok = false;
    uint8_t* buf = nullptr;
    int32_t size = 0;
    {
        Armed armed(n, false);
        if (CodecInstance* inst = create_instance()) {
            set_threads(inst, threads);
            setup_streams(inst, in.data(), true, static_cast<int32_t>(in.size()), nullptr, true);
            ok = convert(inst, &buf, &size, msg, sizeof msg);
            destroy_instance(inst);
        } else {
            std::strcpy(msg, messages::kOutOfMemory);
        }
    }
    if (ok) out.assign(buf, buf + size);
    std::free(buf);
    return {ok, msg, g_calls.load()};
}

// Every input here is valid, so a conversion that fails has run out of
// memory and says so: never a write or open error, "not supported" or
// damage, which would send its user after a problem that is not there.
bool clean_failure(const Outcome& o) { return !o.ok && o.message == messages::kOutOfMemory; }

// Converts in with its n-th allocation failing, for n = 1, 2, ... until a
// run makes fewer allocations than n; each run must give expected or fail
// cleanly. Returns how many runs failed.
long sweep_memory_conversion(const std::vector<uint8_t>& in, const std::vector<uint8_t>& expected, int threads,
                             const std::string& what) {
    long failures = 0;
    for (long n = 1;; ++n) {
        std::vector<uint8_t> out;
        const Outcome o = memory_to_memory(n, in, out, threads);
        if (o.ok) {
            EXPECT_EQ(out, expected) << what << ", allocation " << n;
        } else {
            ++failures;
            EXPECT_TRUE(clean_failure(o)) << what << ", allocation " << n << ": " << o.message;
        }
        if (o.calls < n) break;
        if (n >= 100000) {
            ADD_FAILURE() << what << ": no end to the allocations";
            break;
        }
    }
    return failures;
}

TEST(AllocationSweep, EveryFailingAllocationEndsTheConversionCleanly) {
    const std::vector<uint8_t> jpeg = sample_jpeg();
    std::vector<uint8_t> tvk;
    ASSERT_TRUE(codec_convert(jpeg, tvk));
    TempDir dir;
    write_file(dir / "in.jpg", jpeg);
    write_file(dir / "in.tvk", tvk);
    struct Direction {
        const char* input;
        const char* output;
        const std::vector<uint8_t>* expected;
    } directions[] = {{"in.jpg", "out.tvk", &tvk}, {"in.tvk", "out.jpg", &jpeg}};

    for (const Direction& d : directions) {
        for (bool persistent : {false, true}) {
            long runs = 0, failures = 0;
            for (long n = 1;; ++n) {
                const fs::path in = dir / d.input, out = dir / d.output;
                const Outcome o = file_to_file(n, persistent, in.c_str(), out.c_str());
                ++runs;
                const std::string where = std::string(d.input) + (persistent ? " persistent" : " once") +
                                          " at allocation " + std::to_string(n) + ": " + o.message;
                std::vector<std::string> names = folder_names(dir.path());
                if (o.ok) {
                    EXPECT_EQ(read_file(out), *d.expected) << where;
                    fs::remove(out);
                    names = folder_names(dir.path());
                } else {
                    ++failures;
                    EXPECT_TRUE(clean_failure(o)) << where;
                }
                EXPECT_EQ(names, (std::vector<std::string>{"in.jpg", "in.tvk"})) << where;
                if (o.calls < n) break;  // the conversion made fewer allocations: all were tried
                ASSERT_LT(n, 100000) << "no end to the allocations";
            }
            EXPECT_GT(failures, 0) << d.input << ": the sweep never hit an allocation";
            EXPECT_GT(runs, 10) << d.input;
        }
    }
}

TEST(AllocationSweep, MemoryConversionsFailCleanlyToo) {
    const std::vector<uint8_t> jpeg = sample_jpeg();
    std::vector<uint8_t> tvk;
    ASSERT_TRUE(codec_convert(jpeg, tvk));
    for (const std::vector<uint8_t>* input : {&jpeg, static_cast<const std::vector<uint8_t>*>(&tvk)}) {
        const std::vector<uint8_t>& expected = input == &jpeg ? tvk : jpeg;
        sweep_memory_conversion(*input, expected, 1, input == &jpeg ? "compress" : "restore");
    }
}

// On several threads the failing allocation may be one of a worker (a
// chunk of intervals, a model's tables), of the scans or restart intervals
// decoded side by side, of the reconstruction check beside the later
// stages, or of a thread itself: still a clean error or the right bytes,
// never a crash or a hang. Which allocation fails varies from run to run,
// so the sweep ends at the first run that made fewer.
TEST(AllocationSweep, CompressionOnSeveralThreadsFailsCleanly) {
    for (const std::vector<uint8_t>& jpeg : {jpeg_test::textured_gray_baseline(512, 512),
                                             jpeg_test::gray_progressive({1, 1, 1, 1}), jpeg_test::gray_restarts()}) {
        std::vector<uint8_t> tvk;
        ASSERT_TRUE(codec_convert(jpeg, tvk));
        // Two threads: one worker, and the coder runs tasks of its own; four:
        // three workers.
        for (int threads : {2, 4}) {
            std::vector<uint8_t> threaded;
            ASSERT_TRUE(memory_to_memory(0, jpeg, threaded, threads).ok);
            ASSERT_EQ(threaded, tvk) << threads;
            const long failures = sweep_memory_conversion(jpeg, tvk, threads, std::to_string(threads) + " threads");
            EXPECT_GT(failures, 10) << threads;
        }
    }
}

// A file with the integrity tag restores through the check of the restored
// bytes, and on several threads through the JPEG writer beside the model
// decoder: an output buffer that cannot grow, a part the writer cannot make
// or a thread that cannot start is still "out of memory error" (an output
// cut short by a failed growth was once reported as a failed integrity
// check) or the right bytes.
TEST(AllocationSweep, TaggedRestoresOnOneToFourThreadsFailCleanly) {
    // Larger than an output buffer's first size, so that the output grows.
    const std::vector<uint8_t> jpeg = jpeg_test::textured_gray_baseline(1280, 1280);
    ASSERT_GT(jpeg.size(), 65536u);
    std::vector<uint8_t> tagged;
    {
        CodecInstance* inst = create_instance();
        ASSERT_NE(inst, nullptr);
        set_integrity_check(inst, true);
        setup_streams(inst, jpeg.data(), true, static_cast<int32_t>(jpeg.size()), nullptr, true);
        uint8_t* buf = nullptr;
        int32_t size = 0;
        char msg[1024] = "";
        ASSERT_TRUE(convert(inst, &buf, &size, msg, sizeof msg)) << msg;
        tagged.assign(buf, buf + size);
        std::free(buf);
        destroy_instance(inst);
    }
    ASSERT_TRUE(has_integrity_tag(tagged.data(), tagged.size()));
    for (int threads : {1, 2, 4}) {
        const long failures = sweep_memory_conversion(tagged, jpeg, threads, std::to_string(threads) + " threads");
        EXPECT_GT(failures, 5) << threads;
    }
}

#if TARVIK_SWEEP_C_API
// The C interface under the same failures: every one is TARVIK_ERROR_MEMORY
// with "out of memory error", in memory and from file to file with verify,
// never an I/O error (as a write error of a buffer that could not grow was).
TEST(AllocationSweep, TheCInterfaceAnswersMemoryError) {
    const std::vector<uint8_t> jpeg = sample_jpeg();
    std::vector<uint8_t> tvk;
    ASSERT_TRUE(codec_convert(jpeg, tvk));
    TempDir dir;
    write_file(dir / "in.jpg", jpeg);
    const std::string in = (dir / "in.jpg").string(), out = (dir / "out.tvk").string();
    const tarvik_options verify{0, 0, 1};
    struct Call {
        const char* name;
        int (*run)(tarvik_handle*, const std::vector<uint8_t>&, const std::string&, const std::string&,
                   const tarvik_options*);
    } calls[] = {
        {"tarvik_compress",
         [](tarvik_handle* h, const std::vector<uint8_t>& src, const std::string&, const std::string&,
            const tarvik_options* o) {
             void* dst = nullptr;
             size_t size = 0;
             const int r = tarvik_compress(h, src.data(), src.size(), &dst, &size, o);
             tarvik_free(dst);
             return r;
         }},
        {"tarvik_convert_file",
         [](tarvik_handle* h, const std::vector<uint8_t>&, const std::string& from, const std::string& to,
            const tarvik_options* o) { return tarvik_convert_file(h, from.c_str(), to.c_str(), o); }},
    };
    for (const Call& c : calls) {
        for (const tarvik_options* options : {static_cast<const tarvik_options*>(nullptr), &verify}) {
            long failures = 0;
            for (long n = 1;; ++n) {
                tarvik_handle* h = tarvik_create();
                ASSERT_NE(h, nullptr);
                int result;
                long calls_made;
                {
                    Armed armed(n, false);
                    result = c.run(h, jpeg, in, out, options);
                    calls_made = g_calls.load();
                }
                const std::string where = std::string(c.name) + (options ? " verify" : "") + " at allocation " +
                                          std::to_string(n) + ": " + tarvik_last_message(h);
                if (result != TARVIK_OK) {
                    ++failures;
                    EXPECT_EQ(result, TARVIK_ERROR_MEMORY) << where;
                    EXPECT_STREQ(tarvik_last_message(h), messages::kOutOfMemory) << where;
                }
                tarvik_destroy(h);
                std::error_code ec;
                fs::remove(out, ec);
                if (calls_made < n) break;
                ASSERT_LT(n, 100000);
            }
            EXPECT_GT(failures, 10) << c.name;
        }
    }
}
#endif

}  // namespace
