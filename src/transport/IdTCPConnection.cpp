// The buffered connection: input buffer, line reads, coalesced writes, peer-close detection and
// the command/reply exchange.
#include "transport/IdTCPConnection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "runtime/IdException.h"
#include "runtime/ScopeExit.h"
#include "runtime/Streams.h"
#include "runtime/Text.h"
#include "transport/IdIOHandlerSocket.h"
#include "transport/ReplyAssembler.h"

namespace korvalo {

namespace {

constexpr char kLF = '\n';
constexpr char kCR = '\r';
constexpr const char* kCRLF = "\r\n";

// Socket errors a receive tolerates: the socket is dropped, buffered data can still be read.
constexpr int32_t kErrShutdown = 108;     // cannot send after transport endpoint shutdown
constexpr int32_t kErrConnAborted = 103;  // software caused connection abort
constexpr int32_t kErrConnReset = 104;    // connection reset by peer (also broken pipe)
// A send that found no room (non-blocking transport): wait for room, then send again.
constexpr int32_t kErrWouldBlock = Id_WSAEWOULDBLOCK;

// The process-wide stack; every connection holds a share of it through TIdComponent.
TIdStack& Stack() {
    TIdStack* stack = GlobalStack();
    if (stack == nullptr) throw EIdException("No socket stack.");
    return *stack;
}

// Tests the result of a transport call: true when it failed with one of `ignored` (its number
// in `error`), false when it did not fail; any other failure raises EIdSocketError.
bool SocketErrorIgnored(int32_t result, std::initializer_list<int32_t> ignored, int32_t& error) {
    error = 0;
    if (result != -1) return false;
    TIdStack& stack = Stack();
    bool tolerated = stack.CheckSocketResult(result, ignored);
    error = stack.LastErrorNumber();
    return tolerated;
}

[[noreturn]] void RaiseSocketError(int32_t error) { Stack().RaiseSocketError(error); }

bool HasLineBreak(const std::string& text) { return FindLineBreak(text) != std::string::npos; }

}  // namespace

TIdTCPConnection::TIdTCPConnection(TComponent* owner)
    : TIdComponent(owner),
      greeting_(std::make_unique<TIdRFCReply>()),
      input_buffer_(std::make_unique<TIdManagedBuffer>()),
      last_reply_(std::make_unique<TIdRFCReply>()),
      receive_chunk_(std::make_unique<TIdSimpleBuffer>()) {
    // Read progress counts bytes as the reader consumes them, not as they arrive.
    input_buffer_->BytesRemoved = [this](TIdSimpleBuffer*, int32_t count) {
        ReportWork(wmRead, count);
    };
}

TIdTCPConnection::~TIdTCPConnection() {
    // What the caller wrote still goes out; a destructor cannot report a failure.
    try {
        if (io_handler_ != nullptr && io_handler_->IsConnected()) FlushWriteBuffer();
    } catch (...) {
    }
    write_buffer_.clear();
    destroying_ = true;
    try {
        DropConnection();
    } catch (...) {
    }
    if (owns_io_handler_) DestroyOwnedIOHandler();
    if (io_handler_ != nullptr) RemoveFreeNotification(io_handler_);
    io_handler_ = nullptr;
    input_buffer_->BytesRemoved = nullptr;
}

TIdIOHandlerSocket* TIdTCPConnection::SocketTransport() const noexcept {
    return dynamic_cast<TIdIOHandlerSocket*>(io_handler_);
}

void TIdTCPConnection::DestroyOwnedIOHandler() {
    TIdIOHandler* handler = io_handler_;
    io_handler_ = nullptr;
    owns_io_handler_ = false;
    write_buffer_.clear();
    if (handler == nullptr) return;
    RemoveFreeNotification(handler);
    delete handler;
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* value) {
    if (value == io_handler_) return;
    if (!write_buffer_.empty() && io_handler_ != nullptr && io_handler_->IsConnected()) {
        FlushWriteBuffer();
    }
    write_buffer_.clear();
    if (owns_io_handler_) {
        DestroyOwnedIOHandler();
    } else if (io_handler_ != nullptr) {
        RemoveFreeNotification(io_handler_);
    }
    io_handler_ = value;
    if (value != nullptr) {
        FreeNotification(value);
        if (deadline_ != nullptr) value->SetDeadline(deadline_);
    }
}

void TIdTCPConnection::SetDeadline(const DeliveryDeadline* deadline) noexcept {
    deadline_ = deadline;
    if (io_handler_ != nullptr) io_handler_->SetDeadline(deadline);
}

int32_t TIdTCPConnection::BoundWait(int32_t timeout, bool& by_deadline) const noexcept {
    by_deadline = false;
    if (deadline_ == nullptr || deadline_->Unlimited()) return timeout;
    const int32_t left = deadline_->RemainingMs();
    if (timeout >= 0 && timeout <= left) return timeout;
    by_deadline = true;
    return left;
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
    if (operation == TOperation::opRemove && component != nullptr && component == io_handler_) {
        io_handler_ = nullptr;
        owns_io_handler_ = false;
        write_buffer_.clear();
    }
    TIdComponent::Notification(component, operation);
}

// --- Connection state ------------------------------------------------------------------------

void TIdTCPConnection::NotifyDisconnected() {
    if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::ResetConnectionState() {
    input_buffer_->Clear();
    closed_gracefully_ = false;
}

void TIdTCPConnection::CheckDisconnected(OnClose on_close, BufferedBytes buffered) {
    bool disconnected = false;
    if (closed_gracefully_ || io_handler_ == nullptr) {
        if (io_handler_ != nullptr) {
            if (io_handler_->IsConnected()) {
                DropConnection();
                ReportStatus(hsDisconnected);
                NotifyDisconnected();
            }
            disconnected = true;
        }
    } else {
        disconnected = !io_handler_->IsConnected();
    }
    if (disconnected && on_close == OnClose::Raise &&
        (input_buffer_->Empty() || buffered == BufferedBytes::Ignore)) {
        throw EIdConnClosedGracefully();
    }
}

bool TIdTCPConnection::IsConnected() {
    CheckDisconnected(OnClose::Report);
    return io_handler_ != nullptr && io_handler_->IsConnected();
}

void TIdTCPConnection::DropConnection() {
    if (io_handler_ == nullptr) return;
    if (!destroying_ && !write_buffer_.empty() && io_handler_->IsConnected()) {
        // The close still happens; the send error is what the caller learns.
        ScopeFail close_anyway([this] {
            closed_gracefully_ = true;
            if (io_handler_ != nullptr) io_handler_->Close();
        });
        FlushWriteBuffer();
    }
    write_buffer_.clear();
    if (io_handler_ == nullptr) return;
    closed_gracefully_ = true;
    if (!destroying_) io_handler_->Close();
}

void TIdTCPConnection::Disconnect() {
    ReportStatus(hsDisconnecting);
    // An error sending the held bytes reaches the caller after all these steps ran.
    ScopeExit finish([this] {
        if (owns_io_handler_) DestroyOwnedIOHandler();
        NotifyDisconnected();
        ReportStatus(hsDisconnected);
    });
    DropConnection();
}

int32_t TIdTCPConnection::PollPeerClosed(OnClose on_close) {
    return FillInputBuffer(on_close, 1, OnTimeout::Report);
}

// --- Reading -----------------------------------------------------------------------------------

int32_t TIdTCPConnection::FillInputBuffer(OnClose on_close, int32_t timeout, OnTimeout on_timeout) {
    // A command must be on the wire before its reply is awaited.
    FlushWriteBuffer();
    if (timeout == TimeoutDefault) timeout = read_timeout_ == 0 ? TimeoutInfinite : read_timeout_;
    CheckDisconnected(on_close);
    if (!IsConnected()) {
        if (on_close == OnClose::Raise) throw EIdNotConnected();
        return 0;
    }
    int32_t n = 0;
    do {
        bool by_deadline = false;
        const int32_t wait = BoundWait(timeout, by_deadline);
        // Receive into space kept between calls: clearing a fresh 32 KiB for every receive
        // cost more than the few bytes of a reply; nor is the space cleared when it is made.
        const size_t wanted = static_cast<size_t>(std::max(recv_buffer_size_, 1));
        if (receive_space_size_ != wanted) {
            receive_space_ = std::make_unique_for_overwrite<char[]>(wanted);
            receive_space_size_ = wanted;
        }
        // The wait and the receive in one step where the transport can (one system call).
        bool timed_out = false;
        n = io_handler_->ReceiveWithin(receive_space_.get(), static_cast<int32_t>(wanted), wait,
                                       timed_out);
        if (timed_out) {
            if (on_timeout == OnTimeout::Raise || by_deadline) throw EIdReadTimeout();
            return -1;
        }
        closed_gracefully_ = (n == 0);
        if (n == -1) {
            int32_t error = 0;
            if (SocketErrorIgnored(n, {kErrShutdown, kErrConnAborted}, error)) {
                n = 0;
                DropConnection();
                // Buffered data stays readable; only an empty buffer reports the error now.
                if (input_buffer_->Empty()) RaiseSocketError(error);
            }
        }
        if (n > 0) {
            if (ascii_filter_) {
                char* bytes = receive_space_.get();
                for (int32_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(bytes[i] & 0x7F);
            }
            receive_chunk_->Clear();
            receive_chunk_->Append(std::string_view(receive_space_.get(), static_cast<size_t>(n)));
            input_buffer_->Append(receive_chunk_->Bytes());
        }
        CheckDisconnected(on_close);
    } while (n == 0 && IsConnected());
    return n;
}

std::string TIdTCPConnection::ReadLine(const std::string& terminator_arg, int32_t timeout,
                                       int32_t max_length) {
    if (max_length == kUseMaxLineLength) max_length = max_line_length_;
    const std::string terminator = terminator_arg.empty() ? std::string(1, kLF) : terminator_arg;
    line_was_split_ = false;
    line_read_empty_ = false;

    auto exceeds = [&](size_t length) {
        return max_length > 0 && length > static_cast<size_t>(max_length);
    };
    auto over_long = [&]() -> std::string {
        if (max_line_action_ == maException) throw EIdReadLnMaxLineLengthExceeded();
        line_was_split_ = true;
        return input_buffer_->Extract(max_length);
    };

    size_t found = std::string::npos;  // 0-based position of the terminator
    size_t searched = 0;               // bytes already searched
    for (;;) {
        if (!input_buffer_->Empty()) {
            std::string_view bytes = input_buffer_->Bytes();
            // Search only the new bytes, plus the tail that may hold the start of a terminator
            // split across two receives.
            size_t overlap = terminator.size() - 1;
            size_t from = searched > overlap ? searched - overlap : 0;
            found = bytes.find(terminator, from);
            searched = bytes.size();
        }
        if (found != std::string::npos) {
            if (exceeds(found)) return over_long();
            break;
        }
        if (exceeds(searched)) return over_long();
        // A close seen earlier ends the read even when a partial line is buffered.
        CheckDisconnected(OnClose::Raise, BufferedBytes::Ignore);
        if (FillInputBuffer(OnClose::Raise, timeout,
                            timeout == TimeoutDefault ? OnTimeout::Raise : OnTimeout::Report) ==
            0) {
            line_read_empty_ = true;
            return std::string();
        }
    }

    std::string line = input_buffer_->Extract(static_cast<int32_t>(found + terminator.size()));
    line.resize(line.size() - terminator.size());
    if (terminator.size() == 1 && terminator[0] == kLF && !line.empty() && line.back() == kCR) {
        line.pop_back();
    }
    return line;
}

std::string TIdTCPConnection::ReadNonEmptyLine(int32_t fail_count) {
    std::string result;
    int32_t attempts = 0;
    while (result.empty() && attempts < fail_count) {
        ++attempts;
        result = Trim(ReadLine(std::string(1, kLF), TimeoutDefault, kUseMaxLineLength));
    }
    return result;
}

void TIdTCPConnection::ReadBytes(void* buffer, int32_t count) {
    if (count <= 0) return;
    while (input_buffer_->LogicalSize() < static_cast<size_t>(count)) {
        FillInputBuffer(OnClose::Raise);
    }
    std::memcpy(buffer, input_buffer_->Bytes().data(), static_cast<size_t>(count));
    input_buffer_->Remove(count);
}

std::string TIdTCPConnection::TakeAvailable() {
    if (IsConnected()) FillInputBuffer(OnClose::Report);
    return input_buffer_->Extract(static_cast<int32_t>(input_buffer_->LogicalSize()));
}

std::string TIdTCPConnection::ReadAll() {
    std::string result;
    BeginWork(wmRead, 0);
    ScopeExit end_work([this] { EndWork(wmRead); });
    while (IsConnected()) result += TakeAvailable();
    return result;
}

void TIdTCPConnection::CaptureLines(TStringList* target, int32_t& line_count,
                                    const std::string& delimiter, bool is_message) {
    CaptureLinesTo(target, nullptr, line_count, delimiter, is_message);
}

void TIdTCPConnection::CaptureLines(TStream* target, int32_t& line_count,
                                    const std::string& delimiter, bool is_message) {
    CaptureLinesTo(nullptr, target, line_count, delimiter, is_message);
}

void TIdTCPConnection::CaptureLinesTo(TStringList* list, TStream* stream, int32_t& line_count,
                                      const std::string& delimiter, bool is_message) {
    line_count = 0;
    BeginWork(wmRead, 0);
    ScopeExit end_work([this] { EndWork(wmRead); });
    for (;;) {
        std::string line = ReadLine(std::string(1, kLF), TimeoutDefault, kUseMaxLineLength);
        if (line == delimiter) break;
        // RFC 5321 4.5.2: the sender doubled a leading dot.
        if (is_message && line.size() >= 2 && line[0] == '.' && line[1] == '.') {
            line.erase(0, 1);
        }
        ++line_count;
        if (list != nullptr) {
            list->Add(std::move(line));
        } else if (stream != nullptr) {
            line += kLF;
            stream->WriteBuffer(line.data(), line.size());
        }
    }
}

// --- Command exchange ----------------------------------------------------------------------

int16_t TIdTCPConnection::CheckReplyCode(int16_t code, const std::vector<int16_t>& allowed) {
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end()) {
        RaiseReplyError();
    }
    return code;
}

int16_t TIdTCPConnection::ReadReply(const std::vector<int16_t>& allowed) {
    // The lines go once from the input buffer into one block, which becomes the reply's; the
    // block of the reply before is the space for it.
    ReplyAssembler assembler(max_line_length_, max_line_action_ == maSplit,
                             std::move(reply_space_));
    for (;;) {
        if (!input_buffer_->Empty()) {
            const size_t used = assembler.Feed(input_buffer_->Bytes());
            if (used > 0) input_buffer_->Remove(static_cast<int32_t>(used));
            if (assembler.Complete()) break;
        }
        // A close seen earlier ends the read even when a partial line is buffered.
        CheckDisconnected(OnClose::Raise, BufferedBytes::Ignore);
        FillInputBuffer(OnClose::Raise, TimeoutDefault, OnTimeout::Raise);
    }
    last_reply_->TakeReplyBlock(assembler.Block());
    reply_space_ = std::move(assembler.Block());
    return CheckReplyCode(static_cast<int16_t>(last_reply_->NumericCode()), allowed);
}

void TIdTCPConnection::RaiseReplyError() {
    throw EIdProtocolReplyError(last_reply_->NumericCode(), last_reply_->ErrorText());
}

void TIdTCPConnection::RaiseReplyErrorAs(const TIdExceptionClass& error_class) {
    std::rethrow_exception(error_class(last_reply_->ErrorText()));
}

int16_t TIdTCPConnection::SendCommand(const std::string& command,
                                      const std::vector<int16_t>& allowed) {
    // One command is one line (RFC 5321 2.3.8): a caller's text must never add a command.
    if (HasLineBreak(command)) {
        throw EIdException("Command not sent: it contains a line break (CR or LF).");
    }
    WriteLine(command);
    return ReadReply(allowed);
}

int16_t TIdTCPConnection::SendCommand(const std::string& command, int16_t allowed) {
    if (allowed == kAnyReplyCode) return SendCommand(command, std::vector<int16_t>{});
    return SendCommand(command, std::vector<int16_t>{allowed});
}

// --- Writing -----------------------------------------------------------------------------------

void TIdTCPConnection::WriteText(const std::string& text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t count = std::min<size_t>(text.size() - pos, INT32_MAX);
        WriteBytes(text.data() + pos, static_cast<int32_t>(count));
        pos += count;
    }
}

void TIdTCPConnection::WriteLine(const std::string& text) {
    const size_t size = text.size() + 2;
    if (capture_ == nullptr && send_buffer_size_ > 0 &&
        write_buffer_.size() + size < static_cast<size_t>(send_buffer_size_)) {
        // The line fits into the write buffer without filling it: what WriteBytes does with
        // text + CR LF, without the copy.
        CheckDisconnected(OnClose::Raise, BufferedBytes::Ignore);
        if (!IsConnected()) throw EIdNotConnected();
        write_buffer_.append(text);
        write_buffer_.append(kCRLF);
        return;
    }
    WriteText(text + kCRLF);
}

void TIdTCPConnection::WriteLines(const TStringList& lines, bool write_count) {
    if (write_count) WriteInt32(lines.Count(), true);
    for (const std::string& line : lines) WriteLine(line);
}

void TIdTCPConnection::WriteInt32(int32_t value, bool convert) {
    uint32_t bits = static_cast<uint32_t>(value);
    if (convert) bits = Stack().HostToNet32(bits);
    WriteBytes(&bits, sizeof bits);
}

void TIdTCPConnection::WriteBytes(const void* buffer, int32_t count, bool write_now) {
    if (count <= 0) return;
    if (capture_ != nullptr) {
        capture_->append(static_cast<const char*>(buffer), static_cast<size_t>(count));
        return;
    }
    // The checks belong to the write, even when its bytes leave later.
    CheckDisconnected(OnClose::Raise, BufferedBytes::Ignore);
    if (!IsConnected()) throw EIdNotConnected();

    const char* bytes = static_cast<const char*>(buffer);
    size_t left = static_cast<size_t>(count);
    if (send_buffer_size_ <= 0) {
        FlushWriteBuffer();
        SendToTransport(bytes, left);
        return;
    }
    const size_t capacity = static_cast<size_t>(send_buffer_size_);
    if (!write_buffer_.empty()) {
        size_t take = std::min(left, capacity - std::min(capacity, write_buffer_.size()));
        write_buffer_.append(bytes, take);
        bytes += take;
        left -= take;
        if (write_buffer_.size() >= capacity) FlushWriteBuffer();
    }
    if (left >= capacity) {
        // A block of at least a buffer's size goes out directly, without a copy.
        SendToTransport(bytes, left);
    } else if (left > 0) {
        write_buffer_.assign(bytes, left);
    }
    if (write_now) FlushWriteBuffer();
}

std::string TIdTCPConnection::CaptureWrites(const std::function<void()>& write) {
    std::string captured;
    std::string* outer = capture_;
    capture_ = &captured;
    ScopeExit restore([this, outer] { capture_ = outer; });
    write();
    return captured;
}

void TIdTCPConnection::FlushWriteBuffer() {
    if (write_buffer_.empty()) return;
    // Nothing is retried: the held bytes are gone from the buffer whatever the send does.
    std::string bytes;
    bytes.swap(write_buffer_);
    SendToTransport(bytes.data(), bytes.size());
    // The space goes back for the next writes (a command a reply, the whole dialogue long).
    if (write_buffer_.empty()) {
        bytes.clear();
        write_buffer_.swap(bytes);
    }
}

void TIdTCPConnection::SendToTransport(const char* bytes, size_t count) {
    size_t pos = 0;
    while (pos < count) {
        if (io_handler_ == nullptr) throw EIdNotConnected();
        int32_t chunk = static_cast<int32_t>(std::min<size_t>(count - pos, INT32_MAX));
        int32_t n = io_handler_->Send(bytes + pos, chunk);
        const int send_errno = errno;  // the close check below must not replace it
        closed_gracefully_ = (n == 0);
        CheckDisconnected(OnClose::Raise);
        errno = send_errno;
        int32_t error = 0;
        if (SocketErrorIgnored(n, {kErrShutdown, kErrConnAborted, kErrConnReset, kErrWouldBlock},
                               error)) {
            if (error == kErrWouldBlock) {
                // No room: the peer reads slowly or not at all; wait no longer than the call may.
                bool by_deadline = false;
                if (!io_handler_->WaitWritable(BoundWait(TimeoutInfinite, by_deadline))) {
                    throw EIdWriteTimeout();
                }
                continue;
            }
            // Report the send's own error, not whatever closing the socket leaves behind.
            DropConnection();
            RaiseSocketError(error);
        }
        ReportWork(wmWrite, n);
        pos += static_cast<size_t>(n);
    }
}

void TIdTCPConnection::WriteFromStream(TStream& stream, bool from_start, bool write_byte_count,
                                       int64_t size) {
    if (from_start) stream.Seek(0, SeekOrigin::Beginning);
    int64_t position = stream.Position();
    int64_t end = size == 0 ? stream.Size() : position + size;
    int64_t remaining = std::max<int64_t>(0, end - position);
    if (write_byte_count) WriteInt32(static_cast<int32_t>(remaining), true);
    BeginWork(wmWrite, remaining);
    ScopeExit end_work([this] { EndWork(wmWrite); });
    const size_t chunk_size =
        static_cast<size_t>(send_buffer_size_ > 0 ? send_buffer_size_ : kDefaultSendBufferSize);
    std::string chunk(chunk_size, '\0');
    while (remaining > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining, chunk_size));
        size_t got = stream.Read(chunk.data(), want);
        if (got == 0) throw EIdNoDataToRead();
        WriteBytes(chunk.data(), static_cast<int32_t>(got));
        remaining -= static_cast<int64_t>(got);
    }
    // The progress of this transfer belongs inside its bracket.
    FlushWriteBuffer();
}

int64_t TIdTCPConnection::SendFileContents(const std::string& path, bool /*use_file_transfer*/) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw EIdFileNotFound(Format("File \"%s\" not found", {path}));
    }
    TFileStream file(path, TFileStream::fmOpenRead);
    int64_t size = file.Size();
    WriteFromStream(file, true, false, 0);
    return size;
}

}  // namespace korvalo
