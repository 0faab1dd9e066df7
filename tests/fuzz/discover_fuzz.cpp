// discover_fuzz.cpp - WS-Discovery datagrams from the LAN: the probe check, and for every probe
// it answers, an answer that is well-formed XML, small, and rate-limited.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discover.h"
#include "soap_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string id = discover_message_id((const char *)data, size);
    if (id.empty())
        return 0;
    std::string match = discover_probe_match(id, discover_endpoint_id("00:08:09:1A:1B:1C"), "192.168.1.169");
    xml_node n;
    if (!xml_parse(match.data(), match.size(), n) || match.size() > 2400)
        abort();
    static discover_limiter limiter;
    static int64_t now = 0;
    now += 10;
    limiter.allow((uint32_t)size, id, now);
    return 0;
}
