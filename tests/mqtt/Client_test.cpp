// The boards behind bridges as the programs reach them with --mqtt: the URL, the client driver
// against a stand-in that publishes the topic contract by hand (so that the client is held to the
// contract, not to our bridge's habits), and kelvorn-io against kelvorn-mqtt --sim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Brokers.h"
#include "device/Board.h"
#include "mqtt/MqttDriver.h"

namespace mqtt_test {
namespace {

using d2xx::FT_HANDLE;
using d2xx::FT_STATUS;

TEST(RemoteUrl, TakesEveryFormItPromisesAndRefusesTheRestWithOneLine) {
    TempDir dir;
    const std::string password = dir.Write("password", "s3cret\r\nignored\n");
    const std::string ca = dir.Write("ca.pem", "");
    const std::string none = (dir.Path / "none").string();
    struct Row {
        std::string Url, PasswordFile, CaFile;
        std::string Expected;  // host port prefix user password tls cafile, or the line
    };
    const Row rows[] = {
        {"mqtt://broker.lan", "", "", "broker.lan 1883 kelvorn  - plain -"},
        {"MQTT://broker.lan:1884/site/kelvorn", "", "", "broker.lan 1884 site/kelvorn  - plain -"},
        {"mqtts://broker.lan", "", "", "broker.lan 8883 kelvorn  - tls -"},
        {"mqtts://rig@broker.lan:9/k", password, ca, "broker.lan 9 k rig s3cret tls " + ca},
        {"mqtt://rig%40lab@[::1]:1/", password, "", "::1 1 kelvorn rig@lab s3cret plain -"},
        {"mqtt://h/a%2Fb", "", "", "h 1883 a/b  - plain -"},
        {"mqtt://rig:s3cret@h", "", "",
         "--mqtt: a password does not go in the URL: put it in a file and name that with "
         "--password-file"},
        {"http://h", "", "", "--mqtt http://h: not mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://..."},
        {"mqtt:/h", "", "", "--mqtt mqtt:/h: not mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://..."},
        {"mqtt://", "", "", "--mqtt mqtt://: no host"},
        {"mqtt://u@:1883", "", "", "--mqtt mqtt://u@:1883: no host"},
        {"mqtt://@h", "", "", "--mqtt mqtt://@h: no user name before '@'"},
        {"mqtt://h:0", "", "", "--mqtt mqtt://h:0: the port is a number from 1 to 65535"},
        {"mqtt://h:65536", "", "", "--mqtt mqtt://h:65536: the port is a number from 1 to 65535"},
        {"mqtt://h:+1", "", "", "--mqtt mqtt://h:+1: the port is a number from 1 to 65535"},
        {"mqtt://h:", "", "", "--mqtt mqtt://h:: no port after ':'"},
        {"mqtt://[::1", "", "", "--mqtt mqtt://[::1: no ']' after the IPv6 address"},
        {"mqtt://h/a//b", "", "", "--mqtt mqtt://h/a//b: not usable as the topics' prefix: a//b"},
        {"mqtt://h/a/", "", "", "--mqtt mqtt://h/a/: not usable as the topics' prefix: a/"},
        {"mqtt://h/k/#", "", "", "--mqtt mqtt://h/k/#: not usable as the topics' prefix: k/#"},
        {"mqtt://h/k?x", "", "", "--mqtt mqtt://h/k?x: not usable as the topics' prefix: k?x"},
        {"mqtt://h/%2", "", "", "--mqtt mqtt://h/%2: not usable as the topics' prefix: %2"},
        {"mqtt://h /k", "", "", "--mqtt mqtt://h /k: a URL holds no spaces or control characters"},
        {"mqtt://%FF@h", "", "", "--mqtt mqtt://%FF@h: the user name is not UTF-8 without control characters"},
        {"mqtt://h/a%01", "", "", "--mqtt mqtt://h/a%01: not usable as the topics' prefix: a%01"},
        {"mqtt://h/" + std::string(65500, 'a'), "", "", "--mqtt mqtt://h/" + std::string(55, 'a') +
         "...: not usable as the topics' prefix: " + std::string(64, 'a') + "..."},
        {"mqtt://h", password, "", "--password-file needs a user name in the URL (mqtt://USER@HOST)"},
        {"mqtt://u@h", none, "",
         "cannot read the password file " + none + ": No such file or directory"},
        {"mqtt://h", "", ca, "--cafile goes with an mqtts:// URL"},
        {"mqtts://h", "", none, "cannot read the CA file " + none},
    };
    for (const Row& row : rows) {
        const auto parsed = kmqtt::ParseRemote(row.Url, row.PasswordFile, row.CaFile, "kelvorn-io");
        std::string got;
        if (const auto* r = std::get_if<kmqtt::Remote>(&parsed)) {
            got = r->Host + " " + std::to_string(r->Port) + " " + r->Prefix + " " + r->Username +
                  " " + (r->Password.empty() ? "-" : r->Password) + " " +
                  (r->Tls ? "tls " : "plain ") + (r->CaFile.empty() ? "-" : r->CaFile);
            EXPECT_LE(r->ClientId.size(), 23u);
            EXPECT_TRUE(r->ClientId.starts_with("kelvorn-io-")) << r->ClientId;
        } else {
            got = std::get<std::string>(parsed);
        }
        EXPECT_EQ(got, row.Expected) << row.Url;
    }
}

// A program's run: its status and what it printed.
struct Ran {
    int Status;
    std::string Out, Err;
};
Ran Io(std::vector<std::string> Args) {
    Args.insert(Args.begin(), KELVORN_IO);
    Process p(Args);
    const int status = p.Wait();
    return {status, p.Out(), p.Err()};
}

// The name of a test on each broker.
std::string OnBroker(const testing::TestParamInfo<Kind>& Info) { return KindName(Info.param); }

// A stand-in for a bridge, written from the contract alone: retained messages published by hand,
// and the commands that come, kept.
class StandIn : public testing::TestWithParam<Kind> {
protected:
    Site broker{GetParam()};
    Client bridge{broker.BridgePort(), {"kelvorn/+/+/set", "kelvorn/+/+/pulse"}};
    void State(const std::string& Topic, const std::string& Payload) {
        bridge.Publish("kelvorn/" + Topic, Payload, true);
    }
    // Returns once the brokers hold everything published so far.
    void Stored() { broker.Everywhere(bridge); }
    // Every state of a board: in0..in4 then out0..out2 from the words given.
    void Board(const std::string& Id, const std::string& HeldBy, const char* Availability,
               const std::vector<std::string>& Words) {
        if (!HeldBy.empty()) State(Id + "/bridge", HeldBy);
        State(Id + "/availability", Availability);
        for (std::size_t n = 0; n < Words.size(); ++n)
            State(Id + (n < 5 ? "/in" + std::to_string(n) : "/out" + std::to_string(n - 5)),
                  Words[n]);
    }
    kmqtt::Remote Where() const {
        kmqtt::Remote r;
        r.Host = "127.0.0.1";
        r.Port = broker.ClientPort();
        r.ClientId = kmqtt::UniqueClientId("kelvorn-test");
        return r;
    }
    // The pins the driver reports for the board with this serial, or the failing status.
    static std::string Pins(kmqtt::MqttDriver& D, FT_HANDLE H) {
        std::uint8_t pins = 0;
        const FT_STATUS status = D.GetBitMode(H, &pins);
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", pins);
        return status == d2xx::FT_OK ? text : "status " + std::to_string(status);
    }
};

const std::vector<std::string> kAllOff{"high", "high", "high", "high", "high", "OFF", "OFF", "OFF"};

TEST_P(StandIn, ListsTheBoardsOfLiveBridgesReadsTheirStateAndSwitchesByCommandsTheyConfirm) {
    State("bridge/rig/availability", "Online");
    State("bridge/gone/availability", "Offline");
    Board("B2", "rig", "Online", {"low", "high", "high", "high", "high", "ON", "OFF", "OFF"});
    Board("A_2FB", "rig", "Online", kAllOff);         // serial A/B
    Board("D4", "", "Online", kAllOff);               // anyone's Online, naming no bridge
    Board("C3", "gone", "Online", kAllOff);           // its bridge died: its last will said so
    Board("E5", "rig", "Offline", kAllOff);           // unplugged
    Board("F6", "nobody", "Online", kAllOff);         // a bridge never heard of
    Board("a_2fb", "rig", "Online", kAllOff);         // no serial gives this id
    Board("L0NG-SERIAL-OF-17", "rig", "Online", kAllOff);  // more than an FT232R holds
    Board("a-b", "rig", "Online", kAllOff);           // after "a b" by serial, before by id
    Board("a_20b", "rig", "Online", kAllOff);         // serial "a b"
    for (int i = 0; i < 40; ++i) Board("Q" + std::to_string(i), "rig", "Offline", {});
    Stored();

    kmqtt::MqttDriver driver(Where());
    ASSERT_EQ(driver.Start(), std::nullopt);
    // Complete at once, without a sleep: the scan as Read runs it.
    kelvorn::Board scan(driver, "test");
    std::ostringstream err;
    EXPECT_THAT(scan.Scan(err), testing::ElementsAre("A/B", "B2", "a b", "a-b"));
    EXPECT_EQ(driver.BridgeOf("B2"), "rig");
    EXPECT_EQ(driver.BridgeOf("D4"), "");
    EXPECT_EQ(driver.Absent("D4"), "board D4 not found (no bridge claims it)");

    FT_HANDLE h = 0, h2 = 0;
    EXPECT_EQ(driver.OpenEx("C3", d2xx::FT_OPEN_BY_SERIAL_NUMBER, &h), d2xx::FT_DEVICE_NOT_FOUND);
    // Why a board is not there, as the broker's state tells.
    EXPECT_EQ(driver.Absent("C3"), "board C3 is Offline (its bridge gone is Offline)");
    EXPECT_EQ(driver.Absent("E5"), "board E5 is Offline (its bridge rig does not reach it)");
    EXPECT_EQ(driver.Absent(""), "");
    EXPECT_EQ(driver.Absent("Z9"), "board Z9 not found (boards here: A/B, B2, a b, a-b)");
    EXPECT_EQ(driver.Open(4, &h), d2xx::FT_DEVICE_NOT_FOUND);
    ASSERT_EQ(driver.Open(2, &h), d2xx::FT_OK);
    char description[d2xx::kDescriptionSize] = "x", serial[d2xx::kSerialNumberSize] = "x";
    d2xx::FT_PROGRAM_DATA record{};
    record.Description = description;
    record.SerialNumber = serial;
    EXPECT_EQ(driver.EE_Read(h, &record), d2xx::FT_OK);
    EXPECT_EQ(std::string(serial), "a b");
    ASSERT_EQ(driver.Open(1, &h), d2xx::FT_OK);
    ASSERT_EQ(driver.OpenEx("B2", d2xx::FT_OPEN_BY_SERIAL_NUMBER, &h2), d2xx::FT_OK) << "shared";
    EXPECT_EQ(driver.EE_Read(h, &record), d2xx::FT_OK);
    EXPECT_EQ(std::string(description) + " " + serial, "Kelvorn B2");
    EXPECT_EQ(driver.SetBitMode(h, 0x15, 1) | driver.SetBaudRate(h, 100000) |
                  driver.SetLatencyTimer(h, 2),
              d2xx::FT_OK);

    // in0 low: D6 low; out0 ON: D0 low; the rest high.
    EXPECT_EQ(Pins(driver, h), "0xBE");
    State("B2/in1", "maybe");  // a stranger's word: the last good state stays
    State("B2/in1", "low");
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "0xB6"; })) << Pins(driver, h);

    // Output 1 on (D4 low), output 0 still on: one command, answered as the bridge answers.
    std::thread answer([&] {
        if (bridge.Await("kelvorn/B2/out1/set", "ON")) State("B2/out1", "ON");
    });
    const std::uint8_t on01 = 0x15 & ~0x01 & ~0x10;
    std::uint32_t written = 0;
    EXPECT_EQ(driver.Write(h, &on01, 1, &written), d2xx::FT_OK);
    answer.join();
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(Pins(driver, h2), "0xA6");
    EXPECT_EQ(driver.Write(h, &on01, 1, &written), d2xx::FT_OK);  // nothing to switch
    std::string commands, probes;
    for (const Received& m : bridge.Messages())
        if (m.Topic.ends_with("/set"))
            (m.Payload.empty() ? probes : commands) +=
                m.Topic + " " + m.Payload + (m.Retained ? " retained" : "") + "\n";
    EXPECT_EQ(commands, "kelvorn/B2/out1/set ON\n");
    // Under MQTT 5 each board opened is asked once whether this user may switch it.
    EXPECT_EQ(probes, broker.Mqtt5() ? "kelvorn/B2/out0/set \n" : "");

    // A command nobody carries out fails: the board did not switch.
    const std::uint8_t allOff = 0x15;
    EXPECT_EQ(driver.Write(h, &allOff, 1, &written), d2xx::FT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    // Nor does one whose board goes Offline before it confirms.
    std::thread unplug([&] {
        if (bridge.Await("kelvorn/B2/out0/set", "OFF")) State("B2/availability", "Offline");
    });
    written = 9;
    EXPECT_EQ(driver.Write(h, &allOff, 1, &written), d2xx::FT_IO_ERROR);
    unplug.join();
    EXPECT_EQ(written, 0u);
    State("B2/availability", "Online");
    ASSERT_TRUE(Eventually([&] { return Pins(driver, h) == "0xA6"; })) << Pins(driver, h);
    // A pulse is the bridge's to time: done once it reports the output off again.
    std::thread pulse([&] {
        if (!bridge.Await("kelvorn/B2/out2/pulse", "30")) return;
        State("B2/out2", "ON");
        State("B2/out2", "OFF");
    });
    EXPECT_EQ(driver.Pulse(h, 2, 30), d2xx::FT_OK);
    pulse.join();
    EXPECT_EQ(driver.Pulse(h, 2, 30), d2xx::FT_IO_ERROR) << "nobody carried it out";
    // A bridge whose index promises a heartbeat every second, and sends none: it hung.
    State("bridge/rig/boards", R"({"boards":["B2"],"heartbeat":1})");
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "status 4"; }));
    EXPECT_TRUE(Eventually([&] {
        return driver.Absent("B2") == "board B2 does not answer (its bridge rig has gone silent)";
    }));
    EXPECT_EQ(driver.Absent(""), "no Kelvorn board answers (bridge rig has gone silent)");
    bridge.Publish("kelvorn/bridge/rig/alive", "1", true);  // may be a hung bridge's last
    bridge.Publish("kelvorn/bridge/rig/alive", "2", true);
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "0xA6"; })) << Pins(driver, h);
    State("bridge/rig/boards", R"({"boards":["B2"],"heartbeat":0})");
    // Its index names B2 alone: the rest are not its, whatever their own topics say.
    EXPECT_TRUE(Eventually([&] {
        return driver.Absent("A/B") == "board A/B not found (its bridge rig does not hold it)";
    }));

    // Offline, cleared or a bridge gone: no reading, and no longer listed.
    State("B2/availability", "Offline");
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "status 4"; }));
    State("B2/availability", "Online");
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "0xA6"; }));
    // A stranger's empty message: nobody's state, known by its retain flag as published (MQTT 5;
    // under 3.1.1, as the docs say, it cannot be told from a topic cleared).
    bridge.Publish("kelvorn/B2/out2", "", false);
    if (broker.Mqtt5()) {
        State("B2/in4", "high");
        EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "0xA6"; })) << Pins(driver, h);
    }
    State("B2/out2", "");  // the retained message cleared: the state is no longer complete
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "status 4"; }));
    State("B2/out2", "OFF");
    State("bridge/rig/availability", "Offline");
    EXPECT_TRUE(Eventually([&] { return driver.Serials().empty(); }));
    EXPECT_EQ(Pins(driver, h), "status 4");
    EXPECT_EQ(driver.Write(h, &on01, 1, &written), d2xx::FT_IO_ERROR);

    // The broker gone and back without what it retained: no reading until the state comes again.
    broker.Kill();
    EXPECT_TRUE(Eventually([&] { return driver.Serials().empty(); }));
    broker.Start();
    Client again(broker.BridgePort());
    again.Publish("kelvorn/bridge/rig/availability", "Online", true);
    for (const auto& [topic, payload] :
         {std::pair{"B2/bridge", "rig"}, {"B2/availability", "Online"}, {"B2/in0", "high"},
          {"B2/in1", "high"}, {"B2/in2", "high"}, {"B2/in3", "high"}, {"B2/in4", "low"},
          {"B2/out0", "OFF"}, {"B2/out1", "OFF"}, {"B2/out2", "OFF"}})
        again.Publish("kelvorn/" + std::string(topic), payload, true);
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "0xFD"; }, 20s)) << Pins(driver, h);
    EXPECT_EQ(driver.Close(h), d2xx::FT_OK);
    EXPECT_EQ(driver.Close(h), d2xx::FT_INVALID_HANDLE);
    EXPECT_EQ(Pins(driver, h), "status 1");
}

TEST_P(StandIn, ABridgeHeardOnlyByItsRetainedBeatAnswersOnceItAnswersAPingAndIsLateIfItDoesNot) {
    State("bridge/rig/availability", "Online");
    State("bridge/rig/alive", "7");  // from before it hung, or before a client connects
    State("bridge/rig/boards", R"({"boards":["B2"],"heartbeat":1})");
    Board("B2", "rig", "Online", kAllOff);
    Stored();
    const std::string url = "mqtt://127.0.0.1:" + broker.ClientPortText();
    const Ran hung = Io({"--mqtt", url, "-s", "B2", "read"});
    EXPECT_EQ(hung.Status, 3);
    EXPECT_EQ(hung.Err, "kelvorn-io: board B2 does not answer (its bridge rig has gone silent)\n");
    // A bridge that answers each ping with its next beat.
    Client pings(broker.BridgePort(), {"kelvorn/bridge/+/ping"});
    ASSERT_TRUE(pings.Subscribed());
    std::atomic<bool> done = false;
    std::thread answer([&] {
        for (std::size_t from = 0, beat = 8; !done;)
            if (const auto at = pings.Await("kelvorn/bridge/rig/ping", "", from, 50ms)) {
                from = *at + 1;
                bridge.Publish("kelvorn/bridge/rig/alive", std::to_string(beat++), true);
            }
    });
    const Ran read = Io({"--mqtt", url, "-s", "B2", "read"}), list = Io({"--mqtt", url, "list"});
    done = true;
    answer.join();
    EXPECT_EQ(read.Out + read.Err, "in0=high in1=high in2=high in3=high in4=high\n");
    EXPECT_EQ(list.Out + list.Err, "B2\n");
}

TEST_P(StandIn, AStrangersJunkIdsAndBridgesAreKeptWithinBoundsAndTheRealBoardsStillWork) {
    State("bridge/rig/availability", "Online");
    State("bridge/rig/boards", R"({"boards":["B2"],"heartbeat":0})");
    Board("B2", "rig", "Online", kAllOff);
    State("bridge/old/availability", "Online");
    Board("OLD1", "old", "Online", kAllOff);  // a bridge from before the index
    Stored();
    std::mutex mutex;
    std::vector<std::string> log;
    kmqtt::MqttDriver driver(Where(), [&](const std::string& Line) {
        const std::lock_guard lock(mutex);
        log.push_back(Line);
    });
    ASSERT_EQ(driver.Start(), std::nullopt);
    FT_HANDLE h = 0;
    ASSERT_EQ(driver.OpenEx("B2", d2xx::FT_OPEN_BY_SERIAL_NUMBER, &h), d2xx::FT_OK);
    Client stranger(broker.BridgePort(), {"kelvorn-test/none"});
    ASSERT_TRUE(stranger.Subscribed());  // connected: nothing it publishes is lost
    for (int i = 0; i < 20000; ++i)
        stranger.Publish("kelvorn/J" + std::to_string(i) + "/in0", "high");
    for (int i = 0; i < 300; ++i)
        stranger.Publish("kelvorn/bridge/X" + std::to_string(i) + "/alive", "1");
    stranger.Publish("kelvorn/B2/in0", "low", true);  // after the junk: once read, all of it came
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "0xBF"; }, 60s)) << Pins(driver, h);
    EXPECT_LE(driver.Kept(), 1024u + 256u + 2u);  // B2 and rig beside the strays
    EXPECT_THAT(driver.Serials(), testing::ElementsAre("B2", "OLD1"));
    const std::lock_guard lock(mutex);
    EXPECT_THAT(log,
                testing::ElementsAre(
                    "more than 1024 boards that no bridge's index names under prefix 'kelvorn': "
                    "the messages of further ones are ignored",
                    "more than 256 bridges without an index under prefix 'kelvorn': the "
                    "messages of further ones are ignored"));
}

TEST_P(StandIn, BoardsOfAnIndexComeWhenTheirStateComesLateOrIsJunkAndOnesNotFoundAreToldWhy) {
    State("bridge/vm/availability", "Online");
    State("bridge/vm/boards",
          R"({"boards":["K1","K2","K3","K4","K5","K6","K7","Z1"],"heartbeat":0})");
    for (int n = 1; n <= 5; ++n) Board("K" + std::to_string(n), "vm", "Online", kAllOff);
    Board("K6", "vm", "Online", {"high", "junk", "high", "high", "high", "OFF", "OFF", "OFF"});
    Stored();
    kmqtt::MqttDriver driver(Where());
    ASSERT_EQ(driver.Start(), std::nullopt);
    std::thread slow([&] {  // a broker slow to hand out what it holds
        std::this_thread::sleep_for(700ms);
        Board("K7", "vm", "Online", kAllOff);
    });
    EXPECT_EQ(driver.Serials().size(), 7u);
    slow.join();
    FT_HANDLE h = 0;
    ASSERT_EQ(driver.OpenEx("K6", d2xx::FT_OPEN_BY_SERIAL_NUMBER, &h), d2xx::FT_OK);
    EXPECT_EQ(Pins(driver, h), "status 4");  // in1 junk: not known yet
    State("K6/in1", "low");
    EXPECT_TRUE(Eventually([&] { return Pins(driver, h) == "0xF7"; })) << Pins(driver, h);
    EXPECT_EQ(driver.Absent("Z1"),
              "board Z1 not found: its bridge vm names it but publishes no "
              "availability for it (may bridge vm write kelvorn/Z1/...? its ACL)");
    EXPECT_EQ(driver.Absent("K9"),
              "board K9 not found (boards here: K1, K2, K3, K4, K5 and 2 more)");
    EXPECT_EQ(driver.Absent("k7"), "board k7 not found (did you mean K7?)");
}

// Two kelvorn-mqtt --sim bridges, rig1 with board A1B2C3 and rig2 with D4E5F6, and a client that
// sees everything at the clients' end.
class BehindBridges : public testing::TestWithParam<Kind> {
protected:
    Site broker{GetParam()};
    Client all{broker.ClientPort()};
    std::unique_ptr<Process> rig1 = SimBridge(all, broker.BridgePort(), "rig1", {"A1B2C3"});
    std::unique_ptr<Process> rig2 = SimBridge(all, broker.BridgePort(), "rig2", {"D4E5F6"});
    std::string url = "mqtt://127.0.0.1:" + broker.ClientPortText();
    TempDir dir;
    // The commands published from Mark on.
    std::string Commands(std::size_t Mark) const {
        std::string commands;
        const auto messages = all.Messages();
        for (std::size_t i = Mark; i < messages.size(); ++i)
            if ((messages[i].Topic.ends_with("/set") && !messages[i].Payload.empty()) ||
                messages[i].Topic.ends_with("/pulse"))  // not the probes, which switch nothing
                commands += messages[i].Topic + " " + messages[i].Payload + "\n";
        return commands;
    }
};

TEST_P(BehindBridges, KelvornIoListsReadsWatchesAndRunsWithoutSwitchingWhatItWasNotAskedTo) {
    // Someone else's output, on before anything opens the board.
    all.Publish("kelvorn/A1B2C3/out2/set", "ON");
    ASSERT_TRUE(all.Await("kelvorn/A1B2C3/out2", "ON"));
    const std::size_t mark = all.Messages().size();
    const std::string script = dir.Write("wiring", "out 1 on\nexpect in1 low within 20ms\nread\n");
    struct Row {
        std::vector<std::string> Args;
        Ran Expected;
    };
    const std::string allHigh = "in0=high in1=high in2=high in3=high in4=high\n";
    const Row rows[] = {
        {{"list"}, {0, "A1B2C3\nD4E5F6\n", ""}},
        {{"list", "--json"},
         {0, R"([{"serial":"A1B2C3","bridge":"rig1"},{"serial":"D4E5F6","bridge":"rig2"}])" "\n",
          ""}},
        {{"read"},
         {2, "",
          "kelvorn-io: 2 Kelvorn boards on the broker, pick one with --serial: A1B2C3 D4E5F6\n"}},
        {{"-s", "A1B2C3", "read"}, {0, "in0=high in1=high in2=low in3=high in4=high\n", ""}},
        {{"-s", "A1B2C3", "watch", "--duration", "0.2"},
         {0, "0.000 in0=high in1=high in2=low in3=high in4=high\n", ""}},
        {{"-s", "Z9", "read"},
         {3, "", "kelvorn-io: board Z9 not found (boards here: A1B2C3, D4E5F6)\n"}},
        {{"-s", "a1b2c3", "read"},
         {3, "", "kelvorn-io: board a1b2c3 not found (did you mean A1B2C3?)\n"}},
        {{"-s", "D4E5F6", "run", script},
         {0, "ok 2: in1 low after 0 ms\nin0=high in1=low in2=high in3=high in4=high\n"
             "expectations: 1 met, 0 failed\n", ""}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{"--mqtt", url};
        args.insert(args.end(), row.Args.begin(), row.Args.end());
        const Ran ran = Io(args);
        SCOPED_TRACE(testing::PrintToString(row.Args));
        EXPECT_EQ(ran.Status, row.Expected.Status);
        EXPECT_EQ(ran.Out, row.Expected.Out);
        EXPECT_EQ(ran.Err, row.Expected.Err);
    }
    // A prefix nothing publishes under, mistyped.
    const Ran typo = Io({"--mqtt", url + "/kelvron", "list"});
    EXPECT_EQ(typo.Err,
              "kelvorn-io: no bridge publishes under prefix 'kelvron' on 127.0.0.1 (or the "
              "broker sends no retained messages to wildcard subscriptions, as RabbitMQ "
              "does: open a board by its serial, -s)\n");
    EXPECT_EQ(typo.Status, 1);  // as for no board found
    // Only the script's out line was sent, and it reached the bridge's latch: its wire followed.
    EXPECT_EQ(Commands(mark), "kelvorn/D4E5F6/out1/set ON\n");
    EXPECT_EQ(all.Latest()["kelvorn/A1B2C3/out2"], "ON");
    EXPECT_EQ(all.Latest()["kelvorn/D4E5F6/in1"], "low");
}

TEST_P(BehindBridges, ABridgeOrBrokerGoneEndsWatchWithStatus3AndABridgeBackWorksAgain) {
    Process watch({KELVORN_IO, "--mqtt", url, "-s", "A1B2C3", "watch"});
    ASSERT_TRUE(Eventually([&] { return !watch.Out().empty(); }));
    rig1->Signal(SIGKILL);  // no goodbye: the broker sends its last will
    EXPECT_EQ(watch.Wait(), 3);
    EXPECT_EQ(watch.Err(), "kelvorn-io: board A1B2C3 stopped answering\n");
    EXPECT_EQ(Io({"--mqtt", url, "-s", "A1B2C3", "read"}).Err,
              "kelvorn-io: board A1B2C3 is Offline (its bridge rig1 is Offline)\n");
    rig1 = SimBridge(all, broker.BridgePort(), "rig1", {"A1B2C3"});
    EXPECT_EQ(Io({"--mqtt", url, "-s", "A1B2C3", "read"}).Status, 0);

    Process watch2({KELVORN_IO, "--mqtt", url, "-s", "D4E5F6", "watch"});
    ASSERT_TRUE(Eventually([&] { return !watch2.Out().empty(); }));
    broker.Kill();
    EXPECT_EQ(watch2.Wait(), 3);
    EXPECT_EQ(watch2.Err(), "kelvorn-io: board D4E5F6 stopped answering\n");
    const Ran down = Io({"--mqtt", url, "list"});
    EXPECT_EQ(down.Status, 3);
    EXPECT_EQ(down.Err, "kelvorn-io: connection refused by 127.0.0.1:" + broker.ClientPortText() + "\n");
}

TEST_P(BehindBridges, AClientThatConnectsWhileABridgeHangsDoesNotReadItsBoardsAsAnswering) {
    const auto beats = [&] {
        const auto m = all.Messages();
        return std::count_if(m.begin(), m.end(), [](const Received& R) {
            return R.Topic == "kelvorn/bridge/rig1/alive";
        });
    };
    const auto before = beats();
    ASSERT_TRUE(Eventually([&] { return beats() > before; }));
    rig1->Signal(SIGSTOP);  // just after a beat: the retained one is its last
    const Ran read = Io({"--mqtt", url, "-s", "A1B2C3", "read"});
    EXPECT_EQ(read.Status, 3);
    EXPECT_EQ(read.Err,
              "kelvorn-io: board A1B2C3 does not answer (its bridge rig1 has gone silent)\n");
    EXPECT_EQ(Io({"--mqtt", url, "list"}).Out, "D4E5F6\n");
    rig1->Signal(SIGCONT);
    EXPECT_TRUE(Eventually([&] {
        return Io({"--mqtt", url, "-s", "A1B2C3", "read"}).Status == 0;
    }));
}

TEST_P(BehindBridges, ATogglesOutputGoesFromWhatTheBoardReportsNotFromAnotherProgramsOldLatch) {
    kmqtt::Remote where, other;
    where.Host = other.Host = "127.0.0.1", where.Port = other.Port = broker.ClientPort();
    where.ClientId = kmqtt::UniqueClientId("a"), other.ClientId = kmqtt::UniqueClientId("b");
    kmqtt::MqttDriver da(where), db(other);
    ASSERT_EQ(da.Start().value_or("") + db.Start().value_or(""), "");
    kelvorn::Board a(da, "a"), b(db, "b");
    std::ostringstream err;
    ASSERT_EQ(a.Open("A1B2C3", err), kelvorn::Board::Opened::Yes) << err.str();
    ASSERT_EQ(b.Open("A1B2C3", err), kelvorn::Board::Opened::Yes) << err.str();
    a.Device().BitOut(0, true);
    ASSERT_FALSE(a.Failed());
    // B's driver has heard it; B's board has not read since.
    FT_HANDLE h = 0;
    ASSERT_EQ(db.OpenEx("A1B2C3", d2xx::FT_OPEN_BY_SERIAL_NUMBER, &h), d2xx::FT_OK);
    std::uint8_t pins = 0xFF;
    ASSERT_TRUE(
        Eventually([&] { return db.GetBitMode(h, &pins) == d2xx::FT_OK && (pins & 0x01) == 0; }));
    // board.toggle(0) as Python runs it (python/src/Core.cpp): the latch from the board first.
    ASSERT_TRUE(b.Device().TakeOutputs([] {}));
    b.Device().BitOut(0, !b.Device().BitOut(0));
    EXPECT_FALSE(b.Failed());
    EXPECT_TRUE(Eventually([&] { return all.Latest()["kelvorn/A1B2C3/out0"] == "OFF"; }));
    // A switches output 2 on; B, its latch as old as that, switches output 1 only (out 1 on in a
    // script): output 2 is A's, and stays on.
    a.Device().BitOut(2, true);
    ASSERT_TRUE(Eventually([&] { return all.Latest()["kelvorn/A1B2C3/out2"] == "ON"; }));
    b.Device().BitOut(1, true);
    EXPECT_FALSE(b.Failed());
    // B's write has returned: what its driver hears now is the board after it.
    ASSERT_EQ(db.GetBitMode(h, &pins), d2xx::FT_OK);
    EXPECT_EQ(pins & 0x15, 0x01) << "out1 and out2 on, out0 off";
}

TEST_P(BehindBridges, ABrokerThatHangsBetweenBridgeAndClientStopsWatchWithin5sAndReadsResumeAfter) {
    Process watch({KELVORN_IO, "--mqtt", url, "-s", "A1B2C3", "watch"});
    ASSERT_TRUE(Eventually([&] { return !watch.Out().empty(); }));
    broker.Hang(true);  // a hung broker, or a cut link between the two ends: the heartbeats stop
    const auto hung = Clock::now();
    EXPECT_EQ(watch.Wait(), 3);
    EXPECT_LT(Clock::now() - hung, 5s);
    EXPECT_EQ(watch.Err(), "kelvorn-io: board A1B2C3 stopped answering\n");
    broker.Hang(false);
    EXPECT_TRUE(Eventually([&] { return Io({"--mqtt", url, "-s", "A1B2C3", "read"}).Status == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Broker, StandIn, testing::ValuesIn(kEveryBroker), OnBroker);
INSTANTIATE_TEST_SUITE_P(Broker, BehindBridges, testing::ValuesIn(kEveryBroker), OnBroker);

TEST(BehindABridge, TheWiringTestOfTheDocsPassesAsPrintedWithMqttForSim) {
    Broker broker;
    Client all(broker.Port());
    auto bridge = SimBridge(all, broker.Port(), "rig", {"A1B2C3"});
    Process example({"/bin/sh", KELVORN_SOURCE_DIR "/tests/cli/readme-example.sh",
                     KELVORN_SOURCE_DIR "/docs/kelvorn-io.md", KELVORN_IO, "--mqtt",
                     "mqtt://127.0.0.1:" + broker.PortText()});
    EXPECT_EQ(example.Wait(), 0) << example.Err();
}

TEST(BehindBridgesSecured, AReadOnlyUserIsToldItMayNotSwitchAtOnceUnderMqtt5AndWhyMaybeUnder311) {
    TempDir dir;
    const std::string users = dir.Write("users", ""),
                      acl = dir.Write("acl", "user viewer\ntopic read kelvorn/#\n");
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + users + " viewer v1ew").c_str()), 0);
    const int port = FreePort();
    Broker broker("listener " + std::to_string(port) +
                  " 127.0.0.1\nallow_anonymous false\npassword_file " + users + "\nacl_file " +
                  acl + "\n");
    Client all(broker.Port());
    auto bridge = SimBridge(all, broker.Port(), "rig", {"A1B2C3"});
    Mqtt311Gate gate(port);
    const std::string pw = dir.Write("pw", "v1ew\n"), script = dir.Write("s", "out 1 on\n");
    // The driver knows before any switch: its probe on opening switched nothing.
    kmqtt::Remote where;
    where.Host = "127.0.0.1", where.Port = port, where.Username = "viewer", where.Password = "v1ew";
    where.ClientId = kmqtt::UniqueClientId("kelvorn-test");
    kmqtt::MqttDriver driver(where);
    ASSERT_EQ(driver.Start(), std::nullopt);
    FT_HANDLE h = 0;
    ASSERT_EQ(driver.OpenEx("A1B2C3", d2xx::FT_OPEN_BY_SERIAL_NUMBER, &h), d2xx::FT_OK);
    const std::string words = "not allowed to switch A1B2C3: the broker refused (not authorized)";
    EXPECT_TRUE(Eventually([&] { return driver.Refused(h) == words; })) << driver.Refused(h);
    EXPECT_EQ(driver.Pulse(h, 0, 10), d2xx::FT_IO_ERROR);
    for (const auto& [at, err] :  // under MQTT 5, and 3.1.1 where the broker drops it silently
         {std::pair{port, words},
          {gate.Port(),
           "board A1B2C3 did not confirm the switch within 2 s (its "
           "bridge may hang, or the broker may not let this user switch it)"}}) {
        const Ran ran = Io({"--mqtt", "mqtt://viewer@127.0.0.1:" + std::to_string(at),
                            "--password-file", pw, "-s", "A1B2C3", "run", script});
        EXPECT_EQ(std::to_string(ran.Status) + " " + ran.Err,
                  "3 kelvorn-io: " + err + " (line 1)\n");
    }
    EXPECT_EQ(all.Latest()["kelvorn/A1B2C3/out1"], "OFF");
}

TEST(BehindBridgesSecured, APasswordFileAndTlsReachTheBoardsAndWrongOnesSayWhyWithStatus3) {
    TempDir dir;
    MakeCertificates(dir);
    const std::string users = dir.Write("users", "");
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + users + " desk s3cret").c_str()), 0);
    const int plain = FreePort(), tls = FreePort();
    const std::string d = dir.Path.string() + "/";
    Broker broker("listener " + std::to_string(plain) +
                  " 127.0.0.1\nallow_anonymous false\npassword_file " + users + "\nlistener " +
                  std::to_string(tls) + " 127.0.0.1\nallow_anonymous true\ncertfile " + d +
                  "server.pem\nkeyfile " + d + "server.key\n");
    Client all(broker.Port());
    auto bridge = SimBridge(all, broker.Port(), "rig", {"A1B2C3"});
    const std::string right = dir.Write("right", "s3cret\n"), wrong = dir.Write("wrong", "x\n"),
                      nocert = dir.Write("nocert.pem", "-----BEGIN CERTIFICATE-----\n");
    const std::string p = std::to_string(plain), t = std::to_string(tls),
                      n = std::to_string(FreePort());  // nothing listens there
    struct Row {
        std::vector<std::string> Args;
        int Status;
        std::string Err;
    };
    const Row rows[] = {
        {{"--mqtt", "mqtt://desk@127.0.0.1:" + p, "--password-file", right}, 0, ""},
        {{"--mqtt", "mqtt://desk@127.0.0.1:" + p, "--password-file", wrong},
         3,
         "kelvorn-io: the broker refused the user name or password\n"},
        {{"--mqtt", "mqtt://127.0.0.1:" + p}, 3,
         "kelvorn-io: the broker refused a client without a user name\n"},
        {{"--mqtt", "mqtt://desk@127.0.0.1:" + p}, 3,
         "kelvorn-io: the broker refused user desk: no password was given (--password-file)\n"},
        {{"--mqtt", "mqtts://localhost:" + t, "--cafile", nocert}, 3,
         "kelvorn-io: TLS: no CA certificate in " + nocert + "\n"},
        {{"--mqtt", "mqtts://localhost:" + t, "--cafile", d + "ca.pem"}, 0, ""},
        {{"--mqtt", "mqtts://localhost:" + t, "--cafile", d + "other.pem"}, 3,
         "kelvorn-io: TLS: the broker's certificate is not trusted (--cafile)\n"},
        {{"--mqtt", "mqtts://127.0.0.1:" + t, "--cafile", d + "ca.pem"}, 3,  // not its name
         "kelvorn-io: TLS: the broker's certificate is not trusted (--cafile)\n"},
        {{"--mqtt", "mqtts://localhost:" + t}, 3,  // the system's CAs do not know ours
         "kelvorn-io: TLS: the broker's certificate is not trusted (--cafile)\n"},
        {{"--mqtt", "mqtts://localhost:" + p, "--cafile", d + "ca.pem"}, 3,
         "kelvorn-io: localhost:" + p + " does not speak TLS (mqtt://?)\n"},
        {{"--mqtt", "mqtt://127.0.0.1:" + t}, 3,
         "kelvorn-io: 127.0.0.1:" + t + " closed the connection (a TLS port? mqtts://)\n"},
        {{"--mqtt", "mqtts://127.0.0.1:" + n, "--cafile", d + "ca.pem"}, 3,
         "kelvorn-io: connection refused by 127.0.0.1:" + n + "\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.Args;
        args.push_back("list");
        const Ran ran = Io(args);
        SCOPED_TRACE(testing::PrintToString(row.Args));
        EXPECT_EQ(ran.Status, row.Status);
        EXPECT_EQ(ran.Out, row.Status == 0 ? "A1B2C3\n" : "");
        EXPECT_EQ(ran.Err, row.Err);
    }
    // A host that takes the connection and never answers it: given up on, said as such.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const Ran hung = Io({"--mqtt", "mqtt://" + where, "list"});
    close(silent);
    EXPECT_EQ(hung.Status, 3);
    EXPECT_EQ(hung.Err, "kelvorn-io: " + where + " does not answer\n");

    // A URL that cannot be used connects nowhere.
    const std::string before = broker.Log();
    EXPECT_EQ(Io({"--mqtt", "mqtt://desk:s3cret@127.0.0.1:" + p, "list"}).Status, 2);
    EXPECT_EQ(Io({"--mqtt", "mqtt://127.0.0.1:" + p, "--sim", "list"}).Status, 2);
    EXPECT_EQ(Io({"--mqtt", "mqtts://127.0.0.1:" + p, "--cafile", nocert, "list"}).Status, 3);
    EXPECT_EQ(broker.Log(), before);
}

}  // namespace
}  // namespace mqtt_test
