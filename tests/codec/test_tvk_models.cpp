// The arithmetic coder and the adaptive models of the TVK body.
//
// The models are checked against a plain transcription of their rules (a
// context tree whose nodes and counts are created on first use), step by
// step over long random operation sequences, so any shortcut of the fast
// models that changed an interval shows up at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/frame/streams.h"
#include "codec/tvk/arithmetic_coder.h"
#include "codec/tvk/models.h"

namespace {

// ------------------------------------------------------------ helpers

struct MemoryOut {
    // The stream starts with no buffer and a size of 0, and its contents are later read back
    // through the stream's own writer.
    DataStream stream{nullptr, DataStream::MEMORY, 0, DataStream::WRITE};
    // Copies out what the writer holds at the time of the call, so a coder on this stream must
    // have called finish() first. The tests close the coder's block before they come here.
    std::vector<uint8_t> bytes() {
        std::vector<uint8_t> v;
        uint8_t* p = stream.writer->peek_data();
        v.assign(p, p + stream.writer->get_size());
        return v;
    }
};

struct MemoryIn {
    // Declared ahead of stream because members are initialised in declaration order and stream is
    // given a pointer into this vector.
    std::vector<uint8_t> data;
    DataStream stream;
    // Takes its own copy of the bytes, so the caller's vector may go away while the stream is
    // read. Empty input is passed as a null pointer with size 0.
    explicit MemoryIn(std::vector<uint8_t> d)
        : data(std::move(d)),
          stream(data.empty() ? nullptr : data.data(), DataStream::MEMORY, static_cast<int32_t>(data.size()),
                 DataStream::READ) {}
};

// ------------------------------------------------------------ reference models

struct RefSymNode {
    std::vector<uint16_t> counts;  // empty = not created
    // Indexed by context value, with null for a context not reached yet. Nodes of the highest
    // order leave the vector empty, since nothing goes deeper.
    std::vector<RefSymNode*> children;
    // Highest entry of counts. It includes symbols that are excluded at the moment, and the escape
    // share is computed from it.
    uint16_t max_count = 0;
    // One past the highest symbol with a non-zero count, so build() can start its sum there and
    // skip the zeros above.
    uint16_t span = 0;
};

// The path holds one node for each order from -1 to O. A symbol is looked up from the highest
// order downwards, each miss is an escape to the next lower order, and update() then counts the
// symbol and goes back to the top. The exclusions and the current order live from one update() to
// the next, so each coded symbol must end with update().
class RefSymbolModel {
public:
    // S is the number of symbols, N the number of context values, O the highest order and L the
    // count at which a node is halved. The two extra path entries are for orders -1 and 0.
    RefSymbolModel(int S, int N, int O, int L) : S_(S), N_(N), O_(O), L_(L), path_(O + 2), totals_(S + 2), excluded_(S) {
        // Order -1 gives each symbol a count of 1, so a symbol not yet seen in any context can
        // still be coded. Neither update() nor halve_all() touches this node.
        minus1_.counts.assign(S, 1);
        minus1_.max_count = 1;
        minus1_.span = static_cast<uint16_t>(S);
        root_ = make(true);
        minus1_.children.assign(N, root_);
        path_[0] = &minus1_;
        path_[1] = root_;
        // The starting context is the one reached by value 0 shifted in O times, so a path of full
        // length exists before the first shift_context().
        for (int k = 1; k <= O; ++k) {
            RefSymNode* n = make(k < O);
            path_[k]->children[0] = n;
            path_[k + 1] = n;
        }
        current_ = O;
        remaining_ = S;
    }
    // The new node of order k is the child v of the old node of order k - 1. After shifting a and
    // then b, order 1 is root[b] and order 2 is root[a][b]. Order 0 stays at the root.
    void shift_context(int v) {
        if (O_ <= 0 || v < 0) return;
        // Goes from the highest order down because step k reads path_[k], which step k - 1
        // overwrites. Going upwards would chain v onto itself and lose the older values.
        for (int k = O_; k >= 1; --k) {
            RefSymNode* parent = path_[k];  // order k - 1
            RefSymNode*& child = parent->children[v];
            if (!child) child = make(k < O_);
            path_[k + 1] = child;
        }
    }
    // Adds to the exclusions already in force, which last until update(). For ABOVE and BELOW the
    // bound v itself stays codable.
    void exclude(SymbolModel::ExcludeKind kind, int v) {
        for (int i = 0; i < S_; ++i) {
            bool named = kind == SymbolModel::ABOVE ? i > v : kind == SymbolModel::BELOW ? i < v : i == v;
            // A symbol that is already excluded is skipped, so remaining_ stays equal to the
            // number of symbols still open even when exclusions overlap.
            if (named && !excluded_[i]) {
                excluded_[i] = 1;
                --remaining_;
            }
        }
    }
    // Makes one step of the search: returns false with the interval of s when the current order
    // has it, or true with the escape interval after moving one order down. The caller repeats the
    // call until it gets false. The symbol must not be excluded, as its interval would then be
    // empty.
    bool encode_lookup(int s, SymbolInterval& iv) {
        RefSymNode* node = build(iv);
        if (s >= 0 && node->counts[s] > 0) {
            // totals_[i + 1] is the sum over the symbols from i upwards, so higher symbols lie
            // lower. With counts 3, 0, 2 for symbols 0 to 2, symbol 2 gets [0, 2) and symbol 0
            // gets [2, 5).
            iv.low_count = totals_[s + 2];
            iv.high_count = totals_[s + 1];
            return false;
        }
        // The escape lies on top of all symbols, from their full sum up to the scale.
        iv.low_count = totals_[1];
        iv.high_count = totals_[0];
        --current_;
        return true;
    }
    // Counts s in the order where it was found and in all higher orders that escaped, but not in
    // lower ones. Those nodes got their counts in build(), so the lookups must come first. A
    // negative s counts nothing and just resets the search state.
    void update(int s) {
        if (s >= 0) {
            // A symbol found at order -1 is counted from order 0 upwards, as the node of order -1
            // is fixed.
            for (int k = current_ < 0 ? 0 : current_; k <= O_; ++k) {
                RefSymNode* n = path_[k + 1];
                n->counts[s] = static_cast<uint16_t>(n->counts[s] + 1);
                if (n->counts[s] > n->max_count) n->max_count = n->counts[s];
                if (s >= n->span) n->span = static_cast<uint16_t>(s + 1);
                // Halving as soon as the limit is reached keeps the counts below L between
                // symbols. Only the count just raised can have reached it.
                if (n->counts[s] >= L_) halve(n, 1);
            }
        }
        current_ = O_;
        std::fill(excluded_.begin(), excluded_.end(), 0);
        remaining_ = S_;
    }
    // Starts at the root and reaches each node created so far, including contexts that are not on
    // the current path.
    void halve_all(int shift) { visit(root_, shift); }
    int remaining() const { return remaining_; }

private:
    // The node is owned by nodes_ and lives as long as the model. The raw pointers in the path and
    // the children stay valid when nodes_ grows, because only the unique_ptrs move.
    RefSymNode* make(bool with_children) {
        nodes_.push_back(std::make_unique<RefSymNode>());
        RefSymNode* n = nodes_.back().get();
        if (with_children) n->children.assign(N_, nullptr);
        return n;
    }
    // Fills totals_ for the node of the current order and marks the symbols it offers as excluded,
    // so lower orders don't offer them a second time. It changes state, so it must run once per
    // order and symbol.
    RefSymNode* build(SymbolInterval& iv) {
        RefSymNode* node = path_[current_ + 1];
        if (node->counts.empty()) {
            node->counts.assign(S_, 0);
            // A context met for the first time has no symbols, so the escape takes the whole scale
            // of 1 and costs nothing.
            totals_[0] = 1;
            totals_[1] = 0;
            iv.scale = 1;
            return node;
        }
        int before = remaining_;
        int n = node->span;
        // The end mark for the highest symbol in the node, whose low end is read from this entry.
        // Without it, a value from an earlier node would be used.
        totals_[n + 1] = 0;
        uint32_t sum = 0;
        for (int i = n - 1; i >= 0; --i) {
            if (!excluded_[i] && node->counts[i] > 0) {
                sum += node->counts[i];
                excluded_[i] = 1;
                --remaining_;
            }
            // Also written for symbols that are excluded or have no count. They get the same value
            // as the symbol above, which makes their interval empty.
            totals_[i + 1] = sum;
        }
        uint32_t e;
        // Nothing was offered here, so the escape alone makes up a scale of 1. This case also
        // keeps the division below away from a max_count of 0, which a halved node can have. If
        // every open symbol was offered instead, there is nothing to escape to and the share is 0.
        if (remaining_ == before)
            e = 1;
        else if (remaining_ == 0)
            e = 0;
        else
            e = static_cast<uint32_t>(remaining_) * static_cast<uint32_t>(before - remaining_) /
                    (static_cast<uint32_t>(node->max_count) * static_cast<uint32_t>(before)) + 1;
        totals_[0] = totals_[1] + e;
        iv.scale = totals_[0];
        return node;
    }
    // A count that reaches 0 takes its symbol out of the context, so the next use of it escapes
    // there again. With shift 1, counts 5, 1, 2 become 2, 0, 1.
    static void halve(RefSymNode* n, int shift) {
        int span = 0;
        for (size_t i = 0; i < n->counts.size(); ++i) {
            n->counts[i] = static_cast<uint16_t>(n->counts[i] >> shift);
            if (n->counts[i]) span = static_cast<int>(i) + 1;
        }
        // Shifting keeps the order of the counts, so the shifted maximum is still the maximum of
        // the shifted counts and needs no new search.
        n->max_count = static_cast<uint16_t>(n->max_count >> shift);
        n->span = static_cast<uint16_t>(span);
    }
    void visit(RefSymNode* n, int shift) {
        // A node may have been created by shift_context() and not yet coded in. Its counts are
        // still empty and must stay so, as build() takes that as the sign of a first visit.
        if (!n->counts.empty()) halve(n, shift);
        for (RefSymNode* c : n->children)
            if (c) visit(c, shift);
    }

    int S_, N_, O_, L_;
    RefSymNode minus1_;
    RefSymNode* root_;
    std::vector<RefSymNode*> path_;  // index k + 1 holds order k
    std::vector<std::unique_ptr<RefSymNode>> nodes_;
    // Entry 0 is the scale, entry 1 the sum of all symbols offered, and entry i + 1 the sum from
    // symbol i upwards. It is valid for the node built last.
    std::vector<uint32_t> totals_;
    std::vector<uint8_t> excluded_;
    // Order the next lookup uses: O_ at the start of a symbol, one less after each escape, and -1
    // for the node of equal counts.
    int current_;
    int remaining_;
};

struct RefBitNode {
    // Tells a context that was just reached from one that has been coded in. Halving skips the
    // first kind.
    bool has_counts = false;
    uint16_t c0 = 0, c1 = 0;
    uint32_t total = 0;
    std::vector<RefBitNode*> children;
};

// Unlike the symbol model, this one has no escapes: both bits have a count of at least 1 once a
// node is in use, so one lookup in the highest order is enough and the lower orders serve only as
// the way to it.
class RefBitModel {
public:
    // O may be -1. The path then still gets two entries, so the root can be stored, while lookups
    // at index O + 1 = 0 use the fixed node with its even odds.
    RefBitModel(int N, int O, int L) : N_(N), O_(O), L_(L), path_((O < 0 ? 0 : O) + 2) {
        minus1_.has_counts = true;
        minus1_.c0 = minus1_.c1 = 1;
        minus1_.total = 2;
        root_ = make(O > 0);
        path_[0] = &minus1_;
        path_[1] = root_;
        for (int k = 1; k <= O; ++k) {
            RefBitNode* n = make(k < O);
            path_[k]->children[0] = n;
            path_[k + 1] = n;
        }
    }
    void shift_context(int v) {
        if (O_ <= 0 || v < 0) return;
        // From the highest order down, as in the symbol model, so that each step still reads the
        // lower node from before this shift.
        for (int k = O_; k >= 1; --k) {
            RefBitNode*& child = path_[k]->children[v];
            if (!child) child = make(k < O_);
            path_[k + 1] = child;
        }
    }
    void encode_lookup(int b, SymbolInterval& iv) {
        RefBitNode* n = path_[O_ + 1];
        // First use of this context: both bits start with a count of 1, which gives even odds. It
        // is done here and not in update(), so a lookup must come before the update of a new
        // context.
        if (!n->has_counts) {
            n->has_counts = true;
            n->c0 = n->c1 = 1;
            n->total = 2;
        }
        iv.scale = n->total;
        // Bit 0 takes the lower part [0, c0) and bit 1 the rest up to the total, so the two
        // intervals fill the scale and leave no share for an escape.
        if (b == 0) {
            iv.low_count = 0;
            iv.high_count = n->c0;
        } else {
            iv.low_count = n->c0;
            iv.high_count = n->total;
        }
    }
    // Does nothing at order -1, whose odds stay even, and nothing for a negative bit. Otherwise
    // only the node of the highest order learns.
    void update(int b) {
        if (O_ < 0 || b < 0) return;
        RefBitNode* n = path_[O_ + 1];
        uint16_t& c = b ? n->c1 : n->c0;
        c = static_cast<uint16_t>(c + 1);
        n->total += 1;
        // Both counts are halved together to keep their ratio roughly, and neither falls below 1,
        // so both bits stay codable. With a limit of 7, counts 7 and 1 become 3 and 1, and the
        // total 4.
        if (c >= L_) {
            n->c0 = static_cast<uint16_t>(std::max(1, n->c0 / 2));
            n->c1 = static_cast<uint16_t>(std::max(1, n->c1 / 2));
            n->total = static_cast<uint32_t>(n->c0) + n->c1;
        }
    }
    void halve_all(int shift) { visit(root_, shift); }

private:
    RefBitNode* make(bool with_children) {
        nodes_.push_back(std::make_unique<RefBitNode>());
        RefBitNode* n = nodes_.back().get();
        if (with_children) n->children.assign(N_, nullptr);
        return n;
    }
    void visit(RefBitNode* n, int shift) {
        if (n->has_counts) {
            // The floor of 1 matters for large shifts, where a small count would become 0 and
            // leave that bit with an empty interval.
            n->c0 = static_cast<uint16_t>(std::max(1, n->c0 >> shift));
            n->c1 = static_cast<uint16_t>(std::max(1, n->c1 >> shift));
            n->total = static_cast<uint32_t>(n->c0) + n->c1;
        }
        for (RefBitNode* c : n->children)
            if (c) visit(c, shift);
    }
    int N_, O_, L_;
    RefBitNode minus1_;
    RefBitNode* root_;
    std::vector<RefBitNode*> path_;
    std::vector<std::unique_ptr<RefBitNode>> nodes_;
};

// ------------------------------------------------------------ coder

TEST(ArithmeticCoder, EmptyFlushIsOneByte0x40) {
    MemoryOut out;
    {
        ArithmeticCoder coder(&out.stream, ArithmeticCoder::ENCODING);
        coder.finish();
    }
    // With nothing coded the interval is still the full one, so the flush writes 0 and then 1, and
    // zeros fill the byte: 01000000.
    EXPECT_EQ(out.bytes(), std::vector<uint8_t>{0x40});
}

// The classic flush: the decided bit and all pending bits written out.
std::vector<uint8_t> classic_flush_bits(const std::vector<SymbolInterval>& ivs) {
    std::vector<int> bits;
    // Both ends are inclusive and 31 bits wide, so the size high - low + 1 is at most 2^31 and
    // fits 32 bits.
    uint32_t low = 0, high = 0x7FFFFFFF, pending = 0;
    auto emit = [&](int b) {
        bits.push_back(b);
        // The pending bits are the opposite of the bit that settles them: after two pending steps,
        // a decided 1 is written as 1, 0, 0.
        for (; pending; --pending) bits.push_back(!b);
    };
    for (const SymbolInterval& iv : ivs) {
        uint32_t step = (high - low + 1) / iv.scale;
        // high is set first because it needs the old low. For {1, 3, 4} on the full interval the
        // step is 0x20000000, which gives 0x20000000 to 0x5FFFFFFF.
        high = low + step * iv.high_count - 1;
        low = low + step * iv.low_count;
        for (;;) {
            // While both ends lie in the same half, the leading bit is known. It is written and
            // the half is stretched to full width.
            if (high < 0x40000000u) emit(0);
            else if (low >= 0x40000000u) { emit(1); low -= 0x40000000u; high -= 0x40000000u; }
            else break;
            low <<= 1;
            // The 1 shifted in keeps high inclusive: an upper end of 0x3FFFFFFF becomes
            // 0x7FFFFFFF.
            high = high << 1 | 1;
        }
        // The interval lies in the middle half but across the centre, so the next bit is open and
        // only counted. Stretching around the centre keeps it across the centre, so there is no
        // need to go back to the loop above.
        while (low >= 0x20000000u && high < 0x60000000u) {
            ++pending;
            low = (low - 0x20000000u) << 1;
            high = ((high - 0x20000000u) << 1) | 1;
        }
    }
    // One more pending bit makes emit write 01 or 10, which names a quarter lying wholly inside
    // the interval. Any bits that follow then decode the same.
    ++pending;
    emit(low < 0x20000000u ? 0 : 1);
    while (bits.size() % 8) bits.push_back(0);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t v = 0;
        // The first bit goes to the top of the byte.
        for (int j = 0; j < 8; ++j) v = static_cast<uint8_t>(v << 1 | bits[i + j]);
        out.push_back(v);
    }
    return out;
}

// Gives 1 for each interval that the decoded count falls into, else 0. The decoder is moved on
// with the expected interval in both cases, so the result has one entry per interval.
std::vector<int> decode_with(const std::vector<uint8_t>& data, const std::vector<SymbolInterval>& ivs) {
    MemoryIn in(data);
    ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
    std::vector<int> got;
    for (const SymbolInterval& iv : ivs) {
        uint32_t count = dec.decode_count(iv);
        got.push_back(count >= iv.low_count && count < iv.high_count);
        dec.decode_update(iv);
    }
    return got;
}

// Codes ivs and checks the bytes against the classic coder: the same bytes
// without the trailing zeros of the left-out pending bits, decoding alike.
// Returns whether pending zeros were left out.
bool expect_classic_bytes(const std::vector<SymbolInterval>& ivs) {
    MemoryOut out;
    {
        ArithmeticCoder coder(&out.stream, ArithmeticCoder::ENCODING);
        for (const SymbolInterval& iv : ivs) coder.encode(iv);
        coder.finish();
    }
    std::vector<uint8_t> shortened = out.bytes();
    std::vector<uint8_t> classic = classic_flush_bits(ivs);
    EXPECT_LE(shortened.size(), classic.size());
    // Leaves before the loop below, which would otherwise read past the end of classic.
    if (shortened.size() > classic.size()) return false;
    // The short output is the classic one without its trailing zeros.
    for (size_t i = 0; i < shortened.size(); ++i) EXPECT_EQ(shortened[i], classic[i]) << "byte " << i;
    for (size_t i = shortened.size(); i < classic.size(); ++i) EXPECT_EQ(classic[i], 0);
    std::vector<int> a = decode_with(shortened, ivs);
    std::vector<int> b = decode_with(classic, ivs);
    EXPECT_EQ(a, b);
    // Comparing the two decodings is not enough, as both could miss. Each symbol must fall into
    // its own interval.
    EXPECT_EQ(a, std::vector<int>(ivs.size(), 1));
    return classic.size() > shortened.size();
}

// The scale is 2 to 5001 and the interval is never empty: with scale 10 and lo 7, hi is 8 to 10.
SymbolInterval random_interval(std::mt19937& rng) {
    uint32_t scale = 2 + rng() % 5000;
    uint32_t lo = rng() % scale;
    uint32_t hi = lo + 1 + rng() % (scale - lo);
    return {lo, hi, scale};
}

TEST(ArithmeticCoder, ShortFlushDecodesLikeTheClassicFlush) {
    std::mt19937 rng(7);
    int pending_cases = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<SymbolInterval> ivs;
        int n = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) ivs.push_back(random_interval(rng));
        // Adds 1 for a round in which the flush left out zeros.
        pending_cases += expect_classic_bytes(ivs);
        if (HasFailure()) return;
    }
    // Without such a round the comparison of shortened and classic output would have tested
    // nothing.
    EXPECT_GT(pending_cases, 0);
}

TEST(ArithmeticCoder, LongPendingRunsMatchTheClassicCoder) {
    // The middle half of the interval, again and again: each symbol adds a
    // pending bit, so runs of them span many bytes before a decided bit (or
    // the end of the data) settles them.
    std::mt19937 rng(12);
    for (int round = 0; round < 300; ++round) {
        std::vector<SymbolInterval> ivs;
        int n = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < n; ++i) {
            if (rng() % 3 == 0) {
                // Up to 399 pending bits in a row, which is about 50 bytes held back at once.
                const int run = static_cast<int>(rng() % 400);
                for (int j = 0; j < run; ++j) ivs.push_back({1, 3, 4});
            }
            ivs.push_back(random_interval(rng));
        }
        // Half of the rounds end on the middle interval, so finish() also meets undecided bits.
        if (rng() % 2) ivs.push_back({1, 3, 4});
        expect_classic_bytes(ivs);
        if (HasFailure()) return;
    }
}

// Each symbol takes half of the scale and so uses up one bit. The 200 symbols need 25 bytes, while
// the input has one.
TEST(ArithmeticCoder, ShortInputReadsZerosAndCountsBytesPastEnd) {
    MemoryIn in({0x12});
    ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
    SymbolInterval iv{0, 1, 2};
    for (int i = 0; i < 200; ++i) {
        dec.decode_count(iv);
        dec.decode_update(iv);
    }
    EXPECT_GT(dec.bytes_past_end(), 3u);
    MemoryIn none({});
    ArithmeticCoder empty(&none.stream, ArithmeticCoder::DECODING);
    EXPECT_EQ(empty.decode_count(iv), 0u);
}

TEST(ArithmeticCoder, TopRemainderOfAnUnevenIntervalIsNeverUsed) {
    // scale 3 on an interval of 2^31 values: step is 715827882 and the top
    // two values stay unused; the last symbol must still round-trip.
    std::vector<SymbolInterval> ivs;
    // The topmost third each time. On the full interval it ends at 3 * 715827882 - 1 = 2147483645,
    // two below the highest value.
    for (int i = 0; i < 50; ++i) ivs.push_back({2, 3, 3});
    MemoryOut out;
    {
        ArithmeticCoder coder(&out.stream, ArithmeticCoder::ENCODING);
        for (auto& iv : ivs) coder.encode(iv);
        coder.finish();
    }
    EXPECT_EQ(decode_with(out.bytes(), ivs), std::vector<int>(50, 1));
}

// ------------------------------------------------------------ models against the reference

void expect_same(const SymbolInterval& a, const SymbolInterval& b, int step) {
    // A failed ASSERT leaves this helper only, and the calling test goes on with its next
    // statement.
    ASSERT_EQ(a.low_count, b.low_count) << "step " << step;
    ASSERT_EQ(a.high_count, b.high_count) << "step " << step;
    ASSERT_EQ(a.scale, b.scale) << "step " << step;
}

struct SymbolCase {
    // The arguments of the model constructors in their order: symbols, context values, highest
    // order and count limit.
    int S, N, O, L;
};

class SymbolModelMatchesReference : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(SymbolModelMatchesReference, RandomOperations) {
    const SymbolCase p = GetParam();
    // The seed comes from the shape, so each shape has its own sequence and a failing step can be
    // repeated.
    std::mt19937 rng(static_cast<uint32_t>(p.S * 131 + p.N * 7 + p.O * 3 + p.L));
    SymbolModel fast(p.S, p.N, p.O, p.L);
    RefSymbolModel ref(p.S, p.N, p.O, p.L);
    // The test's own record of what the caller excluded. It is needed to choose a symbol that can
    // still be coded.
    std::vector<int> excluded(p.S);
    // Skewed symbols so that contexts fill up, halve and exclude.
    std::geometric_distribution<int> skew(0.35);
    for (int step = 0; step < 20000; ++step) {
        // A quarter of the steps only move the context, so several shifts may come between two
        // symbols, or none.
        int op = static_cast<int>(rng() % 16);
        if (op < 4) {
            int v = static_cast<int>(rng() % p.N);
            if (rng() % 3 == 0) v = std::min(p.N - 1, skew(rng));
            fast.shift_context(v);
            ref.shift_context(v);
            continue;
        }
        // Halving happens between symbols, when no exclusions are pending. The other steps with op
        // 4 go on to code a symbol without exclusions.
        if (op == 4 && step % 7 == 0) {
            int shift = 1 + static_cast<int>(rng() % 2);
            fast.halve_all(shift);
            ref.halve_all(shift);
            continue;
        }
        // Exclusions of the caller, then one symbol.
        std::fill(excluded.begin(), excluded.end(), 0);
        if (op == 5) {
            int v = static_cast<int>(rng() % p.S);
            fast.exclude(SymbolModel::ABOVE, v);
            ref.exclude(SymbolModel::ABOVE, v);
            for (int i = v + 1; i < p.S; ++i) excluded[i] = 1;
        } else if (op == 6) {
            int v = static_cast<int>(rng() % p.S);
            fast.exclude(SymbolModel::EQUAL, v);
            ref.exclude(SymbolModel::EQUAL, v);
            excluded[v] = 1;
        } else if (op == 7) {
            int v = static_cast<int>(rng() % p.S);
            fast.exclude(SymbolModel::BELOW, v);
            ref.exclude(SymbolModel::BELOW, v);
            for (int i = 0; i < v; ++i) excluded[i] = 1;
        }
        // Compared before the lookups, because those exclude further symbols as they go down the
        // orders.
        ASSERT_EQ(fast.remaining_symbols(), ref.remaining());
        std::vector<int> allowed;
        for (int i = 0; i < p.S; ++i)
            if (!excluded[i]) allowed.push_back(i);
        if (allowed.empty()) {
            // Drops the exclusions without counting a symbol, so the next step starts clean in
            // both models.
            fast.update(-1);
            ref.update(-1);
            continue;
        }
        // Mostly picks one of the lowest allowed symbols, so their counts grow up to the limit. A
        // draw beyond the list takes its last entry.
        int s = allowed[std::min<int>(static_cast<int>(allowed.size()) - 1, skew(rng))];
        for (int guard = 0;; ++guard) {
            // There are O + 2 orders from O down to -1, so a symbol must be found within that many
            // lookups. For O = 2 the guard may reach 3.
            ASSERT_LT(guard, p.O + 2);
            SymbolInterval a{}, b{};
            bool ea = fast.encode_lookup(s, a);
            bool eb = ref.encode_lookup(s, b);
            ASSERT_EQ(ea, eb) << "step " << step;
            expect_same(a, b, step);
            ASSERT_LT(a.low_count, a.high_count);
            if (!ea) break;
        }
        fast.update(s);
        ref.update(s);
    }
}

// The low limits such as 6 and 9 make halving frequent. The shapes also cover order 0 alone,
// contexts with other value ranges than the symbols, and an alphabet that does not fit a byte.
INSTANTIATE_TEST_SUITE_P(Shapes, SymbolModelMatchesReference,
                         ::testing::Values(SymbolCase{11, 11, 2, 255}, SymbolCase{11, 49, 2, 20},
                                           SymbolCase{8, 8, 2, 9}, SymbolCase{50, 26, 1, 255},
                                           SymbolCase{64, 64, 1, 30}, SymbolCase{257, 256, 1, 255},
                                           SymbolCase{5, 3, 3, 6}, SymbolCase{12, 12, 0, 40}));

TEST(SymbolModelMatchesReference, HalveAllWithLargerShifts) {
    SymbolModel fast(11, 11, 2, 255);
    RefSymbolModel ref(11, 11, 2, 255);
    std::mt19937 rng(3);
    for (int step = 0; step < 5000; ++step) {
        int v = static_cast<int>(rng() % 11);
        // Only the values 0 to 3 are used, so the contexts repeat often enough to gather counts
        // worth halving.
        fast.shift_context(v % 4);
        ref.shift_context(v % 4);
        if (step % 97 == 0) {
            // Gives shifts of 1, 2 and 3 in turn: step 97 shifts by 2 and step 194 by 3. Step 0
            // halves models in which nothing has been coded.
            int shift = 1 + step % 3;
            fast.halve_all(shift);
            ref.halve_all(shift);
        }
        // Two thirds of the draws are 0 or 1, whose counts grow large, while the rest stay small
        // and are dropped by the shifts.
        int s = static_cast<int>(rng() % 3 == 0 ? rng() % 11 : rng() % 2);
        for (;;) {
            SymbolInterval a{}, b{};
            bool ea = fast.encode_lookup(s, a);
            bool eb = ref.encode_lookup(s, b);
            ASSERT_EQ(ea, eb);
            expect_same(a, b, step);
            if (!ea) break;
        }
        fast.update(s);
        ref.update(s);
    }
}

struct BitCase {
    int N, O, L;
};

class BitModelMatchesReference : public ::testing::TestWithParam<BitCase> {};

TEST_P(BitModelMatchesReference, RandomOperations) {
    const BitCase p = GetParam();
    std::mt19937 rng(static_cast<uint32_t>(p.N * 31 + p.O * 5 + p.L));
    BitModel fast(p.N, p.O, p.L);
    RefBitModel ref(p.N, p.O, p.L);
    for (int step = 0; step < 20000; ++step) {
        int op = static_cast<int>(rng() % 8);
        if (op < 3) {
            int v = static_cast<int>(rng() % p.N);
            fast.shift_context(v);
            ref.shift_context(v);
            continue;
        }
        if (op == 3 && step % 11 == 0) {
            fast.halve_all(1);
            ref.halve_all(1);
            continue;
        }
        // Bit 0 comes four times out of five, so its count reaches the limit while the other one
        // is still small, which tests the floor of 1.
        int b = rng() % 5 == 0 ? 1 : 0;
        SymbolInterval x{}, y{};
        fast.encode_lookup(b, x);
        ref.encode_lookup(b, y);
        expect_same(x, y, step);
        fast.update(b);
        ref.update(b);
    }
}

// The shapes include order 0 and order -1, where shifting the context must have no effect, and low
// limits for frequent halving.
INSTANTIATE_TEST_SUITE_P(Shapes, BitModelMatchesReference,
                         ::testing::Values(BitCase{16, 2, 255}, BitCase{49, 2, 30}, BitCase{9, 1, 255},
                                           BitCase{11, 1, 7}, BitCase{1, 0, 255}, BitCase{1, -1, 255},
                                           BitCase{6, 3, 12}));

// ------------------------------------------------------------ edge cases of the models

TEST(SymbolModel, FirstSymbolEscapesFreelyToOrderMinusOne) {
    SymbolModel m(8, 4, 2, 255);
    SymbolInterval iv{};
    // Orders 2, 1 and 0 are all empty, so three escapes come before the symbol is found.
    for (int k = 2; k >= 0; --k) {
        ASSERT_TRUE(m.encode_lookup(5, iv));
        EXPECT_EQ(iv.scale, 1u);  // an empty context: the escape is free
    }
    EXPECT_FALSE(m.encode_lookup(5, iv));
    // Order -1: eight symbols of count 1, the highest at the bottom, no escape share.
    EXPECT_EQ(iv.scale, 8u);
    // Symbols 7 and 6 lie below symbol 5 with a count of 1 each, hence [2, 3).
    EXPECT_EQ(iv.low_count, 2u);
    EXPECT_EQ(iv.high_count, 3u);
}

TEST(SymbolModel, ContextWhoseSymbolsWereAllOfferedAboveHasOnlyTheEscape) {
    SymbolModel m(4, 2, 1, 255);
    SymbolInterval iv{};
    // Escapes from the empty orders 1 and 0 and stops at order -1. The update then counts symbol 2
    // in both orders.
    while (m.encode_lookup(2, iv)) {
    }
    m.update(2);
    // Order 1 offers 2, which is then excluded below; asking for 3 escapes
    // there, and order 0 has seen only 2: escape count 1, empty symbol part.
    ASSERT_TRUE(m.encode_lookup(3, iv));
    // One count for symbol 2 and an escape share of 3 * 1 / (1 * 4) + 1 = 1.
    EXPECT_EQ(iv.scale, 2u);
    EXPECT_EQ(m.order(), 0);
    ASSERT_TRUE(m.encode_lookup(3, iv));
    EXPECT_EQ(iv.scale, 1u);
    EXPECT_EQ(iv.low_count, 0u);
    EXPECT_EQ(iv.high_count, 1u);
    // Symbol 2 was excluded once, in order 1. Meeting it again in order 0 must not lower the
    // number a second time.
    EXPECT_EQ(m.remaining_symbols(), 3);
    EXPECT_FALSE(m.encode_lookup(3, iv));  // order -1
    EXPECT_EQ(iv.scale, 3u);
    m.update(3);
}

TEST(SymbolModel, LimitHalvesTheContext) {
    SymbolModel m(4, 1, 0, 255);
    RefSymbolModel ref(4, 1, 0, 255);
    // Codes one symbol completely, with its escapes and its update. Both models get the same
    // number of lookups, so they stay in step.
    auto code = [&](int s) {
        SymbolInterval a{}, b{};
        for (;;) {
            bool ea = m.encode_lookup(s, a);
            ref.encode_lookup(s, b);
            if (!ea) break;
        }
        m.update(s);
        ref.update(s);
    };
    // Coded first, so that symbol 1 has a count of 1 when symbol 0 reaches the limit.
    code(1);
    for (int i = 0; i < 255; ++i) code(0);
    // Count of 0 reached 255 and halved to 127; symbol 1 (count 1) is gone.
    SymbolInterval iv{};
    EXPECT_FALSE(m.encode_lookup(0, iv));
    EXPECT_EQ(iv.high_count - iv.low_count, 127u);
    // Ends the lookup without counting anything. The symbols it offered would otherwise still be
    // excluded in the next one.
    m.update(-1);
    EXPECT_TRUE(m.encode_lookup(1, iv));
    m.update(-1);
}

TEST(SymbolModel, HalveAllDropsSymbolsOfCountOne) {
    SymbolModel m(4, 1, 0, 255);
    SymbolInterval iv{};
    // Leaves a count of 1 for symbol 3 and 2 for symbol 2.
    for (int s : {3, 2, 2}) {
        while (m.encode_lookup(s, iv)) {
        }
        m.update(s);
    }
    m.halve_all(1);
    EXPECT_TRUE(m.encode_lookup(3, iv));  // count 1 became 0
    // The lookup before has escaped to order -1, so the search must go back to order 0 before
    // symbol 2 is asked for.
    m.update(-1);
    EXPECT_FALSE(m.encode_lookup(2, iv));  // count 2 became 1
    EXPECT_EQ(iv.high_count - iv.low_count, 1u);
}

TEST(BitModel, HalvingNeverDropsACountBelowOne) {
    BitModel m(1, 0, 255);
    SymbolInterval iv{};
    m.encode_lookup(0, iv);
    // Raises the count of bit 0 from 1 to 11, while bit 1 stays at 1.
    for (int i = 0; i < 10; ++i) m.update(0);
    m.halve_all(4);
    m.encode_lookup(1, iv);
    EXPECT_EQ(iv.scale, 2u);  // 11 >> 4 = 0 -> 1, and 1 -> 1
}

TEST(BitModel, OrderMinusOneNeverAdapts) {
    BitModel m(1, -1, 255);
    SymbolInterval iv{};
    for (int i = 0; i < 1000; ++i) {
        // The interval must be [1, 2) of 2 each time, although bit 1 is the only one coded.
        m.encode_lookup(1, iv);
        EXPECT_EQ(iv.low_count, 1u);
        EXPECT_EQ(iv.high_count, 2u);
        EXPECT_EQ(iv.scale, 2u);
        m.update(1);
    }
}

// ------------------------------------------------------------ round trips through the coder

TEST(ByteSequence, RoundTripsIncludingEmpty) {
    std::mt19937 rng(11);
    // A short sequence, an empty one and one long run of the same byte. The noise added below
    // hardly compresses.
    std::vector<std::vector<uint8_t>> seqs = {{0x61, 0x62, 0x63}, {}, std::vector<uint8_t>(5000, 0)};
    std::vector<uint8_t> noise(3000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    seqs.push_back(noise);
    MemoryOut out;
    {
        ArithmeticCoder coder(&out.stream, ArithmeticCoder::ENCODING);
        for (auto& s : seqs) {
            encode_byte_sequence(coder, s.data(), static_cast<int32_t>(s.size()));
            // A flag after each sequence checks that the decoder stops exactly at its end. If it
            // took too much or too little, what follows would decode wrongly.
            encode_flag(coder, static_cast<int>(s.size() & 1));
        }
        coder.finish();
    }
    MemoryIn in(out.bytes());
    ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
    for (auto& s : seqs) {
        uint8_t* data = nullptr;
        // Starts at -1 so that the empty sequence passes only if the decoder really sets the size
        // to 0.
        int32_t size = -1;
        ASSERT_EQ(decode_byte_sequence(dec, 1 << 20, &data, &size), SequenceResult::OK);
        ASSERT_EQ(size, static_cast<int32_t>(s.size()));
        if (size == 0) EXPECT_EQ(data, nullptr);
        else EXPECT_EQ(std::memcmp(data, s.data(), s.size()), 0);
        // The decoder hands over the buffer, and the caller frees it with free(), which accepts
        // the null pointer of an empty sequence.
        std::free(data);
        EXPECT_EQ(decode_flag(dec), static_cast<int>(s.size() & 1));
    }
    // Reading a little past the end is normal here, since the decoder looks ahead and the flush
    // leaves out trailing zeros.
    EXPECT_LE(dec.bytes_past_end(), 4u);
}

TEST(ByteSequence, DamagedInputStopsWithBoundedOutput) {
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> junk(static_cast<size_t>(rng() % 40));
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        MemoryIn in(junk);
        ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
        uint8_t* data = nullptr;
        int32_t size = 0;
        // Junk may happen to decode as a sequence, so success and failure both pass. What counts
        // is that the size stays within the limit of 4096.
        SequenceResult r = decode_byte_sequence(dec, 4096, &data, &size);
        EXPECT_NE(r, SequenceResult::OUT_OF_MEMORY);
        EXPECT_LE(size, 4096);
        std::free(data);
    }
}

// One symbol and one bit of a random run of coding steps: the context, the
// caller's exclusion, the values, and a whole-model halving before them.
struct CodingStep {
    int context, kind, bound, symbol, bit;
    bool halve;
};

// The steps are drawn once and then replayed by each encoder and decoder, so all of them see the
// same operations. The symbol of a step is chosen so that its exclusion leaves it codable.
std::vector<CodingStep> coding_steps(const SymbolCase& p) {
    using Step = CodingStep;
    std::mt19937 rng(static_cast<uint32_t>(p.S * 17 + p.N + p.O + p.L));
    std::geometric_distribution<int> skew(0.3);
    std::vector<Step> steps;
    for (int i = 0; i < 6000; ++i) {
        Step st{};
        st.context = std::min(p.N - 1, skew(rng));
        st.kind = static_cast<int>(rng() % 8);  // 0-4 above, 5 equal, 6 below, 7 none
        // A quarter of the bounds are spread evenly, and the others lie near the top, where ABOVE
        // excludes only a few symbols.
        st.bound = std::min(p.S - 1, static_cast<int>(rng() % 4 == 0 ? rng() % p.S : p.S - 1 - skew(rng) % p.S));
        // True at steps 499, 999 and so on, 12 times in 6000 steps.
        st.halve = i % 500 == 499;
        st.bit = static_cast<int>(rng() % 4 == 0);
        int lo = 0, hi = p.S - 1;
        if (st.kind <= 4) hi = st.bound;
        if (st.kind == 6) lo = st.bound;
        // A quarter of the symbols are spread over the allowed range from lo to hi. The others lie
        // close to lo, so that counts build up.
        int s = rng() % 4 == 0 && hi >= lo ? lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1))
                                           : std::min(hi, lo + skew(rng));
        // EQUAL excludes the bound itself, so the symbol moves one down, or one up when it is
        // already the lowest.
        if (st.kind == 5 && s == st.bound) s = s > lo ? s - 1 : s + 1;
        // Falls back to symbol 0 without an exclusion, which can be coded in any alphabet.
        if (s > hi || s < 0 || s >= p.S) {
            st.kind = 7;
            s = 0;
        }
        st.symbol = s;
        steps.push_back(st);
    }
    return steps;
}

// The model operations before a step's symbol and bit.
void set_up_step(SymbolModel& m, BitModel& b, const CodingStep& st) {
    if (st.halve) {
        m.halve_all(1);
        b.halve_all(1);
    }
    m.shift_context(st.context);
    // The bit models of these tests have 16 context values, so larger symbols are folded into that
    // range.
    b.shift_context(st.symbol % 16);
    if (st.kind <= 4) m.exclude(SymbolModel::ABOVE, st.bound);
    if (st.kind == 5) m.exclude(SymbolModel::EQUAL, st.bound);
    if (st.kind == 6) m.exclude(SymbolModel::BELOW, st.bound);
}

// The coding operations (encode, decode) against the interval operations
// one at a time: the same bytes from the same symbols, and back, for
// alphabets with one vector of sums, several, and too large counts for them.
class ModelCodingMatchesLookups : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(ModelCodingMatchesLookups, SameBytesAndSymbols) {
    const SymbolCase p = GetParam();
    const std::vector<CodingStep> steps = coding_steps(p);
    const auto set_up = set_up_step;
    MemoryOut fast_out, lookup_out;
    {
        ArithmeticCoder fast(&fast_out.stream, ArithmeticCoder::ENCODING);
        ArithmeticCoder lookup(&lookup_out.stream, ArithmeticCoder::ENCODING);
        SymbolModel m1(p.S, p.N, p.O, p.L), m2(p.S, p.N, p.O, p.L);
        BitModel b1(16, 2, 255), b2(16, 2, 255);
        for (const CodingStep& st : steps) {
            set_up(m1, b1, st);
            set_up(m2, b2, st);
            // One call does the whole work of the loop below: the lookups, the escapes, the coding
            // and the update.
            m1.encode(fast, st.symbol);
            b1.encode(fast, st.bit);
            SymbolInterval iv{};
            for (bool escaped = true; escaped;) {
                escaped = m2.encode_lookup(st.symbol, iv);
                // An interval with scale 1 is the whole range and leaves the coder as it is, so it
                // can be skipped without changing the bytes. This happens at empty contexts.
                if (iv.scale != 1) lookup.encode(iv);
            }
            m2.update(st.symbol);
            b2.encode_lookup(st.bit, iv);
            lookup.encode(iv);
            b2.update(st.bit);
        }
        fast.finish();
        lookup.finish();
    }
    ASSERT_EQ(fast_out.bytes(), lookup_out.bytes());
    MemoryIn in(fast_out.bytes());
    ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
    // Decoding starts from fresh models, which must go through the same states as those of the
    // encoder.
    SymbolModel m(p.S, p.N, p.O, p.L);
    BitModel b(16, 2, 255);
    for (size_t i = 0; i < steps.size(); ++i) {
        set_up(m, b, steps[i]);
        ASSERT_EQ(m.decode(dec), steps[i].symbol) << "step " << i;
        ASSERT_EQ(b.decode(dec), steps[i].bit) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ModelCodingMatchesLookups,
                         ::testing::Values(SymbolCase{11, 11, 2, 255}, SymbolCase{15, 4, 2, 255},
                                           SymbolCase{8, 8, 2, 9}, SymbolCase{50, 26, 1, 255},
                                           SymbolCase{64, 64, 1, 30}, SymbolCase{257, 256, 1, 255},
                                           SymbolCase{5, 3, 3, 6}, SymbolCase{12, 12, 0, 40}));

// The models built for a shape known at compile time against the same
// models of any shape: the same bytes, and back. The shapes around the
// boundary of one vector of sums (15 and 16 symbols) and the ones in use.
template <class Shape>
class ShapedModelsMatchModels : public ::testing::Test {};

// Typed tests vary a type and not a value, so the four numbers are wrapped in one.
template <int kS, int kN, int kO, int kL>
struct ShapeCase {
    static constexpr SymbolCase value{kS, kN, kO, kL};
};
using ShapeCases = ::testing::Types<ShapeCase<11, 11, 2, 255>, ShapeCase<15, 4, 2, 255>, ShapeCase<16, 5, 2, 255>,
                                    ShapeCase<8, 8, 2, 9>, ShapeCase<50, 26, 1, 255>, ShapeCase<5, 3, 3, 6>,
                                    ShapeCase<12, 12, 0, 40>>;
TYPED_TEST_SUITE(ShapedModelsMatchModels, ShapeCases);

TYPED_TEST(ShapedModelsMatchModels, SameBytesAndSymbols) {
    // Must be constexpr, because its members serve as template arguments below.
    constexpr SymbolCase p = TypeParam::value;
    const std::vector<CodingStep> steps = coding_steps(p);
    using Symbols = ShapedSymbolModel<p.S, p.O, p.L>;
    using Bits = ShapedBitModel<2, 255>;
    MemoryOut plain_out, shaped_out;
    {
        ArithmeticCoder plain(&plain_out.stream, ArithmeticCoder::ENCODING);
        ArithmeticCoder shaped(&shaped_out.stream, ArithmeticCoder::ENCODING);
        SymbolModel m1(p.S, p.N, p.O, p.L);
        BitModel b1(16, 2, 255);
        // The number of context values is still given at run time. Only symbols, order and limit
        // are part of the type.
        Symbols m2(p.N);
        Bits b2(16);
        for (const CodingStep& st : steps) {
            set_up_step(m1, b1, st);
            set_up_step(m2, b2, st);
            m1.encode(plain, st.symbol);
            b1.encode(plain, st.bit);
            m2.encode(shaped, st.symbol);
            b2.encode(shaped, st.bit);
        }
        plain.finish();
        shaped.finish();
    }
    ASSERT_EQ(plain_out.bytes(), shaped_out.bytes());
    MemoryIn in(shaped_out.bytes());
    ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
    Symbols m(p.N);
    Bits b(16);
    for (size_t i = 0; i < steps.size(); ++i) {
        set_up_step(m, b, steps[i]);
        ASSERT_EQ(m.decode(dec), steps[i].symbol) << "step " << i;
        ASSERT_EQ(b.decode(dec), steps[i].bit) << "step " << i;
    }
}

TEST(SymbolModel, DecodesWhatItEncodedWithExclusions) {
    std::mt19937 rng(9);
    std::vector<int> symbols, limits;
    MemoryOut out;
    {
        ArithmeticCoder coder(&out.stream, ArithmeticCoder::ENCODING);
        SymbolModel m(11, 11, 2, 255);
        BitModel bits(16, 2, 255);
        for (int i = 0; i < 20000; ++i) {
            int limit = static_cast<int>(rng() % 11);
            // Never above the limit, so the ABOVE exclusion cannot hit the symbol that is coded
            // next.
            int s = std::min(limit, static_cast<int>(rng() % 4));
            symbols.push_back(s);
            limits.push_back(limit);
            m.shift_context(s);
            m.shift_context(limit);
            m.exclude(SymbolModel::ABOVE, limit);
            m.encode(coder, s);
            bits.shift_context(s);
            bits.encode(coder, s & 1);
            // Takes place after the symbol, and for the symbol model only. The decoding loop must
            // halve at the same index, or its counts would drift apart from here on.
            if (i % 1000 == 999) m.halve_all(1);
        }
        coder.finish();
    }
    MemoryIn in(out.bytes());
    ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
    // Mirror the encoder's order of operations exactly.
    SymbolModel m2(11, 11, 2, 255);
    BitModel bits2(16, 2, 255);
    for (size_t i = 0; i < symbols.size(); ++i) {
        // The contexts here are the values themselves, which a real caller
        // would not know yet; the test only needs both sides to agree.
        m2.shift_context(symbols[i]);
        m2.shift_context(limits[i]);
        m2.exclude(SymbolModel::ABOVE, limits[i]);
        ASSERT_EQ(m2.decode(dec), symbols[i]) << i;
        bits2.shift_context(symbols[i]);
        ASSERT_EQ(bits2.decode(dec), symbols[i] & 1);
        if (i % 1000 == 999) m2.halve_all(1);
    }
}


// set_context(a, b) against shift_context(a), shift_context(b) on models
// of any shape (checked against the reference models above), with the context moved on by single values in between
// (which start from the last value set_context gave) and with escapes, whose
// lower orders take the order-1 context: the same intervals, and back.
TEST(Models, SetContextCodesAsTwoShifts) {
    struct Case {
        int S, N, L;
    };
    for (const Case c : {Case{11, 11, 255}, Case{11, 23, 255}, Case{8, 8, 9}}) {
        SCOPED_TRACE(c.N);
        std::mt19937 rng(static_cast<uint32_t>(c.N));
        struct Step {
            // The two values for set_context, the number of single shifts after it (0 to 2), and
            // what is then coded.
            int a, b, shifts, symbol, bit;
        };
        std::vector<Step> steps;
        for (int i = 0; i < 8000; ++i) {
            // Skewed values, so that contexts repeat and adapt.
            auto value = [&] { return static_cast<int>(rng() % 4 == 0 ? rng() % c.N : rng() % 3); };
            // The values in a braced list are evaluated from left to right, so the order of the
            // random draws is fixed.
            steps.push_back({value(), value(), static_cast<int>(rng() % 3), std::min(c.S - 1, value()),
                             static_cast<int>(rng() % 3 == 0)});
        }
        // Computed from the step alone, so both sides shift in the same values. The modulo keeps
        // them within the context range.
        auto shift_values = [&](const Step& st, int k) { return (st.a + st.symbol + k) % c.N; };
        MemoryOut out;
        {
            ArithmeticCoder coder(&out.stream, ArithmeticCoder::ENCODING);
            SymbolModel m(c.S, c.N, 2, c.L);
            BitModel b(c.N, 2, 255);
            for (const Step& st : steps) {
                // The encoding side uses plain shifts and single lookups, and the decoding side
                // uses set_context. Any difference in the contexts shows up as a wrong symbol or
                // bit.
                m.shift_context(st.a);
                m.shift_context(st.b);
                b.shift_context(st.a);
                b.shift_context(st.b);
                for (int k = 0; k < st.shifts; ++k) {
                    m.shift_context(shift_values(st, k));
                    b.shift_context(shift_values(st, k));
                }
                SymbolInterval iv{};
                for (bool escaped = true; escaped;) {
                    escaped = m.encode_lookup(st.symbol, iv);
                    if (iv.scale != 1) coder.encode(iv);
                }
                m.update(st.symbol);
                b.encode_lookup(st.bit, iv);
                coder.encode(iv);
                b.update(st.bit);
            }
            coder.finish();
        }
        MemoryIn in(out.bytes());
        ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
        ShapedSymbolModel<11, 2, 255> shaped(c.N);
        SymbolModel plain(c.S, c.N, 2, c.L);
        ShapedBitModel<2, 255> bits(c.N);
        // The shaped type is fixed to 11 symbols and limit 255, so it fits the first two cases.
        // The third is decoded with the plain model.
        const bool use_shaped = c.S == 11 && c.L == 255;
        SymbolModel& m = use_shaped ? static_cast<SymbolModel&>(shaped) : plain;
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& st = steps[i];
            m.set_context(st.a, st.b);
            bits.set_context(st.a, st.b);
            for (int k = 0; k < st.shifts; ++k) {
                m.shift_context(shift_values(st, k));
                bits.shift_context(shift_values(st, k));
            }
            // Decodes on the object of its own type and not through m, so the call is resolved for
            // the shaped class.
            ASSERT_EQ(use_shaped ? shaped.decode(dec) : plain.decode(dec), st.symbol) << "step " << i;
            ASSERT_EQ(bits.decode(dec), st.bit) << "step " << i;
        }
    }
}


// Contexts that see only a few symbols, many times: their highest counts run
// up to the limit while one to a few symbols take part, under exclusions of
// every size, so the small alphabets' escape counts are used at every highest
// count; against the reference model, and back.
TEST(SymbolModel, FewSymbolsWithHighCountsMatchReference) {
    // The number of different symbols a run may contain. With 1, only symbol 0 occurs and its
    // count climbs to the limit again and again.
    for (const int spread : {1, 2, 3, 5, 11}) {
        SCOPED_TRACE(spread);
        std::mt19937 rng(static_cast<uint32_t>(spread));
        struct Step {
            int context, bound, symbol;
        };
        std::vector<Step> steps;
        for (int i = 0; i < 30000; ++i) {
            // Mostly symbol 0, the others of the spread now and then.
            const int symbol = rng() % 8 == 0 ? static_cast<int>(rng() % static_cast<uint32_t>(spread)) : 0;
            // Lies between the symbol and 10, so the symbol stays codable: for symbol 4 the bound
            // is 4 to 10, which excludes between six symbols and none.
            const int bound = symbol + static_cast<int>(rng() % static_cast<uint32_t>(11 - symbol));
            // Two context values give just four contexts of order 2, so 30000 steps fill each of
            // them many times over.
            steps.push_back({static_cast<int>(rng() % 3 == 0), bound, symbol});
        }
        MemoryOut ref_out, shaped_out;
        {
            ArithmeticCoder ref_coder(&ref_out.stream, ArithmeticCoder::ENCODING);
            ArithmeticCoder shaped_coder(&shaped_out.stream, ArithmeticCoder::ENCODING);
            RefSymbolModel ref(11, 2, 2, 255);
            ShapedSymbolModel<11, 2, 255> shaped(2);
            for (const Step& st : steps) {
                ref.shift_context(st.context);
                shaped.shift_context(st.context);
                ref.exclude(SymbolModel::ABOVE, st.bound);
                shaped.exclude(SymbolModel::ABOVE, st.bound);
                SymbolInterval iv{};
                for (bool escaped = true; escaped;) {
                    escaped = ref.encode_lookup(st.symbol, iv);
                    // Free escapes are left out here too, as coding them would not change the
                    // bytes.
                    if (iv.scale != 1) ref_coder.encode(iv);
                }
                ref.update(st.symbol);
                shaped.encode(shaped_coder, st.symbol);
            }
            ref_coder.finish();
            shaped_coder.finish();
        }
        // Equal bytes show that the shaped model made the same intervals as the reference. The
        // loop below then checks that its decoder follows them.
        ASSERT_EQ(shaped_out.bytes(), ref_out.bytes());
        MemoryIn in(shaped_out.bytes());
        ArithmeticCoder dec(&in.stream, ArithmeticCoder::DECODING);
        ShapedSymbolModel<11, 2, 255> m(2);
        for (size_t i = 0; i < steps.size(); ++i) {
            m.shift_context(steps[i].context);
            m.exclude(SymbolModel::ABOVE, steps[i].bound);
            ASSERT_EQ(m.decode(dec), steps[i].symbol) << "step " << i;
        }
    }
}

}  // namespace
