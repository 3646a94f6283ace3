// SPDX-License-Identifier: MIT
// Reads the start of a program file as execve does: an ELF header, or a "#!" line and its interpreter.
#include "program_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace kovacloud {

std::optional<std::string> StartProblem(const std::string &path) {
    // The kernel reads no more of a "#!" line than this.
    constexpr size_t kLineRead = 256;
    kova::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        return "it cannot be opened: " + std::string(std::strerror(errno));
    }
    char head[kLineRead] = {};
    ssize_t size = 0;
    do {
        size = ::read(file.get(), head, sizeof(head));
    } while (size < 0 && errno == EINTR);
    if (size < 0) {
        return "it cannot be read: " + std::string(std::strerror(errno));
    }
    const std::string start(head, static_cast<size_t>(size));
    if (start.compare(0, 4,
                      "\x7f"
                      "ELF") == 0) {
        return std::nullopt;
    }
    if (start.compare(0, 2, "#!") != 0) {
        return "it has no '#!' line naming its interpreter and is no ELF program, so execve refuses it: " +
               std::string(std::strerror(ENOEXEC));
    }
    const size_t from = start.find_first_not_of(" \t", 2);
    const size_t to = from == std::string::npos ? std::string::npos : start.find_first_of(" \t\r\n", from);
    if (from == std::string::npos || from == to || start[from] == '\n') {
        return "its '#!' line names no interpreter";
    }
    const std::string interpreter = start.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (::access(interpreter.c_str(), X_OK) != 0) {
        return "its '#!' line names the interpreter " + interpreter +
               ", which cannot be run: " + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace kovacloud
