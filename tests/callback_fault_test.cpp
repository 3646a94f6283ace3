// SPDX-License-Identifier: MIT
// A failed allocation inside a callback that libcurl calls fails the transfer as a failed send, and throws
// nothing.
//
// The certificate-store callback copies the locations of a store it has not
// seen before. That copy is reached here by its size alone: the bundle's
// path is given a length that nothing else of the call allocates, and each
// allocation of that size is failed in turn, in a child process whose
// store cache has never seen the path. An exception thrown inside the
// callback would cross libcurl's C frames and end at the exported barrier,
// with an unknown reason in place of the failed send.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "kovacloudservice.h"
#include "settings.h"
#include "support/allocation_fault.h"
#include "support/api_sandbox.h"
#include "support/child_process.h"
#include "support/test_certs.h"

namespace kova::test {
namespace {

constexpr std::size_t kKeySize = 1024;
constexpr std::size_t kPathLength = 200;

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A registration without a stored key: one transfer, on a fresh connection,
// whose callback meets the bundle's path first. The result and code, or
// nothing when the allocation was not reached.
std::string RegisterFailingAllocation(std::int64_t nth, std::size_t size, std::int64_t *attempts) {
    char key[kKeySize] = {};
    AllocationWindow window;
    int result = 0;
    {
        AllocationFailure fault(nth, size);
        result = KOVACloudServiceRegisterApiKey(key);
        window = fault.Finish();
    }
    if (attempts != nullptr) {
        *attempts = window.allocations;
    }
    return std::to_string(result) + "/" + std::to_string(KOVACloudServiceGetErrorCode());
}

TEST(CallbackFaultTest, AFailedAllocationInTheStoreCallbackFailsTheTransferAsAFailedSend) {
    ApiSandbox sandbox;
    std::string relative = "etc/ssl/";
    relative += std::string(kPathLength - sandbox.root().Path(relative).size() - 4, 'c') + ".pem";
    sandbox.root().WriteFile(relative, ReadWhole(SharedTestCertificates().caFile));
    Settings settings = *CurrentSettings();
    settings.caFile = sandbox.root().Path(relative);
    ASSERT_EQ(settings.caFile.size(), kPathLength);
    SetSettings(settings);
    const std::size_t size = kPathLength + 1;

    Answer issued;
    issued.body = R"({"errno":0,"key":"sk-callback-5d1e"})";
    sandbox.server().SetAnswer(issued);

    // Counted in a child too: the parent's cache never sees the path.
    const ChildOutcome counted = RunInChild([&] {
        std::int64_t seen = 0;
        const std::string outcome = RegisterFailingAllocation(0, size, &seen);
        return outcome == "0/0" ? "count " + std::to_string(seen) : "a clean call gave " + outcome;
    });
    ASSERT_TRUE(counted.finished && counted.report.rfind("count ", 0) == 0) << counted.Describe();
    const std::int64_t attempts = std::stoll(counted.report.substr(6));
    ASSERT_GT(attempts, 0);
    sandbox.StoreKey("");

    // The callback's copy comes last; those before it are the settings'
    // copies made while the transfer is set up, which may fail the call
    // before any request for an unknown reason, and libcurl's own, which
    // it survives.
    const std::string sendFailure = "-1/" + std::to_string(CLOUD_ERR_SEND);
    const std::string beforeTheTransfer = "-1/" + std::to_string(CLOUD_ERR_UNKNOWN);
    for (std::int64_t nth = 1; nth <= attempts; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(attempts));
        const ChildOutcome child =
            RunInChild([&] { return "gave " + RegisterFailingAllocation(nth, size, nullptr); });
        ASSERT_TRUE(child.finished) << child.Describe();
        // A registration that succeeded stored a key: back to none, so that
        // the next one also starts without a validation.
        sandbox.StoreKey("");
        if (nth == attempts) {
            EXPECT_EQ(child.report, "gave " + sendFailure);
        } else {
            EXPECT_TRUE(child.report == "gave 0/0" || child.report == "gave " + sendFailure ||
                        child.report == "gave " + beforeTheTransfer)
                << child.report;
        }
    }
}

}  // namespace
}  // namespace kova::test
