// media_codes.h - the numbers media units carry between components, by name: frame kinds, the
// encoder's codec ids and the source's picture codec ids.
#pragma once

// Kind of an encoded unit (video from the encoder pull thread; queued packets use 3 for sound).
enum {
    frame_kind_delta = 0,     // predicted frame
    frame_kind_key = 1,       // key frame with its parameter sets
    frame_kind_params = 2,    // parameter sets only
    frame_kind_audio = 3,     // a sound frame in a hub queue
};

// Kind of an FLV tag cut by the splitter for the HTTP-FLV viewers.
enum {
    flv_delta = 0,            // video, predicted frame
    flv_key = 1,              // video, key frame
    flv_other = 2,            // sound and script tags
    flv_stream_header = 3,    // the file header with the first three tags
};

// Codec ids of the encoders (the media kit's numbers); Opus only in hub queue packets.
enum {
    venc_codec_h264 = 4,
    venc_codec_opus = 8,
    venc_codec_h265 = 36,
};

inline bool venc_codec_is_video(int codec)
{
    return codec == venc_codec_h264 || codec == venc_codec_h265;
}

// Picture codec ids of an input (img_codeid) as the player and the readers report them.
enum {
    img_codec_h264 = 100,
    img_codec_h265 = 101,
    img_codec_mpeg2 = 102,
    img_codec_mjpeg = 103,
    img_codec_mpeg4 = 104,
    img_codec_other = 105,
    img_codec_avs = 106,
};

inline bool img_codec_is_avc_family(int codec)
{
    return codec == img_codec_h264 || codec == img_codec_h265;
}
