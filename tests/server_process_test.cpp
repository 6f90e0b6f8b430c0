// The whole server as a process: started, asked, killed, restarted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "HttpClient.h"
#include "HttpTestServer.h"
#include "Testing.h"

namespace Server {

using Testing::Eventually;
using Testing::FeedClient;
using Testing::HttpClient;
using Testing::ReadFile;

// One run of velmora-server; killed with the object where it still runs.
class Process {
  public:
    // `descriptors`: how many it may have, if it asks for them; 0 for as many as this process. It inherits
    // that every signal is blocked.
    Process(const std::string& errors, const std::vector<std::string>& arguments, rlim_t descriptors = 0) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
        std::vector<char*> argv{const_cast<char*>(VELMORA_SERVER)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);
            const rlimit limit{descriptors / 4, descriptors};
            if (descriptors > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            dup2(out[1], STDOUT_FILENO);
            dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_Output = fdopen(out[0], "r");
    }
    ~Process() {
        if (m_Pid > 0) End(SIGKILL);
        fclose(m_Output);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits for the line that says where the server listens; 0 where it ends without one.
    unsigned short Port() {
        char line[256];
        while (m_Port == 0 && fgets(line, sizeof line, m_Output) != nullptr) {
            const std::string text = line;
            if (text.rfind("Listening on http", 0) == 0) {
                m_Port = static_cast<unsigned short>(std::stoi(text.substr(text.rfind(':') + 1)));
            }
        }
        return m_Port;
    }
    pid_t Id() const { return m_Pid; }
    // Bytes of address space that it has now.
    rlim_t Memory() const {
        rlim_t pages = 0;
        std::ifstream("/proc/" + std::to_string(m_Pid) + "/statm") >> pages;
        return pages * static_cast<rlim_t>(getpagesize());
    }
    void Limit(__rlimit_resource what, rlim_t most) const {
        const rlimit limit{most, RLIM_INFINITY};
        EXPECT_EQ(prlimit(m_Pid, what, &limit, nullptr), 0) << strerror(errno);
    }
    // Signals the process (0: not at all) and waits for its end; its exit status, or minus the signal that
    // ended it.
    int End(int signal) {
        if (signal != 0) kill(m_Pid, signal);
        int status = 0;
        waitpid(m_Pid, &status, 0);
        m_Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

  private:
    pid_t m_Pid = -1;
    FILE* m_Output = nullptr;
    unsigned short m_Port = 0;
};

class ServerProcessTest : public ::testing::Test {
  protected:
    std::unique_ptr<Process> Start(const std::string& json, std::vector<std::string> more = {}) {
        Testing::WriteFile(folder / "config.json", json);
        more.insert(more.begin(), {"--config", folder / "config.json"});
        return std::make_unique<Process>(folder / "errors", more);
    }
    // One that is expected to serve.
    std::unique_ptr<Process> Serve(const std::string& json) {
        auto server = Start(json);
        EXPECT_NE(server->Port(), 0) << ReadFile(folder / "errors");
        return server;
    }
    static unsigned Status(HttpClient& client, const std::string& method, const std::string& target,
                           const std::string& body = "") {
        return client.Call(method, target, body).result_int();
    }

    Testing::TemporaryFolder folder;
};

// An event's listener is a path on the server: the call goes out and comes in again with the process's own
// credential.
TEST_F(ServerProcessTest, OneEventChainsToAnother) {
    Testing::WriteTLSIdentity(folder / "identity.pem");
    int round = 0;
    for (const bool tls : {false, true}) {
        for (const std::string token : {"", "t0ken"}) {
            const std::string journal = folder / ("journal" + std::to_string(round++));
            const std::string config = R"({"Timeout_ms": 20000, "PythonPath": [")" EXAMPLES_DIR
                                       R"(/handlers"], "BindAddress": {"ListenPort": 0)" +
                                       std::string(tls ? R"(, "TLSIdentity": "identity.pem")" : "") + "}," +
                                       (token.empty() ? "" : R"("AccessToken": ")" + token + "\",") +
                                       R"("EventManager": {"event_list": [
                    {"event_name": "A", "listener_list": [{"callback": "/api/v1/events/B", "listener_data": {"by": "A"}}]},
                    {"event_name": "B", "listener_list": [{"callback": "python://write_journal",
                                                           "listener_data": {"file": ")" +
                                       journal + R"("}}]}]}})";
            const auto server = Serve(config);
            HttpClient client(server->Port(), tls, token);
            EXPECT_EQ(Status(client, "POST", "/api/v1/events/A", R"({"n": 5})"), 202u);
            EXPECT_TRUE(Eventually([&] { return ReadFile(journal).find("\"n\": 5") != std::string::npos; }))
                << tls << token << ReadFile(folder / "errors");
            HttpClient stranger(server->Port(), tls);
            EXPECT_EQ(Status(stranger, "GET", "/api/v1/events"), token.empty() ? 200u : 401u);
            EXPECT_EQ(Status(stranger, "GET", "/readyz"), 200u);
        }
    }
}

// Whatever was answered with 201 is there after the process was killed in the middle of more.
TEST_F(ServerProcessTest, AKillLosesNothingThatWasAnswered) {
    std::set<std::string> answered;
    for (int round = 0; round < 3; ++round) {
        const auto server = Serve(R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json"})");
        HttpClient client(server->Port(), false);
        const std::string events = client.Call("GET", "/api/v1/events").body();
        for (const std::string& name : answered) {
            EXPECT_NE(events.find("\"" + name + "\""), std::string::npos) << name;
        }
        std::atomic<int> count{0};
        std::jthread killing([&] {
            EXPECT_TRUE(Eventually([&] { return count >= 100; }));
            EXPECT_EQ(server->End(SIGKILL), -SIGKILL);
        });
        try {
            for (;; ++count) {
                const std::string name = "e" + std::to_string(round) + "-" + std::to_string(count);
                const std::string body = R"({"event_name": ")" + name + "\"}";
                if (Status(client, "POST", "/api/v1/events", body) == 201) answered.insert(name);
            }
        } catch (const boost::system::system_error&) {  // the server was killed
        }
    }
}

TEST_F(ServerProcessTest, EveryClientOfTheFeedSeesEveryPostingInOrder) {
    constexpr int Clients = 200, Postings = 500;
    const auto server = Serve(R"({"Timeout_ms": 20000, "BindAddress": {"ListenPort": 0},
                                  "EventManager": {"event_list": [{"event_name": "e"}]}})");
    std::vector<std::unique_ptr<FeedClient>> feeds;
    for (int i = 0; i < Clients; ++i) feeds.push_back(std::make_unique<FeedClient>(server->Port()));
    HttpClient poster(server->Port(), false);
    ASSERT_TRUE(Eventually([&] {
        return poster.Call("GET", "/metrics").body().find("\nvelmora_feed_clients 200\n") !=
               std::string::npos;
    }));
    for (int i = 0; i < Postings; ++i) {
        ASSERT_EQ(Status(poster, "POST", "/api/v1/events/e", R"({"n":)" + std::to_string(i) + "}"), 202u);
    }
    std::jthread ending([&] { EXPECT_EQ(server->End(SIGTERM), 0); });
    for (const auto& feed : feeds) {
        for (int next = 0; next < Postings; ++next) {
            EXPECT_NE(feed->Read().find("{\"n\":" + std::to_string(next) + "}"), std::string::npos);
        }
        EXPECT_EQ(feed->CloseCode(), 1001);
    }
}

TEST_F(ServerProcessTest, ACleanEndSavesWhatIsLeftAndTheStateFileWins) {
    const std::string config = R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json",
                                   "EventManager": {"event_list": [{"event_name": "seed"}]}})";
    {
        const auto server = Serve(config);
        HttpClient client(server->Port(), false);
        EXPECT_EQ(Status(client, "POST", "/api/v1/timers", R"({"event_name": "seed", "interval_sec": -1})"),
                  201u);
        EXPECT_EQ(Status(client, "POST", "/api/v1/events", R"({"event_name": "mine"})"), 201u);
        EXPECT_EQ(Status(client, "DELETE", "/api/v1/events/seed"), 204u);
        EXPECT_TRUE(Eventually([&] {
            return client.Call("GET", "/api/v1/timers").body() == R"({"timer_list":[]})";  // it has fired
        }));
        EXPECT_EQ(server->End(SIGTERM), 0);
    }
    const std::string saved = ReadFile(folder / "state.json");
    EXPECT_NE(saved.find("\"timer_list\":[]"), std::string::npos) << saved;
    {
        const auto server = Serve(config);
        HttpClient client(server->Port(), false);
        EXPECT_EQ(Status(client, "GET", "/api/v1/events/mine"), 200u);
        EXPECT_EQ(Status(client, "GET", "/api/v1/events/seed"), 404u);
    }
    const std::string broken = saved.substr(0, saved.size() / 2);
    Testing::WriteFile(folder / "state.json", broken);
    EXPECT_EQ(Start(config)->End(0), 1);
    EXPECT_EQ(ReadFile(folder / "state.json"), broken);
}

// More than the limits let in, by a configuration and by a client that had set them higher for a while.
TEST_F(ServerProcessTest, NoLimitCutsWhatIsRestored) {
    std::string listeners, watches;
    for (int i = 0; i < 1100; ++i) {
        const std::string number = std::to_string(i);
        listeners += (i ? "," : "") + std::string(R"({"callback": "/)") + number + "\"}";
        watches +=
            (i ? "," : "") + std::string(R"({"event_name": "a", "path": ")") + (folder / number) + "\"}";
    }
    const std::string limits = R"("BindAddress": {"ListenPort": 0}, "StateFile": "state.json",
                                  "Limits": {"MaxListeners": 7, "MaxWatches": 9})";
    const std::string document = R"("event_list": [{"event_name": "a", "listener_list": [)" + listeners +
                                 R"(]}, {"event_name": "z"}], "timer_list": [])";
    const auto whole = [&](const std::string& config, const std::string& in_force) {
        const auto server = Serve(config);
        HttpClient client(server->Port(), false);
        EXPECT_EQ(client.Call("GET", "/api/v1/config").body(), in_force);
        const std::string events = client.Call("GET", "/api/v1/events").body();
        EXPECT_NE(events.find("\"/1099\""), std::string::npos);
        EXPECT_NE(events.find("\"z\""), std::string::npos);
        EXPECT_EQ(Status(client, "POST", "/api/v1/events", R"({"event_name": "more"})"), 409u);
        EXPECT_EQ(Status(client, "PATCH", "/api/v1/config", R"({"max_listeners": 10})"), 200u);
        EXPECT_EQ(Status(client, "POST", "/api/v1/timers", R"({"event_name": "a", "interval_sec": 60})"),
                  201u);
        server->End(SIGKILL);  // all of it was saved with the timer
    };
    whole("{" + limits + R"(, "EventManager": {)" + document + "}}",
          R"({"max_listeners":7,"max_watches":9})");
    whole("{" + limits + "}", R"({"max_listeners":7,"max_watches":9})");
    whole(R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json"})",
          R"({"max_listeners":1024,"max_watches":1024})");
    Testing::WriteFile(folder / "state.json", R"({"watch_list": [)" + watches + "]}");
    const auto server = Serve("{" + limits + "}");
    EXPECT_NE(ReadFile(folder / "state.json").find(folder / "1099"), std::string::npos);
    EXPECT_EQ(ReadFile(folder / "errors").find("not restored"), std::string::npos);
}

TEST_F(ServerProcessTest, WhatIsNotRestoredIsKeptAndNamed) {
    const std::string config = R"({"BindAddress": {"ListenPort": 0}, "StateFile": "link"})";
    const std::string odd =
        R"({"event_list": [{"event_name": "a\nb", "listener_list": [{"callback": "none"}]}, 5],
                                "timer_list": [{"event_name": "a", "start_time": "soon"}]})";
    std::filesystem::create_symlink("state.json", folder / "link");
    Testing::WriteFile(folder / "state.json", odd);
    const auto kept = [&] {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            if (entry.path().filename().string().rfind("state.json.before-", 0) == 0) {
                paths.push_back(entry.path());
            }
        }
        return paths;
    };
    for (int start = 0; start < 2; ++start) {
        Serve(config)->End(SIGKILL);
        ASSERT_EQ(kept().size(), 1u);
        EXPECT_EQ(ReadFile(kept()[0]), odd);
    }
    const std::string errors = ReadFile(folder / "errors");
    const std::string line = "3 entries of \"" + folder / "link" +
                             "\" are not restored: listener of event \"a\\nb\" \"none\", /event_list/1, "
                             "timer of event \"a\". The file from before is kept as \"" +
                             kept()[0] + "\"\n";
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(errors.find("not restored"), errors.rfind("not restored"));
}

// By whatever path it comes to the file, and until the first one's process is gone, but not what it started.
TEST_F(ServerProcessTest, OneStateFileHasOneServer) {
    Testing::WriteFile(folder / "starts_programs.py",
                       "import os\ndef event_handler(payload):\n"
                       "    os.system('cat fifo >/dev/null 2>&1 &')\n");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "other");
    std::filesystem::create_symlink("../state.json", folder / "other/link");
    std::filesystem::create_directory_symlink("other", folder / "alias");
    const std::string start =
        R"({"BindAddress": {"ListenPort": 0}, "PythonPath": ["."], "EventManager": {"event_list": [
        {"event_name": "e", "listener_list": [{"callback": "python://starts_programs"}]}]}, "StateFile": ")";
    auto first = Serve(start + "state.json\"}");
    HttpClient client(first->Port(), false);
    EXPECT_EQ(Status(client, "POST", "/api/v1/events/e"), 202u);
    const std::string saved = ReadFile(folder / "state.json");
    for (const char* path : {"state.json", "other/link", "alias/link", "alias/../state.json"}) {
        Testing::WriteFile(folder / "errors", "");
        EXPECT_EQ(Start(start + path + "\"}")->End(0), 1) << path;
        const std::string errors = ReadFile(folder / "errors");
        EXPECT_NE(errors.find("process " + std::to_string(first->Id()) + " "), std::string::npos) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
    EXPECT_EQ(ReadFile(folder / "state.json"), saved);
    EXPECT_EQ(Status(client, "POST", "/api/v1/events", R"({"event_name": "f"})"), 201u);
    EXPECT_EQ(first->End(SIGKILL), -SIGKILL);
    const auto second = Serve(start + "other/link\"}");
    HttpClient next(second->Port(), false);
    EXPECT_EQ(Status(next, "GET", "/api/v1/events/f"), 200u);
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "other/link"));
    const int fifo = open((folder / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // for cat to end
    close(fifo);
}

TEST_F(ServerProcessTest, AFileThatMayNotGrowIsAFailedSaveThatIsMadeUpFor) {
    const auto server = Serve(R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json"})");
    HttpClient client(server->Port(), false);
    const std::string large =
        R"({"event_name": "large", "event_data": {"x": ")" + std::string(9999, 'x') + "\"}}";
    EXPECT_EQ(Status(client, "POST", "/api/v1/events", R"({"event_name": "small"})"), 201u);
    const std::string saved = ReadFile(folder / "state.json");
    server->Limit(RLIMIT_FSIZE, 8192);
    EXPECT_EQ(Status(client, "POST", "/api/v1/events", large), 201u);
    EXPECT_EQ(Status(client, "GET", "/readyz"), 503u);
    EXPECT_EQ(ReadFile(folder / "state.json"), saved);
    EXPECT_NE(ReadFile(folder / "errors").find(strerror(EFBIG)), std::string::npos);
    server->Limit(RLIMIT_FSIZE, RLIM_INFINITY);  // and nothing changes any more
    EXPECT_TRUE(
        Eventually([&] { return ReadFile(folder / "state.json").find("xxx") != std::string::npos; }, 8000));
    EXPECT_TRUE(Eventually([&] { return Status(client, "GET", "/readyz") == 200; }));
}

// With few descriptors and a listener that never answers, callers leave enough for everything else.
TEST_F(ServerProcessTest, AListenerThatHangsStopsNothingElse) {
    auto hanging = std::make_unique<Testing::HttpTestServer>(
        [](Testing::TestConnection& connection) { connection.WaitForClose(); });
    Testing::WriteFile(folder / "config.json",
                       R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json", "Timeout_ms": 20000,
                           "EventManager": {"event_list": [{"event_name": "e", "listener_list":
                           [{"callback": ")" +
                           hanging->Url() + R"("}]}]}})");
    Process server(folder / "errors", {"--config", folder / "config.json"}, 256);
    ASSERT_NE(server.Port(), 0);
    HttpClient poster(server.Port(), false);
    {
        FeedClient feed(server.Port());
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(Status(poster, "POST", "/api/v1/events/e"), 202u);
            feed.Read();
        }
    }
    for (int i = 0; i < 20; ++i) {
        HttpClient client(server.Port(), false);
        EXPECT_EQ(Status(client, "GET", "/healthz"), 200u);
        const std::string event = R"({"event_name": "n)" + std::to_string(i) + R"("})";
        EXPECT_EQ(Status(client, "POST", "/api/v1/events", event), 201u);
        EXPECT_EQ(Status(client, "GET", "/readyz"), 200u);
    }
    const std::string metrics = poster.Call("GET", "/metrics").body();
    EXPECT_NE(metrics.find("velmora_callers_running 32\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("velmora_deliveries_total{outcome=\"resources\"} 268\n"), std::string::npos);
    hanging.reset();
    EXPECT_EQ(server.End(SIGTERM), 0);
}

// What a handler starts must not inherit how the server itself takes signals.
TEST_F(ServerProcessTest, ProgramsOfHandlersCanBeEnded) {
    Testing::WriteFile(folder / "starts_programs.py",
                       "import os\ndef event_handler(payload):\n"
                       "    ends = [os.system('kill -%d $$' % n) & 127 for n in (1, 2, 13, 15, 25)]\n"
                       "    with open(payload['listener_data']['file'], 'w') as f: f.write(str(ends))\n");
    const auto server = Serve(R"({"BindAddress": {"ListenPort": 0}, "PythonPath": ["."], "EventManager": {
        "event_list": [{"event_name": "e", "listener_list": [{"callback": "python://starts_programs",
                        "listener_data": {"file": ")" +
                              folder / "ends" + R"("}}]}]}})");
    HttpClient client(server->Port(), false);
    EXPECT_EQ(Status(client, "POST", "/api/v1/events/e"), 202u);
    EXPECT_EQ(ReadFile(folder / "ends"), "[1, 2, 13, 15, 25]") << ReadFile(folder / "errors");
    for (const int number : {SIGHUP, SIGPIPE, SIGXFSZ}) EXPECT_EQ(kill(server->Id(), number), 0);
    EXPECT_EQ(Status(client, "GET", "/readyz"), 200u);
    EXPECT_EQ(server->End(SIGINT), 0);
}

TEST_F(ServerProcessTest, AHandlerThatNeverReturnsDoesNotKeepItFromEnding) {
    Testing::WriteFile(
        folder / "hangs.py",
        "import threading\ndef event_handler(payload):\n"
        "    open(payload['listener_data']['file'], 'w').close()\n    threading.Event().wait()\n");
    const auto hanging = [&](int limit_ms) {
        std::filesystem::remove(folder / "hanging");
        Testing::WriteFile(folder / "errors", "");
        auto server =
            Serve(R"({"BindAddress": {"ListenPort": 0}, "PythonPath": ["."], "Limits": {"EndTimeout_ms": )" +
                  std::to_string(limit_ms) + R"(}, "EventManager": {"event_list": [
            {"event_name": "e", "listener_list": [{"callback": "python://hangs", "listener_data": {"file": ")" +
                  folder / "hanging" + R"("}}]}]}})");
        return server;
    };
    const auto post = [](unsigned short port) {
        return std::jthread([port] {
            HttpClient client(port, false);
            EXPECT_ANY_THROW(Status(client, "POST", "/api/v1/events/e"));
        });
    };
    const auto is_hanging = [&] { return std::filesystem::exists(folder / "hanging"); };
    {
        const auto server = hanging(300);
        const std::jthread posting = post(server->Port());
        EXPECT_TRUE(Eventually(is_hanging));
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(server->End(SIGTERM), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
        EXPECT_NE(ReadFile(folder / "errors").find("the orderly end took too long"), std::string::npos);
    }
    const auto server = hanging(60000);  // a second signal ends it at once
    const std::jthread posting = post(server->Port());
    EXPECT_TRUE(Eventually(is_hanging));
    kill(server->Id(), SIGINT);
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(folder / "errors").find("Ending on signal 2") != std::string::npos; }));
    EXPECT_EQ(server->End(SIGTERM), -SIGTERM);
}

TEST_F(ServerProcessTest, TheLogIsAsTheConfigurationSays) {
    const auto log = [&](const std::string& config) {
        Testing::WriteFile(folder / "errors", "");
        EXPECT_EQ(Serve(R"({"BindAddress": {"ListenPort": 0}, "Log": )" + config + "}")->End(SIGTERM), 0);
        return ReadFile(folder / "errors");
    };
    EXPECT_EQ(log(R"({"Format": "json"})")[0], '{');
    EXPECT_EQ(log(R"({"Level": "crit"})"), "");
}

// Datagrams that a process tells its service manager.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
        setenv("WATCHDOG_USEC", "400000", 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        close(m_Socket);
    }
    // The next one; empty where there is none now.
    std::string Next() {
        char text[1024];
        const ssize_t size = recv(m_Socket, text, sizeof text, MSG_DONTWAIT);
        return std::string(text, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    }
    bool Gets(const std::string& wanted) {
        return Eventually([&] { return Next() == wanted; }, 2000);
    }

  private:
    const int m_Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
};

TEST_F(ServerProcessTest, TheServiceManagerIsToldAndFedByTheWorkersPasses) {
    NotifySocket manager(folder / "notify");
    Testing::WriteFile(folder / "hang.py",
                       "import os, time\n"
                       "def event_handler(event):\n"
                       "    open('" +
                           (folder / "environment") +
                           "', 'w').write(str('NOTIFY_SOCKET' in os.environ))\n"
                           "    while os.path.exists('" +
                           (folder / "hang.py") + "'): time.sleep(0.01)\n");
    const auto server = Serve(R"({"BindAddress": {"ListenPort": 0}, "PythonPath": ["."], "EventManager": {
        "event_list": [{"event_name": "e", "listener_list": [{"callback": "python://hang"}]}]}})");
    const std::string url = "http://127.0.0.1:" + std::to_string(server->Port());
    EXPECT_TRUE(manager.Gets("READY=1\nSTATUS=Listening on " + url));
    EXPECT_TRUE(manager.Gets("WATCHDOG=1"));
    EXPECT_TRUE(manager.Gets("WATCHDOG=1"));
    {
        HttpClient asking(server->Port(), false);
        const auto stands_still = [&](const char* seconds) {
            const std::string metrics = asking.Call("GET", "/metrics").body();
            const std::string name = "\nvelmora_worker_since_last_pass_seconds ";
            return std::stod(metrics.substr(metrics.find(name) + name.size())) > std::stod(seconds);
        };
        const std::jthread posting([&] {
            HttpClient poster(server->Port(), false);
            EXPECT_EQ(Status(poster, "POST", "/api/v1/events/e"), 202u);
        });
        EXPECT_TRUE(Eventually([&] { return stands_still("0.7"); }, 2000));
        while (!manager.Next().empty()) {
        }
        EXPECT_TRUE(Eventually([&] { return stands_still("1.2"); }, 2000));
        EXPECT_EQ(manager.Next(), "");
        std::filesystem::remove(folder / "hang.py");
    }
    EXPECT_TRUE(manager.Gets("WATCHDOG=1"));
    EXPECT_EQ(ReadFile(folder / "environment"), "False");
    EXPECT_EQ(server->End(SIGTERM), 0);
    EXPECT_TRUE(manager.Gets("STOPPING=1"));
}

TEST_F(ServerProcessTest, TheLogSaysWhatWasLoadedAndWhoAskedForWhat) {
    const std::string config =
        R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json", "AccessToken": "s3cret",
        "Log": {"Access": true}, "EventManager": {"timer_list": [{"event_name": "e", "interval_sec": 600}],
        "event_list": [{"event_name": "e"}, {"event_name": "f", "listener_list": [{"callback": "http://127.0.0.1:9/"}]}]}})";
    const std::string content = ": 2 events, 1 listener, 1 timer, 0 watches";
    {
        const auto server = Serve(config);
        HttpClient client(server->Port(), false, "s3cret");
        EXPECT_EQ(Status(client, "GET", "/api/v1/events?x=%0A"), 400u);
        EXPECT_EQ(Status(client, "POST", "/api/v1/events/e"), 202u);
        EXPECT_EQ(server->End(SIGTERM), 0);
    }
    const std::string first = ReadFile(folder / "errors");
    EXPECT_NE(first.find(", configuration \"" + (folder / "config.json") + "\"\n"), std::string::npos)
        << first;
    EXPECT_NE(first.find("Queue of the configuration" + content + "; saved to \"" + (folder / "state.json")),
              std::string::npos);
    EXPECT_NE(first.find(": without TLS, access token of the configuration\n"), std::string::npos);
    EXPECT_NE(first.find(" \"GET /api/v1/events?x=%0A\" 400, "), std::string::npos);
    EXPECT_NE(first.find(" \"POST /api/v1/events/e\" 202, "), std::string::npos);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    Serve(config)->End(SIGTERM);
    EXPECT_NE(
        ReadFile(folder / "errors").find("State file \"" + (folder / "state.json") + "\"" + content + "\n"),
        std::string::npos);
}

// The peer sees how long the process waits: as long as the call may take.
TEST_F(ServerProcessTest, AnEndWaitsForTheCallsUnderWay) {
    std::promise<std::chrono::steady_clock::time_point> called, gone;
    Testing::HttpTestServer listener([&](Testing::TestConnection& connection) {
        connection.ReadRequest();
        called.set_value(std::chrono::steady_clock::now());
        connection.WaitForClose();
        gone.set_value(std::chrono::steady_clock::now());
    });
    const auto server =
        Serve(R"({"BindAddress": {"ListenPort": 0}, "Timeout_ms": 1000, "EventManager": {"event_list": [
        {"event_name": "e", "listener_list": [{"callback": ")" +
              listener.Url() + R"("}]}]}})");
    HttpClient client(server->Port(), false);
    EXPECT_EQ(Status(client, "POST", "/api/v1/events/e"), 202u);
    const auto began = called.get_future().get();
    EXPECT_EQ(server->End(SIGTERM), 0);
    EXPECT_GE(gone.get_future().get() - began, std::chrono::milliseconds(950));
}

// Who reads the line may ask at once, also where the worker has much to begin with.
TEST_F(ServerProcessTest, ItIsReadyWhenItSaysThatItListens) {
    std::string watches;
    for (int i = 0; i < 20000; ++i) {
        watches +=
            (i ? "," : "") + std::string(R"({"event_name": "e", "path": "none/)") + std::to_string(i) + "\"}";
    }
    const auto server =
        Serve(R"({"BindAddress": {"ListenPort": 0}, "EventManager": {"watch_list": [)" + watches + "]}}");
    HttpClient client(server->Port(), false);
    EXPECT_EQ(Status(client, "GET", "/readyz"), 200u);
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)  // these need all the addresses there are

// The memory for a large request ends at every place on its way through the server, one after the other.
TEST_F(ServerProcessTest, ARequestWithoutMemoryFailsAlone) {
    // What is freed goes back to the system, so that the limit is met where it is meant to be.
    setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536", 1);
    const auto server = Serve(R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json",
                                  "Limits": {"MaxBodyBytes": 8000000}})");
    unsetenv("GLIBC_TUNABLES");
    HttpClient other(server->Port(), false);
    EXPECT_EQ(Status(other, "POST", "/api/v1/events", R"({"event_name": "small"})"), 201u);
    std::string list = "{\"list\": [1", text = "{\"text\": \"" + std::string(2 << 20, 'x') + "\"}";
    for (int i = 0; i < 60000; ++i) list += ",12";
    int refused = 0;
    for (const std::string& data : {list + "]}", text}) {
        const std::pair<std::string, std::string> requests[] = {
            {"/api/v1/events/small", data},
            {"/api/v1/events", R"({"event_name": "large", "event_data": )" + data + "}"}};
        for (const auto& [path, body] : requests) {
            std::string errors = "none";
            for (rlim_t room = 0; errors != ReadFile(folder / "errors"); room += 256 << 10) {
                errors = ReadFile(folder / "errors");
                FeedClient feed(server->Port());
                server->Limit(RLIMIT_AS, server->Memory() + room);
                unsigned status = 0;
                try {
                    HttpClient client(server->Port(), false);
                    status = Status(client, "POST", path, body);
                    if (status == 202) feed.Read();             // the posting, or an end: never just nothing
                } catch (const boost::system::system_error&) {  // closed without an answer
                    EXPECT_NE(errors, ReadFile(folder / "errors"));
                }
                server->Limit(RLIMIT_AS, RLIM_INFINITY);
                refused += status == 503;
                EXPECT_TRUE(status == 0 || status == 201 || status == 202 || status == 503) << status;
                Status(other, "DELETE", "/api/v1/events/large");
                ASSERT_EQ(Status(other, "GET", "/readyz"), 200u);
            }
        }
    }
    EXPECT_GT(refused, 10);
    EXPECT_EQ(server->End(SIGTERM), 0);
}

#endif

TEST_F(ServerProcessTest, WhatKeepsItFromStartingIsOneLineAndStatusOne) {
    const auto busy = Start(R"({"BindAddress": {"ListenPort": 0}})");
    const std::string port = std::to_string(busy->Port());
    const std::pair<std::string, std::string> cases[] = {
        {R"({"Timeout_ms": "x"})", "/Timeout_ms"},
        {R"({"BindAddress": {"Host": "0.0.0.0", "ListenPort": 0}})", "token"},
        {R"({"BindAddress": {"ListenPort": )" + port + "}}", port},
        {"{", "JSON"},
    };
    for (const auto& [config, reason] : cases) {
        Testing::WriteFile(folder / "errors", "");
        EXPECT_EQ(Start(config)->End(0), 1) << config;
        const std::string errors = ReadFile(folder / "errors");
        EXPECT_NE(errors.find(reason), std::string::npos) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
    Testing::WriteFile(folder / "errors", "");
    EXPECT_EQ(Process(folder / "errors", {"--config", ""}).End(0), 1);
    EXPECT_EQ(ReadFile(folder / "errors"),
              "velmora-server: --config: names no file (--help lists the options)\n");
}

// All at once; what a server that runs has in use now is free when it is started again.
TEST_F(ServerProcessTest, ACheckNamesEveryFaultAndPassesWhatStarts) {
    const auto check = [&](const std::string& config, std::vector<std::string> more = {}) {
        Testing::WriteFile(folder / "errors", "");
        more.push_back("--check");
        return Start(config, more)->End(0);
    };
    const std::string open = R"({"BindAddress": {"Host": "::"}})";
    EXPECT_EQ(check(open), 1);
    EXPECT_EQ(check(open, {"--listen", "[::1]:0"}), 0);
    EXPECT_EQ(ReadFile(folder / "errors"), "");
    EXPECT_EQ(check(R"({"BindAddress": {"Host": "::", "ListenPort": 0}, "AccessTokenFile": "none"})"), 1);
    EXPECT_EQ(ReadFile(folder / "errors").find("/Host"), std::string::npos);

    Testing::WriteTLSIdentity(folder / "a.pem");
    Testing::WriteTLSIdentity(folder / "b.pem");
    const std::string a = ReadFile(folder / "a.pem"), b = ReadFile(folder / "b.pem"),
                      key = "-----BEGIN PRIVATE KEY";
    const std::string other_key =
        a.find(key) == 0 ? a.substr(0, a.find("-----BEGIN CERT")) + b.substr(b.find("-----BEGIN CERT"))
                         : a.substr(0, a.find(key)) + b.substr(b.find(key));
    Testing::WriteFile(folder / "pair.pem", other_key);
    Testing::WriteFile(folder / "state.json", "[");
    EXPECT_EQ(
        check(
            R"({"BindAddress": {"TLSIdentity": "pair.pem", "ListenPort": 0}, "Timeout_ms": 0, "StateFile": "state.json",
                        "PythonPath": ["a\nb"], "Evil\nkey": 1})"),
        1);
    const std::string errors = ReadFile(folder / "errors");
    for (const char* fault : {": /Timeout_ms: ", ": /BindAddress/TLSIdentity: Cannot use the TLS identity",
                              ": /StateFile: ", ": /PythonPath/0: ", ": /Evil\\nkey: is not known"}) {
        EXPECT_NE(errors.find(fault), std::string::npos) << fault << errors;
    }
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 5) << errors;

    Testing::WriteFile(folder / "state.json", R"({"event_list": []})");
    const auto server = Serve(R"({"BindAddress": {"ListenPort": 0}, "StateFile": "state.json"})");
    const std::string port = std::to_string(server->Port());
    EXPECT_EQ(check(R"({"BindAddress": {"ListenPort": )" + port + R"(}, "StateFile": "state.json"})"), 0);
    const std::string in_use = ReadFile(folder / "errors");
    EXPECT_NE(in_use.find("warning: /BindAddress/ListenPort: Cannot listen on 127.0.0.1:" + port),
              std::string::npos);
    EXPECT_NE(in_use.find("process " + std::to_string(server->Id()) + " is using it\n"), std::string::npos)
        << in_use;
}

}  // namespace Server
