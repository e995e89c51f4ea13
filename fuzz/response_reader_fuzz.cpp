// Fuzzes the game-server answer reader on a pipelined connection: reads
// answers one after the other from the same bytes (as the connection reader
// does) until one fails or the connection is used up. The first byte picks how
// the bytes arrive and whether the request was a HEAD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/http/upstream.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 8;
  bool head = (data[0] & 0x80) != 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto stream = tamblor::HttpStream::overText(input, nullptr, chunk);
  tamblor::Request request =
      tamblor::mkRequest("fuzz", std::nullopt, tamblor::mkUri("http://game.example/x.php"), std::nullopt).request;
  if (head) request.method = tamblor::RequestMethod::Kind::HEAD;
  for (int answers = 0; answers < 16 && !stream->isClosed(); ++answers) {
    tamblor::ResponseResult result = tamblor::readWholeResponse(*stream, request);
    if (auto* error = std::get_if<tamblor::StreamError>(&result)) {
      (void)error->textForm();
      break;
    }
    auto answer =
        tamblor::toAnswer(tamblor::mkUri("http://game.example/x.php"), std::move(std::get<tamblor::Response>(result)));
    if (answer.code < 100 || answer.code > 599) tamblor::fuzz::fault("only codes 1xx..5xx are answers");
  }
  return 0;
}
