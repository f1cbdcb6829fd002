// Writing the JPEG stream from its pieces, and the check that compression
// runs right after decoding: the pieces, re-encoded, must give back the
// input byte for byte, or the restored file would differ from it.
#include <cstdlib>
#include <cstring>

#include "codec/frame/codec_instance.h"
#include "codec/frame/content_hash.h"
#include "codec/frame/messages.h"
#include "codec/jpeg/jpeg_internal.h"
#include "codec/jpeg/jpeg_recoding.h"
#include "codec/jpeg/jpeg_stages.h"

using namespace jpeg_detail;

namespace {

// Feeds a DataStream whose write call takes a 32-bit count, so a large piece goes out in chunks of
// at most 2^30 bytes: 2^31 + 5 bytes become two full chunks and one of 5. put returns nothing, so
// a failed write shows only in the stream's own error state, which write_jpeg reads once at the
// end.
struct StreamSink : ByteSink {
    DataStream* stream;
    explicit StreamSink(DataStream* s) : stream(s) {}
    void put(const uint8_t* data, size_t n) override {
        while (n > 0) {
            int32_t chunk = n > (1u << 30) ? (1 << 30) : static_cast<int32_t>(n);
            stream->write(data, 1, chunk);
            data += chunk;
            n -= static_cast<size_t>(chunk);
        }
    }
};

// Passes the bytes on (where there is a next sink) and hashes and counts
// them for the integrity check.
struct HashingSink : ByteSink {
    // Null means hash and count only, with no output.
    ByteSink* next;
    IntegrityHasher hasher;
    uint64_t count = 0;
    explicit HashingSink(ByteSink* n) : next(n) {}
    void put(const uint8_t* data, size_t n) override {
        hasher.update(data, n);
        count += n;
        if (next) next->put(data, n);
    }
};

}  // namespace

namespace jpeg_detail {

// Constructing the writer already sends the two SOI bytes to the sink. The header pointer and size
// are copied here, so a caller that swaps the instance's header must do so before construction. A
// null header counts as empty.
JpegPieceWriter::JpegPieceWriter(const CodecInstance* instance, int32_t scans, ByteSink* sink)
    : inst(instance), header(instance->header_bytes), header_size(instance->header_bytes ? instance->header_size : 0),
      scan_total(scans), out(sink), walk(header, header_size) {
    out.put2(0xFF, 0xD8);
}

// Copies all header segments from h up to and including the next SOS, so segments between scans
// keep their place. When the walk ends or fails it returns false and writes nothing; the bytes
// from h on are left for finish.
bool JpegPieceWriter::next_scan() {
    // The next SOS segment at or after h.
    uint8_t type = 0;
    int32_t length = 0;
    const uint8_t* segment = nullptr;
    int got;
    while ((got = walk.next(&type, &length, &segment)) == 1 && type != kSOS) {
    }
    if (got != 1) return false;
    int32_t sos_end = walk.pos;
    out.put(header + h, static_cast<size_t>(sos_end - h));
    h = sos_end;
    markers = 0;
    return true;
}

// Restart markers recorded beyond those between intervals follow the scan's data. The scan index
// advances even without data, keeping it in step with the SOS segments.
void JpegPieceWriter::end_scan(bool with_data) {
    if (with_data && inst->restart_extras && scan < scan_total) {
        for (int e = inst->restart_extras[scan]; e > 0; --e) restart_marker();
    }
    ++scan;
}

// Writes what follows the last SOS segment, then EOI, then any bytes the input had after its end.
// The flush must come last, since out may still hold bytes the sink has not seen.
void JpegPieceWriter::finish() {
    out.put(header + h, static_cast<size_t>(header_size - h));
    out.put2(0xFF, 0xD9);
    if (inst->trailing_size > 0 && inst->trailing_bytes)
        out.put(inst->trailing_bytes, static_cast<size_t>(inst->trailing_size));
    out.flush();
}

void write_jpeg_pieces(const CodecInstance* inst, const EncodedScans& scans, ByteSink* sink) {
    JpegPieceWriter w(inst, inst->scan_count, sink);
    const int32_t* restarts = scans.restart_positions;
    // Runs on across scans and advances only on a match, so the restart positions must be in
    // ascending order over the whole of scan_bytes.
    int32_t j = 0;
    while (w.next_scan()) {
        const int32_t i = w.scan_index();
        const bool with_data = i < scans.scan_count && scans.scan_starts;
        if (with_data) {
            int32_t p = scans.scan_starts[i];
            // Reading i + 1 means scan_starts needs one entry more than there are scans, the last
            // being the end of the data.
            int32_t stop = scans.scan_starts[i + 1];
            if (p < 0) p = 0;
            if (stop > scans.scan_size) stop = scans.scan_size;
            while (p < stop) {
                int32_t piece_end = stop;
                bool marker = false;
                if (restarts && j < scans.restart_position_count && restarts[j] >= p &&
                    restarts[j] < stop) {
                    // A restart position names the last byte before the marker. With p = 0, stop =
                    // 100 and a position of 39, bytes 0 to 39 go out, then the marker, then 40 to
                    // 99.
                    piece_end = restarts[j] + 1;
                    marker = true;
                }
                w.scan_data(scans.scan_bytes + p, static_cast<size_t>(piece_end - p));
                if (marker) {
                    w.restart_marker();
                    ++j;
                }
                p = piece_end;
            }
        }
        w.end_scan(with_data);
    }
    w.finish();
}

}  // namespace jpeg_detail

bool write_jpeg(CodecInstance* inst) {
    EncodedScans pieces;
    pieces.scan_bytes = inst->scan_bytes;
    // Without scan bytes the size is 0, which clamps each scan's stop to 0, so the null pointer is
    // never read.
    pieces.scan_size = inst->scan_bytes ? inst->scan_size : 0;
    pieces.scan_starts = inst->scan_starts;
    pieces.scan_count = inst->scan_count;
    pieces.restart_positions = inst->restart_positions;
    pieces.restart_position_count = inst->restart_position_count;
    StreamSink sink(inst->output_stream);
    if (!inst->integrity_expected) {
        write_jpeg_pieces(inst, pieces, &sink);
    } else if (inst->tagged_header) {
        // Metadata discarded on the way back: the JPEG with the file's whole
        // header, which the tag describes, is rebuilt into the hash alone;
        // the output is the same JPEG without the dropped segments (the
        // writer puts every segment back verbatim between the same scans).
        HashingSink hashing(nullptr);
        if (!hashing.hasher.ok()) {
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            return false;
        }
        // The writer takes its header from the instance, so the whole header stands in for one
        // pass. The stripped one must be back before the second pass and before either return.
        uint8_t* stripped = inst->header_bytes;
        const int32_t stripped_size = inst->header_size;
        inst->header_bytes = inst->tagged_header;
        inst->header_size = inst->tagged_header_size;
        write_jpeg_pieces(inst, pieces, &hashing);
        inst->header_bytes = stripped;
        inst->header_size = stripped_size;
        // An integrity_size of 0 means no size is known, and the hash alone decides.
        if (hashing.hasher.digest() != inst->integrity_hash ||
            (inst->integrity_size && hashing.count != inst->integrity_size)) {
            set_error(inst, LEVEL_ERROR, MessageCode::IntegrityFailed);
            return false;
        }
        // Reached only once the hash matched, so on a mismatch nothing has been written to the
        // output.
        write_jpeg_pieces(inst, pieces, &sink);
    } else {
        // One pass both writes and hashes, so here a mismatch is found only after the bytes have
        // gone to the output stream.
        HashingSink hashing(&sink);
        if (!hashing.hasher.ok()) {
            set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
            return false;
        }
        write_jpeg_pieces(inst, pieces, &hashing);
        if (hashing.hasher.digest() != inst->integrity_hash ||
            (inst->integrity_size && static_cast<uint64_t>(inst->output_stream->get_size()) != inst->integrity_size)) {
            set_error(inst, LEVEL_ERROR, MessageCode::IntegrityFailed);
            return false;
        }
    }
    if (inst->output_stream->has_error()) {
        set_error(inst, LEVEL_ERROR, inst->output_stream->error_code(MessageCode::WriteError));
        return false;
    }
    inst->jpeg_size = inst->output_stream->get_size();
    return true;
}

// False means only that memory ran out. A file that would not be rebuilt exactly still returns
// true, with a warning set on the instance.
bool check_reconstruction(CodecInstance* inst) {
    if (inst->reconstruction_verdict == DecodeCheck::SAME) return true;
    if (inst->reconstruction_verdict == DecodeCheck::DIFFERENT) {
        set_error(inst, LEVEL_WARNING, MessageCode::Inefficient);
        return true;
    }
    size_t input_size;
    const uint8_t* input = jpeg_input(inst, &input_size);
    // The check leaves the instance's message as it found it unless it raises one.
    const int32_t level = inst->error_level;
    const MessageCode code = inst->message_code;
    char message[sizeof inst->message];
    std::memcpy(message, inst->message, sizeof message);
    // Holds the scan parameters as they stand before the trial encoding, so that they can be put
    // back afterwards.
    auto* saved = static_cast<ScanSetting*>(std::malloc(sizeof(ScanSetting)));
    if (!saved) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    saved->save(inst);

    EncodedScans scans;
    bool encoded = encode_all_scans(inst, &scans);
    // Must be read before the saved message code is restored below, which overwrites the reason
    // for the failure.
    const bool out_of_memory = !encoded && messages::is_memory(inst->message_code);
    saved->restore(inst);
    std::free(saved);
    inst->error_level = level;
    inst->message_code = code;
    std::memcpy(inst->message, message, sizeof message);

    // Stays false if encoding failed for a reason other than memory or there is no input to
    // compare with, so both end in the same warning as differing bytes.
    bool same = false;
    if (encoded && input) {
        CompareSink compare(input, input_size);
        write_jpeg_pieces(inst, scans, &compare);
        same = compare.same();
    }
    // Runs whether or not encoding succeeded, ahead of both returns.
    scans.release();
    if (out_of_memory) {
        set_error(inst, LEVEL_ERROR, MessageCode::OutOfMemory);
        return false;
    }
    if (!same) set_error(inst, LEVEL_WARNING, MessageCode::Inefficient);
    return true;
}
