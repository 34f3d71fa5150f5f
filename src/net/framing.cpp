/*
 * Converts between payloads and length-prefixed frames on a byte stream, blocking or piece by
 * piece. Writing builds header and payload in one buffer and loops over partial sends until all of
 * it is out. Blocking reading fetches the 4 header bytes, then the payload, and both steps share
 * one start time, so a single limit covers the whole frame. FrameReader instead keeps what has
 * come between calls: receive() appends to its buffer and next() cuts whole frames off the front.
 * In both readers the announced length passes check_frame_length before it is used as a size.
 */
#include "net/framing.h"

#include "frame/log.h"

#include <algorithm>
#include <chrono>

namespace net {

std::string frame_header(std::size_t payload_size) {
    // The narrowing loses nothing only while the payload stays within the frame limit, which is
    // not checked here: writefull does so first, and callers of encode_frame have to. A payload of
    // 300 bytes gives 304, sent as 00 00 01 30.
    const auto length = static_cast<std::uint32_t>(payload_size + 4);
    std::string header(4, '\0');
    header[0] = static_cast<char>((length >> 24) & 0xff);
    header[1] = static_cast<char>((length >> 16) & 0xff);
    header[2] = static_cast<char>((length >> 8) & 0xff);
    header[3] = static_cast<char>(length & 0xff);
    return header;
}

std::string encode_frame(std::string_view payload) {
    std::string frame = frame_header(payload.size());
    frame.append(payload);
    return frame;
}

std::int64_t decode_frame_length(const unsigned char* header) {
    // Each byte is widened before the shift; a byte of 0x80 or more, promoted to int and shifted
    // by 24, would run into the sign bit.
    const std::uint32_t raw = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                              (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    // A header of ff ff ff ff thus becomes -1 and is refused as too small, rather than read as
    // about 4 GB.
    return static_cast<std::int32_t>(raw); // signed on the wire
}

// Both bounds are inclusive. After this check length - 4 cannot be negative, which the casts to
// size_t in the readers depend on.
void check_frame_length(std::int64_t length) {
    if (length < kMinFrameSize)
        throw FrameError("Invalid frame length " + std::to_string(length) + " (below 4)");
    if (length > kMaxFrameSize)
        throw FrameError("Frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                         std::to_string(kMaxFrameSize) + " bytes");
}

namespace {

void send_all(Socket& socket, const char* data, std::size_t size, std::optional<double> stall_limit) {
    using Clock = std::chrono::steady_clock;
    std::size_t sent = 0;
    auto last_progress = Clock::now();
    while (sent < size) {
        std::size_t n = 0;
        try {
            n = socket.send(data + sent, size - sent);
        } catch (const SocketTimeout&) {
            // Measured from the last bytes taken, not from the start, so a slow peer that keeps
            // reading is never cut off. It is looked at only when the socket times out: with a
            // limit of 5 s and time-outs every 2 s, the stall is reported after about 6 s.
            if (stall_limit &&
                std::chrono::duration<double>(Clock::now() - last_progress).count() >= *stall_limit)
                throw WriteStalled(std::string(kFramingModule) + ": WRITE stalled, " + std::to_string(sent) +
                                   " of " + std::to_string(size) + " bytes sent");
            continue; // the peer is slow; try again at once
        }
        // Without this a send that takes nothing would repeat forever.
        if (n == 0)
            throw ConnectionBroken(std::string(kFramingModule) + ": WRITE socket connection broken");
        sent += n;
        last_progress = Clock::now();
    }
}

using FrameClock = std::chrono::steady_clock;

// Fills `out` with exactly `size` more bytes, in pieces of at most kReadPiece. With `deadline`,
// once the frame has begun (`begun`, else from its first byte) it must be whole by then.
void receive_exactly(Socket& socket, std::string& out, std::size_t size,
                     const std::function<bool()>& timeout_callback, std::optional<double> frame_limit,
                     std::optional<FrameClock::time_point>& begun) {
    char piece[kReadPiece];
    std::size_t left = size;
    // Does nothing until the first byte of the frame has come, so idle time between frames is not
    // limited. The byte counts in its text are those of the part being read, header or payload.
    const auto check_deadline = [&] {
        if (frame_limit && begun && FrameClock::now() - *begun > std::chrono::duration<double>(*frame_limit))
            throw FrameError(std::string(kFramingModule) + ": frame not complete within " +
                             std::to_string(*frame_limit) + " s (" + std::to_string(size - left) + " of " +
                             std::to_string(size) + " bytes)");
    };
    while (left > 0) {
        std::size_t n = 0;
        try {
            // Never asks for more than is missing, so the first bytes of the following frame stay
            // in the socket for the next read.
            n = socket.receive(piece, std::min(left, kReadPiece));
        } catch (const SocketTimeout&) {
            // Comes before the callback, so an overdue frame ends in FrameError even when the
            // callback would go on waiting.
            check_deadline();
            if (timeout_callback && !timeout_callback())
                throw ReadStopped();
            continue;
        }
        if (n == 0)
            throw ConnectionBroken(std::string(kFramingModule) + ": socket connection broken");
        // Set once per frame: when the payload is read, the time of the first header byte still
        // stands.
        if (!begun)
            begun = FrameClock::now();
        out.append(piece, n);
        left -= n;
        // The last piece is not checked, so a frame that has become whole is returned even if it
        // was late.
        if (left > 0)
            check_deadline();
    }
}

} // namespace

bool writefull(Socket& socket, const void* payload, std::size_t size, std::optional<double> stall_limit) {
    if (static_cast<std::int64_t>(size) + 4 > kMaxFrameSize) {
        frame::e("writefull: payload of", size, "bytes exceeds the frame limit; not sent");
        return false;
    }
    // One buffer, so a small frame leaves in one segment.
    std::string frame = frame_header(size);
    frame.append(static_cast<const char*>(payload), size);
    send_all(socket, frame.data(), frame.size(), stall_limit);
    return true;
}

std::string readfull(Socket& socket, const std::function<bool()>& timeout_callback,
                     std::optional<double> frame_limit) {
    std::optional<FrameClock::time_point> begun;
    std::string header;
    receive_exactly(socket, header, 4, timeout_callback, frame_limit, begun);
    const std::int64_t length = decode_frame_length(reinterpret_cast<const unsigned char*>(header.data()));
    check_frame_length(length);
    std::string payload;
    // Grows with the data that really arrives, not with what the length claims.
    payload.reserve(static_cast<std::size_t>(std::min<std::int64_t>(length - 4, 64 * 1024)));
    // For a length of 4 the size is 0, nothing is received and the payload is empty.
    receive_exactly(socket, payload, static_cast<std::size_t>(length - 4), timeout_callback, frame_limit,
                    begun);
    return payload;
}

void FrameReader::receive(Socket& socket) {
    char piece[16 * 1024];
    const std::size_t n = socket.receive(piece, sizeof piece);
    if (n == 0)
        throw ConnectionBroken(std::string(kFramingModule) + ": socket connection broken");
    // The clock starts only when nothing was held before. Bytes added to a frame already begun
    // leave m_begun alone, so a trickling peer cannot renew its limit.
    if (m_start == m_data.size()) {
        m_data.clear();
        m_start = 0;
        m_begun = FrameClock::now();
    }
    m_data.append(piece, n);
}

// One receive may bring several frames, so call this until it returns none; otherwise whole frames
// sit in the buffer while the socket has nothing more to report.
std::optional<std::string> FrameReader::next() {
    const std::size_t held = m_data.size() - m_start;
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_data.data() + m_start);
    if (held >= 4) {
        const std::int64_t length = decode_frame_length(bytes);
        check_frame_length(length);
        if (held >= static_cast<std::size_t>(length)) {
            std::string payload = m_data.substr(m_start + 4, static_cast<std::size_t>(length - 4));
            m_start += static_cast<std::size_t>(length);
            if (m_start == m_data.size()) {
                m_data.clear();
                m_start = 0;
                m_begun.reset();
            } else {
                m_begun = FrameClock::now(); // the next frame's first bytes came with this one's last
                // Taken frames are skipped by moving m_start and cut off only once 64 KiB have
                // gathered, so that the remaining bytes are not moved down after every small
                // frame.
                if (m_start >= 64 * 1024) {
                    m_data.erase(0, m_start);
                    m_start = 0;
                }
            }
            return payload;
        }
    }
    // Reached only while the frame in front is incomplete; one that is whole has been returned
    // above, however long it took.
    check_limit();
    return std::nullopt;
}

void FrameReader::check_limit() const {
    if (m_limit && m_begun && FrameClock::now() - *m_begun > std::chrono::duration<double>(*m_limit))
        throw FrameError(std::string(kFramingModule) + ": frame not complete within " +
                         std::to_string(*m_limit) + " s (" + std::to_string(m_data.size() - m_start) +
                         " bytes of it came)");
}

} // namespace net
