#pragma once
// bzip2 through libbz2's stream interface, chunk by chunk: neither side ever
// holds the whole input or output. Compression uses block size 9 (900 000
// bytes) and the library's default work factor; its output comes in chunks of
// at most kBzip2OutputChunk bytes. Decompression reads one bzip2 stream, or
// several written one after another (as the bzip2 tool reads them).
#include <bzlib.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tamblor {

inline constexpr int kBzip2BlockSize = 9;
inline constexpr std::size_t kBzip2OutputChunk = 16376;

// A failure reported by libbz2 (or a stream that ends too early): "bzip2 " +
// what was being done + ": " + the library's name for the code.
class Bzip2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives each chunk of output as it is produced (never an empty one).
using ChunkSink = std::function<void(std::string_view chunk)>;

class Bzip2Compressor {
 public:
  explicit Bzip2Compressor(ChunkSink sink);
  ~Bzip2Compressor();
  Bzip2Compressor(const Bzip2Compressor&) = delete;
  Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

  // Compresses more input; chunks reach the sink as blocks fill up.
  void write(std::string_view bytes);
  // Ends the stream and delivers the rest. Nothing may be written after it.
  void finish();

 private:
  void drain(int action, std::string_view input);

  bz_stream stream_{};
  ChunkSink sink_;
  std::vector<char> chunk_;
  bool finished_ = false;
};

class Bzip2Decompressor {
 public:
  explicit Bzip2Decompressor(ChunkSink sink);
  ~Bzip2Decompressor();
  Bzip2Decompressor(const Bzip2Decompressor&) = delete;
  Bzip2Decompressor& operator=(const Bzip2Decompressor&) = delete;

  // Decompresses more of the archive; the decoded bytes reach the sink.
  // Damaged data fails with a Bzip2Error.
  void write(std::string_view compressed);
  // Fails with a Bzip2Error unless the data written so far ended exactly at
  // the end of a complete stream (an empty archive is no stream either).
  void finish();

 private:
  void begin();
  void end();

  bz_stream stream_{};
  ChunkSink sink_;
  std::vector<char> chunk_;
  bool open_ = false;        // a stream is being decoded
  bool completeOne_ = false;  // at least one stream ended and nothing follows it yet
};

// Whole-text forms, for small texts.
std::string bzip2Compress(std::string_view bytes);
std::string bzip2Decompress(std::string_view compressed);

}  // namespace tamblor
