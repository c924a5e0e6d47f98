// A gateway record brought up by hand over a socket pair, for tests of the
// link layer without the receive thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "datapath/datapath.h"
#include "link/link.h"
#include "plugin/plugin.h"

namespace vexo::test {

inline void writeAll(int fd, const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        ASSERT_GT(w, 0);
        b += w;
        n -= size_t(w);
    }
}

// Reads exactly n bytes or fails the test after timeoutMs.
inline bool readExactly(int fd, void *p, size_t n, int timeoutMs = 2000) {
    uint8_t *b = static_cast<uint8_t *>(p);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ssize_t r = recv(fd, b, n, MSG_DONTWAIT);
        if (r == 0)
            return false;
        if (r < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        b += r;
        n -= size_t(r);
    }
    return true;
}

// A "CECM" message as a gateway would send it.
inline std::vector<uint8_t> cmdBytes(uint32_t id, uint32_t command, uint32_t result,
                                     const std::vector<uint8_t> &payload,
                                     uint32_t declaredLength = 0xFFFFFFFF) {
    std::vector<uint8_t> m(24 + payload.size());
    putBe32(&m[0], VEXO_MAGIC_CMD);
    putBe32(&m[4], id);
    putBe32(&m[8], command);
    putBe32(&m[16], declaredLength == 0xFFFFFFFF ? uint32_t(payload.size()) : declaredLength);
    putBe32(&m[20], result);
    std::copy(payload.begin(), payload.end(), m.begin() + 24);
    return m;
}

class LinkFixture : public ::testing::Test {
  protected:
    GwServer *gw = &canEthGwSvr[0];
    int peer = -1;

    // The record as load and a first open make it, connected over a socket
    // pair to a peer that the test speaks for.
    void SetUp() override {
        initGatewayRecord(gw);
        gw->config.cmdTimeout = 200;
        gw->config.connectTimeout = 1000;
        ASSERT_EQ(startGatewayRecord(gw), VEXO_OK);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        atomicStore(gw->life.rx.run, ThreadRun::Run);
        adoptSocket(gw, sv[0]);
        markConnected(gw);
    }

    void TearDown() override {
        stopReceiver();
        deleteGatewayTimers(gw);
        waitTimerCallbacks();
        closeLinkSocket(gw);
        if (peer >= 0)
            close(peer);
        releaseGatewayRecord(gw);
    }

    // Stands in for the receive thread (reads messages and hands replies
    // over) and runs the real transmit thread, which sends the commands.
    void startReceiver() {
        receiverRun = true;
        receiver = std::thread([this] {
            MsgBuffer msg;
            while (receiverRun) {
                int r = recvMessage(gw, &msg, 20);
                if (r < 0)
                    break;
                if (r > 0 && msg.words[0] == VEXO_MAGIC_CMD)
                    handOverReply(gw, &msg);
            }
        });
        atomicStore(gw->life.tx.run, ThreadRun::Run);
        sender = std::thread([this] { txThread(gw); });
    }
    void stopReceiver() {
        receiverRun = false;
        if (receiver.joinable())
            receiver.join();
        if (sender.joinable()) {
            atomicStore(gw->life.tx.run, ThreadRun::StopAsked);
            wakeTxThread(gw);
            sender.join();
        }
    }

    std::thread sender;
    std::thread receiver;
    std::atomic<bool> receiverRun{false};
};

} // namespace vexo::test
