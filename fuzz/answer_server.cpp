// SPDX-License-Identifier: MIT
// The fuzzer's loopback HTTPS answer server, on cpp-httplib.
//
// Compiled without coverage instrumentation: the fuzzer should steer by what
// the library does with an answer, not by the server's own code paths.
#include "answer_server.h"

#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kova::fuzz {

struct AnswerServer::State {
    State(const std::string &certificateFile, const std::string &keyFile)
        : server(certificateFile.c_str(), keyFile.c_str()) {}

    httplib::SSLServer server;
    std::thread thread;
    int port = -1;
    mutable std::mutex mutex;
    std::string validation;
    std::string registration;
    std::vector<std::string> actions;
};

AnswerServer::AnswerServer(const std::string &certificateFile, const std::string &keyFile)
    : state_(std::make_unique<State>(certificateFile, keyFile)) {
    if (!state_->server.is_valid()) {
        throw std::runtime_error("answer server: cannot load " + certificateFile + " and " + keyFile);
    }
    State *state = state_.get();
    // Without it, the body waits behind the headers for a delayed ACK (40 ms
    // a request on Linux), which would make the fuzzer crawl.
    state->server.set_tcp_nodelay(true);
    state->server.Post("/api.php", [state](const httplib::Request &request, httplib::Response &response) {
        const std::string action = request.get_param_value("action");
        std::string answer;
        {
            std::lock_guard<std::mutex> hold(state->mutex);
            state->actions.push_back(action);
            answer = action == "validate" ? state->validation : state->registration;
        }
        response.status = 200;
        response.set_content(answer, "application/json");
    });
    // Bound and listening on return: connections wait in the backlog until
    // the thread below accepts them.
    state->port = state->server.bind_to_any_port("127.0.0.1");
    if (state->port <= 0) {
        throw std::runtime_error("answer server: cannot listen on 127.0.0.1");
    }
    state->thread = std::thread([state] { state->server.listen_after_bind(); });
}

AnswerServer::~AnswerServer() {
    state_->server.stop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

int AnswerServer::port() const { return state_->port; }

void AnswerServer::SetAnswers(const std::string &validation, const std::string &registration) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->validation = validation;
    state_->registration = registration;
    state_->actions.clear();
}

std::vector<std::string> AnswerServer::Actions() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->actions;
}

}  // namespace kova::fuzz
