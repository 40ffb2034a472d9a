// The report of korvalo-outbox --status.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "entry/Configuration.h"
#include "outbox/OutboxStore.h"

namespace korvalo {

// A queued row older than this is a reason for exit status 1.
inline constexpr int64_t kOldQueuedSeconds = 3600;

// A text of the table in the report: a line break (CR, LF or CR LF) becomes a new line that
// starts with `indent`, deeper than any line of the report's own form, so no text can begin
// such a line; every other control byte and DEL is shown as \xNN.
std::string ReportText(std::string_view text, std::string_view indent);

// Writes the report; returns 0, or 1 when failed rows, stuck rows ('sending' whose lease ran
// out: no worker holds them) or a queued row older than kOldQueuedSeconds exist. Each relay of
// the status or with a quota in `quotas` (by RelayKey) gets a line: what it took in the last 24
// hours, its quota, its last error.
int WriteStatusReport(const TOutboxStatus& status, std::ostream& out,
                      const std::map<std::string, TRelayQuota>& quotas = {});

}  // namespace korvalo
