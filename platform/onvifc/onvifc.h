/* onvifc.h - libonvifc, the ONVIF client library of the device: finds ONVIF devices on the LAN by
 * WS-Discovery and asks a device for its RTSP address (GetProfiles, GetStreamUri) with a
 * WS-Security UsernameToken. Loaded by the program as ./lib//libonvifc.so. */
#ifndef ONVIFC_H
#define ONVIFC_H

#ifdef __cplusplus
extern "C" {
#endif

#define ONVIFC_API __attribute__((visibility("default")))

/* Room the caller gives onvifc_getrtsp for the address. */
#define ONVIFC_RTSP_BUFFER 1024

/* Starts the background search (a probe now, then every 30 s and on demand) and returns at once;
 * 0, or -1 when the search thread cannot start. A second call does nothing and returns 0. */
ONVIFC_API int onvifc_discover_start(void);

/* Writes the devices found so far into buf as an XML text ending in a zero byte:
 *   <?xml version="1.0" encoding="UTF-8"?>\r\n<devices count="N"><device><endpoint>urn:uuid:...
 *   </endpoint><xaddrs>http://a/onvif/device_service</xaddrs><ip>a</ip><types>...</types>
 *   <scopes>...</scopes><name>...</name><hardware>...</hardware></device>...</devices>
 * Only whole devices are written. Returns the number of devices written, -1 for a bad buffer.
 * Asks the search thread for a fresh probe when the last one is older than 5 s. */
ONVIFC_API int onvifc_discover_get(char *buf, int size);

/* Asks the device service at device_service (http://host[:port]/path) for the RTSP address of
 * its first media profile; user may be empty for a device without login. buf holds
 * ONVIFC_RTSP_BUFFER bytes and receives the address, or an empty text on failure.
 * 0 on success, -1 on failure. Blocks for at most about 10 s. */
ONVIFC_API int onvifc_getrtsp(const char *device_service, const char *user, const char *password, char *buf);

#ifdef __cplusplus
}
#endif

#endif
