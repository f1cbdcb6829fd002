// The compressed-format layer: coefficient preparation and the TVK container.
// Each stage is a function of the instance that returns success and reports
// trouble through error_level and message.
#pragma once

struct CodecInstance;

// Compression stages, after Huffman decoding.
bool range_check(CodecInstance* inst);
bool basis_tables(CodecInstance* inst);
bool dc_forward(CodecInstance* inst);
bool block_statistics(CodecInstance* inst);
bool tvk_encode(CodecInstance* inst);

// Decompression stages, before Huffman re-encoding (basis_tables in between).
bool tvk_decode(CodecInstance* inst);
bool dc_inverse(CodecInstance* inst);
// dc_inverse for component c alone (basis_tables done); the restore's
// writer thread runs it on each component as the decoder finishes it.
bool dc_inverse_one(CodecInstance* inst, int c);

// The automatic model parameters (noise threshold and segment count) of
// component c, from its block_count and param_class.
void derive_model_params(CodecInstance* inst, int c);
// Those of every component when inst->auto_model_params asks for them, once
// the image is set up: tvk_encode and tvk_decode call it themselves; code
// that runs the model coder without them (encode_components_to) calls it
// first.
void derive_auto_model_params(CodecInstance* inst);
