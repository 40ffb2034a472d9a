// The base of components that report status texts and transfer progress (network objects and
// the message encoders).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "runtime/IdBaseComponent.h"
#include "runtime/Text.h"

namespace korvalo {

enum TIdStatus {
    hsResolving,
    hsConnecting,
    hsConnected,
    hsDisconnecting,
    hsDisconnected,
    hsStatusText,
    ftpTransfer,
    ftpReady,
    ftpAborted
};

enum TWorkMode { wmRead, wmWrite };

class TIdComponent;

using TIdStatusEvent =
    std::function<void(TIdComponent* sender, TIdStatus status, const std::string& text)>;
using TWorkEvent = std::function<void(TIdComponent* sender, TWorkMode mode, int64_t count)>;
using TWorkBeginEvent =
    std::function<void(TIdComponent* sender, TWorkMode mode, int64_t count_max)>;
using TWorkEndEvent = std::function<void(TIdComponent* sender, TWorkMode mode)>;

// The format text of a status ("Connecting to %s.").
const char* StatusText(TIdStatus status) noexcept;

class TIdComponent : public TIdBaseComponent {
  public:
    explicit TIdComponent(TComponent* owner = nullptr) : TIdBaseComponent(owner) {}

    // Formats StatusText(status) with the arguments (none: one empty text) and calls OnStatus.
    // Nothing is formatted when no handler is set.
    void ReportStatus(TIdStatus status, std::initializer_list<FormatArg> args = {});

    // Nested brackets per mode: only the outermost BeginWork/EndWork fire their events, and
    // progress outside a bracket is dropped. OnWork receives the running total.
    virtual void BeginWork(TWorkMode mode, int64_t count_max = 0);
    virtual void ReportWork(TWorkMode mode, int64_t count);
    virtual void EndWork(TWorkMode mode);

    TIdStatusEvent OnStatus;
    TWorkEvent OnWork;
    TWorkBeginEvent OnWorkBegin;
    TWorkEndEvent OnWorkEnd;

  private:
    struct WorkState {
        int64_t count = 0;
        int64_t count_max = 0;
        int32_t level = 0;
    };
    WorkState work_[2];
};

}  // namespace korvalo
