// SPDX-License-Identifier: MIT
// HTTP/1.1 requests as the loopback server reads them: the parser of the head and of both body framings.
#include "testkit/http_request.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "testkit/tls_stream.h"

namespace kova::testkit {
namespace {

// Reads HTTP/1.0 and 1.1 requests from a TlsStream, one for each call of Read. Read collects bytes
// in buffer_ up to the blank line, has ParseHead split the head, then takes a chunked body or one
// of a declared length. It finally erases what it used, so bytes of a following request stay for
// the next call. When Read returns false, bad holds the status to answer with if the request was
// refused, and is left as it was if the stream failed.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

std::string Lower(std::string text) {
    // The lambda takes an unsigned char because tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string &text) {
    const size_t begin = text.find_first_not_of(" \t");
    // A text of blanks alone has no first character to keep, and substr from npos would throw.
    if (begin == std::string::npos) {
        return "";
    }
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// token must be in lower case, since only the list is lowered. Whole items are compared, so
// "Keep-Alive, Upgrade" contains "keep-alive", but "closed" does not count as "close".
bool HasToken(const std::string &list, const std::string &token) {
    std::istringstream items(Lower(list));
    std::string item;
    while (std::getline(items, item, ',')) {
        if (Trim(item) == token) {
            return true;
        }
    }
    return false;
}

std::optional<size_t> ParseSize(const std::string &text, int base) {
    // Sixteen digits are the most that surely fit a 64-bit size_t in base 16, so the sum below
    // cannot overflow there. Leading zeros count towards the sixteen.
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    size_t value = 0;
    for (const char c : text) {
        // Stays -1 for a sign, a blank or the x of "0x", all of which are refused. In base 16,
        // "1a" gives 1 * 16 + 10 = 26.
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        }
        if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * static_cast<size_t>(base) + static_cast<size_t>(digit);
    }
    return value;
}

bool ParseHead(const std::string &head, HttpRequest &request, std::optional<BadRequest> &bad) {
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // getline splits at the line feed and leaves the carriage return on the line.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::istringstream requestLine(line);
    std::string extra;
    // Exactly three words are required; a fourth makes the line malformed.
    if (!(requestLine >> request.method >> request.target >> request.version) || (requestLine >> extra)) {
        bad = BadRequest{400, "malformed request line"};
        return false;
    }
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
        bad = BadRequest{505, "unsupported version " + request.version};
        return false;
    }
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t colon = line.find(':');
        // A leading blank would mark a folded continuation of the line before, which is not
        // supported, and a colon in front would mean an empty name.
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
            bad = BadRequest{400, "malformed header line"};
            return false;
        }
        // Lower-case names are what Header and HasHeader compare with. The split is at the first
        // colon, so "Host: localhost:8443" keeps its port in the value.
        request.headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return true;
}

}  // namespace

std::string HttpRequest::Header(const std::string &lowerName) const {
    // The first of several equal names wins. A missing field and an empty one both give "", and
    // HasHeader tells them apart.
    for (const auto &[name, value] : headers) {
        if (name == lowerName) {
            return value;
        }
    }
    return "";
}

bool HttpRequest::HasHeader(const std::string &lowerName) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &header) { return header.first == lowerName; });
}

bool HttpRequest::KeepAlive() const {
    const std::string connection = Header("connection");
    // HTTP/1.0 closes unless asked to stay open, and HTTP/1.1 stays open unless asked to close.
    if (version == "HTTP/1.0") {
        return HasToken(connection, "keep-alive");
    }
    return !HasToken(connection, "close");
}

// Makes buffer_ hold at least size bytes.
bool RequestReader::Fill(size_t size) {
    // size counts from the front of buffer_, head included, so callers pass a position plus a
    // length.
    while (buffer_.size() < size) {
        if (!stream_.ReadSome(buffer_, kIoTimeoutMs)) {
            return false;
        }
    }
    return true;
}

// Finds the CRLF that ends the line starting at from, reading more as needed.
std::optional<size_t> RequestReader::FindLineEnd(size_t from, size_t limit, std::optional<BadRequest> &bad) {
    for (;;) {
        // Searching again from the start of the line finds a CRLF whose two bytes came in separate
        // reads. The index is that of the CR, so callers go on two bytes later.
        const size_t end = buffer_.find("\r\n", from);
        if (end != std::string::npos) {
            return end;
        }
        if (buffer_.size() - from > limit) {
            bad = BadRequest{400, "line too long"};
            return std::nullopt;
        }
        if (!stream_.ReadSome(buffer_, kIoTimeoutMs)) {
            return std::nullopt;
        }
    }
}

// request should come in empty, because header fields and chunks are appended to what it already
// holds.
bool RequestReader::Read(HttpRequest &request, std::optional<BadRequest> &bad) {
    size_t headerEnd;
    for (bool first = true;; first = false) {
        // Looking before reading lets a pipelined request that is already complete be served
        // without waiting for the stream.
        headerEnd = buffer_.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
            break;
        }
        if (buffer_.size() > kMaxHeaderBytes) {
            bad = BadRequest{431, "request header too large"};
            return false;
        }
        // The idle timeout covers only the wait for the first byte of a request; once anything is
        // buffered, the I/O timeout applies.
        if (!stream_.ReadSome(buffer_, first && buffer_.empty() ? kIdleTimeoutMs : kIoTimeoutMs)) {
            return false;
        }
    }
    // The blank line is cut off, since ParseHead would refuse an empty line for having no colon.
    if (!ParseHead(buffer_.substr(0, headerEnd), request, bad)) {
        return false;
    }
    size_t position = headerEnd + 4;

    const std::string transferEncoding = Lower(Trim(request.Header("transfer-encoding")));
    const bool continueExpected = HasToken(request.Header("expect"), "100-continue");
    // Transfer-Encoding takes precedence, and a Content-Length beside it is not read. With neither
    // header the body stays empty.
    if (!transferEncoding.empty()) {
        if (transferEncoding != "chunked") {
            bad = BadRequest{501, "unsupported transfer coding " + transferEncoding};
            return false;
        }
        // A client that has already sent body bytes is not waiting for the interim response, so it
        // gets none.
        if (continueExpected && buffer_.size() == position && !stream_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
            return false;
        }
        if (!ReadChunkedBody(position, request.body, bad)) {
            return false;
        }
    } else if (request.HasHeader("content-length")) {
        const std::optional<size_t> length = ParseSize(Trim(request.Header("content-length")), 10);
        if (!length) {
            bad = BadRequest{400, "invalid Content-Length"};
            return false;
        }
        // Checked before Fill, so a declared length that is too large is refused without reading
        // that body.
        if (*length > kMaxBodyBytes) {
            bad = BadRequest{413, "body too large"};
            return false;
        }
        if (continueExpected && *length > 0 && buffer_.size() < position + *length &&
            !stream_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
            return false;
        }
        if (!Fill(position + *length)) {
            return false;
        }
        request.body = buffer_.substr(position, *length);
        position += *length;
    }
    buffer_.erase(0, position);  // what remains is the start of a pipelined request
    return true;
}

// Moves position past the body. For "4 CRLF Wiki CRLF 0 CRLF CRLF" starting at 0, the data begins
// at 3, the next size line at 9 and the trailer at 12, and position ends at 14.
bool RequestReader::ReadChunkedBody(size_t &position, std::string &body, std::optional<BadRequest> &bad) {
    for (;;) {
        const std::optional<size_t> lineEnd = FindLineEnd(position, 1024, bad);
        if (!lineEnd) {
            return false;
        }
        std::string sizeText = buffer_.substr(position, *lineEnd - position);
        // Anything after a semicolon is a chunk extension and is dropped; without one, find gives
        // npos and the whole text stays.
        sizeText = Trim(sizeText.substr(0, sizeText.find(';')));
        const std::optional<size_t> size = ParseSize(sizeText, 16);
        if (!size) {
            bad = BadRequest{400, "invalid chunk size"};
            return false;
        }
        position = *lineEnd + 2;
        if (*size == 0) {
            break;
        }
        if (body.size() + *size > kMaxBodyBytes) {
            bad = BadRequest{413, "body too large"};
            return false;
        }
        // The two extra bytes are the CRLF after the data, which the comparison below needs in the
        // buffer.
        if (!Fill(position + *size + 2)) {
            return false;
        }
        if (buffer_.compare(position + *size, 2, "\r\n") != 0) {
            bad = BadRequest{400, "chunk not followed by CRLF"};
            return false;
        }
        body.append(buffer_, position, *size);
        position += *size + 2;
    }
    for (;;) {  // trailer fields, ignored, up to the empty line
        // These lines must be passed over, or the next Read would take them for the start of a
        // request.
        const std::optional<size_t> lineEnd = FindLineEnd(position, kMaxHeaderBytes, bad);
        if (!lineEnd) {
            return false;
        }
        // A line that ends where it starts is the empty one that closes the message.
        const bool last = *lineEnd == position;
        position = *lineEnd + 2;
        if (last) {
            return true;
        }
    }
}

}  // namespace kova::testkit
