// The work of each fuzz target on one input, shared by the libFuzzer
// programs (built with clang) and by the replay of fuzz/regress/ that every
// build runs as an ordinary test. Each returns normally for any input that
// the codec handles soundly (converted, or refused with a message) and
// aborts when it catches the codec out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik_fuzz {

// Frames whose planes would take more than this are refused: a damaged
// header declaring a large frame would otherwise make every input allocate
// and clear megabytes, and the fuzzer would crawl instead of exploring.
// 128 KiB hold about 980 blocks (a gray frame of 250 x 250 pixels), more
// than any seed needs.
constexpr uint64_t kPlaneBudget = uint64_t(1) << 17;
// Likewise a damaged TVK header that decodes into an endless byte sequence
// (each decoded byte costs a symbol search): the runs keep inputs to 4096
// bytes, and no JPEG header of that size is longer.
constexpr int64_t kSequenceBudget = 4096;

// The input as a JPEG stream, compressed with warnings let through; where
// its marker structure settles a refusal early (JpegReadWatch), the bytes up
// to there must be refused alike.
void jpeg_one(const uint8_t* data, size_t size);
// The input as a TVK stream ("JS" put in front when missing), restored.
void tvk_one(const uint8_t* data, size_t size);
// The input as a JPEG stream, compressed and, when that succeeds, restored:
// the result must be the input byte for byte; compressed without its
// metadata and tagged, it must restore with its tag checked.
void roundtrip_one(const uint8_t* data, size_t size);

// Frames up to this size for the threads target: compression goes on
// several threads from 4096 blocks on (a gray frame of 512 x 512 pixels).
constexpr uint64_t kThreadsPlaneBudget = uint64_t(1) << 20;
// The input as a JPEG stream, compressed on one thread and on three (and
// with warnings stopping it or let through): the results must agree in
// every respect, the message and the bytes included.
void threads_one(const uint8_t* data, size_t size);

// The entry for a target name ("jpeg", "tvk", "roundtrip", "threads"); none if unknown.
using Entry = void (*)(const uint8_t*, size_t);
Entry entry_for(const char* name);

}  // namespace tarvik_fuzz
