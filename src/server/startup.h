#pragma once
// The program's entry and the spine of the server: the main action, which
// checks the installation and reads the port, and runproxyserver, which
// creates every server-wide queue, table and thread in a fixed order and then
// accepts browser connections on 127.0.0.1 for ever.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/connection_acceptor.h"
#include "server/connections.h"
#include "server/handler.h"
#include "server/server_limits.h"
#include "server/workers.h"

namespace tamblor {

inline constexpr int kDefaultPort = 18481;

// The port setting: the number, or the setting's text when it did not read
// as a decimal integer (the failure is raised when the port is first needed).
struct ListenPort {
  std::optional<int> number;
  std::string setting;
  // The number; a UserError when the setting did not read.
  int require() const;
};
// From the value of TAMBLOR_PORT: absent gives 18481; otherwise the text read
// as an unbounded decimal integer (maybeRead) reduced modulo 65536.
ListenPort listenPortFrom(const std::optional<std::string>& setting);

// What the server is given: its two handlers and the reference-data check.
struct ServerHandlers {
  RequestHandler handleRequest;
  RequestHandler handleChat;
  // Run once at start-up on the data-file thread; its failure is printed as
  // "Failed to update data files: " + text. Either way the data files then
  // count as loaded and the browser is opened.
  std::function<void()> dataUpdateCheck;
};

// The collaborators of the server that tests replace.
struct ServerOptions {
  GameServerAddresses gameServers = configuredGameServers();
  // Opens the player's browser on the listening port (default openBrowser).
  std::function<void(int port)> openBrowser;
  // Default startUpstreamConnection.
  std::function<UpstreamConnectionPtr(const std::string&)> startUpstream;
  // Default getEnvSetting.
  std::function<std::optional<std::string>(const std::string&)> readSetting;
  // Starts the threads that accept and serve browser connections (default:
  // the process's ReusableThreads).
  ThreadStarter startThread;
  // Deadlines, idle limit and stop bound (runproxyserver lowers them by their
  // test-only settings).
  ServerLimits limits;
};

// The running server. start() performs the start-up steps up to the data-file
// thread; acceptLoop() then serves connections until a stop is requested or
// accepting fails; finishStop() then ends the server gracefully.
class ProxyServer {
 public:
  ProxyServer(ServerHandlers handlers, ListenPort port, ServerOptions options = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Log queue and writer, the "runproxyserver" debug line, the listening
  // socket (failures close it and are thrown), the removal of leftover
  // temporary files from the data directories, the workers, the session
  // table with its idle-session sweep, the sessions database, the game's
  // cookie names, the database tables, the loaded flag and the data-file
  // thread.
  void start();
  // Accepts until requestStop() is called, then returns; transient failures
  // (interrupted, aborted connections, descriptor or memory shortage, the
  // latter after a short pause) are survived. Throws the error of a broken
  // listening socket. The connections are accepted and served on threads
  // from options.startThread (see connection_acceptor.h); this thread waits.
  void acceptLoop();

  // Makes acceptLoop() return (from any thread, e.g. the stop-signal watcher).
  void requestStop();
  // Stops finishStop() from waiting for the requests in progress (a second
  // stop signal).
  void abandonRunningRequests();
  // The graceful stop, after acceptLoop() has returned: closes the listening
  // socket; lets the requests in progress finish while jobs still queued are
  // answered "Tamblor is stopping."; then waits for the connections to have
  // written their answers, for the background tasks and for the database and
  // log queues to be written out, all of that within limits.stopDrainLimit;
  // prints "Stopped.".
  void finishStop();

  // The port the socket listens on (after start()).
  int port() const { return boundPort_; }
  bool dataFilesLoaded() const { return services_.dataFilesLoaded && services_.dataFilesLoaded->load(); }
  // Shuts the listening socket down, which makes acceptLoop() fail (tests).
  void stopAccepting();
  // The session table (tests).
  std::shared_ptr<ServerSessions> serverSessions() const { return services_.serverSessions; }

 private:
  void listen();
  void removeLeftoverTemporaryFiles();
  void startDataFileThread();

  ServerHandlers handlers_;
  ListenPort port_;
  ServerOptions options_;
  ConnectionServices services_;
  WorkerGatePtr workerGate_ = std::make_shared<WorkerGate>();
  // The connection threads still running (reading, waiting or answering).
  std::shared_ptr<ActivityCount> openConnections_ = std::make_shared<ActivityCount>();
  std::atomic<int> listenFd_{-1};
  int stopPipe_[2] = {-1, -1};  // a byte written to [1] ends accepting
  int boundPort_ = 0;
};

// runproxyserver(requestHandler, chatHandler, port), with the data check as
// third handler. SIGINT and SIGTERM stop it gracefully (ProxyServer's
// finishStop; a second signal stops waiting for the request in progress),
// after which it returns; otherwise it ends only by raising the error that
// stopped it. The limits are lowered by their test-only settings.
void runproxyserver(const ServerHandlers& handlers, const ListenPort& port);

// The main action: the "scripts/process-page.lua" check ("Starting..." or the
// two warning lines), the port from TAMBLOR_PORT, runproxyserver under a
// handler that prints "mainError: " + error text, then "Done! (main
// finished)". Returns the exit status: 0 after a graceful stop, 1 after a
// failure.
int mainAction(const ServerHandlers& handlers);

}  // namespace tamblor
