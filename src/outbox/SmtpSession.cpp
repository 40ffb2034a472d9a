// The outbox's SMTP session.
#include "outbox/SmtpSession.h"

#include <new>

#include "entry/MailJob.h"
#include "message/IdMessage.h"
#include "runtime/Exception.h"
#include "runtime/Text.h"

namespace korvalo {

void TOutboxSmtpSession::Open(const TConfiguration& config, const TSmtpTimeouts& timeouts,
                              bool use_pipelining, const std::string& log_path) {
    timeouts_ = timeouts;
    transactions_ = 0;
    pipelining_ = false;
    SetMailAgent(kMailAgent);
    SetHost(config.SmtpHost);
    SetPort(config.SmtpPort);
    SetUsername(config.SmtpUsername);
    SetPassword(config.SmtpPassword);
    ApplyTransportSettings(*this, config, log_path);
    SetAuthenticationType(config.SmtpUsername.empty() ? atNone : atLogin);
    SetReadTimeout(timeouts_.Greeting);
    Connect(timeouts_.Greeting);
    // The EHLO reply is the last one read; its keyword lines follow the greeting line.
    if (LastReply().NumericCode() == 250) {
        const TStringList& lines = LastReply().Text();
        for (int32_t i = 1; i < lines.Count(); ++i) {
            if (SameText(Trim(lines[i]), "PIPELINING")) pipelining_ = use_pipelining;
        }
    }
    try {
        if (AuthenticationType() != atNone && IsAuthSchemeAvailable(AuthenticationType()))
            Authenticate();
    } catch (...) {
        Close();
        throw;
    }
}

std::string TOutboxSmtpSession::ReplyLine() const {
    const TIdRFCReply& reply = LastReply();
    std::string text = IntToStr(reply.NumericCode());
    const TStringList& lines = reply.Text();
    for (int32_t i = 0; i < lines.Count(); ++i) text += " " + lines[i];
    return text;
}

namespace {

bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

TDeliveryResult TOutboxSmtpSession::Deliver(TIdMessage& message, const std::string& from,
                                            const std::vector<std::string>& recipients) {
    TDeliveryResult result;
    // Recipients whose address could smuggle a command (RFC 5321 2.3.8) are refused here.
    std::vector<size_t> envelope;
    for (size_t i = 0; i < recipients.size(); ++i) {
        TRecipientOutcome outcome{recipients[i], 0, ""};
        if (HasLineBreak(recipients[i]) || recipients[i].empty()) {
            outcome.Code = 553;
            outcome.Reply = "553 not sent: the address is empty or contains a line break";
        } else {
            envelope.push_back(i);
        }
        result.Recipients.push_back(std::move(outcome));
    }
    auto settle_open = [&](int32_t code, const std::string& reply) {
        for (size_t i : envelope)
            if (result.Recipients[i].Code == 0 || result.Recipients[i].Code / 100 == 2) {
                result.Recipients[i].Code = code;
                result.Recipients[i].Reply = reply;
            }
    };
    bool answered = false;
    bool dot_sent = false;
    auto note = [&](int32_t code, const std::string& reply) {
        answered = true;
        if (IsSessionBackoff(code, reply)) result.Backoff = true;
        if (code == 421) result.Broken = true;
    };
    if (envelope.empty()) return result;
    if (HasLineBreak(from)) {
        settle_open(553, "553 MAIL FROM not sent: the address contains a line break");
        return result;
    }
    try {
        const bool reset = transactions_ > 0;
        ++transactions_;
        std::vector<int32_t> rcpt_codes(envelope.size(), 0);
        std::vector<std::string> rcpt_texts(envelope.size());
        int32_t mail_code = 0, data_code = 0;
        std::string mail_text, data_text;
        auto read = [&](int32_t timeout, int32_t& code, std::string& text) {
            SetReadTimeout(timeout);
            code = ReadReply({});
            text = ReplyLine();
            note(code, text);
        };
        if (pipelining_) {
            // RFC 2920 3.1: RSET, MAIL, RCPT and DATA go as one group, then the replies are
            // read in the same order.
            if (reset) WriteLine("RSET");
            WriteLine("MAIL FROM:<" + from + ">");
            for (size_t i : envelope) WriteLine("RCPT TO:<" + recipients[i] + ">");
            WriteLine("DATA");
            if (reset) {
                int32_t code;
                std::string text;
                read(timeouts_.Mail, code, text);
            }
            read(timeouts_.Mail, mail_code, mail_text);
            for (size_t k = 0; k < envelope.size(); ++k)
                read(timeouts_.Rcpt, rcpt_codes[k], rcpt_texts[k]);
            read(timeouts_.DataStart, data_code, data_text);
        } else {
            if (reset) {
                SetReadTimeout(timeouts_.Mail);
                SendCommand("RSET", -1);
                note(LastReply().NumericCode(), ReplyLine());
                if (result.Broken) {
                    settle_open(LastReply().NumericCode(), ReplyLine());
                    Close();
                    return result;
                }
            }
            SetReadTimeout(timeouts_.Mail);
            mail_code = SendCommand("MAIL FROM:<" + from + ">", -1);
            mail_text = ReplyLine();
            note(mail_code, mail_text);
            if (mail_code / 100 == 2) {
                for (size_t k = 0; k < envelope.size() && !result.Broken; ++k) {
                    SetReadTimeout(timeouts_.Rcpt);
                    rcpt_codes[k] = SendCommand("RCPT TO:<" + recipients[envelope[k]] + ">", -1);
                    rcpt_texts[k] = ReplyLine();
                    note(rcpt_codes[k], rcpt_texts[k]);
                }
            }
        }
        if (mail_code / 100 != 2) {
            settle_open(mail_code, mail_text);
        } else {
            for (size_t k = 0; k < envelope.size(); ++k) {
                TRecipientOutcome& o = result.Recipients[envelope[k]];
                o.Code = rcpt_codes[k];
                o.Reply = rcpt_texts[k];
                if (o.Code == 0) o.Reply = "not tried: the session ended";
            }
        }
        bool any_accepted = false;
        for (size_t i : envelope)
            any_accepted = any_accepted || result.Recipients[i].Code / 100 == 2;
        if (!pipelining_ && any_accepted && !result.Broken) {
            SetReadTimeout(timeouts_.DataStart);
            data_code = SendCommand("DATA", -1);
            data_text = ReplyLine();
            note(data_code, data_text);
        }
        if (data_code == 354) {
            message.ExtraHeaders().SetValues("X-Mailer", MailAgent());
            if (any_accepted) WriteMessage(message, false);
            // With no recipient left the server still waits for the text (a pipelined DATA
            // it accepted): an empty one ends it, and its reply is of no interest.
            WriteLine(".");
            dot_sent = any_accepted;
            SetReadTimeout(timeouts_.DataEnd);
            const int32_t code = ReadReply({});
            const std::string text = ReplyLine();
            note(code, text);
            if (any_accepted) {
                result.FinalReply = text;
                // Every recipient the server accepted takes the final reply as its outcome.
                settle_open(code, text);
            }
        } else if (any_accepted) {
            settle_open(data_code, data_text.empty() ? "DATA not answered" : data_text);
        }
    } catch (...) {
        const std::string error = CurrentExceptionText();
        for (size_t i : envelope) {
            TRecipientOutcome& o = result.Recipients[i];
            // Every recipient not refused for good is tried again: a network failure, or a
            // reply that breaks the protocol, is temporary.
            if (o.Code / 100 != 5) {
                o.Code = 0;
                o.Reply = error;
            }
        }
        result.Broken = true;
        result.Unanswered = !answered;
        result.AfterData = dot_sent;
    }
    if (result.Broken) Close();
    return result;
}

void TOutboxSmtpSession::Close() noexcept {
    try {
        Disconnect();
    } catch (...) {
    }
}

}  // namespace korvalo
