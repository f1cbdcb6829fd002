// Splits a JPEG stream into header segments, unstuffed scan data, surplus
// restart markers and trailing bytes (the writer puts them back together).
//
// A file is read as the walk goes (a memory input is used where it lies); the
// reconstruction check compares the rebuilt stream with the whole input.
#include <cstdlib>
#include <cstring>

#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_stages.h"

using namespace jpeg_detail;

namespace {


// A growable byte buffer from the system allocator, grown by doubling.
struct Buffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    bool error = false;

    ~Buffer() { std::free(data); }
    bool reserve(size_t n) {
        if (error) return false;
        if (n <= capacity) return true;
        size_t cap = capacity ? capacity : 4096;
        while (cap < n) cap *= 2;
        auto* grown = static_cast<uint8_t*>(std::realloc(data, cap));
        if (!grown) {
            error = true;
            return false;
        }
        data = grown;
        capacity = cap;
        return true;
    }
    void append(const uint8_t* p, size_t n) {
        if (n == 0 || !reserve(size + n)) return;
        std::memcpy(data + size, p, n);
        size += n;
    }
    void push(uint8_t b) {
        if (size == capacity && !reserve(size + 1)) return;
        data[size++] = b;
    }
    // Hands the bytes out shrunk to their size; none when empty.
    uint8_t* release() {
        if (error || size == 0) return nullptr;
        auto* exact = static_cast<uint8_t*>(std::realloc(data, size));
        if (!exact) exact = data;
        data = nullptr;
        size = capacity = 0;
        return exact;
    }
};

// The input after its first two bytes. A memory input is used where it
// lies. A file is read in pieces as the walk below needs them, into a copy
// that holds the whole input (its first two bytes in front) once it has been
// read to the end: a broken stream is refused at its first bad marker, and
// the memory taken grows with what was read, not with the file's size.
class Input {
public:
    explicit Input(CodecInstance* inst) : stream_(inst->input_stream) {
        if (stream_->reader) {
            const ByteReader* r = stream_->reader;
            if (r->data && r->pos < r->size) {
                base_ = r->data + r->pos;
                size_ = static_cast<size_t>(r->size - r->pos);
                origin_ = static_cast<size_t>(r->pos);
            }
            stream_ = nullptr;
            return;
        }
        copy_.push(0xFF);
        copy_.push(0xD8);
        pos_ = copy_.size;
        base_ = copy_.data;
        size_ = copy_.size;
        failed_ = copy_.error;
    }

    // True when n bytes lie ahead; false at the end of the data (or with
    // no memory for more: see failed()).
    bool need(size_t n) {
        while (size_ - pos_ < n)
            if (!read_more(n - (size_ - pos_))) return false;
        return true;
    }
    // The bytes ahead, as far as they were read.
    const uint8_t* here() const { return base_ + pos_; }
    size_t ahead() const { return size_ - pos_; }
    uint8_t at(size_t i) const { return base_[pos_ + i]; }
    // Where the bytes ahead start in the whole input.
    size_t offset() const { return origin_ + pos_; }
    void skip(size_t n) { pos_ += n; }
    bool failed() const { return failed_; }
    // The rest of the input: read whole.
    bool read_all() {
        while (read_more(1)) {
        }
        return !failed_;
    }
    // A file's copy: the whole input, for the reconstruction check.
    bool hand_copy(CodecInstance* inst) {
        if (!stream_) return true;
        if (copy_.size > static_cast<size_t>(INT32_MAX)) return false;
        inst->jpeg_input_copy_size = static_cast<int32_t>(copy_.size);
        inst->jpeg_input_copy = copy_.data;
        copy_.data = nullptr;
        copy_.size = copy_.capacity = 0;
        base_ = inst->jpeg_input_copy;
        return true;
    }

private:
    // Reads more bytes where the file has them, in pieces of at least kPiece
    // (or `want`). A file longer than INT32_MAX bytes cannot be held: that
    // counts as a lack of memory, as does a piece that cannot be allocated.
    bool read_more(size_t want) {
        if (!stream_ || ended_ || failed_) return false;
        constexpr size_t kPiece = size_t{1} << 20;
        constexpr size_t kMostHeld = static_cast<size_t>(INT32_MAX) + 1;  // one byte too many, to tell
        size_t ask = want > kPiece ? want : kPiece;
        if (ask > kMostHeld - copy_.size) ask = kMostHeld - copy_.size;
        if (ask == 0 || !copy_.reserve(copy_.size + ask)) {
            failed_ = true;
            return false;
        }
        base_ = copy_.data;
        const int32_t got = stream_->read(copy_.data + copy_.size, 1, static_cast<int32_t>(ask));
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        copy_.size += static_cast<size_t>(got);
        size_ = copy_.size;
        return true;
    }

    DataStream* stream_;
    Buffer copy_;
    const uint8_t* base_ = nullptr;
    size_t origin_ = 0;  // a memory input: the bytes before base_
    size_t pos_ = 0;
    size_t size_ = 0;
    bool ended_ = false;
    bool failed_ = false;
};

bool record_restart_extras(CodecInstance* inst, int32_t t) {
    if (t == 0 && !inst->restart_extras) return true;
    size_t entries = static_cast<size_t>(inst->scan_count) + 1;
    if (!inst->restart_extras) {
        inst->restart_extras = static_cast<uint8_t*>(std::calloc(entries, 1));
        if (!inst->restart_extras) return false;
    } else {
        auto* grown = static_cast<uint8_t*>(std::realloc(inst->restart_extras, entries));
        if (!grown) return false;
        inst->restart_extras = grown;
    }
    if (t > 255) {
        inst->restart_extras[inst->scan_count] = 255;
        set_error<MessageCode::RstAbuse>(inst, LEVEL_WARNING, t);
    } else {
        inst->restart_extras[inst->scan_count] = static_cast<uint8_t>(t);
    }
    return true;
}

// Where the data of each scan begins in the unstuffed scan data, and last
// where the data ends (scan_count + 1 offsets): the scans can then be
// decoded side by side. Called as the data of a scan ends.
bool record_scan_end(CodecInstance* inst, size_t end) {
    const size_t entries = static_cast<size_t>(inst->scan_count) + 2;
    auto* grown = static_cast<int32_t*>(std::realloc(inst->scan_starts, entries * sizeof(int32_t)));
    if (!grown) return false;
    inst->scan_starts = grown;
    grown[0] = 0;
    grown[entries - 1] = end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
    return true;
}

// Where a header segment starts in the input (offset of its 0xFF). Growing
// by half again; false for lack of memory.
bool record_segment(CodecInstance* inst, size_t at, int32_t* capacity) {
    if (inst->segment_offset_count == *capacity) {
        const int32_t grown_capacity = *capacity < 16 ? 16 : *capacity + *capacity / 2;
        auto* grown = static_cast<int32_t*>(
            std::realloc(inst->segment_offsets, static_cast<size_t>(grown_capacity) * sizeof(int32_t)));
        if (!grown) return false;
        inst->segment_offsets = grown;
        *capacity = grown_capacity;
    }
    inst->segment_offsets[inst->segment_offset_count++] = at > INT32_MAX ? INT32_MAX : static_cast<int32_t>(at);
    return true;
}

// Where the data after a restart marker begins (at end of the scan data so
// far). Growing by half again; false for lack of memory.
bool record_restart(CodecInstance* inst, size_t at, int32_t* capacity) {
    if (inst->input_restart_count == *capacity) {
        const int32_t grown_capacity = *capacity < 64 ? 64 : *capacity + *capacity / 2;
        auto* grown = static_cast<int32_t*>(
            std::realloc(inst->input_restarts, static_cast<size_t>(grown_capacity) * sizeof(int32_t)));
        if (!grown) return false;
        inst->input_restarts = grown;
        *capacity = grown_capacity;
    }
    inst->input_restarts[inst->input_restart_count++] = at > INT32_MAX ? INT32_MAX : static_cast<int32_t>(at);
    return true;
}

// How a part of the reading ended: read on, the input ended too early, or
// an error was set.
enum class ReadStep { ON, TRUNCATED, FAILED };

ReadStep out_of_memory(CodecInstance* inst) {
    set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
    return ReadStep::FAILED;
}

// The entropy-coded data of a scan into scan: 0xFF 0x00 is a stuffed 0xFF,
// the expected restart marker is dropped (its place recorded), any other
// marker ends the data and goes to next.
ReadStep read_scan_data(CodecInstance* inst, Input& in, Buffer& scan, int32_t* restart_capacity, uint8_t* next) {
    int32_t expected = 0;
    int32_t since_data = 0;
    for (;;) {
        if (!in.need(1)) return ReadStep::TRUNCATED;
        if (in.at(0) != 0xFF) {
            const uint8_t* p = in.here();
            const void* ff = std::memchr(p, 0xFF, in.ahead());
            const size_t n = ff ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - p) : in.ahead();
            scan.append(p, n);
            in.skip(n);
            since_data = 0;
            if (!ff) continue;  // read on, or the end of the data
        }
        if (!in.need(2)) return ReadStep::TRUNCATED;
        const uint8_t m = in.at(1);
        in.skip(2);
        if (m == 0x00) {
            scan.push(0xFF);
            since_data = 0;
        } else if (m == 0xD0 + (expected & 7)) {
            ++expected;
            ++since_data;
            if (inst->input_restart_count < INT32_MAX && !record_restart(inst, scan.size, restart_capacity))
                return out_of_memory(inst);
        } else {
            if (!record_restart_extras(inst, since_data) || !record_scan_end(inst, scan.size))
                return out_of_memory(inst);
            inst->scan_count += 1;
            *next = m;
            return ReadStep::ON;
        }
    }
}

// The marker after a header segment of type `marker`, into next.
ReadStep read_marker_after(CodecInstance* inst, Input& in, uint8_t marker, uint8_t* next) {
    if (!in.need(2)) return ReadStep::TRUNCATED;
    uint8_t first = in.at(0);
    uint8_t second = in.at(1);
    in.skip(2);
    if (first != 0xFF) {
        set_error<MessageCode::SegmentSize>(inst, LEVEL_ERROR, marker);
        // A comment whose length field is two bytes short: when the two
        // bytes after it start a marker, go on without them.
        if (marker != kCOM) return ReadStep::FAILED;
        if (!in.need(2)) return ReadStep::TRUNCATED;
        first = in.at(0);
        second = in.at(1);
        in.skip(2);
        if (first != 0xFF) return ReadStep::FAILED;
        inst->error_level = LEVEL_WARNING;
    }
    *next = second;
    return ReadStep::ON;
}

// The segment of marker type `type` whose length field comes next, copied
// into header with its marker (and, with segments_wanted, where it began).
ReadStep copy_segment(CodecInstance* inst, Input& in, Buffer& header, uint8_t type, bool segments_wanted,
                      int32_t* segment_capacity) {
    if (!in.need(2)) return ReadStep::TRUNCATED;
    const int32_t length = ((in.at(0) << 8) | in.at(1)) + 2;
    if (length <= 3) return ReadStep::TRUNCATED;
    if (!in.need(static_cast<size_t>(length - 2))) return ReadStep::TRUNCATED;
    // The segment's marker is the two bytes before its length.
    if (!header.reserve(header.size + static_cast<size_t>(length)) ||
        (segments_wanted && inst->segment_offset_count < INT32_MAX &&
         !record_segment(inst, in.offset() - 2, segment_capacity)))
        return out_of_memory(inst);
    header.push(0xFF);
    header.push(type);
    header.append(in.here(), static_cast<size_t>(length - 2));
    in.skip(static_cast<size_t>(length - 2));
    return ReadStep::ON;
}

// At the end of image: the header, the scan data and the bytes after the
// end marker go to the instance.
ReadStep hand_over(CodecInstance* inst, Input& in, Buffer& header, Buffer& scan) {
    if (header.error || scan.error) return out_of_memory(inst);
    if (header.size == 0 || scan.size == 0 || header.size > INT32_MAX || scan.size > INT32_MAX)
        return ReadStep::TRUNCATED;
    if (!in.read_all() || !in.hand_copy(inst)) return out_of_memory(inst);
    inst->header_size = static_cast<int32_t>(header.size);
    inst->header_bytes = header.release();
    inst->scan_size = static_cast<int32_t>(scan.size);
    inst->scan_bytes = scan.release();
    if (in.ahead() > 0) {
        const size_t n = in.ahead();
        inst->trailing_bytes = static_cast<uint8_t*>(std::malloc(n));
        if (!inst->trailing_bytes) return out_of_memory(inst);
        std::memcpy(inst->trailing_bytes, in.here(), n);
        inst->trailing_size = static_cast<int32_t>(n);
    }
    inst->jpeg_size = inst->input_stream->get_size();
    return ReadStep::ON;
}

}  // namespace

bool read_jpeg(CodecInstance* inst) {
    std::free(inst->scan_starts);
    inst->scan_starts = nullptr;
    std::free(inst->input_restarts);
    inst->input_restarts = nullptr;
    inst->input_restart_count = 0;
    int32_t restart_capacity = 0;
    std::free(inst->segment_offsets);
    inst->segment_offsets = nullptr;
    inst->segment_offset_count = 0;
    int32_t segment_capacity = 0;
    // Only the integrity tag of a file without its metadata needs them.
    const bool segments_wanted = inst->discard_metadata && inst->integrity_check;
    inst->scan_count = 0;
    inst->header_size = 0;
    inst->scan_size = 0;
    inst->trailing_size = 0;
    Input in(inst);
    Buffer header;
    Buffer scan;
    // A memory input gives the scan data's bound at once; a file's copy
    // grows as it is read.
    if (in.failed() || !header.reserve(4096) || !scan.reserve(in.ahead() + 1)) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }

    uint8_t marker = 0;  // type of the current segment
    uint8_t next = 0;    // type of the marker just read
    ReadStep step = ReadStep::ON;
    for (;;) {
        step = marker == kSOS ? read_scan_data(inst, in, scan, &restart_capacity, &next)
                              : read_marker_after(inst, in, marker, &next);
        if (step != ReadStep::ON || next == kEOI) break;
        step = copy_segment(inst, in, header, next, segments_wanted, &segment_capacity);
        if (step != ReadStep::ON) break;
        marker = next;
    }
    if (step == ReadStep::ON) step = hand_over(inst, in, header, scan);
    if (step == ReadStep::ON) return setup_image(inst);
    if (step == ReadStep::FAILED) return false;
    // A file that could not be read on for lack of memory did not end.
    if (in.failed()) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    set_error(inst, LEVEL_ERROR, MessageCode::UnexpectedEnd);
    return false;
}
