// config_xml.h - the settings as XML for the management pages: element writers shared by every
// XML answer, and the fragments that show the network, one output stream and the WiFi settings.
#pragma once
#include <cstdint>
#include <string>

// Each writer appends "<name>value</name>\r\n"; the indexed forms put the index after the name.
void xml_put(std::string &out, const char *name, const std::string &value);
void xml_put_int(std::string &out, const char *name, int32_t value);
void xml_put_uint(std::string &out, const char *name, uint32_t value);
void xml_put_byte(std::string &out, const char *name, int value);
void xml_put_int_indexed(std::string &out, const char *name, int index, int32_t value);
void xml_put_indexed(std::string &out, const char *name, int index, const std::string &value);

// What a getter shows for a secret that is set (and a setter takes as "keep the stored one").
// Eight characters: shorter than any SRT passphrase, so it is never taken for a real key.
extern const char secret_mask[];
// The mask for a stored secret, or the empty text when none is stored.
std::string masked_secret(const std::string &secret);

// Fragments without a root element; the page wraps them. Texts are escaped and secrets masked.
// The network settings with eth0's IPv6 state as the caller read it now; html_password is always
// empty.
void net_config_to_xml(std::string &out, const std::string &ipv6_global, const std::string &ipv6_link_local,
                       const std::string &ipv6_gateway);
void output_config_to_xml(std::string &out, int input, int output);
void wifi_config_to_xml(std::string &out);
