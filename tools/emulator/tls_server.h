// SPDX-License-Identifier: MIT
// A loopback HTTPS/1.1 server on OpenSSL, one thread per connection, whose handler may also stall or drop a connection.
#ifndef KOVA_TOOLS_EMULATOR_TLS_SERVER_H
#define KOVA_TOOLS_EMULATOR_TLS_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kova::emulator {

// One line on stderr, written in one call so that lines of parallel
// connections never interleave.
void LogLine(const std::string& line);

// An owned descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// An eventfd that stays readable once set, so every poll that includes it wakes.
class StopEvent {
 public:
  StopEvent();
  void Set();
  bool IsSet() const { return stopped_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::atomic<bool> stopped_{false};
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lowerName) const;
  bool HasHeader(const std::string& lowerName) const;
  bool KeepAlive() const;
};

struct HttpReply {
  enum class Action {
    Answer,    // status, headers and body
    NoAnswer,  // keep the connection open and silent until the client gives up (at most 60 s)
    Close      // close the connection without answering
  };
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // empty: no Content-Type header
  int delayMs = 0;                                // waited before answering or closing
  Action action = Action::Answer;
};

// Called on the connection's thread, for every request, possibly on many
// threads at once.
using Handler = std::function<HttpReply(const HttpRequest&)>;

class TlsServer {
 public:
  // Loads the certificate chain and its key; throws std::runtime_error.
  TlsServer(const std::string& certFile, const std::string& keyFile, Handler handler, StopEvent& stop);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Binds a numeric loopback address (port 0: a free one) and returns the port.
  int Listen(const std::string& address, uint16_t port);
  void Start();
  // Ends every connection and joins every thread; the stop event must be set.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::emulator

#endif  // KOVA_TOOLS_EMULATOR_TLS_SERVER_H
