// What the session takes from the EHLO reply (RFC 5321 4.1.1.1, RFC 1870, RFC 3207, RFC 4954,
// RFC 6152, RFC 6531), read from the reply's lines where they stand: one table of replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "smtp/IdSMTP.h"
#include "support/ByteStreamIOHandler.h"
#include "transport/IdIOHandler.h"

namespace korvalo {
namespace {

TEST(EhloReplyTest, ExtensionsMechanismsAndStartTlsFromTheReply) {
    const struct Case {
        const char* name;
        std::string replies;  // after the greeting
        // Keywords match as whole words, letter case ignored: "size" counts, while 8BITMIMES and
        // SIZES are unknown words and set nothing.
        bool utf8, eight_bit, size;
        // Stays 0 when no usable limit was named. A SIZE without a parameter is passed over, and
        // the first one with a parameter decides: after "SIZE 0" the later "SIZE 99" changes
        // nothing.
        uint64_t size_limit;
        bool pipelining;
        // Both spellings, "AUTH " and "AUTH=", feed one list in order of appearance and in upper
        // case. LOGIN is offered twice in the first row but listed once.
        std::string mechanisms;
        bool starttls;
    } cases[] = {
        {"everything",
         "250-mail.example.org\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-STARTTLS\r\n"
         "250-AUTH PLAIN LOGIN\r\n250-AUTH=LOGIN CRAM-MD5\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n",
         true, true, true, 10240000, true, "PLAIN,LOGIN,CRAM-MD5", true},
        {"letter case ignored, parameters after a keyword",
         "250-x\r\n250-size 42\r\n250-pipelining\r\n250-auth plain\r\n250 starttls now\r\n", false,
         false, true, 42, true, "PLAIN", true},
        {"the first SIZE with a parameter names the limit",
         "250-x\r\n250-SIZE\r\n250-SIZE 0\r\n250 SIZE 99\r\n", false, false, true, 0, false, "",
         false},
        {"a limit too large for 64 bits is none", "250-x\r\n250 SIZE 99999999999999999999999\r\n",
         false, false, true, 0, false, "", false},
        {"the greeting line counts for keywords, not for STARTTLS", "250 SIZE 5\r\n", false, false,
         true, 5, false, "", false},
        {"STARTTLS alone on the greeting line", "250 STARTTLS\r\n", false, false, false, 0, false,
         "", false},
        {"near keywords are other keywords",
         "250-x\r\n250-STARTTLSX\r\n250-8BITMIMES\r\n250-AUTHX PLAIN\r\n250 SIZES 7\r\n", false,
         false, false, 0, false, "", false},
        {"HELO after a refused EHLO: no extensions", "502 5.5.1 no EHLO\r\n250 hello\r\n", false,
         false, false, 0, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each row, so that no extension is carried over from the row before.
        TIdSMTP smtp;
        // The server's side is fixed in advance: greeting, the replies of the row, then 221. The
        // last row needs two replies, since the 502 refuses EHLO and the 250 answers the HELO that
        // follows.
        smtp.SetIOHandler(
            new test::ByteStreamIOHandler("220 ready\r\n" + c.replies + "221 bye\r\n", 3));
        smtp.SetOwnsIOHandler(true);
        // With a name set, the session does not depend on the name of the host running the test.
        smtp.SetHeloName("client.example");
        smtp.Connect();
        const ServerExtensions& e = smtp.Extensions();
        EXPECT_EQ(e.SmtpUtf8, c.utf8);
        EXPECT_EQ(e.EightBitMime, c.eight_bit);
        EXPECT_EQ(e.Size, c.size);
        EXPECT_EQ(e.SizeLimit, c.size_limit);
        EXPECT_EQ(e.Pipelining, c.pipelining);
        EXPECT_EQ(smtp.AuthSchemes().Count() == 0 ? "" : smtp.AuthSchemes().CommaText(),
                  c.mechanisms);
        EXPECT_EQ(smtp.StartTlsOffered(), c.starttls);
    }
}

}  // namespace
}  // namespace korvalo
