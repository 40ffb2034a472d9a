// The header block written straight from the message's fields against the block of
// BuildHeaders' list written entry by entry with the dot rule (RFC 5321 4.5.2): the same bytes
// in the same sends, for folded, encoded, emptied and caller-supplied fields and for write
// buffers that the block fits into, overflows or that send every write at once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message/IdMessage.h"
#include "message/IdMessageClient.h"
#include "message/IdTCPStream.h"
#include "transport/IdIOHandler.h"

namespace korvalo {
namespace {

// A transport that keeps every send as it came.
class SendRecorder : public TIdIOHandler {
  public:
    bool IsConnected() override { return true; }
    bool WaitReadable(int32_t) override { return false; }
    int32_t Receive(void*, int32_t) override { return 0; }
    int32_t Send(const void* buffer, int32_t length) override {
        sends.emplace_back(static_cast<const char*>(buffer), static_cast<size_t>(length));
        return length;
    }
    std::vector<std::string> sends;
};

// A command already waiting in the write buffer, then the header block, then the flush.
std::vector<std::string> SendsOf(int32_t buffer_size,
                                 const std::function<void(TIdMessageClient&)>& write) {
    SendRecorder transport;
    TIdMessageClient client;
    client.SetSendBufferSize(buffer_size);
    client.SetIOHandler(&transport);
    client.WriteText("DATA\r\n");
    write(client);
    client.FlushWriteBuffer();
    client.SetIOHandler(nullptr);
    return transport.sends;
}

using MakeMessage = std::function<void(TIdMessage&)>;

void Common(TIdMessage& m) {
    m.From().SetText("Database Sender <db@example.org>");
    m.Recipients().SetListText("rcpt1@example.com");
    m.SetSubject("Nightly report");
    m.SetDate(46015.4375);  // a fixed time: both blocks get the same Date field
    m.SetMessageId("<1.2@example.org>");
}

TEST(HeaderBlockTest, WrittenFromTheFieldsAsTheListWritesIt) {
    const std::string many =
        "a1@example.com, Second Person <a2@example.com>, "
        "\"Third, Quoted\" <a3@example.com>, a4@example.com, "
        "a5@example.com, a6@example.com";
    const struct Case {
        const char* name;
        MakeMessage make;
    } cases[] = {
        {"a plain message", [](TIdMessage& m) { Common(m); }},
        {"folded fields",
         [&](TIdMessage& m) {
             Common(m);
             m.Recipients().SetListText(many);
             m.CCList().SetListText(many);
             m.SetSubject(
                 "A subject long enough to be folded at the blank nearest to column "
                 "seventy-eight, and then once more for good measure here");
         }},
        {"encoded words and a charset parameter",
         [](TIdMessage& m) {
             Common(m);
             m.From().SetText("Jürgen Größe <jg@example.org>");
             m.SetSubject("Überweisung für März – bitte prüfen, danke schön und viele Grüße");
             m.SetCharSet("UTF-8");
             m.SetContentType("text/plain");
             m.SetContentTransferEncoding("quoted-printable");
         }},
        {"UTF-8 kept in the header",
         [](TIdMessage& m) {
             Common(m);
             m.SetCharSet("UTF-8");
             m.SetUtf8HeaderText(true);
             m.SetSubject("Grüße aus Köln");
         }},
        {"line breaks, blanks only and a missing subject",
         [](TIdMessage& m) {
             Common(m);
             m.SetSubject("");
             m.SetOrganization("   ");
             m.SetReferences("<a@x>\r\n<b@x>\n.<c@x>");
         }},
        {"a quote that never closes and a word longer than a line",
         [](TIdMessage& m) {
             Common(m);
             m.SetSubject("27\" monitor " + std::string(1200, 'x'));
             m.SetOrganization(std::string(1100, 'o'));
         }},
        {"extra lines with dots and breaks",
         [](TIdMessage& m) {
             Common(m);
             m.SetPriority(mpHighest);
             m.ExtraHeaders().Add("X-Extra: 1");
             m.ExtraHeaders().Add(".X-Dot: leading dot");
             m.ExtraHeaders().Add("X-Break: a\r\n.b\nc");
         }},
        {"raw lines: fields replaced in their place",
         [](TIdMessage& m) {
             Common(m);
             m.RawHeaders().Add("Received: from x");
             m.RawHeaders().Add("subject: old");
             m.RawHeaders().Add(" old continuation");
             m.RawHeaders().Add("X-Priority: 5");
             m.ExtraHeaders().Add("X-Extra: 2");
         }},
    };
    for (const Case& c : cases) {
        for (const int32_t buffer_size : {32768, 200, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", write buffer " + std::to_string(buffer_size));
            TIdMessage fast;
            c.make(fast);
            const std::vector<std::string> got =
                SendsOf(buffer_size, [&](TIdMessageClient& client) { client.WriteHeader(fast); });
            TIdMessage listed;
            c.make(listed);
            const std::vector<std::string> expected =
                SendsOf(buffer_size, [&](TIdMessageClient& client) {
                    const std::unique_ptr<TIdHeaderList> headers = listed.BuildHeaders();
                    for (const std::string& line : *headers) {
                        client.WriteText(StuffDots(line) + "\r\n");
                    }
                });
            EXPECT_EQ(got, expected);
            // The message is left as BuildHeaders leaves it.
            EXPECT_EQ(fast.ContentType(), listed.ContentType());
        }
    }
}

}  // namespace
}  // namespace korvalo
