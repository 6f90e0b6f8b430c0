// The configuration file: what is read, and that every fault is named at its place.
#include "config/Config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "EventManager.h"
#include "Testing.h"
#include "config/CommandLine.h"
#include "config/Secrets.h"
#include "config/StateFile.h"

namespace Server {

class ConfigTest : public ::testing::Test {
  protected:
    Config Load(const std::string& json) {
        Testing::WriteFile(folder / "config.json", json);
        faults.clear();
        return LoadConfig(folder / "config.json", faults);
    }
    // "pointer what" of every fault, line by line.
    std::string Faults() const { return Lines(faults); }
    static std::string Lines(const std::vector<ConfigFault>& list) {
        std::string lines;
        for (const ConfigFault& fault : list) lines += fault.Pointer + " " + fault.What + "\n";
        return lines;
    }

    static std::string Limits(const Config& config) {
        const HttpServerOptions& http = config.Http;
        std::ostringstream text;
        text << http.MaxConnections << ' ' << config.MaxCallers << ' ' << http.BodyLimit << ' '
             << http.DocumentLimit << ' ' << http.HeaderLimit << ' ' << http.IdleTimeout_ms << ' '
             << http.RequestTimeout_ms << ' ' << http.IOThreads << ' ' << config.MaxListeners << ' '
             << config.MaxWatches << ' ' << config.EndTimeout_ms;
        return text.str();
    }

    Testing::TemporaryFolder folder;
    std::vector<ConfigFault> faults;
};

TEST_F(ConfigTest, TakesWhatTheFileSaysAndPrintsItWithoutSecrets) {
    Testing::WriteFile(folder / "token", "s3cret-token\n");
    Testing::WriteFile(folder / "identity.pem", "-----BEGIN CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n");
    const std::string json = R"({
        "Timeout_ms": 700, "StateFile": "state/queue.json", "AccessTokenFile": "token", "PythonPath": ["py", "/opt/py"],
        "BindAddress": {"Host": "0.0.0.0", "ListenPort": 65535, "TLSIdentity": "identity.pem", "AllowedHosts": ["a.example"]},
        "Log": {"Level": "debug", "Format": "json"}, "Timers": {"KeepRepeating": true}, "Limits": {"MaxConnections": 11, "MaxCallers": 12,
            "MaxBodyBytes": 4096, "MaxDocumentBytes": 8192, "MaxHeaderBytes": 2048, "IdleTimeout_ms": 101, "RequestTimeout_ms": 102, "IOThreads": 3,
            "MaxListeners": -1, "MaxWatches": 5, "EndTimeout_ms": 103},
        "EventManager": {
            "event_list": [{"event_name": "e", "listener_list": [{"callback": "http://me:pass-word@h/x@y"},
                {"callback": "https://tok-en@h?a=b@c"}, {"callback": "/a://b@c"}]}],
            "watch_list": [{"path": "inbox", "event_name": "e"}, {"path": "/abs", "event_name": "e"}]}})";
    const Config config = Load(json);
    ASSERT_EQ(Faults(), "");
    EXPECT_EQ(config.Timeout_ms, 700);
    EXPECT_EQ(config.StateFile, folder / "state/queue.json");
    EXPECT_EQ(config.Http.AccessToken, "s3cret-token");
    EXPECT_EQ(config.Http.TLSIdentity, folder / "identity.pem");
    EXPECT_EQ(config.Http.Port, 65535);
    EXPECT_EQ(Limits(config), "11 12 4096 8192 2048 101 102 3 -1 5 103");
    EXPECT_EQ(config.PythonPath, (std::vector<std::string>{folder / "py", "/opt/py"}));
    EXPECT_TRUE(config.LogAsJSON);
    EXPECT_TRUE(config.KeepRepeatingTimers);
    EXPECT_EQ(config.LogLevel, Mirel::LOG_DEBUG);

    const std::string printed = PrintConfig(config);
    EXPECT_EQ(printed.find("s3cret-token"), std::string::npos);
    for (const char* url : {"\"http://(hidden)@h/x@y\"", "\"https://(hidden)@h?a=b@c\"", "\"/a://b@c\""}) {
        EXPECT_NE(printed.find(url), std::string::npos) << printed;
    }
    EXPECT_NE(printed.find(folder / "inbox"), std::string::npos) << printed;
    EXPECT_EQ(PrintConfig(Load(printed)), printed);
    EXPECT_EQ(Limits(Load(printed)), Limits(config));
    EXPECT_EQ(printed.find("\n  \"Timeout_ms\": 700,\n"), 1u);
    const std::string callback = "/EventManager/event_list/0/listener_list/";
    EXPECT_EQ(Faults(),
              callback + "0/callback " + NeedsSecret + "\n" + callback + "1/callback " + NeedsSecret + "\n");
    Load(PrintConfig(Load(R"({"AccessToken": "s3cret-token"})")));
    EXPECT_EQ(Faults(), std::string("/AccessToken ") + NeedsSecret + "\n");

    Velmora::PListDict document;
    document.SetValue("from", "elsewhere");
    const Velmora::PListDict dict = config.ForEventQueue(8443, document);
    EXPECT_EQ(dict.GetDict("EventManager").GetData("from").Text(), "elsewhere");
    EXPECT_EQ(dict.GetData("Timeout_ms").Text(), "700");
    EXPECT_EQ(dict.GetData("MaxListeners").Text(), "-1");
    EXPECT_EQ(dict.GetData("MaxWatches").Text(), "-1");
    EXPECT_TRUE(dict.GetDict("Timers").GetItem("KeepRepeating")->HasType(Velmora::IT_TRUE));
    int port = 0;
    EXPECT_TRUE(dict.GetDict("BindAddress").GetData("ListenPort").GetValue(port));
    EXPECT_EQ(port, 8443);
    EXPECT_EQ(dict.GetDict("BindAddress").GetData("TLSIdentity").Text(), folder / "identity.pem");
    EXPECT_EQ(dict.GetData("StateFile").Text(), folder / "state/queue.json");
}

TEST_F(ConfigTest, TheCommandLineGoesBeforeTheFile) {
    const auto read = [](std::vector<const char*> arguments, Config& config) {
        CommandLine command_line;
        arguments.insert(arguments.begin(), "velmora-server");
        const auto status =
            ReadCommandLine(static_cast<int>(arguments.size()), arguments.data(), command_line);
        command_line.ApplyTo(config);
        return status ? *status : -1;
    };
    Config config = Load(R"({"BindAddress": {"ListenPort": 5}, "Log": {}})");
    EXPECT_FALSE(config.LogAsJSON);
    EXPECT_EQ(read({"--config", "x"}, config), -1);
    EXPECT_EQ(config.Http.Port, 5);
    EXPECT_EQ(read({"--listen", "[::1]:65535", "--log-level=crit", "--log-format", "json"}, config), -1);
    EXPECT_EQ(config.Http.Host, "::1");
    EXPECT_EQ(config.Http.Port, 65535);
    EXPECT_EQ(config.LogLevel, Mirel::LOG_CRIT);
    EXPECT_TRUE(config.LogAsJSON);
    EXPECT_EQ(read({"--log-format", "text"}, config), -1);
    EXPECT_FALSE(config.LogAsJSON);
    EXPECT_EQ(read({"--help"}, config), 0);
    EXPECT_EQ(read({"--version"}, config), 0);
    for (const char* wrong : {"--config=", "--listen=a", "--listen=a:", "--listen=:1", "--listen=a:65536",
                              "--listen=[::1", "--log-level=loud", "--log-format=xml", "--chekc", "stray"}) {
        EXPECT_EQ(read({wrong}, config), 1) << wrong;
    }
}

TEST_F(ConfigTest, NamesEveryFaultAtItsPointer) {
    const std::string whole = "must be a whole number from ", hosts = "/BindAddress/AllowedHosts/";
    const auto no_host = [&](int index) {
        return hosts + std::to_string(index) + " must be a host name or an IP address\n";
    };
    const std::pair<std::string, std::string> cases[] = {
        {R"([])", " must be an object\n"},
        {R"({"Timeout_ms": "500"})", "/Timeout_ms must be a number\n"},
        {R"({"Timeout_ms": 0})", "/Timeout_ms " + whole + "1 to 300000\n"},
        {R"({"BindAddress": {"ListenPort": 65536}})", "/BindAddress/ListenPort " + whole + "0 to 65535\n"},
        {R"({"BindAddress": {"ListenPort": -1, "Host": ""}})",
         "/BindAddress/Host must not be empty\n/BindAddress/ListenPort " + whole + "0 to 65535\n"},
        {R"({"BindAddress": {"ListenPort": 80.5}})", "/BindAddress/ListenPort must be a whole number\n"},
        {R"({"BindAddres": {}})", "/BindAddres is not known; did you mean \"BindAddress\"?\n"},
        {R"({"Something~/else": 1})", "/Something~0~1else is not known\n"},
        {R"({"AccessToken": "a b"})",
         "/AccessToken must hold one token of visible ASCII characters without blanks\n"},
        {R"({"PythonPath": ["a", 5]})", "/PythonPath/1 must be a string that is not empty\n"},
        {R"({"BindAddress": {"AllowedHosts": ["a-b.example_", "A.", "::1", "[::1]:80", "127.0.0.1", "h:80", "1.a", ""]}})",
         hosts + "7 must be a string that is not empty\n"},
        {R"({"BindAddress": {"AllowedHosts": ["http://a", "a b", "*.a", "a..b", ".", "[a]", "::g", "a:b", "300.1.1.1",
             "::1\u0000", ")" +
             std::string(64, 'a') + "\", \"" + std::string(63, 'a') + "\"]}}",
         no_host(0) + no_host(1) + no_host(2) + no_host(3) + no_host(4) + no_host(5) + no_host(6) +
             no_host(7) + no_host(8) + no_host(9) + no_host(10)},
        {R"({"Log": {"Level": "loud", "Format": "xml"}})",
         "/Log/Level must be \"debug\", \"info\", \"notice\", \"warn\", \"error\", \"crit\" or \"alert\"\n"
         "/Log/Format must be \"text\" or \"json\"\n"},
        {R"({"Timers": {"KeepRepeating": 1, "KeepRepeat": true}})",
         "/Timers/KeepRepeating must be true or false\n"
         "/Timers/KeepRepeat is not known; did you mean \"KeepRepeating\"?\n"},
        {R"({"Limits": {"MaxListeners": -2, "MaxWatches": 2147483648, "EndTimeout_ms": 99}})",
         "/Limits/MaxListeners " + whole + "-1 to 2147483647\n/Limits/MaxWatches " + whole +
             "-1 to 2147483647\n/Limits/EndTimeout_ms " + whole + "100 to 86400000\n"},
        {R"({"EventManager": {"event_list": 5}})", "/EventManager/event_list must be an array\n"},
    };
    for (const auto& [json, expected] : cases) {
        Load(json);
        EXPECT_EQ(Faults(), expected) << json;
    }
}

TEST_F(ConfigTest, NamesFilesThatCannotBeRead) {
    Testing::WriteFile(folder / "token", "t");
    Testing::WriteFile(folder / "empty", "\n");
    Testing::WriteFile(folder / "chain.pem", "-----BEGIN CERTIFICATE-----\n");
    const std::pair<std::string, std::string> cases[] = {
        {R"({"AccessTokenFile": "none"})", "/AccessTokenFile cannot be read"},
        {R"({"AccessTokenFile": "empty"})", "/AccessTokenFile must hold one token"},
        {R"({"AccessTokenFile": "token", "AccessToken": "t"})", "/AccessTokenFile cannot stand beside"},
        {R"({"BindAddress": {"TLSIdentity": "none.pem"}})", "/BindAddress/TLSIdentity cannot be read"},
        {R"({"BindAddress": {"TLSIdentity": "chain.pem"}})", "/BindAddress/TLSIdentity must be a PEM file"},
        {R"({"Timeout_ms": )", " is not JSON: "},
    };
    for (const auto& [json, expected] : cases) {
        Load(json);
        EXPECT_EQ(Faults().rfind(expected, 0), 0u) << json << ": " << Faults();
        EXPECT_EQ(faults.size(), 1u) << json;
    }
    faults.clear();
    LoadConfig(folder / "absent.json", faults);
    EXPECT_EQ(Faults().rfind(" cannot be read: ", 0), 0u) << Faults();
}

// One document full of faults: each entry that the queue would skip is named, and what is right beside them
// is not.
TEST_F(ConfigTest, NamesEveryEntryOfADocumentThatWouldBeSkipped) {
    Load(R"({"EventManager": {
        "event_list": ["x", {"event_name": ""}, {"event_name": "a", "event_data": [], "listener_list": [
            7, {"callback": ""}, {"callback": "no url"}, {"callback": "/ok", "id": "kept"}, {"callback": "/ok"},
            {"callback": "any python://", "listener_data": {}}, {"listener_dat": {}}]}, {"event_name": "a"}],
        "timer_list": [{"event_name": "a"}, {"event_name": "a", "interval_sec": "x"}, {"interval_sec": 5},
            {"event_name": "a", "start_time": "soon"}, {"event_name": "a", "interval_sec": "0"},
            {"event_name": "a", "interval_sec": "-5", "id": "kept"},
            {"event_name": "a", "start_time": "2026-01-31T12:00:00+00:00"},
            {"event_name": "a", "start_time": "2026-01-31T12:00:00Z\u0000", "interval_sec": 2147483648},
            {"event_name": "a", "interval_sec": "-2147483648"}, {"event_name": "a", "interval_sec": 2147483647}],
        "watch_list": [{"path": "/A", "event_name": "a"}, {"path": "/a", "event_name": "a"}, {"path": "", "event_name": "a"},
            {"path": "/b", "event_name": "a", "once": "yes"}, {"path": "/c\u0000", "event_name": "a"}],
        "max_listeners": 5, "max_watches": "5", "watch_lists": []}})");
    const std::string seconds = "interval_sec must be a whole number from -2147483648 to 2147483647\n";
    const std::string callable =
        "must be a URL, a path on this server or \"python://\" and a module's name\n";
    const std::string time = "must be a time like \"2026-01-31T12:00:00+00:00\"\n";
    const std::string when = "needs a \"start_time\", or an \"interval_sec\" other than 0\n";
    const std::string list = "/EventManager/event_list/", callbacks = list + "2/listener_list/";
    const std::string timers = "/EventManager/timer_list/", watches = "/EventManager/watch_list/";
    EXPECT_EQ(Faults(),
              list + "0 must be an object\n" + list + "1/event_name must not be empty\n" + list +
                  "2/event_data must be an object\n" + callbacks + "0 must be an object\n" + callbacks +
                  "1/callback must not be empty\n" + callbacks + "2/callback " + callable + callbacks +
                  "4/callback stands twice in this event\n" + callbacks + "6 \"callback\" is missing\n" +
                  callbacks + "6/listener_dat is not known; did you mean \"listener_data\"?\n" + list +
                  "3/event_name stands twice in the document\n" + timers + "0 " + when + timers + "1/" +
                  seconds + timers + "2 \"event_name\" is missing\n" + timers + "3/start_time " + time +
                  timers + "4 " + when + timers + "7/" + seconds + timers + "7/start_time " + time + watches +
                  "1/path stands twice in the document (letter case does not count)\n" + watches +
                  "2/path must not be empty\n" + watches + "3/once must be true or false\n" + watches +
                  "4/path must not hold a NUL\n/EventManager/max_watches must be a number\n" +
                  "/EventManager/watch_lists is not known; did you mean \"watch_list\"?\n");
}

TEST_F(ConfigTest, NamesTheFirstEntryOfADocumentBeyondLimitsThatDoNotCutTheConfiguration) {
    for (const int count : {1025, 1026}) {
        std::string listeners, watches;
        for (int i = 0; i < count; ++i) {
            listeners += (i ? "," : "") + std::string(R"({"callback":"/)") + std::to_string(i) + "\"}";
            watches +=
                (i ? "," : "") + std::string(R"({"event_name":"e","path":"/)") + std::to_string(i) + "\"}";
        }
        const Config config = Load(R"({"EventManager":{"event_list":[{"event_name":"e","listener_list":[)" +
                                   listeners + R"(]}],"watch_list":[)" + watches + "]}}");
        ASSERT_EQ(Faults(), "");
        CheckQueueLimits(config.EventManager, Velmora::PListDict(), 1024, 1024, "", faults);
        ASSERT_EQ(faults.size(), count == 1025 ? 0u : 2u) << Faults();
    }
    EXPECT_EQ(faults[0].Pointer, "/event_list/0/listener_list/1025");
    EXPECT_EQ(faults[1].Pointer, "/watch_list/1025");
}

// Whoever takes a file that cannot be looked at for none overwrites it.
TEST_F(ConfigTest, OnlyAStateFileThatIsNotThereIsNone) {
    Testing::WriteFile(folder / "file", "{}");
    Testing::WriteFile(folder / "list", "[]");
    std::filesystem::create_symlink("loop", folder / "loop");
    std::filesystem::create_symlink("nothing", folder / "dangling");
    std::optional<Velmora::PListDict> document;
    for (const std::string& path :
         {std::string(), folder / "none", folder / "no/folder", folder / "dangling"}) {
        EXPECT_TRUE(ReadStateFile(path, document).Success() && !document) << path;
    }
    for (const std::string& path : {folder / "file", folder / "list", folder / "file/state", folder / "loop",
                                    folder / std::string(300, 'x'), folder.Path()}) {
        EXPECT_TRUE(ReadStateFile(path, document).Failure()) << path;
    }
}

TEST_F(ConfigTest, WhatAQueueLacksOfADocumentIsNamed) {
    const auto dict = [](const std::string& json) {
        const auto item = Velmora::PListItem::CreateFromJSON(json);
        return *AsDict(item.get());
    };
    const Velmora::PListDict saved =
        dict(R"({"event_list": [5, {"event_name": ""}, {"event_name": "a", "event_data": 1,
            "listener_list": [{"callback": "/1"}, {"callback": "/2", "listener_data": []}, {}]},
            {"event_name": "a", "listener_list": {}}, {"event_name": "b", "listener_list": [{"callback": "http://u:p@w@h"}]}],
        "timer_list": [{"event_name": "a"}, {"event_name": "a"}], "watch_list": [{"path": "/A"}, {"path": "/a"}]})");
    EXPECT_EQ(
        LeftOut(saved, dict(R"({"event_list": [{"event_name": "a", "listener_list": [{"callback": "/2"}]},
            {"event_name": "b", "listener_list": [{"callback": "http://u:q@w@h"}]}, {"event_name": "c"}],
        "timer_list": [{"event_name": "a"}], "watch_list": [{"path": "/A"}]})")),
        (std::vector<std::string>{
            "/event_list/0", "/event_list/1", "/event_list/2/event_data", "listener of event \"a\" \"/1\"",
            "/event_list/2/listener_list/1/listener_data", "/event_list/2/listener_list/2", "event \"a\"",
            "/event_list/3/listener_list", "listener of event \"b\" \"http://(hidden)@h\"",
            "timer of event \"a\"", "watch of \"/a\""}));
    EXPECT_TRUE(LeftOut(Velmora::PListDict(), saved).empty());
}

// Beside faults of the file itself, and with what would only come to nothing apart from them.
TEST_F(ConfigTest, NamesWhatIsNotThereOnThisMachine) {
    Testing::WriteFile(folder / "file", "");
    for (const char* package : {"handlers/pack", "handlers/broken"}) {
        std::filesystem::create_directories(folder / package);
    }
    Testing::WriteFile(folder / "handlers/there.py", "raise SystemExit('is not run')\n");
    Testing::WriteFile(folder / "handlers/pack/__init__.py", "");
    Testing::WriteFile(folder / "handlers/pack/inside.py", "");
    Testing::WriteFile(folder / "handlers/broken/__init__.py", "raise SystemExit\n");
    const auto callback = [](const std::string& text) { return R"({"callback": ")" + text + R"("},)"; };
    const Config config =
        Load(R"({"Timeout_ms": 0, "PythonPath": [7, "handlers", "none"], "StateFile": "file/state",
        "BindAddress": {"Host": "300.1.1.1"}, "EventManager": {"event_list": [7, {"event_name": "e f", "listener_list": [)" +
             callback("python://there") + callback("python://pack.inside") + callback("python://sys") +
             callback("python://absent") + callback("python://pack.absent") +
             callback("python://broken.absent") + callback("python://there\\u0000") +
             callback("/api/v1/events/e%20f") + callback("/api/v1/events/none%21?x") +
             callback("/api/v1/events/e%20f/listeners") + callback("/elsewhere") + R"(7]}],
        "timer_list": [{"event_name": "e f", "interval_sec": 1}, {"event_name": "none", "interval_sec": 1}, 7],
        "watch_list": [{"path": "file", "event_name": "none"}, {"path": "no", "event_name": "e f"}, 7]}})");
    const std::size_t before = faults.size();
    std::vector<ConfigFault> warnings;
    CheckMachine(config, faults, warnings);
    faults.erase(faults.begin(), faults.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string list = "/EventManager/event_list/1/listener_list/",
                      module = "/callback there is no Python module \"";
    const std::string missing = "which is not in the document\n";
    EXPECT_THAT(Faults(), ::testing::MatchesRegex("/BindAddress/Host Cannot listen on 300.1.1.1:0: [^\n]*\n"
                                                  "/StateFile Cannot use the state file [^\n]*\n"
                                                  "/StateFile Cannot use the state file [^\n]*\n(.|\n)*"));
    EXPECT_THAT(Faults(), ::testing::EndsWith("/PythonPath/2 \"" + folder / "none" +
                                              "\" cannot be read: No such file or directory\n" + list + "3" +
                                              module + "absent\"\n" + list + "4" + module +
                                              "pack.absent\"\n" + list + "5" + module + "broken.absent\"\n" +
                                              list + "6" + module + "there" + std::string(1, '\0') + "\"\n"));
    EXPECT_EQ(Lines(warnings),
              list + "8/callback chains to the event \"none!\", " + missing +
                  "/EventManager/timer_list/1/event_name posts the event \"none\", " + missing +
                  "/EventManager/watch_list/0/event_name posts the event \"none\", " + missing +
                  "/EventManager/watch_list/1/path \"" + folder / "no" +
                  "\" cannot be watched: No such file or directory; the watch will be dropped\n");
}

TEST_F(ConfigTest, AStateFileCanBeTriedAndIsLeftAlone) {
    const auto entries = [&] {
        const std::filesystem::directory_iterator all(folder.Path());
        return std::distance(begin(all), end(all));
    };
    std::filesystem::create_directories(folder / "closed");
    std::filesystem::create_symlink("closed/state", folder / "link");
    std::filesystem::create_symlink("none/state", folder / "dangling");
    std::filesystem::create_symlink("file", folder / "taken.lock");
    Testing::WriteFile(folder / "file", "");
    Testing::WriteFile(folder / "state.lock", "999999999999");
    EXPECT_TRUE(TryStateFile("").Success());
    EXPECT_TRUE(TryStateFile(folder / "state").Success());
    EXPECT_EQ(TryStateFile(folder / "none/state"), Mirel::RESULT_FILEOPEN);
    EXPECT_EQ(TryStateFile(folder / "dangling"), Mirel::RESULT_FILEOPEN);
    EXPECT_EQ(TryStateFile(folder / "taken"), Mirel::RESULT_FILEOPEN);
    const Mirel::Result_t refused = TryStateFile("/proc/state");  // where root may write, and nobody can
    EXPECT_EQ(refused, Mirel::RESULT_FILEOPEN);
    EXPECT_THAT(refused.Message(), ::testing::HasSubstr("cannot write into \"/proc\": "));
    EXPECT_EQ(entries(), 6);
    std::filesystem::permissions(folder / "closed", std::filesystem::perms{0555});
    const uid_t user = geteuid();
    if (user == 0) {
        std::filesystem::permissions(folder.Path(), std::filesystem::perms{0755});
        ASSERT_EQ(seteuid(65534), 0);
    }
    EXPECT_EQ(TryStateFile(folder / "link"), Mirel::RESULT_FILEOPEN);
    ASSERT_EQ(seteuid(user), 0);
    ASSERT_TRUE(LockStateFile(folder / "state").Success());
    const Mirel::Result_t busy = TryStateFile(folder / "state");
    EXPECT_EQ(busy, Mirel::RESULT_STATE);
    EXPECT_THAT(busy.Message(),
                ::testing::EndsWith(": process " + std::to_string(getpid()) + " is using it"));
}

// However many there are within one second.
TEST_F(ConfigTest, EveryFileFromBeforeIsKept) {
    Testing::CapturedLog log;
    for (const char* text : {"1", "2", "3"}) {
        Testing::WriteFile(folder / "state", text);
        ASSERT_TRUE(KeepStateFileBefore(folder / "state", std::vector<std::string>(102, "x")).Success());
    }
    std::set<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        if (entry.path() != folder / "state") kept.insert(Testing::ReadFile(entry.path()));
    }
    EXPECT_EQ(kept, (std::set<std::string>{"1", "2", "3"}));
    EXPECT_EQ(log.Errors().size(), 3u);
    EXPECT_TRUE(log.Has("102 entries of ") && log.Has("x, x and 2 more. "));
}

TEST_F(ConfigTest, TheExamplesAreRight) {
    LoadConfig(EXAMPLES_DIR "/quickstart.json", faults);
    EXPECT_EQ(Faults(), "");
    LoadConfig(EXAMPLES_DIR "/config-production.json", faults);
    for (const ConfigFault& fault : faults) {  // only the files that it names are not there
        EXPECT_EQ(fault.What.rfind("cannot be read", 0), 0u) << fault.Pointer << " " << fault.What;
    }
}

}  // namespace Server
