// onvif_test_util.h - SOAP envelopes and WS-Security tokens as clients make them, the answer
// readers and the fixture of the ONVIF tests (the service's and its pages').
#pragma once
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

namespace {

// Shared by the recorder and the tests. As it stands in an unnamed namespace in a header, each
// source file that includes the header gets its own list.
std::vector<std::string> commands;

// Notes the command text and starts nothing. The flag passed with it is ignored, so tests can't
// tell from the list how a command was meant to be run.
int record_command(const char *cmd, bool)
{
    commands.push_back(cmd);
    return 0;
}

// Both arguments are pasted in unescaped, because they are markup themselves. Only the prefixes s,
// tds, trt and tt are bound here; a body that uses another one must declare it, or the strict
// reader refuses the envelope.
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
    // The digest is made from the raw nonce, while the token carries it in base64. Any other type
    // sends the password as it is.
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
    // The result is the local name alone, so a SOAP-ENV:Fault reads "Fault". Answers that can't be
    // read give a word instead, which then shows up in the failed comparison.
    xml_node env;
    if (!xml_parse(a.body.data(), a.body.size(), env))
        return "malformed";
    const xml_node *body = env.child("Body");
    if (!body || body->children.empty())
        return "empty";
    return body->children[0].name;
}

// "absent" keeps a missing element apart from one that is there but empty, which gives "".
std::string text_of(const onvif_answer &a, const char *local)
{
    xml_node env;
    if (!xml_parse(a.body.data(), a.body.size(), env))
        return "malformed";
    const xml_node *n = env.find(local);
    return n ? n->text : "absent";
}

// The service reads its settings from globals, so each test gets known values and hands the old
// ones back. A test that changes a global not saved here must restore it itself, or later tests
// see the change.
class onvif_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_targets = input_cfg[0].outputs[0].targets;
        // The copy has to be made before the fields are overwritten below. It covers the whole
        // output, so tests may change any of its fields.
        saved_output = input_cfg[0].outputs[0];
        saved_password = html_password;
        saved_mac = net_cfg.mac;
        saved_ip = net_cfg.ip;
        saved_dhcp = net_cfg.dhcp_enable;
        saved_tz = adv_cfg.time_zone;
        // The tokens in the login test are made with this password.
        html_password = "secret";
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
        // The tests use fixed nonces and times, so a token remembered from an earlier run in the
        // same process would be refused as a replay.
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
