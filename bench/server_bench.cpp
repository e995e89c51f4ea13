// Benchmarks of the server: the page notice on game-page sized texts, and one
// browser request through a running server on loopback (accept, connection
// thread, request worker, answer, graceful close).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/logging.h"
#include "server/responses.h"
#include "server/startup.h"

namespace tamblor {
namespace {

// The marker, when asked for, stands after all the numbered lines and before a tail a third as
// long: 3000 lines give 1000 tail lines behind it.
std::string gamePage(bool withMarker, int lines) {
  std::string page = "<html><body>";
  for (int i = 0; i < lines; ++i) page += "<p>line " + std::to_string(i) + " of an ordinary game page</p>\n";
  if (withMarker) page += kPageMessageMarker + "><tr><td>content</td></tr></table></center></div>";
  for (int i = 0; i < lines / 3; ++i) page += "<p>tail " + std::to_string(i) + "</p>\n";
  return page + "</body></html>";
}

void BM_AddErrorMessage(benchmark::State& state) {
  const std::string page = gamePage(state.range(0) != 0, static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(addErrorMessage("script failed", page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
// The first argument switches the marker on or off, the second is the number of lines. The last
// two cases differ only in the marker.
BENCHMARK(BM_AddErrorMessage)->Args({1, 300})->Args({1, 3000})->Args({0, 3000});

// Makes one connection for one request and collects the answer until recv gives no more bytes. It
// counts on the server closing the connection after its answer; on one kept open it would go on
// waiting.
std::string roundTrip(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The condition also holds when socket() itself failed, and then there is no descriptor to
    // close.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const std::string request = "GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

void BM_RequestRoundTrip(benchmark::State& state) {
  // Both statics are set up once, however often the library calls this function. The directory
  // comes first because the environment setting has to be in place before the server is created.
  static const std::string directory = [] {
    std::string path = std::filesystem::temp_directory_path() / ("tamblor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    ::setenv("TAMBLOR_DIRECTORY", (path + "/").c_str(), 1);
    setTextLogDirectory(path);
    // atexit takes a plain function pointer, so the lambda can capture nothing and builds the path
    // from the process id again. The error_code form of remove_all reports failures without
    // throwing, as an exception leaving an exit handler would end the process through
    // std::terminate.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("tamblor-bench-" + std::to_string(::getpid())),
                                  ignored);
    });
    return path;
  }();
  static ProxyServer* server = [] {
    ServerHandlers handlers;
    // A fixed page keeps the handler's share small, so the figure is mostly the server's own work.
    handlers.handleRequest = [](const Uri& uri, const OptFormParams&, const ConnectionContext&) {
      return makeHtmlResponse("<html>page</html>", uri, {});
    };
    handlers.handleChat = handlers.handleRequest;
    handlers.dataUpdateCheck = [] {};
    ServerOptions options;
    options.openBrowser = [](int) {};
    options.startUpstream = [](const std::string&) -> UpstreamConnectionPtr { return nullptr; };
    // Port 0 lets the operating system pick a free port; roundTrip gets the real one from port().
    auto* created = new ProxyServer(handlers, ListenPort{0, "0"}, options);  // lives for the process
    created->start();
    // The loop needs a thread of its own because this one goes on to run the benchmark. An
    // exception escaping that thread would end the process, hence the catch.
    std::thread([created] {
      try {
        created->acceptLoop();
      } catch (...) {
      }
    }).detach();
    while (!created->dataFilesLoaded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return created;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(roundTrip(server->port()));
}
// Much of the work happens on the server's threads while this one waits, so its CPU time alone
// would show too little.
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

}  // namespace
}  // namespace tamblor
