// The server's connections, through real sockets.
#include "http/HttpServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "EventManager.h"
#include "HttpClient.h"
#include "LocalAccessManager.h"
#include "RawClient.h"
#include "Testing.h"
#include "VL_WebSocket.h"
#include "http/Coroutine.h"
#include "http/RequestParser.h"

namespace Server {

using Testing::Eventually;
using ::testing::HasSubstr;
using Testing::RawAnswer;
using Testing::RawClient;

namespace {

// Answers with what it was asked. Under "/block" it waits until it is let go on, under "/lock" it holds one
// lock for longer than a request may take before another thread takes over.
class EchoHandler : public HttpHandler {
  public:
    std::optional<HttpResponse> Route(const HttpRequest& head, HttpRoute& route) const override {
        if (head.Path == "/missing") return Problem(Velmora::STATUS_404_NOT_FOUND, "There is none.");
        route.MayBlock = head.Path.substr(0, 6) == "/block" || head.Path == "/lock";
        route.TakesDocument = head.Path == "/document";
        return std::nullopt;
    }

    HttpResponse Handle(const HttpRequest& request, HttpRoute& route) override {
        if (request.Path == "/throw") throw std::runtime_error("no answer");
        if (request.Path == "/lock") {
            std::lock_guard<std::mutex> held(m_Shared);
            ++m_Locked;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
            while (std::chrono::steady_clock::now() < until) continue;
        } else if (route.MayBlock) {
            std::unique_lock<std::mutex> held(m_Lock);
            ++m_Blocked;
            m_Changed.notify_all();
            m_Changed.wait(held, [this] { return m_Open; });
            --m_Blocked;
        }
        HttpResponse response;
        response.ContentType = "text/plain";
        response.Body = std::string(Velmora::MethodToString(request.Method)) + " " +
                        std::string(request.Path) + "?" + std::string(request.Query) + " " +
                        std::string(request.Body) + std::string(request.IfNoneMatch);
        if (request.Path == "/large") response.Body = std::string(Large, 'x');
        return response;
    }

    void WaitUntilBlocked(int count) {
        std::unique_lock<std::mutex> held(m_Lock);
        ASSERT_TRUE(m_Changed.wait_for(held, std::chrono::seconds(20), [&] { return m_Blocked == count; }));
    }
    void LetGoOn() {
        std::lock_guard<std::mutex> held(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }
    int Locked() const { return m_Locked; }

    static constexpr std::size_t Large = 8u << 20;

  private:
    std::mutex m_Shared;
    int m_Locked = 0;

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Blocked = 0;
    bool m_Open = false;
};

std::string Get(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n";
}

std::string Post(const std::string& target, const std::string& body, const std::string& fields = "") {
    return "POST " + target +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}

constexpr const char* ToFeed =
    "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

}  // namespace

class HttpServerTest : public ::testing::Test {
  protected:
    HttpServerTest() { std::signal(SIGPIPE, SIG_IGN); }
    ~HttpServerTest() override {
        m_Handler.LetGoOn();
        if (m_Server) m_Server->Stop(1000);
    }

    // Starts the server with m_Options.
    void Start() {
        m_Server.emplace(m_Options, m_Handler);
        const Mirel::Result_t bound = m_Server->Bind();
        ASSERT_TRUE(bound.Success()) << bound.Message();
        ASSERT_TRUE(m_Server->Serve().Success());
    }
    unsigned short Port() const { return m_Server->Port(); }
    RawAnswer AskOnce(const std::string& request) { return RawClient(Port()).Ask(request); }

    // That of a server with these options.
    std::string BindFailure(const HttpServerOptions& options) {
        HttpServer server(options, m_Handler);
        return server.Bind().Message();
    }

    EchoHandler m_Handler;
    HttpServerOptions m_Options;
    std::optional<HttpServer> m_Server;
};

TEST_F(HttpServerTest, RefusesMalformedRequestsAndServesOn) {
    m_Options.BodyLimit = 1000;
    Start();
    const std::string post = "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const struct {
        std::string Bytes;
        int Status;
    } cases[] = {
        {"\x16\x03\x01\x02", 400},
        {"GET / HTTP/1.1\nHost: localhost\n\n", 400},
        {"GET / HTTP/1.1\r\n Host: localhost\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : localhost\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: loc\r\n alhost\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: \r\n http://elsewhere\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer a\r\n\tb\r\n\r\n", 400},
        {std::string("GET / HTTP/1.1\r\nHost: local\0host\r\n\r\n", 36), 400},
        {"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
        {"GET / FTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET /a b HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET /a HTTP/2.0 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET elsewhere HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"GET / x\r\n\r\n", 400},
        {"BREW / HTTP/1.1\r\nHost: localhost\r\n\r\n", 501},
        {"GET /" + std::string(9000, 'a'), 414},
        {Get("/", "X: " + std::string(17000, 'a') + "\r\n"), 431},
        {"GET / HTTP/1.1\r\nHost: localhost\r\n" + std::string(17000, 'a'), 431},
        {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"POST /a HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {post + "Content-Length: -1\r\n\r\n", 400},
        {post + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
        {post + "Content-Length: 1001\r\n\r\n", 413},
        {chunked + "3e9\r\n", 413},
        {chunked + "300\r\n" + std::string(0x300, 'a') + "\r\n300\r\n", 413},
        {chunked + "xyz\r\n", 400},
        {chunked + "fffffffffffffffff\r\n", 400},
        {chunked + "1;" + std::string(9000, 'a'), 400},
        {chunked + "1\r\nabc\r\n", 400},
        {post + "Content-Length: 2\r\nExpect: a miracle\r\n\r\n{}", 417},
        {"POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
         415},
        {"POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}", 415},
    };
    for (const auto& one : cases) {
        RawClient client(Port());
        const RawAnswer answer = client.Ask(one.Bytes);
        EXPECT_EQ(answer.Status, one.Status) << one.Bytes.substr(0, 200);
        EXPECT_TRUE(answer.Has("Content-Type: application/problem+json")) << one.Bytes.substr(0, 200);
        EXPECT_TRUE(answer.Has("X-Content-Type-Options: nosniff") && answer.Has("Cache-Control: no-store"));
        if (one.Status != 501 && one.Bytes.find("elsewhere") == std::string::npos) {
            EXPECT_TRUE(client.Ends())
                << one.Bytes.substr(0, 200);  // what follows is not taken for a request
        }
    }
    for (const std::string& part :
         {std::string("GET / HT"), post + "Content-Length: 9\r\n\r\n{", chunked + "5\r\nab"}) {
        RawClient client(Port());
        client.Send(part);
        client.EndSending();
        EXPECT_EQ(client.ReadAnswer().Status, 400) << part;
    }
    EXPECT_EQ(AskOnce(Get("/still/there")).Body, "GET /still/there? ");
}

TEST_F(HttpServerTest, AnswersWhateverWayTheBytesCome) {
    Start();
    const std::string requests =
        "\r\n" + Get("/a?b=c") + Post("/p", "{\"x\":1}") +
        "POST /c HTTP/1.1\r\nhost: LOCALHOST:80\r\ncontent-type: Application/JSON; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3;ext=1\r\nefg\r\n0\r\nHost: evil\r\nIf-None-Match: "
        "late\r\n\r\n" +
        "GET http://127.0.0.1/abs?q HTTP/1.1\r\nHost: ignored.example\r\n\r\n" +
        "POST /none HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: "
        "chunked\r\n\r\n"
        "0\r\nX: y\r\n\r\n"
        "OPTIONS * HTTP/1.1\r\nHost: [::1]\r\n\r\n";
    const std::vector<std::string> bodies = {"GET /a?b=c ", "POST /p? {\"x\":1}", "POST /c? abcdefg",
                                             "GET /abs?q ", "POST /none? ",       "OPTIONS *? "};
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{37}, requests.size()}) {
        RawClient client(Port());
        for (std::size_t i = 0; i < requests.size(); i += piece) client.Send(requests.substr(i, piece));
        for (const std::string& body : bodies)
            EXPECT_EQ(client.ReadAnswer().Body, body) << "in pieces of " << piece;
        // The last request and the end of all may be heard of as one.
        client.Send(Get("/large") + Get("/last"));
        client.EndSending();
        EXPECT_EQ(client.ReadAnswer().Body.size(), EchoHandler::Large);
        EXPECT_EQ(client.ReadAnswer().Body, "GET /last? ");
        EXPECT_TRUE(client.Ends());
    }
}

// Whoever is refused in the middle of what it sends is listened to until it has read why.
TEST_F(HttpServerTest, TakesWhatIsSentBehindARefusal) {
    Start();
    RawClient client(Port());
    EXPECT_TRUE(client.Send(Post("/a", std::string(12u << 20, 'x'))));  // more than sockets hold
    EXPECT_EQ(client.ReadAnswer().Status, 413);
    EXPECT_TRUE(client.Ends());
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
    Testing::TemporaryFolder folder;
    Testing::WriteTLSIdentity(folder / "identity.pem");
    for (const bool tls : {false, true}) {
        if (tls) m_Options.TLSIdentity = folder / "identity.pem";
        Start();
        RawClient client(Port(), tls);
        std::string requests;
        for (int i = 0; i < 300; ++i) {
            requests +=
                Post("/" + std::to_string(i), std::to_string(i) + std::string(i % 100 == 0 ? 20000 : 1, 'x'));
        }
        std::thread sender([&] { client.Send(requests + Get("/large") + Get("/last")); });
        for (int i = 0; i < 300; ++i) {
            const std::string number = std::to_string(i);
            EXPECT_THAT(client.ReadAnswer().Body,
                        ::testing::StartsWith("POST /" + number + "? " + number + "x"));
        }
        EXPECT_EQ(client.ReadAnswer().Body.size(), EchoHandler::Large);
        EXPECT_EQ(client.ReadAnswer().Body, "GET /last? ");
        sender.join();
        EXPECT_EQ(m_Server->Counters().AnsweredByClass[2], 302u);
        m_Server->Stop(1000);
    }
}

TEST_F(HttpServerTest, KeepsTheFormThatClientsExpect) {
    const std::vector<std::string> inherited = Testing::Inherited("socket:");
    Start();
    RawClient client(Port());
    client.Send("HEAD /h HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const RawAnswer head = client.ReadAnswer(true);
    EXPECT_TRUE(head.Has("Content-Length: 9\r\n") && head.Has("Date: "));
    EXPECT_EQ(client.Ask(Get("/throw")).Status, 500);
    EXPECT_EQ(client.Ask(Get("/after")).Body, "GET /after? ");
    EXPECT_EQ(Testing::Inherited("socket:"), inherited);  // by programs that handlers start

    client.Send(
        "POST /e HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.ReadAnswer().Status, 100);
    EXPECT_EQ(client.Ask("{}").Body, "POST /e? {}");
    // What is refused anyway is refused before its body is sent.
    EXPECT_EQ(client
                  .Ask("POST /e HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: 2000000\r\nExpect: 100-continue\r\n\r\n")
                  .Status,
              413);

    RawClient closing(Port());
    EXPECT_TRUE(closing.Ask(Get("/c", "Connection: close\r\n")).Has("Connection: close\r\n"));
    EXPECT_TRUE(closing.Ends());
    RawClient old(Port());
    EXPECT_TRUE(old.Ask("GET /1 HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
                    .Has("Connection: keep-alive\r\n"));
    EXPECT_EQ(old.Ask("GET /2 HTTP/1.0\r\nHost: localhost\r\n\r\n").Body, "GET /2? ");
    EXPECT_TRUE(old.Ends());
}

TEST_F(HttpServerTest, ClosesConnectionsThatTakeTooLong) {
    m_Options.RequestTimeout_ms = m_Options.IdleTimeout_ms = 100;
    Start();
    RawClient idle(Port());
    EXPECT_EQ(idle.Ask(Get("/")).Status, 200);
    RawClient slow(Port());
    slow.Send("GET / HTTP/1.1\r\nHost: local");
    RawClient silent(Port());
    RawClient deaf(Port());  // asks, and never reads
    deaf.Send(Get("/large") + Get("/large"));
    EXPECT_EQ(slow.ReadAnswer().Status, 408);
    EXPECT_TRUE(slow.Ends() && idle.Ends() && silent.Ends());
    const auto refused = [this] { return m_Server->Counters().AnsweredByClass[4]; };
    const auto before = refused();
    RawClient dripping(Port());  // its time is not that of each byte
    dripping.Send("GET / HTTP/1.1\r\nX: ");
    EXPECT_TRUE(Eventually([&] { return dripping.Send("a") && refused() > before; }));
    EXPECT_TRUE(Eventually([this] { return m_Server->Counters().Connections == 0; }));
}

TEST_F(HttpServerTest, LetsInWhoMayAsk) {
    m_Options.AccessToken = "s3cret";
    m_Options.AllowedHosts = {"Events.Example"};
    Start();
    const std::string port = std::to_string(Port());
    const std::string token = "Authorization: Bearer s3cret\r\n";
    const std::string wrong = "Authorization: Bearer s3creT\r\n";
    const struct {
        std::string Path, Fields;
        int Status;
    } cases[] = {
        {"/", "", 400},
        {"/", "Host: localhost\r\nHost: localhost\r\n", 400},
        {"/", "Host: evil.example\r\n", 421},
        {"/", "Host: localhost.evil.example\r\n", 421},
        {"/", "Host: 127.0.0.1.evil.example\r\n", 421},
        {"/", "Host: 128.0.0.1\r\n", 421},
        {"/", "Host: localhost:http\r\n", 421},
        {"/", "Host: localhost@evil.example\r\n", 421},
        {"http://evil.example/", "Host: localhost\r\n", 421},
        {"/", "Host: LocalHost:" + port + "\r\n", 200},
        {"/", "Host: 127.8.9.1\r\n", 200},
        {"/", "Host: [::1]:" + port + "\r\n", 200},
        {"/", "Host: events.example\r\n", 200},
        {"/", "Host: localhost\r\nOrigin: null\r\n", 403},
        {"/", "Host: localhost\r\nOrigin: http://evil.example\r\n", 403},
        {"/", "Host: localhost\r\nOrigin: http://localhost.evil.example\r\n", 403},
        {"/api/v1/events", "Host: localhost\r\n", 401},
        {"/%61pi/v1/events", "Host: localhost\r\n", 401},
        {"//api/v1/events", "Host: localhost\r\n", 401},
        {"/./api/v1/events", "Host: localhost\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\n" + wrong, 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization: Basic s3cret\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization: Bearer s3cre\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization: Bearer s3cret1\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization: Bearer s3crets3cret\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization: Bearer \r\n", 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization: Bearer\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization:\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\nAuthorization: Velmora-Self 00\r\n", 401},
        {"/api/v1/events?access_token=s3cret", "Host: localhost\r\n", 401},
        {"/api/v1/events", "Host: localhost\r\n" + wrong + token, 401},
        {"/api/v1/events", "Host: localhost\r\n" + token + wrong, 401},
        {"/api/v1/events", "Host: localhost\r\n" + token, 200},
        {"/api/v1/events", "Host: localhost\r\nSec-WebSocket-Protocol: velmora.feed.v1, bearer.czNjcmV0\r\n",
         401},
    };
    for (const auto& one : cases) {
        const RawAnswer answer = AskOnce("GET " + one.Path + " HTTP/1.1\r\n" + one.Fields + "\r\n");
        EXPECT_EQ(answer.Status, one.Status) << one.Path << "\n" << one.Fields;
        EXPECT_EQ(answer.Has("WWW-Authenticate: Bearer"), one.Status == 401);
    }
    const std::string feed = std::string(ToFeed) + "Sec-WebSocket-Protocol: velmora.feed.v1, bearer.";
    EXPECT_EQ(AskOnce(Get("/api/v1/feed", ToFeed)).Status, 401);
    for (const char* other : {"czNjcmVU", "czNjcmU", "czNjcmV0MQ", "cw", "", "s3cret"})
        EXPECT_EQ(AskOnce(Get("/api/v1/feed", feed + other + "\r\n")).Status, 401) << other;
    EXPECT_EQ(AskOnce(Get("/api/v1/feed", feed + "czNjcmV0\r\nOrigin: http://evil.example\r\n")).Status, 403);
    const RawAnswer upgraded = AskOnce(Get("/api/v1/feed", feed + "czNjcmV0\r\n"));
    EXPECT_EQ(upgraded.Status, 101);
    EXPECT_TRUE(upgraded.Has("Sec-WebSocket-Protocol: velmora.feed.v1\r\n"));
}

// Scheme, host and port of a page are those that its requests go to, or it is another site's.
TEST_F(HttpServerTest, OnlyItsOwnPagesMayAsk) {
    m_Options.AllowedHosts = {"Events.Example"};
    Testing::TemporaryFolder folder;
    Testing::WriteTLSIdentity(folder / "identity.pem");
    const struct {
        std::string Host, Origin;
        int Plain, Tls;
    } cases[] = {
        {"localhost:8080", "http://localhost:8080", 200, 403},
        {"localhost:8080", "https://localhost:8080", 403, 200},
        {"localhost:8080", "http://LocalHost:08080", 200, 403},
        {"localhost:8080", "http://localhost", 403, 403},  // what listens at the usual ports
        {"localhost:8080", "https://localhost", 403, 403},
        {"localhost:8080", "http://localhost:80", 403, 403},
        {"localhost:8080", "http://localhost:8081", 403, 403},
        {"localhost:8080", "http://127.0.0.1:8080", 403, 403},
        {"localhost:8080", "http://localhost:8080.evil.example", 403, 403},
        {"localhost:8080", "http://localhost:8080@evil.example", 403, 403},
        {"localhost:8080", "ftp://localhost:8080", 403, 403},
        {"localhost:8080", "//localhost:8080", 403, 403},
        {"localhost:8080", "localhost:8080", 403, 403},
        {"localhost:8080", "", 403, 403},
        {"localhost:8080", "http://localhost:8080\r\nOrigin: http://localhost:8080", 403, 403},
        {"[::1]:8080", "http://[::1]:8080", 200, 403},
        {"localhost", "http://localhost:80", 200, 403},  // through a tunnel, or a forwarded port
        {"localhost:443", "https://localhost", 403, 200},
        {"events.example", "https://events.example", 200, 200},  // through a proxy
        {"events.example:443", "https://events.example", 200, 200},
        {"events.example", "http://events.example", 200, 403},
        {"events.example:8080", "https://events.example", 403, 403},
        {"events.example", "https://localhost", 403, 403},
    };
    for (const bool tls : {false, true}) {
        if (tls) m_Options.TLSIdentity = folder / "identity.pem";
        Start();
        for (const auto& one : cases) {
            const std::string fields = "Host: " + one.Host + "\r\nOrigin: " + one.Origin + "\r\n";
            for (const bool feed : {false, true}) {
                const std::string request =
                    feed ? "GET /api/v1/feed HTTP/1.1\r\n" + fields + ToFeed : "GET / HTTP/1.1\r\n" + fields;
                const int status = tls ? one.Tls : one.Plain;
                EXPECT_EQ(RawClient(Port(), tls).Ask(request + "\r\n").Status,
                          feed && status == 200 ? 101 : status)
                    << tls << request;
            }
        }
        m_Server->Stop(1000);
    }
}

// What no body could change is answered before the body is there, which is never kept.
TEST_F(HttpServerTest, RefusesAtTheHead) {
    m_Options.AccessToken = "s3cret";
    Start();
    const std::string token = "Authorization: Bearer s3cret\r\n";
    const struct {
        std::string Line, Fields;
        int Status;
    } cases[] = {
        {"POST /missing", token, 404},
        {"POST /api/v1/events", "", 401},
        {"POST /a", token + "Origin: http://evil.example\r\n", 403},
        {"GET /api/v1/feed", token + ToFeed, 400},
        {"GET /api/v1/feed", token, 426},
    };
    const std::string size = "Content-Length: 1048576\r\n", chunks = "Transfer-Encoding: chunked\r\n";
    for (const auto& one : cases) {
        for (const std::string& length : {size, chunks}) {
            RawClient client(Port());
            client.Send(one.Line + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                        one.Fields + length + "\r\n");
            const RawAnswer answer = client.ReadAnswer();
            EXPECT_EQ(answer.Status, one.Status) << one.Line << length;
            EXPECT_TRUE(answer.Has("Connection: close\r\n")) << one.Line;
            client.Send(std::string(1u << 20, 'x'));
            client.EndSending();
            EXPECT_TRUE(client.Ends()) << one.Line;
        }
    }
    EXPECT_EQ(m_Server->Counters().Requests, 2 * std::size(cases));
}

TEST_F(HttpServerTest, ADocumentMayBeLongerThanOtherBodies) {
    m_Options.BodyLimit = 2000;
    m_Options.DocumentLimit = 60000;
    Start();
    const auto ask = [&](const std::string& path, std::size_t size, bool in_chunks) {
        const std::string text(size, 'x');
        char length[16];
        std::snprintf(length, sizeof length, in_chunks ? "%zx" : "%zu", size);
        return AskOnce("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                       (in_chunks ? std::string("Transfer-Encoding: chunked\r\n\r\n") + length + "\r\n" +
                                        text + "\r\n0\r\n\r\n"
                                  : std::string("Content-Length: ") + length + "\r\n\r\n" + text))
            .Status;
    };
    for (const bool in_chunks : {false, true}) {
        EXPECT_EQ(ask("/a", 2000, in_chunks), 200);
        EXPECT_EQ(ask("/a", 2001, in_chunks), 413);
        EXPECT_EQ(ask("/document", 60000, in_chunks), 200);
        EXPECT_EQ(ask("/document", 60001, in_chunks), 413);
    }
}

TEST_F(HttpServerTest, HandsFeedClientsToTheQueue) {
    Testing::TemporaryFolder folder;
    Testing::WriteTLSIdentity(folder / "identity.pem");
    ASSERT_TRUE(EventManager::InitEventQueue({}).Success());
    EventManager::IEventQueue& queue = EventManager::GlobalEventQueue();
    queue.CreateEvent("door", nullptr);
    for (const bool tls : {false, true}) {
        if (tls) m_Options.TLSIdentity = folder / "identity.pem";
        Start();
        EXPECT_EQ(RawClient(Port(), tls).Ask(Get("/api/v1/feed")).Status, 426);
        std::string version_12 = ToFeed;
        version_12.replace(version_12.find("13"), 2, "12");
        EXPECT_EQ(RawClient(Port(), tls).Ask(Get("/api/v1/feed", version_12)).Status, 426);
        std::string short_key = ToFeed;
        short_key.replace(short_key.find("dGhl"), 4, "");
        EXPECT_EQ(RawClient(Port(), tls).Ask(Get("/api/v1/feed", short_key)).Status, 400);

        std::string lines = ToFeed;  // several of a field are one list
        lines.replace(lines.find("Connection: keep-alive, Upgrade"), 31,
                      "Connection: keep-alive\r\nConnection: Upgrade");
        lines += "Sec-WebSocket-Protocol: other\r\nSec-WebSocket-Protocol: velmora.feed.v1\r\n";
        const RawAnswer listed = RawClient(Port(), tls).Ask(Get("/api/v1/feed", lines));
        EXPECT_EQ(listed.Status, 101);
        EXPECT_TRUE(listed.Has("Sec-WebSocket-Protocol: velmora.feed.v1\r\n"));

        // A ping right behind the request belongs to the WebSocket.
        RawClient client(Port(), tls);
        client.Send(Get("/api/v1/feed", ToFeed) + std::string("\x89\x82\0\0\0\0hi", 8));
        const RawAnswer answer = client.ReadAnswer();
        EXPECT_EQ(answer.Status, 101);
        EXPECT_TRUE(answer.Has("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
        EXPECT_EQ(client.Read(4), "\x8a\x02hi");
        EXPECT_TRUE(queue.PostEvent("door", nullptr));
        const std::string frame = client.Read(2);
        ASSERT_EQ(frame[0], '\x81');
        EXPECT_THAT(client.Read(static_cast<unsigned char>(frame[1])), HasSubstr("\"event_name\":\"door\""));
        // The server's end leaves it with the queue.
        EXPECT_EQ(m_Server->Counters().Connections, 0u);
        m_Server->Stop(1000);
        EXPECT_TRUE(queue.PostEvent("door", nullptr));
        EXPECT_EQ(client.Read(1), "\x81");
    }
}

TEST_F(HttpServerTest, RefusesFeedClientsBeyondTheCap) {
    ASSERT_TRUE(EventManager::InitEventQueue({}).Success());
    EXPECT_TRUE(Eventually([] { return Velmora::GetBroadcastCounters().Clients == 0; }));
    m_Options.MaxFeedClients = 2;
    Start();
    std::optional<RawClient> first(std::in_place, Port());
    RawClient second(Port()), third(Port());
    EXPECT_EQ(first->Ask(Get("/api/v1/feed", ToFeed)).Status, 101);
    EXPECT_EQ(second.Ask(Get("/api/v1/feed", ToFeed)).Status, 101);
    const RawAnswer beyond = third.Ask(Get("/api/v1/feed", ToFeed));
    EXPECT_EQ(beyond.Status, 503);
    EXPECT_TRUE(beyond.Has("Retry-After: "));
    EXPECT_THAT(beyond.Body, HasSubstr("MaxFeedClients"));
    EXPECT_EQ(m_Server->Counters().RefusedFeedClients, 1u);
    EXPECT_EQ(third.Ask(Get("/")).Status, 200);  // the connection goes on
    first.reset();
    EXPECT_TRUE(Eventually([] { return Velmora::GetBroadcastCounters().Clients == 1; }));
    EXPECT_EQ(third.Ask(Get("/api/v1/feed", ToFeed)).Status, 101);
}

TEST_F(HttpServerTest, BlockedRequestsLeaveTheOthersAlone) {
    m_Options.IOThreads = 4;
    Start();
    RawClient blocked[3] = {RawClient(Port()), RawClient(Port()), RawClient(Port())};
    for (int i = 0; i < 3; ++i) {
        blocked[i].Send(Get("/block/" + std::to_string(i)) + Get("/behind"));
        m_Handler.WaitUntilBlocked(i + 1);
        for (int k = 0; k < 20; ++k) EXPECT_EQ(AskOnce(Get("/healthz")).Status, 200);
    }
    const RawAnswer beyond = AskOnce(Get("/block/3"));
    EXPECT_EQ(beyond.Status, 503);
    EXPECT_TRUE(beyond.Has("Retry-After: "));
    EXPECT_EQ(m_Server->Counters().RefusedBusy, 1u);
    m_Handler.LetGoOn();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(blocked[i].ReadAnswer().Body, "GET /block/" + std::to_string(i) + "? ");
        EXPECT_EQ(blocked[i].ReadAnswer().Body, "GET /behind? ");
    }
    EXPECT_EQ(AskOnce(Get("/block/4")).Status, 200);
}

TEST_F(HttpServerTest, ContentionAloneRefusesNobody) {
    m_Options.IOThreads = 2;  // one of them for requests that wait
    Start();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([this] {
            RawClient client(Port());
            for (int k = 0; k < 30; ++k) EXPECT_EQ(client.Ask(Post("/lock", "{}")).Status, 200);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(m_Handler.Locked(), 90);
    EXPECT_EQ(m_Server->Counters().RefusedBusy, 0u);
}

TEST_F(HttpServerTest, RefusesConnectionsBeyondTheCap) {
    m_Options.MaxConnections = 2;
    Start();
    std::optional<RawClient> first(std::in_place, Port());
    RawClient second(Port());
    EXPECT_EQ(first->Ask(Get("/")).Status + second.Ask(Get("/")).Status, 400);
    RawClient third(Port());
    EXPECT_EQ(third.ReadAnswer().Status, 503);
    EXPECT_TRUE(third.Ends());
    EXPECT_EQ(m_Server->Counters().RefusedConnections, 1u);
    const auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto open = descriptors();
    std::vector<std::unique_ptr<RawClient>> more;  // the server keeps nothing of those that it refuses
    for (int i = 0; i < 20; ++i) {
        more.push_back(std::make_unique<RawClient>(Port()));
        EXPECT_EQ(more.back()->ReadAnswer().Status, 503);
    }
    EXPECT_TRUE(Eventually([&] { return descriptors() <= open + 20; }));
    first.reset();
    EXPECT_TRUE(Eventually([this] { return m_Server->Counters().Connections == 1; }));
    EXPECT_EQ(AskOnce(Get("/")).Status, 200);
}

TEST_F(HttpServerTest, WaitsForDescriptorsWhenThereAreNone) {
    Testing::CapturedLog log;
    Start();
    RawClient clients[2];  // have their descriptors already
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const int next_free = dup(0);
    close(next_free);
    const rlimit none{static_cast<rlim_t>(next_free), before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    for (RawClient& client : clients) {
        EXPECT_TRUE(client.Connect(Port()) && client.Send(Get("/patient")));
    }
    EXPECT_TRUE(Eventually([&] { return log.Has("Cannot accept connections at the moment: "); }));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    for (RawClient& client : clients) EXPECT_EQ(client.ReadAnswer().Status, 200);
    EXPECT_EQ(log.Errors().size(), 1u);
}

TEST_F(HttpServerTest, StopLetsRequestsFinish) {
    Start();
    RawClient idle(Port());
    EXPECT_EQ(idle.Ask(Get("/")).Status, 200);
    RawClient busy(Port());
    busy.Send(Get("/block"));
    m_Handler.WaitUntilBlocked(1);
    std::thread stopping([this] { m_Server->Stop(20000); });
    EXPECT_TRUE(idle.Ends());
    EXPECT_TRUE(Eventually([this] { return !RawClient().Connect(Port()); }));
    m_Handler.LetGoOn();
    const RawAnswer answer = busy.ReadAnswer();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_TRUE(answer.Has("Connection: close"));
    EXPECT_TRUE(busy.Ends());
    stopping.join();
    EXPECT_EQ(m_Server->Counters().Connections, 0u);
    // Whoever takes the port now is not told the credential.
    Velmora::BasicRestEntryCall call;
    EXPECT_EQ(LocalAccessManager::SelfAuthRestCallback().Call(call), Mirel::RESULT_STATE);
}

TEST(RequestParserTest, TakesEveryByteOnItsOwnAndLeavesNothingBehindWhereTheBufferMoves) {
    const std::string fields =
        "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: a\r\nOrigin: b\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string request = fields + "3\r\nabc\r\n0\r\n\r\n", empty = fields + "0\r\n\r\n";
    const auto feed = [](RequestParser& parser, std::string_view bytes) {
        std::size_t done = 0;
        for (std::size_t size = 1; size <= bytes.size(); ++size) {
            std::size_t consumed = 0;
            const auto progress = parser.Parse(bytes.substr(done, size - done), consumed);
            ASSERT_NE(progress, RequestParser::Progress::Failed) << size;
            EXPECT_EQ(progress == RequestParser::Progress::Complete, size == bytes.size()) << size;
            done += consumed;
        }
    };
    RequestParser nothing(1000, 1000), parser(1000, 1000);
    feed(nothing, empty);
    EXPECT_EQ(nothing.Body(), "");
    feed(parser, request);
    EXPECT_EQ(parser.Body(), "abc");

    const std::string moved = request;
    parser.Head().Rebase(request.data(), moved.data());
    const RequestHead& head = parser.Head();
    ASSERT_EQ(head.More.size(), 1u);
    for (const std::string_view view :
         {head.Target, head.Parts->Path, head[Field::Host], head[Field::Origin], head.More[0].second}) {
        EXPECT_TRUE(view.data() >= moved.data() && view.data() < moved.data() + moved.size()) << view;
    }
}

// Waits for nothing, for there is no memory to.
struct FailingWait {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const { throw std::bad_alloc(); }
    void await_resume() const noexcept {}
};

Coroutine Fail(std::shared_ptr<int> caught, bool again) {
    try {
        co_await FailingWait();
    } catch (const std::bad_alloc&) {
        ++*caught;
    }
    if (again) co_await FailingWait();
}

TEST(CoroutineTest, AWaitThatCannotBeginFailsInsideAndAnEndFreesAll) {
    Testing::CapturedLog log;
    const auto caught = std::make_shared<int>(0);
    Fail(caught, false);  // never started
    EXPECT_EQ(*caught, 0);
    for (const bool again : {false, true}) {
        Fail(caught, again).Release().resume();
        EXPECT_EQ(caught.use_count(), 1);
        EXPECT_EQ(log.At(Mirel::LOG_ERROR).size(), again ? 1u : 0u);
    }
    EXPECT_EQ(*caught, 2);
}

TEST_F(HttpServerTest, SaysWhyItCannotBind) {
    Start();
    HttpServerOptions taken;
    taken.Port = Port();
    EXPECT_THAT(BindFailure(taken),
                HasSubstr("127.0.0.1:" + std::to_string(Port()) + ": Address already in use"));
    HttpServerOptions open;
    open.Host = "0.0.0.0";
    EXPECT_THAT(BindFailure(open), HasSubstr("0.0.0.0:0: without an access token"));
    open.AccessToken = "token";
    EXPECT_EQ(BindFailure(open), std::string(Mirel::RESULT_OK.Message()));
    Testing::TemporaryFolder folder;
    Testing::WriteFile(folder / "no.pem", "-----BEGIN NOTHING-----");
    for (const char* name : {"no.pem", "missing.pem"}) {
        HttpServerOptions tls;
        tls.TLSIdentity = folder / name;
        EXPECT_THAT(BindFailure(tls), HasSubstr(tls.TLSIdentity));
    }
}

}  // namespace Server
