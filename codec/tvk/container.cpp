// The TVK container: "JS", optional settings blocks, the version byte, and
// one arithmetic-coded body holding, in this order, the JPEG header, the
// fill-bit value, the restart extras, every component's coefficients and the
// bytes after EOI.
#include <cstdlib>
#include <cstring>

#include "codec/frame/codec_instance.h"
#include "codec/frame/messages.h"
#include "codec/frame/trace.h"
#include "codec/jpeg/jpeg_stages.h"
#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/coefficient_coding.h"
#include "codec/tvk/header_tables.h"
#include "codec/tvk/integrity.h"
#include "codec/tvk/models.h"
#include "codec/tvk/predictors.h"
#include "codec/tvk/tvk_stages.h"

namespace {

constexpr uint8_t kVersionByte = 25;  // format version 2.5
constexpr char kProduct[] = "tarvik";

// Largest noise threshold whose high-bit context count (2^t) a signed
// 32-bit count can hold.
constexpr int kMaxNoiseThreshold = 30;

// A byte sequence cannot be longer than the coded data could describe: each
// symbol narrows the interval by at least 255/254, so one input byte carries
// at most about 1412 of them.
int64_t max_sequence_size(int64_t input_size) {
    int64_t limit = 2048 * (input_size + kMaxBytesPastEnd) + 65536;
    return limit > (int64_t{1} << 30) ? (int64_t{1} << 30) : limit;
}

bool check_model_params(CodecInstance* inst) {
    for (int c = 0; c < inst->component_count; ++c) {
        const int s = inst->segment_counts[c];
        const int t = inst->noise_thresholds[c];
        if (s < 1 || s > 49 || t > kMaxNoiseThreshold) {
            set_error<MessageCode::ModelParams>(inst, LEVEL_ERROR, c, s, t);
            return false;
        }
    }
    return true;
}

int32_t count_scans(const uint8_t* h, int32_t size) {
    int32_t scans = 0;
    int64_t pos = 0;
    while (h && pos + 4 <= size) {
        if (h[pos + 1] == 0xDA) ++scans;
        pos += 256 * h[pos + 2] + h[pos + 3] + 2;
    }
    return scans;
}

bool decode_sequence(CodecInstance* inst, ArithmeticCoder& coder, int64_t max_size, uint8_t** data,
                     int32_t* size) {
    SequenceResult r = decode_byte_sequence(coder, max_size, data, size);
    if (r == SequenceResult::OUT_OF_MEMORY) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    if (r == SequenceResult::DAMAGED) {
        set_error(inst, LEVEL_ERROR, MessageCode::Damaged);
        return false;
    }
    return true;
}

bool past_end(CodecInstance* inst, const ArithmeticCoder& coder) {
    if (coder.bytes_past_end() <= kMaxBytesPastEnd) return false;
    set_error(inst, LEVEL_ERROR, MessageCode::Damaged);
    return true;
}

// The hash and size of the JPEG that restoring gives when the segments that
// strip_metadata drops are left out. The writer puts the header's segments
// back verbatim, each where it stood between the scans' data, so that
// stream is the input with those segments cut out, provided the writer
// rebuilds the whole input exactly (as the caller has made sure). False
// when the reader's record of where each segment stood does not fit the
// header (the tag is then not written).
bool hash_without_metadata(const CodecInstance* inst, const uint8_t* jpeg, size_t size, IntegrityHasher& hasher,
                           uint64_t* restored_size) {
    if (!inst->segment_offsets) return false;
    const uint8_t* h = inst->header_bytes;
    size_t from = 0;  // the input up to here is hashed, or cut
    uint64_t cut = 0;
    int32_t k = 0;
    for (int64_t pos = 0; h && pos + 4 <= inst->header_size; ++k) {
        const int64_t length = (h[pos + 2] << 8 | h[pos + 3]) + 2;
        if (k >= inst->segment_offset_count || pos + length > inst->header_size) return false;
        const auto at = static_cast<size_t>(inst->segment_offsets[k]);
        if (at < from || at + static_cast<size_t>(length) > size ||
            std::memcmp(jpeg + at, h + pos, static_cast<size_t>(length)) != 0)
            return false;
        if (!kept_without_metadata(h[pos + 1])) {
            hasher.update(jpeg + from, at - from);
            from = at + static_cast<size_t>(length);
            cut += static_cast<uint64_t>(length);
        }
        pos += length;
    }
    if (k != inst->segment_offset_count) return false;
    hasher.update(jpeg + from, size - from);
    *restored_size = size - cut;
    return true;
}

// The tag's blocks; the caller then writes the parameters block, so that a
// reader ignorant of the tag ends with the image's own parameters. Where
// the tag could not describe what restoring gives, nothing is written and
// the output is plain; inst->integrity_tag says which way it went.
bool write_integrity_tag(CodecInstance* inst, uint8_t* start, int& n) {
    // The reconstruction check has proven that restoring rebuilds the input
    // exactly, unless it (or anything else) left a warning.
    if (inst->error_level != LEVEL_NONE) {
        inst->integrity_tag = INTEGRITY_TAG_PLAIN_WARNING;
        return true;
    }
    size_t size;
    const uint8_t* jpeg = jpeg_input(inst, &size);
    if (!jpeg) {
        set_error(inst, LEVEL_ERROR, MessageCode::IntegrityNoJpeg);
        return false;
    }
    uint64_t hash = 0, restored_size = size;
    if (!inst->discard_metadata) {
        hash = integrity_hash(jpeg, size);
    } else {
        IntegrityHasher hasher;
        if (!hasher.ok()) {
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            return false;
        }
        if (!hash_without_metadata(inst, jpeg, size, hasher, &restored_size)) {
            inst->integrity_tag = INTEGRITY_TAG_PLAIN_METADATA;
            return true;
        }
        hash = hasher.digest();
    }
    uint8_t blocks[3][kSettingsBlockSize];
    integrity_tag_blocks(hash, restored_size, inst->integrity_name_record ? kIntegrityNameRecord : 0, blocks);
    for (const auto& block : blocks) {
        start[n++] = 0x00;
        std::memcpy(start + n, block, kSettingsBlockSize);
        n += kSettingsBlockSize;
    }
    inst->integrity_tag = INTEGRITY_TAG_WRITTEN;
    return true;
}

}  // namespace

bool tvk_encode(CodecInstance* inst) {
    DataStream* out = inst->output_stream;
    derive_auto_model_params(inst);
    if (!check_model_params(inst) || !check_predictor_quant_values(inst)) return false;
    uint8_t start[3 + 4 * (1 + kSettingsBlockSize)];
    int n = 0;
    start[n++] = 'J';
    start[n++] = 'S';
    if (inst->integrity_check && !write_integrity_tag(inst, start, n)) return false;
    if (!inst->auto_model_params || inst->integrity_tag == INTEGRITY_TAG_WRITTEN) {
        start[n++] = 0x00;
        for (int i = 0; i < 4; ++i) start[n++] = inst->noise_thresholds[i];
        for (int i = 0; i < 4; ++i) start[n++] = inst->segment_counts[i];
    }
    start[n++] = kVersionByte;
    out->write(start, 1, n);
    {
        ArithmeticCoder coder(out, ArithmeticCoder::ENCODING);
        if (inst->discard_metadata && !strip_metadata(inst)) return false;
        encode_header_tables(inst->header_bytes, inst->header_size);
        if (inst->pad_bit == 0xFF) inst->pad_bit = 1;

        encode_byte_sequence(coder, inst->header_bytes, inst->header_size);
        encode_flag(coder, inst->pad_bit ? 1 : 0);
        const bool extras = inst->restart_extras != nullptr;
        encode_flag(coder, extras ? 1 : 0);
        if (extras) encode_byte_sequence(coder, inst->restart_extras, inst->scan_count);
        if (!encode_components(coder, inst)) return false;
        const bool trailing = inst->trailing_size > 0;
        encode_flag(coder, trailing ? 1 : 0);
        if (trailing) encode_byte_sequence(coder, inst->trailing_bytes, inst->trailing_size);
        coder.finish();
    }
    if (out->has_error()) {
        set_error(inst, LEVEL_ERROR, out->error_code(MessageCode::WriteError));
        return false;
    }
    inst->tvk_size = out->get_size();
    return true;
}

namespace {

// The components in order, telling the pipeline (decode_progress) as each is
// finished, and once before the first.
bool decode_components(ArithmeticCoder& coder, CodecInstance* inst) {
    if (inst->decode_progress) inst->decode_progress(inst, 0, inst->decode_progress_context);
    for (int c = 0; c < inst->component_count; ++c) {
        const double start = trace::on() ? trace::now() : 0;
        if (!decode_component(coder, inst, c)) return false;
        if (trace::on()) trace::span("component", "decoded", c, start, trace::now());
        if (inst->decode_progress) inst->decode_progress(inst, c + 1, inst->decode_progress_context);
    }
    return true;
}

}  // namespace

bool tvk_decode(CodecInstance* inst) {
    DataStream* in = inst->input_stream;
    uint8_t b = 0;
    if (in->read(&b, 1, 1) != 1) {
        set_error(inst, LEVEL_ERROR, MessageCode::VersionMissing);
        return false;
    }
    // Blocks as read: the first three may be the integrity tag
    // (codec/tvk/integrity.h), which counts only when a parameters block
    // follows it.
    inst->integrity_expected = 0;
    inst->integrity_size = 0;
    uint8_t leading[4][kSettingsBlockSize];
    int blocks = 0;
    while (b == 0) {
        uint8_t settings[8];
        if (in->read(settings, 1, 8) != 8) {
            set_error(inst, LEVEL_ERROR, MessageCode::VersionMissing);
            return false;
        }
        if (blocks < 4) std::memcpy(leading[blocks], settings, kSettingsBlockSize);
        ++blocks;
        std::memcpy(inst->noise_thresholds, settings, 4);
        std::memcpy(inst->segment_counts, settings + 4, 4);
        inst->auto_model_params = 0;
        if (in->read(&b, 1, 1) != 1) {
            set_error(inst, LEVEL_ERROR, MessageCode::VersionMissing);
            return false;
        }
    }
    IntegrityFacts facts;
    const IntegrityRead tag = parse_integrity_blocks(leading, blocks, &facts);
    if (tag == INTEGRITY_DAMAGED) {
        set_error(inst, LEVEL_ERROR, MessageCode::IntegrityDamaged);
        return false;
    }
    if (tag == INTEGRITY_TAGGED) {
        inst->integrity_expected = 1;
        inst->integrity_hash = facts.hash;
        inst->integrity_size = facts.jpeg_size;
    }
    if (b < 20) {
        set_error<MessageCode::NewerVersion>(inst, LEVEL_ERROR, kProduct);
        return false;
    }
    if (b != kVersionByte) {
        set_error<MessageCode::Incompatible>(inst, LEVEL_ERROR, kProduct, b / 10, b % 10);
        return false;
    }

    int64_t max_size = max_sequence_size(in->get_size());
    if (inst->max_sequence_bytes > 0 && inst->max_sequence_bytes < max_size) max_size = inst->max_sequence_bytes;
    ArithmeticCoder coder(in, ArithmeticCoder::DECODING);

    if (!decode_sequence(inst, coder, max_size, &inst->header_bytes, &inst->header_size)) return false;
    inst->pad_bit = static_cast<uint8_t>(decode_flag(coder));
    uint8_t* extras = nullptr;
    int32_t extras_size = 0;
    const bool has_extras = decode_flag(coder) != 0;
    if (has_extras) {
        if (!decode_sequence(inst, coder, max_size, &extras, &extras_size)) return false;
    }
    if (past_end(inst, coder)) {
        std::free(extras);
        return false;
    }

    decode_header_tables(inst->header_bytes, inst->header_size);
    if (inst->discard_metadata) {
        // The tag describes the JPEG with whatever metadata the file holds:
        // the writer checks it on that header, then writes without them.
        if (inst->integrity_expected && inst->header_bytes && inst->header_size > 0) {
            inst->tagged_header = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(inst->header_size)));
            if (!inst->tagged_header) {
                std::free(extras);
                set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
                return false;
            }
            std::memcpy(inst->tagged_header, inst->header_bytes, static_cast<size_t>(inst->header_size));
            inst->tagged_header_size = inst->header_size;
        }
        if (!strip_metadata(inst)) {
            std::free(extras);
            return false;
        }
    }
    // The writer reads one entry per scan of the header; entries the data
    // did not carry are 0.
    if (has_extras) {
        const int32_t scans = count_scans(inst->header_bytes, inst->header_size);
        const int32_t entries = scans > extras_size ? scans : extras_size;
        inst->restart_extras = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(entries > 0 ? entries : 1), 1));
        if (!inst->restart_extras) {
            std::free(extras);
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            return false;
        }
        if (extras_size > 0) std::memcpy(inst->restart_extras, extras, static_cast<size_t>(extras_size));
        std::free(extras);
    }
    if (!setup_image(inst)) return false;
    derive_auto_model_params(inst);
    if (!check_model_params(inst) || !check_predictor_quant_values(inst)) return false;

    if (!decode_components(coder, inst)) return false;

    if (decode_flag(coder)) {
        if (!decode_sequence(inst, coder, max_size, &inst->trailing_bytes, &inst->trailing_size)) return false;
    } else {
        inst->trailing_size = 0;
    }
    if (past_end(inst, coder)) return false;
    coder.finish();
    inst->tvk_size = in->get_size();
    return true;
}
