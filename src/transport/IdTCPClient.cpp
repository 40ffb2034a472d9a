// The TCP client's connect.
#include "transport/IdTCPClient.h"

#include <exception>

#include "runtime/IdException.h"
#include "transport/IdIOHandlerSocket.h"

namespace korvalo {

void TIdTCPClient::Connect(int32_t timeout) {
    if (IOHandler() != nullptr && IOHandler()->IsConnected()) throw EIdAlreadyConnected();
    if (IOHandler() == nullptr) {
        auto* transport = new TIdIOHandlerSocket(this);
        SetIOHandler(transport);
        transport->OnStatus = OnStatus;
        SetOwnsIOHandler(true);
    }
    try {
        IOHandler()->Open();
        ResetConnectionState();
        IOHandler()->ConnectClient(host_, port_, bound_ip_, bound_port_, bound_port_min_,
                                   bound_port_max_, timeout);
        ReportStatus(hsConnected, {host_});
        NotifyConnected();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        try {
            DropConnection();
        } catch (...) {
            // The connect error is the one the caller learns.
        }
        std::rethrow_exception(error);
    }
}

std::string TIdTCPClient::ConnectAndReadAll() {
    Connect(TimeoutDefault);
    std::string text;
    try {
        text = ReadAll();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        try {
            Disconnect();
        } catch (...) {
            // The read error is the one the caller learns.
        }
        std::rethrow_exception(error);
    }
    Disconnect();
    return text;
}

void TIdTCPClient::NotifyConnected() {
    if (OnConnected) OnConnected(this);
}

}  // namespace korvalo
