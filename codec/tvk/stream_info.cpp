// The facts of a stream from its first bytes (codec/frame/stream_info.h).
#include "codec/frame/stream_info.h"

#include <cstdlib>
#include <cstring>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/frame/streams.h"
#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/header_tables.h"
#include "codec/tvk/models.h"

namespace {

// It is compared with the byte after the settings blocks; any other value there makes tvk_info
// answer UNSUPPORTED.
constexpr uint8_t kVersionByte = 25;

// The JPEG range 0xC0 to 0xCF also holds the Huffman table (0xC4), a reserved marker (0xC8) and
// the arithmetic conditioning (0xCC), whose segments carry no image dimensions.
bool is_frame_marker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

StreamInfoResult tvk_info(const uint8_t* data, size_t size, StreamInfo* info, const char** detail) {
    IntegrityFacts tag;
    if (read_integrity_facts(data, size, &tag) == INTEGRITY_DAMAGED) {
        *detail = "damaged integrity tag";
        return StreamInfoResult::DAMAGED;
    }
    info->has_check = tag.version != 0;
    info->jpeg_size = tag.jpeg_size;
    // Starts behind the two bytes that read_stream_info has matched. The skip may overshoot the
    // end: with 8 bytes and a 0 at index 2, pos becomes 11, which the test after the loop catches.
    size_t pos = 2;
    // Settings blocks (0x00 and 8 bytes), then the version byte.
    while (pos < size && data[pos] == 0) pos += 9;
    if (pos >= size) {
        *detail = "the data ends before the version byte";
        return StreamInfoResult::NEED_MORE;
    }
    if (data[pos] != kVersionByte) {
        *detail = "the file is of another format version";
        return StreamInfoResult::UNSUPPORTED;
    }
    ++pos;
    // The coded body is read from memory; only its first sequence, the JPEG
    // header, is decoded.
    const size_t body = size - pos;
    const int32_t readable = body > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(body);
    DataStream stream(data + pos, DataStream::MEMORY, readable, DataStream::READ);
    ArithmeticCoder coder(&stream, ArithmeticCoder::DECODING);
    // The limit on the decoded header grows with the input, so that a short file cannot ask for a
    // huge buffer. The sum is taken in 64 bits because 2048 times a 31-bit size overflows 32. The
    // cap of 2^30 is reached once readable plus kMaxBytesPastEnd is 524256.
    int64_t max_size = 2048 * (static_cast<int64_t>(readable) + kMaxBytesPastEnd) + 65536;
    if (max_size > (int64_t{1} << 30)) max_size = int64_t{1} << 30;
    uint8_t* header = nullptr;
    int32_t header_size = 0;
    // The result is looked at only after the test for bytes past the end: a truncated stream can
    // fail to decode too, and must ask for more data instead of counting as damaged.
    const SequenceResult r = decode_byte_sequence(coder, max_size, &header, &header_size);
    // A whole file has its coefficient data after the header: a decoder
    // that had to read past the end was given too few bytes.
    if (coder.bytes_past_end() > 0) {
        std::free(header);
        *detail = "the data ends before the compressed header";
        return StreamInfoResult::NEED_MORE;
    }
    if (r == SequenceResult::OUT_OF_MEMORY) {
        *detail = "out of memory";
        return StreamInfoResult::MEMORY;
    }
    if (r != SequenceResult::OK) {
        *detail = "the compressed header is damaged";
        return StreamInfoResult::DAMAGED;
    }
    decode_header_tables(header, header_size);
    // The decoded header has to begin at a marker segment, without the FF D8 that read_stream_info
    // skips in a plain JPEG.
    const StreamInfoResult frame = read_frame_header(header, static_cast<size_t>(header_size), info);
    std::free(header);
    // NEED_MORE also ends as DAMAGED here: the header was decoded in full, so more input would not
    // lengthen it.
    if (frame != StreamInfoResult::OK) {
        *detail = "the compressed header has no frame header";
        return StreamInfoResult::DAMAGED;
    }
    return StreamInfoResult::OK;
}

}  // namespace

// Walks the marker segments from data, which must point behind FF D8, until a frame header turns
// up. The fields of info are written only on OK.
StreamInfoResult read_frame_header(const uint8_t* data, size_t size, StreamInfo* info) {
    size_t pos = 0;
    for (;;) {
        while (pos + 1 < size && data[pos] == 0xFF && data[pos + 1] == 0xFF) ++pos;  // fill bytes
        if (pos + 4 > size) return StreamInfoResult::NEED_MORE;
        if (data[pos] != 0xFF) return StreamInfoResult::DAMAGED;
        const uint8_t marker = data[pos + 1];
        if (marker == 0xD9 || marker == 0xDA) return StreamInfoResult::DAMAGED;  // scans before any frame
        // The length is big-endian and counts its own two bytes but not the marker, hence the
        // minimum of 2 and the step of 2 + length.
        const size_t length = static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3];
        if (length < 2) return StreamInfoResult::DAMAGED;
        if (is_frame_marker(marker)) {
            // Eight bytes cover the length, precision, height, width and component count. After FF
            // C0 00 11, the bytes 08 01 E0 02 80 03 give f[0] = 8, height 480, width 640 and 3
            // components.
            if (length < 8) return StreamInfoResult::DAMAGED;
            if (pos + 2 + length > size) return StreamInfoResult::NEED_MORE;
            const uint8_t* f = data + pos + 4;
            info->frame_marker = marker;
            info->height = f[1] << 8 | f[2];
            info->width = f[3] << 8 | f[4];
            info->components = f[5];
            return StreamInfoResult::OK;
        }
        // May land beyond size; the next round then answers NEED_MORE before it reads anything.
        pos += 2 + length;
    }
}

// info is cleared first and filled as facts are found, so after a failure it can still hold the
// file kind and, for TVK data, the facts of the tag. detail may be null.
StreamInfoResult read_stream_info(const uint8_t* data, size_t size, StreamInfo* info, const char** detail) {
    const char* ignored = nullptr;
    if (!detail) detail = &ignored;
    *info = StreamInfo{};
    if (!data || size < 2) {
        *detail = "the data ends before the first two bytes";
        return StreamInfoResult::NEED_MORE;
    }
    if (data[0] == 0xFF && data[1] == 0xD8) {
        info->file_kind = FILE_KIND_JPEG;
        const StreamInfoResult r = read_frame_header(data + 2, size - 2, info);
        if (r == StreamInfoResult::NEED_MORE) *detail = "the data ends before the frame header";
        if (r == StreamInfoResult::DAMAGED) *detail = "no frame header before the scans";
        return r;
    }
    if (data[0] == 0x4A && data[1] == 0x53) {
        info->file_kind = FILE_KIND_TVK;
        return tvk_info(data, size, info, detail);
    }
    *detail = "filetype of input stream is unknown";
    return StreamInfoResult::FORMAT;
}
