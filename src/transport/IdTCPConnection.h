// The buffered connection every protocol client talks through: blocking line-oriented reads
// from an input buffer, writes coalesced into sends of at most SendBufferSize bytes, detection
// of a peer close, and the numeric command/reply exchange of line protocols (RFC 5321 4.2).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/DeliveryDeadline.h"
#include "runtime/IdComponent.h"
#include "runtime/StringList.h"
#include "transport/IdIOHandler.h"
#include "transport/IdManagedBuffer.h"
#include "transport/IdRFCReply.h"
#include "transport/IdSimpleBuffer.h"
#include "transport/IdStack.h"
#include "transport/ReplyAssembler.h"

namespace korvalo {

class TIdIOHandlerSocket;
class TStream;

// What ReadLine does with a line longer than its maximum length.
enum TIdMaxLineAction { maException, maSplit };

using TNotifyEvent = std::function<void(TComponent* sender)>;

// Makes an exception object with a given message; lets a caller choose the error class of
// RaiseReplyErrorAs at run time (see ExceptionClass).
using TIdExceptionClass = std::function<std::exception_ptr(const std::string& message)>;

template <class E>
TIdExceptionClass ExceptionClass() {
    return [](const std::string& message) { return std::make_exception_ptr(E(message)); };
}

// What a read does when the peer has closed: returns what it has (Report), or raises
// EIdConnClosedGracefully / EIdNotConnected (Raise).
enum class OnClose { Report, Raise };
// What a read does when its wait runs out: returns -1 (Report) or raises EIdReadTimeout.
enum class OnTimeout { Report, Raise };
// Whether bytes still buffered keep a closed connection readable (Count) or not (Ignore).
enum class BufferedBytes { Count, Ignore };

// A network object: the stack share is the first base, so the process-wide socket stack is
// taken before the component exists and released after it is gone.
// Thread-compatible: a connection belongs to the thread of the call that made it.
class TIdTCPConnection : private TIdStackShare, public TIdComponent {
  public:
    // Longest line ReadLine accepts by default, terminator excluded (RFC 5321 4.5.3.1.5 asks
    // for at least 512 bytes; a generous limit keeps a hostile peer from exhausting memory).
    static constexpr int32_t kDefaultMaxLineLength = 16384;
    static constexpr int32_t kDefaultRecvBufferSize = 32768;
    static constexpr int32_t kDefaultSendBufferSize = 32768;
    // ReadLine's max_length that stands for MaxLineLength.
    static constexpr int32_t kUseMaxLineLength = -1;
    // SendCommand's single code that allows every reply code.
    static constexpr int16_t kAnyReplyCode = -1;
    // Bounds of one reply (RFC 5321 4.5.3.1.5 allows a reply line of 512 octets and asks to
    // accept longer ones within reason): more lines, more bytes in all (each line counted with
    // its CR LF) or more empty lines in a row raise EIdReplyLimitExceeded.
    static constexpr int32_t kMaxReplyLines = ReplyAssembler::kMaxReplyLines;
    static constexpr size_t kMaxReplyBytes = ReplyAssembler::kMaxReplyBytes;
    static constexpr int32_t kMaxEmptyReplyLines = ReplyAssembler::kMaxEmptyReplyLines;

    explicit TIdTCPConnection(TComponent* owner = nullptr);
    // Sends what is still held in the write buffer (errors ignored), drops the connection and
    // destroys an owned transport.
    ~TIdTCPConnection() override;

    // --- Properties ---------------------------------------------------------------------
    // Clears bit 7 of every received byte before it enters the input buffer.
    bool ASCIIFilter() const noexcept { return ascii_filter_; }
    void SetASCIIFilter(bool value) noexcept { ascii_filter_ = value; }
    // The peer has closed (a receive returned 0) or the socket was dropped locally.
    bool ClosedGracefully() const noexcept { return closed_gracefully_; }
    TIdRFCReply& Greeting() noexcept { return *greeting_; }
    TIdRFCReply& LastReply() noexcept { return *last_reply_; }
    const TIdRFCReply& LastReply() const noexcept { return *last_reply_; }
    TIdManagedBuffer& InputBuffer() noexcept { return *input_buffer_; }
    TIdSimpleBuffer& ReceiveChunk() noexcept { return *receive_chunk_; }

    TIdIOHandler* IOHandler() const noexcept { return io_handler_; }
    // Destroys an owned transport first (OwnsIOHandler cleared), then uses `value` without
    // owning it; a transport destroyed elsewhere is forgotten. Bytes still held for the old
    // transport are sent to it first.
    void SetIOHandler(TIdIOHandler* value);
    // The transport was created by Connect and is destroyed by Disconnect and destruction.
    bool OwnsIOHandler() const noexcept { return owns_io_handler_; }
    void SetOwnsIOHandler(bool value) noexcept { owns_io_handler_ = value; }
    // The transport again when it is a socket transport, else none.
    TIdIOHandlerSocket* SocketTransport() const noexcept;

    TIdMaxLineAction MaxLineAction() const noexcept { return max_line_action_; }
    void SetMaxLineAction(TIdMaxLineAction value) noexcept { max_line_action_ = value; }
    // 0 = no limit.
    int32_t MaxLineLength() const noexcept { return max_line_length_; }
    void SetMaxLineLength(int32_t value) noexcept { max_line_length_ = value; }
    bool LineWasSplit() const noexcept { return line_was_split_; }
    bool LineReadEmpty() const noexcept { return line_read_empty_; }
    // Milliseconds a default-timeout read waits for data; 0 = without limit.
    int32_t ReadTimeout() const noexcept { return read_timeout_; }
    void SetReadTimeout(int32_t value) noexcept { read_timeout_ = value; }
    int32_t RecvBufferSize() const noexcept { return recv_buffer_size_; }
    void SetRecvBufferSize(int32_t value) noexcept { recv_buffer_size_ = value; }
    // Capacity of the write buffer and chunk size of WriteFromStream; 0 or less sends every
    // write at once.
    int32_t SendBufferSize() const noexcept { return send_buffer_size_; }
    void SetSendBufferSize(int32_t value) noexcept { send_buffer_size_ = value; }

    // The time budget of the call (not owned; null = none): every wait for a reply, every wait
    // for room to send and the connect end when it runs out ("Read Timeout", "Write Timeout",
    // "Connect timed out."). Handed on to the transport, also to one set later.
    const DeliveryDeadline* Deadline() const noexcept { return deadline_; }
    void SetDeadline(const DeliveryDeadline* deadline) noexcept;

    // Fired when the connection is found or made disconnected (sender = the connection).
    TNotifyEvent OnDisconnected;

    // --- Connection state -----------------------------------------------------------------
    virtual void NotifyDisconnected();
    // Empties the input buffer and clears ClosedGracefully (before a new connect).
    virtual void ResetConnectionState();
    // Everything the peer sends until it closes.
    virtual std::string ReadAll();
    // Drops a connection whose peer has closed (status "Disconnected.", OnDisconnected) and
    // raises EIdConnClosedGracefully when asked to and nothing is buffered (or the buffer is
    // ignored).
    virtual void CheckDisconnected(OnClose on_close, BufferedBytes buffered = BufferedBytes::Count);
    // A 1 ms look for incoming data or a close; the result of FillInputBuffer.
    virtual int32_t PollPeerClosed(OnClose on_close);

    // --- Command exchange -----------------------------------------------------------------
    // Returns `code` when `allowed` is empty or holds it; otherwise RaiseReplyError.
    virtual int16_t CheckReplyCode(int16_t code, const std::vector<int16_t>& allowed);
    virtual bool IsConnected();
    // Status "Disconnecting.", drop, destroy an owned transport, OnDisconnected, status
    // "Disconnected.". Bytes still held are sent first; an error doing so reaches the caller
    // after all these steps ran.
    virtual void Disconnect();
    // Sends what is still held, marks the connection closed and closes the transport (not
    // during destruction). No status, no event.
    virtual void DropConnection();
    // Reads one reply into LastReply (framed by a ReplyAssembler with MaxLineLength and
    // MaxLineAction) and checks its code against `allowed`. Empty lines (after trimming) are
    // skipped; the reply bounds above apply.
    virtual int16_t ReadReply(const std::vector<int16_t>& allowed);
    // Raises EIdProtocolReplyError with LastReply's code and its ErrorText (a log entry each).
    [[noreturn]] virtual void RaiseReplyError();
    // Raises an error made by `error_class` with LastReply's ErrorText as its message.
    [[noreturn]] virtual void RaiseReplyErrorAs(const TIdExceptionClass& error_class);

    // --- Reading ---------------------------------------------------------------------------
    // Waits for data and appends one receive to the input buffer. Returns the bytes added, 0
    // when the peer closed or the connection was dropped, -1 on a time-out without raising.
    // A wait that the Deadline cut short raises EIdReadTimeout whatever `on_timeout` says.
    virtual int32_t FillInputBuffer(OnClose on_close, int32_t timeout = TimeoutDefault,
                                    OnTimeout on_timeout = OnTimeout::Raise);
    // The next line without its terminator; an empty terminator means LF (then one CR before
    // the LF is removed as well); max_length kUseMaxLineLength means MaxLineLength.
    virtual std::string ReadLine(const std::string& terminator = "\n",
                                 int32_t timeout = TimeoutDefault,
                                 int32_t max_length = kUseMaxLineLength);
    // Reads lines until one is not empty after trimming, or `fail_count` lines were read.
    std::string ReadNonEmptyLine(int32_t fail_count = INT32_MAX);
    // Waits until `count` bytes are buffered, then copies and removes them.
    void ReadBytes(void* buffer, int32_t count);
    // Everything buffered after one fill when connected, without waiting when not.
    std::string TakeAvailable();
    // Reads lines up to `delimiter` (not stored) into `target` (may be null); with
    // `is_message` a leading ".." loses one dot (RFC 5321 4.5.2). The stream form writes each
    // line followed by LF.
    void CaptureLines(TStringList* target, int32_t& line_count, const std::string& delimiter = ".",
                      bool is_message = true);
    void CaptureLines(TStream* target, int32_t& line_count, const std::string& delimiter = ".",
                      bool is_message = true);

    // --- Command exchange (continued) -------------------------------------------------------
    // Writes `command` and CR LF, then ReadReply (allowed). A command holding CR or LF is
    // refused with EIdException before any byte is written.
    virtual int16_t SendCommand(const std::string& command, const std::vector<int16_t>& allowed);
    // One allowed code; kAnyReplyCode allows every code.
    int16_t SendCommand(const std::string& command, int16_t allowed = kAnyReplyCode);
    // A braced list of codes ({} allows every code, {250, 251} two).
    int16_t SendCommand(const std::string& command, std::initializer_list<int16_t> allowed) {
        return SendCommand(command, std::vector<int16_t>(allowed));
    }

    // --- Writing -----------------------------------------------------------------------------
    // The text's bytes unchanged; an empty text sends nothing and checks nothing.
    virtual void WriteText(const std::string& text);
    // The text followed by CR LF.
    virtual void WriteLine(const std::string& text = std::string());
    // Sends from the stream's position (its start when `from_start`) up to its end (`size` 0)
    // or `size` bytes; with `write_byte_count` the count goes first as WriteInt32.
    virtual void WriteFromStream(TStream& stream, bool from_start = true,
                                 bool write_byte_count = false, int64_t size = 0);
    // Sends a whole file; returns its size. Raises EIdFileNotFound ("File "%s" not found").
    virtual int64_t SendFileContents(const std::string& path, bool use_file_transfer = false);

    // With `write_count` the entry count goes first as WriteInt32.
    void WriteLines(const TStringList& lines, bool write_count = false);
    // Four bytes, in network byte order when `convert`.
    void WriteInt32(int32_t value, bool convert = true);
    // Checks the connection ("Not Connected", a peer close already seen), then adds the bytes
    // to the write buffer, which goes to the transport when full; `write_now` sends it at once.
    void WriteBytes(const void* buffer, int32_t count, bool write_now = false);
    // Hands the write buffer to the transport. Runs by itself before every read or wait for
    // input and before the connection is closed or dropped.
    void FlushWriteBuffer();
    // Bytes written but not yet handed to the transport.
    size_t PendingWriteSize() const noexcept { return write_buffer_.size(); }
    // Runs `write` with every byte it writes kept, in order, in the returned text instead of
    // being checked and sent (they go when the caller writes that text). It lets a client lay
    // out what it will send while the peer still answers the command before it; `write` must
    // not read.
    std::string CaptureWrites(const std::function<void()>& write);

  protected:
    void Notification(TComponent* component, TOperation operation) override;

  private:
    // Hands bytes to the transport until all are sent; waits for room within the Deadline.
    void SendToTransport(const char* bytes, size_t count);
    // The wait of a read or a send: `timeout` (TimeoutInfinite = none) or what is left of the
    // Deadline when that is shorter; `by_deadline` says which.
    int32_t BoundWait(int32_t timeout, bool& by_deadline) const noexcept;
    void DestroyOwnedIOHandler();
    void CaptureLinesTo(TStringList* list, TStream* stream, int32_t& line_count,
                        const std::string& delimiter, bool is_message);

    bool ascii_filter_ = false;
    bool closed_gracefully_ = false;
    std::unique_ptr<TIdRFCReply> greeting_;
    bool owns_io_handler_ = false;
    std::unique_ptr<TIdManagedBuffer> input_buffer_;
    TIdIOHandler* io_handler_ = nullptr;  // owned only when owns_io_handler_
    std::unique_ptr<TIdRFCReply> last_reply_;
    TIdMaxLineAction max_line_action_ = maException;
    int32_t max_line_length_ = kDefaultMaxLineLength;
    bool line_was_split_ = false;
    bool line_read_empty_ = false;
    int32_t read_timeout_ = 0;
    int32_t recv_buffer_size_ = kDefaultRecvBufferSize;
    std::unique_ptr<TIdSimpleBuffer> receive_chunk_;
    // What one receive may fill; left uninitialised (a receive writes before anything reads).
    std::unique_ptr<char[]> receive_space_;
    size_t receive_space_size_ = 0;
    int32_t send_buffer_size_ = kDefaultSendBufferSize;
    std::string write_buffer_;
    std::string reply_space_;         // storage for the next reply's lines (see ReadReply)
    std::string* capture_ = nullptr;  // set during CaptureWrites
    bool destroying_ = false;
    const DeliveryDeadline* deadline_ = nullptr;
};

}  // namespace korvalo
