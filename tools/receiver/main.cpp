// ferrow-receiver: the stand-in data receiver (routes in receiver.h).
//
//   ferrow-receiver --port 0 --port-file /tmp/port --data-dir /tmp/data
//                   --appids app1,app2 --fault status --fault-share 0.1
//
// Prints "ferrow-receiver listening on <host>:<port>" once it accepts
// connections (and writes the port to --port-file); ends on SIGINT/SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "receiver.h"
#include "stream_server.h"

// Exit codes: 2 for a bad fault setting, 1 when the address cannot be bound, 0 after a normal
// stop; CLI11 chooses the code for option errors.
int main(int argc, char** argv) {
  using ferrow::receiver::Fault;
  CLI::App app{"ferrow-receiver: a stand-in data receiver for ferrow"};
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file;
  ferrow::receiver::Options options;
  size_t threads = 64;
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "port to listen on (0: pick a free one)")->capture_default_str();
  app.add_option("--port-file", port_file, "write the port to this file once listening");
  app.add_option("--data-dir", options.data_dir, "store accepted records as <app id>.jsonl here");
  app.add_option("--appids", options.app_ids, "known app ids for check_appid and data_debug (default: all)")
      ->delimiter(',');
  app.add_option("--threads", threads, "server threads (one per open connection)")->capture_default_str();
  app.add_option("--fault", options.fault.kind, "fault to inject: none|status|code|garbage|delay|close|answer")
      ->capture_default_str();
  app.add_option("--fault-share", options.fault.share, "share of data requests that get the fault")
      ->capture_default_str();
  app.add_option("--fault-status", options.fault.status, "status of the 'status' fault")->capture_default_str();
  app.add_option("--fault-code", options.fault.code, "code of the 'code' fault")->capture_default_str();
  app.add_option("--fault-delay-ms", options.fault.delay_ms, "delay of the 'delay' fault")->capture_default_str();
  app.add_option("--fault-count", options.fault.count, "at most this many faults (-1: no limit)")
      ->capture_default_str();
  app.add_option("--fault-body", options.fault.body, "body of the 'answer' fault (sent with --fault-status)");
  app.add_flag("--verbose", options.verbose, "explain refused batches and records on standard error");
  CLI11_PARSE(app, argc, argv);

  std::string error;
  // The round trip through JSON puts the command line through the same kind check as POST /fault.
  // The parsed copy is discarded.
  if (Fault checked; !Fault::FromJson(options.fault.ToJson(), checked, error)) {
    std::fprintf(stderr, "ferrow-receiver: %s\n", error.c_str());
    return 2;
  }

  // Signals are taken by one thread with sigwait; block them everywhere else.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit the mask, so this has to come before the server's pool and the waiter
  // thread start.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the server, so it is destroyed after it: the installed handlers point into the
  // receiver.
  ferrow::receiver::Receiver receiver(options);
  ferrow::receiver::StreamServer server;
  // httplib owns the returned pool and deletes it when listening ends.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_tcp_nodelay(true);
  // A connection can carry a million requests and sit idle for 120 seconds, so clients can reuse
  // it across many batches.
  server.set_keep_alive_max_count(1000000);
  server.set_keep_alive_timeout(120);
  server.set_read_timeout(60, 0);
  server.set_write_timeout(60, 0);
  receiver.Install(server);

  int bound = 0;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else {
    // The two bind calls report differently, a port number or a bool; both are reduced to the
    // port, or -1 on failure.
    bound = server.bind_to_port(host, port) ? port : -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "ferrow-receiver: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  if (!port_file.empty()) {
    // Written under another name and renamed, so that a process waiting for the file never reads
    // it empty or half written. The inner block closes the stream, and with it flushes the number,
    // before the rename.
    const std::string tmp = port_file + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << bound << "\n";
    }
    std::filesystem::rename(tmp, port_file);
  }
  std::printf("ferrow-receiver listening on %s:%d\n", host.c_str(), bound);
  // Standard output is buffered when it is a pipe; without the flush a waiting parent would not
  // see the line.
  std::fflush(stdout);

  // stop() makes listen_after_bind return, which ends main. The thread is detached so that main
  // does not wait for a signal if listening ends by itself.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
  });
  waiter.detach();
  server.listen_after_bind();
  return 0;
}
