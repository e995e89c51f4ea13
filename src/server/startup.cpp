/*
 * Turns a port setting into a loopback listener and runs the server around it from start to
 * graceful stop. mainAction reads the setting and calls runproxyserver, which takes one
 * ProxyServer through start(), acceptLoop() and finishStop() on the calling thread, in that order.
 * start() fills services_, and acceptLoop() hands a copy of it to the connection threads, so
 * whatever they need must be in place by then. Other threads reach the server through the stop
 * pipe, the worker gate and the atomic listening descriptor. Detached threads hold shared pointers
 * or copies, never the server itself.
 */
#include "server/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "data/log_archive.h"
#include "data/reference_data.h"
#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/http/upstream.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/logging.h"
#include "foundation/platform.h"
#include "foundation/printed_form.h"
#include "foundation/reusable_threads.h"
#include "foundation/util.h"
#include "server/connection_acceptor.h"
#include "server/queue_drain.h"
#include "server/request_context.h"

namespace tamblor {

// ---- the port

int ListenPort::require() const {
  if (!number) throw UserError("TAMBLOR_PORT is not a decimal integer: " + quoteText(setting));
  return *number;
}

ListenPort listenPortFrom(const std::optional<std::string>& setting) {
  if (!setting) return ListenPort{kDefaultPort, ""};
  std::optional<BigInt> value = maybeRead<BigInt>(*setting);
  // An unreadable setting is not an error yet: it is thrown by require() inside listen(), and so
  // reaches the handler in mainAction that prints "mainError: ".
  if (!value) return ListenPort{std::nullopt, *setting};
  // The number modulo 65536, taken digit by digit so that any length works;
  // a negative number wraps like an unsigned 16-bit conversion.
  int rest = 0;
  // For "70000" the remainder runs 7, 70, 700, 7000 and then 70000 % 65536 = 4464. It stays below
  // 65536 before each step, so the multiplication cannot overflow an int.
  for (char digit : value->digits()) rest = (rest * 10 + (digit - '0')) % 65536;
  // "-1" leaves 1 and becomes 65535. "-65536" leaves 0, and the test for zero keeps that from
  // turning into 65536, which is no 16-bit port.
  if (value->negative() && rest != 0) rest = 65536 - rest;
  return ListenPort{rest, *setting};
}

// ---- the server

namespace {

[[noreturn]] void throwErrno(int error, const std::string& operation) {
  throw std::system_error(error, std::generic_category(), operation);
}

// Serves one browser connection over its socket, which it closes.
void serveBrowserSocket(int fd, ConnectionServices& services) {
  std::unique_ptr<HttpStream> stream;
  try {
    // A failure here costs only this connection: the descriptor is closed and the function returns
    // normally instead of throwing into the serving thread.
    stream = HttpStream::overSocket(fd, kBrowserReadTimeout);
  } catch (...) {
    ::close(fd);
    return;
  }
  serveConnection(*stream, services, fd);
}

}  // namespace

ProxyServer::ProxyServer(ServerHandlers handlers, ListenPort port, ServerOptions options)
    : handlers_(std::move(handlers)), port_(std::move(port)), options_(std::move(options)) {
  // Only empty collaborators get a default, so the rest of the class calls them without checking
  // for null.
  if (!options_.openBrowser) options_.openBrowser = [](int listening) { openBrowser(listening); };
  if (!options_.startUpstream) {
    // The deadline is captured by value because this function is copied into the connection
    // services, which can outlive the server object.
    options_.startUpstream = [deadline = options_.limits.answerDeadline](const std::string& address) {
      UpstreamOptions upstream;
      upstream.answerDeadline = deadline;
      return UpstreamConnection::start(address, std::move(upstream));
    };
  }
  if (!options_.readSetting) options_.readSetting = [](const std::string& name) { return getEnvSetting(name); };
  if (!options_.startThread) {
    options_.startThread = [](std::function<void()> task) { ReusableThreads::shared().run(std::move(task)); };
  }
  if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) throwErrno(errno, "pipe");
}

ProxyServer::~ProxyServer() {
  // finishStop() may already have closed the socket and left -1 here. The exchange makes sure that
  // one descriptor is never closed twice, as its number could by then belong to something else.
  int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  for (int end : stopPipe_) {
    if (end >= 0) ::close(end);
  }
}

void ProxyServer::start() {
  auto logChannel = std::make_shared<LogChannel>();
  std::thread(logWriter, logChannel).detach();
  RefType serverLogContext = RefType::logOnly(logChannel);
  log_debug_msg(serverLogContext, "runproxyserver");

  listen();
  // Only now that the port is ours: another instance on the same data would
  // not have got this far, so no temporary file still being written is taken.
  removeLeftoverTemporaryFiles();

  auto requestChannel = std::make_shared<RequestChannel>();
  // Both workers get the same gate, so a single close() in finishStop() ends admission for pages
  // and chat alike.
  std::thread(requestWorker, requestChannel, handlers_.handleRequest, serverLogContext, workerGate_).detach();
  auto chatChannel = std::make_shared<RequestChannel>();
  std::thread(chatWorker, chatChannel, handlers_.handleChat, workerGate_).detach();

  const ServerLimits& limits = options_.limits;
  services_.serverSessions =
      std::make_shared<ServerSessions>(limits.sessionIdleLimit, limits.maxSessionsWithConnections);
  startIdleSessionSweep(services_.serverSessions);
  services_.sessionsDatabase = SessionsDatabase::open();
  services_.gameCookies = GameCookieNames::openInDataDirectory();
  services_.requestDeadline = limits.requestDeadline;
  services_.databaseQueues = std::make_shared<DatabaseQueues>();
  // The flag is held by pointer so that the copy of services_ made in acceptLoop() still sees it
  // change when the data-file thread sets it.
  services_.dataFilesLoaded = std::make_shared<std::atomic<bool>>(false);
  services_.requestChannel = requestChannel;
  services_.chatChannel = chatChannel;
  services_.logChannel = logChannel;
  services_.listeningPort = boundPort_;
  services_.gameServers = options_.gameServers;
  services_.startUpstream = options_.startUpstream;
  services_.readSetting = options_.readSetting;

  // Must come last: the thread copies the loaded flag and the bound port. A browser it opens
  // before acceptLoop() runs can already connect, since the kernel queues connections on the
  // listening socket.
  startDataFileThread();
}

void ProxyServer::listen() {
  const int port = port_.require();
  int fd = newTcpSocket();  // close-on-exec: a launched browser must not inherit it
  try {
    int on = 1;
    // Lets a restarted server bind the port while connections of the previous run still linger in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throwErrno(errno, "setsockopt SO_REUSEADDR");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throwErrno(errno, "bind 127.0.0.1:" + std::to_string(port));
    if (::listen(fd, SOMAXCONN) != 0) throwErrno(errno, "listen");
    // The accept loop waits in poll (beside the stop pipe); a connection gone
    // again before accept4 must not leave it blocked there.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) throwErrno(errno, "fcntl O_NONBLOCK");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Port 0 makes the kernel choose a free port, and a setting of "65536" reduces to 0, so the
    // real number has to be read back.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) throwErrno(errno, "getsockname");
    boundPort_ = ntohs(bound.sin_port);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Stored only once every step has succeeded. After a failure the member is still -1, and the
  // destructor does not close the descriptor a second time.
  listenFd_.store(fd);
}

void ProxyServer::removeLeftoverTemporaryFiles() {
  // The directories the system replaces files in: the data directories and
  // the reference-data cache.
  std::vector<std::string> directories{kDataCacheDirectory};
  for (const char* kind : {"state", "detailed log", "sqlite3 log"}) directories.push_back(directoryPathFor(kind));
  // The qualification is needed: inside the class the bare name finds the member function, which
  // takes no arguments.
  for (const std::string& directory : directories) tamblor::removeLeftoverTemporaryFiles(directory);
  // No archiving pass runs before the first login.
  removeLeftoverArchiveFiles(directoryPathFor("detailed log"));
}

void ProxyServer::startDataFileThread() {
  // Captures copies instead of the server, because the detached thread may still be running when
  // the server is destroyed.
  std::thread(
      [check = handlers_.dataUpdateCheck, loaded = services_.dataFilesLoaded, open = options_.openBrowser,
       port = boundPort_] {
        // The outer try covers the printing of the error as well, since an exception leaving a
        // thread's function would terminate the process.
        try {
          try {
            if (check) check();
          } catch (...) {
            consoleLine("Failed to update data files: " + errorText(std::current_exception()));
          }
        } catch (...) {
        }
        // Set after the check, even a failed one, and before the browser is opened.
        loaded->store(true);
        try {
          open(port);
        } catch (...) {
          try {
            consoleLine("openBrowser error: " + errorText(std::current_exception()));
          } catch (...) {
          }
        }
      })
      .detach();
}

void ProxyServer::acceptLoop() {
  // The serve function shares ownership of this copy, so a connection thread that outlasts the
  // stop deadline still has valid services.
  auto services = std::make_shared<ConnectionServices>(services_);
  AcceptingParts parts;
  parts.listeningSocket = &listenFd_;
  parts.stopSignal = stopPipe_[0];
  parts.openConnections = openConnections_;
  parts.startThread = options_.startThread;
  parts.serve = [services](int fd) { serveBrowserSocket(fd, *services); };
  acceptConnections(std::move(parts));
}

void ProxyServer::stopAccepting() {
  int fd = listenFd_.load();
  // Shuts down without closing, so the descriptor number stays reserved until finishStop() or the
  // destructor closes it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ProxyServer::requestStop() {
  const char byte = 's';
  // The pipe is non-blocking: when it is full a stop is already pending.
  [[maybe_unused]] ssize_t written = ::write(stopPipe_[1], &byte, 1);
}

// The gate remembers this, so it also works when it comes before finishStop() has begun to wait.
void ProxyServer::abandonRunningRequests() { workerGate_->abandon(); }

void ProxyServer::finishStop() {
  int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);  // new connections are refused from now on
  // Closing comes before waiting, otherwise queued jobs would go on being admitted. The wait has
  // no time limit of its own: it ends when the running jobs do or when abandonRunningRequests() is
  // called.
  workerGate_->close();
  workerGate_->waitIdle();
  // The answers reach their browsers and what the finished requests queued
  // is written out, within the bound.
  const auto deadline = std::chrono::steady_clock::now() + options_.limits.stopDrainLimit;
  // All the waits share one absolute deadline: with a limit of 5 s, connections that take 3 s
  // leave 2 s for everything after them.
  openConnections_->waitUntilIdle(deadline);
  waitForBackgroundTasks(deadline);
  if (services_.databaseQueues) waitUntilDatabaseQueuesWritten(services_.databaseQueues->allQueues(), deadline);
  if (services_.logChannel) waitUntilLogQueueWritten(*services_.logChannel, deadline);
  consoleLine("Stopped.");
}

void runproxyserver(const ServerHandlers& handlers, const ListenPort& port) {
  // Before any thread starts, so that every thread inherits the blocked
  // signals and only the watcher takes them.
  blockStopSignals();
  ServerOptions options;
  options.limits = serverLimitsFrom([](const std::string& name) { return getEnvSetting(name); });
  auto server = std::make_shared<ProxyServer>(handlers, port, options);
  // The watcher holds only a weak pointer, so it does not keep the server alive, and a signal
  // arriving after its destruction does nothing.
  std::weak_ptr<ProxyServer> watched = server;
  watchStopSignals([watched](int count) {
    if (auto running = watched.lock()) {
      if (count == 1) {
        running->requestStop();
      } else {
        running->abandonRunningRequests();
      }
    }
  });
  // An exception from start() or acceptLoop() skips finishStop(); the server's destructor then
  // closes the descriptors as the error travels to the caller.
  server->start();
  server->acceptLoop();
  server->finishStop();
}

int mainAction(const ServerHandlers& handlers) {
  std::error_code ignored;
  // With an error code passed, a failed lookup counts as a missing file instead of throwing.
  // Either way this only chooses the message, and start-up goes on.
  if (std::filesystem::exists("scripts/process-page.lua", ignored)) {
    consoleLine("Starting...");
  } else {
    consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    consoleLine("         Did you unzip the files correctly?");
  }
  const ListenPort port = listenPortFrom(getEnvSetting("TAMBLOR_PORT"));
  int status = 0;
  try {
    runproxyserver(handlers, port);  // returns after a graceful stop
  } catch (...) {
    consoleLine("mainError: " + errorText(std::current_exception()));
    status = 1;
  }
  consoleLine("Done! (main finished)");
  return status;
}

}  // namespace tamblor
