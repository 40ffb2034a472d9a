// Status and progress notifications of components.
#include "runtime/IdComponent.h"

namespace korvalo {

// The result is a pattern for Format. The last four statuses have no wording of their own, so "%s"
// passes the caller's text through.
const char* StatusText(TIdStatus status) noexcept {
    switch (status) {
        case hsResolving:
            return "Resolving hostname %s.";
        case hsConnecting:
            return "Connecting to %s.";
        case hsConnected:
            return "Connected.";
        case hsDisconnecting:
            return "Disconnecting.";
        case hsDisconnected:
            return "Disconnected.";
        case hsStatusText:
        case ftpTransfer:
        case ftpReady:
        case ftpAborted:
            break;
    }
    return "%s";
}

void TIdComponent::ReportStatus(TIdStatus status, std::initializer_list<FormatArg> args) {
    if (!OnStatus) return;
    OnStatus(this, status, Format(StatusText(status), args));
}

void TIdComponent::BeginWork(TWorkMode mode, int64_t count_max) {
    WorkState& state = work_[mode];
    // Only the outermost call sets the total: BeginWork(wmWrite, 100) followed by
    // BeginWork(wmWrite, 40) leaves count_max at 100 and raises level to 2.
    if (++state.level == 1) {
        state.count_max = count_max;
        state.count = 0;
        if (OnWorkBegin) OnWorkBegin(this, mode, count_max);
    }
}

void TIdComponent::ReportWork(TWorkMode mode, int64_t count) {
    WorkState& state = work_[mode];
    if (state.level <= 0) return;
    // The argument is an increment: reports of 300 and 200 reach the handler as 300 and 500.
    state.count += count;
    if (OnWork) OnWork(this, mode, state.count);
}

void TIdComponent::EndWork(TWorkMode mode) {
    WorkState& state = work_[mode];
    // The event fires before the level drops, and an unmatched EndWork leaves the level at 0.
    if (state.level == 1 && OnWorkEnd) OnWorkEnd(this, mode);
    if (state.level > 0) --state.level;
}

}  // namespace korvalo
