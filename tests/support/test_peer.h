// TestPeer: a scriptable stand-in for the watchdog daemon.
//
// It binds the daemon socket (/tmp/.watchdog/sock, creating the directory
// with mode 1777 if it is missing) and serves from a thread of its own. Every
// datagram it receives is recorded (bytes, size, sender path). A register or
// unregister request is answered by the next scripted Reply, or by the
// default reply (an acknowledgement with status 0) when the script is empty;
// pings and abort-all requests are never answered. Replies go out from the
// daemon socket itself, so they come from the daemon's address.
//
// The peer can stop reading (its queue then fills up), be stopped and started
// again (socket closed, file removed, bound afresh: a restarted daemon), and
// forge datagrams from a socket of its own.
//
// The serving thread blocks every signal, so signals aimed at the process
// land on the test's threads. All waiting is by poll() and condition
// variables with time-outs.
#ifndef RIZ_TESTS_SUPPORT_TEST_PEER_H
#define RIZ_TESTS_SUPPORT_TEST_PEER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace riz::test {

// How the peer answers one register or unregister request.
struct Reply {
    bool silent = false;  // send nothing at all
    uint32_t magic;       // WATCHDOG_MAGIC unless forged
    int16_t type = 0;     // 0: the acknowledgement type matching the request
    int16_t length = 4;   // WatchdogPacketLength field
    int32_t status = 0;   // the status word at offset 8
    size_t size = 12;     // datagram size in bytes (padded with 0x5A past 12)
    int delayMs = 0;      // send this long after the request arrived

    Reply();
    static Reply ack(int32_t status = 0);
    static Reply badMagic(int32_t status = 0);
    static Reply wrongType(int32_t status = 0);  // the other acknowledgement's type
    static Reply withLength(int16_t length, int32_t status = 0);  // 8 + length bytes
    static Reply headerOnly();                  // right header, 8 bytes, no status
    static Reply overLong(int32_t status = 0);  // 64 bytes; the ack in the first 12
    static Reply silence();
    static Reply late(int delayMs, int32_t status = 0);
};

// One datagram as the peer received it.
struct Datagram {
    std::vector<unsigned char> bytes;  // what arrived, at most 512 bytes
    std::string sender;                // sender's path, "" when unbound
    int generation = 0;                // which start() of the peer received it

    int16_t type() const;  // WatchdogPacketType, or -1 if too short
};

// The bytes of an acknowledgement as a daemon sends it: magic, length 4,
// `type`, `status`.
std::vector<unsigned char> ackBytes(int16_t type, int32_t status);

// Sends one datagram to `toPath` from a socket bound at `fromPath` (unbound
// when empty; an abstract name when it starts with a NUL), then closes that
// socket and removes its file. Returns 0 on success, else the errno of the
// failed step.
int sendDatagramFrom(const std::string &fromPath, const std::string &toPath,
                     const std::vector<unsigned char> &bytes);

class TestPeer {
public:
    static constexpr const char *kSocketPath = "/tmp/.watchdog/sock";

    // Starts serving at once unless `startNow` is false.
    explicit TestPeer(bool startNow = true);
    ~TestPeer();
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;

    // Binds the daemon socket afresh (removing whatever is at the path) and
    // serves. Aborts the test program if it cannot bind.
    void start();
    // Stops serving, closes the socket, removes its file; drops replies not
    // yet sent. Recorded datagrams are kept.
    void stop();
    void restart();
    bool running() const;

    // Replies for the next answered requests, in order; after them, the
    // default reply.
    void script(std::initializer_list<Reply> replies);
    void setDefaultReply(const Reply &reply);

    // While not reading, datagrams pile up in the socket's queue until the
    // kernel refuses more.
    void stopReading();
    void resumeReading();

    // Waits until `count` datagrams in all have been received, or until
    // `timeoutMs` has passed; true when they have.
    bool waitForDatagrams(size_t count, int timeoutMs = 5000);
    // Waits until `count` replies in all have been handed to the system (or
    // failed to go out).
    bool waitForReplies(size_t count, int timeoutMs = 5000);

    std::vector<Datagram> datagrams() const;
    size_t datagramCount() const;
    size_t replyCount() const;

private:
    struct Pending {
        int64_t dueMs;
        std::string to;
        std::vector<unsigned char> bytes;
    };

    void serve();
    void receiveOne();
    void sendDue();
    int pollTimeoutMs() const;
    void wake();
    std::vector<unsigned char> buildReply(const Reply &reply, int16_t requestType) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    int sock_ = -1;
    int wakeFd_ = -1;
    bool stopping_ = false;
    bool reading_ = true;
    int generation_ = 0;
    std::deque<Reply> script_;
    Reply defaultReply_;
    std::vector<Pending> pending_;
    std::vector<Datagram> received_;
    size_t replies_ = 0;
};

}  // namespace riz::test

#endif  // RIZ_TESTS_SUPPORT_TEST_PEER_H
