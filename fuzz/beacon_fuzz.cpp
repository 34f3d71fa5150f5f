// Beacon datagrams: read into an announcement or refused; what is read survives its own
// datagram form.
#include "fuzz_support.h"
#include "net/service_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    net::ServiceInfo info;
    try {
        info = net::ServiceInfo::from_datagram(fuzz::text(data, size));
    } catch (const net::ServiceInfoError&) {
        return 0;
    }
    try {
        net::ServiceInfo::from_datagram(info.to_datagram());
    } catch (const std::exception& e) {
        fuzz::fail(std::string("an accepted announcement does not read back: ") + e.what());
    }
    return 0;
}
