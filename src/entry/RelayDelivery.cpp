// Delivery through a chain of relays.
#include "entry/RelayDelivery.h"

#include "runtime/IdException.h"
#include "runtime/Text.h"
#include "transport/TlsIOHandler.h"

namespace korvalo {

namespace {

// RFC 5321 3.8: the service is closing the channel; it concerns the server, not the mail.
constexpr int32_t kServiceNotAvailable = 421;

// The result is a view into `command`, valid only as long as that text. Without a blank the whole
// command is the word, and a leading blank gives an empty word, which matches no verb.
std::string_view FirstWord(std::string_view command) {
    const size_t blank = command.find(' ');
    return blank == std::string_view::npos ? command : command.substr(0, blank);
}

}  // namespace

SmtpStage StageAfterCommand(SmtpStage current, std::string_view command) {
    // Tested first so that a later command of the same session, even a new MAIL, cannot move the
    // stage back and make ConcernsTheRelay allow a second delivery.
    if (current == SmtpStage::Dot) return current;
    if (command == ".") return SmtpStage::Dot;
    const std::string_view verb = FirstWord(command);
    if (SameText(verb, "EHLO") || SameText(verb, "HELO") || SameText(verb, "STARTTLS")) {
        return SmtpStage::Hello;
    }
    if (SameText(verb, "AUTH")) return SmtpStage::Auth;
    if (SameText(verb, "MAIL")) return SmtpStage::Mail;
    if (SameText(verb, "RCPT")) return SmtpStage::Rcpt;
    if (SameText(verb, "DATA")) return SmtpStage::Data;
    return current;
}

int16_t TStagedSmtp::SendCommand(const std::string& command, const std::vector<int16_t>& allowed) {
    // Set before the command goes out: if the send or the wait for its reply raises, the stage
    // already names the command that failed. For "." this matters most, since the reply can be
    // lost after the server has taken the mail.
    stage_ = StageAfterCommand(stage_, command);
    return TIdSMTP::SendCommand(command, allowed);
}

// The stage decides first, then the type of the error; an exception of a type not listed here
// counts as not the relay's.
bool ConcernsTheRelay(SmtpStage stage, const std::exception& error) {
    if (stage == SmtpStage::Dot) return false;
    if (const auto* reply = dynamic_cast<const EIdProtocolReplyError*>(&error)) {
        // Comes before the stage test, so a 421 to RCPT still moves on to the next relay, while a
        // 550 to RCPT does not and a 550 to MAIL does.
        if (reply->ReplyCode() == kServiceNotAvailable) return true;
        return stage != SmtpStage::Rcpt && stage != SmtpStage::Data;
    }
    // The connection: none, lost, too slow, or no TLS where it was due.
    return dynamic_cast<const EIdSocketError*>(&error) != nullptr ||
           dynamic_cast<const EIdConnectException*>(&error) != nullptr ||
           dynamic_cast<const EIdConnectTimeout*>(&error) != nullptr ||
           dynamic_cast<const EIdReadTimeout*>(&error) != nullptr ||
           dynamic_cast<const EIdWriteTimeout*>(&error) != nullptr ||
           dynamic_cast<const EIdConnClosedGracefully*>(&error) != nullptr ||
           dynamic_cast<const EIdClosedSocket*>(&error) != nullptr ||
           dynamic_cast<const EIdNotConnected*>(&error) != nullptr ||
           dynamic_cast<const EIdReplyLimitExceeded*>(&error) != nullptr ||
           dynamic_cast<const EIdReadLnMaxLineLengthExceeded*>(&error) != nullptr ||
           dynamic_cast<const ETlsError*>(&error) != nullptr;
}

int32_t RelayShareMs(int32_t remaining_ms, size_t relays_left) {
    // A negative value passes through as unlimited, and the test on `relays_left` also keeps a
    // count of 0 away from the division below.
    if (remaining_ms < 0 || relays_left <= 1) return remaining_ms;
    // Rounds down: 30000 ms with 3 relays left gives 10000. If 29000 ms remain when 2 are left,
    // the share is 14500, so time one relay did not use goes to those after it.
    return static_cast<int32_t>(remaining_ms / static_cast<int64_t>(relays_left));
}

std::string RelayLabel(const TConfiguration& relay) {
    // Appended in place: g++ 12 at -O3 warns (-Wrestrict) on "[" + std::string&& here.
    std::string label(1, '[');
    // An empty RelayName stands for the main section of the configuration.
    label += relay.RelayName.empty() ? std::string(kConfigurationSection)
                                     : RelaySection(relay.RelayName);
    label += ']';
    return label;
}

std::string RelayFailureLogText(const TConfiguration& relay, const std::string& error,
                                const TConfiguration& next) {
    // A reply's text ends with its line break; the line goes on after it.
    std::string_view text = error;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Only line breaks at the end of the error are cut; those inside a reply of several lines
    // stay. Example: "RELAY FAILED: mx1: 25 [Korvalo] - 421 busy - next [relay b]".
    return "      RELAY FAILED: " + relay.SmtpHost + ": " + IntToStr(relay.SmtpPort) + " " +
           RelayLabel(relay) + " - " + std::string(text) + " - next " + RelayLabel(next);
}

}  // namespace korvalo
