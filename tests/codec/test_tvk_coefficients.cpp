// Coefficient preparation, predictors, the compressed header and the
// coefficient coder on synthetic images built directly in an instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/frame/codec.h"
#include "codec/frame/codec_instance.h"
#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/coefficient_coding.h"
#include "codec/tvk/header_tables.h"
#include "codec/tvk/models.h"
#include "codec/tvk/predictors.h"
#include "codec/tvk/tvk_stages.h"
#include "message_text.h"

namespace {

// Builds small images directly in codec instances and checks each stage of the TVK coefficient
// path against worked values, simpler reference forms or its own inverse. Synthetic owns an
// instance and its planes. encode_all prepares it and codes its components into bytes, and
// decode_all reads them into a second instance set up with the same geometry and quantisation
// tables. Derived tables depend on the quantisation values, so basis_tables runs after those are
// set and before DC prediction. The later tests call predictors, statistics and header transforms
// alone, the header ones on hand-built JPEG segments.
struct Geometry {
    // Counted in blocks, not pixels. Planes are stored row by row, so block b lies at row b / cols
    // and column b % cols.
    int rows, cols;
};

// An instance holding only what the TVK layer reads: components with their
// quantisation tables, block geometry, zeroed planes and statistics.
struct Synthetic {
    // Owned: created in the constructor and given to destroy_instance in the destructor, together
    // with the buffers hung on it.
    CodecInstance* inst;
    explicit Synthetic(const std::vector<Geometry>& dims, uint16_t q_base = 2) {
        inst = create_instance();
        inst->component_count = static_cast<int32_t>(dims.size());
        for (size_t c = 0; c < dims.size(); ++c) {
            ComponentRecord& r = inst->components[c];
            // With q_base 2, component 0 gets 2 at z 0 to 3 and 17 at z 60 to 63; each further
            // component is one higher throughout.
            for (int z = 0; z < 64; ++z) inst->quant_tables[c][z] = static_cast<uint16_t>(q_base + z / 4 + c);
            // Points at the instance's own table, so a test that later writes into
            // inst->quant_tables changes what the component record sees as well.
            r.quant_table = inst->quant_tables[c];
            r.block_rows = dims[c].rows;
            r.block_cols = dims[c].cols;
            r.block_count = dims[c].rows * dims[c].cols;
            size_t n = static_cast<size_t>(r.block_count);
            // One plane per zigzag position, each holding that coefficient for all blocks. Zeroed
            // memory matters: fill skips the coefficients it leaves at zero, and the tests set
            // just the few values they need.
            for (int z = 0; z < 64; ++z) inst->coefficient_planes[c][z] = static_cast<int16_t*>(std::calloc(n, 2));
            inst->inner_nonzero_counts[c] = static_cast<uint8_t*>(std::calloc(n, 1));
            inst->top_row_nonzero_counts[c] = static_cast<uint8_t*>(std::calloc(n, 1));
            inst->left_column_nonzero_counts[c] = static_cast<uint8_t*>(std::calloc(n, 1));
            inst->inner_last_columns[c] = static_cast<uint8_t*>(std::calloc(n, 1));
            inst->inner_last_rows[c] = static_cast<uint8_t*>(std::calloc(n, 1));
        }
    }
    ~Synthetic() { destroy_instance(inst); }
    // A copy would hold the same instance pointer, and both destructors would destroy it.
    Synthetic(const Synthetic&) = delete;
    Synthetic& operator=(const Synthetic&) = delete;

    // The order is component, zigzag position, block. A row-major position has to go through
    // kNaturalToZigzag first.
    int16_t& at(int c, int z, int b) { return inst->coefficient_planes[c][z][b]; }

    // Photograph-like statistics: smooth DC, sparse AC decaying with frequency.
    void fill(uint32_t seed, double density = 1.0) {
        // The seed fixes the generator, but the standard leaves the algorithms of the
        // distributions open, so exact values may differ between standard libraries. Tests should
        // compare with a copy of the planes, not with literal numbers.
        std::mt19937 rng(seed);
        for (int c = 0; c < inst->component_count; ++c) {
            const ComponentRecord& r = inst->components[c];
            int dc = 0;
            for (int b = 0; b < r.block_count; ++b) {
                int32_t lim = coefficient_limit(inst, c, 0);
                // A walk in steps of -4 to 4 that carries on from block to block, held within the
                // limit so that range_check accepts it.
                dc += static_cast<int>(rng() % 9) - 4;
                dc = std::max(-lim, std::min(lim, dc));
                at(c, 0, b) = static_cast<int16_t>(dc);
                for (int z = 1; z < 64; ++z) {
                    // At density 1 the chance of a nonzero value falls from 0.64 at z 1 to 0.03 at
                    // z 63. Density 3 gives a chance above 1 up to z 4, so those are set in every
                    // block; density 0 leaves all AC at zero while the DC still varies.
                    double p = density * 0.9 / (1.0 + z * 0.4);
                    if (std::uniform_real_distribution<double>(0, 1)(rng) >= p) continue;
                    int32_t lim_z = coefficient_limit(inst, c, z);
                    // The distribution starts at 0, so adding 1 keeps a chosen coefficient from
                    // coming out as zero before the limit is applied.
                    int mag = 1 + std::geometric_distribution<int>(0.45)(rng);
                    if (rng() % 200 == 0) mag = lim_z;  // the largest allowed value
                    mag = std::min(mag, lim_z);
                    at(c, z, b) = static_cast<int16_t>(rng() & 1 ? -mag : mag);
                }
            }
        }
    }
    // Returns a copy because dc_forward overwrites the DC plane in place; a pointer kept from
    // before encoding would show residuals afterwards.
    std::vector<int16_t> plane_copy(int c, int z) {
        const ComponentRecord& r = inst->components[c];
        return std::vector<int16_t>(inst->coefficient_planes[c][z], inst->coefficient_planes[c][z] + r.block_count);
    }
};

struct Encoded {
    std::vector<uint8_t> bytes;
};

// Changes the instance it encodes: on return the DC plane holds residuals, so callers save the
// planes first. The EXPECTs do not stop the function, so a failed preparation step is reported and
// the coding still goes on.
std::vector<uint8_t> encode_all(Synthetic& s) {
    // The range check has to see the real DC values, before dc_forward turns them into residuals.
    // basis_tables comes before dc_forward because the prediction works from its tables.
    EXPECT_TRUE(range_check(s.inst)) << s.inst->message;
    EXPECT_TRUE(basis_tables(s.inst));
    EXPECT_TRUE(dc_forward(s.inst));
    EXPECT_TRUE(block_statistics(s.inst));
    DataStream out(nullptr, DataStream::MEMORY, 0, DataStream::WRITE);
    {
        ArithmeticCoder coder(&out, ArithmeticCoder::ENCODING);
        // All components share one coder and so one stream; decode_all must take them in the same
        // order.
        for (int c = 0; c < s.inst->component_count; ++c) EXPECT_TRUE(encode_component(coder, s.inst, c));
        // finish comes before the bytes are read, so that what the coder still holds reaches the
        // stream.
        coder.finish();
    }
    uint8_t* p = out.writer->peek_data();
    // Copied out while the stream that holds the buffer is still alive.
    return std::vector<uint8_t>(p, p + out.writer->get_size());
}

// Decodes into a fresh instance of the same geometry; returns false with the message on failure.
bool decode_all(Synthetic& d, const std::vector<uint8_t>& bytes, std::string* message = nullptr,
                uint32_t* past_end = nullptr) {
    // Cutting a stream to length 0 gives an empty vector, whose data() may be null or not; passing
    // null makes that case the same everywhere.
    DataStream in(bytes.empty() ? nullptr : bytes.data(), DataStream::MEMORY, static_cast<int32_t>(bytes.size()),
                  DataStream::READ);
    ArithmeticCoder coder(&in, ArithmeticCoder::DECODING);
    for (int c = 0; c < d.inst->component_count; ++c) {
        // Stops at the first component that fails. The message comes from the instance, the DC
        // inverse is not run, and past_end stays as the caller set it.
        if (!decode_component(coder, d.inst, c)) {
            if (message) *message = d.inst->message;
            return false;
        }
    }
    if (past_end) *past_end = coder.bytes_past_end();
    // The coder yields DC residuals. The prediction that undoes them also uses AC coefficients, so
    // this runs after the components are decoded and needs the encoder's quantisation tables in d.
    basis_tables(d.inst);
    dc_inverse(d.inst);
    return true;
}

// ------------------------------------------------------------ round trips

struct RoundTripCase {
    // One entry per component, so its size is also the component count.
    std::vector<Geometry> dims;
    // Written to segment_counts and noise_thresholds of both instances; the test hands them to the
    // decoder itself instead of expecting them in the coded bytes.
    int segments;
    int noise;
    uint16_t q_base;
    double density;
};

// Each case runs a whole encode and decode between two separate instances, so nothing but the
// bytes and the settings made on both sides can carry the picture over.
class CoefficientRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CoefficientRoundTrip, DecodesTheSamePlanes) {
    const RoundTripCase& p = GetParam();
    Synthetic s(p.dims, p.q_base);
    for (int c = 0; c < 4; ++c) {
        s.inst->segment_counts[c] = static_cast<uint8_t>(p.segments);
        s.inst->noise_thresholds[c] = static_cast<uint8_t>(p.noise);
    }
    // The seed comes from the case: 10 segments, noise 7 and three components give 10010. A case
    // therefore draws from the same generator sequence on each run.
    s.fill(static_cast<uint32_t>(p.segments * 1000 + p.noise + p.dims.size()), p.density);
    // Taken before encode_all, which replaces the DC plane. Planes are pushed component by
    // component, so component 1 at z 0 is original[64].
    std::vector<std::vector<int16_t>> original;
    for (int c = 0; c < s.inst->component_count; ++c)
        for (int z = 0; z < 64; ++z) original.push_back(s.plane_copy(c, z));
    std::vector<uint8_t> bytes = encode_all(s);

    Synthetic d(p.dims, p.q_base);
    for (int c = 0; c < 4; ++c) {
        d.inst->segment_counts[c] = static_cast<uint8_t>(p.segments);
        d.inst->noise_thresholds[c] = static_cast<uint8_t>(p.noise);
    }
    std::string msg;
    uint32_t past_end = 0;
    ASSERT_TRUE(decode_all(d, bytes, &msg, &past_end)) << msg;
    // The decoder may read ahead a little at the end of the data, but an intact stream must not
    // make it run more than 8 bytes past the end.
    EXPECT_LE(past_end, 8u);
    size_t i = 0;
    for (int c = 0; c < d.inst->component_count; ++c) {
        // The decoder was not given the coefficient order or the nonzero counts, so equal arrays
        // show that both sides coded with the same state, not merely that the values came out
        // alike.
        EXPECT_EQ(std::memcmp(d.inst->coefficient_order[c], s.inst->coefficient_order[c], 64), 0);
        const int32_t n = d.inst->components[c].block_count;
        EXPECT_EQ(std::memcmp(d.inst->inner_nonzero_counts[c], s.inst->inner_nonzero_counts[c], n), 0);
        for (int z = 0; z < 64; ++z, ++i) ASSERT_EQ(d.plane_copy(c, z), original[i]) << "cmp " << c << " z " << z;
    }
}

// The shapes cover a single block, a single row, a single column, components of half size, and
// four components. The settings run from 1 segment to 49 and noise from 0 to 30; q_base 40 makes
// the limits small, and density 0 leaves DC alone.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CoefficientRoundTrip,
    ::testing::Values(RoundTripCase{{{1, 1}}, 10, 6, 2, 1.0}, RoundTripCase{{{1, 37}}, 10, 4, 2, 1.0},
                      RoundTripCase{{{29, 1}}, 10, 5, 3, 1.0},
                      RoundTripCase{{{12, 14}, {6, 7}, {6, 7}}, 10, 7, 2, 1.0},
                      RoundTripCase{{{4, 4}, {2, 2}}, 1, 0, 1, 2.0},
                      RoundTripCase{{{9, 11}, {9, 11}, {9, 11}, {9, 11}}, 49, 11, 1, 3.0},
                      RoundTripCase{{{7, 5}}, 2, 30, 1, 0.5}, RoundTripCase{{{16, 16}}, 10, 4, 40, 1.0},
                      RoundTripCase{{{10, 10}}, 17, 6, 1, 0.0}));

TEST(CoefficientRoundTrip, LargeQuantValuesAndFullBlocks) {
    // 16-bit quantisation values (limits of 1) and blocks with every
    // coefficient set: the predictors' wrapping arithmetic and the counts of 49.
    Synthetic s({{5, 6}}, 2);
    // Every third position gets the largest 16-bit value and the others 3001 to 3062. The values
    // drawn below are -1, 0 or 1, which stay within a limit of 1.
    for (int z = 0; z < 64; ++z) s.inst->quant_tables[0][z] = static_cast<uint16_t>(z % 3 == 0 ? 65535 : 3000 + z);
    std::mt19937 rng(2);
    for (int b = 0; b < 30; ++b)
        for (int z = 0; z < 64; ++z) s.at(0, z, b) = static_cast<int16_t>(rng() % 3) - 1;
    std::vector<std::vector<int16_t>> original;
    for (int z = 0; z < 64; ++z) original.push_back(s.plane_copy(0, z));
    std::vector<uint8_t> bytes = encode_all(s);
    Synthetic d({{5, 6}}, 2);
    // The constructor gave d its usual small tables. Copying the values in place keeps the records
    // of d pointing at their own instance, and the DC inverse then predicts with the encoder's
    // numbers.
    std::memcpy(d.inst->quant_tables, s.inst->quant_tables, sizeof d.inst->quant_tables);
    std::string msg;
    ASSERT_TRUE(decode_all(d, bytes, &msg)) << msg;
    for (int z = 0; z < 64; ++z) EXPECT_EQ(d.plane_copy(0, z), original[z]) << z;
}

// Sixty damaged copies of one stream are decoded. Decoding to other values is accepted, since
// damage need not be noticed, but a failure must carry the message for damaged data, and at least
// one round must fail.
TEST(CoefficientCoding, DamagedDataFailsCleanlyOrDecodesSomething) {
    Synthetic s({{8, 9}, {4, 5}}, 2);
    s.fill(99);
    std::vector<uint8_t> bytes = encode_all(s);
    std::mt19937 rng(1);
    int damaged = 0;
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> bad = bytes;
        if (round % 2) {
            // Odd rounds cut the stream to between 0 and size - 1 bytes, so the empty stream is a
            // possible input.
            bad.resize(rng() % bad.size());
        } else {
            // Even rounds change up to three bytes. The mask is 1 to 255, never 0, so a single hit
            // alters its byte; two hits on the same byte can cancel out.
            for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        // A fresh instance per round, so values or messages left by an earlier failure cannot
        // influence this one.
        Synthetic d({{8, 9}, {4, 5}}, 2);
        std::string msg;
        if (!decode_all(d, bad, &msg)) {
            ++damaged;
            EXPECT_TRUE(msg == messages::kDamaged) << msg;
        }
    }
    EXPECT_GT(damaged, 0);
}

// 1600 blocks with nothing in them must fit in fewer than 60 bytes, and the decoder must still
// return every zero.
TEST(CoefficientCoding, ZeroImageCodesVeryLittle) {
    Synthetic s({{40, 40}}, 2);
    std::vector<uint8_t> bytes = encode_all(s);
    EXPECT_LT(bytes.size(), 60u);
    // With no counts to sort by, the order begins 0 to 7 unchanged. The expected bytes start with
    // a zero, so this needs memcmp; a string comparison would stop at once.
    EXPECT_EQ(std::memcmp(s.inst->coefficient_order[0], "\0\1\2\3\4\5\6\7", 8), 0);
    Synthetic d({{40, 40}}, 2);
    ASSERT_TRUE(decode_all(d, bytes));
    for (int z = 0; z < 64; ++z) EXPECT_EQ(d.plane_copy(0, z), std::vector<int16_t>(1600, 0));
}

// ------------------------------------------------------------ preparation and predictors

TEST(Predictors, DcResidualWrapsAround) {
    // q[0] = 8: limit 128, step 257. The left neighbour's DC of -100 predicts -100.
    Synthetic s({{1, 2}}, 8);
    // The constructor's table rises with z; a flat 8 makes the numbers below easy to follow. It
    // must be set before basis_tables.
    for (int z = 0; z < 64; ++z) s.inst->quant_tables[0][z] = 8;
    s.at(0, 0, 0) = -100;
    s.at(0, 0, 1) = 120;
    basis_tables(s.inst);
    EXPECT_EQ(predict_dc(s.inst, 0, 1), -100);
    dc_forward(s.inst);
    EXPECT_EQ(s.at(0, 0, 0), -100);  // block 0 keeps its DC
    EXPECT_EQ(s.at(0, 0, 1), -37);   // 220 - 257
    dc_inverse(s.inst);
    EXPECT_EQ(s.at(0, 0, 1), 120);   // -137 + 257
}

// The DC transforms work row by row (and in chunks of a row) on sums taken
// apart; against predict_dc, block by block from the last one back, on
// values up to the limits, in both code paths, and back again.
TEST(Predictors, DcTransformsMatchThePredictionOfEveryBlock) {
    struct Case {
        Geometry dims;
        // 2047 is the largest DC value for which the line values still enter the prediction; from
        // 2048 on they are left out.
        uint16_t q_dc, q_ac;  // q_ac 0: a different value at every position
    };
    const Case cases[] = {
        {{1, 1}, 1, 1},    {{1, 2}, 8, 3},    {{2, 1}, 1, 1},      {{1, 300}, 1, 2},  {{300, 1}, 2, 1},
        {{3, 600}, 1, 0},  {{5, 257}, 3, 0},  {{4, 7}, 2047, 2047}, {{6, 9}, 1, 1000}, {{3, 513}, 5, 4096},
    };
    for (const Case& k : cases) {
        // Both settings must give the same residuals. Where the processor has no code of its own,
        // the two rounds run the same build.
        for (const bool baseline : {false, true}) {
            SCOPED_TRACE(::testing::Message() << k.dims.rows << "x" << k.dims.cols << " q " << k.q_dc << "/" << k.q_ac
                                              << (baseline ? " baseline" : ""));
            // Two instances with the same content: want is transformed here block by block with
            // predict_dc, got by the functions under test.
            Synthetic want({k.dims}), got({k.dims});
            std::mt19937 rng(k.dims.rows * 1000u + k.dims.cols);
            for (Synthetic* s : {&want, &got}) {
                set_baseline_code(s->inst, baseline ? 1 : 0);
                s->inst->quant_tables[0][0] = k.q_dc;
                for (int z = 1; z < 64; ++z)
                    s->inst->quant_tables[0][z] = k.q_ac ? k.q_ac : static_cast<uint16_t>(1 + (z * 37) % 600);
            }
            const int32_t n = want.inst->components[0].block_count;
            for (int z = 0; z < 64; ++z) {
                // The limit follows from the quantisation value, so the tables above must be
                // complete by now. For a limit of 128 the plain draw gives 0 to 256, less 128.
                const int32_t lim = coefficient_limit(want.inst, 0, z);
                for (int32_t b = 0; b < n; ++b) {
                    // Every fourth value at a limit, the others anywhere within.
                    const int32_t v = rng() % 4 == 0 ? (rng() % 2 ? lim : -lim)
                                                     : static_cast<int32_t>(rng() % (2 * lim + 1)) - lim;
                    want.at(0, z, b) = got.at(0, z, b) = static_cast<int16_t>(v);
                }
            }
            const std::vector<int16_t> original = want.plane_copy(0, 0);
            basis_tables(want.inst);
            basis_tables(got.inst);
            const int32_t max = coefficient_limit(want.inst, 0, 0);
            // A prediction reads the left and upper neighbours, which have lower indices. Going
            // downwards leaves them at their original DC until they have been used; going upwards
            // would predict from residuals. Block 0 has no neighbour and keeps its DC.
            for (int32_t b = n - 1; b >= 1; --b) {
                int32_t r = static_cast<int16_t>(want.at(0, 0, b) - predict_dc(want.inst, 0, b));
                // One step of 2 * max + 1 brings the residual back into the allowed range: with
                // max 1024 the step is 2049, and 1500 becomes -549.
                if (r > max) r -= 2 * max + 1;
                if (r < -max) r += 2 * max + 1;
                want.at(0, 0, b) = static_cast<int16_t>(r);
            }
            EXPECT_TRUE(dc_forward(got.inst));
            EXPECT_EQ(got.plane_copy(0, 0), want.plane_copy(0, 0));
            EXPECT_TRUE(dc_inverse(got.inst));
            EXPECT_EQ(got.plane_copy(0, 0), original);
        }
    }
}

// Follows block 3 of a 2x2 plane, the one block with both a left and an upper neighbour. With no
// AC set, the prediction is the mean of their DC values, and halves round away from zero on both
// sides.
TEST(Predictors, DcPredictionUsesBothNeighboursAndRounds) {
    Synthetic s({{2, 2}}, 1);
    for (int z = 0; z < 64; ++z) s.inst->quant_tables[0][z] = 1;
    basis_tables(s.inst);
    s.at(0, 0, 1) = 10;  // right of block 0... block 1 is above-right of block 3
    s.at(0, 0, 2) = 20;  // left of block 3
    s.at(0, 0, 3) = 500;  // its own DC does not count
    // Block 3: left neighbour 2 (DC 20), upper neighbour 1 (DC 10): mean 15.
    EXPECT_EQ(predict_dc(s.inst, 0, 3), 15);
    s.at(0, 0, 2) = 21;  // mean 15.5 rounds away from zero
    EXPECT_EQ(predict_dc(s.inst, 0, 3), 16);
    s.at(0, 0, 1) = -10;
    s.at(0, 0, 2) = -21;
    EXPECT_EQ(predict_dc(s.inst, 0, 3), -16);
    // A quantisation value of 2048 or more leaves the line values out.
    s.inst->quant_tables[0][0] = 4096;
    basis_tables(s.inst);
    EXPECT_EQ(predict_dc(s.inst, 0, 3), 0);
    // The 1024 allowed for a quantisation value of 1, divided by 4096, is rounded up to 1.
    EXPECT_EQ(coefficient_limit(s.inst, 0, 0), 1);
}

TEST(Predictors, EdgePredictionRoundsHalvesAwayFromZero) {
    Synthetic s({{1, 2}}, 1);
    for (int z = 0; z < 64; ++z) s.inst->quant_tables[0][z] = 1;
    uint8_t line[8];
    // Lists the zigzag positions of column 1 from the top row down. Block 0, the last argument
    // below, is the left neighbour of block 1; the result is its first line value plus a rounded
    // correction from the rest of the line.
    for (int m = 0; m < 8; ++m) line[m] = kNaturalToZigzag[8 * m + 1];  // column 1
    s.inst->quant_tables[0][line[0]] = 2;  // weight_0 = 16384
    s.at(0, line[0], 0) = 5;               // nb_0
    s.at(0, line[4], 0) = 1;               // (nb_4 - cur_4) * 8192 = 8192: +0.5
    EXPECT_EQ(predict_edge(s.inst, 0, 1, line, 0), 5 + 1);
    s.at(0, line[4], 0) = 0;
    s.at(0, line[4], 1) = 1;  // -0.5
    EXPECT_EQ(predict_edge(s.inst, 0, 1, line, 0), 5 - 1);
    s.at(0, line[4], 1) = 0;
    s.at(0, line[1], 1) = 1;  // -(cur_1 + nb_1) * 11363 / 16384 = -0.69
    EXPECT_EQ(predict_edge(s.inst, 0, 1, line, 0), 5 - 1);
}

TEST(Predictors, NeighbourAverage) {
    // 4 columns; values by block.
    std::vector<uint16_t> v(16, 0);
    // Block b holds 10 * (b + 1), so each factor of 10 in the expected sums names its block: 70 is
    // block 6.
    for (int b = 0; b < 16; ++b) v[b] = static_cast<uint16_t>(10 * (b + 1));
    // The first block has no neighbours, and the average is 0 rather than a division by zero.
    EXPECT_EQ(neighbour_average(v.data(), 0, 4), 0u);
    EXPECT_EQ(neighbour_average(v.data(), 1, 4), 10u);                                 // left only
    // Each divisor is the sum of the weights of the neighbours that exist, and half of it is added
    // to round. Here 9 + 13 = 22, and (90 + 260 + 11) / 22 gives 16.
    EXPECT_EQ(neighbour_average(v.data(), 2, 4), (9u * 10 + 13 * 20 + 11) / 22);      // two left, left
    EXPECT_EQ(neighbour_average(v.data(), 4, 4), (11u * 10 + 8 * 20 + 9) / 19);       // above, above right
    // Last column of row 1: nothing above right and no second row above. The weights 6 + 11 + 9 +
    // 13 make 39, and 2089 / 39 gives 53.
    EXPECT_EQ(neighbour_average(v.data(), 7, 4), (6u * 30 + 11 * 40 + 9 * 60 + 13 * 70 + 19) / 39);
    EXPECT_EQ(neighbour_average(v.data(), 9, 4),
              (7u * 20 + 6 * 50 + 11 * 60 + 8 * 70 + 13 * 90 + 22) / 45);            // column 1, row 2
    EXPECT_EQ(neighbour_average(v.data(), 15, 4),
              (7u * 80 + 6 * 110 + 11 * 120 + 9 * 140 + 13 * 150 + 23) / 46);        // last column
}

TEST(Predictors, BorderedAverageMatchesTheAverageEverywhere) {
    // Every place of planes 1 to 5 blocks wide (the borders meet there),
    // with small magnitudes and with magnitudes up to the largest that the
    // row forms take (their sums have 16 bits), drawn at random and all at
    // the top.
    std::mt19937 rng(7);
    // Widths 1 to 5 include planes where a block lacks neighbours on both sides at once, and four
    // rows reach past the point where the second row above starts to count.
    for (int32_t w = 1; w <= 5; ++w) {
        const int32_t rows = 4;
        const BorderedLayout layout(w);
        // One divisor per column for each of three kinds of row: the first, the second, and all
        // later ones. The float form takes two such sets, hence 6 * w.
        std::vector<AverageDivisor> divisors(3 * static_cast<size_t>(w));
        std::vector<float> as_float(6 * static_cast<size_t>(w));
        neighbour_divisors(w, divisors.data(), as_float.data());
        // The six neighbour weights add up to 54, so a full neighbourhood of 1024 already sums to
        // 55296 of the 65535 that 16 bits hold.
        for (uint32_t top : {15u, 1024u, kMaxRowAverageMagnitude}) {
            for (const bool all_top : {false, true}) {
                std::vector<uint16_t> plain(static_cast<size_t>(w * rows));
                std::vector<uint16_t> bordered(layout.size(rows), 0);
                for (int32_t b = 0; b < w * rows; ++b) {
                    // The modulus is top + 1, so the largest magnitude itself can be drawn.
                    plain[b] = static_cast<uint16_t>(all_top ? top : rng() % (top + 1));
                    // The same block sits at b in the plain plane and is shifted by its row's
                    // offset in the bordered one. The border cells stay 0, so neighbours outside
                    // the plane add nothing to a sum.
                    bordered[b + layout.offset(b / w)] = plain[b];
                }
                // The decoder's form: the rows above for a whole row, then
                // the left neighbours block by block.
                for (int32_t row = 0; row < rows; ++row) {
                    std::vector<uint16_t> sums(static_cast<size_t>(w));
                    const int32_t first = row * w + layout.offset(row);
                    // Rows from the third on share one set of divisors: at width 5, rows 2 and 3
                    // both start at entry 10.
                    const AverageDivisor* d = divisors.data() + std::min(row, 2) * w;
                    bordered_sums_from_above(bordered.data(), first, layout.stride, d, w, sums.data());
                    for (int32_t col = 0; col < w; ++col) {
                        // The sums from above are ready for the whole row, but the left neighbours
                        // are added block by block, because a decoder knows them only once they
                        // are decoded.
                        EXPECT_EQ(bordered_average_with_left(bordered.data(), first + col, sums[col], d[col]),
                                  neighbour_average(plain.data(), row * w + col, w))
                            << "w " << w << " row " << row << " column " << col << " top " << top;
                    }
                }
                // The encoder's form: the bit lengths of a whole row at once.
                for (int32_t row = 0; row < rows; ++row) {
                    std::vector<uint8_t> got(static_cast<size_t>(w));
                    const int32_t cls = std::min(row, 2) * w;
                    // The second set of float values starts 3 * w after the first and is indexed
                    // by the same kind of row.
                    bordered_average_lengths(bordered.data(), row * w + layout.offset(row), layout.stride,
                                             as_float.data() + cls, as_float.data() + 3 * w + cls, w, got.data());
                    for (int32_t col = 0; col < w; ++col)
                        EXPECT_EQ(got[col],
                                  bit_length(static_cast<int32_t>(neighbour_average(plain.data(), row * w + col, w))))
                            << "w " << w << " row " << row << " column " << col << " top " << top;
                }
            }
        }
    }
}

TEST(Predictors, EdgeLineSumsGiveTheEdgePrediction) {
    // Random lines with quantisation values up to 16 bits (the sums wrap):
    // quotient plus the neighbour's first value is predict_edge, for the
    // left and the upper neighbour.
    Synthetic s({{3, 4}}, 1);
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        for (int z = 0; z < 64; ++z) {
            // Odd rounds draw from the full 16-bit range, where the 32-bit sums wrap; even rounds
            // stay at 1 to 30.
            s.inst->quant_tables[0][z] = static_cast<uint16_t>(round % 2 ? 1 + rng() % 65535 : 1 + rng() % 30);
            for (int b = 0; b < 12; ++b) s.at(0, z, b) = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
        }
        const int k = 1 + round % 7;
        // Changes every two rounds while the quantisation range changes every round, so both
        // directions meet both ranges.
        const bool left_column = round % 4 < 2;
        uint8_t line[8];
        int16_t* planes[8];
        uint32_t weights[8];
        for (int m = 0; m < 8; ++m) {
            // For the left neighbour the line is row k, starting in the left column; for the upper
            // one it is column k, starting in the top row.
            line[m] = kNaturalToZigzag[left_column ? 8 * k + m : 8 * m + k];
            planes[m] = s.inst->coefficient_planes[0][line[m]];
            // Unsigned, so that wrapping is defined. The first weight is at most 65535 * 8192 =
            // 536862720, which still fits the signed argument of edge_quotients.
            weights[m] = static_cast<uint32_t>(s.inst->quant_tables[0][line[m]]) * static_cast<uint32_t>(kEdgeBasis[m]);
        }
        uint32_t own[12], as_neighbour[12];
        // Each block gets two sums, one for its part as the block being predicted and one for its
        // part as the neighbour, so any pair can be combined later without going over the line
        // again.
        edge_line_sums(planes, weights, 0, 12, own, as_neighbour);
        for (int32_t b = 0; b < 12; ++b) {
            const int32_t nb = left_column ? b - 1 : b - 4;
            // Blocks in the top row have no upper neighbour. In the left case, b - 1 for blocks 4
            // and 8 would be the end of the row above.
            if (nb < 0 || (left_column && b % 4 == 0)) continue;
            int32_t q;
            edge_quotients(as_neighbour + nb, own + b, 1, static_cast<int32_t>(weights[0]), &q);
            EXPECT_EQ(q + planes[0][nb], predict_edge(s.inst, 0, b, line, nb)) << "round " << round << " block " << b;
        }
    }
}

TEST(Predictors, ZeroCountNeighbours) {
    struct Case {
        int b, w, first, second;
    } cases[] = {{0, 5, -1, -1}, {1, 5, 0, 0}, {3, 5, 2, 1}, {5, 5, 0, 0}, {10, 5, 5, 0},
                 {7, 5, 6, 2},   {4, 1, 3, 2}, {1, 1, 0, 0}};
    // -1 twice means no neighbour at all, and a single neighbour is given twice. In the first row
    // the pair is left and two left, in the first column above and two above, elsewhere left and
    // above: block 7 at width 5 gives 6 and 2.
    for (const Case& c : cases) {
        int32_t a, b;
        zero_count_neighbours(c.b, c.w, &a, &b);
        EXPECT_EQ(a, c.first) << c.b << "/" << c.w;
        EXPECT_EQ(b, c.second) << c.b << "/" << c.w;
    }
}

TEST(Predictors, SegmentTable) {
    // Pairs of nonzero count and expected segment. Segments widen as counts grow: with ten
    // segments, counts 4 and 5 share segment 4, and 32 to 49 share segment 9.
    const int row10[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {6, 5},
                            {9, 6}, {13, 7}, {21, 8}, {32, 9}, {49, 9}};
    for (const auto& p : row10) EXPECT_EQ(segment_of(10, p[0]), p[1]) << p[0];
    for (int n = 0; n < 50; ++n) EXPECT_EQ(segment_of(1, n), 0);
    for (int s = 1; s <= 49; ++s) {
        EXPECT_EQ(segment_of(s, 49), s - 1) << s;  // every row has s - 1 breakpoints
        // A segment number must not fall as the count rises, whatever the number of segments.
        for (int n = 1; n < 50; ++n) EXPECT_GE(segment_of(s, n), segment_of(s, n - 1));
    }
    EXPECT_EQ(segment_of(45, 44), 43);
    EXPECT_EQ(segment_of(45, 45), 44);
}

TEST(Predictors, BitLengthAndLimits) {
    EXPECT_EQ(bit_length(0), 0);
    EXPECT_EQ(bit_length(-1), 1);
    EXPECT_EQ(bit_length(3), 2);
    // The length is that of the magnitude, so -1024 needs 11 bits just as 1024 does.
    EXPECT_EQ(bit_length(-1024), 11);
    EXPECT_EQ(coefficient_limit_for(1, 0), 1024);
    EXPECT_EQ(coefficient_limit_for(8, 0), 128);
    EXPECT_EQ(coefficient_limit_for(16, 1), 59);  // 931 / 16 rounded up
    // A quantisation value of 0 gives a limit of 0 instead of a division by zero, so nothing but a
    // zero coefficient fits there.
    EXPECT_EQ(coefficient_limit_for(0, 5), 0);
}

TEST(Preparation, RangeCheckNamesTheFirstValueOutside) {
    Synthetic s({{2, 2}}, 1);
    for (int z = 0; z < 64; ++z) s.inst->quant_tables[0][z] = 1;
    // Exactly at the limit, which is still allowed. Block 2, set next to 1025, comes before it and
    // is the value the message must name.
    s.at(0, 0, 3) = 1024;
    EXPECT_TRUE(range_check(s.inst));
    s.at(0, 0, 2) = 1025;
    EXPECT_FALSE(range_check(s.inst));
    EXPECT_STREQ(s.inst->message, tarvik_test::message_text(messages::kValueRange, 0, 0, 1025, 1024).c_str());
    EXPECT_EQ(s.inst->error_level, 2);
}

TEST(Preparation, ZeroQuantValuesWhereThePredictorsDivideAreRefused) {
    // DC, a top row position and a left column position, the three areas whose quantisation value
    // serves as a divisor in prediction.
    for (int natural : {0, 3, 8 * 5}) {
        Synthetic s({{2, 2}}, 1);
        s.inst->quant_tables[0][kNaturalToZigzag[natural]] = 0;
        EXPECT_FALSE(range_check(s.inst)) << natural;
        EXPECT_NE(std::string(s.inst->message).find("quantization value 0"), std::string::npos);
        EXPECT_EQ(s.inst->error_level, 2);
    }
    Synthetic inner({{2, 2}}, 1);
    inner.inst->quant_tables[0][kNaturalToZigzag[9]] = 0;  // inner: no division, limit 0
    EXPECT_TRUE(range_check(inner.inst));
}

// Position 0 is DC, 1 to 7 the top row, multiples of 8 the left column, and the other 49 positions
// are inner. Signs and sizes do not matter, and block 0 shows that counts are kept per block.
TEST(Preparation, BlockStatisticsCountByArea) {
    Synthetic s({{1, 2}}, 1);
    s.at(0, kNaturalToZigzag[1], 1) = 3;   // top row
    s.at(0, kNaturalToZigzag[2], 1) = -1;  // top row
    s.at(0, kNaturalToZigzag[16], 1) = 1;  // left column
    s.at(0, kNaturalToZigzag[9], 1) = 1;   // inner
    s.at(0, kNaturalToZigzag[63], 1) = 2;  // inner
    s.at(0, 0, 1) = 7;                     // DC: not counted
    block_statistics(s.inst);
    EXPECT_EQ(s.inst->top_row_nonzero_counts[0][1], 2);
    EXPECT_EQ(s.inst->left_column_nonzero_counts[0][1], 1);
    EXPECT_EQ(s.inst->inner_nonzero_counts[0][1], 2);
    EXPECT_EQ(s.inst->inner_nonzero_counts[0][0], 0);
}

// ------------------------------------------------------------ compressed header

std::vector<uint8_t> dht_segment(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& tables) {
    // The two length bytes are placeholders until the tables are in. The JPEG length covers itself
    // but not the two marker bytes, hence size - 2.
    std::vector<uint8_t> seg = {0xFF, 0xC4, 0, 0};
    for (auto& t : tables) {
        seg.push_back(t.first);
        seg.insert(seg.end(), t.second.begin(), t.second.end());
    }
    seg[2] = static_cast<uint8_t>((seg.size() - 2) >> 8);
    seg[3] = static_cast<uint8_t>(seg.size() - 2);
    return seg;
}

// Gives the code counts and symbols without the class and destination byte, which dht_segment puts
// in front.
std::vector<uint8_t> typical(int k) {
    const uint8_t* p = typical_huffman_table(k);
    return std::vector<uint8_t>(p, p + typical_huffman_table_length(k));
}

TEST(HeaderTables, TypicalHuffmanTablesBecomeReferences) {
    std::vector<uint8_t> h = dht_segment({{0x00, typical(0)}, {0x10, typical(2)}, {0x01, typical(1)}, {0x11, typical(3)}});
    const std::vector<uint8_t> before = h;
    encode_header_tables(h.data(), static_cast<int32_t>(h.size()));
    // Skips marker and length, so t is at a table's class and destination byte. Table 0 is 28
    // bytes long, which puts the next one at 33.
    size_t t = 4;
    const uint8_t first[4] = {12, 160, 11, 159};
    const int k_of[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; ++i) {
        int len = typical_huffman_table_length(k_of[i]);
        EXPECT_EQ(h[t + 1], first[i]);
        EXPECT_EQ(h[t + 2], k_of[i]);
        // The rest of the table becomes zeros rather than being removed, so the segment keeps its
        // size and its length field stays right.
        for (int j = 3; j <= len; ++j) ASSERT_EQ(h[t + j], 0) << i << " " << j;
        t += 1 + len;
    }
    decode_header_tables(h.data(), static_cast<int32_t>(h.size()));
    EXPECT_EQ(h, before);
}

TEST(HeaderTables, OnlyExactTypicalTablesAreReplaced) {
    std::vector<uint8_t> custom = typical(2);
    custom[100] ^= 1;  // one symbol byte differs
    std::vector<uint8_t> h = dht_segment({{0x00, typical(0)}, {0x10, custom}});
    const std::vector<uint8_t> before = h;
    encode_header_tables(h.data(), static_cast<int32_t>(h.size()));
    EXPECT_EQ(h[5], 12);
    // The second table starts at 4 + 29 = 33, after marker, length, one class and destination byte
    // and 28 table bytes.
    EXPECT_TRUE(std::equal(h.begin() + 4 + 29, h.end(), before.begin() + 4 + 29));  // custom table unchanged
    decode_header_tables(h.data(), static_cast<int32_t>(h.size()));
    EXPECT_EQ(h, before);
}

TEST(HeaderTables, EightBitQuantTablesAreDeltaCoded) {
    // The length is 2 for itself, 65 for an 8-bit table with its leading byte and 129 for a 16-bit
    // one: 196, which fits the low byte.
    std::vector<uint8_t> h = {0xFF, 0xDB, 0, 2 + 65 + 129, 0x00};
    const uint8_t values[4] = {16, 11, 10, 16};
    for (int i = 0; i < 64; ++i) h.push_back(i < 4 ? values[i] : static_cast<uint8_t>(i * 3));
    h.push_back(0x11);  // 16-bit table 1
    for (int i = 0; i < 128; ++i) h.push_back(static_cast<uint8_t>(i));
    const std::vector<uint8_t> before = h;
    encode_header_tables(h.data(), static_cast<int32_t>(h.size()));
    // The first value stays, and each later one becomes its difference from the one before, modulo
    // 256: 11 - 16 = -5 is stored as 251, 10 - 11 as 255, 16 - 10 as 6.
    EXPECT_EQ(h[5], 16);
    EXPECT_EQ(h[6], 251);
    EXPECT_EQ(h[7], 255);
    EXPECT_EQ(h[8], 6);
    EXPECT_TRUE(std::equal(h.begin() + 69, h.end(), before.begin() + 69));  // 16-bit table untouched
    decode_header_tables(h.data(), static_cast<int32_t>(h.size()));
    EXPECT_EQ(h, before);
}

TEST(HeaderTables, DamagedLengthsStayInsideTheBuffer) {
    std::mt19937 rng(4);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> h(static_cast<size_t>(1 + rng() % 300));
        for (auto& b : h) b = static_cast<uint8_t>(rng());
        // Plants table markers 1 to 40 bytes apart in random data, so the lengths that follow are
        // random too and often reach past the end of the buffer.
        for (size_t p = 0; p + 1 < h.size(); p += 1 + rng() % 40) {
            h[p] = 0xFF;
            h[p + 1] = rng() & 1 ? 0xC4 : 0xDB;
        }
        std::vector<uint8_t> copy(h);  // exact size: ASan sees any overrun
        decode_header_tables(copy.data(), static_cast<int32_t>(copy.size()));
        // Runs on whatever the decoder left behind. No result is compared; the test is that
        // neither direction leaves the buffer.
        encode_header_tables(copy.data(), static_cast<int32_t>(copy.size()));
    }
}

TEST(HeaderTables, StripMetadataKeepsImageSegments) {
    CodecInstance* inst = create_instance();
    std::vector<uint8_t> h;
    // Appends a segment whose length fits one byte, so payload must stay at 253 or less. Payload
    // bytes count up from the code and wrap, so the 0xFE segment contains an 0xFF that must not be
    // taken for a marker.
    auto seg = [&](uint8_t code, int payload) {
        h.push_back(0xFF);
        h.push_back(code);
        h.push_back(0);
        h.push_back(static_cast<uint8_t>(payload + 2));
        for (int i = 0; i < payload; ++i) h.push_back(static_cast<uint8_t>(code + i));
    };
    seg(0xE0, 14);
    seg(0xDB, 3);
    seg(0xFE, 5);
    seg(0xC0, 6);
    seg(0xE1, 2);
    seg(0xC4, 4);
    seg(0xDD, 2);
    seg(0xDA, 3);
    seg(0xEF, 1);
    // A heap buffer of the instance's own, since the vector stays with the test. Afterwards
    // pointer and size are read back from the instance, as stripping may change both.
    inst->header_bytes = static_cast<uint8_t*>(std::malloc(h.size()));
    std::memcpy(inst->header_bytes, h.data(), h.size());
    inst->header_size = static_cast<int32_t>(h.size());
    ASSERT_TRUE(strip_metadata(inst));
    std::vector<uint8_t> kept(inst->header_bytes, inst->header_bytes + inst->header_size);
    std::vector<uint8_t> codes;
    // Steps from marker to marker by the stored length: the 0xDB segment has a payload of 3 and a
    // length of 5, so the next marker is 7 bytes on.
    for (size_t p = 0; p + 3 < kept.size(); p += 2 + 256 * kept[p + 2] + kept[p + 3]) codes.push_back(kept[p + 1]);
    // The application segments and the comment are gone, wherever they stood, and the others keep
    // their order.
    EXPECT_EQ(codes, (std::vector<uint8_t>{0xDB, 0xC0, 0xC4, 0xDD, 0xDA}));
    destroy_instance(inst);
}

}  // namespace
