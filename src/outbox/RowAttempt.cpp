// One delivery attempt of a claimed row.
#include "outbox/RowAttempt.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "coders/IdEMailAddress.h"
#include "entry/ActivityLog.h"
#include "entry/RelayDelivery.h"
#include "message/ExtraHeaderFields.h"
#include "message/IdMessage.h"
#include "message/MimeTreeWriter.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"

namespace korvalo {
namespace {

// Column limits of the status columns.
constexpr size_t kErrorChars = 1024;
constexpr size_t kReplyChars = 1024;
constexpr size_t kBlobTextBytes = 32000;

bool IsAddress(const std::string& address) {
    return address.find('@') != std::string::npos &&
           address.find_first_of("\r\n") == std::string::npos;
}

std::string Trimmed(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

// The envelope of a message in the order SendMail's session uses (To, Cc, Bcc), and an
// "entry: why" text for every element that yields no address.
void EnvelopeOf(TIdMessage& message, std::vector<std::string>& envelope,
                std::vector<std::string>& not_addresses) {
    for (TIdEMailAddressList* list :
         {&message.Recipients(), &message.CCList(), &message.BccList()}) {
        for (int32_t i = 0; i < list->Count(); ++i) {
            const TIdEMailAddressItem& item = *list->Items(i);
            if (IsAddress(item.Address())) {
                envelope.push_back(item.Address());
            } else {
                // What the parser made of the element: its address, or the name it found.
                const std::string shown =
                    item.Address().empty() ? Trimmed(item.Name()) : item.Address();
                not_addresses.push_back("\"" + shown + "\": not sent: " +
                                        (item.Address().find_first_of("\r\n") != std::string::npos
                                             ? "the address contains a line break"
                                             : "this is not an address"));
            }
        }
    }
}

// `text` with `lines` added as lines of its own, cut to what the column holds.
std::string WithLines(const std::string& text, const std::vector<std::string>& lines) {
    std::string all = text;
    for (const std::string& line : lines) {
        if (!all.empty()) all += '\n';
        all += line;
    }
    return FitUtf8(all, SIZE_MAX, kBlobTextBytes);
}

// What the replies of a transaction say: a 421 or 4.7.x among them (slow down), and whether the
// server took DATA.
struct ReplySigns {
    bool SlowDown = false;
    bool TookData = false;
};
ReplySigns SignsOf(const TransactionOutcome& result) {
    ReplySigns signs;
    for (const std::string& reply : result.Replies) {
        const int32_t code = reply.size() >= 3 ? std::atoi(reply.substr(0, 3).c_str()) : 0;
        signs.SlowDown = signs.SlowDown || IsSessionBackoff(code, reply);
        signs.TookData = signs.TookData || code == 354;
    }
    return signs;
}

// The server took DATA and the connection broke before the reply to the final dot: the
// message may be in the server's hands.
bool AfterData(const TransactionOutcome& result) {
    return SignsOf(result).TookData && result.Broken && result.FinalReply.empty();
}

// A transaction that failed for a reason of the relay before it answered for any recipient
// and before the text went out: it could not be reached, or asked to slow down (421, 4.7.x),
// or the connection broke; a recipient's own refusal is never one.
bool RelayFailed(const TransactionOutcome& result, bool opened) {
    if (!opened) return true;
    if (AfterData(result) || !(SignsOf(result).SlowDown || result.Broken)) return false;
    for (const RecipientOutcome& outcome : result.Recipients) {
        if (outcome.Code != 0 && !IsSessionBackoff(outcome.Code, outcome.Reply)) return false;
    }
    return true;
}

// The reply or error the first recipient got, for the log.
std::string FirstReply(const TransactionOutcome& result) {
    return result.Recipients.empty() ? std::string() : result.Recipients.front().Reply;
}

}  // namespace

TRowAttempt::TRowAttempt(TAttemptSettings settings, Composer composer)
    : settings_(std::move(settings)), composer_(std::move(composer)) {
    if (!composer_)
        composer_ = [](TIdMessage& message, const TConfiguration& config,
                       const MailRequest& request) {
            // The strict address readers, as SendMail's: an element that cannot be one address
            // fails the row naming it (EIdEmailParseError), before anything is sent.
            ComposeMessage(message, request, ComposeSettingsOf(config));
        };
}

TRowAttempt::~TRowAttempt() { CloseSession(); }

void TRowAttempt::CloseSession() noexcept {
    // After a pause or a reload every relay is tried again from the first.
    for (auto& [key, relay] : relays_) {
        if (relay.smtp) relay.smtp->Close();
    }
    relays_.clear();
}

int64_t TRowAttempt::NowMs() const {
    if (settings_.NowMs) return settings_.NowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool TRowAttempt::OpenSession(Relay& relay, const TConfiguration& config, std::string& error) {
    try {
        relay.smtp = std::make_unique<TOutboxSmtpSession>();
        relay.smtp->Open(config, settings_.Timeouts, settings_.LogPath);
        return true;
    } catch (...) {
        error = CurrentExceptionText();
        relay.smtp.reset();
        return false;
    }
}

TAttemptOutcome TRowAttempt::Attempt(const TClaimedRow& row, const TOutboxConfiguration& all) {
    const TConfiguration& config = all.Main;
    TAttemptOutcome out;
    TRowMark& mark = out.Mark;
    mark.Id = row.Id;
    mark.MessageId = row.MessageId;
    mark.Delivered = row.DeliveredBefore;
    mark.Refused = row.Refused;
    const std::string id_text = std::to_string(row.Id);
    auto log = [&](int32_t level, const std::string& text) {
        WriteLog(settings_.LogPath, level, text);
        if (text.rfind("#ERROR", 0) == 0) out.LoggedErrors.push_back(text);
    };
    using Pending = std::optional<std::vector<std::string>>;
    const Pending& pending_before = row.Pending;
    const Pending none = std::vector<std::string>{};
    auto fail = [&](const std::string& error, const Pending& pending) {
        mark.State = TRowState::Failed;
        mark.Error = FitUtf8(error, kErrorChars);
        mark.Pending = pending;
        log(0, "#ERROR (-2)# - outbox row " + id_text + " failed: " + error);
        return out;
    };
    // A failure that is no SMTP outcome: the row is tried again, and failed once it has
    // ended so `limit` times, each with the same kind of trouble counted in its own column.
    auto retry_or_fail = [&](int32_t so_far, int32_t limit, const std::string& error,
                             const Pending& pending) {
        if (so_far + 1 >= limit)
            return fail(error + " (" + std::to_string(so_far + 1) + " attempts ended so)", pending);
        mark.State = TRowState::Retry;
        mark.Error = FitUtf8(error, kErrorChars);
        mark.Pending = pending;
        mark.Delay =
            RetryDelaySeconds(row.Attempts + 1, settings_.RetryInitial, settings_.RetryMax);
        log(1, "#ERROR (-2)# - outbox row " + id_text + ", attempt " +
                   std::to_string(row.Attempts + 1) + ", next in " + std::to_string(mark.Delay) +
                   " s: " + error);
        return out;
    };

    // The row's chain starts at its group; the worker knows the groups, the queue does not.
    const TConfiguration* start = &config;
    if (!row.Relay.empty()) {
        const auto group = all.Groups.find(row.Relay);
        if (group == all.Groups.end()) {
            const auto why = all.Unusable.find(row.Relay);
            return fail(
                "not sent: the relay \"" + row.Relay + "\" " +
                    (why != all.Unusable.end() ? "cannot be used: " + why->second
                                               : "is not configured: the configuration has no [" +
                                                     RelaySection(row.Relay) + "] group"),
                pending_before);
        }
        start = &group->second;
    }

    // The body is read where the row holds it: a large one is not held twice.
    MailRequest arguments{row.Sender, row.Recipients, row.Subject};
    arguments.BorrowedText = row.Body;
    // The columns are UTF8: non-ASCII text is labelled UTF-8 whatever mail_charset says.
    arguments.Charset = TextCharset::Utf8;
    arguments.Cc = row.Cc;
    arguments.Bcc = row.Bcc;
    arguments.ReplyTo = row.ReplyTo;
    arguments.Html = row.BodyHtml;
    arguments.Priority = row.Priority;
    const bool nested = !row.Attachments.empty() || !row.BodyHtml.empty();
    // The content transaction ends with the attempt, on every path.
    struct ContentDone {
        const ContentSource& source;
        bool used;
        ~ContentDone() {
            if (used && source.Done) source.Done();
        }
    } content_done{content_, nested};
    if (!row.Attachments.empty() && !content_.Open)
        return fail("not sent: this worker cannot read the row's attachments", pending_before);
    for (const TClaimedAttachment& file : row.Attachments) {
        const int64_t id = file.Id;
        arguments.Attachments.push_back({file.FileName, file.ContentType, file.ContentId,
                                         [this, id] { return content_.Open(id); }});
    }
    TIdMessage message;
    std::vector<std::string> envelope, not_addresses;
    std::string from;
    int64_t encoded_size = 0;
    try {
        // A header field or priority the queue let through but the message refuses is a fault
        // of the row itself: no later attempt would do better.
        arguments.ExtraHeaders = ParseExtraHeaderFields(row.Headers);
        composer_(message, config, arguments);
        if (nested) encoded_size = MimeTreeWriter::MeasureMessage(message);
        // The Message-ID stored in the row when it was first claimed, so that every attempt
        // carries the same one (RFC 5322 3.6.4) and the row names what the receiver saw.
        message.SetMessageId(row.MessageId);
        from = message.From().Address();
        EnvelopeOf(message, envelope, not_addresses);
    } catch (const EIdEmailParseError& e) {
        return fail("not sent: " + std::string(e.what()), pending_before);
    } catch (const EIdMessageException& e) {
        return fail("not sent: " + std::string(e.what()), pending_before);
    } catch (...) {
        mark.Fault = true;
        return retry_or_fail(row.Faults, kMaxFaults, "not sent: " + CurrentExceptionText(),
                             pending_before);
    }
    // A sender text that yields no address would go out as a bounce (MAIL FROM:<>, RFC 5321
    // 4.5.5), which it is not.
    if (!Trimmed(row.Sender).empty() && !IsAddress(from))
        return fail("not sent: sender \"" + row.Sender + "\" is not an address", pending_before);
    if (row.Pending) envelope = *row.Pending;
    if (envelope.empty()) {
        if (!not_addresses.empty()) {
            mark.Refused = WithLines(row.Refused, not_addresses);
            return fail(not_addresses.front(), none);
        }
        return fail("not sent: no recipient", none);
    }

    // The database's limit on the encoded message, before any command of the transaction.
    if (nested && content_.MaxMessageSize) {
        int64_t limit = 0;
        try {
            limit = content_.MaxMessageSize();
        } catch (...) {
            mark.Fault = true;
            return retry_or_fail(row.Faults, kMaxFaults, "not sent: " + CurrentExceptionText(),
                                 pending_before);
        }
        if (limit > 0 && encoded_size > limit)
            return fail("not sent: the message is " + std::to_string(encoded_size) +
                            " octets encoded, over max_message_size (" + std::to_string(limit) +
                            ")",
                        pending_before);
    }
    // RFC 1870 4: a server that names its largest message is not sent a larger one; the row
    // fails before MAIL FROM (the figure stays the same at the next attempt).
    std::string too_large;

    // The group, then its fallbacks: the first relay that can be reached and answers for the
    // recipients takes the row. A relay at its quota or paused is not asked at all.
    std::vector<const TConfiguration*> chain{start};
    for (const TConfiguration& fallback : start->Fallbacks) chain.push_back(&fallback);
    const int64_t now = NowMs();
    const auto recipients = static_cast<int32_t>(envelope.size());
    std::vector<const TConfiguration*> ready;
    int64_t free_at = 0;
    std::string wait_why, never_why;
    for (const TConfiguration* relay_config : chain) {
        const std::string key = RelayKey(*relay_config);
        const Relay& relay = relays_[key];
        TPaceVerdict verdict;
        if (relay.paused_until > now) {
            verdict = {TPaceVerdict::Later, relay.paused_until,
                       RelayLabel(*relay_config) +
                           " is paused: it asked to slow down or could "
                           "not be reached"};
        } else if (pacer_) {
            verdict = pacer_->When(key, recipients, now);
        }
        if (verdict.When == TPaceVerdict::Now) {
            ready.push_back(relay_config);
        } else if (verdict.When == TPaceVerdict::Never) {
            if (never_why.empty()) never_why = verdict.Why;
        } else if (free_at == 0 || verdict.AtMs < free_at) {
            free_at = verdict.AtMs;
            wait_why = verdict.Why;
        }
    }
    if (ready.empty()) {
        if (free_at == 0) return fail("not sent: " + never_why, pending_before);
        // Not an attempt: the row is due again when the first relay of its chain frees.
        mark.State = TRowState::Wait;
        mark.WaitMs = free_at - now;
        mark.Pending = pending_before;
        log(1, "outbox row " + id_text + " waits " + std::to_string((mark.WaitMs + 999) / 1000) +
                   " s: " + wait_why);
        return out;
    }

    TransactionOutcome result;
    std::string open_error;
    bool opened = false;
    const TConfiguration* used = ready.front();
    for (size_t i = 0; i < ready.size(); ++i) {
        const std::string key = RelayKey(*ready[i]);
        Relay& relay = relays_[key];
        const bool last = i + 1 == ready.size();
        // A relay that failed a moment ago waits while another one is left to try.
        if (!last && relay.passed_over_until > now) continue;
        auto send = [&] {
            const uint64_t server_limit = relay.smtp->Extensions().SizeLimit;
            if (nested && server_limit > 0 && static_cast<uint64_t>(encoded_size) > server_limit) {
                too_large = "not sent: the message is " + std::to_string(encoded_size) +
                            " octets encoded, over the server's SIZE limit (" +
                            std::to_string(server_limit) + ")";
                return TransactionOutcome{};
            }
            TransactionOutcome r = relay.smtp->Send(message, from, envelope);
            if (r.Broken) relay.smtp.reset();
            return r;
        };
        auto unreachable = [&] {
            TransactionOutcome r;
            for (const std::string& to : envelope)
                r.Recipients.push_back({to, RecipientState::RefusedForNow, 0, open_error});
            r.Broken = true;
            return r;
        };
        opened = true;
        if (relay.smtp) {
            result = send();
            // A connection the server closed while it lay idle fails before any reply: the
            // message goes again, once, over a new connection, and that costs no attempt.
            if (result.Broken && result.Unanswered) {
                opened = OpenSession(relay, *ready[i], open_error);
                result = opened ? send() : unreachable();
            }
        } else {
            opened = OpenSession(relay, *ready[i], open_error);
            result = opened ? send() : unreachable();
        }
        used = ready[i];
        if (!too_large.empty()) break;
        const bool relay_failed = RelayFailed(result, opened);
        if (relay_failed) out.FailedRelays.push_back(RelayKey(*ready[i]));
        if (last || !relay_failed) break;
        // Nothing of the row reached this relay's recipients: the next relay takes it.
        relay.passed_over_until = now + settings_.RetryInitial * 1000;
        if (relay.smtp) {
            relay.smtp->Close();
            relay.smtp.reset();
        }
        const std::string error = opened ? FirstReply(result) : open_error;
        mark.RelayErrors.emplace_back(key, error);
        const std::string failure = RelayFailureLogText(*ready[i], error, *ready[i + 1]);
        log(4, failure);
        out.LoggedErrors.push_back(Trimmed(failure));
    }
    if (!too_large.empty()) return fail(too_large, pending_before);
    const TConfiguration& relay_used = *used;
    const std::string used_key = RelayKey(relay_used);
    Relay& used_state = relays_[used_key];
    // A server that cannot be reached or refuses the session, or one that answers 421 or 4.7.x,
    // is not tried again for the other rows of the batch: they go back to the queue for a while
    // (with relay pauses: only the rows that have no other relay).
    if (!opened) {
        out.Backoff = true;
        out.BackoffReason = "no session with the server: " + open_error;
    } else if (SignsOf(result).SlowDown) {
        out.Backoff = true;
        out.BackoffReason = "the server asks to slow down";
    }
    if (out.Backoff) {
        out.BackoffRelay = used_key;
        if (relay_pauses_) {
            used_state.pause_seconds =
                used_state.pause_seconds == 0
                    ? settings_.RetryInitial
                    : std::min(used_state.pause_seconds * 2, settings_.RetryMax);
            used_state.paused_until = now + used_state.pause_seconds * 1000;
            out.PausedSeconds = used_state.pause_seconds;
            if (used_state.smtp) {
                used_state.smtp->Close();
                used_state.smtp.reset();
            }
        }
    }

    TRowDecision decision = DecideRow(result.Recipients, row.DeliveredBefore);
    std::vector<std::string> refused_now = not_addresses;
    refused_now.insert(refused_now.end(), decision.Refused.begin(), decision.Refused.end());
    mark.Refused = WithLines(row.Refused, refused_now);
    mark.Delivered = row.DeliveredBefore || !decision.Delivered.empty();
    mark.Reply = FitUtf8(result.FinalReply, kReplyChars);
    if (out.Backoff) {
        mark.RelayErrors.emplace_back(used_key, opened ? decision.LastError : out.BackoffReason);
        out.BackoffReason += " (" + decision.LastError + ")";
    }
    if (!decision.Delivered.empty()) {
        // What the relay took counts against its quota from now on.
        mark.RelayUsed = used_key;
        mark.RelayRecipients = static_cast<int32_t>(decision.Delivered.size());
        if (pacer_) pacer_->Record(used_key, mark.RelayRecipients, NowMs());
        used_state.pause_seconds = 0;
    }
    if (AfterData(result) && decision.State == TRowState::Retry) {
        // The server may hold the message: tried again a few times only, then an operator
        // decides.
        mark.ClosedAfterData = true;
        return retry_or_fail(row.ClosedAfterData, kMaxClosedAfterData, kClosedAfterDataText,
                             decision.Pending);
    }
    if (decision.State == TRowState::Failed && !not_addresses.empty() && decision.Refused.empty())
        decision.LastError = not_addresses.front();
    mark.State = decision.State;
    mark.Pending = decision.Pending;
    mark.Error = FitUtf8(decision.LastError, kErrorChars);
    if (decision.State == TRowState::Retry) {
        mark.Delay =
            RetryDelaySeconds(row.Attempts + 1, settings_.RetryInitial, settings_.RetryMax);
        log(1, "#ERROR (-2)# - outbox row " + id_text + ", attempt " +
                   std::to_string(row.Attempts + 1) + ", next in " + std::to_string(mark.Delay) +
                   " s: " + decision.LastError);
    } else if (decision.State == TRowState::Failed) {
        log(0, "#ERROR (-2)# - outbox row " + id_text + " failed: " + decision.LastError);
    } else {
        if (!refused_now.empty())
            log(0,
                "#ERROR (-2)# - outbox row " + id_text + " refused " + JoinAddresses(refused_now));
        log(2, RecipientsLogText(arguments));
        log(3, SenderLogText(arguments));
        log(4, ServerLogText(relay_used));
    }
    return out;
}

}  // namespace korvalo
