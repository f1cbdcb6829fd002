// Streams of the codec.
//
// Every byte the codec reads or writes goes through these three classes
// (the Huffman coders' bits through codec/frame/bit_io.h). None of them
// throws: each keeps an error (or end) flag that its owner tests. All
// buffers come from the system allocator (malloc/realloc/free) because they
// pass from one class to the next and finally to the caller of the codec,
// who releases them with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "codec/frame/output_file.h"

// A growable byte buffer. Grows in fixed steps of 64 KiB (not by doubling) and
// keeps a margin of 2 bytes below its capacity.
struct ByteWriter {
    uint8_t error = 0;        // 1 after an allocation failure; later writes are ignored
    uint8_t* data = nullptr;  // capacity bytes allocated, contents beyond size undefined
    int32_t capacity = 0;
    int32_t grow_step = 65536;
    int32_t size = 0;
    uint8_t owns_data = 1;    // 0 once get_data has handed the buffer out

    explicit ByteWriter(int32_t initial_capacity = 0);
    ~ByteWriter();
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    void write_byte(uint8_t b) {
        if (error) return;
        if (size >= capacity - 2 && !grow()) return;
        data[size++] = b;
    }
    void write_bytes(const void* p, int32_t n);
    // Hands the bytes (shrunk to exactly size) to the caller; none when empty or in error.
    uint8_t* get_data();
    uint8_t* peek_data() { return data; }
    int32_t get_size() const { return size; }
    void clear() { size = 0; }

private:
    bool grow();
};

// Reads a memory buffer it does not own.
struct ByteReader {
    uint8_t eof = 0;
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t pos = 0;

    ByteReader(const uint8_t* buffer, int32_t n);
    // Copies up to n bytes; sets eof when fewer than n remained.
    int32_t read_bytes(void* dst, int32_t n);
};

// The instance's input or output: a file (medium 0), a memory buffer
// (medium 1), or standard input/output (medium 2). A file output is written
// whole or not at all: its bytes go to a temporary file that commit_output
// gives the final name; destroying the stream uncommitted removes it.
struct DataStream {
    enum Medium : int32_t { FILE_MEDIUM = 0, MEMORY = 1, STANDARD = 2 };
    enum Mode : int32_t { READ = 0, WRITE = 1 };

    FILE* file = nullptr;
    ByteWriter* writer = nullptr;
    ByteReader* reader = nullptr;
    uint8_t owns_source = 0;
    const void* source = nullptr;  // medium 0: file name; media 1, 2: buffer read from
    int32_t mode = 0;
    int32_t medium = 0;
    int32_t size = 0;
    OutputFile* output = nullptr;  // medium 0 in write mode
    uint8_t no_memory = 0;         // opening failed for want of memory

    DataStream(const void* source, int32_t medium, int32_t size, int32_t mode);
    ~DataStream();
    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    bool has_error() const;
    // The error is a failed allocation (opening, or growing a memory or
    // standard-output buffer), not the medium's own: the conversion reports
    // "out of memory error", not a write or open error.
    bool out_of_memory() const { return no_memory || (writer && writer->error); }
    // The message for this stream's error: medium_error ("error opening
    // output stream", "write error, ...") unless memory ran out.
    MessageCode error_code(MessageCode medium_error) const {
        return out_of_memory() ? MessageCode::OutOfMemory : medium_error;
    }
    // Medium 0 in write mode: finishes the file (see OutputFile::commit).
    // Other streams have nothing to finish.
    OutputStatus commit_output(const char* attributes_from, bool replace);
    int32_t read(void* dst, int32_t item_size, int32_t count);
    int32_t write(const void* src, int32_t item_size, int32_t count);
    // Fast single-byte forms of read/write with the same results.
    int read_byte() {  // -1 at the end of the data
        if (medium == FILE_MEDIUM) return file ? std::getc(file) : -1;
        if (!reader || reader->pos >= reader->size) {
            if (reader) reader->eof = 1;
            return -1;
        }
        return reader->data[reader->pos++];
    }
    void write_byte(uint8_t b) {
        if (medium == FILE_MEDIUM) {
            if (file) std::putc(b, file);
        } else if (writer) {
            writer->write_byte(b);
        }
    }
    int32_t get_position() const;
    int32_t get_size();
    // Medium 1 only: the source (read mode) or the written bytes, handed to
    // the caller (write mode).
    uint8_t* get_buffer();
};
