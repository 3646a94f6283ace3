// SPDX-License-Identifier: MIT
// HTTP/1.1 requests as the loopback server reads them: the parser of the head and of both body framings.
#ifndef KOVA_TESTKIT_HTTP_REQUEST_H
#define KOVA_TESTKIT_HTTP_REQUEST_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kova::testkit {

class TlsStream;

struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::string Header(const std::string &lowerName) const;
    bool HasHeader(const std::string &lowerName) const;
    bool KeepAlive() const;
};

// A request the server refuses to read on; answered with status and closed.
struct BadRequest {
    int status;
    std::string reason;
};

// Reads the requests of one connection in turn, pipelined ones included.
class RequestReader {
public:
    explicit RequestReader(TlsStream &stream) : stream_(stream) {}

    // The next request. False when the client left, a limit passed or the
    // server stops; bad is set as well when the request is refused.
    bool Read(HttpRequest &request, std::optional<BadRequest> &bad);

private:
    bool Fill(size_t size);
    std::optional<size_t> FindLineEnd(size_t from, size_t limit, std::optional<BadRequest> &bad);
    bool ReadChunkedBody(size_t &position, std::string &body, std::optional<BadRequest> &bad);

    TlsStream &stream_;
    std::string buffer_;
};

}  // namespace kova::testkit

#endif  // KOVA_TESTKIT_HTTP_REQUEST_H
