/*
 * Turns a compressed stream in memory into a small RGB picture. TVMakeThumbnail restores the JPEG
 * bytes, DecodeScaled has libjpeg decode them at the scale TVThumbnailScale picks, and Shrink does
 * the rest of the reduction when the decoded picture is still larger than asked. Errors of libjpeg
 * leave by a long jump that stays within DecodeScaled, which reports them as false with a message.
 * The restored JPEG buffer belongs to TVMakeThumbnail, which frees it as soon as decoding ends,
 * whether or not that went well.
 */
#include "shellext/thumbnail_image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "tarvik.h"

namespace {

// The manager must stay the first member: libjpeg knows just the address of the manager, and
// LeaveOnError casts that address back to the whole struct.
struct DecodeError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the decoder's state still describes the error, and setjmp in DecodeScaled then returns 1.
void LeaveOnError(j_common_ptr info) {
    auto* error = reinterpret_cast<DecodeError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

// Replaces the handler for warnings and traces, so nothing is printed. Damage that libjpeg merely
// warns about does not stop the decoding.
void NoMessages(j_common_ptr, int) {}

// Decodes at scale/8 into `pixels` (RGB). Only plain data lives in this
// frame, which the decoder's errors leave by a long jump.
bool DecodeScaled(const uint8_t* jpeg, size_t size, unsigned side, unsigned& width, unsigned& height,
                  std::vector<uint8_t>* pixels, char* message) {
    jpeg_decompress_struct info;
    DecodeError error;
    // The error manager has to be in place before the decoder is created, because creation itself
    // can report an error.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = LeaveOnError;
    error.manager.emit_message = NoMessages;
    error.message[0] = 0;
    // Returns 0 when first called and 1 when LeaveOnError jumps back. The vector behind pixels
    // lives in the caller's frame, so the jump skips no destructor.
    if (setjmp(error.jump)) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", error.message);
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    // Components that make no colour the decoder knows (two, say) are taken
    // as they are, the first one shown in grey.
    const bool plain = info.jpeg_color_space == JCS_UNKNOWN;
    // libjpeg converts YCCK to CMYK but neither of them to RGB, so those pictures are taken as
    // CMYK and turned into RGB in the loop below.
    info.out_color_space = cmyk ? JCS_CMYK : plain ? JCS_UNKNOWN : JCS_RGB;
    // The scale must be set between reading the header, which supplies the image size, and
    // starting the decoder, which fixes the output size read back below.
    info.scale_num = TVThumbnailScale(info.image_width, info.image_height, side);
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    width = info.output_width;
    height = info.output_height;
    const unsigned channels = static_cast<unsigned>(info.output_components);
    std::vector<uint8_t>& out = *pixels;
    out.assign(size_t(width) * height * 3, 0);
    // The row buffer belongs to the decoder, which frees it on any way out.
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                 width * channels, 1);
    const uint8_t* row = rows[0];
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row's number is taken before the
        // call.
        const unsigned y = info.output_scanline;
        jpeg_read_scanlines(&info, rows, 1);
        uint8_t* to = &out[size_t(y) * width * 3];
        for (unsigned x = 0; x < width; ++x) {
            const uint8_t* from = &row[size_t(x) * channels];
            if (plain) {
                std::memset(to + 3 * x, from[0], 3);
            } else if (cmyk) {
                // Adobe's CMYK JPEG files store the inks inverted.
                for (int c = 0; c < 3; ++c) to[3 * x + c] = uint8_t(unsigned(from[c]) * from[3] / 255);
            } else {
                std::memcpy(to + 3 * x, from, 3);
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The weights of the source pixels in each target pixel of one axis: each
// target pixel covers an equal share of the source, partly covered source
// pixels counting by the part they lend.
struct Span {
    unsigned first = 0;
    std::vector<double> weights;
};

// Reducing 5 pixels to 2 gives a step of 2.5. Target 0 covers 0 to 2.5 with weights 0.4, 0.4, 0.2;
// target 1 starts at source pixel 2 with 0.2, 0.4, 0.4. The weights of a target add up to 1,
// rounding aside, so brightness is kept. The target count must not be zero.
std::vector<Span> Spans(unsigned from, unsigned to) {
    std::vector<Span> spans(to);
    const double step = double(from) / to;
    for (unsigned i = 0; i < to; ++i) {
        const double begin = i * step;
        const double end = std::min(double(from), begin + step);
        Span& span = spans[i];
        span.first = unsigned(begin);
        for (unsigned s = span.first; s < from && s < end; ++s) {
            const double part = std::min(end, double(s + 1)) - std::max(begin, double(s));
            span.weights.push_back(part / step);
        }
    }
    return spans;
}

// Shrinks by averaging over each target pixel's area, one axis after the other.
void Shrink(const std::vector<uint8_t>& from, unsigned width, unsigned height, unsigned toWidth, unsigned toHeight,
            std::vector<uint8_t>& to) {
    const std::vector<Span> across = Spans(width, toWidth);
    const std::vector<Span> down = Spans(height, toHeight);
    // Holds the picture already narrowed but still at full height. It keeps doubles so that
    // rounding happens once, at the end.
    std::vector<double> rows(size_t(toWidth) * height * 3, 0.0);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < toWidth; ++x) {
            double* q = &rows[(size_t(y) * toWidth + x) * 3];
            const Span& span = across[x];
            for (size_t k = 0; k < span.weights.size(); ++k) {
                const uint8_t* p = &from[(size_t(y) * width + span.first + k) * 3];
                for (int c = 0; c < 3; ++c) q[c] += span.weights[k] * p[c];
            }
        }
    }
    to.assign(size_t(toWidth) * toHeight * 3, 0);
    for (unsigned y = 0; y < toHeight; ++y) {
        const Span& span = down[y];
        for (unsigned x = 0; x < toWidth; ++x) {
            double sum[3] = {0, 0, 0};
            for (size_t k = 0; k < span.weights.size(); ++k) {
                const double* p = &rows[((span.first + k) * size_t(toWidth) + x) * 3];
                for (int c = 0; c < 3; ++c) sum[c] += span.weights[k] * p[c];
            }
            uint8_t* q = &to[(size_t(y) * toWidth + x) * 3];
            // Adding 0.5 makes the cast round to nearest. White sums to about 255, and the
            // resulting 255.5 is held at 255.
            for (int c = 0; c < 3; ++c) q[c] = uint8_t(std::min(255.0, std::max(0.0, sum[c] + 0.5)));
        }
    }
}

}  // namespace

unsigned TVThumbnailScale(unsigned width, unsigned height, unsigned side) {
    const uint64_t longer = std::max(width, height);
    // The + 7 rounds up, as libjpeg does for its output size. For a longer edge of 1000 and a side
    // of 256, scales 1, 2 and 3 give 125, 250 and 375, so 3 is chosen. The 64-bit type keeps the
    // product from overflowing.
    for (unsigned scale = 1; scale < 8; ++scale) {
        if ((longer * scale + 7) / 8 >= side) return scale;
    }
    return 8;
}

bool TVMakeThumbnail(const uint8_t* tvk, size_t size, unsigned side, TVThumbnail& out, std::string& error) {
    out = TVThumbnail();
    // A zero side would otherwise end as a picture of 1 by 1, through the lower bound on the sizes
    // below.
    if (side == 0) {
        error = "no size asked for";
        return false;
    }
    tarvik_handle* handle = tarvik_create();
    if (!handle) {
        error = "out of memory";
        return false;
    }
    void* jpeg = nullptr;
    size_t jpegSize = 0;
    const int result = tarvik_decompress(handle, tvk, size, &jpeg, &jpegSize, nullptr);
    if (result != TARVIK_OK) {
        // The message is fetched through the handle, so the text is put together before the handle
        // is destroyed.
        error = std::string(tarvik_result_text(result)) + ": " + tarvik_last_message(handle);
        tarvik_destroy(handle);
        return false;
    }
    tarvik_destroy(handle);
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> decoded;
    char message[JMSG_LENGTH_MAX] = {};
    const bool decodedWell =
        DecodeScaled(static_cast<const uint8_t*>(jpeg), jpegSize, side, width, height, &decoded, message);
    tarvik_free(jpeg);
    if (!decodedWell || width == 0 || height == 0) {
        error = std::string("the picture does not decode: ") + message;
        return false;
    }
    const unsigned longer = std::max(width, height);
    // A picture that already fits is handed over as decoded, which is how small pictures escape
    // enlargement.
    if (longer <= side) {
        out.width = width;
        out.height = height;
        out.rgb = std::move(decoded);
        return true;
    }
    // Rounds to nearest and keeps the proportions: 375 by 282 for a side of 256 becomes 256 by
    // 193. The bound of 1 serves very narrow pictures: 1000 by 1 for a side of 100 would round to
    // a height of 0.
    out.width = std::max(1u, unsigned((uint64_t(width) * side + longer / 2) / longer));
    out.height = std::max(1u, unsigned((uint64_t(height) * side + longer / 2) / longer));
    Shrink(decoded, width, height, out.width, out.height, out.rgb);
    return true;
}
