// onvif_service.cpp - ONVIF answers from fixed templates filled from the settings; actions are
// told apart by name in the request as ONVIF clients send them; the clock and reboot actions are
// the only ones that change anything.
#include "onvif_service.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "config.h"
#include "log_limiter.h"
#include "onvif_wsse.h"
#include "shell.h"
#include "soap_xml.h"
#include "wdg.h"
#include "text.h"

namespace {

const char *const envelope_head =
    "<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:chan=\"http://schemas.microsoft.com/ws/2005/02/duplex\""
    " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:xmime=\"http://tempuri.org/xmime.xsd\""
    " xmlns:xop=\"http://www.w3.org/2004/08/xop/include\""
    " xmlns:wsrfbf=\"http://docs.oasis-open.org/wsrf/bf-2\""
    " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
    " xmlns:wsrfr=\"http://docs.oasis-open.org/wsrf/r-2\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:ns1=\"http://www.onvif.org/ver10/actionengine/wsdl\""
    " xmlns:ns2=\"http://www.onvif.org/ver10/accesscontrol/wsdl\""
    " xmlns:ns3=\"http://www.onvif.org/ver10/doorcontrol/wsdl\""
    " xmlns:ns4=\"http://www.onvif.org/ver10/pacs\""
    " xmlns:ns5=\"http://www.onvif.org/ver10/accessrules/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
    " xmlns:tad=\"http://www.onvif.org/ver10/analyticsdevice/wsdl\""
    " xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\""
    " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
    " xmlns:tls=\"http://www.onvif.org/ver10/display/wsdl\""
    " xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\""
    " xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\""
    " xmlns:trp=\"http://www.onvif.org/ver10/replay/wsdl\""
    " xmlns:trv=\"http://www.onvif.org/ver10/receiver/wsdl\""
    " xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\">";
const char *const envelope_tail = "</SOAP-ENV:Envelope>";

// A fault: code (Sender or Receiver), ONVIF subcodes, reason.
onvif_answer fault(const char *code, const char *sub1, const char *sub2, const char *reason)
{
    std::string subcode = std::string("<SOAP-ENV:Subcode><SOAP-ENV:Value>") + sub1 + "</SOAP-ENV:Value>";
    if (sub2)
        subcode += std::string("<SOAP-ENV:Subcode><SOAP-ENV:Value>") + sub2 + "</SOAP-ENV:Value></SOAP-ENV:Subcode>";
    subcode += "</SOAP-ENV:Subcode>";
    onvif_answer a;
    a.body = std::string(envelope_head) + "<SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:" +
             code + "</SOAP-ENV:Value>" + subcode + "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" +
             reason + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body>" + envelope_tail;
    a.status = strcmp(code, "Sender") == 0 ? 400 : 500;
    return a;
}

onvif_answer not_supported()
{
    return fault("Receiver", "ter:ActionNotSupported", nullptr, "Optional Action Not Implemented");
}

onvif_answer answer(const std::string &body)
{
    onvif_answer a;
    a.body = std::string(envelope_head) + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body>" + envelope_tail;
    return a;
}

typedef std::vector<std::pair<const char *, std::string>> fills;

// Replaces every %%name%% of the template with its value.
std::string fill(const char *tmpl, const fills &values)
{
    std::string out = tmpl;
    for (auto &v : values) {
        std::string key = std::string("%%") + v.first + "%%";
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + v.second.size()))
            out.replace(at, key.size(), v.second);
    }
    return out;
}

bool has(const std::string &text, const char *word)
{
    return text.find(word) != std::string::npos;
}

// The digit after the marker ("XProfile", "XVEncoderToken"); -1 when absent or not a digit.
int digit_after(const std::string &text, const char *marker)
{
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return -1;
    at += strlen(marker);
    return at < text.size() && text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1;
}

std::string ip_text()
{
    return xml_escape(get_eth0_ip());
}

std::string num(long v)
{
    return std::to_string(v);
}

const output_config &stream0()
{
    return input_cfg[0].outputs[0];
}

bool rtsp_on()
{
    return stream0().targets.rtsp_enable != 0;
}

fills video_fills()
{
    const output_config &o = stream0();
    return {{"video_width", num(o.venc_prefer_width)},
            {"video_height", num(o.venc_prefer_height)},
            {"video_fps", num(o.venc_prefer_framerate)},
            {"video_framerate", num(o.venc_prefer_framerate)},
            {"index", "0"}};
}

const char *const no_multicast =
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
    "<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>";

std::string video_encoder_inner()
{
    return fill("<tt:Name>VideoEncoderConfig%%index%%</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding>"
                "<tt:Resolution><tt:Width>%%video_width%%</tt:Width><tt:Height>%%video_height%%</tt:Height></tt:Resolution>"
                "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>%%video_framerate%%</tt:FrameRateLimit>"
                "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>512</tt:BitrateLimit></tt:RateControl>"
                "<tt:H264><tt:GovLength>30</tt:GovLength><tt:H264Profile>Baseline</tt:H264Profile></tt:H264>",
                video_fills()) +
           no_multicast + "<tt:SessionTimeout>PT0S</tt:SessionTimeout>";
}

std::string video_source_inner()
{
    return fill("<tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
                "<tt:Bounds x=\"0\" y=\"0\" width=\"%%video_width%%\" height=\"%%video_height%%\"></tt:Bounds>",
                video_fills());
}

const char *const audio_source_inner =
    "<tt:Name>AudioSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken>";

std::string audio_encoder_inner(int bitrate, int samplerate)
{
    return "<tt:Name>AudioEncoderConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding><tt:Bitrate>" +
           num(bitrate) + "</tt:Bitrate><tt:SampleRate>" + num(samplerate) + "</tt:SampleRate>" + no_multicast +
           "<tt:SessionTimeout>PT0S</tt:SessionTimeout>";
}

std::string element(const char *tag, const char *attrs, const std::string &inner)
{
    return std::string("<") + tag + attrs + ">" + inner + "</" + tag + ">";
}

std::string profile(const char *tag, int samplerate)
{
    return element(tag, " fixed=\"true\" token=\"XProfile0\"",
                   "<tt:Name>Stream0</tt:Name>" +
                       element("tt:VideoSourceConfiguration", " token=\"VideoSourceToken\"", video_source_inner()) +
                       element("tt:AudioSourceConfiguration", " token=\"AudioSourceToken\"", audio_source_inner) +
                       element("tt:VideoEncoderConfiguration", " token=\"XVEncoderToken0\"", video_encoder_inner()) +
                       element("tt:AudioEncoderConfiguration", " token=\"XAEncoderToken\"",
                               audio_encoder_inner(samplerate * 8, samplerate)));
}

int profiles_samplerate()
{
    if (adv_cfg.rtsp_g711_8k)
        return 8000;
    int rate = input_cfg[0].audio_sample_rate;
    return rate ? rate : 8000;
}

// ---- device service ---------------------------------------------------------------------------

std::string capabilities()
{
    std::string ip = ip_text();
    return "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>http://" + ip +
           "/onvif/services</tt:XAddr>"
           "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
           "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network>"
           "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
           "<tt:RemoteDiscovery>true</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
           "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
           "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>20</tt:Minor></tt:SupportedVersions>"
           "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tt:SupportedVersions>"
           "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions></tt:System>"
           "<tt:IO><tt:InputConnectors>0</tt:InputConnectors><tt:RelayOutputs>0</tt:RelayOutputs></tt:IO>"
           "<tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>"
           "<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration><tt:AccessPolicyConfig>false</tt:AccessPolicyConfig>"
           "<tt:X.509Token>false</tt:X.509Token><tt:SAMLToken>false</tt:SAMLToken>"
           "<tt:KerberosToken>false</tt:KerberosToken><tt:RELToken>false</tt:RELToken></tt:Security></tt:Device>"
           "<tt:Media><tt:XAddr>http://" + ip + "/onvif/Media</tt:XAddr><tt:StreamingCapabilities>"
           "<tt:RTPMulticast>true</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
           "</tt:StreamingCapabilities></tt:Media>"
           "<tt:Extension><tt:DeviceIO><tt:XAddr>http://" + ip + "/onvif/DeviceIO</tt:XAddr>"
           "<tt:VideoSources>1</tt:VideoSources><tt:VideoOutputs>0</tt:VideoOutputs><tt:AudioSources>1</tt:AudioSources>"
           "<tt:AudioOutputs>0</tt:AudioOutputs><tt:RelayOutputs>0</tt:RelayOutputs></tt:DeviceIO></tt:Extension>"
           "</tds:Capabilities></tds:GetCapabilitiesResponse>";
}

std::string date_time_fields(const struct tm &t, const char *prefix)
{
    std::string p = prefix;
    return "<tt:" + p + "DateTime><tt:Time><tt:Hour>" + num(t.tm_hour) + "</tt:Hour><tt:Minute>" + num(t.tm_min) +
           "</tt:Minute><tt:Second>" + num(t.tm_sec) + "</tt:Second></tt:Time><tt:Date><tt:Year>" +
           num(t.tm_year + 1900) + "</tt:Year><tt:Month>" + num(t.tm_mon + 1) + "</tt:Month><tt:Day>" +
           num(t.tm_mday) + "</tt:Day></tt:Date></tt:" + p + "DateTime>";
}

std::string system_date_and_time()
{
    time_t now = time(nullptr);
    struct tm utc, local;
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    return "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
           "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>" +
           onvif_tz_text(adv_cfg.time_zone) + "</tt:TZ></tt:TimeZone>" + date_time_fields(utc, "UTC") +
           date_time_fields(local, "Local") + "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
}

// The number inside the first element of this local name, with or without a prefix; 0 when
// absent or empty.
int field(const xml_node &n, const char *local)
{
    const xml_node *f = n.find(local);
    return f ? atoi(xml_trim(f->text).c_str()) : 0;
}

onvif_answer set_system_date_and_time(const std::string &soap)
{
    xml_node env;
    if (!xml_parse(soap.data(), soap.size(), env))
        return fault("Sender", "ter:WellFormed", nullptr, "Malformed request");
    const xml_node *type = env.find("DateTimeType");
    if (type && xml_trim(type->text) == "Manual") {
        // The time given is UTC; without it the clock stays as it is.
        const xml_node *utc = env.find("UTCDateTime");
        if (!utc)
            return fault("Sender", "ter:InvalidArgVal", "ter:InvalidDateTime", "No UTC date and time");
        int year = field(*utc, "Year"), month = field(*utc, "Month"), day = field(*utc, "Day");
        int hour = field(*utc, "Hour"), minute = field(*utc, "Minute"), second = field(*utc, "Second");
        if (year <= 2017 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
            hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
            return fault("Sender", "ter:InvalidArgVal", "ter:InvalidDateTime", "Invalid date and time");
        char cmd[80];
        snprintf(cmd, sizeof cmd, "date -u -s %04d.%02d.%02d-%02d:%02d:%02d", year, month, day, hour, minute,
                 second);
        puts(cmd);
        device_command(cmd, false);
    }
    return answer("<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>");
}

std::string services()
{
    std::string ip = ip_text();
    auto service = [&](const char *ns, const char *path) {
        return std::string("<tds:Service><tds:Namespace>") + ns + "</tds:Namespace><tds:XAddr>http://" + ip + path +
               "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>";
    };
    return "<tds:GetServicesResponse>" + service("http://www.onvif.org/ver10/device/wsdl", "/onvif/services") +
           service("http://www.onvif.org/ver10/media/wsdl", "/onvif/Media") +
           service("http://www.onvif.org/ver20/imaging/wsdl", "/onvif/DeviceIO") + "</tds:GetServicesResponse>";
}

std::string scopes()
{
    std::string r = "<tds:GetScopesResponse>";
    for (const char *s : {"type/video_encoder", "type/audio_encoder", "hardware/Quendar", "name/Quendar",
                          "location/city/sz"})
        r += std::string("<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/") + s +
             "</tt:ScopeItem></tds:Scopes>";
    return r + "</tds:GetScopesResponse>";
}

std::string serial_number(const std::string &mac)
{
    std::string s;
    for (char c : mac)
        if (c != ':')
            s += c;
    return s;
}

// ---- the login of changing actions ------------------------------------------------------------

// Verbs of the actions that change a device (ONVIF's Set..., Create..., and the like).
const char *const changing_verbs[] = {"Set", "Create", "Delete", "Add", "Remove", "Start", "Stop", "Upgrade",
                                      "Restore", "Reboot", "Send", "Modify", "Install", "Absolute",
                                      "Relative", "Continuous", "Goto", "Load", "Import", "Reset", "Enable",
                                      "Disable", "Register", "Unregister", "Subscribe", "Unsubscribe", "Renew",
                                      "Move", "Replace", "Trigger", "Activate", "Deactivate", "Lock", "Unlock",
                                      "Access", "Release", "Clear", "Upload", "Ensure"};

bool is_changing_name(const char *b, size_t n)
{
    for (const char *v : changing_verbs) {
        size_t vl = strlen(v);
        if (n > vl && memcmp(b, v, vl) == 0 && b[vl] >= 'A' && b[vl] <= 'Z')
            return true;
    }
    return false;
}

// True when the text holds a start tag whose local name is a changing action, or the names of
// the two actions this service carries out anywhere at all.
bool text_changes_device(const std::string &t)
{
    if (has(t, "SetSystemDateAndTime") || has(t, "SystemReboot"))
        return true;
    for (size_t at = t.find('<'); at != std::string::npos; at = t.find('<', at + 1)) {
        size_t b = at + 1;
        size_t e = b;
        while (e < t.size() && (isalnum((unsigned char)t[e]) || t[e] == '_' || t[e] == '-' || t[e] == '.' ||
                                t[e] == ':'))
            ++e;
        size_t colon = t.rfind(':', e);
        if (colon != std::string::npos && colon >= b && colon < e)
            b = colon + 1;
        if (e > b && is_changing_name(t.data() + b, e - b))
            return true;
    }
    return false;
}

// Accepted tokens (nonce and time), kept past the window so that a captured request cannot be
// sent again.
const int wsse_window_s = 300;
const size_t wsse_max_nonces = 4096;
std::mutex wsse_lock;
std::map<std::string, time_t> wsse_seen;   // nonce -> time it may be forgotten
log_limiter wsse_log;

} // namespace

std::string onvif_tz_text(int tz)
{
    if (tz == 330)
        return "CST-3:30:00";
    if (tz == 530)
        return "CST-5:30:00";
    return tz >= 0 ? "CST-" + num(tz) + ":00:00" : "CST+" + num(-(long)tz) + ":00:00";
}

std::string onvif_soap_text(const http_params &params, const std::string &body)
{
    std::string xml;
    if (get_param_str(params, "xml", xml))
        return xml;
    size_t b = body.find_first_not_of(" \t\r\n");
    if (b != std::string::npos && body[b] == '<')
        return body;
    return std::string();
}

bool onvif_changes_device(const http_params &params, const std::string &body)
{
    for (auto &p : params)
        if (text_changes_device(p.first) || text_changes_device(p.second))
            return true;
    return text_changes_device(body);
}

bool onvif_wsse_login_at(const std::string &soap, time_t now)
{
    xml_node env;
    if (soap.empty() || !xml_parse(soap.data(), soap.size(), env))
        return false;
    wsse::token t;
    wsse::verdict v = wsse::check(env, web_login_user(), config_snapshot(html_password), now, wsse_window_s, t);
    if (v != wsse::verdict::ok) {
        if (v == wsse::verdict::bad_time)
            wsse_log.print("onvif: UsernameToken created %s is outside the device clock's window\n",
                           t.created.c_str());
        return false;
    }
    std::lock_guard<std::mutex> g(wsse_lock);
    for (auto it = wsse_seen.begin(); it != wsse_seen.end();)
        it = it->second < now ? wsse_seen.erase(it) : std::next(it);
    // The digest binds nonce and time together; some clients keep one nonce for a session and
    // renew only the time, so the pair is what must not come again.
    std::string key = t.nonce + "|" + t.created;
    if (wsse_seen.count(key))
        return false;   // replayed
    if (wsse_seen.size() >= wsse_max_nonces)
        return false;   // more fresh tokens than any client sends: refuse rather than forget
    wsse_seen[key] = now + 2 * wsse_window_s;
    return true;
}

bool onvif_wsse_login(const std::string &soap)
{
    return onvif_wsse_login_at(soap, time(nullptr));
}

void onvif_wsse_forget()
{
    std::lock_guard<std::mutex> g(wsse_lock);
    wsse_seen.clear();
}

onvif_answer onvif_device_service(const std::string &soap)
{
    printf("onvif_device_service:%s\n", soap.c_str());
    if (has(soap, "GetCapabilities"))
        return answer(capabilities());
    if (has(soap, "GetDeviceInformation"))
        return answer("<tds:GetDeviceInformationResponse><tds:Manufacturer>China</tds:Manufacturer>"
                      "<tds:Model>H.26x Encoder</tds:Model><tds:FirmwareVersion>4.9.3</tds:FirmwareVersion>"
                      "<tds:SerialNumber>" +
                      xml_escape(serial_number(config_snapshot(net_cfg.mac))) +
                      "</tds:SerialNumber><tds:HardwareId>20</tds:HardwareId></tds:GetDeviceInformationResponse>");
    if (has(soap, "GetNetworkProtocols"))
        return answer("<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name>"
                      "<tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port></tds:NetworkProtocols>"
                      "<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled>"
                      "<tt:Port>554</tt:Port></tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>");
    if (has(soap, "GetHostname"))
        return answer("<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>"
                      "<tt:Name>Quendar</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse>");
    if (has(soap, "GetNetworkInterfaces"))
        return answer("<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\">"
                      "<tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>" +
                      xml_escape(config_snapshot(net_cfg.mac)) +
                      "</tt:HwAddress><tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled>"
                      "<tt:Config><tt:Manual><tt:Address>" +
                      ip_text() +
                      "</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP>"
                      "</tt:Config></tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>");
    if (has(soap, "GetSystemDateAndTime"))
        return answer(system_date_and_time());
    if (has(soap, "SetSystemDateAndTime"))
        return set_system_date_and_time(soap);
    if (has(soap, "GetServices"))
        return answer(services());
    if (has(soap, "GetScopes"))
        return answer(scopes());
    if (has(soap, "SystemReboot")) {
        onvif_answer a = answer("<tds:SystemRebootResponse><tds:Message>Rebooting in 10 seconds</tds:Message>"
                                "</tds:SystemRebootResponse>");
        reboot_delayed();   // in the background: the answer still goes out
        return a;
    }
    if (has(soap, "GetDNS"))
        return answer("<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP><tt:DNSManual>"
                      "<tt:Type>IPv4</tt:Type><tt:IPv4Address>8.8.8.8</tt:IPv4Address></tt:DNSManual>"
                      "</tds:DNSInformation></tds:GetDNSResponse>");
    puts("onvif_device_service");
    return not_supported();
}

onvif_answer onvif_media(const std::string &soap)
{
    printf("onvif_media:%s\n", soap.c_str());
    if (has(soap, "GetProfiles"))
        return answer("<trt:GetProfilesResponse>" + (rtsp_on() ? profile("trt:Profiles", profiles_samplerate()) : "") +
                      "</trt:GetProfilesResponse>");
    if (has(soap, "GetProfile")) {
        if (digit_after(soap, "XProfile") != 0)
            return fault("Sender", "ter:InvalidArgVal", "ter:NoProfile", "The profile does not exist");
        return answer("<trt:GetProfileResponse>" + (rtsp_on() ? profile("trt:Profile", 8000) : "") +
                      "</trt:GetProfileResponse>");
    }
    if (has(soap, "GetStreamUri")) {
        if (digit_after(soap, "XProfile") != 0)
            return fault("Sender", "ter:InvalidArgVal", "ter:NoProfile", "The profile does not exist");
        std::string uri = rtsp_on() ? "rtsp://" + get_eth0_ip() + config_snapshot(stream0().targets.rtsp_uri) : "";
        return answer("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + xml_escape(uri) +
                      "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                      "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                      "</trt:MediaUri></trt:GetStreamUriResponse>");
    }
    if (has(soap, "GetAudioEncoderConfigurationOptions"))
        return answer("<trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options>"
                      "<tt:Encoding>G711</tt:Encoding><tt:BitrateList><tt:Items>64</tt:Items></tt:BitrateList>"
                      "<tt:SampleRateList><tt:Items>8</tt:Items></tt:SampleRateList></tt:Options></trt:Options>"
                      "</trt:GetAudioEncoderConfigurationOptionsResponse>");
    if (has(soap, "GetVideoEncoderConfigurationOptions"))
        return answer("<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange><tt:Min>1</tt:Min>"
                      "<tt:Max>5</tt:Max></tt:QualityRange><tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width>"
                      "<tt:Height>1080</tt:Height></tt:ResolutionsAvailable><tt:ResolutionsAvailable>"
                      "<tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:ResolutionsAvailable>"
                      "<tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>300</tt:Max></tt:GovLengthRange>"
                      "<tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange>"
                      "<tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max></tt:EncodingIntervalRange>"
                      "<tt:H264ProfilesSupported>Baseline</tt:H264ProfilesSupported>"
                      "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264></trt:Options>"
                      "</trt:GetVideoEncoderConfigurationOptionsResponse>");
    if (has(soap, "GetAudioEncoderConfigurations"))
        return answer("<trt:GetAudioEncoderConfigurationsResponse>" +
                      element("trt:Configurations", " token=\"XAEncoderToken\"", audio_encoder_inner(64, 8)) +
                      "</trt:GetAudioEncoderConfigurationsResponse>");
    if (has(soap, "GetVideoEncoderConfigurations"))
        return answer("<trt:GetVideoEncoderConfigurationsResponse>" +
                      (rtsp_on() ? element("trt:Configurations", " token=\"XVEncoderToken0\"", video_encoder_inner())
                                 : "") +
                      "</trt:GetVideoEncoderConfigurationsResponse>");
    if (has(soap, "GetAudioEncoderConfiguration"))
        return answer("<trt:GetAudioEncoderConfigurationResponse>" +
                      element("trt:Configuration", " token=\"XAEncoderToken\"", audio_encoder_inner(64, 8)) +
                      "</trt:GetAudioEncoderConfigurationResponse>");
    if (has(soap, "GetVideoEncoderConfiguration")) {
        if (digit_after(soap, "XVEncoderToken") != 0)
            return fault("Sender", "ter:InvalidArgVal", "ter:NoConfig", "The configuration does not exist");
        return answer("<trt:GetVideoEncoderConfigurationResponse>" +
                      element("trt:Configuration", " token=\"XVEncoderToken0\"", video_encoder_inner()) +
                      "</trt:GetVideoEncoderConfigurationResponse>");
    }
    if (has(soap, "GetAudioSourceConfigurations"))
        return answer("<trt:GetAudioSourceConfigurationsResponse>" +
                      element("trt:Configurations", " token=\"AudioSourceToken\"", audio_source_inner) +
                      "</trt:GetAudioSourceConfigurationsResponse>");
    if (has(soap, "GetVideoSourceConfigurations"))
        return answer("<trt:GetVideoSourceConfigurationsResponse>" +
                      element("trt:Configurations", " token=\"VideoSourceToken\"", video_source_inner()) +
                      "</trt:GetVideoSourceConfigurationsResponse>");
    if (has(soap, "GetVideoSourceConfiguration"))
        return answer("<trt:GetVideoSourceConfigurationResponse>" +
                      element("trt:Configuration", " token=\"VideoSourceToken\"", video_source_inner()) +
                      "</trt:GetVideoSourceConfigurationResponse>");
    if (has(soap, "GetVideoSources"))
        return answer(fill("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"VideoSourceToken\">"
                           "<tt:Framerate>%%video_fps%%</tt:Framerate><tt:Resolution><tt:Width>%%video_width%%</tt:Width>"
                           "<tt:Height>%%video_height%%</tt:Height></tt:Resolution><tt:Imaging>"
                           "<tt:BacklightCompensation><tt:Mode>OFF</tt:Mode></tt:BacklightCompensation>"
                           "<tt:Brightness>50</tt:Brightness><tt:ColorSaturation>50</tt:ColorSaturation>"
                           "<tt:Contrast>50</tt:Contrast><tt:Exposure><tt:Mode>AUTO</tt:Mode>"
                           "<tt:Priority>LowNoise</tt:Priority><tt:Window bottom=\"0\" top=\"0\" right=\"0\" left=\"0\"/>"
                           "<tt:MinExposureTime>10</tt:MinExposureTime><tt:MaxExposureTime>40000</tt:MaxExposureTime>"
                           "<tt:MinGain>0</tt:MinGain><tt:MaxGain>100</tt:MaxGain><tt:MinIris>0</tt:MinIris>"
                           "<tt:MaxIris>0</tt:MaxIris><tt:ExposureTime>0</tt:ExposureTime><tt:Gain>0</tt:Gain>"
                           "<tt:Iris>0</tt:Iris></tt:Exposure><tt:IrCutFilter>AUTO</tt:IrCutFilter>"
                           "<tt:Sharpness>50</tt:Sharpness><tt:WideDynamicRange><tt:Mode>OFF</tt:Mode></tt:WideDynamicRange>"
                           "<tt:WhiteBalance><tt:Mode>AUTO</tt:Mode></tt:WhiteBalance></tt:Imaging></trt:VideoSources>"
                           "</trt:GetVideoSourcesResponse>",
                           video_fills()));
    if (has(soap, "GetOSDOptions"))
        return answer("<trt:GetOSDOptionsResponse><trt:OSDOptions><tt:MaximumNumberOfOSDs Total=\"0\"/>"
                      "</trt:OSDOptions></trt:GetOSDOptionsResponse>");
    puts("onvif_media");
    return not_supported();
}

onvif_answer onvif_other(const std::string &soap)
{
    if (has(soap, "GetMoveOptions"))
        return answer("<timg:GetMoveOptionsResponse><timg:MoveOptions></timg:MoveOptions></timg:GetMoveOptionsResponse>");
    puts("onvif_other");
    return not_supported();
}
