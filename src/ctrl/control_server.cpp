#include "ctrl/control_server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "ctrl/control_access.h"
#include "ctrl/control_handlers.h"
#include "ctrl/diagnostics.h"
#include "log/log.h"
#include "utils/process.h"
#include "utils/prometheus/metrics.h"
#include "utils/prometheus/registry.h"

namespace ferrow::ctrl {

namespace {

constexpr const char* kPprofPrefix = "/zu/debug/pprof";
// Worker threads of one control server: the callers are a few local processes.
constexpr size_t kServerThreads = 4;
// Largest request body read (a stop request is a few dozen bytes).
constexpr size_t kMaxBody = 64 * 1024;

// Registers the pipeline metrics once per process, whichever server asks first.
void initMetricsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto st = utils::prometheus::InitPrometheusMetrics(); !st) {
      // Already registered by another part of the process: serving works the same.
      log::Debugf("init prometheus metrics: {}", st.error());
    }
  });
}

// Accepts both IPv6 and IPv4 peers on an IPv6 socket; reuses a port whose old
// connections linger.
void setSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
}

// The server's worker threads, named after the role on their first request
// (the pool starts them unnamed).
class NamedThreadPool : public httplib::ThreadPool {
 public:
  NamedThreadPool(size_t n, const char* name) : httplib::ThreadPool(n), name_(name) {}
  void enqueue(std::function<void()> fn) override {
    httplib::ThreadPool::enqueue([name = name_, fn = std::move(fn)] {
      thread_local bool named = false;
      if (!named) {
        pthread_setname_np(pthread_self(), name);
        named = true;
      }
      fn();
    });
  }

 private:
  const char* name_;
};

}  // namespace

struct ControlServer::Impl {
  Impl(handlerContent& c, ControlRole r, const configurations::FerrowConfig& cfg)
      : content(c),
        role(r),
        config(cfg),
        expectedAuth(expectedAuthorization(cfg.control_username, cfg.control_password)) {}

  handlerContent& content;
  const ControlRole role;
  const configurations::FerrowConfig& config;
  const std::string expectedAuth;
  httplib::Server server;

  std::mutex mu;
  bool shutdownRequested = false;  // guarded by mu
  bool bound = false;              // guarded by mu: Bind succeeded
  bool serving = false;            // guarded by mu: inside Serve
  int64_t port = 0;                // the bound port, set by Bind

  void registerRoutes();
  void livenessCheck(const httplib::Request& req, httplib::Response& res) const;
  void stop(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  // Wraps a handler behind the control credential.
  httplib::Server::Handler authorized(httplib::Server::Handler next) const;
};

void ControlServer::Impl::livenessCheck(const httplib::Request&, httplib::Response& res) const {
  ControlReply reply = handleLiveness();
  res.status = reply.status;
  res.body = std::move(reply.body);
}

void ControlServer::Impl::stop(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  // A request without Content-Length or chunked Transfer-Encoding has no
  // body (as `curl -X POST` sends it): reading one would wait for the
  // client to close, which it never does, and end in 400.
  std::string body;
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
    reader([&body](const char* data, size_t n) {
      body.append(data, n);
      return body.size() <= kMaxBody;
    });
  }
  ControlReply reply = handleStop(content, req.remote_addr, body);
  res.status = reply.status;
  res.body = std::move(reply.body);
}

httplib::Server::Handler ControlServer::Impl::authorized(httplib::Server::Handler next) const {
  return [this, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    const auto it = req.headers.find("Authorization");
    const std::string_view given = it == req.headers.end() ? std::string_view() : std::string_view(it->second);
    if (!authorizationMatches(expectedAuth, given)) {
      res.status = 403;
      res.body.clear();
      return;
    }
    next(req, res);
  };
}

void ControlServer::Impl::registerRoutes() {
  server.set_logger([](const httplib::Request&, const httplib::Response&) {});  // request log discarded
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::Errorf("control endpoint {} {} failed: {}", req.method, req.path, what);
    res.status = 500;
    res.body.clear();
  });

  auto liveness = [this](const httplib::Request& req, httplib::Response& res) { livenessCheck(req, res); };
  server.Get("/status", liveness);
  server.Get("/stat", liveness);
  server.Post("/stop", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { stop(req, res, reader); });

  auto metrics = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(utils::prometheus::PipelineExposition(), std::string(utils::prometheus::kTextContentType));
  };
  if (role == ControlRole::Daemon) {
    if (config.debug) {
      initMetricsOnce();
      server.Get("/metrics", metrics);
    }
    return;
  }

  initMetricsOnce();
  server.Get("/metrics", authorized(metrics));

  const std::string prefix = kPprofPrefix;
  auto index = authorized([prefix](const httplib::Request&, httplib::Response& res) {
    res.set_content(diagnostics::Index(prefix), "text/plain; charset=utf-8");
  });
  server.Get(prefix, index);
  server.Get(prefix + "/", index);
  for (const auto& report : diagnostics::Reports()) {
    server.Get(prefix + "/" + std::string(report.name),
               authorized([render = report.render](const httplib::Request&, httplib::Response& res) {
                 res.set_content(render(), "text/plain; charset=utf-8");
               }));
  }
  // Unknown reports: behind the credential too, so the set of routes is not disclosed.
  server.Get(prefix + "/.*", authorized([](const httplib::Request&, httplib::Response& res) { res.status = 404; }));
}

ControlServer::ControlServer(handlerContent& content, ControlRole role, const configurations::FerrowConfig& config)
    : impl_(std::make_unique<Impl>(content, role, config)) {
  auto& s = impl_->server;
  const char* threadName = role == ControlRole::Daemon ? "ctrl-daemon" : "ctrl-transport";
  s.new_task_queue = [threadName] { return new NamedThreadPool(kServerThreads, threadName); };
  s.set_socket_options(setSocketOptions);
  s.set_payload_max_length(kMaxBody);
  impl_->registerRoutes();
}

ControlServer::~ControlServer() {
  Shutdown();
  // A ListenAndServe on another thread still returns through impl_.
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->serving) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Status ControlServer::ListenAndServe(int64_t port) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutdownRequested) return OkStatus();
  }
  if (auto st = Bind(port); !st) return st;
  return Serve();
}

Status ControlServer::Bind(int64_t port) {
  if (port <= 0 || port > 65535) return Errorf("control server: invalid port {}", port);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutdownRequested) return Error{"control server: shut down"};
    if (impl_->bound) return Error{"control server: already bound"};
  }
  auto& s = impl_->server;
  // All interfaces: IPv6 and IPv4 on one socket, or IPv4 alone where IPv6 is off.
  errno = 0;
  bool bound = s.bind_to_port("::", static_cast<int>(port));
  if (!bound) bound = s.bind_to_port("0.0.0.0", static_cast<int>(port));
  if (!bound) {
    const int err = errno;
    if (err != 0) return Errorf("listen tcp :{}: {}", port, std::strerror(err));
    return Errorf("listen tcp :{}: cannot bind", port);
  }
  impl_->port = port;
  std::lock_guard lock(impl_->mu);
  impl_->bound = true;
  return OkStatus();
}

Status ControlServer::Serve() {
  int64_t port = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutdownRequested) return OkStatus();
    if (!impl_->bound) return Error{"control server: not bound"};
    if (impl_->serving) return Error{"control server: already serving"};
    impl_->serving = true;
    port = impl_->port;
  }
  const bool ok = impl_->server.listen_after_bind();
  bool requested = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    requested = impl_->shutdownRequested;
  }
  if (!ok && !requested) return Errorf("control server on port {} stopped accepting connections", port);
  return OkStatus();
}

void ControlServer::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutdownRequested = true;
    if (!impl_->serving) return;
  }
  // Serve may sit between its check and the start of the accept loop; stop() only acts on a running server, so wait for one or the other.
  for (;;) {
    if (impl_->server.is_running()) {
      impl_->server.stop();
      return;
    }
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->serving) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ferrow::ctrl
