// The ONVIF service: the strict XML reader, WS-Security tokens (digest, window, replay), the
// answers of each action with their faults, and the clock and reboot actions.
#include "net/onvif_test_util.h"

// Each row is parsed on its own and judged only by the return value of xml_parse. The checks after
// the table look at the tree that an accepted document gives. Last comes a document that is
// refused for its nesting alone.
TEST(soap_xml, accepts_well_formed_and_refuses_the_rest)
{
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
    // A fresh node for each row keeps the leftovers of one parse out of the next. The document
    // itself is the failure message, since the rows carry no name.
    for (auto &c : cases) {
        xml_node n;
        EXPECT_EQ(c.ok, xml_parse(c.text, strlen(c.text), n)) << c.text;
    }
    xml_node n;
    // The text mixes the three kinds of reference the reader has to resolve: &lt; gives '<',
    // decimal 65 gives 'A' and hexadecimal 42 (66) gives 'B', so the text of b becomes "t<AB".
    const char *t = "<p:a xmlns:p=\"urn:x\"><b>t&lt;&#65;&#x42;</b></p:a>";
    ASSERT_TRUE(xml_parse(t, strlen(t), n));
    // The prefix is resolved while parsing: ns holds the bound URI and name the local part, so
    // callers compare names without knowing which prefix a client picked.
    EXPECT_EQ("urn:x", n.ns);
    EXPECT_EQ("a", n.name);
    // This has to be an ASSERT, because the next line dereferences the result.
    ASSERT_NE(nullptr, n.child("b"));
    EXPECT_EQ("t<AB", n.child("b")->text);

    // The 100 opening and 100 closing tags match, so the document is well formed and the refusal
    // can't come from a tag error.
    std::string deep;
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
    // 24 characters stand for 18 bytes, and the two '=' take two away, which leaves the 16 bytes
    // checked next.
    ASSERT_TRUE(wsse::unbase64("LKqI6G/AikKCQrN0zqZFlg==", nonce));
    EXPECT_EQ(16u, nonce.size());
    // The digest is taken over the decoded nonce bytes, the Created text exactly as sent, and the
    // password. Passing the base64 text of the nonce or a reformatted time would give another
    // value.
    EXPECT_EQ("tuPHnTkVsKCkmge1NLPppEcEAAD=", wsse::digest(nonce, "2010-09-16T07:50:45Z", "userpassword"));

    std::string b;
    // Each string breaks another rule: a length that is no multiple of four, padding before the
    // end, and a character outside the alphabet.
    EXPECT_FALSE(wsse::unbase64("abc", b));
    EXPECT_FALSE(wsse::unbase64("a=bc", b));
    EXPECT_FALSE(wsse::unbase64("ab!c", b));

    time_t t;
    // Three spellings of one instant must give the same number. The fraction is dropped, and an
    // offset is subtracted: 08:00 at +01:00 is 07:00 UTC.
    ASSERT_TRUE(wsse::parse_utc("2026-12-19T07:00:00Z", t));
    EXPECT_EQ(1797663600, (long)t);
    ASSERT_TRUE(wsse::parse_utc("2026-12-19T07:00:00.123Z", t));
    EXPECT_EQ(1797663600, (long)t);
    ASSERT_TRUE(wsse::parse_utc("2026-12-19T08:00:00+01:00", t));
    EXPECT_EQ(1797663600, (long)t);
    // Both the 'T' separator and a zone are required. A time without a zone is refused rather than
    // taken as UTC or local time.
    EXPECT_FALSE(wsse::parse_utc("2026-12-19 07:00:00Z", t));
    EXPECT_FALSE(wsse::parse_utc("2026-12-19T07:00:00", t));
    EXPECT_EQ("2026-12-19T07:00:00Z", wsse::utc_text(1797663600));
}

// The rows run in order against one memory of used tokens, which SetUp empties, so the second row
// is refused only because the first was accepted. The rows after the third each bring a nonce of
// their own, so that a refusal there can't be mistaken for a replay. Keep the order and the
// distinct nonces when adding rows.
TEST_F(onvif_test, usernametoken_login)
{
    // The time is handed to the login check as an argument, so the window rows don't depend on the
    // clock of the machine.
    const time_t now = 1797663600;
    const std::string at = wsse::utc_text(now);
    const std::string nonce = "0123456789abcdef";
    const std::string reboot = "<tds:SystemReboot/>";
    // The time window includes its edge: a token 300 s old passes and one 301 s old fails, as does
    // one 301 s ahead. The third row shows that a nonce counts as used only together with its
    // time. In the clear-text and short-nonce rows the password is right, so only the type or the
    // nonce length can cause the refusal.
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

// The service is called directly with envelopes that hold no token, so this test covers the
// answers and not the login. The table checks the kind of answer and its status, the part after it
// some values from the settings that SetUp makes.
TEST_F(onvif_test, device_answers)
{
    // The element is the local name of the first element in the answer's Body. An action without
    // an answer, and an empty Body too, must give a Fault with status 500.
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
    // SOAP 1.2 has a Value under Code and another under Subcode. text_of gives the first, so the
    // subcode is looked for in the raw answer.
    onvif_answer f = onvif_device_service(envelope("<tds:GetUsers/>"));
    EXPECT_EQ("SOAP-ENV:Receiver", text_of(f, "Value"));
    EXPECT_NE(std::string::npos, f.body.find("ter:ActionNotSupported"));

    // The serial number is the MAC setting without its colons: 00:08:09:1A:1B:1C becomes
    // 0008091A1B1C.
    onvif_answer info = onvif_device_service(envelope("<tds:GetDeviceInformation/>"));
    EXPECT_EQ("0008091A1B1C", text_of(info, "SerialNumber"));
    EXPECT_EQ("4.9.3", text_of(info, "FirmwareVersion"));
    onvif_answer caps = onvif_device_service(envelope("<tds:GetCapabilities/>"));
    // The host in the address comes from net_cfg.ip, which SetUp fixes.
    EXPECT_NE(std::string::npos, caps.body.find("<tt:XAddr>http://192.168.1.169/onvif/Media</tt:XAddr>"));

    // A MAC setting with markup in it stays text.
    net_cfg.mac = "00:08<x>&";
    // text_of parses the whole answer, so a value written without escaping would come back as
    // "malformed". Here only the colon goes and the markup characters return as plain text.
    info = onvif_device_service(envelope("<tds:GetDeviceInformation/>"));
    EXPECT_EQ("0008<x>&", text_of(info, "SerialNumber"));
}

// The sign is turned round, since a POSIX TZ string counts hours west of UTC as positive: 8
// becomes CST-8 and -5 becomes CST+5. Larger values hold hours and minutes as decimal digits, not
// a count of minutes: 330 is 3 h 30 min, and 530 is 5 h 30 min.
TEST_F(onvif_test, time_zone_text)
{
    struct tz_case {
        int tz;
        const char *text;
    } cases[] = {{8, "CST-8:00:00"}, {0, "CST-0:00:00"}, {-5, "CST+5:00:00"}, {330, "CST-3:30:00"},
                 {530, "CST-5:30:00"}};
    for (auto &c : cases)
        EXPECT_EQ(c.text, onvif_tz_text(c.tz));
    // The same conversion, now reached through the setting and the answer of the service. TearDown
    // puts the zone back.
    adv_cfg.time_zone = -5;
    EXPECT_EQ("CST+5:00:00", text_of(onvif_device_service(envelope("<tds:GetSystemDateAndTime/>")), "TZ"));
}

TEST_F(onvif_test, set_clock)
{
    // Builds a request for 2 January, 03:04:05 UTC of the given year. The prefix p goes on the
    // type, time and date tags; with "" those tags are in no namespace at all, and the request
    // must still be understood.
    auto set = [](const std::string &type, const std::string &year, const char *p) {
        std::string q = p;
        return envelope("<tds:SetSystemDateAndTime><" + q + "DateTimeType>" + type + "</" + q +
                        "DateTimeType><tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime><" + q +
                        "Time><" + q + "Hour>3</" + q + "Hour><" + q + "Minute>4</" + q + "Minute><" + q +
                        "Second>5</" + q + "Second></" + q + "Time><" + q + "Date><" + q + "Year>" + year + "</" +
                        q + "Year><" + q + "Month>1</" + q + "Month><" + q + "Day>2</" + q + "Day></" + q +
                        "Date></tds:UTCDateTime></tds:SetSystemDateAndTime>");
    };
    // The single digits of the request must come out padded in the command: month 1, day 2 and
    // 3:4:5 give 01.02-03:04:05. The NTP row gets a normal answer although no command runs, while
    // the row for 2017 gets a Fault, so the element and the command have to be checked separately.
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
        // The list is shared by the whole test, so without this a command of an earlier row would
        // be counted for a later one.
        commands.clear();
        onvif_answer a = onvif_device_service(c.soap);
        EXPECT_EQ(c.element, body_element(a)) << c.why;
        if (c.command) {
            // Stops the test before commands[0] is read from an empty list, and also catches a
            // clock that is set twice.
            ASSERT_EQ(1u, commands.size()) << c.why;
            EXPECT_EQ(c.command, commands[0]) << c.why;
        } else {
            EXPECT_TRUE(commands.empty()) << c.why;
        }
    }
}

// The hook from SetUp takes the command, so nothing reboots the machine that runs the test.
TEST_F(onvif_test, reboot_answers_then_reboots_in_the_background)
{
    onvif_answer a = onvif_device_service(envelope("<tds:SystemReboot/>"));
    EXPECT_EQ("Rebooting in 10 seconds", text_of(a, "Message"));
    // The command must have reached the hook by the time the service has returned, as there is no
    // wait here. The check also guards back(), which needs a list that isn't empty.
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ("reboot -f -d 5", commands.back());
}

TEST_F(onvif_test, media_answers)
{
    // Two actions in one Body: the answer has to be the one for GetProfiles, with the width taken
    // from the encoder settings of SetUp.
    onvif_answer p = onvif_media(envelope("<trt:GetProfiles/><trt:GetStreamUri/>"));
    EXPECT_EQ("GetProfilesResponse", body_element(p)) << "GetProfiles wins";
    EXPECT_NE(std::string::npos, p.body.find("token=\"XProfile0\""));
    EXPECT_EQ("1280", text_of(p, "Width"));

    // Kept in a variable because the same request is sent again below, once the output is off.
    std::string uri0 = envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile0</trt:ProfileToken></trt:GetStreamUri>");
    EXPECT_EQ("rtsp://192.168.1.169/0", text_of(onvif_media(uri0), "Uri"));

    // The two error statuses differ in meaning: 400 is for a known action that names an unknown
    // profile or configuration token, 500 for an action that has no answer.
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
    // The switch just changed needs no undoing here, since TearDown restores the whole output.
    onvif_answer off = onvif_media(envelope("<trt:GetProfiles/>"));
    EXPECT_EQ(std::string::npos, off.body.find("XProfile0"));
    // An empty string means that the Uri element is there without text; text_of would say "absent"
    // if it were missing.
    EXPECT_EQ("", text_of(onvif_media(uri0), "Uri"));

    // The envelope doesn't bind timg, so the element declares it itself. Its URI is made up, which
    // shows that the action is found by its local name.
    EXPECT_EQ("GetMoveOptionsResponse", body_element(onvif_other(envelope("<timg:GetMoveOptions "
                                                                          "xmlns:timg=\"urn:x\"/>"))));
    EXPECT_EQ("Fault", body_element(onvif_other(envelope("<x/>"))));
}
