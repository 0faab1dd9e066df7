// onvif_service.h - the ONVIF device, media and imaging answers of the HTTP server: which action a
// request asks for, who may ask it (HTTP login or a WS-Security token), and the SOAP answers.
#pragma once

#include <ctime>
#include <string>

#include "http_request.h"

// The text an ONVIF page answers: the "xml" parameter, else a raw body that is XML.
std::string onvif_soap_text(const http_params &params, const std::string &body);

// True when the request (any parameter, decoded, or the raw body) names an action that changes
// the device: the clock, reboot, users, network, and every other Set, Create, Delete... action.
bool onvif_changes_device(const http_params &params, const std::string &body);

// True when the SOAP text carries a valid UsernameToken digest of the management login, created
// within the accepted window of the device's clock and not seen before.
bool onvif_wsse_login(const std::string &soap);
bool onvif_wsse_login_at(const std::string &soap, time_t now);
// Forgets the nonces seen (tests).
void onvif_wsse_forget();

// One answer: the SOAP envelope (after the XML declaration) and the HTTP status it goes with.
struct onvif_answer {
    std::string body;
    int status = 200;
};

// The dispatchers of "/onvif/device_service", "/onvif/Media" and the other service paths.
onvif_answer onvif_device_service(const std::string &soap);
onvif_answer onvif_media(const std::string &soap);
onvif_answer onvif_other(const std::string &soap);

// "CST-8:00:00" for time_zone 8 (the POSIX form the answers carry).
std::string onvif_tz_text(int time_zone);
