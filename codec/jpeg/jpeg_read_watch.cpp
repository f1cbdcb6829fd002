// The marker walk of the JPEG reader (jpeg_reader.cpp) followed over bytes
// that arrive in pieces, for callers that read an input whole before
// converting it from memory. It takes the same decisions at the same bytes
// as the reader; where the reader would refuse the stream from the bytes seen
// so far, whatever follows, the walk settles.
#include <cstring>

#include "codec/frame/codec.h"

namespace {
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kCOM = 0xFE;
}  // namespace

bool JpegReadWatch::feed(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    while (p < end && state_ != SETTLED && state_ != READ_ON) {
        switch (state_) {
            case START:
                pair_[have_++] = *p++;
                if (have_ == 2) {
                    have_ = 0;
                    state_ = pair_[0] == 0xFF && pair_[1] == 0xD8 ? MARKER : READ_ON;
                }
                break;
            case MARKER:
            case COMMENT_RETRY:
                // Two bytes that must start a marker; after a comment whose
                // length was two bytes short, the two after them may.
                pair_[have_++] = *p++;
                if (have_ < 2) break;
                have_ = 0;
                if (pair_[0] != 0xFF) {
                    state_ = state_ == MARKER && segment_ == kCOM ? COMMENT_RETRY : SETTLED;
                    break;
                }
                at_marker(pair_[1]);
                break;
            case LENGTH: {
                pair_[have_++] = *p++;
                if (have_ < 2) break;
                have_ = 0;
                const uint32_t field = static_cast<uint32_t>(pair_[0]) << 8 | pair_[1];
                // A length field below 2 counts as the end of the data.
                if (field < 2) {
                    state_ = SETTLED;
                    break;
                }
                header_seen_ = true;
                skip_ = field - 2;
                state_ = PAYLOAD;
                break;
            }
            case PAYLOAD: {
                const size_t n = static_cast<size_t>(end - p) < skip_ ? static_cast<size_t>(end - p) : skip_;
                p += n;
                skip_ -= n;
                if (skip_ == 0) {
                    state_ = segment_ == kSOS ? SCAN : MARKER;
                    expected_restart_ = 0;
                }
                break;
            }
            case SCAN:
                if (*p != 0xFF) {
                    const void* ff = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
                    p = ff ? static_cast<const uint8_t*>(ff) : end;
                    scan_seen_ = true;
                    break;
                }
                ++p;
                state_ = SCAN_MARKER;
                break;
            case SCAN_MARKER: {
                const uint8_t m = *p++;
                if (m == 0x00) {
                    scan_seen_ = true;
                    state_ = SCAN;
                } else if (m == 0xD0 + (expected_restart_ & 7)) {
                    ++expected_restart_;
                    state_ = SCAN;
                } else {
                    at_marker(m);
                }
                break;
            }
            case SETTLED:
            case READ_ON:
                break;
        }
    }
    return state_ != SETTLED;
}

void JpegReadWatch::at_marker(uint8_t type) {
    if (type == kEOI) {
        // What follows EOI is kept as it is; an EOI with no segment or no
        // scan data before it ends the data.
        state_ = header_seen_ && scan_seen_ ? READ_ON : SETTLED;
        return;
    }
    segment_ = type;
    state_ = LENGTH;
}
