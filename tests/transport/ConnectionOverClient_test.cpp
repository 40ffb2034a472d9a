// The connection over the real socket transport on loopback: a dialogue whose writes leave in
// as few sends as the write buffer allows, each command on the wire before its reply is read,
// and QUIT delivered before the close.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/SocketTestKit.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/IdStackLinux.h"
#include "transport/IdTCPClient.h"

namespace korvalo {
namespace {

// The Linux stack, counting the sends it makes.
struct SendCountingStack : TIdStackLinux {
    static inline std::atomic<int> sends{0};
    int32_t SendBytes(int32_t handle, const void* buffer, int32_t length, int32_t flags) override {
        ++sends;
        return TIdStackLinux::SendBytes(handle, buffer, length, flags);
    }
};

class UseSendCountingStack {
  public:
    UseSendCountingStack() : saved_(StackClass()) {
        SendCountingStack::sends = 0;
        SetStackClass(
            []() -> std::unique_ptr<TIdStack> { return std::make_unique<SendCountingStack>(); });
    }
    ~UseSendCountingStack() { SetStackClass(saved_); }

  private:
    TIdStackClass saved_;
};

TEST(ConnectionOverClientTest, DialogueIsCoalescedAndQuitArrivesBeforeTheClose) {
    UseSendCountingStack counting;
    std::vector<std::string> received;  // what the server read, line by line
    std::atomic<bool> saw_close{false};
    test::LoopbackServer server([&](int fd) {
        // Every reply goes out only after the whole command arrived.
        test::WriteAll(fd, "220 mail.example.org ready\r\n");
        received.push_back(test::ReadLineFrom(fd, 3000));
        test::WriteAll(fd, "250-mail.example.org\r\n250 SIZE 1000000\r\n");
        for (;;) {
            std::string line = test::ReadLineFrom(fd, 3000);
            received.push_back(line);
            if (line == ".\r\n" || line.empty()) break;
        }
        test::WriteAll(fd, "250 queued\r\n");
        received.push_back(test::ReadLineFrom(fd, 3000));
        char c;
        pollfd entry{fd, POLLIN, 0};
        saw_close = ::poll(&entry, 1, 3000) == 1 && ::recv(fd, &c, 1, 0) == 0;
    });

    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetReadTimeout(5000);  // a read that waited for an unsent command would fail here
    client.Connect();
    EXPECT_EQ(static_cast<TIdIOHandler*>(client.SocketTransport()), client.IOHandler());
    EXPECT_NE(client.SocketTransport(), nullptr);
    EXPECT_EQ(client.ReadReply({220}), 220);
    EXPECT_EQ(client.SendCommand("EHLO client.example.org", 250), 250);
    for (int i = 0; i < 100; ++i) client.WriteLine("line " + std::to_string(i));
    EXPECT_EQ(client.SendCommand(".", 250), 250);
    client.WriteLine("QUIT");
    client.Disconnect();
    for (int i = 0; i < 100 && server.Served() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ASSERT_EQ(received.size(), 103u);
    EXPECT_EQ(received[0], "EHLO client.example.org\r\n");
    EXPECT_EQ(received[1], "line 0\r\n");
    EXPECT_EQ(received[100], "line 99\r\n");
    EXPECT_EQ(received[101], ".\r\n");
    EXPECT_EQ(received[102], "QUIT\r\n");
    EXPECT_TRUE(saw_close);
    // EHLO; the message lines and "." together; QUIT at the close.
    EXPECT_EQ(SendCountingStack::sends.load(), 3);
}

TEST(ConnectionOverClientTest, LongMessageGoesOutInBufferSizedSends) {
    UseSendCountingStack counting;
    std::string body;
    for (int i = 0; i < 5000; ++i) body += "message line number " + std::to_string(i) + "\r\n";
    std::string got;
    test::LoopbackServer server([&](int fd) {
        for (;;) {
            std::string line = test::ReadLineFrom(fd, 3000);
            if (line.empty()) break;
            got += line;
            if (line == ".\r\n") break;
        }
        test::WriteAll(fd, "250 ok\r\n");
    });
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(server.Port());
    client.SetReadTimeout(5000);
    client.Connect();
    client.WriteText(body);
    EXPECT_EQ(client.SendCommand(".", 250), 250);
    client.Disconnect();
    EXPECT_EQ(got, body + ".\r\n");
    const size_t total = body.size() + 3;
    EXPECT_LE(static_cast<size_t>(SendCountingStack::sends.load()), total / 32768 + 2);
}

}  // namespace
}  // namespace korvalo
