/* webrtc.h - the C contract of libwebrtc.so: WebRTC viewers answered over HTTP (p2p), viewers
 * found through a WebSocket signalling server (signaling) and a WHIP publisher (whip). */
#ifndef WEBRTC_H
#define WEBRTC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results: 0 success, else one of these (webrtc_error_string gives the text). */
enum {
    WEBRTC_OK = 0,
    WEBRTC_ERR_ARG = -1,        /* a null or malformed argument */
    WEBRTC_ERR_STATE = -2,      /* not initialised, or the call does not fit the object's state */
    WEBRTC_ERR_HANDLE = -3,     /* no such object */
    WEBRTC_ERR_SDP = -4,        /* the offer cannot be parsed or has nothing we can send */
    WEBRTC_ERR_MEDIA = -5,      /* GStreamer refused the pipeline */
    WEBRTC_ERR_TIMEOUT = -6,    /* negotiation took too long */
    WEBRTC_ERR_FULL = -7,       /* the most peers are already served */
    WEBRTC_ERR_NET = -8,        /* a server could not be reached or answered badly */
};

struct webrtc_event;
typedef void (*webrtc_event_fn)(int handle, const void *event, void *user);
typedef void (*webrtc_log_fn)(int level, const char *message);

/* The media block (84 bytes on the device's 32-bit ABI). */
typedef struct webrtc_media {
    int video_enable;       /* +0  always 1 */
    int audio_enable;       /* +4  1: Opus */
    int video_codec;        /* +8  0 H.264, 3 H.265 */
    int width;              /* +12 */
    int height;             /* +16 */
    int frame_rate;         /* +20 */
    int video_kbps;         /* +24 */
    int reserved1;          /* +28 */
    int reserved2;          /* +32 */
    int gather_timeout_s;   /* +36 the longest ICE gathering may take before an answer or offer goes out */
    uint16_t mtu;           /* +40 largest RTP packet */
    uint16_t reserved3;
    int audio_queue;        /* +44 Opus packets a peer may hold back (0: no audio) */
    int sample_rate;        /* +48 */
    int channels;           /* +52 */
    int audio_kbps;         /* +56 */
    int reserved4[4];       /* +60 .. +72 */
    webrtc_event_fn on_event; /* +76 */
    void *user;             /* +80 */
} webrtc_media;

typedef struct webrtc_p2p_config {
    webrtc_media media;     /* +0 */
    int max_clients;        /* +84 1..16 */
    int shared_certificate; /* +88 1: every peer uses the one DTLS certificate made at init */
} webrtc_p2p_config;

typedef struct webrtc_signaling_config {
    const char *url;        /* +0  ws:// or wss:// */
    const char *uuid;       /* +4  the device's name at the server */
    const char *token;      /* +8  or null */
    webrtc_media media;     /* +12 */
    int max_viewers;        /* +96 1..16 */
    int reconnect_ms;       /* +100 wait before the WebSocket is dialled again */
    int flags;              /* +104 */
} webrtc_signaling_config;

typedef struct webrtc_whip_config {
    const char *url;        /* +0 */
    const char *token;      /* +4 bearer token or null */
    webrtc_media media;     /* +8 */
    int timeout_ms;         /* +92 longest HTTP exchange with the server */
} webrtc_whip_config;

/* Event records, each as the callback's second argument. */
enum {
    P2P_EVENT_CONNECTED = 1,      /* the client's media flows */
    P2P_EVENT_DISCONNECTED = 2,   /* the client is gone (also one that never connected) */
    P2P_EVENT_FAILED = 3,         /* ICE or DTLS failed; DISCONNECTED follows */
    P2P_EVENT_ERROR = 5,
    P2P_EVENT_KEYFRAME = 6,       /* a client asks for a key frame */
};
typedef struct webrtc_p2p_event {
    int type;                /* +0 */
    int client;              /* +4 client handle */
    const char *client_id;   /* +8 */
    int code;                /* +12 */
    const char *message;     /* +16 */
} webrtc_p2p_event;

enum {
    SIG_EVENT_CONNECTED = 0,          /* WebSocket up */
    SIG_EVENT_DISCONNECTED = 1,       /* WebSocket down; dialled again after reconnect_ms */
    SIG_EVENT_REGISTERED = 2,
    SIG_EVENT_REGISTER_FAILED = 3,
    SIG_EVENT_VIEWER_JOINED = 4,      /* an offer arrived */
    SIG_EVENT_VIEWER_CONNECTED = 5,
    SIG_EVENT_VIEWER_LEFT = 6,
    SIG_EVENT_ERROR = 7,
    SIG_EVENT_KEYFRAME = 8,
};
typedef struct webrtc_signaling_event {
    int type;                /* +0 */
    int viewer;              /* +4 */
    const char *viewer_id;   /* +8 */
    int code;                /* +12 */
    const char *message;     /* +16 */
} webrtc_signaling_event;

enum {
    WHIP_EVENT_CONNECTING = 0,
    WHIP_EVENT_ANSWERED = 1,
    WHIP_EVENT_ERROR = 2,             /* code: the HTTP status, or a WEBRTC_ERR_* */
    WHIP_EVENT_CONNECTED = 3,
    WHIP_EVENT_DISCONNECTED = 4,
    WHIP_EVENT_KEYFRAME = 5,
};
typedef struct webrtc_whip_event {
    int type;                /* +0 */
    int code;                /* +4 */
    const char *message;     /* +8 */
} webrtc_whip_event;

int webrtc_global_init(int flags);
void webrtc_global_cleanup(void);
/* Lines of level <= level go to fn (1 fatal .. 5 debug), from the library's own thread. */
void webrtc_set_log(int level, webrtc_log_fn fn);
const char *webrtc_get_version(void);
const char *webrtc_error_string(int code);
void webrtc_free_string(char *text);

int p2p_create(const webrtc_p2p_config *config, int *handle);
/* Blocks until the answer is ready (gathering complete); *answer is freed with
 * webrtc_free_string. */
int p2p_handle_offer(int handle, const char *client_id, const char *offer, char **answer,
                     int *client);
int p2p_client_is_ready(int handle, int client);
int p2p_send_video(int handle, const uint8_t *data, int length, int64_t pts_us);
int p2p_send_audio(int handle, const uint8_t *data, int length, int64_t pts_us);
int p2p_disconnect_client(int handle, int client);
int p2p_destroy(int handle);

int signaling_create(const webrtc_signaling_config *config, int *handle);
int signaling_start(int handle);
int signaling_stop(int handle);
int signaling_send_video(int handle, const uint8_t *data, int length, int64_t pts_us);
int signaling_send_audio(int handle, const uint8_t *data, int length, int64_t pts_us);
int signaling_get_viewer_count(int handle);
int signaling_destroy(int handle);

int whip_create(const webrtc_whip_config *config, int *handle);
int whip_start(int handle);
int whip_stop(int handle);
int whip_send_video(int handle, const uint8_t *data, int length, int64_t pts_us);
int whip_send_audio(int handle, const uint8_t *data, int length, int64_t pts_us);
int whip_destroy(int handle);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(webrtc_media) == 84, "media block");
static_assert(sizeof(webrtc_p2p_config) == 92, "p2p record");
static_assert(sizeof(webrtc_signaling_config) == 108, "signaling record");
static_assert(sizeof(webrtc_whip_config) == 96, "whip record");
#endif

#endif
