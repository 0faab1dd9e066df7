// The WS-Discovery responder: which datagrams are Probes it answers, the ProbeMatch it sends
// (fresh MessageID, RelatesTo as the probe gave it, escaped texts), and its bounds.
#include <gtest/gtest.h>

#include <string>

#include "discover.h"
#include "soap_xml.h"

namespace {

// A probe as onvif-util sends it, with the parts a test changes.
std::string probe(const std::string &id = "urn:uuid:d4e2c5bb-500a-e0b7-0fd5-e58ef2883d36",
                  const std::string &probe_body =
                      "<d:Types xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                      "xmlns:dp0=\"http://www.onvif.org/ver10/network/wsdl\">dp0:NetworkVideoTransmitter</d:Types>",
                  const std::string &action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe",
                  const std::string &soap = "http://www.w3.org/2003/05/soap-envelope")
{
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + soap +
           "\" xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><SOAP-ENV:Header>"
           "<a:Action SOAP-ENV:mustUnderstand=\"1\">" + action + "</a:Action><a:MessageID>" + id +
           "</a:MessageID><a:To SOAP-ENV:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
           "</SOAP-ENV:Header><SOAP-ENV:Body><p:Probe xmlns:p=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">" +
           probe_body + "</p:Probe></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string id_of(const std::string &datagram)
{
    return discover_message_id(datagram.data(), datagram.size());
}

const std::string types_open = "<d:Types xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"";

} // namespace

TEST(discover, answers_only_probes_it_matches)
{
    struct probe_case {
        const char *why;
        std::string datagram;
        const char *id;   // "" for no answer
    } cases[] = {
        {"onvif-util's probe", probe(), "urn:uuid:d4e2c5bb-500a-e0b7-0fd5-e58ef2883d36"},
        {"id without urn:", probe("uuid:1234"), "uuid:1234"},
        {"no types: any device", probe("urn:uuid:1", ""), "urn:uuid:1"},
        {"device type", probe("urn:uuid:2", types_open + " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
                                                        "tds:Device</d:Types>"), "urn:uuid:2"},
        {"an unbound prefix is read by name", probe("urn:uuid:3", types_open + ">dn:NetworkVideoTransmitter</d:Types>"),
         "urn:uuid:3"},
        {"SOAP 1.1", probe("urn:uuid:4", "", "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe",
                           "http://schemas.xmlsoap.org/soap/envelope/"), "urn:uuid:4"},
        {"matching scope", probe("urn:uuid:5", "<p:Scopes>onvif://www.onvif.org/name</p:Scopes>"), "urn:uuid:5"},
        {"foreign type", probe("urn:uuid:6", types_open + " xmlns:x=\"urn:printers\">x:Printer</d:Types>"), ""},
        {"a type of the wrong namespace", probe("urn:uuid:7", types_open + " xmlns:x=\"urn:other\">"
                                                                           "x:NetworkVideoTransmitter</d:Types>"), ""},
        {"foreign scope", probe("urn:uuid:8", "<p:Scopes>onvif://www.onvif.org/name/Other</p:Scopes>"), ""},
        {"partial segment of a scope", probe("urn:uuid:9", "<p:Scopes>onvif://www.onvif.org/na</p:Scopes>"), ""},
        {"a Hello", probe("urn:uuid:10", "", "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello"), ""},
        {"a resolve", probe("urn:uuid:11", "", "http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve"), ""},
        {"malformed", probe().substr(0, 300), ""},
        {"the text the old check took", "uuid:1234</", ""},
        {"an over-long id", probe("urn:uuid:" + std::string(120, 'a')), ""},
        {"an id with a blank inside", probe("urn:uuid:a b"), ""},
        {"an id that is no URI", probe("urn:uuid:&quot;x&#255;"), ""},
        {"empty id", probe(""), ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.id, id_of(c.datagram)) << c.why;
}

TEST(discover, probe_match)
{
    EXPECT_EQ("urn:uuid:99e68065-39b6-cd88-b8ea-0008091a1b1c", discover_endpoint_id("00:08:09:1A:1B:1C"));

    std::string a = discover_probe_match("urn:uuid:1234", discover_endpoint_id("00:08:09:1A:1B:1C"), "192.168.1.169");
    std::string b = discover_probe_match("urn:uuid:1234", discover_endpoint_id("00:08:09:1A:1B:1C"), "192.168.1.169");
    xml_node ea, eb;
    ASSERT_TRUE(xml_parse(a.data(), a.size(), ea));
    ASSERT_TRUE(xml_parse(b.data(), b.size(), eb));
    const xml_node *ida = ea.find("MessageID");
    const xml_node *idb = eb.find("MessageID");
    ASSERT_TRUE(ida && idb);
    EXPECT_EQ(0u, ida->text.find("urn:uuid:"));
    EXPECT_EQ(45u, ida->text.size());
    EXPECT_NE(ida->text, idb->text) << "every answer has its own MessageID";
    EXPECT_EQ("urn:uuid:1234", ea.find("RelatesTo")->text);
    EXPECT_EQ("http://192.168.1.169/onvif/device_service", ea.find("XAddrs")->text);
    EXPECT_EQ("urn:uuid:99e68065-39b6-cd88-b8ea-0008091a1b1c", ea.find("Address")->text);

    // Texts from the settings and the probe stay text.
    std::string odd = discover_probe_match("urn:x&y", discover_endpoint_id("00:<b>\"&"), "1.2.3.4<");
    xml_node eo;
    ASSERT_TRUE(xml_parse(odd.data(), odd.size(), eo)) << odd;
    EXPECT_EQ("urn:uuid:99e68065-39b6-cd88-b8ea-00<b>\"&", eo.find("Address")->text);
    EXPECT_EQ("urn:x&y", eo.find("RelatesTo")->text);
}

TEST(discover, answers_are_bounded_in_size_and_rate)
{
    std::string longest = "urn:" + std::string(124, '\'');
    EXPECT_EQ(longest, id_of(probe(longest)));
    std::string match = discover_probe_match(longest, discover_endpoint_id("00:08:09:1A:1B:1C"), "255.255.255.255");
    EXPECT_LT(match.size(), 2400u) << "the longest id still gives a small answer";

    discover_limiter lim;
    int64_t t = 1000000;
    EXPECT_TRUE(lim.allow(1, "urn:a", t));
    EXPECT_FALSE(lim.allow(1, "urn:a", t + 100)) << "a repeated probe is answered once";
    EXPECT_FALSE(lim.allow(2, "urn:a", t + 9000));
    EXPECT_TRUE(lim.allow(2, "urn:a", t + 10100)) << "...within ten seconds";
    // One sender: a burst of sixteen, then four a second.
    discover_limiter one;
    int allowed = 0;
    for (int i = 0; i < 40; ++i)
        allowed += one.allow(7, "urn:" + std::to_string(i), t);
    EXPECT_EQ(16, allowed);
    allowed = 0;
    for (int i = 0; i < 10; ++i)
        allowed += one.allow(7, "urn:next" + std::to_string(i), t + 1000);
    EXPECT_EQ(4, allowed);
    // All senders: a burst of forty, then twenty a second.
    discover_limiter all;
    allowed = 0;
    for (uint32_t i = 0; i < 100; ++i)
        allowed += all.allow(100 + i, "urn:" + std::to_string(i), t);
    EXPECT_EQ(40, allowed);
    allowed = 0;
    for (uint32_t i = 0; i < 100; ++i)
        allowed += all.allow(1000 + i, "urn:b" + std::to_string(i), t + 1000);
    EXPECT_EQ(20, allowed);
}
