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

