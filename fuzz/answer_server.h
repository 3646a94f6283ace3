// SPDX-License-Identifier: MIT
// A loopback HTTPS server inside the fuzzer process that gives the library's exchanges the answers under test.
#ifndef KOVA_FUZZ_ANSWER_SERVER_H
#define KOVA_FUZZ_ANSWER_SERVER_H

#include <memory>
#include <string>
#include <vector>

namespace kova::fuzz {

// Serves https://127.0.0.1:port/api.php with the given certificate: a POST
// whose form has action=validate gets the validation answer, any other the
// registration answer, each with status 200 as JSON. It listens from
// construction to destruction.
class AnswerServer {
public:
    AnswerServer(const std::string &certificateFile, const std::string &keyFile);
    ~AnswerServer();
    AnswerServer(const AnswerServer &) = delete;
    AnswerServer &operator=(const AnswerServer &) = delete;

    int port() const;

    // Sets the answers for the following requests and forgets the actions
    // seen so far.
    void SetAnswers(const std::string &validation, const std::string &registration);

    // The "action" of each request since SetAnswers, in arrival order.
    std::vector<std::string> Actions() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kova::fuzz

#endif  // KOVA_FUZZ_ANSWER_SERVER_H
