// Fuzzes the browser request reader: any bytes a browser (or anything else
// that reaches the local port) can send. The first byte picks how the bytes
// arrive (whole, or in small pieces) so the stream's buffering is exercised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/http/message.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 8;  // 0: as much as asked for
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto stream = tamblor::HttpStream::overText(input, nullptr, chunk);
  tamblor::RequestResult result = tamblor::receiveHTTP(*stream);
  if (auto* request = std::get_if<tamblor::Request>(&result)) {
    // What was read must be printable again.
    (void)request->method.name();
    (void)request->uri.toString();
    (void)tamblor::headerLinesText(request->headers);
  } else {
    (void)std::get<tamblor::StreamError>(result).textForm();
  }
  return 0;
}
