// web_pages_onvif.cpp - the ONVIF service paths of the HTTP server: each answers the SOAP text of
// the request through its dispatcher (onvif_service).
#include "onvif_service.h"
#include "web_pages.h"

namespace {

const char *const declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

bool reply(const onvif_answer &a, http_response &response)
{
    response.content_type = "application/soap+xml; charset=utf-8";
    response.body = std::string(declaration) + a.body;
    if (a.status == 400)
        response.status = "400 Bad Request";
    else if (a.status == 500)
        response.status = "500 Internal Server Error";
    return true;
}

bool device(const page_request &request, http_response &response)
{
    return reply(onvif_device_service(onvif_soap_text(request.params, request.body)), response);
}

bool media(const page_request &request, http_response &response)
{
    return reply(onvif_media(onvif_soap_text(request.params, request.body)), response);
}

bool other(const page_request &request, http_response &response)
{
    return reply(onvif_other(onvif_soap_text(request.params, request.body)), response);
}

} // namespace

const std::vector<page_row> &onvif_pages()
{
    // /onvif/DeviceIO is where the capabilities and services answers place device IO and imaging.
    static const std::vector<page_row> rows = {
        {"/onvif/services", device, http_access::onvif},
        {"/onvif/device_service", device, http_access::onvif},
        {"/onvif/Media", media, http_access::onvif},
        {"/onvif/imaging", other, http_access::onvif},
        {"/onvif/events", other, http_access::onvif},
        {"/onvif/ptz", other, http_access::onvif},
        {"/onvif/DeviceIO", other, http_access::onvif},
    };
    return rows;
}
