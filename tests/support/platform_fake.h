// SPDX-License-Identifier: MIT
// Records and overrides the library's calls into the platform libraries (kovacore.h, kovasdk.h).
//
// platform_fake.cpp defines every platform function for the whole test
// program. Each definition records the call and runs the test's override, or
// else forwards to the stand-in library's function (found with
// dlsym(RTLD_NEXT)).
//
// Rules:
//  * One PlatformFake at a time; a second live one aborts the program. While
//    none exists, calls forward to the stand-ins and are not recorded.
//  * A call made from inside a forwarded call or an override (the stand-ins
//    calling each other, an override calling a platform function) goes
//    straight to the stand-in: it is neither recorded nor overridden. Only the
//    library's own calls show up.
//  * Overrides run on the calling thread, outside the fake's lock, so they may
//    block or call kova::test::real functions; they must be thread-safe when the
//    code under test calls from several threads.
//  * Passing an empty std::function to an On... method restores forwarding.
#ifndef KOVA_TESTS_SUPPORT_PLATFORM_FAKE_H
#define KOVA_TESTS_SUPPORT_PLATFORM_FAKE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kovacore.h"
#include "kovasdk.h"

namespace kova::test {

// One recorded call, its arguments rendered as support/platform_functions.h
// says for each function; HLIBCExecl records the path, the option, then
// every argument up to NULL.
struct PlatformCall {
    std::string function;
    std::vector<std::string> args;
};

class PlatformFake {
public:
    // Clears the overrides and the call log; the destructor clears them again,
    // so every later call forwards.
    PlatformFake();
    ~PlatformFake();
    PlatformFake(const PlatformFake &) = delete;
    PlatformFake &operator=(const PlatformFake &) = delete;

    std::vector<PlatformCall> Calls() const;
    std::vector<PlatformCall> CallsTo(const std::string &function) const;
    std::size_t CountOf(const std::string &function) const;
    void ClearCalls();
    // Every call as "function(arg, arg, ...)", one a line, for failure output.
    std::string Dump() const;

    // The overrides, one per platform function of support/platform_functions.h
    // (OnFileGetKeyValue, OnGetSerialNumber, ...), of the function's own type.
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue) \
    void On##Setter(std::function<Result Params> fn);
#include "support/platform_functions.h"
    // The HLIBCExecl override gets the path ("" for NULL), the option and the
    // arguments up to NULL.
    void OnExecl(std::function<int(const std::string &path, int option, const std::vector<std::string> &args)> fn);

    // Makes the nth call of function from now (1-based) fail the way
    // support/platform_functions.h gives, with errCode, errFile and errLine as
    // the error record where that failure sets one (HLIBCExecl returns -1);
    // the other calls go to the override set before, if any, or forward.
    // False, with nothing changed, for a function that cannot fail.
    bool FailNthCall(const std::string &function, int nth, int errCode, const char *errFile, int errLine);
    // Whether FailNthCall can make function fail.
    static bool CanFail(const std::string &function);

    // Conveniences built on the overrides. nth = 0 fails every call; nth = k
    // fails only the k-th call from now (1-based) and forwards the others.
    // Failing calls return result and, when errCode is not 0, set the calling
    // thread's error record through the real HLIBCErrSetEx(errCode, errFile,
    // errLine); the output buffer is left untouched.
    void FailSerialNumber(int result, int errCode, const char *errFile, int errLine, int nth = 0);
    void FailMacAddress(int result, int errCode, const char *errFile, int errLine, int nth = 0);
    void FailUserAgent(int result, int nth = 0);
    // path "" fails the calls on every file; otherwise calls on other files forward.
    void FailFileGetKeyValue(const std::string &path, int result, int errCode, const char *errFile, int errLine,
                             int nth = 0);
    void FailFileSetKeyValue(const std::string &path, int result, int errCode, const char *errFile, int errLine,
                             int nth = 0);
    void FailFileRemoveKey(const std::string &path, int result, int errCode, const char *errFile, int errLine,
                           int nth = 0);
    // The chosen call returns NULL (Alloc) or -1 (SetValue, leaving *hash as it was).
    void FailSzHashAlloc(int nth = 0);
    void FailSzHashSetValue(int nth = 0);
    void FailSzListAlloc(int nth = 0);

    // Serial number, MAC address and user agent (whatever the client) report
    // these texts, cut to the buffer size with a NUL like snprintf, and succeed
    // with 0.
    void UseDeviceIdentity(const std::string &serial, const std::string &mac, const std::string &userAgent);
};

// The stand-ins' functions, called directly: nothing is recorded or
// overridden, also for the calls they make themselves. Use them in overrides.
namespace real {
#define KOVA_PLATFORM_FUNCTION(Result, Name, Params, Args, Setter, Rendered, Failure, FailValue) \
    Result Name Params;
#include "support/platform_functions.h"
// At most 16 arguments (aborts beyond).
int HLIBCExecl(const char *path, int option, const std::vector<std::string> &args);
}  // namespace real

}  // namespace kova::test

#endif  // KOVA_TESTS_SUPPORT_PLATFORM_FAKE_H
