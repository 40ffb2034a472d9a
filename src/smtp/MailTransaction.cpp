// One mail transaction over an open SMTP session.
#include "smtp/MailTransaction.h"

#include "coders/IdEMailAddress.h"
#include "coders/InternationalAddress.h"
#include "message/IdMessage.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"
#include "smtp/IdSMTP.h"

namespace korvalo {

namespace {

// Reply codes of RFC 5321 4.2.
constexpr int16_t kOk = 250;
constexpr int16_t kWillForward = 251;
constexpr int16_t kStartMailInput = 354;
constexpr int16_t kServiceClosing = 421;

bool HasLineBreak(const std::string& text) { return FindLineBreak(text) != std::string::npos; }

// An envelope address is caller text; one holding a line break would smuggle a second command
// into the dialogue (RFC 5321 2.3.8), so it is refused with a message that says which one.
void CheckEnvelopeAddress(const std::string& address, const char* what) {
    if (HasLineBreak(address)) {
        throw EIdException(std::string(what) +
                           " not sent: the address contains a line break (CR or LF).");
    }
}

// The first address of the message (From, Recipients, CCList, BccList) whose local part is not
// ASCII, or null: such a message needs SMTPUTF8 (RFC 6531 3.3).
const std::string* FirstUtf8Address(TIdMessage& message) {
    if (HasNonAsciiLocalPart(message.From().Address())) return &message.From().Address();
    for (TIdEMailAddressList* list :
         {&message.Recipients(), &message.CCList(), &message.BccList()}) {
        for (int32_t i = 0; i < list->Count(); ++i) {
            const std::string& address = list->Items(i)->Address();
            if (HasNonAsciiLocalPart(address)) return &address;
        }
    }
    return nullptr;
}

std::string NoSmtpUtf8Text(const std::string& address, const TIdSMTP& session) {
    return "Address \"" + address + "\" not sent: its local part is not ASCII and " +
           session.Host() + ":" + IntToStr(session.Port()) + " does not offer SMTPUTF8 (RFC 6531).";
}

// RFC 5321 4.2.1: the first digit says whether a command succeeded (2), failed for now (4) or
// failed for good (5).
RecipientState StateOf(int32_t code) {
    if (code / 100 == 2) return RecipientState::Accepted;
    if (code / 100 == 5) return RecipientState::RefusedForGood;
    return RecipientState::RefusedForNow;
}

// The reply as one line: its code and its text lines, joined by blanks.
std::string ReplyLine(const TIdRFCReply& reply) {
    std::string text = IntToStr(reply.NumericCode());
    reply.ForEachLine([&text](std::string_view line) {
        text += ' ';
        text += line;
    });
    return text;
}

struct Reply {
    int32_t Code = 0;
    std::string Text;
};

// The per-recipient transaction: the replies read, what they decide, the way out.
class Dialogue {
  public:
    Dialogue(TIdSMTP& session, TransactionOutcome& outcome)
        : session_(session), outcome_(outcome) {}

    // The next reply. A line that is not an SMTP reply (no code from 200 to 599) leaves the
    // dialogue out of step: it raises like a network failure.
    Reply Read(int32_t timeout) {
        if (timeout > 0) session_.SetReadTimeout(timeout);
        const int32_t code = session_.ReadReply({});
        answered_ = true;
        Reply reply{code, ReplyLine(session_.LastReply())};
        outcome_.Replies.push_back(reply.Text);
        if (code < 200 || code > 599) {
            throw EIdException("The server's answer is not an SMTP reply: " +
                               session_.LastReply().ErrorText());
        }
        return reply;
    }
    Reply Command(const std::string& line, int32_t timeout) {
        session_.WriteLine(line);
        return Read(timeout);
    }
    bool Answered() const noexcept { return answered_; }

  private:
    TIdSMTP& session_;
    TransactionOutcome& outcome_;
    bool answered_ = false;
};

}  // namespace

std::vector<std::string> EnvelopeRecipients(const TIdMessage& message) {
    std::vector<std::string> envelope;
    for (const TIdEMailAddressList* list :
         {&message.Recipients(), &message.CCList(), &message.BccList()}) {
        for (int32_t i = 0; i < list->Count(); ++i) envelope.push_back(list->Items(i)->Address());
    }
    return envelope;
}

std::string MailFromParameters(const MailParameters& needs, const ServerExtensions& offered) {
    std::string parameters;
    if (needs.EightBitText && offered.EightBitMime) parameters += " BODY=8BITMIME";
    if (needs.Size > 0 && offered.Size) parameters += " SIZE=" + std::to_string(needs.Size);
    if (needs.Utf8 && offered.SmtpUtf8) parameters += " SMTPUTF8";
    return parameters;
}

void MailTransaction::SendOrRaise(TIdMessage& message) {
    TIdSMTP& s = session_;
    // A non-ASCII local part has no ASCII form: without SMTPUTF8 the message is not started.
    const std::string* utf8_address = FirstUtf8Address(message);
    if (utf8_address != nullptr && !s.extensions_.SmtpUtf8) {
        throw EIdException(NoSmtpUtf8Text(*utf8_address, s));
    }
    const bool use_smtp_utf8 = utf8_address != nullptr;
    message.SetUtf8HeaderText(use_smtp_utf8);
    message.ExtraHeaders().SetValues("X-Mailer", s.MailAgent());
    // The message is laid out while the server answers RSET; it still goes only after the
    // 354 (RFC 5321 4.1.1.4).
    const bool lay_out_ahead = s.CanLayOutAhead(message);
    std::string laid_out;
    s.WriteLine("RSET");
    if (lay_out_ahead) {
        s.FlushWriteBuffer();
        laid_out = s.CaptureWrites([&s, &message] { s.WriteMessage(message, false); });
    }
    s.ReadReply({});  // whatever the answer, the transaction starts afresh
    s.AuthenticateIfDue();
    const std::string& from = message.From().Address();
    CheckEnvelopeAddress(from, "MAIL FROM");
    s.SendCommand(
        "MAIL FROM:<" + from + ">" + MailFromParameters({use_smtp_utf8, false, 0}, s.extensions_),
        kOk);
    for (TIdEMailAddressList* list :
         {&message.Recipients(), &message.CCList(), &message.BccList()}) {
        for (int32_t i = 0; i < list->Count(); ++i) {
            const std::string& to = list->Items(i)->Address();
            CheckEnvelopeAddress(to, "RCPT TO");
            s.SendCommand("RCPT TO:<" + to + ">", std::vector<int16_t>{kOk, kWillForward});
        }
    }
    s.SendCommand("DATA", kStartMailInput);
    if (lay_out_ahead) {
        s.WriteText(laid_out);
    } else {
        s.WriteMessage(message, false);
    }
    s.SendCommand(".", kOk);
}

TransactionOutcome MailTransaction::Send(TIdMessage& message, const std::string& from,
                                         const std::vector<std::string>& recipients,
                                         const TransactionOptions& options) {
    TIdSMTP& s = session_;
    const ServerExtensions& offered = s.extensions_;
    TransactionOutcome outcome;
    std::vector<RecipientOutcome>& out = outcome.Recipients;

    // Addresses that cannot go out are refused here, before any command.
    std::vector<size_t> envelope;
    bool needs_utf8 = FirstUtf8Address(message) != nullptr;
    for (size_t i = 0; i < recipients.size(); ++i) {
        const std::string& address = recipients[i];
        RecipientOutcome o{address, RecipientState::RefusedForNow, 0, ""};
        if (address.empty() || HasLineBreak(address)) {
            o.State = RecipientState::RefusedForGood;
            o.Reply = "RCPT TO not sent: the address is empty or contains a line break (CR or LF).";
        } else if (HasNonAsciiLocalPart(address) && !offered.SmtpUtf8) {
            o.State = RecipientState::RefusedForGood;
            o.Reply = NoSmtpUtf8Text(address, s);
        } else {
            needs_utf8 = needs_utf8 || HasNonAsciiLocalPart(address);
            envelope.push_back(i);
        }
        out.push_back(std::move(o));
    }
    // Settles every recipient of the envelope that no reply has refused yet.
    auto settle_open = [&](RecipientState state, int32_t code, const std::string& reply) {
        for (const size_t i : envelope) {
            if (out[i].Code == 0 || out[i].State == RecipientState::Accepted)
                out[i] = {out[i].Address, state, code, reply};
        }
    };
    if (envelope.empty()) return outcome;
    if (HasLineBreak(from)) {
        settle_open(RecipientState::RefusedForGood, 0,
                    "MAIL FROM not sent: the address contains a line break (CR or LF).");
        return outcome;
    }
    if (HasNonAsciiLocalPart(from) && !offered.SmtpUtf8) {
        settle_open(RecipientState::RefusedForGood, 0, NoSmtpUtf8Text(from, s));
        return outcome;
    }

    const bool use_smtp_utf8 = needs_utf8 && offered.SmtpUtf8;
    message.SetUtf8HeaderText(use_smtp_utf8);
    message.ExtraHeaders().SetValues("X-Mailer", s.MailAgent());
    const std::string mail =
        "MAIL FROM:<" + from + ">" + MailFromParameters({use_smtp_utf8, false, 0}, offered);
    const TransactionTimeouts& t = options.Timeouts;
    Dialogue dialogue(s, outcome);
    const bool pipelined = options.Pipelining && offered.Pipelining;
    bool data_answered = false;  // the reply to DATA has been read (or DATA was not sent)
    auto close = [&] {
        outcome.Broken = true;
        try {
            // A pipelined DATA whose reply was not read may have been answered with 354: a QUIT
            // would become message text. The connection goes without it, which aborts the
            // transaction (RFC 5321 3.8).
            if (pipelined && !data_answered) {
                s.authenticated_ = false;
                s.TIdMessageClient::Disconnect();
            } else {
                s.Disconnect();
            }
        } catch (...) {
        }
    };
    try {
        s.AuthenticateIfDue();
        Reply reset{kOk, ""};
        Reply mail_reply;
        std::vector<Reply> rcpt(envelope.size());
        Reply data;
        // A 421 came: the server closes the connection (RFC 5321 3.8).
        bool closing = false;
        Reply closing_reply;
        auto read = [&](Reply& into, Reply reply) {
            into = std::move(reply);
            if (into.Code == kServiceClosing) {
                closing = true;
                closing_reply = into;
            }
        };
        if (pipelined) {
            // RFC 2920 3.1: RSET, MAIL, the RCPTs and DATA go as one group; the replies come
            // back in the same order.
            if (options.Reset) s.WriteLine("RSET");
            s.WriteLine(mail);
            for (const size_t i : envelope) s.WriteLine("RCPT TO:<" + recipients[i] + ">");
            s.WriteLine("DATA");
            if (options.Reset) reset = dialogue.Read(t.Mail);
            if (reset.Code / 100 == 2) {
                read(mail_reply, dialogue.Read(t.Mail));
                for (size_t k = 0; k < envelope.size() && !closing; ++k)
                    read(rcpt[k], dialogue.Read(t.Rcpt));
                if (!closing) {
                    data = dialogue.Read(t.DataStart);
                    data_answered = true;
                }
            }
        } else {
            if (options.Reset) reset = dialogue.Command("RSET", t.Mail);
            if (reset.Code / 100 == 2) {
                read(mail_reply, dialogue.Command(mail, t.Mail));
                for (size_t k = 0; k < envelope.size() && !closing && mail_reply.Code / 100 == 2;
                     ++k) {
                    read(rcpt[k],
                         dialogue.Command("RCPT TO:<" + recipients[envelope[k]] + ">", t.Rcpt));
                }
            }
        }
        // RFC 5321 4.1.1.5: a session whose RSET fails is in no known state.
        if (reset.Code / 100 != 2) {
            settle_open(RecipientState::RefusedForNow, reset.Code, reset.Text);
            close();
            return outcome;
        }
        if (mail_reply.Code / 100 != 2) {
            settle_open(StateOf(mail_reply.Code), mail_reply.Code, mail_reply.Text);
        } else {
            for (size_t k = 0; k < envelope.size(); ++k) {
                if (rcpt[k].Code == 0) continue;  // not answered: settled below
                out[envelope[k]] = {recipients[envelope[k]], StateOf(rcpt[k].Code), rcpt[k].Code,
                                    rcpt[k].Text};
            }
        }
        if (closing) {
            settle_open(RecipientState::RefusedForNow, closing_reply.Code, closing_reply.Text);
            close();
            return outcome;
        }
        bool any_accepted = false;
        for (const size_t i : envelope)
            any_accepted = any_accepted || out[i].State == RecipientState::Accepted;
        if (!pipelined) {
            if (!any_accepted) return outcome;
            data = dialogue.Command("DATA", t.DataStart);
        }
        data_answered = true;
        if (data.Code == kStartMailInput) {
            // With no recipient left the server still waits for the text (a pipelined DATA it
            // accepted): an empty one ends it, and its reply decides nothing.
            if (any_accepted) s.WriteMessage(message, false);
            s.WriteLine(".");
            const Reply final_reply = dialogue.Read(t.DataEnd);
            if (any_accepted) {
                outcome.FinalReply = final_reply.Text;
                settle_open(StateOf(final_reply.Code), final_reply.Code, final_reply.Text);
            }
            if (final_reply.Code == kServiceClosing) close();
        } else {
            if (any_accepted) {
                // 2xx to DATA is no answer RFC 5321 allows: nothing was sent, try again.
                settle_open(data.Code / 100 == 5 ? RecipientState::RefusedForGood
                                                 : RecipientState::RefusedForNow,
                            data.Code, data.Text);
            }
            if (data.Code == kServiceClosing) close();
        }
    } catch (...) {
        const std::string error = CurrentExceptionText();
        // Every recipient not refused by a reply of its own is tried again: a network failure,
        // or an answer that breaks the protocol, is temporary.
        settle_open(RecipientState::RefusedForNow, 0, error);
        outcome.Unanswered = !dialogue.Answered();
        close();
    }
    return outcome;
}

}  // namespace korvalo
