// Delivery through a chain of relays: the stage an SMTP session reached when it failed, which
// failures are the relay's own (so that the next relay may take the mail) and which are not, and
// each relay's share of the call's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "entry/Configuration.h"
#include "smtp/IdSMTP.h"

namespace korvalo {

// How far a session got: the last command it started (RFC 5321 3.3). Dot: the line "." that
// ends the mail data was started, so the server may have taken the mail.
enum class SmtpStage { Connect, Hello, Auth, Mail, Rcpt, Data, Dot };

// The stage after `command` was started at `current`: EHLO, HELO and STARTTLS are Hello, AUTH
// is Auth, MAIL, RCPT and DATA their own, "." is Dot; any other line (a step of a login) leaves
// the stage as it is. Dot is never left.
SmtpStage StageAfterCommand(SmtpStage current, std::string_view command);

// An SMTP session that knows its stage. Thread-compatible, as TIdSMTP.
class TStagedSmtp : public TIdSMTP {
  public:
    using TIdSMTP::SendCommand;
    using TIdSMTP::TIdSMTP;

    SmtpStage Stage() const noexcept { return stage_; }
    int16_t SendCommand(const std::string& command, const std::vector<int16_t>& allowed) override;

  private:
    SmtpStage stage_ = SmtpStage::Connect;
};

// Whether `error`, raised at `stage`, is the relay's own: no connection or a lost one, a TLS
// failure, a time-out, a 421 (RFC 5321 3.8), any refusal of the greeting, EHLO/HELO, the login or
// MAIL FROM. Never once the "." was started, whatever the error (the mail may have been
// taken: a second relay would send it twice), and never for a refused recipient or DATA other
// than 421, nor for an error of the message itself.
bool ConcernsTheRelay(SmtpStage stage, const std::exception& error);

// The time a relay may take of `remaining_ms` (-1: unlimited) when `relays_left` relays, itself
// included, are still to try: an equal part, the last relay all of it.
int32_t RelayShareMs(int32_t remaining_ms, size_t relays_left);

// "[Korvalo]" or "[relay NAME]".
std::string RelayLabel(const TConfiguration& relay);

// The level-4 line of a relay that failed before `next` was tried.
std::string RelayFailureLogText(const TConfiguration& relay, const std::string& error,
                                const TConfiguration& next);

}  // namespace korvalo
