// The ONVIF pages: the changing actions need a login over HTTP or as a WS-Security token, reads
// need nothing, and every advertised address answers.
#include "net/onvif_test_util.h"
#include "web_pages.h"

TEST_F(onvif_test, changing_actions_need_a_login_over_http)
{
    fake_tcp tcp;
    http_service http;
    for (const page_row &row : onvif_pages())
        http.add_page(row.path, row.page, row.access);
    uint64_t id = 100;
    auto ask = [&](const std::string &path, const std::string &body, const std::string &headers = "") {
        id += 2;
        http.on_accept(id, 80, &tcp);
        tcp.clear();
        http.on_recv(id, chunk("POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n" + headers + "\r\n" + body));
        return tcp.to((uint32_t)id);
    };
    const std::string now = wsse::utc_text(time(nullptr));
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
    for (const char *path : {"/onvif/services", "/onvif/device_service", "/onvif/Media", "/onvif/DeviceIO",
                             "/onvif/imaging"})
        EXPECT_NE(std::string::npos, ask(path, envelope("<x/>")).find("SOAP-ENV:Fault")) << path;
    // A body the request parser takes for a form is still answered as SOAP.
    out = ask("/onvif/device_service", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
                                       "<SOAP-ENV:Body><tds:GetHostname xmlns:tds=\"urn:x\"/></SOAP-ENV:Body>"
                                       "</SOAP-ENV:Envelope>");
    EXPECT_NE(std::string::npos, out.find("GetHostnameResponse"));
}
