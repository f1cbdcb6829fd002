// Every text the codec reports, in one table: the error and warning
// messages of the stages (printf formats where they carry numbers), the
// result lines of a conversion and the names of memory sides. Stages and
// tests name the entries; the texts themselves appear nowhere else.
#pragma once

namespace messages {

// ---- Codec instance and streams
inline constexpr char kInputOpen[] = "error opening input stream";
inline constexpr char kOutputOpen[] = "error opening output stream";
inline constexpr char kUnknownFiletype[] = "filetype of input stream is unknown";
inline constexpr char kOutOfMemory[] = "out of memory error";
inline constexpr char kWriteError[] = "write error, possibly drive is full";
inline constexpr char kInputTooLarge[] = "input is too large";
// Result lines: output name, output size in percent of the input, milliseconds.
inline constexpr char kCompressed[] = "Compressed to %s (%.2f%%) in %ims";
inline constexpr char kDecompressed[] = "Decompressed to %s (%.2f%%) in %ims";
inline constexpr char kUnknownResult[] = "Unknown filetype";
inline constexpr char kJpegInMemory[] = "JPG in memory";
inline constexpr char kTvkInMemory[] = "TVK in memory";

// ---- JPEG marker segments and image set-up
inline constexpr char kSegmentSize[] = "size mismatch in marker segment FF %2X";
inline constexpr char kPrecision[] = "%i bit data precision is not supported";
inline constexpr char kResolution[] = "resolution is %ix%i, possible malformed JPEG";
inline constexpr char kTooManyComponents[] = "image has %i components, max 4 are supported";
inline constexpr char kDhtSize[] = "size mismatch in dht marker";
inline constexpr char kDqtSize[] = "size mismatch in dqt marker";
inline constexpr char kScanComponents[] = "%i components in scan, only %i are allowed";
inline constexpr char kScanWithoutComponents[] = "scan without components";
inline constexpr char kComponentId[] = "component id mismatch in start-of-scan";
inline constexpr char kTableNumber[] = "huffman table number mismatch";
inline constexpr char kSpectralSelection[] = "spectral selection parameter out of range";
inline constexpr char kSuccessiveApproximation[] = "successive approximation parameter out of range";
inline constexpr char kSof3[] = "sof3 marker found, image is coded lossless";
inline constexpr char kSof5[] = "sof5 marker found, image is coded diff. sequential";
inline constexpr char kSof6[] = "sof6 marker found, image is coded diff. progressive";
inline constexpr char kSof7[] = "sof7 marker found, image is coded diff. lossless";
inline constexpr char kSof9[] = "sof9 marker found, image is coded arithm. sequential";
inline constexpr char kSof10[] = "sof10 marker found, image is coded arithm. progressive";
inline constexpr char kSof11[] = "sof11 marker found, image is coded arithm. lossless";
inline constexpr char kSof13[] = "sof13 marker found, image is coded arithm. diff. sequential";
inline constexpr char kSof14[] = "sof14 marker found, image is coded arithm. diff. progressive";
inline constexpr char kSof15[] = "sof15 marker found, image is coded arithm. diff. lossless";
inline constexpr char kSoiOutOfPlace[] = "soi marker found out of place";
inline constexpr char kEoiOutOfPlace[] = "eoi marker found out of place";
inline constexpr char kRstOutOfPlace[] = "rst marker found out of place";
inline constexpr char kUnknownMarker[] = "unknown marker found: FF %2X";
inline constexpr char kHeaderIncomplete[] = "header contains incomplete information";
inline constexpr char kFrameIncomplete[] = "header information is incomplete";

// ---- JPEG stream reading, Huffman decoding and encoding
inline constexpr char kUnexpectedEnd[] = "unexpected end of data encountered";
inline constexpr char kRstAbuse[] = "Severe false use of RST markers (%i)";
inline constexpr char kTableMissing[] = "huffman table missing in scan%i";
inline constexpr char kDecodeError[] = "decode error in scan%i / mcu%i";
inline constexpr char kEncodeError[] = "encode error in scan%i / mcu%i";
inline constexpr char kInefficient[] = "reconstruction of inefficient coding not supported";
inline constexpr char kPadbits[] = "inconsistent use of padbits";
inline constexpr char kTruncated[] = "coded image data truncated / too short";
inline constexpr char kSurplus[] = "surplus data found after coded image data";

// ---- TVK format
inline constexpr char kZeroQuant[] = "quantization value 0 not supported: cmp%i, frq%i";
inline constexpr char kValueRange[] = "value out of range error: cmp%i, frq%i, val %i, max %i";
inline constexpr char kDamaged[] = "compressed data is damaged or truncated";
inline constexpr char kModelParams[] =
    "unsupported model parameters: cmp%i, segment count %i, noise threshold %i";
inline constexpr char kVersionMissing[] = "unexpected end of file, version byte missing";
inline constexpr char kNewerVersion[] = "unknown header code, use newer version of %s";
inline constexpr char kIncompatible[] = "incompatible file, use %s v%i.%i";
inline constexpr char kIntegrityMetadata[] = "integrity check not possible when discarding metadata";
inline constexpr char kIntegrityNotIdentical[] =
    "integrity check not possible: the file would not restore identically";
inline constexpr char kIntegrityNoJpeg[] = "integrity check not possible: the JPEG is not at hand";
inline constexpr char kIntegrityDamaged[] = "damaged integrity tag";
inline constexpr char kIntegrityFailed[] =
    "integrity check failed: the restored JPEG differs from the original";

}  // namespace messages
