// The reconstruction check: codings that the decoder accepts but the
// canonical encoder writes differently must be caught before compression,
// or the restored file would silently differ from the original.
#include <gtest/gtest.h>

#include <vector>

#include <cstring>

#include "test_jpeg_util.h"
#include "message_text.h"

namespace {

using namespace jpeg_test;

using messages::kInefficient;

// A one-component progressive image of `blocks` blocks in a row with a
// single AC scan (Ss..Se, Ah) whose data the callback writes.
template <class F>
Bytes ac_scan(int blocks, const Table& ac, int ss, int se, int ah, int interval, F&& write) {
    Bytes file = progressive_header(8 * blocks, 8, {{1, 1, 1, 0}}, ac);
    if (interval) segment(file, 0xDD, {0, static_cast<uint8_t>(interval)});
    segment(file, 0xDA, sos({{1, 0, 0}}, ss, se, ah, 0));
    write(file);
    marker(file, 0xD9);
    return file;
}

void data(Bytes& file, BitBuilder& b, int fill = 1) {
    b.pad(fill);
    scan_data(file, b.bytes);
    b.bytes.clear();
}

// The same image with a first AC scan (Al 1) of `blocks` empty blocks, and
// after it the refinement scan (Ah 1, Al 0) whose data the callback writes.
template <class F>
Bytes refined_scan(int blocks, const Table& ac, int ss, int se, F&& write) {
    Bytes file = progressive_header(8 * blocks, 8, {{1, 1, 1, 0}}, ac);
    segment(file, 0xDA, sos({{1, 0, 0}}, ss, se, 0, 1));
    BitBuilder b;
    put_eob_run(b, ac, blocks);
    data(file, b);
    segment(file, 0xDA, sos({{1, 0, 0}}, ss, se, 1, 0));
    write(file);
    marker(file, 0xD9);
    return file;
}

// DRI 1 and two blocks, the first of two bytes; the one restart marker
// after the first byte (instead of after the second), left out (the decoder
// aligns and goes on, the writer puts it in), or after the last interval
// (a surplus marker at the end of the scan).
enum class MarkerAt { INSIDE_FIRST, NONE, AFTER_LAST };
Bytes two_intervals(MarkerAt at) {
    Bytes file = baseline_header(16, 8, {{1, 1, 1, 0}});
    segment(file, 0xDD, {0, 1});
    segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    put_block(b, 5, {{0, 1}});
    b.pad(1);
    if (at == MarkerAt::INSIDE_FIRST) {
        file.push_back(b.bytes[0]);
        marker(file, 0xD0);
        b.bytes.erase(b.bytes.begin());
    }
    put_block(b, 0);
    data(file, b);
    if (at == MarkerAt::AFTER_LAST) marker(file, 0xD0);
    marker(file, 0xD9);
    return file;
}

struct Example {
    const char* name;
    Bytes input;
    // Decoding, coding each block again, finds the difference itself; the
    // others it leaves to the whole-file comparison (a refinement of
    // nothing, fill bits where the decoder met none).
    bool found_while_decoding = true;
};

std::vector<Example> examples() {
    std::vector<Example> out;
    Table prog = progressive_ac_table();
    {
        // Runs of 2 and 1 where the table's longest run is 3 (symbols 0x00
        // and 0x10 only): the encoder writes one run of 3.
        Table short_runs{{0, 3}, {0x00, 0x10, 0x01}};
        short_runs.assign();
        out.push_back({"run of max_eob_run - 1, then a new run",
                       ac_scan(3, short_runs, 1, 63, 0, 0, [&](Bytes& f) {
                           BitBuilder b;
                           put_eob_run(b, short_runs, 2);
                           put_eob_run(b, short_runs, 1);
                           data(f, b);
                       })});
    }
    {
        Table short_runs{{0, 3}, {0x00, 0x10, 0x01}};
        short_runs.assign();
        out.push_back({"refinement after a first scan: run of max_eob_run - 1, then a new run",
                       refined_scan(3, short_runs, 1, 63, [&](Bytes& f) {
                           BitBuilder b;
                           put_eob_run(b, short_runs, 2);
                           put_eob_run(b, short_runs, 1);
                           data(f, b);
                       }),
                       false});
    }
    out.push_back({"refinement after a first scan: ZRL right before the end of the band",
                   refined_scan(2, prog, 1, 16, [&](Bytes& f) {
                       BitBuilder b;
                       put_symbol(b, prog, 0xF0);  // positions 1 to 16, all zero
                       put_eob_run(b, prog, 1);
                       data(f, b);
                   }),
                   false});
    out.push_back({"first scan: run one block past the restart interval",
                   ac_scan(8, prog, 1, 63, 0, 4, [&](Bytes& f) {
                       BitBuilder b;
                       put_eob_run(b, prog, 5);
                       data(f, b);
                       marker(f, 0xD0);
                       put_eob_run(b, prog, 4);
                       data(f, b);
                   })});
    out.push_back({"first scan: run one block past the scan",
                   ac_scan(8, prog, 1, 63, 0, 0, [&](Bytes& f) {
                       BitBuilder b;
                       put_eob_run(b, prog, 9);
                       data(f, b);
                   })});
    out.push_back({"refinement: run past the restart interval",
                   ac_scan(8, prog, 1, 63, 1, 4, [&](Bytes& f) {
                       BitBuilder b;
                       put_eob_run(b, prog, 5);
                       data(f, b);
                       marker(f, 0xD0);
                       put_eob_run(b, prog, 4);
                       data(f, b);
                   }),
                   false});
    out.push_back({"refinement: run past the scan",
                   ac_scan(8, prog, 1, 63, 1, 0, [&](Bytes& f) {
                       BitBuilder b;
                       put_eob_run(b, prog, 9);
                       data(f, b);
                   }),
                   false});
    out.push_back({"ZRL right before the end of the band",
                   ac_scan(2, prog, 1, 16, 0, 0, [&](Bytes& f) {
                       BitBuilder b;
                       put_symbol(b, prog, 0xF0);  // positions 1 to 16, all zero
                       put_eob_run(b, prog, 1);
                       data(f, b);
                   }),
                   false});
    {
        // A zero coded inside a block: run 1 / size 0 puts a zero at position
        // 2; the encoder codes the same block as run 2 / size 1.
        Bytes file = baseline_header(8, 8, {{1, 1, 1, 0}});
        Bytes tables = dht(1, 1, prog);
        segment(file, 0xC4, tables);
        segment(file, 0xDA, sos({{1, 0, 1}}, 0, 63, 0, 0));
        BitBuilder b;
        put_symbol(b, std_dc_table(), 0);
        put_symbol(b, prog, 0x10);
        put_coef(b, prog, 0, 1);
        put_symbol(b, prog, 0x00);
        data(file, b);
        marker(file, 0xD9);
        out.push_back({"explicit zero inside a block", file});
    }
    out.push_back({"restart marker away from the interval boundary", two_intervals(MarkerAt::INSIDE_FIRST)});
    out.push_back({"restart marker left out", two_intervals(MarkerAt::NONE)});
    out.push_back({"restart marker after the last interval only", two_intervals(MarkerAt::AFTER_LAST)});
    {
        // One block of 6 bits padded with 1 then 0.
        Bytes file = baseline_header(8, 8, {{1, 1, 1, 0}});
        segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
        BitBuilder b;
        put_block(b, 0);
        b.pad_with({1, 0});
        scan_data(file, b.bytes);
        marker(file, 0xD9);
        out.push_back({"mixed fill bits in one padding", file});
    }
    return out;
}

// What decoding decided while it coded each block again.
uint8_t verdict_of_decoding(const Bytes& input) {
    Decoded d(input, 2);
    return d.decode_ok ? d.inst->reconstruction_verdict : 0xFF;
}

TEST(JpegReconstruction, CodingsTheEncoderWritesDifferentlyAreCaught) {
    for (const Example& e : examples()) {
        // Decoding itself finds the difference (the check then only reports
        // it)...
        EXPECT_EQ(verdict_of_decoding(e.input), e.found_while_decoding ? 2 : 0) << e.name;
        // The decoder alone lets each of them through without a word...
        LayerResult unchecked = run_layer(e.input, false);
        EXPECT_EQ(unchecked.level, 0) << e.name << ": " << unchecked.message;
        // ...and the file it would restore differs from the input.
        EXPECT_FALSE(unchecked.output.empty()) << e.name;
        EXPECT_NE(unchecked.output, e.input) << e.name;
        // The check catches it.
        LayerResult checked = run_layer(e.input, true);
        EXPECT_EQ(checked.level, 1) << e.name;
        EXPECT_EQ(checked.message, kInefficient) << e.name;
        EXPECT_TRUE(checked.output.empty()) << e.name;
        // Ignoring warnings lets it through, as for every other warning.
        LayerResult ignored = run_layer(e.input, true, 2);
        EXPECT_EQ(ignored.level, 1) << e.name;
        EXPECT_FALSE(ignored.output.empty()) << e.name;
    }
}

TEST(JpegReconstruction, ValueTheEncoderCannotCodeIsCaught) {
    // A sequential block with an AC value of 12 bits (2048), which the
    // decoder reads but the encoder cannot code: decoding must not take the
    // block for the bits it came from, and the whole-file comparison fails.
    Table wide{{0, 2}, {0x00, 0x0C}};
    wide.assign();
    Bytes file = baseline_header(8, 8, {{1, 1, 1, 0}});
    segment(file, 0xC4, dht(1, 1, wide));
    segment(file, 0xDA, sos({{1, 0, 1}}, 0, 63, 0, 0));
    BitBuilder b;
    put_symbol(b, std_dc_table(), 0);
    put_coef(b, wide, 0, 2048);
    put_symbol(b, wide, 0x00);
    data(file, b);
    marker(file, 0xD9);
    EXPECT_EQ(verdict_of_decoding(file), 0);
    LayerResult checked = run_layer(file, true);
    EXPECT_EQ(checked.level, 1);
    EXPECT_EQ(checked.message, kInefficient);
    EXPECT_TRUE(checked.output.empty());
}

// Compares the state the later stages use, before and after the check.
TEST(JpegReconstruction, CheckLeavesTheInstanceAsDecodingLeftIt) {
    Table prog = progressive_ac_table();
    Bytes file = progressive_header(64, 16, {{1, 1, 1, 0}}, prog);
    segment(file, 0xDD, {0, 3});
    segment(file, 0xDA, sos({{1, 0, 0}}, 0, 0, 0, 1));
    BitBuilder b;
    for (int i = 0; i < 16; ++i) {
        put_symbol(b, std_dc_table(), i % 3 ? 1 : 0);
        if (i % 3) b.put(1, 1);
        if (i % 3 == 2 && i < 15) {
            b.pad(1);
            scan_data(file, b.bytes);
            b.bytes.clear();
            marker(file, static_cast<uint8_t>(0xD0 + (i / 3) % 8));
        }
    }
    b.pad(1);
    scan_data(file, b.bytes);
    marker(file, 0xD9);

    Decoded d(file, 1);
    ASSERT_TRUE(d.decode_ok) << d.inst->message;
    ASSERT_EQ(d.inst->error_level, 0);
    CodecInstance* inst = d.inst;
    Bytes scan(inst->scan_bytes, inst->scan_bytes + inst->scan_size);
    const uint8_t* scan_ptr = inst->scan_bytes;
    int32_t scan_count = inst->scan_count, restart_interval = inst->restart_interval;
    int32_t ss = inst->spectral_start, al = inst->approx_low;
    uint8_t pad = inst->pad_bit;
    // The reader's offsets of the scans' data.
    const int32_t* starts_ptr = inst->scan_starts;
    ASSERT_NE(starts_ptr, nullptr);
    const std::vector<int32_t> starts(starts_ptr, starts_ptr + scan_count + 1);
    ASSERT_TRUE(check_reconstruction(inst));
    EXPECT_EQ(inst->error_level, 0) << inst->message;
    EXPECT_EQ(inst->scan_bytes, scan_ptr);
    EXPECT_EQ(Bytes(inst->scan_bytes, inst->scan_bytes + inst->scan_size), scan);
    EXPECT_EQ(inst->scan_count, scan_count);
    EXPECT_EQ(inst->restart_interval, restart_interval);
    EXPECT_EQ(inst->spectral_start, ss);
    EXPECT_EQ(inst->approx_low, al);
    EXPECT_EQ(inst->pad_bit, pad);
    EXPECT_EQ(inst->scan_starts, starts_ptr);
    EXPECT_EQ(std::vector<int32_t>(inst->scan_starts, inst->scan_starts + scan_count + 1), starts);
    EXPECT_EQ(inst->restart_positions, nullptr);
    EXPECT_EQ(d.rebuild(), file);
}

TEST(JpegReconstruction, EarlierWarningIsKeptWhenTheCheckPasses) {
    // An unknown marker warns; with warnings ignored the check still runs
    // and, finding the file reproducible, leaves the warning as it was.
    Bytes file = baseline_header(8, 8, {{1, 1, 1, 0}});
    segment(file, 0xF1, {7});
    segment(file, 0xDA, sos({{1, 0, 0}}, 0, 63, 0, 0));
    BitBuilder b;
    put_block(b, 0);
    b.pad(1);
    scan_data(file, b.bytes);
    marker(file, 0xD9);
    LayerResult r = run_layer(file, true, 2);
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.message, tarvik_test::message_text(messages::kUnknownMarker, 0xF1));
    EXPECT_EQ(r.output, file);
}

}  // namespace
