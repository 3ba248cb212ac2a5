/*
 * Checks how a QMP client handles the handshake, replies, events, time limits and a closing peer.
 * Most tests build a script of steps, which a monitor thread plays on one end of a socket pair
 * while the client attaches to the other end and runs commands. The test then compares result
 * codes, queued events and elapsed time, and some also check the lines the monitor received. The
 * last two tests use real listening sockets, because they are about connecting by path.
 */
#include "tovrel/engine/qemu/qmp_client.h"

#include "lib/error_numbers.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* const GREETING =
    "{\"QMP\": {\"version\": {\"qemu\": {\"micro\": 22, \"minor\": 2, \"major\": 7}, \"package\": \"Debian\"}, "
    "\"capabilities\": [\"oob\"]}}\r\n";
// The handshake uses up id 1, so the first command of a test carries id 2 and the next one id 3.
// The monitor compares whole lines, so spacing and key order count too.
const char* const CAPABILITIES = "{\"execute\":\"qmp_capabilities\",\"id\":1}";
const char* const CAPABILITIES_OK = "{\"return\": {}, \"id\": 1}\r\n";
const char* const STOP_EVENT = "{\"timestamp\": {\"seconds\": 1766667000, \"microseconds\": 250}, \"event\": \"STOP\"}\r\n";

// One step of the fake monitor: send bytes, receive one line that must equal
// the text, pause, or close its end.
struct STEP {
    enum KIND { SEND, RECV, PAUSE_MS, CLOSE } kind;
    std::string text;
    int ms = 0;
};

// This name hides the socket function inside the namespace, which is why play() has to write
// ::send.
STEP send(const std::string& text) { return {STEP::SEND, text}; }
// The text is given without its line break, since play() strips the '\n' before comparing. A '\r'
// from the client would count as a mismatch.
STEP recv(const std::string& line) { return {STEP::RECV, line}; }
STEP pause_ms(int ms) { return {STEP::PAUSE_MS, "", ms}; }
STEP close_end() { return {STEP::CLOSE, ""}; }

// Plays a script on its end of a socket pair, in a thread of its own, and
// records where the client's lines differ from the script.
class FAKE_MONITOR {
public:
    // The thread starts in the body, once the script and both descriptors are set. The monitor
    // closes only its own end; client_fd is left to whoever attaches to it.
    explicit FAKE_MONITOR(std::vector<STEP> script) : script_(std::move(script)) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            client_fd = fds[0];
            fd_ = fds[1];
        }
        thread_ = std::thread([this] { play(); });
    }
    ~FAKE_MONITOR() { finish(); }
    // Joins before touching fd_, because the thread uses and may close it. Resetting fd_ to -1
    // lets the destructor call this again after a test already has.
    void finish() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int client_fd = -1;
    // Filled by the thread without a lock, so read it only after finish() has joined.
    std::vector<std::string> mismatches;

private:
    std::vector<STEP> script_;
    int fd_ = -1;
    std::thread thread_;

    void play() {
        for (const STEP& step : script_) {
            switch (step.kind) {
            case STEP::SEND:
                // MSG_NOSIGNAL turns a write to a client that has already closed into an error;
                // otherwise SIGPIPE would end the whole test process.
                if (::send(fd_, step.text.data(), step.text.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(step.text.size())) {
                    mismatches.push_back("cannot send " + step.text.substr(0, 60));
                }
                break;
            case STEP::RECV: {
                // Reading byte by byte leaves whatever follows the line break for the next RECV
                // step. End of stream also ends the loop, and the partial line is then compared.
                std::string line;
                char c;
                while (read(fd_, &c, 1) == 1 && c != '\n') line += c;
                if (line != step.text) mismatches.push_back("expected " + step.text + ", got " + line);
                break;
            }
            case STEP::PAUSE_MS: std::this_thread::sleep_for(std::chrono::milliseconds(step.ms)); break;
            // Ends the script early. A script without this step leaves the socket open until
            // finish(), so the client sees silence rather than a closed peer.
            case STEP::CLOSE:
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
};

std::vector<STEP> with_handshake(std::vector<STEP> rest) {
    std::vector<STEP> all = {send(GREETING), recv(CAPABILITIES), send(CAPABILITIES_OK)};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct CASE {
    const char* name;
    std::vector<STEP> script;
    // When this is not 0, the fields for the command are not compared; open_after still is.
    int attach_rc;        // the handshake's result; the command runs only after a good one
    double timeout;       // for the command
    int rc;
    // Compared only for rc 0 and for ERR_QMP_COMMAND_FAILED, where it is the error class and
    // description joined by ": ".
    const char* value;    // the reply's value as written, or its error description
    std::vector<std::string> events;  // queued by the time the command returned
    bool open_after;
};

const char* const QUERY = "{\"execute\":\"query-status\",\"id\":2}";
const char* const RUNNING = "{\"return\": {\"status\": \"running\", \"singlestep\": false, \"running\": true}, \"id\": 2}\r\n";

// Numbers here depend on the test's limits of 0.3 s for attaching and 2048 bytes for a line. The
// 400 ms pause outlasts the attach, and the 600 ms pause outlasts the command's own 0.3 s. An
// over-long line has 12 bytes of prefix plus 3000 of filler, so it passes 2048 with or without a
// line break. Timeouts and unreadable lines in a command leave the connection open, while an
// over-long line or a failed handshake closes it.
std::vector<CASE> cases() {
    return {
        {"greeting and a return", with_handshake({recv(QUERY), send(RUNNING)}), 0, 5, 0,
         "{\"status\":\"running\",\"singlestep\":false,\"running\":true}", {}, true},
        {"greeting that is not one", {send("{\"return\": {}}\n")}, ERR_BAD_FORMAT, 0, 0, "", {}, false},
        {"greeting never comes", {pause_ms(400)}, ERR_TIMEOUT, 0, 0, "", {}, false},
        {"capabilities refused",
         {send(GREETING), recv(CAPABILITIES),
          send("{\"error\": {\"class\": \"CommandNotFound\", \"desc\": \"no\"}, \"id\": 1}\n")},
         ERR_QMP_COMMAND_FAILED, 0, 0, "", {}, false},
        {"error reply",
         with_handshake({recv(QUERY), send("{\"error\": {\"class\": \"GenericError\", \"desc\": \"Device 'floppy0' is "
                                           "writable but does not support snapshots\"}, \"id\": 2}\n")}),
         0, 5, ERR_QMP_COMMAND_FAILED, "GenericError: Device 'floppy0' is writable but does not support snapshots", {},
         true},
        {"error without an id, about a line the peer could not read",
         with_handshake({recv(QUERY), send("{\"error\": {\"class\": \"GenericError\", \"desc\": \"JSON parse error\"}}\n")}),
         0, 5, ERR_QMP_COMMAND_FAILED, "GenericError: JSON parse error", {}, true},
        {"events before the return, a reply in pieces",
         with_handshake({recv(QUERY), send(STOP_EVENT),
                         send("{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"RESUME\"}\r\n{\"ret"),
                         pause_ms(50), send("urn\": {}, \"id\": 2}\r\n")}),
         0, 5, 0, "{}", {"STOP", "RESUME"}, true},
        {"a reply of another command is passed over",
         with_handshake({recv(QUERY), send("{\"return\": {\"x\": 1}, \"id\": 99}\n\n  \n"),
                         send("{\"return\": {\"x\": 2}, \"id\": 2}\n")}),
         0, 5, 0, "{\"x\":2}", {}, true},
        {"no reply in time", with_handshake({recv(QUERY), pause_ms(600)}), 0, 0.3, ERR_TIMEOUT, "", {}, true},
        {"peer closes", with_handshake({recv(QUERY), send(STOP_EVENT), close_end()}), 0, 5, ERR_QMP_CLOSED, "",
         {"STOP"}, false},
        {"peer closes in the middle of a line", with_handshake({recv(QUERY), send("{\"return\": "), close_end()}), 0, 5,
         ERR_QMP_CLOSED, "", {}, false},
        {"garbage line", with_handshake({recv(QUERY), send(std::string("Segmentation fault\n") + RUNNING)}), 0, 5,
         ERR_BAD_FORMAT, "", {}, true},
        {"a JSON line that is not a message", with_handshake({recv(QUERY), send("[1,2]\n")}), 0, 5, ERR_BAD_FORMAT, "",
         {}, true},
        {"over-long line", with_handshake({recv(QUERY), send("{\"return\": \"" + std::string(3000, 'x'))}), 0, 5,
         ERR_BUFFER_OVERFLOW, "", {}, false},
        {"over-long line with its line break",
         with_handshake({recv(QUERY), send("{\"return\": \"" + std::string(3000, 'x') + "\", \"id\": 2}\n")}), 0, 5,
         ERR_BUFFER_OVERFLOW, "", {}, false},
    };
}

TEST(QmpClient, TableOfExchanges) {
    for (const CASE& c : cases()) {
        SCOPED_TRACE(c.name);
        FAKE_MONITOR monitor(c.script);
        QMP_CLIENT client;
        client.set_max_line(2048);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(client.attach(monitor.client_fd, 0.3), c.attach_rc);
        if (c.attach_rc == 0) {
            // The lookup starts at "version", so greeting() yields the object under "QMP" and not
            // the whole line.
            EXPECT_EQ(client.greeting().find("version")->find("qemu")->find("major")->write(), "7");
            QMP_REPLY reply;
            // Restarted so that the handshake does not count towards the command's time.
            start = std::chrono::steady_clock::now();
            EXPECT_EQ(client.execute("query-status", c.timeout, reply), c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(reply.value.write(), c.value);
            } else if (c.rc == ERR_QMP_COMMAND_FAILED) {
                EXPECT_EQ(reply.error_class + ": " + reply.error_desc, c.value);
            }
            // Drains only what was queued while the command waited for its reply, in order of
            // arrival.
            std::vector<std::string> events;
            QMP_EVENT event;
            while (client.next_event(event)) events.push_back(event.name);
            EXPECT_EQ(events, c.events);
        }
        double took = seconds_since(start);
        if (c.rc == ERR_TIMEOUT || c.attach_rc == ERR_TIMEOUT) {
            // Slightly under the 0.3 s limit, to allow for clock granularity.
            EXPECT_GE(took, 0.29);
        }
        EXPECT_LT(took, 2.0);
        EXPECT_EQ(client.is_open(), c.open_after);
        // Closing first gives a monitor still waiting in a RECV step its end of stream; otherwise
        // the join in finish() could block.
        client.close();
        monitor.finish();
        EXPECT_EQ(monitor.mismatches, std::vector<std::string>());
    }
}

// The first command gives up after 0.2 s, and its reply with id 2 is sent only at about 0.4 s,
// when "stop" is already waiting for id 3. The client has to skip the stale reply, queue the event
// and return the reply that matches.
TEST(QmpClient, ALateReplyIsDroppedAndTheNextCommandGetsItsOwn) {
    FAKE_MONITOR monitor(with_handshake({recv(QUERY), pause_ms(400), send("{\"return\": {\"late\": 1}, \"id\": 2}\n"),
                                         recv("{\"execute\":\"stop\",\"id\":3}"), send(STOP_EVENT),
                                         send("{\"return\": {}, \"id\": 3}\n")}));
    QMP_CLIENT client;
    ASSERT_EQ(client.attach(monitor.client_fd, 5), 0);
    QMP_REPLY reply;
    EXPECT_EQ(client.execute("query-status", 0.2, reply), ERR_TIMEOUT);
    EXPECT_EQ(client.execute("stop", 5, reply), 0);
    EXPECT_EQ(reply.value.write(), "{}");
    QMP_EVENT event;
    // A limit of 0 still delivers an event that is already queued; with the queue empty it returns
    // ERR_TIMEOUT, as checked below.
    ASSERT_EQ(client.wait_event(0, event), 0);
    EXPECT_EQ(event.name, "STOP");
    EXPECT_EQ(event.seconds, 1766667000);
    EXPECT_EQ(event.microseconds, 250);
    EXPECT_EQ(client.wait_event(0, event), ERR_TIMEOUT);
    monitor.finish();
    EXPECT_EQ(monitor.mismatches, std::vector<std::string>());
}

TEST(QmpClient, WaitsForEventsAndSeesTheEnd) {
    JSON_VALUE args;
    ASSERT_EQ(args.parse("{\"command-line\": \"savevm \\\"a b\\\"\"}"), 0);
    // The arguments are written back compactly, without the space after the colon, and with the
    // inner quotes escaped again.
    FAKE_MONITOR monitor(with_handshake(
        {recv("{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"savevm \\\"a b\\\"\"},\"id\":2}"),
         send("{\"return\": \"\", \"id\": 2}\n"), pause_ms(300),
         send("{\"timestamp\": {\"seconds\": 5, \"microseconds\": 6}, \"event\": \"SHUTDOWN\", \"data\": "
              "{\"guest\": true, \"reason\": \"guest-shutdown\"}}\n"),
         close_end()}));
    QMP_CLIENT client;
    ASSERT_EQ(client.attach(monitor.client_fd, 5), 0);
    QMP_REPLY reply;
    ASSERT_EQ(client.execute("human-monitor-command", args, 5, reply), 0);
    QMP_EVENT event;
    // 0.05 s falls well inside the monitor's 300 ms pause, so the event cannot have come yet.
    EXPECT_EQ(client.wait_event(0.05, event), ERR_TIMEOUT);
    ASSERT_EQ(client.wait_event(5, event), 0);
    EXPECT_EQ(event.name, "SHUTDOWN");
    EXPECT_EQ(event.data.string_member("reason"), "guest-shutdown");
    // The peer closed right after the event, so this ends with ERR_QMP_CLOSED instead of waiting
    // out the 5 s.
    EXPECT_EQ(client.wait_event(5, event), ERR_QMP_CLOSED);
    EXPECT_FALSE(client.is_open());
    EXPECT_EQ(client.execute("cont", 5, reply), ERR_QMP_CLOSED);
}

// The script holds 2000 sends of 200 events, 400,000 in total, and never a reply. Data is nearly
// always ready to read, so a limit checked only when the socket falls quiet would not be noticed.
TEST(QmpClient, APeerThatNeverStopsTalkingDoesNotHoldTheCaller) {
    std::string flood;
    for (int i = 0; i < 200; i++) flood += "{\"event\": \"RTC_CHANGE\", \"data\": {\"offset\": 1}}\n";
    std::vector<STEP> script = with_handshake({recv(QUERY)});
    for (int i = 0; i < 2000; i++) script.push_back(send(flood));
    FAKE_MONITOR monitor(script);
    QMP_CLIENT client;
    ASSERT_EQ(client.attach(monitor.client_fd, 5), 0);
    QMP_REPLY reply;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.execute("query-status", 0.2, reply), ERR_TIMEOUT);
    EXPECT_LT(seconds_since(start), 1.0);
    // The client keeps a limited number of events and counts those it discards.
    EXPECT_GT(client.events_dropped(), 0u);
    // Makes the monitor's remaining sends fail at once, so its destructor can join soon. Those
    // failures are recorded as mismatches, which is why this test does not compare them.
    client.close();
}

TEST(QmpClient, ConnectsToASocketThatAppearsLater) {
    TempDir dir("qmp_client_test");
    std::string path = dir.file("qmp.sock");
    std::thread server([&] {
        // The socket file does not exist for the first 200 ms, so connect() has to keep trying
        // until it appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(s, 1);
        int c = accept(s, nullptr, nullptr);
        std::string hello = std::string(GREETING);
        [[maybe_unused]] ssize_t n = write(c, hello.data(), hello.size());
        char line[256];
        n = read(c, line, sizeof(line));
        n = write(c, CAPABILITIES_OK, strlen(CAPABILITIES_OK));
        // Keeps the connection up briefly so the client can finish the handshake before the peer
        // closes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(c);
        close(s);
    });
    QMP_CLIENT client;
    EXPECT_EQ(client.connect(path, 5), 0);
    server.join();
    EXPECT_EQ(client.connect(dir.file("none.sock"), 0.1), ERR_TIMEOUT);
    // A name of 120 characters does not fit in sun_path, which holds 108 bytes on Linux. It is
    // refused as a parameter error, not retried until the limit.
    EXPECT_EQ(client.connect(dir.file(std::string(120, 'x')), 5), ERR_INVALID_PARAM);
}

// A monitor that listens but never accepts, its queue full: the connect
// still ends at its limit.
TEST(QmpClient, AListenerThatNeverAcceptsDoesNotHoldTheConnect) {
    TempDir dir("qmp_client_test");
    std::string path = dir.file("qmp.sock");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(s, 0), 0);
    std::vector<int> queued;
    // Fills the listener's queue until a connect is refused. With a backlog of 0 this takes far
    // fewer than 8 tries on Linux.
    for (int i = 0; i < 8; i++) {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        // Without this, the connect that finds the queue full would block the test itself.
        fcntl(c, F_SETFL, O_NONBLOCK);
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(c);
            break;
        }
        queued.push_back(c);
    }
    QMP_CLIENT client;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connect(path, 0.3), ERR_TIMEOUT);
    EXPECT_GE(seconds_since(start), 0.29);
    EXPECT_LT(seconds_since(start), 2.0);
    for (int c : queued) close(c);
    close(s);
}

}  // namespace
