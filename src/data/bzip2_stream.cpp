/*
 * Turns bytes into bzip2 data and back, passing each piece of output to a caller-supplied sink.
 * Both classes hold one libbz2 stream and one fixed output buffer: the stream points at the
 * caller's input, the library fills the buffer, and the filled part goes to the sink before the
 * buffer is reused. Callers write as often as they like and then call finish, which ends the
 * compressed stream or checks that the decoded data was complete. The two whole-text functions run
 * that sequence with a sink that appends to a string.
 */
#include "data/bzip2_stream.h"

#include <limits>

namespace tamblor {

namespace {

// Input is handed to the library in parts that fit its unsigned counters.
constexpr std::size_t kMaxInputPart = std::numeric_limits<unsigned int>::max() / 2;

std::string codeName(int code) {
  switch (code) {
    case BZ_SEQUENCE_ERROR: return "BZ_SEQUENCE_ERROR";
    case BZ_PARAM_ERROR: return "BZ_PARAM_ERROR";
    case BZ_MEM_ERROR: return "BZ_MEM_ERROR";
    case BZ_DATA_ERROR: return "BZ_DATA_ERROR";
    case BZ_DATA_ERROR_MAGIC: return "BZ_DATA_ERROR_MAGIC (not bzip2 data)";
    case BZ_IO_ERROR: return "BZ_IO_ERROR";
    case BZ_UNEXPECTED_EOF: return "BZ_UNEXPECTED_EOF";
    case BZ_OUTBUFF_FULL: return "BZ_OUTBUFF_FULL";
    case BZ_CONFIG_ERROR: return "BZ_CONFIG_ERROR";
    default: return "code " + std::to_string(code);
  }
}

[[noreturn]] void fail(const std::string& doing, int code) {
  throw Bzip2Error("bzip2 " + doing + ": " + codeName(code));
}

void setInput(bz_stream& stream, std::string_view part) {
  // The library only reads through next_in.
  stream.next_in = const_cast<char*>(part.data());
  stream.avail_in = static_cast<unsigned int>(part.size());
}

}  // namespace

// ---------------------------------------------------------------- compression

Bzip2Compressor::Bzip2Compressor(ChunkSink sink) : sink_(std::move(sink)), chunk_(kBzip2OutputChunk) {
  int code = BZ2_bzCompressInit(&stream_, kBzip2BlockSize, 0, 0);
  if (code != BZ_OK) fail("compression start", code);
}

Bzip2Compressor::~Bzip2Compressor() { BZ2_bzCompressEnd(&stream_); }

void Bzip2Compressor::write(std::string_view bytes) {
  if (finished_) fail("compression", BZ_SEQUENCE_ERROR);
  while (!bytes.empty()) {
    // With a 32-bit unsigned int, 5,000,000,000 bytes go in as parts of 2,147,483,647,
    // 2,147,483,647 and 705,032,706.
    std::string_view part = bytes.substr(0, kMaxInputPart);
    bytes.remove_prefix(part.size());
    drain(BZ_RUN, part);
  }
}

void Bzip2Compressor::finish() {
  if (finished_) return;
  drain(BZ_FINISH, {});
  finished_ = true;
}

void Bzip2Compressor::drain(int action, std::string_view input) {
  // Input is set once per call; the library advances next_in and avail_in itself, so the loop
  // renews just the output side.
  setInput(stream_, input);
  while (true) {
    stream_.next_out = chunk_.data();
    stream_.avail_out = static_cast<unsigned int>(chunk_.size());
    int code = BZ2_bzCompress(&stream_, action);
    std::size_t produced = chunk_.size() - stream_.avail_out;
    // The view points into chunk_, which the next pass overwrites, so the sink must use or copy
    // the bytes before it returns.
    if (produced > 0) sink_(std::string_view(chunk_.data(), produced));
    if (action == BZ_RUN) {
      if (code != BZ_RUN_OK) fail("compression", code);
      // Consumed input is enough to stop here, because libbz2 keeps pending output for the next
      // call. BZ_FINISH has no later call to rely on and loops until BZ_STREAM_END.
      if (stream_.avail_in == 0) return;
    } else {
      if (code == BZ_STREAM_END) return;
      if (code != BZ_FINISH_OK) fail("compression end", code);
    }
  }
}

// ---------------------------------------------------------------- decompression

Bzip2Decompressor::Bzip2Decompressor(ChunkSink sink) : sink_(std::move(sink)), chunk_(kBzip2OutputChunk) {}

Bzip2Decompressor::~Bzip2Decompressor() { end(); }

void Bzip2Decompressor::begin() {
  stream_ = bz_stream{};
  int code = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (code != BZ_OK) fail("decompression start", code);
  open_ = true;
}

void Bzip2Decompressor::end() {
  // open_ is set after a successful start, so a failed begin or a second end releases nothing.
  if (open_) BZ2_bzDecompressEnd(&stream_);
  open_ = false;
}

void Bzip2Decompressor::write(std::string_view compressed) {
  while (!compressed.empty()) {
    if (!open_) {
      begin();
      completeOne_ = false;
    }
    std::string_view part = compressed.substr(0, kMaxInputPart);
    setInput(stream_, part);
    int code = BZ_OK;
    // A completely filled buffer (16376 bytes) may mean more decoded output is waiting, so the
    // loop calls again even with no input left.
    while (stream_.avail_in > 0 || code == BZ_OK) {
      stream_.next_out = chunk_.data();
      stream_.avail_out = static_cast<unsigned int>(chunk_.size());
      code = BZ2_bzDecompress(&stream_);
      std::size_t produced = chunk_.size() - stream_.avail_out;
      if (code != BZ_OK && code != BZ_STREAM_END) fail("decompression", code);
      if (produced > 0) sink_(std::string_view(chunk_.data(), produced));
      if (code == BZ_STREAM_END) break;
      // All input taken and the output buffer not filled: more input needed.
      if (stream_.avail_in == 0 && produced < chunk_.size()) break;
    }
    // Bytes behind the end of a stream stay in compressed; the next pass opens a new stream for
    // them.
    compressed.remove_prefix(part.size() - stream_.avail_in);
    if (code == BZ_STREAM_END) {
      end();
      completeOne_ = true;
    }
  }
}

void Bzip2Decompressor::finish() {
  // An open stream was cut short; completeOne_ also catches the case where nothing was written.
  if (open_ || !completeOne_) fail("decompression", BZ_UNEXPECTED_EOF);
}

std::string bzip2Compress(std::string_view bytes) {
  std::string out;
  Bzip2Compressor compressor([&out](std::string_view chunk) { out.append(chunk); });
  compressor.write(bytes);
  compressor.finish();
  return out;
}

std::string bzip2Decompress(std::string_view compressed) {
  std::string out;
  Bzip2Decompressor decompressor([&out](std::string_view chunk) { out.append(chunk); });
  decompressor.write(compressed);
  decompressor.finish();
  return out;
}

}  // namespace tamblor
