// HTTP: URLs, methods, statuses, headers, the client handle, and a caller on a thread of its own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "MR_error.h"
#include "MR_histogram.h"
#include "MR_thread.h"
#include "MR_types.h"
#include "MR_util.h"

namespace Velmora {

using Mirel::Result_t;
using Mirel::ui16_t;
using Mirel::ui32_t;
using Mirel::ui64_t;

/// Request methods (RFC 9110 and, for PATCH, RFC 5789).
enum Method_t {
    METH_OPTIONS = 0,  ///< "OPTIONS"
    METH_HEAD = 1,     ///< "HEAD"
    METH_GET = 2,      ///< "GET"
    METH_POST = 3,     ///< "POST"
    METH_PUT = 4,      ///< "PUT"
    METH_DELETE = 5,   ///< "DELETE"
    METH_TRACE = 6,    ///< "TRACE"
    METH_CONNECT = 7,  ///< "CONNECT"
    METH_PATCH = 8,    ///< "PATCH"
};

/// The method as a request line has it.
MR_EXPORT const char* MethodToString(Method_t method);

/// Versions of HTTP.
enum Proto_t {
    HTTP_NONE = 0,  ///< none yet
    HTTP_0_9 = 1,   ///< HTTP/0.9
    HTTP_1_0 = 2,   ///< HTTP/1.0
    HTTP_1_1 = 3,   ///< HTTP/1.1
};

/// HTTP status numbers (IANA HTTP Status Code Registry). Any other number may stand in a Status_t as well.
enum Status_t : int {
    STATUS_NONE = 0,                     ///< no status: nothing was received
    STATUS_100_CONTINUE = 100,           ///< go on and send the body
    STATUS_101_SWITCHING = 101,          ///< the connection speaks another protocol from here on
    STATUS_200_OK = 200,                 ///< done
    STATUS_201_CREATED = 201,            ///< what was asked for has been created
    STATUS_202_ACCEPTED = 202,           ///< taken in; what becomes of it is not said
    STATUS_204_NO_CONTENT = 204,         ///< done, and there is nothing to tell
    STATUS_304_NOT_MODIFIED = 304,       ///< the copy that the caller has is still good
    STATUS_400_BAD_REQ = 400,            ///< the request makes no sense
    STATUS_401_UNAUTHORIZED = 401,       ///< without valid credentials
    STATUS_403_FORBIDDEN = 403,          ///< not for this caller
    STATUS_404_NOT_FOUND = 404,          ///< nothing of that name
    STATUS_405_NOT_ALLOWED = 405,        ///< not with this method
    STATUS_408_TIMEOUT = 408,            ///< the request came too slowly
    STATUS_409_CONFLICT = 409,           ///< the state does not allow it: a limit is exceeded, say
    STATUS_411_LENGTH_REQUIRED = 411,    ///< a body of unknown length
    STATUS_412_PRECOND_FAILED = 412,     ///< a condition does not hold: there is one already, say
    STATUS_413_TOO_LARGE = 413,          ///< the body is too long
    STATUS_414_URI_TOO_LONG = 414,       ///< the target is too long
    STATUS_415_MEDIA_TYPE = 415,         ///< a body of another type than is read here
    STATUS_417_EXPECTATION = 417,        ///< what Expect asks for cannot be had
    STATUS_421_MISDIRECTED = 421,        ///< for another server than this one
    STATUS_422_UNPROCESSABLE = 422,      ///< well formed, but with values that cannot be used
    STATUS_426_UPGRADE = 426,            ///< only over another protocol
    STATUS_429_TOO_MANY = 429,           ///< too many requests
    STATUS_431_HEADERS_TOO_LARGE = 431,  ///< the header fields are too long
    STATUS_500_SERVER_ERROR = 500,       ///< the server failed
    STATUS_501_NOT_IMPLEMENTED = 501,    ///< the server has nothing of the kind
    STATUS_503_NO_SERVICE = 503,         ///< not now
    STATUS_505_VERSION = 505,            ///< not in this version of HTTP
};

/// True for 200 to 299.
MR_EXPORT bool StatusIsSuccess(Status_t status);

/// The registered reason phrase ("Not Found"), or "Unknown Status" for a number that is not registered.
/// Covers every registered status, not only those that have an enumerator.
MR_EXPORT const char* StatusToString(Status_t status);

/// Orders strings without regard to letter case: each character is lowered with the C library's tolower and
/// the lowered strings are compared byte by byte (as unsigned); a prefix of a longer string comes first.
struct MR_EXPORT ci_comp {
    /// Whether `lhs` comes before `rhs`.
    bool operator()(const std::string& lhs, const std::string& rhs) const;
};

/// Header name to header value.
using HeaderSet = std::map<std::string, std::string, ci_comp>;

/// Names that requests and configurations have in common.
namespace Strings {
inline const std::string Authorization = "Authorization";  ///< the header with the credential
inline const std::string ContentType = "Content-Type";     ///< the header with the body's type
inline const std::string MIME_json = "application/json";   ///< the type of JSON bodies
/// Keys of the server's configuration.
namespace Config {
inline const std::string BindAddress = "BindAddress";  ///< the dictionary that says where the server listens
}  // namespace Config
}  // namespace Strings

/// A parsed http-style URL (RFC 3986): `scheme://user:password@host:port/path?query`.
///
/// A plain value. Texts are kept as they were given, percent-encoding included; an IPv6 host is kept without
/// its brackets. Port 0, which a text without a port is read as, stands for the scheme's own (80 for http,
/// 443 for https).
class MR_EXPORT URL {
  public:
    bool m_Empty = true;         ///< nothing was read into it yet; see Empty()
    std::string Scheme;          ///< in the letter case it was given in
    std::string Username;        ///< empty where there is none
    std::string Password;        ///< empty where there is none
    std::string Hostname;        ///< a name or an address
    ui16_t Port = 0;             ///< 0: the scheme's own
    std::string Path;            ///< from its first '/' on
    std::string QueryString;     ///< behind the '?', which it does not have
    bool HasQueryToken = false;  ///< whether there was a '?'

    /// Reads an absolute URL with any scheme and a host. False, and the URL left empty, for anything else:
    /// characters that RFC 3986 does not allow where they stand, malformed percent escapes, ports above
    /// 65535, IPv6 addresses that are none or name a zone, and fragments (they never reach a server).
    bool Parse(const std::string& text);

    /// Reads an absolute path with an optional query ("/a/b?c=d"). False, and the URL left empty, for
    /// anything else
    /// ("//host" is refused: elsewhere it would name another host).
    bool ParsePath(const std::string& text);

    /// The whole text. A port is written unless it is 0 or the scheme's own.
    std::string ComposeAbsolute() const;

    /// "scheme://host:port", with "user:password@" where `with_credentials` is true. The port is always
    /// written where it is not the scheme's own.
    std::string ComposeSchemeAndHost(bool with_credentials) const;

    /// True when the URL holds nothing.
    bool Empty() const;
};

/// One request to be made: what a REST call needs beside its body.
struct BasicRestEntryCall {
    Method_t Method = METH_GET;  ///< how
    URL TargetUrl;               ///< where to
    HeaderSet RequestHeaders;    ///< beside those that the client makes itself
};

/// The HTTP(S) client: one exchange per Exec(), settings and status kept in the handle.
///
/// Only http and https; redirects are not followed; headers and body are sent as given. The response body is
/// read and thrown away up to a bound (ResponseBodyLimit). A handle is used by one thread at a time; copies
/// are independent. DNS results and TLS sessions are shared by all handles of the process.
class MR_EXPORT TLSHTTPRequestHandle {
  public:
    /// Time-out of an exchange that set none, in milliseconds.
    static constexpr ui32_t DefaultTimeout_ms = 500;
    /// The longest time-out, which 0 stands for, in milliseconds.
    static constexpr ui32_t MaxTimeout_ms = 300000;
    /// Most bytes of a response's body that are read before the connection is given up (the status counts).
    static constexpr ui64_t ResponseBodyLimit = 1 << 20;

    /// Milliseconds for the whole exchange, name look-up and connecting included; 0 takes MaxTimeout_ms.
    void Timeout_ms(const ui32_t& timeout_ms) { m_Timeout_ms = timeout_ms; }
    /// The time-out as it was set.
    ui32_t Timeout_ms() const { return m_Timeout_ms; }

    /// Whether an https server's certificate must be valid for its name (at first: yes).
    void VerifyPeer(const bool& verify) { m_VerifyPeer = verify; }
    /// Whether certificates are checked.
    bool VerifyPeer() const { return m_VerifyPeer; }

    /// Performs one request without a body, on the calling thread, and waits for its end. RESULT_OK when a
    /// whole response was received, whatever its status; otherwise a failure whose message says why
    /// (RESULT_PARAM: nothing was sent; RESULT_TIMEOUT; RESULT_NETWORK).
    Result_t Exec(const URL& url, const HeaderSet& headers, const Method_t& method, const Proto_t& proto);
    /// The same with a body.
    Result_t Exec(const URL& url, const HeaderSet& headers, const std::string& body, const Method_t& method,
                  const Proto_t& proto);

    /// The status of the last response; STATUS_NONE before one was received.
    Status_t Status() const { return m_Status; }

  private:
    ui32_t m_Timeout_ms = DefaultTimeout_ms;
    bool m_VerifyPeer = true;
    Status_t m_Status = STATUS_NONE;
};

/// Why an exchange failed, for counting.
enum class RequestFailure {
    None,       ///< it did not
    Parameter,  ///< the request cannot be sent as it is; nothing was
    Resolve,    ///< no address for the name
    Connect,    ///< no connection to the address
    TLS,        ///< no agreement on TLS, or a certificate that is not valid
    Timeout,    ///< not within the time-out
    Transfer,   ///< the connection broke, or what came is no response
    Resources,  ///< no thread, no descriptor, no memory, or no place (SetMaxCallers)
};

/// What all client handles of the process have done so far.
struct RequestCounters {
    ui64_t Started = 0;              ///< exchanges so far, those that could not be started included
    ui64_t Running = 0;              ///< exchanges now
    ui64_t AnsweredByClass[6] = {};  ///< [2] counts 2xx …; [0] what is none of 1xx to 5xx
    ui64_t FailedResolve = 0;        ///< RequestFailure::Resolve
    ui64_t FailedConnect = 0;        ///< RequestFailure::Connect
    ui64_t FailedTLS = 0;            ///< RequestFailure::TLS
    ui64_t FailedTimeout = 0;        ///< RequestFailure::Timeout
    ui64_t FailedTransfer = 0;       ///< RequestFailure::Transfer
    ui64_t FailedResources = 0;      ///< RequestFailure::Resources
    ui64_t FailedParameter = 0;      ///< RequestFailure::Parameter
    Mirel::HistogramCounts Times;    ///< how long the exchanges took that were begun
};

/// How one exchange ended.
struct RequestOutcome {
    ui64_t Sequence = 0;                            ///< 1, 2, 3 … in order of ending
    Mirel::Timestamp Time;                          ///< of its end
    Method_t Method = METH_GET;                     ///< the request's
    std::string Url;                                ///< without user and password
    Status_t Status = STATUS_NONE;                  ///< of the answer; STATUS_NONE without one
    ui32_t Duration_ms = 0;                         ///< from start to end
    RequestFailure Failure = RequestFailure::None;  ///< why it failed
    std::string Reason;  ///< the same for people; empty where the exchange succeeded
};

/// How many outcomes are kept.
inline constexpr std::size_t RequestOutcomesKept = 256;

/// The counters, all of one instant. May be called from any thread.
MR_EXPORT RequestCounters GetRequestCounters();
/// The outcomes that are kept, newest first. May be called from any thread.
MR_EXPORT std::vector<RequestOutcome> GetRequestOutcomes();
/// For a caller whose thread could not be started: counts and keeps it like a failed exchange.
MR_EXPORT void CountRequestNotStarted(const BasicRestEntryCall& call, const Result_t& reason);

/// For exchanges that are not made by a handle of this library: counts the start of one, and its end (which
/// need not bear a sequence or a time). Any thread.
///@{
MR_EXPORT void CountRequestStarted();
MR_EXPORT void CountRequestEnded(const URL& url, const RequestOutcome& outcome);
///@}

/// How many callers with a place may be under way at once in this process; 0, as it is at first, sets no
/// limit. A call holds three descriptors, and a few more while it looks a name up. Any thread; for callers
/// yet to come.
MR_EXPORT void SetMaxCallers(ui32_t most);

/// A place among the callers that may be under way at once, given back at the latest when it is destroyed.
class MR_EXPORT CallerPlace {
  public:
    /// No place yet.
    CallerPlace() = default;
    ~CallerPlace() { GiveBack(); }
    CallerPlace(const CallerPlace&) = delete;
    CallerPlace& operator=(const CallerPlace&) = delete;

    /// False where SetMaxCallers() leaves none.
    bool Take();
    /// Does nothing where it has none.
    void GiveBack();

  private:
    bool m_Taken = false;
};

/// For a caller that got no place: counts and keeps it as failed for want of resources. Logs one Error line a
/// second at most.
MR_EXPORT void CountRequestRefused(const BasicRestEntryCall& call);

/// A request on a thread of its own: built with a complete request, started once, and asked for its outcome
/// when IsFinished(). The creator owns it.
///
/// Settings made through the HandleType base and changes of the request are the creator's until Start(); they
/// are what the thread uses. Status() and the request may be read again once IsFinished() is true. Destroying
/// a started caller waits for its thread, which the time-out bounds; stopping it does not cut a request
/// short.
template <class HandleType>
class BackgroundHTTPRequestHandle : public HandleType, public Mirel::Thread {
    HandleType m_Handle;
    BasicRestEntryCall m_CallData;
    std::string m_RequestBody;
    CallerPlace m_Place;

  protected:
    /// Nothing is to be made ready.
    Result_t ThreadInit() override { return Mirel::RESULT_OK; }
    /// Gives the place among the callers back; answers `result`.
    Result_t ThreadFini(Result_t result) override {
        m_Place.GiveBack();
        return result;
    }
    /// A request is not cut short: it ends by itself or with its time-out.
    Result_t ThreadStop() override { return Mirel::RESULT_OK; }
    /// Makes the request. RESULT_PARAM without a target.
    Result_t ThreadBody() override {
        if (m_CallData.TargetUrl.Empty()) return Mirel::RESULT_PARAM;
        m_Handle = static_cast<const HandleType&>(*this);
        if (m_RequestBody.empty()) {
            return m_Handle.Exec(m_CallData.TargetUrl, m_CallData.RequestHeaders, m_CallData.Method,
                                 HTTP_1_1);
        }
        return m_Handle.Exec(m_CallData.TargetUrl, m_CallData.RequestHeaders, m_RequestBody,
                             m_CallData.Method, HTTP_1_1);
    }

  private:
    BackgroundHTTPRequestHandle() = delete;
    BackgroundHTTPRequestHandle(const BackgroundHTTPRequestHandle&) = delete;
    BackgroundHTTPRequestHandle& operator=(const BackgroundHTTPRequestHandle&) = delete;

  public:
    /// Stack of a caller's thread, in bytes: what libcurl with TLS needs, with room to spare.
    static constexpr std::size_t ThreadStackSize = 256 * 1024;

    /// A caller of the complete request. Where its URL is empty, Result() will be RESULT_PARAM.
    explicit BackgroundHTTPRequestHandle(const BasicRestEntryCall& call_data)
        : BackgroundHTTPRequestHandle(call_data, std::string()) {}
    /// The same with a body.
    BackgroundHTTPRequestHandle(const BasicRestEntryCall& call_data, const std::string& request_body)
        : m_CallData(call_data), m_RequestBody(request_body) {
        StackSize(ThreadStackSize);
    }
    /// The same, in pieces.
    BackgroundHTTPRequestHandle(Method_t& method, const URL& url, const HeaderSet& headers)
        : BackgroundHTTPRequestHandle(BasicRestEntryCall{method, url, headers}) {}
    /// The same, in pieces and with a body.
    BackgroundHTTPRequestHandle(Method_t& method, const URL& url, const HeaderSet& headers,
                                const std::string& request_body)
        : BackgroundHTTPRequestHandle(BasicRestEntryCall{method, url, headers}, request_body) {}

    ~BackgroundHTTPRequestHandle() override { WaitUntilFinished(); }

    /// Before Start(), for callers that are not to be without number: takes a place until the request has
    /// ended. False where there is none (SetMaxCallers); the caller is then not to be started.
    bool TakePlace() { return m_Place.Take(); }

    /// The status that was received; meaningful once IsFinished() is true.
    Status_t Status() const { return m_Handle.Status(); }

    /// What the request is and how it may still be changed before Start().
    ///@{
    void Method(Method_t& method) { m_CallData.Method = method; }
    Method_t Method() const { return m_CallData.Method; }
    BasicRestEntryCall& CallData() { return m_CallData; }
    const BasicRestEntryCall& CallData_const() const { return m_CallData; }
    HeaderSet& RequestHeaders() { return m_CallData.RequestHeaders; }
    const HeaderSet& RequestHeaders_const() const { return m_CallData.RequestHeaders; }
    std::string RequestBody() { return m_RequestBody; }
    std::string RequestBody_const() const { return m_RequestBody; }
    ///@}
};

}  // namespace Velmora
