// Coding of one component's coefficients as the six pieces of the TVK body:
// coefficient order, inner nonzero counts, inner coefficients, edge nonzero
// counts, edge coefficients, DC residuals. Each piece has its own models and
// draws its contexts from what was coded before it.
#pragma once

#include <cstdint>

class ArithmeticCoder;
struct CodecInstance;

// segment(s, n): how many breakpoints of row s (1..49) are <= n (0..49).
int segment_of(int s, int n);

// Both fail only for lack of memory ("out of memory error") and, when
// decoding, for data that no encoder writes (damaged or truncated input).
bool encode_component(ArithmeticCoder& coder, CodecInstance* inst, int c);
bool decode_component(ArithmeticCoder& coder, CodecInstance* inst, int c);

// Every component, on inst->body_threads threads (at most four) when there
// are more than one and the image has kMinThreadedBlocks blocks (codec.h):
// the models run on worker threads and this thread codes their intervals.
// The same bytes as
// encode_component for each component in turn.
bool encode_components(ArithmeticCoder& coder, CodecInstance* inst);

// The intervals that encode_components codes on several threads, every
// task's after the one before, in sink (for measurements of the coder).
class IntervalSink;
bool encode_components_to(IntervalSink& sink, CodecInstance* inst);
