// SPDX-License-Identifier: MIT
// Repeats each step of an exchange with the tool's own resolver, socket, TLS session and libcurl handle.
#include "diagnosis.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "api_key.h"
#include "ca_store.h"
#include "cli_text.h"
#include "device_identity.h"
#include "https_request.h"
#include "kovacloudservice.h"
#include "kovacore.h"
#include "kovasdk.h"
#include "owners.h"

namespace kovacloud {
namespace {

constexpr char kDefaultPort[] = "443";
constexpr long kStatusOk = 200;
constexpr size_t kBodyShown = 60;
constexpr int kShortProbeSeconds = 5;

Step Fail(std::string found, std::string cause, std::string action) {
    return {Verdict::kFail, std::move(found), std::move(cause), std::move(action)};
}

Step NotTried(const std::string &why) { return {Verdict::kWarn, "not tried", "needs " + why, ""}; }

std::string PlatformRecord() {
    const char *file = HLIBCErrorGetFile();
    char code[16];
    std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned int>(HLIBCErrGet()));
    return std::string("platform error ") + code +
           (file != nullptr ? std::string(" at ") + file + ":" + std::to_string(HLIBCErrorGetLine())
                            : std::string());
}

using AddressListOwner = std::unique_ptr<addrinfo, kova::FreeWith<freeaddrinfo>>;
using BioOwner = std::unique_ptr<BIO, kova::FreeWith<BIO_free>>;
using NamesOwner = std::unique_ptr<GENERAL_NAMES, kova::FreeWith<GENERAL_NAMES_free>>;

std::string AddressText(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof(text));
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof(text));
    }
    return text;
}

std::string UtcText(std::time_t when) {
    std::tm parts{};
    char text[32] = {};
    if (gmtime_r(&when, &parts) != nullptr) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

std::string TimeText(const ASN1_TIME *time) {
    std::tm parts{};
    char text[32] = {};
    if (ASN1_TIME_to_tm(time, &parts) == 1) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    }
    return text;
}

std::string NameText(const X509_NAME *name) {
    BioOwner bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
        return "?";
    }
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The names a certificate is valid for.
std::string AltNames(X509 *certificate) {
    NamesOwner names(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    std::string text;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        std::string one;
        if (name->type == GEN_DNS) {
            one = std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)),
                              static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD &&
                   (ASN1_STRING_length(name->d.iPAddress) == 4 || ASN1_STRING_length(name->d.iPAddress) == 16)) {
            char address[INET6_ADDRSTRLEN] = {};
            const int family = ASN1_STRING_length(name->d.iPAddress) == 4 ? AF_INET : AF_INET6;
            ::inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), address, sizeof(address));
            one = address;
        }
        if (!one.empty()) {
            text += (text.empty() ? "" : ", ") + one;
        }
    }
    return text.empty() ? "no alternative names" : text;
}

// The first verification error of a handshake; the callback lets the
// handshake go on so that the certificate can be shown.
struct VerifyRecord {
    int error = X509_V_OK;
};

int RecordFirstError(int ok, X509_STORE_CTX *store) {
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *record = ssl != nullptr ? static_cast<VerifyRecord *>(SSL_get_ex_data(ssl, 0)) : nullptr;
    if (ok == 0 && record != nullptr && record->error == X509_V_OK) {
        record->error = X509_STORE_CTX_get_error(store);
    }
    return 1;
}

std::string TrustedStore(const kova::Settings &settings) {
    return settings.caFile.empty() ? std::string("the system's certificate store") : settings.caFile;
}

Step TlsVerdict(const kova::Settings &settings, const Endpoint &endpoint, SSL *ssl, int error) {
    X509 *certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) {
        return Fail("no certificate", "the server at " + endpoint.text + " sent no certificate",
                    "check that " + endpoint.text + " is the API authentication server");
    }
    const std::string subject = NameText(X509_get_subject_name(certificate));
    const std::string issuer = NameText(X509_get_issuer_name(certificate));
    const std::string from = TimeText(X509_get0_notBefore(certificate));
    const std::string until = TimeText(X509_get0_notAfter(certificate));
    const std::string found = std::string(SSL_get_version(ssl)) + ", certificate " + subject + " issued by " +
                              issuer + ", valid " + from + " to " + until;
    switch (error) {
        case X509_V_OK:
            return {Verdict::kOk, found, "", ""};
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return Fail(
                found,
                "the certificate is not trusted: its issuer " + issuer + " is not in " + TrustedStore(settings),
                settings.caFile.empty()
                    ? "pass --cacert FILE with the authority that signed it"
                    : "pass --cacert with the authority that signed it, not " + settings.caFile);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return Fail(
                found,
                "the certificate is for another name: it names " + AltNames(certificate) + ", not " +
                    endpoint.host,
                "connect by a name the certificate names, or give the server a certificate for " + endpoint.host);
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return Fail(
                found,
                "the certificate expired on " + until + "; the local clock says " + UtcText(std::time(nullptr)),
                "renew the server's certificate, or set the clock right if it is wrong");
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return Fail(found,
                        "the certificate is not valid before " + from + "; the local clock says " +
                            UtcText(std::time(nullptr)),
                        "set the clock right (the certificate is newer than the clock's time)");
        default:
            break;
    }
    return Fail(found, std::string("the certificate does not verify: ") + X509_verify_cert_error_string(error),
                "give the server a certificate that " + TrustedStore(settings) + " verifies");
}

// A TCP connection within timeoutSeconds to the first address that takes it.
Step Connect(const Endpoint &endpoint, const addrinfo *addresses, int timeoutSeconds, int &connected) {
    std::string refused;
    std::string failed;
    for (const addrinfo *address = addresses; address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol);
        if (fd < 0) {
            continue;
        }
        kova::UniqueFd owner(fd);
        const std::string where = AddressText(address->ai_addr);
        int error = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd wait{fd, POLLOUT, 0};
                const int ready = ::poll(&wait, 1, timeoutSeconds * 1000);
                socklen_t size = sizeof(error);
                if (ready == 0) {
                    error = ETIMEDOUT;
                } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                    error = errno;
                }
            }
        }
        if (error == 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            timeval limit{timeoutSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            connected = owner.release();
            return {Verdict::kOk, "connected to " + where + " port " + endpoint.port, "", ""};
        }
        if (error == ECONNREFUSED) {
            refused += (refused.empty() ? "" : ", ") + where;
        } else {
            failed = where + ": " +
                     (error == ETIMEDOUT ? "no answer within " + std::to_string(timeoutSeconds) + " s"
                                         : std::string(std::strerror(error)));
        }
    }
    if (!refused.empty() && failed.empty()) {
        return Fail("refused by " + refused, "connection refused at " + endpoint.text + ": nothing listens there",
                    "start the server, or correct the host and port in " + std::string(kova::kHostEntry));
    }
    return Fail(failed.empty() ? "no usable address" : failed,
                "cannot connect to " + endpoint.text + (failed.empty() ? "" : " (" + failed + ")"),
                "check the network path and any firewall to " + endpoint.text);
}

Step Handshake(const kova::Settings &settings, const Endpoint &endpoint, int fd) {
    kova::SslContextOwner context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        return Fail("", "cannot set up TLS", "");
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // The very store the library's transfers verify against.
    X509_STORE *store = kova::AcquireCaStore(kova::CaLocationsFor(settings.caFile, settings.caDirectory));
    if (store == nullptr) {
        return Fail("", "the certificate store " + TrustedStore(settings) + " cannot be loaded",
                    "check that the file is PEM and readable");
    }
    SSL_CTX_set1_cert_store(context.get(), store);
    X509_STORE_free(store);
    kova::SslOwner ssl(SSL_new(context.get()));
    if (!ssl) {
        return Fail("", "cannot set up TLS", "");
    }
    VerifyRecord record;
    SSL_set_ex_data(ssl.get(), 0, &record);
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, RecordFirstError);
    if (endpoint.numeric) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), endpoint.host.c_str());
    } else {
        // SSL_set_tlsext_host_name, without the macro's C cast.
        SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>(endpoint.host.c_str()));
        SSL_set1_host(ssl.get(), endpoint.host.c_str());
    }
    SSL_set_fd(ssl.get(), fd);
    ERR_clear_error();
    errno = 0;
    if (SSL_connect(ssl.get()) != 1) {
        const unsigned long error = ERR_get_error();
        const int saved = errno;
        std::string why;
        if (error != 0) {
            char text[256];
            ERR_error_string_n(error, text, sizeof(text));
            why = text;
        } else if (saved == EAGAIN || saved == EWOULDBLOCK) {
            why = "no TLS answer within the time-out";
        } else {
            why = saved != 0 ? std::strerror(saved) : "the server closed the connection";
        }
        return Fail("handshake with " + endpoint.text + " failed", "the TLS handshake failed: " + why,
                    "check that " + endpoint.text + " serves HTTPS with TLS 1.2 or later");
    }
    Step verdict = TlsVerdict(settings, endpoint, ssl.get(), record.error);
    SSL_shutdown(ssl.get());
    return verdict;
}

size_t CollectBody(char *chunk, size_t size, size_t count, void *context) {
    auto *body = static_cast<std::string *>(context);
    const size_t taken = size * count;
    // Enough to tell what the answer is; more is not kept.
    if (body->size() < kova::kKeyBufferSize * 64) {
        body->append(chunk, taken);
    }
    return taken;
}

std::string Shown(const std::string &body) {
    std::string text = body.substr(0, kBodyShown);
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return "'" + text + (body.size() > kBodyShown ? "...'" : "'");
}

std::string CurlCause(CURLcode code, const Endpoint &endpoint, int timeoutSeconds, const char *detail) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found: " + endpoint.host + " does not resolve";
        case CURLE_COULDNT_CONNECT:
            return "connection refused at " + endpoint.text;
        case CURLE_OPERATION_TIMEDOUT:
            return "timed out after " + std::to_string(timeoutSeconds) + " s: " + endpoint.text +
                   " took the request but did not answer";
        case CURLE_PEER_FAILED_VERIFICATION:
            return std::string("the server's certificate does not verify: ") + detail;
        case CURLE_GOT_NOTHING:
            return "the server closed the connection without answering";
        default:
            break;
    }
    return std::string("the exchange failed: ") + (detail[0] != '\0' ? detail : curl_easy_strerror(code));
}

std::string KeyOnRecord(const Context &context) {
    if (AccessKeyFile(context.settings) != KeyFileAccess::kReadable) {
        return "";
    }
    kova::ScopedKeyBuffer key;
    KOVACloudServiceGetApiKey(key.data, 0);
    return key.data;
}

}  // namespace

Endpoint EndpointOf(const std::string &hostText) {
    Endpoint endpoint;
    endpoint.port = kDefaultPort;
    if (!hostText.empty() && hostText.front() == '[') {
        const size_t close = hostText.find(']');
        endpoint.host = hostText.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < hostText.size() && hostText[close + 1] == ':') {
            endpoint.port = hostText.substr(close + 2);
        }
    } else {
        const size_t colon = hostText.rfind(':');
        // More than one colon without brackets: an IPv6 address alone.
        if (colon != std::string::npos && hostText.find(':') == colon) {
            endpoint.host = hostText.substr(0, colon);
            endpoint.port = hostText.substr(colon + 1);
        } else {
            endpoint.host = hostText;
        }
    }
    in6_addr scratch{};
    endpoint.numeric = ::inet_pton(AF_INET, endpoint.host.c_str(), &scratch) == 1 ||
                       ::inet_pton(AF_INET6, endpoint.host.c_str(), &scratch) == 1;
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    endpoint.text = (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
    return endpoint;
}

std::pair<std::string, bool> ApiHostOf(const kova::Settings &settings) {
    char host[kova::kHostSize] = {};
    const bool configured = kova::ChooseApiHost(settings, host);
    return {host, configured};
}

Step CheckModel(const kova::Settings &settings) {
    const std::string &file = settings.modelConfigFile;
    const std::string where = std::string(kova::kModelNameEntry) + " in " + file;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return Fail(file + ": " + std::strerror(errno), "the model name is missing: " + file + " cannot be read",
                    "create " + file + " with a line " + kova::kModelNameEntry + "=\"MODEL\"");
    }
    char model[kova::kDeviceFieldSize] = {};
    const int read = HLIBCFileGetKeyValue(file.c_str(), kova::kModelNameEntry, model, sizeof(model), 0);
    model[sizeof(model) - 1] = '\0';
    if (read < 0) {
        return Fail(file + " unreadable (" + PlatformRecord() + ")", "the model name cannot be read from " + file,
                    "make " + file + " a readable key=value file");
    }
    if (read == 0 || model[0] == '\0') {
        return Fail("no " + where, "the model name is missing: " + file + " has no " + kova::kModelNameEntry,
                    "add a line " + std::string(kova::kModelNameEntry) + "=\"MODEL\" to " + file);
    }
    return {Verdict::kOk, std::string(model) + " (" + where + ")", "", ""};
}

Step CheckHostSetting(const kova::Settings &settings) {
    const auto [host, configured] = ApiHostOf(settings);
    if (configured) {
        return {Verdict::kOk, host + " (" + kova::kHostEntry + " in " + settings.hostConfigFile + ")", "", ""};
    }
    const std::string &file = settings.hostConfigFile;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return {Verdict::kOk, host + " (the default; there is no " + file + ")", "", ""};
    }
    char scratch[kova::kHostSize] = {};
    if (HLIBCFileGetKeyValue(file.c_str(), kova::kHostEntry, scratch, sizeof(scratch), 0) < 0) {
        return {Verdict::kWarn, host + " (the default)",
                file + " cannot be read (" + PlatformRecord() + "), so any override in it is ignored",
                "make " + file + " a readable key=value file"};
    }
    return {Verdict::kOk, host + " (the default; " + file + " names no " + kova::kHostEntry + ")", "", ""};
}

Step CheckSerial() {
    char serial[kova::kDeviceFieldSize] = {};
    char token[kova::kDeviceFieldSize] = {};
    if (KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)) != 0) {
        return Fail("none (" + PlatformRecord() + ")",
                    "the platform finds no serial number (HLIBGetSerialNumber failed)",
                    "give the device its serial number in the platform's serial source");
    }
    return {Verdict::kOk, std::string(serial) + " (from the platform's HLIBGetSerialNumber)", "", ""};
}

Step CheckMac() {
    char mac[kova::kDeviceFieldSize] = {};
    if (KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof(mac)) < 0) {
        return Fail("none (" + PlatformRecord() + ")",
                    "the platform finds no MAC address: no network interface other than lo has one",
                    "bring up the device's network interface");
    }
    // Which interface carries it, for the reader's sake.
    std::string interface;
    if (DIR *dir = ::opendir("/sys/class/net")) {
        while (const dirent *entry = ::readdir(dir)) {
            const auto address = entry->d_name[0] != '.'
                                     ? ReadTextFile(std::string("/sys/class/net/") + entry->d_name + "/address")
                                     : std::nullopt;
            if (address && address->substr(0, address->find('\n')) == mac) {
                interface = entry->d_name;
                break;
            }
        }
        ::closedir(dir);
    }
    return {Verdict::kOk, std::string(mac) + (interface.empty() ? "" : " on " + interface), "", ""};
}

std::vector<std::pair<std::string, std::string>> DeviceForm(const kova::Settings &settings,
                                                            const std::string &action, const std::string &key) {
    char serial[kova::kDeviceFieldSize] = {};
    char token[kova::kDeviceFieldSize] = {};
    char mac[kova::kDeviceFieldSize] = {};
    char model[kova::kDeviceFieldSize] = {};
    if (KOVACloudServiceHovtokenGetToken(serial, sizeof(serial), token, sizeof(token)) != 0 ||
        KOVAHovinfoCloudServiceGetMacAddress(mac, sizeof(mac)) < 0 ||
        HLIBCFileGetKeyValue(settings.modelConfigFile.c_str(), kova::kModelNameEntry, model, sizeof(model), 0) <=
            0) {
        return {};
    }
    model[sizeof(model) - 1] = '\0';
    if (model[0] == '\0') {
        return {};
    }
    std::vector<std::pair<std::string, std::string>> form = {
        {kova::kFormAction, action}, {kova::kFormSerial, serial}, {kova::kFormToken, token},
        {kova::kFormModel, model},   {kova::kFormMac, mac},
    };
    if (!key.empty()) {
        form.emplace_back(kova::kFormKey, key);
    }
    return form;
}

ServerSteps ProbeServer(const kova::Settings &settings, int timeoutSeconds) {
    ServerSteps steps;
    steps.endpoint = EndpointOf(ApiHostOf(settings).first);
    const Endpoint &endpoint = steps.endpoint;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *raw = nullptr;
    const int resolved = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &raw);
    AddressListOwner addresses(raw);
    if (resolved != 0) {
        steps.resolve = Fail(endpoint.host + ": " + gai_strerror(resolved),
                             "host not found: " + endpoint.host + " does not resolve",
                             "correct " + std::string(kova::kHostEntry) + " in " + settings.hostConfigFile +
                                 ", or the name service (/etc/hosts, DNS)");
        steps.connect = NotTried("a resolved host");
        steps.tls = NotTried("a connection");
        return steps;
    }
    std::string list;
    for (const addrinfo *address = addresses.get(); address != nullptr; address = address->ai_next) {
        const std::string one = AddressText(address->ai_addr);
        if (list.find(one) == std::string::npos) {
            list += (list.empty() ? "" : ", ") + one;
        }
    }
    steps.resolve = {Verdict::kOk, endpoint.host + " is " + list, "", ""};
    int fd = -1;
    steps.connect = Connect(endpoint, addresses.get(), timeoutSeconds, fd);
    if (fd < 0) {
        steps.tls = NotTried("a connection");
        return steps;
    }
    kova::UniqueFd owner(fd);
    steps.tls = Handshake(settings, endpoint, fd);
    return steps;
}

AnswerStep ProbeAnswer(const kova::Settings &settings,
                       const std::vector<std::pair<std::string, std::string>> &form, int timeoutSeconds) {
    AnswerStep answer;
    const std::string host = ApiHostOf(settings).first;
    const Endpoint endpoint = EndpointOf(host);
    kova::HashOwner hash(HLIBCSzHashAlloc(static_cast<int>(kova::kHostSize)));
    for (const auto &[name, value] : form) {
        HLIBCSzHashSetValue(hash.place(), name.c_str(), value.c_str());
    }
    char body[kova::kFormBodySize] = {};
    if (hash.get() == nullptr || kova::BuildFormBody(hash.get(), body) != 0) {
        answer.step = Fail("", "the form cannot be built", "");
        return answer;
    }
    // Declared before the handle, so that it outlives it.
    kova::CaStoreBinding caStore;
    kova::CurlOwner handle(curl_easy_init());
    if (!handle) {
        answer.step = Fail("", "cannot set up a transfer", "");
        OPENSSL_cleanse(body, sizeof(body));
        return answer;
    }
    CURL *curl = handle.get();
    const std::string url = "https://" + host + "/" + kova::kApiPath;
    std::string received;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!settings.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    }
    if (!settings.caDirectory.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAPATH, settings.caDirectory.c_str());
    }
    caStore.Bind(curl, kova::CaLocationsFor(settings.caFile, settings.caDirectory));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    const CURLcode code = curl_easy_perform(curl);
    OPENSSL_cleanse(body, sizeof(body));
    if (code != CURLE_OK) {
        answer.step = Fail(std::string("curl: ") + curl_easy_strerror(code),
                           CurlCause(code, endpoint, timeoutSeconds, detail),
                           "run 'kovacloud doctor' for the way to the server");
        return answer;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    const std::string status = "HTTP " + std::to_string(answer.status);
    if (answer.status != kStatusOk) {
        answer.step = Fail(
            status, "the server answered with HTTP status " + std::to_string(answer.status) + " instead of 200",
            "look at the server's own log for the cause of status " + std::to_string(answer.status));
        return answer;
    }
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char *begin = received.data();
    answer.json =
        !received.empty() && reader->parse(begin, begin + received.size(), &value, &errors) && value.isObject();
    if (!answer.json) {
        answer.step = Fail(status + ", " + (received.empty() ? "an empty body" : "not JSON: " + Shown(received)),
                           received.empty() ? "the server's answer is empty" : "the server's answer is not JSON",
                           "check that " + endpoint.text + " is the API authentication server");
        OPENSSL_cleanse(received.data(), received.size());
        return answer;
    }
    OPENSSL_cleanse(received.data(), received.size());
    if (value.isMember("errmsg") && value["errmsg"].isString()) {
        answer.errmsg = value["errmsg"].asString();
    }
    if (value.isMember("errno") && value["errno"].isIntegral()) {
        answer.errnoValue = value["errno"].asInt64();
    }
    std::string found = status + ", JSON";
    if (answer.errnoValue) {
        found += ", errno " + std::to_string(*answer.errnoValue);
    }
    if (!answer.errmsg.empty()) {
        found += ", errmsg \"" + answer.errmsg + "\"";
    }
    if (!answer.errnoValue) {
        answer.step = Fail(found + ", no errno", "the server's answer has no \"errno\", so it gives no verdict",
                           "check that " + endpoint.text + " is the API authentication server");
    } else {
        answer.step = {Verdict::kOk, found, "", ""};
    }
    return answer;
}

std::string ExplainExchangeFailure(const Context &context, int code, double elapsedSeconds) {
    const kova::Settings &settings = context.settings;
    if (code == CLOUD_ERR_DEVICE_INFO) {
        return ExplainDeviceFailure(settings);
    }
    if (code != CLOUD_ERR_SEND && code != CLOUD_ERR_HTTP_STATUS && code != CLOUD_ERR_RESPONSE) {
        return "";
    }
    // A call that used the whole limit timed out somewhere: a short probe
    // tells where without waiting as long again.
    const bool usedTheLimit = code == CLOUD_ERR_SEND && elapsedSeconds + 1 >= kLibraryTimeoutSeconds;
    const ServerSteps steps = ProbeServer(settings, usedTheLimit ? kShortProbeSeconds : kLibraryTimeoutSeconds);
    for (const Step *step : {&steps.resolve, &steps.connect, &steps.tls}) {
        if (step->verdict == Verdict::kFail) {
            return step->cause + (step->action.empty() ? "" : " (" + step->action + ")");
        }
    }
    if (usedTheLimit) {
        return "timed out after " + std::to_string(kLibraryTimeoutSeconds) + " s: " + steps.endpoint.text +
               " took the request but did not answer";
    }
    const AnswerStep answer =
        ProbeAnswer(settings, DeviceForm(settings, "validate", KeyOnRecord(context)), kLibraryTimeoutSeconds);
    if (answer.step.verdict == Verdict::kFail) {
        return answer.step.cause;
    }
    return "the server at " + steps.endpoint.text + " now answers a validation (" + answer.step.found + ")";
}

std::string ExplainDeviceFailure(const kova::Settings &settings) {
    for (const Step &step : {CheckSerial(), CheckMac(), CheckModel(settings)}) {
        if (step.verdict == Verdict::kFail) {
            return step.cause + " (" + step.action + ")";
        }
    }
    return "";
}

}  // namespace kovacloud
