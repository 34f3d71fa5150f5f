#pragma once
// The frame of every TCP connection: a signed 32-bit big-endian length that counts the whole
// frame (its own 4 bytes included), then the payload.
#include "net/socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

/// Largest frame accepted or sent, length field included. Larger frames can only come from a
/// broken or hostile peer; the connection is closed instead of buffering them.
inline constexpr std::int64_t kMaxFrameSize = 16 * 1024 * 1024;
/// Smallest valid length: the length field alone (an empty payload).
inline constexpr std::int64_t kMinFrameSize = 4;
/// Receives are made in pieces of at most this many bytes.
inline constexpr std::size_t kReadPiece = 2048;
/// Name of this helper in the connection-broken texts.
inline constexpr const char* kFramingModule = "net::framing";

/// The peer closed the connection, or a send moved nothing.
class ConnectionBroken : public SocketError {
public:
    using SocketError::SocketError;
};

/// A length field outside kMinFrameSize..kMaxFrameSize: the stream cannot be trusted any more
/// and the connection has to be closed.
class FrameError : public SocketError {
public:
    using SocketError::SocketError;
};

/// A frame moved no byte for longer than its writer allows: the peer stopped reading. Part of
/// the frame may be gone, so the connection cannot be used any more.
class WriteStalled : public SocketError {
public:
    using SocketError::SocketError;
};

/// The time-out callback of readfull said to stop.
class ReadStopped : public SocketError {
public:
    ReadStopped() : SocketError("We stop reading this socket") {}
};

/// The 4 length bytes of a frame carrying `payload_size` bytes.
std::string frame_header(std::size_t payload_size);
/// Length bytes followed by the payload.
std::string encode_frame(std::string_view payload);
/// The length a 4-byte header announces (the whole frame).
std::int64_t decode_frame_length(const unsigned char* header);
/// FrameError for a length outside the accepted range.
void check_frame_length(std::int64_t length);

/// Writes one frame whole; true when it was written completely. A payload above the frame limit
/// is logged and refused (false, nothing sent: the connection stays usable). A send that moves
/// nothing raises ConnectionBroken "net::framing: WRITE socket connection broken"; other socket
/// errors pass on. A send time-out is retried at once; with `stall_limit`, only until the frame
/// has moved no byte for that many seconds (checked at each of the socket's time-outs), then
/// WriteStalled.
bool writefull(Socket& socket, const void* payload, std::size_t size,
               std::optional<double> stall_limit = std::nullopt);
inline bool writefull(Socket& socket, std::string_view payload,
                      std::optional<double> stall_limit = std::nullopt) {
    return writefull(socket, payload.data(), payload.size(), stall_limit);
}

/// Reads one frame and returns its payload. On a receive time-out: without a callback the read
/// goes on; with one it goes on while the callback returns true, else ReadStopped. The peer
/// closing raises ConnectionBroken "net::framing: socket connection broken"; a bad length
/// raises FrameError. With `frame_limit`, a frame whose first byte came must be whole within
/// that many seconds (a peer trickling it byte by byte never ends the read otherwise), else
/// FrameError; checked at each piece and each time-out.
std::string readfull(Socket& socket, const std::function<bool()>& timeout_callback = {},
                     std::optional<double> frame_limit = std::nullopt);

/// Takes frames from a stream one receive at a time. What has come of a frame is kept between
/// calls, so that a reader may stop anywhere inside one (its wait is over) and another go on
/// from there. Not thread-safe: one reader at a time, under its owner's lock.
class FrameReader {
public:
    /// With `frame_limit`, a frame whose first byte came must be whole within that many seconds.
    explicit FrameReader(std::optional<double> frame_limit = std::nullopt) : m_limit(frame_limit) {}
    /// One receive; call it once the socket is readable. ConnectionBroken when the peer closed.
    void receive(Socket& socket);
    /// The payload of the next whole frame received so far, if any. FrameError for a bad length
    /// or a frame begun longer ago than the limit.
    std::optional<std::string> next();
    /// FrameError when a frame has begun and is overdue (for a wait that ended without data).
    void check_limit() const;

private:
    std::optional<double> m_limit;
    std::string m_data;
    std::size_t m_start = 0; // where the next frame begins in m_data
    std::optional<std::chrono::steady_clock::time_point> m_begun;
};

} // namespace net
