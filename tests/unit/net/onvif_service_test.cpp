// The ONVIF service: the strict XML reader, WS-Security tokens (digest, window, replay), the
// answers of each action with their faults, the clock and reboot actions, and the login of
// changing actions through the HTTP engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "fake_tcp.h"
#include "http_service.h"
#include "onvif_service.h"
#include "onvif_wsse.h"
#include "shell.h"
#include "soap_xml.h"
#include "web_pages.h"

namespace {

std::vector<std::string> commands;

// Keeps the command and reports success without running anything, so the reboot and clock tests
// leave the machine they run on alone.
int record_command(const char *cmd, bool)
{
    commands.push_back(cmd);
    return 0;
}

// Binds tds, trt and tt once for all tests, because the reader refuses a prefix that is not bound.
// body and header go in as raw XML, so they have to be well formed themselves.
std::string envelope(const std::string &body, const std::string &header = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
           " xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header>" +
           header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// A UsernameToken as a client makes it, with the given parts.
std::string token(const std::string &user, const std::string &password, const std::string &nonce,
                  const std::string &created, const char *type = "PasswordDigest")
{
    // Only PasswordDigest is hashed, from the raw nonce, the time text and the password; any other
    // type carries the password as given. The nonce goes into the XML as Base64, so the server has
    // to decode it first to reach the same hash.
    std::string pw = std::string(type) == "PasswordDigest" ? wsse::digest(nonce, created, password) : password;
    return std::string("<wsse:Security xmlns:wsse=\"") + wsse::ns_secext + "\" xmlns:wsu=\"" + wsse::ns_utility +
           "\"><wsse:UsernameToken><wsse:Username>" + user +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#" +
           type + "\">" + pw + "</wsse:Password><wsse:Nonce>" + wsse::base64(nonce) +
           "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

// The first element inside the answer's Body, as "ns local".
std::string body_element(const onvif_answer &a)
{
    xml_node env;
    // A word is returned instead of failing here: it matches no expected element, so the caller's
    // comparison fails and shows why. The word empty covers an answer with no Body or with nothing
    // in it.
    if (!xml_parse(a.body.data(), a.body.size(), env))
        return "malformed";
    const xml_node *body = env.child("Body");
    if (!body || body->children.empty())
        return "empty";
    return body->children[0].name;
}

// Looks for the element by local name below the root, not just among its children. absent is kept
// apart from an empty text, which the stream address check with RTSP off depends on.
std::string text_of(const onvif_answer &a, const char *local)
{
    xml_node env;
    if (!xml_parse(a.body.data(), a.body.size(), env))
        return "malformed";
    const xml_node *n = env.find(local);
    return n ? n->text : "absent";
}

class onvif_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_targets = input_cfg[0].outputs[0].targets;
        saved_output = input_cfg[0].outputs[0];
        saved_password = html_password;
        saved_mac = net_cfg.mac;
        saved_ip = net_cfg.ip;
        saved_dhcp = net_cfg.dhcp_enable;
        saved_tz = adv_cfg.time_zone;
        html_password = "secret";
        // The expected answers are built from these values: the serial number is the MAC without
        // its colons, and the service and stream addresses carry this IP.
        net_cfg.mac = "00:08:09:1A:1B:1C";
        net_cfg.ip = "192.168.1.169";
        net_cfg.dhcp_enable = 0;
        output_config &o = input_cfg[0].outputs[0];
        o.targets.rtsp_enable = 1;
        o.targets.rtsp_uri = "/0";
        o.venc_prefer_width = 1280;
        o.venc_prefer_height = 720;
        o.venc_prefer_framerate = 25;
        commands.clear();
        set_device_command_hook(record_command);
        // A token remembered from an earlier test would be taken for a replay, so each test starts
        // with none.
        onvif_wsse_forget();
    }
    void TearDown() override
    {
        set_device_command_hook(nullptr);
        input_cfg[0].outputs[0] = saved_output;
        html_password = saved_password;
        net_cfg.mac = saved_mac;
        net_cfg.ip = saved_ip;
        net_cfg.dhcp_enable = saved_dhcp;
        adv_cfg.time_zone = saved_tz;
    }
    output_targets saved_targets;
    output_config saved_output;
    std::string saved_password, saved_mac, saved_ip;
    int32_t saved_dhcp = 0;
    int32_t saved_tz = 0;
};

} // namespace

TEST(soap_xml, accepts_well_formed_and_refuses_the_rest)
{
    // Apart from the DTD one, the refused texts break the rules of XML or its namespaces: a bare <
    // in an attribute, an attribute given twice, or &#0;, a character XML does not allow. A DTD is
    // legal XML but refused all the same, so a document can't define entities of its own.
    struct xml_case {
        const char *text;
        bool ok;
    } cases[] = {
        {"<a/>", true},
        {"<?xml version=\"1.0\"?><!-- c --><p:a xmlns:p=\"u\"><p:b x='1'>t&lt;&#65;&#x42;</p:b></p:a>", true},
        {"<a><![CDATA[<x>]]></a>", true},
        {"<a></b>", false},
        {"<a/><b/>", false},
        {"<p:a/>", false},                                   // unbound prefix
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false},   // no DTD, no custom entities
        {"<a>&unknown;</a>", false},
        {"<a x=\"1\" x=\"2\"/>", false},
        {"<a x=\"<\"/>", false},
        {"<a>&#0;</a>", false},
        {"<a", false},
        {"", false},
        {"text", false},
    };
    for (auto &c : cases) {
        xml_node n;
        EXPECT_EQ(c.ok, xml_parse(c.text, strlen(c.text), n)) << c.text;
    }
    xml_node n;
    const char *t = "<p:a xmlns:p=\"urn:x\"><b>t&lt;&#65;&#x42;</b></p:a>";
    ASSERT_TRUE(xml_parse(t, strlen(t), n));
    // The prefix is resolved to its URI and dropped from the name, so code can match local names
    // whatever prefix a client picks. In the text below, 65 is A and hexadecimal 42 is B, which
    // gives t<AB.
    EXPECT_EQ("urn:x", n.ns);
    EXPECT_EQ("a", n.name);
    ASSERT_NE(nullptr, n.child("b"));
    EXPECT_EQ("t<AB", n.child("b")->text);

    std::string deep;
    // A hundred nested elements with matching tags are well formed, so only a depth limit can
    // refuse them.
    for (int i = 0; i < 100; ++i)
        deep += "<a>";
    for (int i = 0; i < 100; ++i)
        deep += "</a>";
    EXPECT_FALSE(xml_parse(deep.data(), deep.size(), n)) << "depth is bounded";
}

TEST(onvif_wsse, digest_time_and_encoding)
{
    // The example of the ONVIF programmer's guide.
    std::string nonce;
    // The 24 characters stand for 18 bytes, less 2 for the padding, so 16. The digest is taken
    // over these decoded bytes; hashing the Base64 text instead would give another result.
    ASSERT_TRUE(wsse::unbase64("LKqI6G/AikKCQrN0zqZFlg==", nonce));
    EXPECT_EQ(16u, nonce.size());
    EXPECT_EQ("tuPHnTkVsKCkmge1NLPppEcEAAD=", wsse::digest(nonce, "2010-09-16T07:50:45Z", "userpassword"));

    std::string b;
    // Refused are a length that is no multiple of 4, padding in the middle and a character outside
    // the alphabet.
    EXPECT_FALSE(wsse::unbase64("abc", b));
    EXPECT_FALSE(wsse::unbase64("a=bc", b));
    EXPECT_FALSE(wsse::unbase64("ab!c", b));

    time_t t;
    // The three accepted forms name one instant: the fraction is dropped, and the offset is taken
    // off, so 08:00 at +01:00 is 07:00 UTC. A text without a zone is refused rather than guessed
    // at, as is one without the T.
    ASSERT_TRUE(wsse::parse_utc("2026-12-19T07:00:00Z", t));
    EXPECT_EQ(1797663600, (long)t);
    ASSERT_TRUE(wsse::parse_utc("2026-12-19T07:00:00.123Z", t));
    EXPECT_EQ(1797663600, (long)t);
    ASSERT_TRUE(wsse::parse_utc("2026-12-19T08:00:00+01:00", t));
    EXPECT_EQ(1797663600, (long)t);
    EXPECT_FALSE(wsse::parse_utc("2026-12-19 07:00:00Z", t));
    EXPECT_FALSE(wsse::parse_utc("2026-12-19T07:00:00", t));
    EXPECT_EQ("2026-12-19T07:00:00Z", wsse::utc_text(1797663600));
}

TEST_F(onvif_test, usernametoken_login)
{
    // A fixed time handed to onvif_wsse_login_at, so the result does not depend on the clock of
    // the test machine. The window is 300 seconds: 300 back passes, 301 back or ahead does not.
    const time_t now = 1797663600;
    const std::string at = wsse::utc_text(now);
    const std::string nonce = "0123456789abcdef";
    const std::string reboot = "<tds:SystemReboot/>";
    // The order counts, since the cases share the memory of used tokens. The second repeats the
    // first and is refused; the third has the same nonce but a later time and passes, so nonce and
    // time together mark a token as used. The later cases take nonces of their own, so a refusal
    // there can't come from a replay.
    struct login_case {
        const char *why;
        std::string soap;
        bool ok;
    } cases[] = {
        {"right digest", envelope(reboot, token("kestr", "secret", nonce, at)), true},
        {"the same token again", envelope(reboot, token("kestr", "secret", nonce, at)), false},
        {"same nonce, new time (clients keep one nonce)",
         envelope(reboot, token("kestr", "secret", nonce, wsse::utc_text(now + 1))), true},
        {"wrong password", envelope(reboot, token("kestr", "guess", "fedcba9876543210", at)), false},
        {"other user", envelope(reboot, token("admin", "secret", "fedcba9876543211", at)), false},
        {"created too early", envelope(reboot, token("kestr", "secret", "fedcba9876543212", wsse::utc_text(now - 301))),
         false},
        {"created in the future", envelope(reboot, token("kestr", "secret", "fedcba9876543213", wsse::utc_text(now + 301))),
         false},
        {"at the window's edge", envelope(reboot, token("kestr", "secret", "fedcba9876543214", wsse::utc_text(now - 300))),
         true},
        {"clear-text password", envelope(reboot, token("kestr", "secret", "fedcba9876543215", at, "PasswordText")),
         false},
        {"short nonce", envelope(reboot, token("kestr", "secret", "abc", at)), false},
        {"no token", envelope(reboot), false},
        {"not XML", "SystemReboot", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.ok, onvif_wsse_login_at(c.soap, now)) << c.why;
}

TEST_F(onvif_test, device_answers)
{
    struct answer_case {
        const char *action;
        const char *element;
        int status;
    } cases[] = {
        {"<tds:GetCapabilities/>", "GetCapabilitiesResponse", 200},
        {"<tds:GetDeviceInformation/>", "GetDeviceInformationResponse", 200},
        {"<tds:GetNetworkProtocols/>", "GetNetworkProtocolsResponse", 200},
        {"<tds:GetHostname/>", "GetHostnameResponse", 200},
        {"<tds:GetNetworkInterfaces/>", "GetNetworkInterfacesResponse", 200},
        {"<tds:GetSystemDateAndTime/>", "GetSystemDateAndTimeResponse", 200},
        {"<tds:GetServices/>", "GetServicesResponse", 200},
        {"<tds:GetScopes/>", "GetScopesResponse", 200},
        {"<tds:GetDNS/>", "GetDNSResponse", 200},
        {"<tds:GetUsers/>", "Fault", 500},
        {"<tds:SetUser/>", "Fault", 500},
        {"", "Fault", 500},
    };
    for (auto &c : cases) {
        onvif_answer a = onvif_device_service(envelope(c.action));
        EXPECT_EQ(c.element, body_element(a)) << c.action;
        EXPECT_EQ(c.status, a.status) << c.action;
    }
    onvif_answer f = onvif_device_service(envelope("<tds:GetUsers/>"));
    // A SOAP fault can hold a second Value in its subcode, and text_of gives only one, so the
    // subcode is searched for in the raw body.
    EXPECT_EQ("SOAP-ENV:Receiver", text_of(f, "Value"));
    EXPECT_NE(std::string::npos, f.body.find("ter:ActionNotSupported"));

    onvif_answer info = onvif_device_service(envelope("<tds:GetDeviceInformation/>"));
    EXPECT_EQ("0008091A1B1C", text_of(info, "SerialNumber"));
    EXPECT_EQ("4.9.3", text_of(info, "FirmwareVersion"));
    onvif_answer caps = onvif_device_service(envelope("<tds:GetCapabilities/>"));
    EXPECT_NE(std::string::npos, caps.body.find("<tt:XAddr>http://192.168.1.169/onvif/Media</tt:XAddr>"));

    // A MAC setting with markup in it stays text.
    net_cfg.mac = "00:08<x>&";
    info = onvif_device_service(envelope("<tds:GetDeviceInformation/>"));
    // Had the setting gone in unescaped, the answer would not parse and text_of would return
    // malformed. What comes back is the same text, less the colon.
    EXPECT_EQ("0008<x>&", text_of(info, "SerialNumber"));
}

TEST_F(onvif_test, time_zone_text)
{
    // The sign is turned round, as in POSIX zone text, where hours west of Greenwich are positive:
    // 8 gives -8 and -5 gives +5. Values of three digits are hours times 100 plus minutes: 330 is
    // 3:30, not 330 minutes, which would be 5:30.
    struct tz_case {
        int tz;
        const char *text;
    } cases[] = {{8, "CST-8:00:00"}, {0, "CST-0:00:00"}, {-5, "CST+5:00:00"}, {330, "CST-3:30:00"},
                 {530, "CST-5:30:00"}};
    for (auto &c : cases)
        EXPECT_EQ(c.text, onvif_tz_text(c.tz));
    adv_cfg.time_zone = -5;
    EXPECT_EQ("CST+5:00:00", text_of(onvif_device_service(envelope("<tds:GetSystemDateAndTime/>")), "TZ"));
}

TEST_F(onvif_test, set_clock)
{
    // Builds the request with type and year filled in; p is the prefix put before the inner tags,
    // empty or tt:. Hour, minute, second, month and day all differ, so swapped fields would show,
    // and each is a single digit, so the padding shows too: 3 has to come out as 03.
    auto set = [](const std::string &type, const std::string &year, const char *p) {
        std::string q = p;
        return envelope("<tds:SetSystemDateAndTime><" + q + "DateTimeType>" + type + "</" + q +
                        "DateTimeType><tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime><" + q +
                        "Time><" + q + "Hour>3</" + q + "Hour><" + q + "Minute>4</" + q + "Minute><" + q +
                        "Second>5</" + q + "Second></" + q + "Time><" + q + "Date><" + q + "Year>" + year + "</" +
                        q + "Year><" + q + "Month>1</" + q + "Month><" + q + "Day>2</" + q + "Day></" + q +
                        "Date></tds:UTCDateTime></tds:SetSystemDateAndTime>");
    };
    // The NTP type is answered like a success though nothing is set, while the year 2017 gets a
    // fault. The malformed text contains the action's name, which a plain text search would find;
    // it must not reach the clock either.
    struct clock_case {
        const char *why;
        std::string soap;
        const char *command;   // nullptr: the clock stays
        const char *element;
    } cases[] = {
        {"plain tags", set("Manual", "2026", ""), "date -u -s 2026.01.02-03:04:05", "SetSystemDateAndTimeResponse"},
        {"tt: tags, as clients send them", set("Manual", "2027", "tt:"), "date -u -s 2027.01.02-03:04:05",
         "SetSystemDateAndTimeResponse"},
        {"year 2017", set("Manual", "2017", "tt:"), nullptr, "Fault"},
        {"NTP type", set("NTP", "2026", "tt:"), nullptr, "SetSystemDateAndTimeResponse"},
        {"malformed", "<a>SetSystemDateAndTime", nullptr, "Fault"},
    };
    for (auto &c : cases) {
        // Emptied per case, so a count of 1 belongs to this request alone.
        commands.clear();
        onvif_answer a = onvif_device_service(c.soap);
        EXPECT_EQ(c.element, body_element(a)) << c.why;
        if (c.command) {
            ASSERT_EQ(1u, commands.size()) << c.why;
            EXPECT_EQ(c.command, commands[0]) << c.why;
        } else {
            EXPECT_TRUE(commands.empty()) << c.why;
        }
    }
}

TEST_F(onvif_test, reboot_answers_then_reboots_in_the_background)
{
    // Called directly and without a token, yet the reboot goes ahead: the service itself asks for
    // no login. That check sits in the HTTP layer, which changing_actions_need_a_login_over_http
    // covers.
    onvif_answer a = onvif_device_service(envelope("<tds:SystemReboot/>"));
    EXPECT_EQ("Rebooting in 10 seconds", text_of(a, "Message"));
    ASSERT_FALSE(commands.empty());
    // Read without waiting, so the command must have been handed over by the time the service
    // returns; back() allows for other commands before it.
    EXPECT_EQ("reboot -f -d 5", commands.back());
}

TEST_F(onvif_test, media_answers)
{
    onvif_answer p = onvif_media(envelope("<trt:GetProfiles/><trt:GetStreamUri/>"));
    EXPECT_EQ("GetProfilesResponse", body_element(p)) << "GetProfiles wins";
    EXPECT_NE(std::string::npos, p.body.find("token=\"XProfile0\""));
    EXPECT_EQ("1280", text_of(p, "Width"));

    std::string uri0 = envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile0</trt:ProfileToken></trt:GetStreamUri>");
    EXPECT_EQ("rtsp://192.168.1.169/0", text_of(onvif_media(uri0), "Uri"));

    // 400 is for a known action whose token names nothing, such as XProfile1 or XVEncoderToken3;
    // 500 is for an action that is not served, such as GetSnapshotUri.
    struct media_case {
        std::string soap;
        const char *element;
        int status;
    } cases[] = {
        {envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile1</trt:ProfileToken></trt:GetStreamUri>"), "Fault", 400},
        {envelope("<trt:GetProfile><trt:ProfileToken>XProfile0</trt:ProfileToken></trt:GetProfile>"),
         "GetProfileResponse", 200},
        {envelope("<trt:GetProfile><trt:ProfileToken>other</trt:ProfileToken></trt:GetProfile>"), "Fault", 400},
        {envelope("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>XVEncoderToken0"
                  "</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"),
         "GetVideoEncoderConfigurationResponse", 200},
        {envelope("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>XVEncoderToken3"
                  "</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"),
         "Fault", 400},
        {envelope("<trt:GetVideoSourceConfigurations/>"), "GetVideoSourceConfigurationsResponse", 200},
        {envelope("<trt:GetVideoSourceConfiguration/>"), "GetVideoSourceConfigurationResponse", 200},
        {envelope("<trt:GetVideoSources/>"), "GetVideoSourcesResponse", 200},
        {envelope("<trt:GetAudioEncoderConfigurationOptions/>"), "GetAudioEncoderConfigurationOptionsResponse", 200},
        {envelope("<trt:GetVideoEncoderConfigurationOptions/>"), "GetVideoEncoderConfigurationOptionsResponse", 200},
        {envelope("<trt:GetOSDOptions/>"), "GetOSDOptionsResponse", 200},
        {envelope("<trt:GetSnapshotUri/>"), "Fault", 500},
    };
    for (auto &c : cases) {
        onvif_answer a = onvif_media(c.soap);
        EXPECT_EQ(c.element, body_element(a)) << c.soap;
        EXPECT_EQ(c.status, a.status) << c.soap;
    }

    // With the RTSP output off: no profile, and an empty address.
    input_cfg[0].outputs[0].targets.rtsp_enable = 0;
    // The setting is read when the request comes, so the profile vanishes at once. The same uri0
    // request that gave an address above now gets an empty Uri, not a fault.
    onvif_answer off = onvif_media(envelope("<trt:GetProfiles/>"));
    EXPECT_EQ(std::string::npos, off.body.find("XProfile0"));
    EXPECT_EQ("", text_of(onvif_media(uri0), "Uri"));

    // timg is bound here because envelope() does not declare it. Its URI is made up, so the action
    // is matched by its local name alone.
    EXPECT_EQ("GetMoveOptionsResponse", body_element(onvif_other(envelope("<timg:GetMoveOptions "
                                                                          "xmlns:timg=\"urn:x\"/>"))));
    EXPECT_EQ("Fault", body_element(onvif_other(envelope("<x/>"))));
}

TEST_F(onvif_test, changing_actions_need_a_login_over_http)
{
    fake_tcp tcp;
    http_service http;
    for (const page_row &row : onvif_pages())
        http.add_page(row.path, row.page, row.access);
    uint64_t id = 100;
    // Each call takes a new connection id and clears the old answers, so a 401 in one can't affect
    // the next. headers needs its own line break at the end, as the blank line follows directly.
    auto ask = [&](const std::string &path, const std::string &body, const std::string &headers = "") {
        id += 2;
        http.on_accept(id, 80, &tcp);
        tcp.clear();
        http.on_recv(id, chunk("POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n" + headers + "\r\n" + body));
        return tcp.to((uint32_t)id);
    };
    // The real time, because over HTTP the token is judged by the device clock, while
    // usernametoken_login passes a fixed time in.
    const std::string now = wsse::utc_text(time(nullptr));
    // Built once and sent twice: the first request uses the token up, and the second, the same to
    // the byte, has to be refused.
    const std::string reboot = envelope("<tds:SystemReboot/>", token("kestr", "secret", "nonce-0000000001", now));

    EXPECT_EQ(0u, ask("/onvif/device_service", envelope("<tds:SystemReboot/>")).find("HTTP/1.1 401"));
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(0u, ask("/onvif/device_service", reboot).find("HTTP/1.1 200 OK"));
    EXPECT_FALSE(commands.empty());
    commands.clear();
    EXPECT_EQ(0u, ask("/onvif/device_service", reboot).find("HTTP/1.1 401")) << "a replay is refused";
    EXPECT_TRUE(commands.empty());
    // HTTP login works too, and a form carrying the SOAP text percent-encoded is judged decoded.
    EXPECT_EQ(0u, ask("/onvif/device_service", "xml=%3Cs%3AEnvelope%3E%3Ctds%3ASystem%52eboot%2F%3E").find("HTTP/1.1 401"));
    // %52 is the letter R, so SystemReboot can be found only after decoding. A login rule that
    // looked at the raw form would miss the action and let it through.
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(0u, ask("/onvif/device_service", envelope("<tds:SystemReboot/>"),
                      "Authorization: Basic a2VzdHI6c2VjcmV0\r\n").find("HTTP/1.1 200 OK"));
    EXPECT_FALSE(commands.empty());

    // Reads need nothing; unknown actions are faults; every advertised address answers.
    std::string out = ask("/onvif/Media", envelope("<trt:GetProfiles/>"));
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK"));
    EXPECT_NE(std::string::npos, out.find("Content-Type: application/soap+xml; charset=utf-8\r\n"));
    EXPECT_EQ(0u, ask("/onvif/device_service", envelope("<tds:GetZeroConfiguration/>"))
                      .find("HTTP/1.1 500 Internal Server Error"));
    // x is no known action, so a fault proves that a service is registered at the path; a plain
    // 404 page would hold no SOAP.
    for (const char *path : {"/onvif/services", "/onvif/device_service", "/onvif/Media", "/onvif/DeviceIO",
                             "/onvif/imaging"})
        EXPECT_NE(std::string::npos, ask(path, envelope("<x/>")).find("SOAP-ENV:Fault")) << path;
    // A body the request parser takes for a form is still answered as SOAP.
    out = ask("/onvif/device_service", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
                                       "<SOAP-ENV:Body><tds:GetHostname xmlns:tds=\"urn:x\"/></SOAP-ENV:Body>"
                                       "</SOAP-ENV:Envelope>");
    // The action is bound to urn:x here and still answered, so, as with GetMoveOptions, the local
    // name decides.
    EXPECT_NE(std::string::npos, out.find("GetHostnameResponse"));
}
