// The frame reader on a byte stream: a loopback connection carries the input, then closes;
// frames are read until the end or a refused length, never more than the input holds.
#include "fuzz_support.h"
#include "net/framing.h"
#include "net/socket.h"

namespace {

struct Pair {
    net::Socket writer;
    net::Socket reader;
};

Pair connected_pair() {
    net::SocketAddress loopback;
    loopback.bytes[0] = 127;
    loopback.bytes[3] = 1;
    net::Socket listener(net::AddressFamily::V4, net::SocketKind::Stream);
    listener.bind(loopback);
    listener.listen(1);
    Pair pair{net::Socket(net::AddressFamily::V4, net::SocketKind::Stream), {}};
    pair.writer.connect(listener.local_address());
    auto accepted = listener.accept();
    if (!accepted)
        fuzz::fail("no connection on loopback");
    pair.reader = std::move(accepted->first);
    return pair;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    Pair pair = connected_pair();
    for (std::size_t sent = 0; sent < size;)
        sent += pair.writer.send(data + sent, size - sent);
    pair.writer.shutdown();
    std::size_t payload_bytes = 0;
    try {
        for (;;)
            payload_bytes += net::readfull(pair.reader).size() + 4;
    } catch (const net::SocketError&) {
    }
    if (payload_bytes > size)
        fuzz::fail("frames read hold more bytes than were sent");
    return 0;
}
