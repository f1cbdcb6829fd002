// Splits a JPEG stream into header segments, unstuffed scan data, surplus
// restart markers and trailing bytes (the writer puts them back together).
//
// The whole input is read into memory first (a memory input is used where it
// lies); the reconstruction check compares the rebuilt stream with it.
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

// The input after its first two bytes, as one memory block.
bool input_view(CodecInstance* inst, const uint8_t** begin, const uint8_t** end) {
    DataStream* in = inst->input_stream;
    if (in->reader) {
        const ByteReader* r = in->reader;
        if (!r->data || r->pos >= r->size) {
            *begin = *end = nullptr;
            return true;
        }
        *begin = r->data + r->pos;
        *end = r->data + r->size;
        return true;
    }
    // A file: read what is left, keeping the two bytes already consumed in
    // front so that the copy is the whole input.
    int32_t total = in->get_size();
    int32_t here = in->get_position();
    size_t expect = total > here ? static_cast<size_t>(total - here) : 0;
    Buffer all;
    if (!all.reserve(expect + 2 + 1)) return false;
    all.push(0xFF);
    all.push(0xD8);
    for (;;) {
        if (all.size == all.capacity && !all.reserve(all.capacity * 2)) return false;
        int32_t room = static_cast<int32_t>(
            all.capacity - all.size > (1u << 30) ? (1u << 30) : all.capacity - all.size);
        int32_t got = in->read(all.data + all.size, 1, room);
        if (got <= 0) break;
        all.size += static_cast<size_t>(got);
    }
    if (all.size > static_cast<size_t>(INT32_MAX)) return false;
    inst->jpeg_input_copy_size = static_cast<int32_t>(all.size);
    inst->jpeg_input_copy = all.data;
    all.data = nullptr;
    *begin = inst->jpeg_input_copy + 2;
    *end = inst->jpeg_input_copy + inst->jpeg_input_copy_size;
    return true;
}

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

}  // namespace

bool read_jpeg(CodecInstance* inst) {
    std::free(inst->scan_starts);
    inst->scan_starts = nullptr;
    std::free(inst->input_restarts);
    inst->input_restarts = nullptr;
    inst->input_restart_count = 0;
    int32_t restart_capacity = 0;
    inst->scan_count = 0;
    inst->header_size = 0;
    inst->scan_size = 0;
    inst->trailing_size = 0;
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    if (!input_view(inst, &p, &end)) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    size_t input_left = static_cast<size_t>(end - p);
    Buffer header;
    Buffer scan;
    if (!header.reserve(4096) || !scan.reserve(input_left + 1)) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }

    uint8_t marker = 0;   // type of the current segment
    uint8_t next = 0;     // type of the marker just read
    for (;;) {
        if (marker == kSOS) {
            // Entropy-coded data: 0xFF 0x00 is a stuffed 0xFF, the expected
            // restart marker is dropped, any other marker ends the data.
            int32_t expected = 0;
            int32_t since_data = 0;
            for (;;) {
                if (p >= end) goto truncated;
                if (*p != 0xFF) {
                    const void* ff = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
                    const uint8_t* stop = ff ? static_cast<const uint8_t*>(ff) : end;
                    scan.append(p, static_cast<size_t>(stop - p));
                    p = stop;
                    since_data = 0;
                    if (p >= end) goto truncated;
                }
                ++p;  // the 0xFF
                if (p >= end) goto truncated;
                uint8_t m = *p++;
                if (m == 0x00) {
                    scan.push(0xFF);
                    since_data = 0;
                } else if (m == 0xD0 + (expected & 7)) {
                    ++expected;
                    ++since_data;
                    if (inst->input_restart_count < INT32_MAX && !record_restart(inst, scan.size, &restart_capacity)) {
                        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
                        return false;
                    }
                } else {
                    if (!record_restart_extras(inst, since_data) || !record_scan_end(inst, scan.size)) {
                        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
                        return false;
                    }
                    inst->scan_count += 1;
                    next = m;
                    break;
                }
            }
        } else {
            if (end - p < 2) goto truncated;
            uint8_t first = p[0];
            uint8_t second = p[1];
            p += 2;
            if (first != 0xFF) {
                set_error<MessageCode::SegmentSize>(inst, LEVEL_ERROR, marker);
                // A comment whose length field is two bytes short: when the
                // two bytes after it start a marker, go on without them.
                if (marker != kCOM) return false;
                if (end - p < 2) goto truncated;
                first = p[0];
                second = p[1];
                p += 2;
                if (first != 0xFF) return false;
                inst->error_level = LEVEL_WARNING;
            }
            next = second;
        }

        if (next == kEOI) break;
        if (end - p < 2) goto truncated;
        {
            int32_t length = ((p[0] << 8) | p[1]) + 2;
            if (length <= 3) goto truncated;
            if (end - p < length - 2) goto truncated;
            if (!header.reserve(header.size + static_cast<size_t>(length))) {
                set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
                return false;
            }
            header.push(0xFF);
            header.push(next);
            header.append(p, static_cast<size_t>(length - 2));
            p += length - 2;
        }
        marker = next;
    }

    if (header.error || scan.error) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    if (header.size == 0 || scan.size == 0 || header.size > INT32_MAX || scan.size > INT32_MAX)
        goto truncated;
    inst->header_size = static_cast<int32_t>(header.size);
    inst->header_bytes = header.release();
    inst->scan_size = static_cast<int32_t>(scan.size);
    inst->scan_bytes = scan.release();
    if (p < end) {
        size_t n = static_cast<size_t>(end - p);
        inst->trailing_bytes = static_cast<uint8_t*>(std::malloc(n));
        if (!inst->trailing_bytes) {
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            return false;
        }
        std::memcpy(inst->trailing_bytes, p, n);
        inst->trailing_size = static_cast<int32_t>(n);
    }
    inst->jpeg_size = inst->input_stream->get_size();
    return setup_image(inst);

truncated:
    set_error(inst, LEVEL_ERROR, MessageCode::UnexpectedEnd);
    return false;
}
