// SPDX-License-Identifier: MIT
// kova_https_test_server: a loopback HTTPS server that records every request and answers as its control port says.
//
// The HTTPS side is written on OpenSSL's SSL API, one thread per connection,
// because a cpp-httplib handler can neither close a connection before any
// status line nor notice that a client it keeps waiting has gone away. The
// control side is plain HTTP with cpp-httplib.
//
// Control endpoints (JSON, http://127.0.0.1:<control>):
//   POST /mode      answer for every following request:
//                   {"status":200,"body":"...","contentType":"...","delayMs":0,
//                    "action":"answer|no-answer|close","headers":[["Name","value"]]};
//                   omitted fields take the defaults (200, {"errno":0},
//                   application/json, 0, answer, no further header fields);
//                   "bodyLatin1" in place of "body" gives arbitrary bytes, one per
//                   character code 0-255. Further optional fields shape how the
//                   body goes out: "chunkBytes" (pieces of that many bytes) with
//                   "chunkDelayMs" between them; "resetAfterBytes" (the header
//                   and that many body bytes, then a TCP reset); "numbered"
//                   (every "{n}" in the body becomes the request's number, 1-based).
//   POST /enqueue   the same, used once; queued answers go before the mode.
//   POST /reset     clears the queue and the records, back to the default mode.
//   GET  /requests  [{"method","path","host","userAgent","contentType","body"}]
//                   in arrival order; "body" holds one character per byte (0-255).
//   POST /shutdown  stops the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <httplib.h>
#include <json/json.h>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/latin1_text.h"
#include "support/test_certs.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kIdleTimeoutMs = 30'000;  // a kept-alive connection waiting for its next request
constexpr int kIoTimeoutMs = 10'000;    // the handshake and the rest of a started request
constexpr int kNoAnswerLimitMs = 60'000;
constexpr int kLingerMs = 2'000;
constexpr int kMaxDelayMs = 600'000;
constexpr int kResetPauseMs = 100;

void Log(const std::string& line) {
  const std::string text = "kova_https_test_server: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string OpenSslErrors() {
  std::string text;
  for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no OpenSSL error" : text;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

[[noreturn]] void FailErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// ---------------------------------------------------------------------------
// Answers and records

enum class Action { Answer, NoAnswer, Close };

struct Answer {
  int status = 200;
  std::string body = R"({"errno":0})";
  std::string contentType = "application/json";
  int delayMs = 0;
  Action action = Action::Answer;
  std::vector<std::pair<std::string, std::string>> headers;
  int chunkBytes = 0;         // 0: the body in one write
  int chunkDelayMs = 0;       // between two pieces of the body
  int resetAfterBytes = -1;   // -1: no reset
  bool numbered = false;      // "{n}" in the body becomes the request number
};

struct Record {
  std::string method;
  std::string path;
  std::string host;
  std::string userAgent;
  std::string contentType;
  std::string body;
};

const char* ActionName(Action action) {
  switch (action) {
    case Action::Answer:
      return "answer";
    case Action::NoAnswer:
      return "no-answer";
    case Action::Close:
      return "close";
  }
  return "?";
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::invalid_argument("invalid JSON: " + errors);
  }
  return value;
}

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

int IntegerMember(const Json::Value& object, const std::string& name, int low, int high) {
  const Json::Value& value = object[name];
  if (!value.isInt() || value.asInt() < low || value.asInt() > high) {
    throw std::invalid_argument("\"" + name + "\" must be an integer from " + std::to_string(low) + " to " +
                                std::to_string(high));
  }
  return value.asInt();
}

std::string StringMember(const Json::Value& object, const std::string& name) {
  const Json::Value& value = object[name];
  if (!value.isString()) throw std::invalid_argument("\"" + name + "\" must be a string");
  return value.asString();
}

Answer ParseAnswer(const std::string& text) {
  const Json::Value object = ParseJson(text.empty() ? "{}" : text);
  if (!object.isObject()) throw std::invalid_argument("the answer must be a JSON object");
  Answer answer;
  for (const std::string& name : object.getMemberNames()) {
    if (name == "status") {
      answer.status = IntegerMember(object, name, 100, 999);
    } else if (name == "body") {
      answer.body = StringMember(object, name);
    } else if (name == "bodyLatin1") {
      std::optional<std::string> bytes = kova::test::Utf8ToLatin1(StringMember(object, name));
      if (!bytes) throw std::invalid_argument("\"bodyLatin1\" holds a character above 255");
      answer.body = std::move(*bytes);
    } else if (name == "contentType") {
      answer.contentType = StringMember(object, name);
    } else if (name == "delayMs") {
      answer.delayMs = IntegerMember(object, name, 0, kMaxDelayMs);
    } else if (name == "action") {
      const std::string action = StringMember(object, name);
      if (action == "answer") {
        answer.action = Action::Answer;
      } else if (action == "no-answer") {
        answer.action = Action::NoAnswer;
      } else if (action == "close") {
        answer.action = Action::Close;
      } else {
        throw std::invalid_argument("\"action\" must be answer, no-answer or close");
      }
    } else if (name == "chunkBytes") {
      answer.chunkBytes = IntegerMember(object, name, 0, std::numeric_limits<int>::max());
    } else if (name == "chunkDelayMs") {
      answer.chunkDelayMs = IntegerMember(object, name, 0, kMaxDelayMs);
    } else if (name == "resetAfterBytes") {
      answer.resetAfterBytes = IntegerMember(object, name, -1, std::numeric_limits<int>::max());
    } else if (name == "numbered") {
      if (!object[name].isBool()) throw std::invalid_argument("\"numbered\" must be true or false");
      answer.numbered = object[name].asBool();
    } else if (name == "headers") {
      const Json::Value& fields = object[name];
      if (!fields.isArray()) throw std::invalid_argument("\"headers\" must be a list of [name, value] pairs");
      for (const Json::Value& field : fields) {
        if (!field.isArray() || field.size() != 2 || !field[0].isString() || !field[1].isString()) {
          throw std::invalid_argument("\"headers\" must be a list of [name, value] pairs");
        }
        const std::string fieldName = field[0].asString();
        const std::string fieldValue = field[1].asString();
        if (fieldName.empty() || fieldName.find_first_of(":\r\n \t") != std::string::npos ||
            fieldValue.find_first_of("\r\n") != std::string::npos) {
          throw std::invalid_argument("a header field must be a name and a one-line value");
        }
        answer.headers.emplace_back(fieldName, fieldValue);
      }
    } else {
      throw std::invalid_argument("unknown field \"" + name + "\"");
    }
  }
  if (object.isMember("body") && object.isMember("bodyLatin1")) {
    throw std::invalid_argument("give \"body\" or \"bodyLatin1\", not both");
  }
  if (answer.contentType.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("\"contentType\" must be one line");
  }
  return answer;
}

// What the server answers, and what it was asked, shared by all connections.
class Behaviour {
 public:
  void SetMode(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = std::move(answer);
  }

  size_t Enqueue(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(answer));
    return queue_.size();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Answer{};
    queue_.clear();
    records_.clear();
  }

  // Records the request and picks its answer under one lock, so that the
  // records' order is the order in which answers were handed out.
  std::pair<Answer, size_t> Take(Record record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(record));
    if (queue_.empty()) return {mode_, records_.size()};
    Answer answer = std::move(queue_.front());
    queue_.pop_front();
    return {std::move(answer), records_.size()};
  }

  Json::Value Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value list(Json::arrayValue);
    for (const Record& record : records_) {
      Json::Value item(Json::objectValue);
      item["method"] = record.method;
      item["path"] = record.path;
      item["host"] = record.host;
      item["userAgent"] = record.userAgent;
      item["contentType"] = record.contentType;
      item["body"] = kova::test::Latin1ToUtf8(record.body);
      list.append(item);
    }
    return list;
  }

 private:
  mutable std::mutex mutex_;
  Answer mode_;
  std::deque<Answer> queue_;
  std::vector<Record> records_;
};

// An eventfd that stays readable once set, so every poll that includes it wakes.
class StopEvent {
 public:
  StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.get() < 0) FailErrno("eventfd");
  }
  void Set() {
    stopped_ = true;
    const uint64_t one = 1;
    if (::write(fd_.get(), &one, sizeof one) < 0 && errno != EAGAIN) Log("cannot signal the stop event");
  }
  bool IsSet() const { return stopped_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::atomic<bool> stopped_{false};
};

// ---------------------------------------------------------------------------
// HTTP over one TLS connection

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool HasToken(const std::string& list, const std::string& token) {
  std::istringstream items(Lower(list));
  std::string item;
  while (std::getline(items, item, ',')) {
    if (Trim(item) == token) return true;
  }
  return false;
}

std::optional<size_t> ParseSize(const std::string& text, int base) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  size_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<size_t>(base) + static_cast<size_t>(digit);
  }
  return value;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers) {
      if (name == lowerName) return value;
    }
    return "";
  }
  bool HasHeader(const std::string& lowerName) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return header.first == lowerName; });
  }
  bool KeepAlive() const {
    const std::string connection = Header("connection");
    if (version == "HTTP/1.0") return HasToken(connection, "keep-alive");
    return !HasToken(connection, "close");
  }
};

// A request the server refuses to read on; answered with status and closed.
struct BadRequest {
  int status;
  std::string reason;
};

class Connection {
 public:
  Connection(int fd, SSL* ssl, const StopEvent& stop) : fd_(fd), ssl_(ssl), stop_(stop) {}

  // Serves requests until the client leaves, an answer closes, or the server stops.
  void Serve(Behaviour& behaviour) {
    while (!stop_.IsSet()) {
      Request request;
      std::optional<BadRequest> bad;
      if (!ReadRequest(request, bad)) {
        if (bad) {
          Log("https bad request: " + bad->reason + " -> " + std::to_string(bad->status));
          Answer refusal;
          refusal.status = bad->status;
          refusal.body = bad->reason + "\n";
          refusal.contentType = "text/plain";
          if (WriteAnswer(request, refusal, false)) LingeringClose();
        }
        return;
      }
      Record record{request.method,
                    request.target,
                    request.Header("host"),
                    request.Header("user-agent"),
                    request.Header("content-type"),
                    request.body};
      auto [answer, number] = behaviour.Take(std::move(record));
      if (answer.numbered) Number(answer.body, number);
      Log(Describe(number, request, answer));
      if (!Respond(request, answer)) return;
    }
  }

 private:
  enum class Wait { Ready, Timeout, Stopped, Failed };

  Wait WaitReadable(int timeoutMs) {
    if (SSL_pending(ssl_) > 0) return Wait::Ready;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(fds, 2, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Wait::Failed;
    if (fds[1].revents != 0) return Wait::Stopped;
    if (ready == 0) return Wait::Timeout;
    return Wait::Ready;  // readable, hung up or failed: SSL_read tells which
  }

  bool ReadSome(std::string& buffer, int timeoutMs) {
    if (WaitReadable(timeoutMs) != Wait::Ready) return false;
    char chunk[16 * 1024];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Makes buffer_ hold at least size bytes.
  bool Fill(size_t size) {
    while (buffer_.size() < size) {
      if (!ReadSome(buffer_, kIoTimeoutMs)) return false;
    }
    return true;
  }

  // Finds the CRLF that ends the line starting at from, reading more as needed.
  std::optional<size_t> FindLineEnd(size_t from, size_t limit, std::optional<BadRequest>& bad) {
    for (;;) {
      const size_t end = buffer_.find("\r\n", from);
      if (end != std::string::npos) return end;
      if (buffer_.size() - from > limit) {
        bad = BadRequest{400, "line too long"};
        return std::nullopt;
      }
      if (!ReadSome(buffer_, kIoTimeoutMs)) return std::nullopt;
    }
  }

  bool ReadRequest(Request& request, std::optional<BadRequest>& bad) {
    size_t headerEnd;
    for (bool first = true;; first = false) {
      headerEnd = buffer_.find("\r\n\r\n");
      if (headerEnd != std::string::npos) break;
      if (buffer_.size() > kMaxHeaderBytes) {
        bad = BadRequest{431, "request header too large"};
        return false;
      }
      if (!ReadSome(buffer_, first && buffer_.empty() ? kIdleTimeoutMs : kIoTimeoutMs)) return false;
    }
    if (!ParseHead(buffer_.substr(0, headerEnd), request, bad)) return false;
    size_t position = headerEnd + 4;

    const std::string transferEncoding = Lower(Trim(request.Header("transfer-encoding")));
    const bool continueExpected = HasToken(request.Header("expect"), "100-continue");
    if (!transferEncoding.empty()) {
      if (transferEncoding != "chunked") {
        bad = BadRequest{501, "unsupported transfer coding " + transferEncoding};
        return false;
      }
      if (continueExpected && buffer_.size() == position && !WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      if (!ReadChunkedBody(position, request.body, bad)) return false;
    } else if (request.HasHeader("content-length")) {
      const std::optional<size_t> length = ParseSize(Trim(request.Header("content-length")), 10);
      if (!length) {
        bad = BadRequest{400, "invalid Content-Length"};
        return false;
      }
      if (*length > kMaxBodyBytes) {
        bad = BadRequest{413, "body too large"};
        return false;
      }
      if (continueExpected && *length > 0 && buffer_.size() < position + *length &&
          !WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
      }
      if (!Fill(position + *length)) return false;
      request.body = buffer_.substr(position, *length);
      position += *length;
    }
    buffer_.erase(0, position);  // what remains is the start of a pipelined request
    return true;
  }

  bool ParseHead(const std::string& head, Request& request, std::optional<BadRequest>& bad) {
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream requestLine(line);
    std::string extra;
    if (!(requestLine >> request.method >> request.target >> request.version) || (requestLine >> extra)) {
      bad = BadRequest{400, "malformed request line"};
      return false;
    }
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
      bad = BadRequest{505, "unsupported version " + request.version};
      return false;
    }
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
        bad = BadRequest{400, "malformed header line"};
        return false;
      }
      request.headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return true;
  }

  bool ReadChunkedBody(size_t& position, std::string& body, std::optional<BadRequest>& bad) {
    for (;;) {
      const std::optional<size_t> lineEnd = FindLineEnd(position, 1024, bad);
      if (!lineEnd) return false;
      std::string sizeText = buffer_.substr(position, *lineEnd - position);
      sizeText = Trim(sizeText.substr(0, sizeText.find(';')));
      const std::optional<size_t> size = ParseSize(sizeText, 16);
      if (!size) {
        bad = BadRequest{400, "invalid chunk size"};
        return false;
      }
      position = *lineEnd + 2;
      if (*size == 0) break;
      if (body.size() + *size > kMaxBodyBytes) {
        bad = BadRequest{413, "body too large"};
        return false;
      }
      if (!Fill(position + *size + 2)) return false;
      if (buffer_.compare(position + *size, 2, "\r\n") != 0) {
        bad = BadRequest{400, "chunk not followed by CRLF"};
        return false;
      }
      body.append(buffer_, position, *size);
      position += *size + 2;
    }
    for (;;) {  // trailer fields, ignored, up to the empty line
      const std::optional<size_t> lineEnd = FindLineEnd(position, kMaxHeaderBytes, bad);
      if (!lineEnd) return false;
      const bool last = *lineEnd == position;
      position = *lineEnd + 2;
      if (last) return true;
    }
  }

  bool WriteAll(const std::string& data) {
    size_t written = 0;
    while (written < data.size()) {
      const int chunk = static_cast<int>(std::min<size_t>(data.size() - written, 1 << 20));
      const int n = SSL_write(ssl_, data.data() + written, chunk);
      if (n <= 0) return false;
      written += static_cast<size_t>(n);
    }
    return true;
  }

  bool WriteAnswer(const Request& request, const Answer& answer, bool keepAlive) {
    const bool bodyAllowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + ReasonPhrase(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
    if (bodyAllowed) {
      if (!answer.contentType.empty()) response += "Content-Type: " + answer.contentType + "\r\n";
      response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    response += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    const bool sendBody = bodyAllowed && request.method != "HEAD";
    if (answer.resetAfterBytes >= 0) {
      // Part of the body, then a reset in place of the rest.
      const size_t sent = std::min(answer.body.size(), static_cast<size_t>(answer.resetAfterBytes));
      if (!WriteAll(response + (sendBody ? answer.body.substr(0, sent) : std::string()))) return false;
      Sleep(kResetPauseMs);  // lets the bytes reach the client before the reset
      const linger abort{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return false;
    }
    if (answer.chunkBytes <= 0 || !sendBody) {
      if (sendBody) response += answer.body;
      return WriteAll(response);
    }
    if (!WriteAll(response)) return false;
    const size_t piece = static_cast<size_t>(answer.chunkBytes);
    for (size_t at = 0; at < answer.body.size(); at += piece) {
      if (at > 0 && !Sleep(answer.chunkDelayMs)) return false;
      if (!WriteAll(answer.body.substr(at, piece))) return false;
    }
    return true;
  }

  static void Number(std::string& body, size_t number) {
    const std::string text = std::to_string(number);
    for (size_t at = body.find("{n}"); at != std::string::npos; at = body.find("{n}", at + text.size())) {
      body.replace(at, 3, text);
    }
  }

  // Waits for the delay; false when the server stops meanwhile.
  bool Sleep(int delayMs) {
    if (delayMs <= 0) return true;
    pollfd stopFd{stop_.fd(), POLLIN, 0};
    const Clock::time_point deadline = Clock::now() + milliseconds(delayMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return true;
      const int ready = ::poll(&stopFd, 1, static_cast<int>(left));
      if (ready > 0) return false;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // Holds the connection without writing until the client leaves, the server
  // stops or the limit passes; whatever the client still sends is dropped.
  void HoldSilently() {
    const Clock::time_point deadline = Clock::now() + milliseconds(kNoAnswerLimitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        Log("https no-answer limit reached, closing");
        return;
      }
      if (WaitReadable(static_cast<int>(left)) != Wait::Ready) return;
      char scratch[4096];
      if (SSL_read(ssl_, scratch, sizeof scratch) <= 0) return;
    }
  }

  // close_notify, then FIN, then reading until the client closes: closing a
  // socket with unread input would send a reset that could overtake the
  // close_notify and turn the client's "empty reply" into a receive error.
  void LingeringClose() {
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    const Clock::time_point deadline = Clock::now() + milliseconds(kLingerMs);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      const int ready = ::poll(fds, 2, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return;
      char scratch[4096];
      if (::recv(fd_, scratch, sizeof scratch, 0) <= 0) return;
    }
  }

  // Carries out the answer; true when the connection stays open for another request.
  bool Respond(const Request& request, const Answer& answer) {
    if (answer.action == Action::NoAnswer) {
      HoldSilently();
      return false;
    }
    if (!Sleep(answer.delayMs)) return false;
    if (answer.action == Action::Close) {
      LingeringClose();
      return false;
    }
    const bool keepAlive = request.KeepAlive();
    if (!WriteAnswer(request, answer, keepAlive)) return false;
    if (!keepAlive) LingeringClose();
    return keepAlive;
  }

  static std::string Describe(size_t number, const Request& request, const Answer& answer) {
    std::string line = "https #" + std::to_string(number) + " " + request.method + " " + request.target +
                       " host=" + request.Header("host") + " body=" + std::to_string(request.body.size()) + "B -> ";
    if (answer.delayMs > 0 && answer.action != Action::NoAnswer) line += "after " + std::to_string(answer.delayMs) + "ms ";
    if (answer.action == Action::Answer) {
      line += std::to_string(answer.status) + " body=" + std::to_string(answer.body.size()) + "B";
    } else {
      line += ActionName(answer.action);
    }
    return line;
  }

  int fd_;
  SSL* ssl_;
  const StopEvent& stop_;
  std::string buffer_;
};

// ---------------------------------------------------------------------------
// The TLS listener

bool ParseLoopbackAddress(const std::string& address, sockaddr_storage& storage, socklen_t& length, uint16_t port) {
  std::memset(&storage, 0, sizeof storage);
  sockaddr_in ipv4{};
  if (::inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) == 1) {
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    std::memcpy(&storage, &ipv4, sizeof ipv4);
    length = sizeof ipv4;
    return (ntohl(ipv4.sin_addr.s_addr) >> 24) == 127;
  }
  sockaddr_in6 ipv6{};
  if (::inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr) == 1) {
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port);
    std::memcpy(&storage, &ipv6, sizeof ipv6);
    length = sizeof ipv6;
    return IN6_IS_ADDR_LOOPBACK(&ipv6.sin6_addr);
  }
  return false;
}

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inLength;) {
    const unsigned int length = in[i];
    if (i + 1 + length > inLength) break;
    if (length == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, sizeof kHttp11) == 0) {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// maxVersion 0 leaves the highest protocol to OpenSSL. A maximum below TLS
// 1.2 also lowers the minimum and the security level, which would otherwise
// forbid those protocols on the server side before any client is asked.
SslCtxPtr MakeTlsContext(const std::string& certFile, const std::string& keyFile, int maxVersion) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("SSL_CTX_new: " + OpenSslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (maxVersion != 0) {
    if (maxVersion < TLS1_2_VERSION) {
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    throw std::runtime_error("cannot load certificate " + certFile + ": " + OpenSslErrors());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load key " + keyFile + ": " + OpenSslErrors());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw std::runtime_error("key " + keyFile + " does not match " + certFile);
  }
  // Clients offering HTTP/2 are told to speak HTTP/1.1, the only thing served here.
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectHttp11, nullptr);
  return ctx;
}

class TlsServer {
 public:
  // stallHandshake: accept connections but never start TLS on them.
  TlsServer(SSL_CTX* ctx, Behaviour& behaviour, StopEvent& stop, bool stallHandshake = false)
      : ctx_(ctx), behaviour_(behaviour), stop_(stop), stallHandshake_(stallHandshake) {}
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() {
    stop_.Set();
    Stop();
  }

  // Binds and listens; returns the port.
  int Listen(const std::string& address, uint16_t port) {
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!ParseLoopbackAddress(address, storage, length, port)) {
      throw std::runtime_error("refusing to listen on " + address + ": only numeric loopback addresses are allowed");
    }
    listener_ = Fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0) FailErrno("socket");
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
      FailErrno("cannot bind " + address + ":" + std::to_string(port));
    }
    if (::listen(listener_.get(), 128) != 0) FailErrno("listen");
    socklen_t boundLength = sizeof storage;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&storage), &boundLength) != 0) {
      FailErrno("getsockname");
    }
    return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }

  void Start() {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Ends every connection and joins every thread; the stop event must be set.
  void Stop() {
    slotFree_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Worker> workers;
    {
      // Wakes reads and writes blocked inside OpenSSL.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);  // the stop event ends the wait
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        Log(std::string("poll on the listener failed: ") + std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      ReapLocked();
      // Further clients wait in the listen backlog until a connection ends.
      slotFree_.wait(lock, [this] { return stop_.IsSet() || open_.size() < kMaxConnections; });
      if (stop_.IsSet()) return;
      const int fd = client.release();
      open_.insert(fd);
      Worker& worker = workers_.emplace_back();
      worker.thread = std::thread([this, fd, &worker] {
        ServeConnection(fd);
        {
          std::lock_guard<std::mutex> guard(mutex_);
          open_.erase(fd);
          ::close(fd);  // under the lock, so that Stop never shuts down a reused number
        }
        worker.done = true;
        slotFree_.notify_all();
      });
    }
  }

  void ReapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ServeConnection(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Bounds every blocking read and write inside OpenSSL, the handshake included.
    timeval timeout{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (stallHandshake_) {
      Log("https holding a connection without a handshake");
      HoldWithoutHandshake(fd);
      return;
    }
    SslPtr ssl(SSL_new(ctx_));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
      Log("cannot set up TLS: " + OpenSslErrors());
      return;
    }
    if (SSL_accept(ssl.get()) != 1) {
      Log("https TLS handshake failed: " + OpenSslErrors());
      return;
    }
    Connection connection(fd, ssl.get(), stop_);
    connection.Serve(behaviour_);
    ERR_clear_error();
  }

  // Reads and drops what the client sends (its ClientHello) until it gives
  // up, the server stops or the no-answer limit passes.
  void HoldWithoutHandshake(int fd) {
    const Clock::time_point deadline = Clock::now() + milliseconds(kNoAnswerLimitMs);
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      const int ready = ::poll(fds, 2, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return;
      char scratch[4096];
      if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return;
    }
  }

  SSL_CTX* ctx_;
  Behaviour& behaviour_;
  StopEvent& stop_;
  bool stallHandshake_;
  Fd listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable slotFree_;
  std::set<int> open_;
  std::list<Worker> workers_;
};

// ---------------------------------------------------------------------------
// The control port

class ControlServer {
 public:
  ControlServer(Behaviour& behaviour, StopEvent& stop) {
    // One request per connection: a kept-alive worker would delay stopping.
    server_.set_keep_alive_max_count(1);
    server_.set_logger([](const httplib::Request& request, const httplib::Response& response) {
      Log("control " + request.method + " " + request.path + " -> " + std::to_string(response.status));
    });
    server_.Post("/mode", [&behaviour](const httplib::Request& request, httplib::Response& response) {
      WithAnswer(request, response, [&](Answer answer) {
        behaviour.SetMode(std::move(answer));
        return Json::Value(Json::objectValue);
      });
    });
    server_.Post("/enqueue", [&behaviour](const httplib::Request& request, httplib::Response& response) {
      WithAnswer(request, response, [&](Answer answer) {
        Json::Value reply(Json::objectValue);
        reply["queued"] = static_cast<Json::UInt64>(behaviour.Enqueue(std::move(answer)));
        return reply;
      });
    });
    server_.Post("/reset", [&behaviour](const httplib::Request&, httplib::Response& response) {
      behaviour.Reset();
      Reply(response, 200, Json::Value(Json::objectValue));
    });
    server_.Get("/requests", [&behaviour](const httplib::Request&, httplib::Response& response) {
      Reply(response, 200, behaviour.Records());
    });
    server_.Post("/shutdown", [&stop](const httplib::Request&, httplib::Response& response) {
      Reply(response, 200, Json::Value(Json::objectValue));
      stop.Set();
    });
  }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer() { Stop(); }

  int Listen(uint16_t port) {
    const int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) throw std::runtime_error("cannot bind the control port 127.0.0.1:" + std::to_string(port));
    return bound;
  }

  void Start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server that has not started running yet.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
      if (Clock::now() > deadline) throw std::runtime_error("the control server did not start");
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

 private:
  static void Reply(httplib::Response& response, int status, const Json::Value& value) {
    response.status = status;
    response.set_content(WriteJson(value), "application/json");
  }

  template <typename Apply>
  static void WithAnswer(const httplib::Request& request, httplib::Response& response, Apply apply) {
    try {
      Reply(response, 200, apply(ParseAnswer(request.body)));
    } catch (const std::invalid_argument& error) {
      Json::Value reply(Json::objectValue);
      reply["error"] = error.what();
      Reply(response, 400, reply);
    }
  }

  httplib::Server server_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Command line and main loop

struct Options {
  std::string certFile;
  std::string keyFile;
  std::string listen = "127.0.0.1";
  uint16_t port = 0;
  uint16_t controlPort = 0;
  std::string makeCertsDir;
  bool exitWhenStdoutCloses = false;
  bool stallHandshake = false;
  int maxTlsVersion = 0;  // 0: OpenSSL's highest
};

constexpr const char* kUsage =
    "usage: kova_https_test_server --cert FILE --key FILE [--listen 127.0.0.1] [--port 0]\n"
    "                              [--control-port 0] [--make-certs DIR] [--exit-when-stdout-closes]\n"
    "  Serves HTTPS on a loopback address and plain HTTP control on 127.0.0.1; a port of 0\n"
    "  picks a free one. Prints \"ready https=<port> control=<port>\" once both listen.\n"
    "  --make-certs DIR  writes a test certificate set into DIR and serves DIR/server.pem\n"
    "                    unless --cert is given.\n"
    "  --exit-when-stdout-closes  stops when the reader of stdout goes away.\n"
    "  --stall-handshake  accepts connections but never answers the TLS handshake.\n"
    "  --tls-max 1.0|1.1|1.2|1.3  the highest TLS version offered.\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint16_t ParsePort(const std::string& text) {
  const std::optional<size_t> value = ParseSize(text, 10);
  if (!value || *value > 65535) throw UsageError("invalid port " + text);
  return static_cast<uint16_t>(*value);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    const size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.erase(equals);
    }
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (name == "--exit-when-stdout-closes") {
      options.exitWhenStdoutCloses = true;
      continue;
    }
    if (name == "--stall-handshake") {
      options.stallHandshake = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) throw UsageError(name + " needs a value");
      value = argv[++i];
    }
    if (name == "--cert") {
      options.certFile = *value;
    } else if (name == "--key") {
      options.keyFile = *value;
    } else if (name == "--listen") {
      options.listen = *value;
    } else if (name == "--port") {
      options.port = ParsePort(*value);
    } else if (name == "--control-port") {
      options.controlPort = ParsePort(*value);
    } else if (name == "--make-certs") {
      options.makeCertsDir = *value;
    } else if (name == "--tls-max") {
      if (*value == "1.0") {
        options.maxTlsVersion = TLS1_VERSION;
      } else if (*value == "1.1") {
        options.maxTlsVersion = TLS1_1_VERSION;
      } else if (*value == "1.2") {
        options.maxTlsVersion = TLS1_2_VERSION;
      } else if (*value == "1.3") {
        options.maxTlsVersion = TLS1_3_VERSION;
      } else {
        throw UsageError("--tls-max takes 1.0, 1.1, 1.2 or 1.3");
      }
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  if (options.certFile.empty() != options.keyFile.empty()) throw UsageError("give --cert and --key together");
  if (options.certFile.empty() && options.makeCertsDir.empty()) throw UsageError("--cert and --key are required");
  return options;
}

int Run(Options options) {
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that only the signalfd sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) throw std::runtime_error("cannot block signals");
  Fd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.get() < 0) FailErrno("signalfd");

  if (!options.makeCertsDir.empty()) {
    const kova::test::TestCertificates certs = kova::test::CreateTestCertificates(options.makeCertsDir);
    Log("wrote test certificates to " + certs.dir);
    if (options.certFile.empty()) {
      options.certFile = certs.serverCert;
      options.keyFile = certs.serverKey;
    }
  }

  const SslCtxPtr ctx = MakeTlsContext(options.certFile, options.keyFile, options.maxTlsVersion);
  StopEvent stop;
  Behaviour behaviour;
  TlsServer https(ctx.get(), behaviour, stop, options.stallHandshake);
  ControlServer control(behaviour, stop);
  const int httpsPort = https.Listen(options.listen, options.port);
  const int controlPort = control.Listen(options.controlPort);
  control.Start();
  https.Start();

  std::printf("ready https=%d control=%d\n", httpsPort, controlPort);
  std::fflush(stdout);
  Log("serving https://" + options.listen + ":" + std::to_string(httpsPort) + " with " + options.certFile +
      ", control http://127.0.0.1:" + std::to_string(controlPort));

  // With no events asked for, a pipe's write end still reports POLLERR once its reader is gone.
  pollfd fds[3] = {{signalFd.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
  const nfds_t count = options.exitWhenStdoutCloses ? 3 : 2;
  for (;;) {
    const int ready = ::poll(fds, count, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) FailErrno("poll");
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        Log("stopping on signal " + std::to_string(info.ssi_signo));
      }
      break;
    }
    if (fds[1].revents != 0) {
      Log("stopping on request");
      break;
    }
    if (count > 2 && fds[2].revents != 0) {
      Log("stopping: stdout was closed");
      break;
    }
  }
  stop.Set();
  control.Stop();
  https.Stop();
  Log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(ParseOptions(argc, argv));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "kova_https_test_server: %s\n%s", error.what(), kUsage);
    return 2;
  } catch (const std::exception& error) {
    Log(std::string("error: ") + error.what());
    return 1;
  }
}
