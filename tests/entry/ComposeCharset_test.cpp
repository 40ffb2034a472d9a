// How the mail job labels a call's text: the charset of encoded header words, the MIME labels
// of the body, the caller that knows its text is UTF-8, A-label domains and the Message-ID.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "entry/MailJob.h"

namespace korvalo {
namespace {

// The header values of one composed message, as text. A header that was not built reads as "",
// which the table uses to say that the MIME labels are absent.
struct Composed {
    std::string subject, from, contentType, mimeVersion, transfer, messageId;
};

// Builds the message in memory and never sends it. The values are listed in the order of the
// fields of Composed; as all of them are strings, a swapped pair would still compile and only show
// up as a wrong comparison.
Composed Compose(const MailRequest& arguments, const std::string& mailCharset = "") {
    TConfiguration config;
    config.MailCharset = mailCharset;
    TIdMessage message;
    ComposeMessage(message, config, arguments);
    const auto headers = message.BuildHeaders();
    return {headers->Values("Subject"),
            headers->Values("From"),
            headers->Values("Content-Type"),
            headers->Values("MIME-Version"),
            headers->Values("Content-Transfer-Encoding"),
            headers->Values("Message-ID")};
}

// With the default Unknown the charset must be worked out from the bytes and the configuration;
// Utf8 is for a caller that vouches for its text.
MailRequest Call(std::string sender, std::string subject, std::string body,
                 TextCharset charset = TextCharset::Unknown) {
    MailRequest a;
    a.Sender = std::move(sender);
    a.To = "r@example.org";
    a.Subject = std::move(subject);
    a.Text = std::move(body);
    a.Charset = charset;
    return a;
}

// The expectations give the order of the choice. Pure ASCII needs no charset, even with one
// configured. Otherwise a configured charset applies unless the caller declared UTF-8. Without
// one, valid UTF-8 is labelled so, and other bytes are ISO-8859-1, or windows-1252 for a byte such
// as 0x80, which is no printable character in Latin-1.
TEST(ComposeCharset, LabelsTheTextsOfACall) {
    struct Case {
        const char* what;
        MailRequest call;
        std::string mailCharset;
        std::string subject, contentType;  // "" for no Content-Type (and no MIME labels)
    };
    // One octet more than the 998 a mail line may hold, so even ASCII text has to be encoded; the
    // row with exactly 998 shows that the limit itself is still allowed.
    const std::string longLine(999, 'x');
    const Case cases[] = {
        {"ASCII: today's header block", Call("a@example.org", "Report", "b"), "", "Report", ""},
        {"ASCII with a charset configured", Call("a@example.org", "Report", "b"), "KOI8-R",
         "Report", ""},
        {"UTF-8 subject, ASCII body: no body labels", Call("a@example.org", "Grüße", "b"), "",
         "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", ""},
        {"UTF-8 body", Call("a@example.org", "s", "Grüße"), "", "s",
         "text/plain; charset=\"UTF-8\""},
        {"Latin-1 bytes",
         Call("a@example.org",
              "Gr\xfc"
              "n",
              "K\xf6ln"),
         "", "=?ISO-8859-1?Q?Gr=FCn?=", "text/plain; charset=\"ISO-8859-1\""},
        {"windows-1252", Call("a@example.org", "\x80 5", "b"), "", "=?windows-1252?Q?=80?= 5", ""},
        {"configured windows-1251", Call("a@example.org", "\xcf\xf0", "\xcc"), "windows-1251",
         "=?windows-1251?Q?=CF=F0?=", "text/plain; charset=\"windows-1251\""},
        {"a UTF-8 caller ignores the configured charset",
         Call("a@example.org", "Grüße", "Grüße", TextCharset::Utf8), "windows-1251",
         "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", "text/plain; charset=\"UTF-8\""},
        {"an ASCII line over 998 octets", Call("a@example.org", "s", "ok\\n" + longLine), "", "s",
         "text/plain; charset=\"US-ASCII\""},
        {"an ASCII line of 998 octets stays", Call("a@example.org", "s", std::string(998, 'x')), "",
         "s", ""},
    };
    for (const Case& c : cases) {
        const Composed m = Compose(c.call, c.mailCharset);
        EXPECT_EQ(m.subject, c.subject) << c.what;
        EXPECT_EQ(m.contentType, c.contentType) << c.what;
        // The three labels appear together or not at all, so both other values follow from the
        // expected Content-Type.
        EXPECT_EQ(m.mimeVersion, c.contentType.empty() ? "" : "1.0") << c.what;
        EXPECT_EQ(m.transfer, c.contentType.empty() ? "" : "quoted-printable") << c.what;
    }
}

TEST(ComposeCharset, AddressesGetALabelsAndTheMessageAnId) {
    TConfiguration config;
    config.Bcc = "audit@bücher.example";
    MailRequest arguments = Call("Jörg <joerg@bücher.example>", "s", "b");
    arguments.To = "a@straße.example, B <b@example.org>";
    TIdMessage message;
    ComposeMessage(message, config, arguments);
    EXPECT_EQ(message.From().Address(), "joerg@xn--bcher-kva.example");
    // The sharp s is kept in the A-label; the older mapping to "ss" would lead to a different
    // domain.
    EXPECT_EQ(message.Recipients().Items(0)->Address(), "a@xn--strae-oqa.example");
    EXPECT_EQ(message.Recipients().Items(1)->Address(), "b@example.org");
    EXPECT_EQ(message.BccList().Items(0)->Address(), "audit@xn--bcher-kva.example");
    // The identifier ends in the sender's domain in its ASCII form, after a part with 32
    // hexadecimal digits.
    EXPECT_TRUE(std::regex_match(message.MessageId(),
                                 std::regex("<[0-9a-z]+\\.[0-9a-f]{32}@xn--bcher-kva\\.example>")))
        << message.MessageId();

    // Composed from the same configuration and arguments, so the identifier cannot depend on the
    // content alone.
    TIdMessage second;
    ComposeMessage(second, config, arguments);
    EXPECT_NE(second.MessageId(), message.MessageId());
}

}  // namespace
}  // namespace korvalo
