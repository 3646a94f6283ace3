// SPDX-License-Identifier: MIT
// Checks the form body, the receive buffer and the HTTPS sender against the loopback test server.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "https_request.h"
#include "kovacloudservice.h"
#include "owners.h"
#include "settings.h"
#include "support/log_capture.h"
#include "support/platform_fake.h"
#include "support/program_run.h"
#include "support/secret_check.h"
#include "support/temp_root.h"
#include "support/test_server.h"
#include "support/untrustworthy_servers.h"

// The allocation-failure case of the receive buffer asks for a block no
// allocator can give; under a sanitizer that must come back as NULL.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
// The sanitizer runtime looks this hook up by its plain name as it starts, before main, so it
// needs C linkage and can't be set from inside a test.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace kova::test {
namespace {

// The option that the definition of curl_easy_setopt below refuses, or -1.
std::atomic<int> gRefusedOption{-1};
// This is the code libcurl itself gives for an option it does not know, so the sender meets a
// refusal it could get from a real library. The option tests print its number into the log lines
// they expect.
constexpr CURLcode kRefusal = CURLE_UNKNOWN_OPTION;

}  // namespace
}  // namespace kova::test

// The library is linked into this program, so its calls of curl_easy_setopt
// come here: every option is handed on to libcurl unchanged, except the one
// a test chose to refuse. The argument is read by the type that the
// option's number range gives it.
extern "C" CURLcode(curl_easy_setopt)(CURL *handle, CURLoption option, ...) {
    using Setopt = CURLcode (*)(CURL *, CURLoption, ...);
    // RTLD_NEXT makes the search begin after this program, which finds libcurl's own function; a
    // plain lookup would find this definition again and recurse without end. Being a static local,
    // the pointer is resolved once, on the first call, even when several threads arrive together.
    static const auto libcurl = reinterpret_cast<Setopt>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
    if (libcurl == nullptr) {
        std::abort();  // no libcurl behind this program: nothing could be tested
    }
    // libcurl's option numbers are positive, so the resting value -1 matches none of them. A
    // refused option returns before its argument is read and never reaches libcurl, which
    // therefore keeps its default for it.
    if (option == kova::test::gRefusedOption.load()) {
        return kova::test::kRefusal;
    }
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    // The type ranges start at multiples of 10000, so the tests must run in ascending order.
    // CURLOPT_TIMEOUT (13) is read as a long, CURLOPT_URL (10002) as a pointer and
    // CURLOPT_WRITEFUNCTION (20011) as a function pointer. Reading an argument by the wrong type
    // is undefined behaviour.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = libcurl(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = libcurl(handle, option, va_arg(arguments, void *));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using Function = void (*)();
        // Any function pointer type may be carried through another one and back, so one generic
        // type serves for all callbacks without a detour over void *.
        code = libcurl(handle, option, va_arg(arguments, Function));
    } else if (option < CURLOPTTYPE_BLOB) {
        // curl_off_t is 64 bits wide even where long has 32, so this range can't share the branch
        // for long.
        code = libcurl(handle, option, va_arg(arguments, curl_off_t));
    } else {
        code = libcurl(handle, option, va_arg(arguments, void *));
    }
    // va_end has to run before the function returns, which is why the branches store their result
    // instead of returning it.
    va_end(arguments);
    return code;
}

namespace kova::test {
namespace {

// The library uses this text both as the source of its log lines and as the file name in the
// platform error, and the tests compare it with both.
constexpr char kSource[] = "cloudservice_https_request";
// The largest answer the receive buffer accepts, not counting its terminator.
constexpr size_t kMebibyte = size_t{1} << 20;

using Pairs = std::vector<std::pair<std::string, std::string>>;

using HashPtr = BasicHashOwner<real::HLIBCSzHashFree>;

// Built and freed with the stand-ins directly, so that a test's call log
// shows only the library's own calls.
HashPtr MakeHash(const Pairs &pairs) {
    // The owner takes the hash at once, so the exceptions thrown below do not leak it.
    HashPtr hash(real::HLIBCSzHashAlloc(64));
    if (hash.get() == nullptr)
        throw std::runtime_error("cannot allocate a hash");
    // Pairs go in one by one in the order given. Several tests rely on the enumeration handing
    // them back in that same order.
    for (const auto &[name, value] : pairs) {
        if (real::HLIBCSzHashSetValue(hash.place(), name.c_str(), value.c_str()) != 0) {
            throw std::runtime_error("cannot set " + name);
        }
    }
    return hash;
}

// The five required names with values that need no encoding, in the body's order.
const Pairs kIdentity = {{"action", "validate"},
                         {"serial", "SN0001"},
                         {"token", "0123456789abcdef0123456789abcdef"},
                         {"model", "KV-100"},
                         {"mac", "02-11-22-33-44-55"}};

// "name=value&..." for values that need no encoding.
std::string Joined(const Pairs &pairs) {
    // The text is empty only before the first pair, since each pair adds at least its "=". So {a,
    // 1} and {b, 2} give "a=1&b=2", with no separator at either end.
    std::string text;
    for (const auto &[name, value] : pairs) {
        if (!text.empty())
            text += "&";
        text += name + "=" + value;
    }
    return text;
}

// The list is taken by value, so shared constants such as kIdentity stay as they are. The new pair
// goes last, and a name that is already present is not looked for.
Pairs With(Pairs pairs, const std::string &name, const std::string &value) {
    pairs.emplace_back(name, value);
    return pairs;
}

// Drops each pair with this name and keeps the order of the rest; a name that does not occur gives
// back an equal copy.
Pairs Without(const Pairs &pairs, const std::string &name) {
    Pairs rest;
    for (const auto &pair : pairs) {
        if (pair.first != name)
            rest.push_back(pair);
    }
    return rest;
}

// The outcome of one BuildFormBody call, with the body copied up to its terminator so that it
// outlives the buffer.
struct Composed {
    int result;
    std::string body;
};

Composed Compose(SzHash *params) {
    // BuildFormBody is given no length, so the buffer must have exactly the size the library
    // assumes. Filling it with zeros keeps it a valid empty string when the call fails before
    // writing anything.
    std::vector<char> body(kFormBodySize, '\0');
    const int result = BuildFormBody(params, body.data());
    return {result, std::string(body.data())};
}

// ---------------------------------------------------------------------------
// Form body

TEST(FormBodyTest, RequiredNamesComeFirstThenEveryNameInEnumerationOrder) {
    // A colon is percent-encoded as %3A, so a MAC address written with colons shows that values
    // are encoded in both halves of the body.
    const std::string mac = "mac=02%3A11%3A22%3A33%3A44%3A55";
    const std::string fixed = "action=validate&serial=SN1&token=0123abcd&model=KV-100&" + mac;
    // The body names the five twice: first in the fixed order, then once more as part of the walk
    // through the whole hash. Any further name, such as key, therefore occurs only in the second
    // half.
    const std::string reversed = mac + "&model=KV-100&token=0123abcd&serial=SN1&action=validate";
    // Inserted in the reverse of the fixed order, so that the tail shows the
    // enumeration's order and not the fixed one.
    const Pairs five = {{"mac", "02:11:22:33:44:55"},
                        {"model", "KV-100"},
                        {"token", "0123abcd"},
                        {"serial", "SN1"},
                        {"action", "validate"}};

    const HashPtr plain = MakeHash(five);
    const Composed withoutKey = Compose(plain.get());
    EXPECT_EQ(withoutKey.result, 0);
    EXPECT_EQ(withoutKey.body, fixed + "&" + reversed);

    const HashPtr keyed = MakeHash(With(five, "key", "K1"));
    const Composed withKey = Compose(keyed.get());
    EXPECT_EQ(withKey.result, 0);
    EXPECT_EQ(withKey.body, fixed + "&" + reversed + "&key=K1");
}

// Letters, digits and "-._~" pass unchanged, and other bytes become "%" with two upper-case hex
// digits. Encoding works byte by byte, so the two UTF-8 bytes C3 A9 give "%C3%A9". An empty value
// still gives "v=".
TEST(FormBodyTest, ValuesArePercentEncodedAndNamesAreNot) {
    const struct {
        const char *value;
        const char *encoded;
    } cases[] = {
        {"a b", "a%20b"},         {"a&b", "a%26b"},       {"a=b", "a%3Db"},
        {"a+b", "a%2Bb"},         {"100%", "100%25"},     {"x/y?z", "x%2Fy%3Fz"},
        {"Az09-._~", "Az09-._~"}, {"\xC3\xA9", "%C3%A9"}, {"", ""},
    };
    for (const auto &c : cases) {
        std::vector<char> body(kFormBodySize, '\0');
        // The last argument 1 marks the first pair of a body and leaves out the leading "&". Each
        // value gets a fresh buffer, because the function appends to whatever text is there.
        EXPECT_EQ(AppendFormParam("v", c.value, body.data(), 1), 0) << c.value;
        EXPECT_EQ(std::string(body.data()), std::string("v=") + c.encoded) << c.value;
    }

    const HashPtr params = MakeHash(With(kIdentity, "odd name&=", "a b"));
    const Composed composed = Compose(params.get());
    EXPECT_EQ(composed.result, 0);
    // The name is copied raw, so its own "&" and "=" stand in the body: "odd name&=" followed by
    // the separator "=" and the encoded value reads "odd name&==a%20b".
    EXPECT_EQ(composed.body, Joined(kIdentity) + "&" + Joined(kIdentity) + "&odd name&==a%20b");
}

// Takes the required names away one at a time. The added key keeps the hash at five entries, so
// the failure comes from the absent name and not from a short count.
TEST(FormBodyTest, EachMissingRequiredNameFailsWithoutALogLine) {
    for (const auto &[name, value] : kIdentity) {
        LogCapture log;
        const HashPtr params = MakeHash(With(Without(kIdentity, name), "key", "K1"));
        EXPECT_EQ(Compose(params.get()).result, -1) << name;
        EXPECT_EQ(log.Count(), 0u) << name << "\n" << log.Dump();
    }
}

TEST(FormBodyTest, AnEmptyHashFailsWithThePlatformErrorBeforeAnyLookUp) {
    const HashPtr params = MakeHash({});
    LogCapture log;
    // The fake is set up after the hash is built, and the counts below cover only what
    // BuildFormBody calls.
    PlatformFake fake;

    EXPECT_EQ(Compose(params.get()).result, -1);

    // The file and line are read back from the platform's error record, as they depend on where
    // the platform raised the error. This has to happen after Compose, which causes that error,
    // and before anything else could replace it.
    const std::string expected = "no key in the hash, ERR=[0x0700 " + std::string(real::HLIBCErrorGetFile()) +
                                 ":" + std::to_string(real::HLIBCErrorGetLine()) + "]";
    EXPECT_EQ(real::HLIBCErrGet(), HLIBC_ERR_NOT_FOUND);
    EXPECT_TRUE(log.Has(LOG_ERR, kSource, expected)) << log.Dump();
    EXPECT_EQ(log.Count(), 1u) << log.Dump();
    EXPECT_EQ(fake.CountOf("HLIBCSzHashGetValue"), 0u) << fake.Dump();
    // The name list was allocated before the hash proved empty, so this failure path still has to
    // release it, and only once.
    EXPECT_EQ(fake.CountOf("HLIBCSzListFree"), 1u) << fake.Dump();
}

TEST(FormBodyTest, AFailedNameListIsLoggedWithThePlatformErrorAndReleasedAsNone) {
    const HashPtr params = MakeHash(kIdentity);
    LogCapture log;
    PlatformFake fake;
    fake.FailSzListAlloc();
    real::HLIBCErrSetEx(HLIBC_ERR_OUT_OF_MEMORY, "core_list.c", 42);

    EXPECT_EQ(Compose(params.get()).result, -1);

    EXPECT_TRUE(log.Has(LOG_ERR, kSource, "out of memory, ERR=[0x0200 core_list.c:42]")) << log.Dump();
    const std::vector<PlatformCall> allocs = fake.CallsTo("HLIBCSzListAlloc");
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].args, std::vector<std::string>{"512"});
    const std::vector<PlatformCall> frees = fake.CallsTo("HLIBCSzListFree");
    ASSERT_EQ(frees.size(), 1u) << fake.Dump();
    // The list is released through one common path even when its allocation failed, so exactly one
    // call with a null pointer is expected.
    EXPECT_EQ(frees[0].args, std::vector<std::string>{"<null>"});
    EXPECT_EQ(fake.CountOf("HLIBCSzHashEnumKey"), 0u);
}

TEST(FormBodyTest, AListThatTheEnumerationReplacesIsTheOneReadAndReleased) {
    const HashPtr params = MakeHash(kIdentity);
    PlatformFake fake;
    SzList *replacement = nullptr;
    // The enumeration receives the address of the list pointer and may put another list there.
    // This hook forces that case: it frees the caller's list, lets the real function start from
    // null and notes the list that results.
    fake.OnSzHashEnumKey([&replacement](const SzHash *hash, SzList **list) {
        real::HLIBCSzListFree(*list);
        *list = nullptr;
        const int count = real::HLIBCSzHashEnumKey(hash, list);
        replacement = *list;
        return count;
    });

    const Composed composed = Compose(params.get());

    EXPECT_EQ(composed.result, 0);
    EXPECT_EQ(composed.body, Joined(kIdentity) + "&" + Joined(kIdentity));
    const std::vector<PlatformCall> frees = fake.CallsTo("HLIBCSzListFree");
    // One release, and of the new list. Code that kept a copy of the old pointer would read and
    // free memory the hook has already given back, and would leak the replacement.
    ASSERT_EQ(frees.size(), 1u) << fake.Dump();
    char expected[32];
    // The fake records pointer arguments as text, so the expected address is printed with the same
    // %p format before the two are compared.
    std::snprintf(expected, sizeof expected, "%p", static_cast<void *>(replacement));
    EXPECT_EQ(frees[0].args, std::vector<std::string>{expected});
}

// A pair needs its name, its encoded value and two more characters for "&" and "=", and the total
// with the text already present must stay below 2048. The "&" counts even for a first pair, which
// does not write it: 1 + 2044 + 2 = 2047 fits and 1 + 2045 + 2 = 2048 does not. For 682 ampersands
// the encoded length counts, 3 * 682 + 1 + 2 = 2049.
TEST(FormBodyTest, APairIsAppendedOnlyWhenTheWholeBodyStillFits) {
    const std::string full(2000, 'x');
    const struct {
        const char *what;
        std::string before;
        const char *name;
        std::string value;
        int first;
        int result;
        std::string after;
        std::string logged;  // empty: no line
    } cases[] = {
        {"name and value of 2045 characters", "", "n", std::string(2044, 'v'), 1, 0, "n=" + std::string(2044, 'v'),
         ""},
        {"name and value of 2046 characters", "", "n", std::string(2045, 'v'), 1, -1, "",
         "buffer size not enough: total: 2048, used: 0, newly add; 2048"},
        {"the encoded length counts", "", "n", std::string(682, '&'), 1, -1, "",
         "buffer size not enough: total: 2048, used: 0, newly add; 2049"},
        {"later pair ending at 2047", full, "n", std::string(44, 'v'), 0, 0, full + "&n=" + std::string(44, 'v'),
         ""},
        {"later pair ending at 2048", full, "n", std::string(45, 'v'), 0, -1, full,
         "buffer size not enough: total: 2048, used: 2000, newly add; 48"},
        {"no first flag on an empty body", "", "n", "v", 0, 0, "&n=v", ""},
        {"separator before a later pair", "a=1", "b", "2", 0, 0, "a=1&b=2", ""},
    };
    for (const auto &c : cases) {
        LogCapture log;
        std::vector<char> body(kFormBodySize, '\0');
        // Only the characters are copied; the zero fill supplies the terminator, from which the
        // function learns how much is in use.
        std::memcpy(body.data(), c.before.data(), c.before.size());
        EXPECT_EQ(AppendFormParam(c.name, c.value.c_str(), body.data(), c.first), c.result) << c.what;
        // A refused pair must leave the earlier text untouched, with no half-written name or
        // separator behind it.
        EXPECT_EQ(std::string(body.data()), c.after) << c.what;
        if (c.logged.empty()) {
            EXPECT_EQ(log.Count(), 0u) << c.what << "\n" << log.Dump();
        } else {
            EXPECT_TRUE(log.Has(LOG_ERR, kSource, c.logged)) << c.what << "\n" << log.Dump();
        }
    }
}

// A null name or value counts as nothing to add, not as an error: the result is 0 and not even a
// separator is written. An empty value is different and does produce a pair.
TEST(FormBodyTest, AnAbsentNameOrValueAppendsNothing) {
    std::vector<char> body(kFormBodySize, '\0');
    std::strcpy(body.data(), "a=1");
    EXPECT_EQ(AppendFormParam(nullptr, "v", body.data(), 0), 0);
    EXPECT_EQ(AppendFormParam("n", nullptr, body.data(), 0), 0);
    EXPECT_STREQ(body.data(), "a=1");
}

// ---------------------------------------------------------------------------
// Receive buffer and response record

TEST(ReceiveBufferTest, ChunksAreAppendedAndKeptTerminated) {
    ReceiveBufferOwner owner;
    ReceiveBuffer &buffer = owner.buffer;
    char first[] = "ab";
    char second[] = "cdef";

    // libcurl expects a write callback to return the number of bytes it took, size times count;
    // any other number ends the transfer.
    EXPECT_EQ(WriteMemoryCallback(first, 1, 2, &buffer), 2u);
    EXPECT_EQ(WriteMemoryCallback(second, 2, 2, &buffer), 4u);
    // The size adds up the payload only, 1 * 2 + 2 * 2 = 6, and leaves out the terminator that
    // follows it.
    EXPECT_EQ(buffer.size, 6u);
    EXPECT_STREQ(buffer.data, "abcdef");
}

TEST(ReceiveBufferTest, AnEmptyChunkStillLeavesATerminatedBlock) {
    ReceiveBufferOwner owner;
    ReceiveBuffer &buffer = owner.buffer;
    char chunk[] = "";

    // Here 0 equals the length of the chunk, so it reports success and not an abort. The block
    // must exist all the same, so that readers find an empty string instead of null.
    EXPECT_EQ(WriteMemoryCallback(chunk, 1, 0, &buffer), 0u);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data[0], '\0');
}

TEST(ReceiveBufferTest, ABlockThatCannotGrowIsReleasedAndTheTransferAborted) {
    char chunk[] = "abc";
    // Only the claimed length is impossible; the chunk itself holds a few bytes. The callback must
    // refuse before it copies, or it would read far past the end of the array.
    const size_t impossible = SIZE_MAX / 2;
    // Runs once with nothing held and once with three bytes already stored, because the second
    // case also has an earlier block to release.
    for (const bool held : {false, true}) {
        ReceiveBufferOwner owner;
        ReceiveBuffer &buffer = owner.buffer;
        if (held) {
            ASSERT_EQ(WriteMemoryCallback(chunk, 1, 3, &buffer), 3u);
        }
        EXPECT_EQ(WriteMemoryCallback(chunk, 1, impossible, &buffer), 0u) << held;
        EXPECT_EQ(buffer.data, nullptr) << held;
    }
}

TEST(ReceiveBufferTest, AnAnswerOfOneMebibyteIsTakenAndOneByteMoreIsRefused) {
    // A piece of 16385 bytes does not divide one mebibyte evenly: 63 full pieces make 1032255
    // bytes and a last one of 16321 lands exactly on the limit.
    std::vector<char> chunk(16384 + 1, 'a');
    ReceiveBufferOwner owner;
    ReceiveBuffer &buffer = owner.buffer;
    // Uneven pieces, as libcurl hands them over.
    size_t total = 0;
    for (int piece = 0; total < kMebibyte && piece < 1000; ++piece) {
        const size_t size = std::min(chunk.size(), kMebibyte - total);
        ASSERT_EQ(WriteMemoryCallback(chunk.data(), 1, size, &buffer), size);
        total += size;
    }
    ASSERT_EQ(buffer.size, kMebibyte);
    // The terminator lies one past the payload, so a full buffer needs a block of one mebibyte
    // plus one byte.
    EXPECT_EQ(buffer.data[kMebibyte], '\0');

    // The refusal throws away everything collected so far, not just the extra byte, and sets the
    // size back to 0 so that pointer and size agree.
    EXPECT_EQ(WriteMemoryCallback(chunk.data(), 1, 1, &buffer), 0u);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);

    // The bound holds for the product of size and count, without overflow.
    EXPECT_EQ(WriteMemoryCallback(chunk.data(), SIZE_MAX / 2 + 2, 2, &buffer), 0u);
    // With a 64-bit size_t the product is 2^64 + 2, which wraps to 2. A bound checked after a
    // plain multiplication would let it through and store two bytes, so the null pointer shows
    // that it was checked without wrapping.
    EXPECT_EQ(buffer.data, nullptr);
}

TEST(ResponseFreeTest, ReleasesTheBodyOnceResetsTheStatusAndKeepsReserved) {
    // A null record is accepted, so callers can release without checking first.
    KOVACloudServiceHttpsResponseFree(nullptr);

    CloudHttpsResponse response{};
    response.reserved = 42;
    response.httpStatus = 200;
    // The body must come from malloc or a relative such as strdup, since the record's release
    // frees it.
    response.szBody = strdup("{\"errno\":0}");
    KOVACloudServiceHttpsResponseFree(&response);
    // The first release sets the pointer to null, which makes a second one harmless. Fixtures and
    // loops here depend on that when they release a record that may already be empty.
    KOVACloudServiceHttpsResponseFree(&response);
    EXPECT_EQ(response.szBody, nullptr);
    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_EQ(response.reserved, 42);
}

// ---------------------------------------------------------------------------
// Sender

kova::Settings TrustingTestCa() {
    // Only the CA file differs from the default settings, so certificate checks stay on and
    // succeed for the test server alone.
    kova::Settings settings;
    settings.caFile = SharedTestCertificates().caFile;
    return settings;
}

// Asks the real platform for the text the sender should use, because it varies between machines.
// Going through the real function directly keeps this call out of the fake's record, where exactly
// one call by the sender is expected.
std::string PlatformUserAgent() {
    char text[1024] = {};
    if (real::HLIBHovinfoUserAgentGet("Apikey", text, sizeof text) != 0) {
        throw std::runtime_error("the platform gives no user agent");
    }
    return text;
}

// Writes what the code under test prints on stderr into a file for the
// duration of its life.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        if (file_ == nullptr)
            throw std::runtime_error("tmpfile");
        // Text still buffered for the old stderr is written out first, so it does not end up in
        // the capture.
        std::fflush(stderr);
        // The copy keeps the original stderr open while descriptor 2 points to the file. The
        // redirection works on the descriptor, so it also catches output that libcurl writes
        // through its own use of stderr.
        saved_.reset(::dup(STDERR_FILENO));
        if (!saved_.valid() || ::dup2(::fileno(file_), STDERR_FILENO) < 0)
            throw std::runtime_error("dup2");
    }
    ~StderrCapture() {
        Restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string Text() {
        // Stderr must be put back before the rewind. Descriptor 2 and file_ share one file
        // position, so output arriving later would otherwise move it and overwrite the captured
        // text.
        Restore();
        std::rewind(file_);
        std::string text;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;)
            text.append(chunk, n);
        return text;
    }

private:
    void Restore() {
        // A valid saved descriptor means that the redirection is still active. Once restored it is
        // closed, so the destructor does nothing more after Text has run.
        if (!saved_.valid())
            return;
        // Flushing while descriptor 2 still points to the file puts the last buffered output into
        // the capture and not on the real stderr.
        std::fflush(stderr);
        ::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
    }

    std::FILE *file_;
    UniqueFd saved_;
};

// A loopback port on which nothing listens: the socket is bound but never
// listens, so connections are refused and no other test can take the port.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The port is left at 0, so the kernel picks a free one at bind and getsockname reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            throw std::runtime_error("cannot reserve a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    int port() const { return port_; }

private:
    // Holding the socket open for the object's life is what keeps the port reserved. As a member
    // it is also closed when the constructor throws.
    UniqueFd fd_;
    int port_ = 0;
};

// Gives each sender test a fresh TLS server, settings that trust its CA, and a complete request.
// Members are initialised in the order they are declared: the server must exist before host asks
// for its address, and log and fake come last so that the set-up is not in their records.
class SenderTest : public ::testing::Test {
protected:
    SenderTest() {
        // The request only borrows these pointers. They stay valid because host and params are
        // members too and were built before this body runs; a test that swaps one in must keep its
        // own string or hash alive through the send.
        request.szHost = host.c_str();
        request.szPath = "api.php";
        request.pParams = params.get();
    }
    // Releases the body of a test's last send, also when a failed ASSERT left the test early.
    ~SenderTest() override { KOVACloudServiceHttpsResponseFree(&response); }

    const TestCertificates &certs = SharedTestCertificates();
    ScopedSettings settings{TrustingTestCa()};
    HttpsTestServer server{certs.serverCert, certs.serverKey};
    std::string host = server.host();
    HashPtr params = MakeHash(kIdentity);
    CloudHttpsRequest request{};
    CloudHttpsResponse response{};
    LogCapture log;
    PlatformFake fake;
};

TEST_F(SenderTest, PostsTheFormAndHandsBackStatusAndTrimmedBody) {
    Answer answer;
    // White space on both sides, of several kinds, shows that the answer is trimmed at its start
    // as well as at its end.
    answer.body = " \t{\"errno\":0}\r\n";
    server.SetAnswer(answer);
    response.reserved = 9;

    ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0) << log.Dump();

    EXPECT_EQ(response.httpStatus, 200);
    ASSERT_NE(response.szBody, nullptr);
    EXPECT_STREQ(response.szBody, "{\"errno\":0}");
    EXPECT_EQ(response.reserved, 9);
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api.php");
    EXPECT_EQ(requests[0].host, host);
    EXPECT_EQ(requests[0].userAgent, PlatformUserAgent());
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, Joined(kIdentity) + "&" + Joined(kIdentity));
    EXPECT_EQ(log.Count(), 0u) << log.Dump();

    const std::vector<PlatformCall> agents = fake.CallsTo("HLIBHovinfoUserAgentGet");
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].args, (std::vector<std::string>{"Apikey", "1024"}));
    const std::vector<PlatformCall> trims = fake.CallsTo("HLIBCStrTrimSpace");
    ASSERT_EQ(trims.size(), 1u);
    // The recorded argument is the untrimmed answer, so the body reached the trimming step exactly
    // as the server sent it.
    EXPECT_EQ(trims[0].args, (std::vector<std::string>{answer.body, "0"}));
}

// Run by the next test, in a program of its own whose environment names a
// key log file before libcurl is initialised; skipped in any other run.
TEST_F(SenderTest, SendsWhileTheEnvironmentNamesAKeyLogFile) {
    // The variable is set only by the parent test. Without it this would be an ordinary send that
    // says nothing about key logging, hence the skip.
    if (std::getenv("KOVA_TEST_KEY_LOG_RUN") == nullptr) {
        GTEST_SKIP() << "run by KeyLogTest in a program of its own";
    }
    ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0) << log.Dump();
    EXPECT_EQ(response.httpStatus, 200);
}

// SSLKEYLOGFILE in a daemon's environment must not make the library write the
// TLS secrets of the exchange that carries the key. libcurl opens the file
// as it initialises; nothing is written to it.
TEST(KeyLogTest, NoTransferWritesTheTlsSecretsWhateverTheEnvironment) {
    TempRoot root;
    const std::string keyLog = root.Path("keylog");
    char self[4096] = {};
    // readlink writes no terminator. The zero-filled array and the length reduced by one make sure
    // that there is one.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The variables are set through env for the child alone, and the child is this same
    // executable. A new process is needed because libcurl looks at the environment when it is
    // initialised, which may already have happened here.
    const std::vector<std::string> argv = {"env", "SSLKEYLOGFILE=" + keyLog, "KOVA_TEST_KEY_LOG_RUN=1", self,
                                           "--gtest_filter=SenderTest.SendsWhileTheEnvironmentNamesAKeyLogFile"};
    const Outcome outcome = RunProgram(argv);
    ASSERT_EQ(outcome.status, 0) << Describe(argv, outcome);
    // An exit status of 0 is not enough: a skipped test, or a filter that matches nothing, gives
    // it too. The summary line proves that the transfer really ran and passed.
    ASSERT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << Describe(argv, outcome);
    // A file that was never created and one that was opened but left empty are both accepted; a
    // single byte in it fails the test.
    EXPECT_EQ(root.Exists("keylog") ? root.ReadFile("keylog") : std::string(), "");
}

TEST_F(SenderTest, KeepsTheBodyOnlyForStatus200WithDataAndNeverFollowsARedirect) {
    // This target is the same TLS server, so following the redirect would show up as a second
    // recorded request. The other target is the plain control port, where following would replace
    // the 301 with that port's own status.
    const std::string elsewhere = "https://" + host + "/elsewhere";
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.controlPort()) + "/requests";
    const struct {
        int status;
        std::string body;
        std::string location;
        const char *kept;  // nullptr: no body
    } cases[] = {
        {200, "{\"key\":\"abc\"}\n", "", "{\"key\":\"abc\"}"},
        {200, "", "", nullptr},
        {404, "{\"error\":\"not found\"}", "", nullptr},
        {500, "internal", "", nullptr},
        {302, "", elsewhere, nullptr},
        {301, "moved", plain, nullptr},
    };
    for (const auto &c : cases) {
        // Each case starts from a clean server, so the check for exactly one request counts this
        // case's send alone.
        server.Reset();
        Answer answer;
        answer.status = c.status;
        answer.body = c.body;
        if (!c.location.empty())
            answer.headers = {{"Location", c.location}};
        server.SetAnswer(answer);

        EXPECT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0) << c.status << "\n" << log.Dump();
        EXPECT_EQ(response.httpStatus, c.status);
        if (c.kept == nullptr) {
            EXPECT_EQ(response.szBody, nullptr) << c.status;
        } else {
            ASSERT_NE(response.szBody, nullptr) << c.status;
            EXPECT_STREQ(response.szBody, c.kept);
        }
        EXPECT_EQ(server.Requests().size(), 1u) << c.status << " " << c.location;
        // The record is used again by the next case, so its body has to be released before the
        // next send can put another pointer there.
        KOVACloudServiceHttpsResponseFree(&response);
    }
}

TEST_F(SenderTest, TwoSendsWithTheRecordReleasedInBetweenAreIndependent) {
    Answer first;
    first.body = "first";
    Answer second;
    second.status = 404;
    second.body = "second";
    // Queued answers are served in order, one per request. The second is a 404 without a kept
    // body, so a body or status left over from the first send would be noticed.
    server.EnqueueAnswer(first);
    server.EnqueueAnswer(second);

    ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0);
    ASSERT_NE(response.szBody, nullptr);
    EXPECT_STREQ(response.szBody, "first");
    KOVACloudServiceHttpsResponseFree(&response);
    ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0);
    EXPECT_EQ(response.httpStatus, 404);
    EXPECT_EQ(response.szBody, nullptr);
}

// What a transfer failure must leave: -1, its line with libcurl's code, the
// platform error 0x8100 and the response exactly as it was.
void ExpectTransferFailure(const CloudHttpsRequest &request, CURLcode code, const LogCapture &log,
                           const char *what) {
    // The record starts with values no transfer here produces, so any write to it on the failure
    // path shows. Its body starts as null and has to stay so.
    CloudHttpsResponse response{};
    response.reserved = 5;
    response.httpStatus = 777;
    // The platform error is cleared first, so the code found afterwards must have been set by this
    // very call.
    real::HLIBCErrSetEx(0, "", 0);

    EXPECT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), -1) << what;

    EXPECT_TRUE(log.Has(LOG_ERR, kSource, "sedn request to api server, curl code: " + std::to_string(code)))
        << what << "\n"
        << log.Dump();
    EXPECT_EQ(real::HLIBCErrGet(), 0x8100) << what;
    EXPECT_STREQ(real::HLIBCErrorGetFile(), kSource) << what;
    EXPECT_EQ(response.reserved, 5) << what;
    EXPECT_EQ(response.httpStatus, 777) << what;
    EXPECT_EQ(response.szBody, nullptr) << what;
}

TEST_F(SenderTest, AnAnswerOfOneMebibyteIsKeptAndOneByteMoreEndsTheTransfer) {
    Answer exact;
    exact.body = std::string(kMebibyte, 'x');
    server.SetAnswer(exact);
    ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0) << log.Dump();
    ASSERT_NE(response.szBody, nullptr);
    EXPECT_EQ(std::strlen(response.szBody), kMebibyte);
    KOVACloudServiceHttpsResponseFree(&response);

    // Refused whatever the status: the bytes are collected before it counts.
    for (const int status : {200, 404}) {
        // A capture of its own for each status keeps the line logged for the first from satisfying
        // the check for the second.
        LogCapture caseLog;
        Answer over = exact;
        over.status = status;
        over.body += "x";
        server.SetAnswer(over);
        // The receive callback returns 0 for the byte over the limit, and libcurl reports such a
        // short count as CURLE_WRITE_ERROR.
        ExpectTransferFailure(request, CURLE_WRITE_ERROR, caseLog, status == 200 ? "status 200" : "status 404");
    }
}

// Servers that must not be trusted, each on a listener of its own: the
// transfer fails before the form, key and all, reaches any of them.
class UntrustworthyServerSendTest : public SenderTest,
                                    public ::testing::WithParamInterface<UntrustworthyServer> {};

TEST_P(UntrustworthyServerSendTest, FailsTheTransferAndSendsNothing) {
    const UntrustworthyServer &untrustworthy = GetParam();
    constexpr char kKey[] = "sk-secret-3c9e41d07a5b";
    RunningUntrustworthyServer other(untrustworthy);
    const std::string otherHost = other.host();
    const HashPtr keyed = MakeHash(With(kIdentity, "key", kKey));
    // Starts from the fixture's complete request and changes only the host and the form, so the
    // server is the only reason left for a failure.
    CloudHttpsRequest toOther = request;
    toOther.szHost = otherHost.c_str();
    toOther.pParams = keyed.get();

    ExpectTransferFailure(toOther, static_cast<CURLcode>(untrustworthy.curlCode), log, untrustworthy.name.c_str());
    // The TLS connection has to be given up before any form data is written. The log check that
    // follows covers the other way in which the key could get out.
    EXPECT_EQ(other.Received(), 0u);
    ExpectNoLogLineContains(log, {kKey});
}

INSTANTIATE_TEST_SUITE_P(Servers, UntrustworthyServerSendTest, ::testing::ValuesIn(UntrustworthyServers()),
                         [](const ::testing::TestParamInfo<UntrustworthyServer> &param) {
                             // GoogleTest makes this part of the test's name, so each name must be
                             // unique and consist of letters, digits and underscores.
                             return param.param.name;
                         });

TEST_F(SenderTest, PeersThatDoNotCompleteTheTransferFailIt) {
    {
        LogCapture caseLog;
        const RefusingPort refusing;
        // The address texts in these blocks are named variables because the request stores only
        // their pointers, which must last until the send returns.
        const std::string nobody = "localhost:" + std::to_string(refusing.port());
        CloudHttpsRequest toNobody = request;
        toNobody.szHost = nobody.c_str();
        ExpectTransferFailure(toNobody, CURLE_COULDNT_CONNECT, caseLog, "nothing listens");
    }
    {
        // The control port speaks plain HTTP: the TLS handshake cannot succeed.
        LogCapture caseLog;
        const std::string plain = "localhost:" + std::to_string(server.controlPort());
        CloudHttpsRequest toPlain = request;
        toPlain.szHost = plain.c_str();
        ExpectTransferFailure(toPlain, CURLE_SSL_CONNECT_ERROR, caseLog, "plain HTTP");
    }
    {
        LogCapture caseLog;
        Answer close;
        close.action = Answer::Action::Close;
        server.SetAnswer(close);
        // libcurl gives this code when the connection was set up and the request sent but not one
        // byte came back. The count of one confirms that the request did arrive.
        ExpectTransferFailure(request, CURLE_GOT_NOTHING, caseLog, "closed without an answer");
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

TEST_F(SenderTest, WaitsOutTheTransferTimeOutOfASilentServer) {
    Answer silent;
    silent.action = Answer::Action::NoAnswer;
    server.SetAnswer(silent);

    // The server takes the request and stays silent, so the sender's own total time-out is the
    // only thing that ends this call. The test therefore runs as long as that limit.
    ExpectTransferFailure(request, CURLE_OPERATION_TIMEDOUT, log, "silent server");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SenderTest, MissingRecordsSetThePlatformErrorAndOpenNoConnection) {
    CloudHttpsRequest noHost = request;
    noHost.szHost = nullptr;
    CloudHttpsRequest noPath = request;
    noPath.szPath = nullptr;
    const struct {
        const char *what;
        const CloudHttpsRequest *request;
        CloudHttpsResponse *response;
    } cases[] = {
        {"no request", nullptr, &response},
        {"no response", &request, nullptr},
        {"no host", &noHost, &response},
        {"no path", &noPath, &response},
    };
    for (const auto &c : cases) {
        // Cleared for every case, since otherwise the error of the case before would satisfy the
        // check.
        real::HLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(KOVACloudServiceHttpsRequestSend(c.request, c.response), -1) << c.what;
        EXPECT_EQ(real::HLIBCErrGet(), 0x0D00) << c.what;
        EXPECT_STREQ(real::HLIBCErrorGetFile(), kSource) << c.what;
    }
    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_EQ(log.Count(), 0u) << log.Dump();
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SenderTest, ARequestWithoutARequiredNameIsRefusedSilentlyBeforeConnecting) {
    // The extra key keeps the number of names at five. The request fails while its form is being
    // built, which happens before a connection is opened.
    const HashPtr noMac = MakeHash(With(Without(kIdentity, "mac"), "key", "K1"));
    request.pParams = noMac.get();

    EXPECT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), -1);

    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_EQ(log.Count(), 0u) << log.Dump();
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SenderTest, ABodyOf2047BytesIsSentWholeAndOneByteMoreIsNotSent) {
    const std::string five = Joined(kIdentity);
    // The five names joined take 103 characters, so twice that with a separator is 207. Adding
    // "&key=" gives 212, which leaves 2047 - 212 = 1835 characters for the key.
    const size_t fitting = 2047 - (2 * five.size() + 1 + std::strlen("&key="));
    const std::string fitKey(fitting, 'k');
    const HashPtr fits = MakeHash(With(kIdentity, "key", fitKey));
    request.pParams = fits.get();

    ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0) << log.Dump();
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.size(), 2047u);
    EXPECT_EQ(requests[0].body, five + "&" + five + "&key=" + fitKey);

    KOVACloudServiceHttpsResponseFree(&response);
    const HashPtr tooLong = MakeHash(With(kIdentity, "key", fitKey + "k"));
    request.pParams = tooLong.get();
    EXPECT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), -1);
    // One more character makes the pair need 3 + 1836 + 2 = 1841, and with the 207 in use that is
    // 2048, one too many. The refusal comes from the form builder.
    const std::string refused =
        "buffer size not enough: total: 2048, used: " + std::to_string(2 * five.size() + 1) + ", newly add; " +
        std::to_string(std::strlen("key") + fitting + 1 + 2);
    EXPECT_TRUE(log.Has(LOG_ERR, kSource, refused)) << log.Dump();
    // Still the one request of the first send: a body that does not fit is not sent in a shortened
    // form.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SenderTest, NoUserAgentMeansNoRequest) {
    // Makes the platform call fail while all else is in order. The sender must stop there and not
    // go out with an empty or default agent.
    fake.FailUserAgent(-1);

    EXPECT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), -1);

    EXPECT_TRUE(log.Has(LOG_ERR, kSource, "failed to get user agent")) << log.Dump();
    EXPECT_EQ(response.httpStatus, 0);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SenderTest, ALongHostIsCutInTheHostLineAndTheUrl) {
    // The overlong part follows the port, so the name that is resolved stays
    // localhost; the cut texts reach the server as the Host line and the path.
    const std::string longHost = host + "/" + std::string(300, 'p');
    request.szHost = longHost.c_str();

    ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0) << log.Dump();

    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The header line holds at most 127 characters, and "Host: " takes 6 of them, so 121
    // characters of the host text are left.
    EXPECT_EQ(requests[0].host, longHost.substr(0, 127 - std::strlen("Host: ")));
    // The address is cut at 255 characters. With a host of 15 characters such as localhost:40000
    // the path keeps 255 - 8 - 15 = 232 of them, all from the overlong part, and the final
    // "/api.php" is lost.
    const std::string url = ("https://" + longHost + "/api.php").substr(0, 255);
    EXPECT_EQ(requests[0].path, url.substr(std::strlen("https://") + host.size()));
}

TEST_F(SenderTest, TheVerboseFlagAloneTurnsOnLibcurlsTrace) {
    for (const int verbose : {0, 1}) {
        request.isVerbose = verbose;
        StderrCapture captured;
        ASSERT_EQ(KOVACloudServiceHttpsRequestSend(&request, &response), 0) << log.Dump();
        // Text puts the real stderr back before the check runs, so a failure message is visible
        // and does not land in the capture.
        const std::string trace = captured.Text();
        // In libcurl's trace ">" marks a header that was sent. The comparison works both ways: the
        // line must be there with the flag set and must be missing without it.
        EXPECT_EQ(trace.find("> POST /api.php HTTP/1.1") != std::string::npos, verbose != 0) << trace;
        KOVACloudServiceHttpsResponseFree(&response);
    }
}

// Refuses one option for the life of the object.
class RefusedOption {
public:
    // There is a single slot for the whole process, and the destructor sets it to -1 instead of to
    // an earlier value, so two of these objects must not overlap.
    explicit RefusedOption(CURLoption option) { gRefusedOption = option; }
    ~RefusedOption() { gRefusedOption = -1; }
    RefusedOption(const RefusedOption &) = delete;
    RefusedOption &operator=(const RefusedOption &) = delete;
};

TEST_F(SenderTest, EachRefusedOptionEndsTheCallWithItsLineOrIsPassedOver) {
    const std::string url = "https://" + host + "/api.php";
    // The sender prints the code in decimal, so the expected lines are built from the same number
    // that the refusing function returns.
    const std::string refused = std::to_string(kRefusal);
    const std::string agent = PlatformUserAgent();
    const struct {
        const char *what;
        CURLoption option;
        int result;
        std::vector<std::string> lines;  // every line of the sender, in order
    } cases[] = {
        {"method", CURLOPT_POST, -1, {"failed to set request method to be POST"}},
        {"body", CURLOPT_POSTFIELDS, -1, {"failed to set post field to be POST"}},
        {"address", CURLOPT_URL, -1, {"failed to set req=" + url + " return value=" + refused}},
        {"user agent", CURLOPT_USERAGENT, -1, {"failed to set agent=" + agent + ", return value=" + refused}},
        {"header list",
         CURLOPT_HTTPHEADER,
         -1,
         {"failed to set req=" + host + ", header=Host: " + host + ", return value=" + refused}},
        // The total time-out bounds the connection as well: the call goes on.
        {"connect time-out", CURLOPT_CONNECTTIMEOUT, 0, {"failed to set time-out, return value=" + refused}},
        // Without it the transfer would have no bound at all.
        {"total time-out", CURLOPT_TIMEOUT, -1, {"failed to set time-out, return value=" + refused}},
        {"write function",
         CURLOPT_WRITEFUNCTION,
         -1,
         {"failed to write function WriteMemoryCallback, return value=" + refused}},
        {"write context", CURLOPT_WRITEDATA, -1, {"failed to write data, return value=" + refused}},
        // libcurl's defaults already verify the peer and its name.
        {"peer verification", CURLOPT_SSL_VERIFYPEER, 0, {}},
        {"host verification", CURLOPT_SSL_VERIFYHOST, 0, {}},
        // libcurl then loads the test CA itself.
        {"shared certificate store", CURLOPT_SSL_CTX_FUNCTION, 0, {}},
        {"certificate bundle", CURLOPT_CAINFO, 0, {}},
    };
    for (const auto &c : cases) {
        server.Reset();
        LogCapture caseLog;
        // A refused option is reported by its log line alone. Starting from 0 lets the check below
        // show that the platform error was not touched, unlike after a failed transfer.
        real::HLIBCErrSetEx(0, "", 0);
        CloudHttpsResponse record{};
        record.httpStatus = 777;
        int result;
        {
            // The block limits the refusal to this one send, so the option is accepted again
            // before the results are examined.
            const RefusedOption refusal(c.option);
            result = KOVACloudServiceHttpsRequestSend(&request, &record);
        }

        EXPECT_EQ(result, c.result) << c.what << "\n" << caseLog.Dump();
        std::vector<std::string> lines;
        for (const LogLine &line : caseLog.LinesFrom(kSource)) {
            EXPECT_EQ(line.priority, LOG_ERR) << c.what;
            lines.push_back(line.message);
        }
        // Comparing the whole list also catches surplus lines and a wrong order. For the options
        // that are passed over, it proves that nothing was logged.
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(real::HLIBCErrGet(), 0) << c.what;
        // When the call goes on, the transfer has to complete normally. When it stops, the record
        // keeps its planted status and the server must not have seen a request.
        if (c.result == 0) {
            EXPECT_EQ(record.httpStatus, 200) << c.what;
            EXPECT_EQ(server.Requests().size(), 1u) << c.what;
        } else {
            EXPECT_EQ(record.httpStatus, 777) << c.what;
            EXPECT_EQ(record.szBody, nullptr) << c.what;
            EXPECT_TRUE(server.Requests().empty()) << c.what;
        }
        // Frees the body of a successful case; after a failed one there is none and the call only
        // resets the status.
        KOVACloudServiceHttpsResponseFree(&record);
    }
}

}  // namespace
}  // namespace kova::test
