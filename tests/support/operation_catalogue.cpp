// SPDX-License-Identifier: MIT
// The exported operations as the sweeps drive them, with the set-up each call starts from.
#include "support/operation_catalogue.h"

#include <stdexcept>

#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"

namespace kova::test {

// Builds the table of library operations that sweeps run, each as a set-up and a call held in
// plain function pointers. Since such functions cannot capture anything, a set-up hands its
// results to the call through the sandbox or through the variables gCallPath, gCiphertext and
// gCiphertextLength. The set-up must therefore run before its call, and two entries that share a
// variable cannot be interleaved. Each call packs what it got into an OperationOutcome, which
// stores its text inline. OperationCatalogue makes the table on first use, and CatalogueEntry
// looks an entry up in it by name.
const char kCatalogueStoredKey[] = "sk-live-2b7e15162ae8d2a6";
const char kCatalogueIssuedKey[] = "sk-live-f3bcc908a09e6a11";

namespace {

constexpr std::size_t kKeySize = 1024;
constexpr char kPlaintext[] = "twenty bytes of text";

const std::string kValidAnswer = R"({"errno":0})";
const std::string kIssuingAnswer = std::string(R"({"errno":0,"key":")") + kCatalogueIssuedKey + "\"}";
// Carries a key as well as a non-zero errno, so one answer serves both the replacing of a rejected
// key and the removals.
const std::string kRejectingAnswer =
    std::string(R"({"errno":6,"errmsg":"expired","key":")") + kCatalogueIssuedKey + "\"}";

// What a call needs besides its arguments, made by the set-up so that the
// call itself allocates nothing for the test.
std::string gCallPath;
// Written by the set-up of DataCryptoDecrypt and only read by its call.
unsigned char gCiphertext[64] = {};
int gCiphertextLength = 0;

void SetAnswer(ApiSandbox &sandbox, const std::string &body) {
    Answer answer;
    answer.body = body;
    sandbox.server().SetAnswer(answer);
}

void StoredKeyAnswered(ApiSandbox &sandbox, const std::string &body) {
    sandbox.StoreKey(kCatalogueStoredKey);
    SetAnswer(sandbox, body);
}

// Removes the key file first, so the call starts without a key whatever an earlier operation
// stored.
void NoKeyAnswered(ApiSandbox &sandbox, const std::string &body) {
    sandbox.root().Remove("etc/application_key.conf");
    SetAnswer(sandbox, body);
}

// The caller's form for the sender, key and all, made once and kept for the
// whole program, as a caller would keep its own.
SzHash *SharedForm() {
    // The static is built by the first caller. The set-up of HttpsRequestSend calls this before
    // the operation does, which keeps the form's allocations out of the measured call.
    static SzHash *form = [] {
        SzHash *hash = HLIBCSzHashAlloc(16);
        const char *pairs[][2] = {{"action", "validate"},        {"serial", "SN0001"},
                                  {"token", "0123456789abcdef"}, {"model", "KX-2100"},
                                  {"mac", "02:00:00:00:00:01"},  {"key", kCatalogueStoredKey}};
        for (const auto &pair : pairs) {
            // The setter takes the address of the pointer, so hash is read again on each pass and
            // only its final value is returned.
            HLIBCSzHashSetValue(&hash, pair[0], pair[1]);
        }
        return hash;
    }();
    return form;
}

// Runs an operation that fills a key buffer. The buffer is filled with 'x' and has no terminator
// of its own, so strnlen bounds the read: if the call writes nothing, the text is 1024 times 'x',
// which still fits the outcome. Operations with a second argument are wrapped in a lambda to fit
// this pointer type.
OperationOutcome KeyCall(int (*call)(char *)) {
    char key[kKeySize];
    std::memset(key, 'x', sizeof key);
    OperationOutcome outcome;
    outcome.result = call(key);
    // Read straight after the call, before anything else could change it.
    outcome.code = gErrorCode;
    outcome.SetText(key, strnlen(key, sizeof key));
    return outcome;
}

// Works on data in place. A positive result is the number of bytes to keep; for zero or less the
// text stays empty. The bytes are copied by count, so zero bytes inside a ciphertext are kept in
// the array, though Text() stops at the first one.
OperationOutcome Crypto(unsigned char *data, int length, int decrypt) {
    OperationOutcome outcome;
    outcome.result = KOVACloudServiceDataCrypto(data, length, 0x21, 7, 11, decrypt);
    if (outcome.result > 0) {
        outcome.SetText(reinterpret_cast<const char *>(data), static_cast<std::size_t>(outcome.result));
    }
    return outcome;
}

void Nothing(ApiSandbox &) {}

std::vector<CatalogueOperation> MakeCatalogue() {
    return {
        {"GetMd5String", false, Nothing,
         [] {
             char out[33] = {};
             OperationOutcome outcome;
             outcome.result = GetMd5String("SN0001", out, sizeof out, 32);
             outcome.SetText(out, std::strlen(out));
             return outcome;
         }},
        {"HovtokenVerifyToken", false, Nothing,
         [] {
             char token[33] = {};
             OperationOutcome outcome;
             // The token is made within the call, from the same serial it is then checked against.
             // The outcome keeps the result of the check and the token as text.
             KOVACloudServiceHovtokenGenerateToken("SN0001", token, sizeof token);
             outcome.result = KOVACloudServiceHovtokenVerifyToken("SN0001", token);
             outcome.SetText(token, std::strlen(token));
             return outcome;
         }},
        // Both buffers start as "untouched", and the text is serial/token.
        {"HovtokenGetToken", false, Nothing,
         [] {
             char serial[64] = "untouched";
             char token[40] = "untouched";
             OperationOutcome outcome;
             outcome.result = KOVACloudServiceHovtokenGetToken(serial, sizeof serial, token, sizeof token);
             const std::size_t serialLength = std::strlen(serial);
             const std::size_t tokenLength = std::strlen(token);
             // Joined on the stack because a std::string could allocate during the call. The
             // longest text is 63 + 1 + 39 = 103 characters, within the 105 bytes here.
             char text[sizeof serial + sizeof token + 1];
             std::memcpy(text, serial, serialLength);
             text[serialLength] = '/';
             std::memcpy(text + serialLength + 1, token, tokenLength);
             outcome.SetText(text, serialLength + 1 + tokenLength);
             return outcome;
         }},
        {"DataCryptoEncrypt", false, Nothing,
         [] {
             unsigned char data[64] = {};
             // Copies 21 bytes, the text and its terminator, but only the 20 of the text are
             // passed as the length. The rest of the 64 bytes is zeroed room for the output.
             std::memcpy(data, kPlaintext, sizeof kPlaintext);
             return Crypto(data, 20, 0);
         }},
        {"DataCryptoDecrypt", false,
         [](ApiSandbox &) {
             // Clears what an earlier run left, so each set-up starts from the same bytes.
             std::memset(gCiphertext, 0, sizeof gCiphertext);
             std::memcpy(gCiphertext, kPlaintext, sizeof kPlaintext);
             // These parameters must stay equal to the ones Crypto passes, or the call would
             // decrypt with other values than the text was encrypted with.
             gCiphertextLength = KOVACloudServiceDataCrypto(gCiphertext, 20, 0x21, 7, 11, 0);
         },
         [] {
             unsigned char data[64] = {};
             // The decryption overwrites its input, so it gets a copy and the call can be repeated
             // on the same ciphertext.
             std::memcpy(data, gCiphertext, sizeof gCiphertext);
             return Crypto(data, gCiphertextLength, 1);
         }},
        {"LockUnlock", false, [](ApiSandbox &sandbox) { gCallPath = sandbox.root().Path("etc/lock-probe"); },
         [] {
             int fd = -1;
             OperationOutcome outcome;
             const int locked = Lock(gCallPath.c_str(), &fd);
             const int unlocked = Unlock(fd);
             // One result stands for both steps: 0 only if locking and unlocking each returned 0.
             outcome.result = locked == 0 && unlocked == 0 ? 0 : -1;
             return outcome;
         }},
        // The answer has white space around it, for the sender to trim.
        {"HttpsRequestSend", false,
         [](ApiSandbox &sandbox) {
             SetAnswer(sandbox, " {\"errno\":0}\n");
             // Called only for its effect: the form is built now, and the call merely fetches the
             // pointer.
             SharedForm();
             // The request holds a bare pointer to the host, so the string has to outlive the
             // set-up.
             gCallPath = sandbox.server().host();
         },
         [] {
             CloudHttpsRequest request{};
             request.szHost = gCallPath.c_str();
             request.szPath = "api.php";
             request.pParams = SharedForm();
             CloudHttpsResponse response{};
             OperationOutcome outcome;
             outcome.result = KOVACloudServiceHttpsRequestSend(&request, &response);
             outcome.code = static_cast<int>(response.httpStatus);
             if (response.szBody != nullptr) {
                 // The body must be copied before the response is freed below.
                 outcome.SetText(response.szBody, std::strlen(response.szBody));
             }
             KOVACloudServiceHttpsResponseFree(&response);
             return outcome;
         }},
        {"ValidateApiKey", true, [](ApiSandbox &sandbox) { StoredKeyAnswered(sandbox, kValidAnswer); },
         [] { return KeyCall(KOVACloudServiceValidateApiKey); }},
        {"RegisterApiKeyWithoutStoredKey", true,
         [](ApiSandbox &sandbox) { NoKeyAnswered(sandbox, kIssuingAnswer); },
         [] { return KeyCall(KOVACloudServiceRegisterApiKey); }},
        {"RegisterApiKeyReplacingRejectedKey", true,
         [](ApiSandbox &sandbox) { StoredKeyAnswered(sandbox, kRejectingAnswer); },
         [] { return KeyCall(KOVACloudServiceRegisterApiKey); }},
        {"GetApiKeyRegisteringOne", true, [](ApiSandbox &sandbox) { NoKeyAnswered(sandbox, kIssuingAnswer); },
         [] { return KeyCall([](char *key) { return KOVACloudServiceGetApiKey(key, 1); }); }},
        {"GetApiKeyStored", true, [](ApiSandbox &sandbox) { sandbox.StoreKey(kCatalogueStoredKey); },
         [] { return KeyCall([](char *key) { return KOVACloudServiceGetApiKey(key, 0); }); }},
        {"RemoveApiKeyForced", true, [](ApiSandbox &sandbox) { sandbox.StoreKey(kCatalogueStoredKey); },
         [] {
             KOVACloudServiceRemoveApiKey(1);
             // The result of the removal is not passed on, so the outcome is the default one, with
             // result 0 and no text. What the call did shows in the sandbox.
             return OperationOutcome{};
         }},
        {"RemoveApiKeyRejected", true, [](ApiSandbox &sandbox) { StoredKeyAnswered(sandbox, kRejectingAnswer); },
         [] {
             KOVACloudServiceRemoveApiKey(0);
             return OperationOutcome{};
         }},
        {"ActionHandlerSigningOut", true,
         [](ApiSandbox &sandbox) { StoredKeyAnswered(sandbox, kRejectingAnswer); },
         [] {
             KOVACloudServiceActionHandler(1);
             return OperationOutcome{};
         }},
    };
}

}  // namespace

const std::vector<CatalogueOperation> &OperationCatalogue() {
    // Built once, on the first call, which allocates the vector and its names; later calls
    // allocate nothing. References into it stay valid because the table is const.
    static const std::vector<CatalogueOperation> catalogue = MakeCatalogue();
    return catalogue;
}

const CatalogueOperation &CatalogueEntry(const std::string &name) {
    for (const CatalogueOperation &operation : OperationCatalogue()) {
        if (operation.name == name) {
            return operation;
        }
    }
    throw std::out_of_range("no operation " + name + " in the catalogue");
}

// A script that exits with 0 at once, so running it reports success and changes nothing. Mode 0755
// is what makes it executable.
void InstallAccountTool(ApiSandbox &sandbox) {
    sandbox.root().WriteFile("usr/kova/bin/veviredar", "#!/bin/sh\nexit 0\n", 0755);
}

}  // namespace kova::test
