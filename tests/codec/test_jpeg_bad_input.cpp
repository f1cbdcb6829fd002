// Damaged input must be refused cleanly (the sanitizer build runs these),
// and whatever the layer accepts without a warning must come back byte for
// byte: that is the promise compression rests on.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "test_jpeg_util.h"
#include "message_text.h"

namespace {

using namespace jpeg_test;

// Small valid files of the kinds the layer handles: baseline 4:2:0 with a
// restart interval, and progressive with DC, AC first and refinement scans
// (made by the layer's own encoder from planes, then checked to read back).
Bytes baseline_sample() {
    Bytes file = baseline_header(24, 16, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}});
    segment(file, 0xDD, {0, 1});
    segment(file, 0xFE, {'c', 'o', 'm'});
    segment(file, 0xDA, sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    for (int m = 0; m < 2; ++m) {
        for (int i = 0; i < 6; ++i) put_block(b, i - 2, {{0, i + 1}, {3, -2}, {15, 1}});
        b.pad(1);
        scan_data(file, b.bytes);
        b.bytes.clear();
        if (m == 0) marker(file, 0xD0);
    }
    marker(file, 0xD9);
    file.push_back('t');
    return file;
}

Bytes progressive_sample() {
    Table prog = progressive_ac_table();
    Bytes file = progressive_header(32, 8, {{1, 1, 1, 0}}, prog);
    // DC first, Al = 1
    segment(file, 0xDA, sos({{1, 0, 0}}, 0, 0, 0, 1));
    BitBuilder b;
    for (int i = 0; i < 4; ++i) {
        put_symbol(b, std_dc_table(), 2);
        b.put(i == 1 ? 0 : 3, 2);  // +3 or -2... differences
    }
    b.pad(1);
    scan_data(file, b.bytes);
    b.bytes.clear();
    // AC first 1..5, Al = 1: block 0 has +1 at 1 and -1 at 3, then one run of 4
    segment(file, 0xDA, sos({{1, 0, 0}}, 1, 5, 0, 1));
    put_coef(b, prog, 0, 1);
    put_coef(b, prog, 1, -1);
    put_eob_run(b, prog, 4);  // the rest of block 0 and blocks 1 to 3
    b.pad(1);
    scan_data(file, b.bytes);
    b.bytes.clear();
    // AC refinement 1..5, Al = 0: block 0 gets correction bits and a new +1 at 2
    segment(file, 0xDA, sos({{1, 0, 0}}, 1, 5, 1, 0));
    put_symbol(b, prog, 0x01);
    b.put(1, 1);   // new coefficient +1 ...
    b.put(1, 1);   // ... after the correction bit of position 1
    put_eob_run(b, prog, 4);
    b.put(0, 1);   // correction bit of position 3 inside the run
    b.pad(1);
    scan_data(file, b.bytes);
    b.bytes.clear();
    // DC refinement
    segment(file, 0xDA, sos({{1, 0, 0}}, 0, 0, 1, 0));
    b.put(0x5, 4);
    b.pad(1);
    scan_data(file, b.bytes);
    marker(file, 0xD9);
    return file;
}

TEST(JpegBadInput, SamplesAreValid) {
    for (const Bytes& f : {baseline_sample(), progressive_sample()}) {
        LayerResult r = run_layer(f);
        EXPECT_EQ(r.level, 0) << r.message;
        EXPECT_EQ(r.output, f);
    }
}

TEST(JpegBadInput, EveryPrefixIsRefused) {
    for (const Bytes& f : {baseline_sample(), progressive_sample()}) {
        for (size_t n = 2; n < f.size() - 2; ++n) {
            Bytes cut(f.begin(), f.begin() + static_cast<long>(n));
            LayerResult r = run_layer(cut);
            if (n >= f.size() - 3 && f.back() == 't') continue;  // EOI complete, trailing cut
            EXPECT_EQ(r.level, 2) << n;
            EXPECT_EQ(r.message, messages::kUnexpectedEnd) << n;
            EXPECT_TRUE(r.output.empty());
        }
    }
}

// Accepted without a warning implies rebuilt exactly, for any input.
void expect_promise(const Bytes& input, const char* what, size_t i) {
    LayerResult r = run_layer(input);
    if (r.level == 0) {
        EXPECT_EQ(r.output, input) << what << " " << i;
    } else {
        EXPECT_FALSE(r.message.empty()) << what << " " << i;
        EXPECT_TRUE(r.output.empty()) << what << " " << i;
    }
}

TEST(JpegBadInput, DamagedBytesAreRefusedOrRebuiltExactly) {
    for (const Bytes& f : {baseline_sample(), progressive_sample()}) {
        for (size_t i = 2; i < f.size(); ++i) {
            for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), static_cast<uint8_t>(f[i] ^ 0x5A),
                              static_cast<uint8_t>(f[i] + 1)}) {
                Bytes m = f;
                m[i] = v;
                expect_promise(m, "byte", i);
            }
        }
    }
}

TEST(JpegBadInput, RandomDamage) {
    std::mt19937 rng(20261220);
    const Bytes seeds[2] = {baseline_sample(), progressive_sample()};
    for (int n = 0; n < 3000; ++n) {
        Bytes m = seeds[n % 2];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = 2 + rng() % (m.size() - 2);
            switch (rng() % 4) {
                case 0: m[at] = static_cast<uint8_t>(rng()); break;
                case 1: m.erase(m.begin() + static_cast<long>(at)); break;
                case 2: m.insert(m.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
                default: {
                    size_t from = 2 + rng() % (m.size() - 2);
                    size_t len = std::min<size_t>(rng() % 16, m.size() - from);
                    Bytes piece(m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(from + len));
                    m.insert(m.begin() + static_cast<long>(at), piece.begin(), piece.end());
                }
            }
            if (m.size() < 4) break;
        }
        expect_promise(m, "mutation", static_cast<size_t>(n));
    }
}

TEST(JpegBadInput, AbsurdFramesAndEndlessScans) {
    {
        // 65535 x 65535: refused before the planes are allocated.
        Bytes file = baseline_header(65535, 65535, {{1, 1, 1, 0}});
        segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
        file.insert(file.end(), {0x12, 0x34, 0xFF, 0xD9});
        LayerResult r = run_layer(file);
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.message, messages::kOutOfMemory);
    }
    {
        // Hundreds of scans over a frame of 1024 blocks, each decoding the
        // whole frame from zero bits: refused once the scans visit more than
        // 64 times the frame's blocks.
        Bytes file = baseline_header(256, 256, {{1, 1, 1, 0}});
        for (int s = 0; s < 200; ++s) segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
        file.insert(file.end(), {0x00, 0xFF, 0xD9});
        LayerResult r = run_layer(file, true, 2);
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.message, tarvik_test::message_text(messages::kDecodeError, 128, 0));
    }
    {
        // A progressive AC scan of several components is not a JPEG scan.
        Table prog = progressive_ac_table();
        Bytes file = progressive_header(16, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}}, prog);
        segment(file, 0xDA, sos({{1, 0, 0}, {2, 0, 0}}, 1, 5, 0, 0));
        file.insert(file.end(), {0x00, 0xFF, 0xD9});
        LayerResult r = run_layer(file);
        EXPECT_EQ(r.level, 2);
        EXPECT_EQ(r.message, tarvik_test::message_text(messages::kDecodeError, 0, 0));
    }
}

// One memory conversion with the given limits; the message on failure.
bool convert_limited(const Bytes& in, uint64_t plane_bytes, int64_t sequence_bytes, Bytes* out,
                     std::string* message) {
    uint8_t* buf = nullptr;
    int32_t size = 0;
    char msg[256];
    bool ok = convert_memory(in.data(), in.size(), {.plane_limit = plane_bytes, .sequence_limit = sequence_bytes},
                             &buf, &size, msg, sizeof msg);
    if (ok) out->assign(buf, buf + size);
    std::free(buf);
    *message = msg;
    return ok;
}

TEST(JpegBadInput, PlaneAndSequenceLimitsRefuseWhatExceedsThem) {
    // 256 x 256 gray: 1024 blocks, 136 KiB of planes; a header of about 250 bytes.
    Bytes jpeg = gray_baseline(256, 256, 1024);
    Bytes tvk;
    std::string message;
    ASSERT_TRUE(convert_limited(jpeg, 0, 0, &tvk, &message)) << message;
    struct Case {
        const char* name;
        const Bytes* input;
        uint64_t plane_bytes;
        int64_t sequence_bytes;
        const char* refusal;  // nullptr: converts
    };
    const Case cases[] = {
        {"planes fit", &jpeg, 1024 * 133, 0, nullptr},
        {"planes exceed", &jpeg, 1024 * 133 - 1, 0, messages::kOutOfMemory},
        {"restore, planes exceed", &tvk, 64 * 1024, 0, messages::kOutOfMemory},
        {"restore, header fits", &tvk, 0, 4096, nullptr},
        {"restore, header too long", &tvk, 0, 16, messages::kDamaged},
        // The JPEG side reads its header whole: the sequence limit is the TVK decoder's.
        {"compress, sequence limit", &jpeg, 0, 16, nullptr},
    };
    for (const Case& c : cases) {
        Bytes out;
        bool ok = convert_limited(*c.input, c.plane_bytes, c.sequence_bytes, &out, &message);
        EXPECT_EQ(ok, c.refusal == nullptr) << c.name << ": " << message;
        if (c.refusal) {
            EXPECT_EQ(message, c.refusal) << c.name;
        }
        if (ok && c.input == &tvk) {
            EXPECT_EQ(out, jpeg) << c.name;
        }
    }
}

TEST(JpegBadInput, ScanWithoutComponentsIsRefused) {
    // A scan header that names no component, then a valid scan; with and
    // without a restart interval, with warnings stopping or ignored.
    for (bool restarts : {false, true}) {
        for (int32_t threshold : {1, 2}) {
            Bytes file = baseline_header(16, 16, {{1, 1, 1, 0}});
            if (restarts) segment(file, 0xDD, {0, 2});
            segment(file, 0xDA, sos({}, 0, 63, 0, 0));
            segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
            BitBuilder b;
            for (int i = 0; i < 4; ++i) put_block(b, 0);
            b.pad(1);
            scan_data(file, b.bytes);
            marker(file, 0xD9);
            LayerResult r = run_layer(file, true, threshold);
            EXPECT_EQ(r.level, 2) << restarts << threshold;
            EXPECT_EQ(r.message, messages::kScanWithoutComponents) << restarts << threshold;
            EXPECT_TRUE(r.output.empty()) << restarts << threshold;
        }
    }
}

}  // namespace
