// The TCP client's connect.
#include "transport/IdTCPClient.h"

#include "runtime/IdException.h"
#include "runtime/ScopeExit.h"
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
    // A failed step drops the connection; the connect error is the one the caller learns.
    ScopeFail drop([this] { DropConnection(); });
    IOHandler()->Open();
    ResetConnectionState();
    IOHandler()->ConnectClient(host_, port_, bound_ip_, bound_port_, bound_port_min_,
                               bound_port_max_, timeout);
    ReportStatus(hsConnected, {host_});
    NotifyConnected();
}

std::string TIdTCPClient::ConnectAndReadAll() {
    Connect(TimeoutDefault);
    std::string text;
    {
        // A failed read still disconnects; the read error is the one the caller learns.
        ScopeFail disconnect([this] { Disconnect(); });
        text = ReadAll();
    }
    Disconnect();
    return text;
}

void TIdTCPClient::NotifyConnected() {
    if (OnConnected) OnConnected(this);
}

}  // namespace korvalo
