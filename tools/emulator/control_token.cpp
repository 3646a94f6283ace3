// SPDX-License-Identifier: MIT
// The secret that every request to the emulator's control port must carry, kept in a file only its owner can read.
#include "emulator/control_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "emulator/device_registry.h"
#include "unique_fd.h"
#include "testkit/https_server.h"

namespace kova::emulator {
namespace {

// Creates, stores and reads back a shared secret kept in a file. CheckControlTokenPath can run
// early to report an unusable path before anything is written, but WriteControlToken repeats the
// file checks on what it actually opened, because the path may change in between. ReadControlToken
// is the counterpart for the other side and strips the line end that the writer adds.
constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxTokenFile = 1024;

// Reads errno, so call it directly after the system call that failed, before another one can
// replace the value.
[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

std::string NewControlToken() { return RandomHex(kTokenBytes); }

void CheckControlTokenPath(const std::string &path) {
    struct stat status {};
    // Uses lstat so that a symbolic link is judged as a link and refused, in line with O_NOFOLLOW
    // in the writer.
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
            throw std::runtime_error("refusing to write the control token to " + path +
                                     ": it is not a regular file of this user's");
        }
        return;
    }
    // ENOENT can mean a free name or a missing directory, so the parent is examined next.
    if (errno != ENOENT) {
        Fail("cannot write the control token to " + path);
    }
    const size_t slash = path.rfind('/');
    // "token" gives ".", "/token" gives "/", and "/run/x/token" gives "/run/x".
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw std::runtime_error("cannot write the control token to " + path + ": " + parent +
                                 " is not an existing directory");
    }
}

void WriteControlToken(const std::string &path, const std::string &token) {
    // O_TRUNC is left out because the file must not be emptied before its type and owner have been
    // checked below.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        Fail("cannot write the control token to " + path);
    }
    struct stat status {};
    // Inspects the open descriptor, not the path, so the file checked is the one written to.
    if (::fstat(fd.get(), &status) != 0) {
        Fail("cannot inspect " + path);
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        throw std::runtime_error("refusing to write the control token to " + path +
                                 ": it is not a regular file of this user's");
    }
    // An old file keeps its mode, and the umask may have narrowed a new one's: set it before the secret goes in.
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) {
        Fail("cannot prepare " + path);
    }
    const std::string line = token + "\n";
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        Fail("cannot write " + path);
    }
}

std::string ReadControlToken(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        Fail("cannot read the control token " + path);
    }
    char buffer[kMaxTokenFile];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
        Fail("cannot read the control token " + path);
    }
    std::string token(buffer, static_cast<size_t>(n));
    // Clears the stack copy of the secret; the returned string still holds it.
    OPENSSL_cleanse(buffer, sizeof buffer);
    // Removes "\n" as well as "\r\n", but leaves other white space as part of the token.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
        token.pop_back();
    }
    if (token.empty()) {
        throw std::runtime_error("the control token file " + path + " is empty");
    }
    return token;
}

}  // namespace kova::emulator
