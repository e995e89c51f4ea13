// Throughput of the message layer on typical traffic: a browser request head
// and game pages of a few hundred kilobytes, with a length and chunked.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/console.h"
#include "foundation/http/message.h"
#include "foundation/http/upstream.h"

namespace {

using namespace tamblor;

// A GET without a body: the blank line at the end completes the message, so the reader needs
// nothing after it.
const std::string kBrowserRequest =
    "GET /inventory.php?which=2&action=use&ids[]=1&ids[]=2 HTTP/1.1\r\nHost: localhost:18481\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html,application/xhtml+xml\r\n"
    "Accept-Language: en\r\nCookie: PHPSESSID=0123456789abcdef; other=1\r\nConnection: keep-alive\r\n\r\n";

// Adds whole lines of 51 bytes until size is reached, so the result can be slightly longer: 20480
// asked for gives 402 lines, 20502 bytes.
std::string page(std::size_t size) {
  std::string body;
  while (body.size() < size) body += "<tr><td class=item>a line of a game page</td></tr>\n";
  return body;
}

// The length is taken from the finished body, not from the size asked of page(), so it stays right
// when page() overshoots.
std::string withLength(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// chunk must not be 0, or the loop would never advance. The last piece may be shorter: 307224
// bytes in chunks of 8192 make 37 full ones and one of 4120.
std::string chunked(const std::string& body, std::size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    std::string piece = body.substr(i, chunk);
    char size[32];
    // Chunk sizes are hexadecimal in HTTP: 8192 is written as "2000", the final 4120 as "1018".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  // The chunk of size zero and the blank line after it mark the end of the body.
  return out + "0\r\n\r\n";
}

void BM_ReceiveBrowserRequest(benchmark::State& state) {
  for (auto _ : state) {
    // Reading uses a stream up, so each iteration makes a new one, and making it is part of the
    // measured time.
    auto stream = HttpStream::overText(kBrowserRequest);
    benchmark::DoNotOptimize(receiveHTTP(*stream));
  }
}
BENCHMARK(BM_ReceiveBrowserRequest);

void BM_ReadPageWithLength(benchmark::State& state) {
  std::string bytes = withLength(page(static_cast<std::size_t>(state.range(0))));
  // Built once outside the loop to keep it out of the timing. The reader takes it because in HTTP
  // the request method decides whether an answer has a body.
  Request request = mkRequest("ua", std::nullopt, mkUri("http://game.example/main.php"), std::nullopt).request;
  for (auto _ : state) {
    auto stream = HttpStream::overText(bytes);
    benchmark::DoNotOptimize(readWholeResponse(*stream, request));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadPageWithLength)->Arg(20 << 10)->Arg(300 << 10);

void BM_ReadChunkedPage(benchmark::State& state) {
  std::string bytes = chunked(page(300 << 10), static_cast<std::size_t>(state.range(0)));
  Request request = mkRequest("ua", std::nullopt, mkUri("http://game.example/main.php"), std::nullopt).request;
  for (auto _ : state) {
    auto stream = HttpStream::overText(bytes);
    benchmark::DoNotOptimize(readWholeResponse(*stream, request));
  }
  // Counts the bytes on the wire, chunk framing included, so small chunks add to the total for the
  // same page.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// The page is the same in both runs, but 256 splits it into 1201 data chunks and 8192 into 38,
// which brings out the cost per chunk.
BENCHMARK(BM_ReadChunkedPage)->Arg(256)->Arg(8192);

}  // namespace
