/*
 * Loads inputs into memory, tells JPEG from TVK by the first two bytes, and runs the codec on
 * whole buffers with parameters derived from the tool's options. ReadFile opens the input and
 * leaves the loop to ReadAll; the bytes can then go to ConvertInMemory, or to ConvertChecked,
 * which adds the reverse comparison. Output names are worked out separately, from the path and,
 * unless the kind is JPEG, the file's first bytes.
 */
#include "cli/convert.h"
#include "codec/frame/file_path.h"

#include "codec/frame/codec.h"
#include "intake/output_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tool {

namespace {
constexpr size_t kMessageCapacity = 1024;
}

// The size is tested before the bytes, so an empty or one-byte input is Other.
Kind KindOf(const std::vector<uint8_t>& data) {
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8) return Kind::Jpeg;
    if (data.size() >= 2 && data[0] == 'J' && data[1] == 'S') return Kind::Tvk;
    return Kind::Other;
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Jpeg: return "JPEG";
        case Kind::Tvk: return "TVK";
        default: return "other";
    }
}

std::string DirectionProblem(Kind kind, Direction direction) {
    if (direction == Direction::Compress && kind == Kind::Tvk) return "already a TVK file (-z compresses JPEG files only)";
    if (direction == Direction::Decompress && kind == Kind::Jpeg) return "not a TVK file (-d restores TVK files only)";
    return {};
}

// One file alone: its compression may use every worker (-j).
static int32_t OneFileThreads(const Options& opt) {
    // hardware_concurrency may return 0 when the count is unknown; max then still gives one
    // thread.
    return static_cast<int32_t>(opt.jobs ? opt.jobs : std::max(1u, std::thread::hardware_concurrency()));
}

ConversionOptions CodecOptions(const Options& opt) {
    return {.threshold = opt.ignoreWarnings ? 2 : 1,
            .discard = static_cast<uint8_t>(opt.discardMetadata ? 1 : 0),
            .integrity_check = opt.check,
            .name_record = false,  // one input in memory has no name of its own to record
            .threads = OneFileThreads(opt)};
}

bool ConvertInMemory(const std::vector<uint8_t>& in, const Options& opt, std::vector<uint8_t>& out,
                     std::string& message) {
    out.clear();
    char text[kMessageCapacity] = {0};
    uint8_t* result = nullptr;
    int32_t size = 0;
    const bool ok = convert_memory(in.data(), in.size(), CodecOptions(opt), &result, &size, text, sizeof text);
    if (ok && result) out.assign(result, result + size);
    // Runs on failure too: out has its own copy by now, and freeing a null result does nothing.
    std::free(result);
    message = text;
    return ok;
}

// When the comparison fails, out still holds the converted bytes, so callers must go by the return
// value. On success message keeps what the conversion itself said.
bool ConvertChecked(const std::vector<uint8_t>& in, const Options& opt, bool verify, std::vector<uint8_t>& out,
                    std::string& message) {
    if (!ConvertInMemory(in, opt, out, message)) return false;
    if (!verify) return true;
    char text[kMessageCapacity] = {0};
    const bool ok = verify_conversion(in.data(), in.size(), out.data(), static_cast<int32_t>(out.size()),
                                      CodecOptions(opt), text, sizeof text);
    if (ok) return true;
    message = text;
    return false;
}

std::vector<uint8_t> ReadHead(const std::string& path, size_t n) {
    std::vector<uint8_t> head(n);
    FILE* f = tv_fopen(path.c_str(), "rb");
    if (!f) return {};
    head.resize(std::fread(head.data(), 1, n, f));
    std::fclose(f);
    return head;
}

std::string ToolOutputName(const std::string& path, Kind kind, bool* gainedJpg) {
    if (gainedJpg) *gainedJpg = false;
    if (kind == Kind::Jpeg) return tool_compressed_name(path);
    const std::vector<uint8_t> head = ReadHead(path, kIntegrityPrefixBytes);
    IntegrityFacts facts{};
    // Anything but an intact tag counts as no name record, a damaged one included.
    const bool record = read_integrity_facts(head.data(), head.size(), &facts) == INTEGRITY_TAGGED && facts.name_record;
    return restored_name(path, record, gainedJpg);
}

bool IsPlainTvk(const std::vector<uint8_t>& data) {
    IntegrityFacts facts{};
    return read_integrity_facts(data.data(), std::min(data.size(), kIntegrityPrefixBytes), &facts) != INTEGRITY_TAGGED;
}

// Appends to out without clearing it; ReadFile does that beforehand.
bool ReadAll(FILE* f, std::vector<uint8_t>& out, Reading reading) {
    uint8_t chunk[1 << 16];
    JpegReadWatch watch;
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, f);
        out.insert(out.end(), chunk, chunk + got);
        // The chunk is already in out here, so the bytes around the bad marker reach the codec as
        // well.
        if (reading == Reading::ForConversion && !watch.feed(chunk, got)) return true;
        // The codec takes and returns sizes as int32_t: 2147483647 bytes pass, one more fails with
        // EFBIG.
        if (out.size() > static_cast<size_t>(INT32_MAX)) {
            errno = EFBIG;
            return false;
        }
        // A short read means the end or an error, and ferror tells which. An input of exactly
        // 65536 bytes needs a second, empty read to end.
        if (got < sizeof chunk) return !std::ferror(f);
    }
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out, Reading reading) {
    out.clear();
    if (path == "-") {
#ifdef _WIN32
        // Text mode would turn CR LF into LF and stop at a Ctrl-Z byte, damaging binary data.
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        return ReadAll(stdin, out, reading);
    }
    FILE* f = tv_fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool ok = ReadAll(f, out, reading);
    // fclose may change errno, and callers report the reason from it.
    const int err = errno;
    std::fclose(f);
    errno = err;
    return ok;
}

}  // namespace tool
