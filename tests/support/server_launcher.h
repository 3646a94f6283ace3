// SPDX-License-Identifier: MIT
// Starts the HTTPS test server program, reads its ports, drives its control port and stops it, without a test
// framework.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kova::test {

// One running kova_https_test_server. It ends by itself when its stdout pipe
// closes (--exit-when-stdout-closes), so it never outlives this process.
// Failures throw std::runtime_error or std::system_error; nothing here
// reports through a test framework, so the benchmarks use it too.
class ServerLauncher {
public:
    // Runs program with arguments and waits at most 10 s for its ready line.
    // A quiet server's stderr (a line per request) goes to /dev/null.
    ServerLauncher(const std::string &program, const std::vector<std::string> &arguments, bool quiet = false);
    // Stops a server that is still running, as Stop does.
    ~ServerLauncher();
    ServerLauncher(const ServerLauncher &) = delete;
    ServerLauncher &operator=(const ServerLauncher &) = delete;

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    pid_t pid() const;

    // One GET or POST on the control port: the body of its status-200 answer.
    std::string Control(const std::string &method, const std::string &path, const std::string &body) const;

    // POST /shutdown, then SIGTERM, then SIGKILL, each wait bounded. Empty when
    // the server ended cleanly on /shutdown, else how it ended instead.
    std::string Stop();

private:
    struct Process;  // the child and its stdout pipe; stopping the child is its destructor's job

    std::unique_ptr<Process> process_;
    int port_ = 0;
    int controlPort_ = 0;
};

}  // namespace kova::test
