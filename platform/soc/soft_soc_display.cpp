// soft_soc_display.cpp - the HD display: windows kept as decoded, scaled with libswscale to the
// output format with the picture settings applied when a snapshot is taken, the overlay plane
// blended on top, as the cable would carry.
#include "fb_plane.h"
#include "soft_soc.h"
#include "soft_soc_impl.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace soc {

namespace {

// The picture settings run 0 to 100 with 50 neutral; swscale takes 16.16 fixed-point factors.
int eq_offset(uint32_t v)
{
    // Maps 0 to 100 onto -65536 to 65536 with 50 at zero: 75 gives 25 * 2 * 65536 / 100 = 32768.
    // The cast to int comes before the subtraction because v is unsigned and would wrap below 50.
    return (((int)v - 50) * 2 * 65536) / 100;
}

// Maps the neutral 50 to 65536, a gain of 1.0. 0 gives 0, 25 gives 32768 (half) and 100 gives
// 131072 (double).
int eq_gain(uint32_t v)
{
    return ((((int)v - 50) * 2 + 100) * 65536) / 100;
}

// Splits a "J" format into its plain twin plus the range flag. The flag is set to true or left
// alone, so what the caller read from the frame's color_range survives for other formats.
AVPixelFormat plain_format(int fmt, bool *full_range)
{
    switch (fmt) {
    case AV_PIX_FMT_YUVJ420P: *full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *full_range = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *full_range = true; return AV_PIX_FMT_YUV440P;
    default: return (AVPixelFormat)fmt;
    }
}

// Encodes tightly packed RGB24 and writes it as one file. The file is opened after the encoder has
// delivered its packet, so an encoding failure leaves an existing file untouched; ret stays -1
// until both write and close succeed.
int png_write(const std::string &path, const uint8_t *rgb, int width, int height)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec)
        return -1;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    int ret = -1;
    if (ctx && frame && pkt) {
        ctx->width = width;
        ctx->height = height;
        ctx->pix_fmt = AV_PIX_FMT_RGB24;
        ctx->time_base = AVRational{1, 25};
        if (avcodec_open2(ctx, codec, nullptr) == 0) {
            frame->format = AV_PIX_FMT_RGB24;
            frame->width = width;
            frame->height = height;
            // The frame borrows the caller's pixels and owns no buffer, so av_frame_free below
            // does not release them.
            frame->data[0] = const_cast<uint8_t *>(rgb);
            frame->linesize[0] = width * 3;
            frame->pts = 0;
            if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, pkt) == 0) {
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    ssize_t n = write(fd, pkt->data, (size_t)pkt->size);
                    ret = (close(fd) == 0 && n == pkt->size) ? 0 : -1;
                }
            }
        }
    }
    // These calls accept a null pointer inside, so one exit path serves whichever allocation
    // failed.
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ret;
}

// Pictures kept unconverted; beyond this the oldest is painted into the RGB picture below.
const size_t max_layers = 16;

// Converts one picture into its place on the RGB24 canvas of width W.
void paint_layer(const hd_layer &l, uint8_t *canvas, int W, SwsContext **sws, std::vector<uint8_t> *hue_planes)
{
    // Byte offset of the layer's top left pixel: with W 1920, x 100 and y 10 it is (19200 + 100) *
    // 3 = 57900.
    uint8_t *dst0 = canvas + ((size_t)l.y * W + l.x) * 3;
    if (!l.frame) {
        for (int y = 0; y < l.h; y++)
            memset(dst0 + (size_t)y * W * 3, 0, (size_t)l.w * 3);
        return;
    }
    const AVFrame *f = l.frame.get();
    bool full_range = f->color_range == AVCOL_RANGE_JPEG;
    AVPixelFormat fmt = plain_format(f->format, &full_range);

    const uint8_t *src[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
    int src_stride[4] = {f->linesize[0], f->linesize[1], f->linesize[2], f->linesize[3]};
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
    // swscale has no hue control: turn the chroma plane pair by the angle instead.
    if (l.hue != 50 && desc && desc->nb_components == 3 && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) &&
        !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->comp[0].depth == 8) {
        // Chroma sizes round up so that an odd edge keeps its samples: width 1919 halved gives
        // 960.
        int cw = AV_CEIL_RSHIFT(f->width, desc->log2_chroma_w);
        int ch = AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h);
        // The turned chroma goes to scratch memory, U first and V behind it, because the decoder's
        // frame is shared and must not be written. The caller keeps the vector across layers to
        // reuse the allocation.
        hue_planes->resize((size_t)cw * ch * 2);
        uint8_t *u = hue_planes->data(), *v = u + (size_t)cw * ch;
        // Hue 0 to 100 becomes -pi to pi; 75 is a quarter turn.
        double a = ((int)l.hue - 50) / 50.0 * M_PI;
        double c = std::cos(a), s = std::sin(a);
        for (int y = 0; y < ch; y++) {
            const uint8_t *su = f->data[1] + (size_t)y * f->linesize[1];
            const uint8_t *sv = f->data[2] + (size_t)y * f->linesize[2];
            for (int x = 0; x < cw; x++) {
                double uu = su[x] - 128.0, vv = sv[x] - 128.0;
                // Rotation around the neutral 128. At a quarter turn the pair (138, 128) becomes
                // (128, 138). Strong colours can leave the byte range when turned, hence the
                // clamping below.
                double nu = uu * c - vv * s + 128.0, nv = uu * s + vv * c + 128.0;
                u[(size_t)y * cw + x] = (uint8_t)(nu < 0 ? 0 : nu > 255 ? 255 : nu);
                v[(size_t)y * cw + x] = (uint8_t)(nv < 0 ? 0 : nv > 255 ? 255 : nv);
            }
        }
        src[1] = u;
        src[2] = v;
        src_stride[1] = src_stride[2] = cw;
    }

    *sws = sws_getCachedContext(*sws, f->width, f->height, fmt, l.w, l.h, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
    // Without a context the layer is left out and the canvas keeps what lies below it.
    if (!*sws)
        return;
    // BT.709 applies when the frame says so; other values, unspecified included, take the BT.601
    // matrix.
    int cs = (f->colorspace == AVCOL_SPC_BT709) ? SWS_CS_ITU709 : SWS_CS_ITU601;
    // Set again for every layer, since the cached context may still carry the previous layer's
    // range and picture settings.
    sws_setColorspaceDetails(*sws, sws_getCoefficients(cs), full_range ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, eq_offset(l.brightness),
                             eq_gain(l.contrast), eq_gain(l.saturation));
    uint8_t *dst[4] = {dst0, nullptr, nullptr, nullptr};
    int dst_stride[4] = {W * 3, 0, 0, 0};
    sws_scale(*sws, src, src_stride, 0, f->height, dst, dst_stride);
}

} // namespace

// Stored pictures are placed in output pixels of the old size, so both the base and the layers are
// dropped and the screen turns black.
void soft_state::hd_set_format(uint32_t format)
{
    int w, h, r;
    soft_format_size(format, &w, &h, &r);
    std::lock_guard<std::mutex> g(hd.lock);
    hd.width = w;
    hd.height = h;
    hd.rate = r;
    hd.rgb.clear();
    hd.layers.clear();
}

// Scales a rectangle from the virtual screen to output pixels and trims its right and bottom
// edges; false means nothing is left to show. An empty rectangle means the whole output. With a
// 1280 wide virtual screen on a 1920 wide output, x 640 and w 320 become 960 and 480. The 64-bit
// products avoid overflow before the division.
static bool output_rect(const rect &out, int vw, int vh, int W, int H, int *x, int *y, int *w, int *h)
{
    if (out.w <= 0 || out.h <= 0) {
        *x = 0, *y = 0, *w = W, *h = H;
        return true;
    }
    *x = (int)((int64_t)out.x * W / vw);
    *y = (int)((int64_t)out.y * H / vh);
    *w = (int)((int64_t)out.w * W / vw);
    *h = (int)((int64_t)out.h * H / vh);
    if (*x >= W || *y >= H)
        return false;
    if (*x + *w > W)
        *w = W - *x;
    if (*y + *h > H)
        *h = H - *y;
    return *w > 0 && *h > 0;
}

// Places a picture (null: black) on top; what it covers whole is gone for good.
static void hd_put(soft_state &st, const AVFrame *f, const rect &out)
{
    int vw, vh;
    {
        // The state lock is released before the output's lock is taken, so callers must not hold
        // it here.
        std::lock_guard<std::mutex> g(st.lock);
        vw = (int)st.vscreen_w;
        vh = (int)st.vscreen_h;
    }
    std::shared_ptr<AVFrame> frame;
    if (f) {
        AVFrame *copy = av_frame_clone(f);   // a reference, not a copy of the pixels
        if (!copy)
            return;
        frame.reset(copy, [](AVFrame *p) { av_frame_free(&p); });
    }
    hd_output &hd = st.hd;
    std::lock_guard<std::mutex> g(hd.lock);
    hd_layer l;
    if (!output_rect(out, vw, vh, hd.width, hd.height, &l.x, &l.y, &l.w, &l.h))
        return;
    l.frame = frame;
    // The settings are frozen into the layer, so a later change affects pictures put after it.
    l.brightness = hd.brightness;
    l.contrast = hd.contrast;
    l.hue = hd.hue;
    l.saturation = hd.saturation;
    // An equal rectangle counts as covered, so successive video frames in one window replace each
    // other and the list stays short.
    auto covered = [&l](const hd_layer &o) {
        return o.x >= l.x && o.y >= l.y && o.x + o.w <= l.x + l.w && o.y + o.h <= l.y + l.h;
    };
    hd.layers.erase(std::remove_if(hd.layers.begin(), hd.layers.end(), covered), hd.layers.end());
    // A full-screen picture hides the RGB base too; empty means black.
    if (l.x == 0 && l.y == 0 && l.w == hd.width && l.h == hd.height)
        hd.rgb.clear();
    hd.layers.push_back(std::move(l));
    // The front layer is the oldest and lies at the bottom, so painting it into the base keeps the
    // stacking order.
    if (hd.layers.size() > max_layers) {
        if (hd.rgb.empty())
            hd.rgb.assign((size_t)hd.width * hd.height * 3, 0);
        SwsContext *sws = nullptr;
        std::vector<uint8_t> hue_planes;
        paint_layer(hd.layers.front(), hd.rgb.data(), hd.width, &sws, &hue_planes);
        sws_freeContext(sws);
        hd.layers.erase(hd.layers.begin());
    }
}

void soft_state::hd_show(const AVFrame *f, const rect &out)
{
    if (f->width > 0 && f->height > 0)
        hd_put(*this, f, out);
}

void soft_state::hd_blank(const rect &out)
{
    hd_put(*this, nullptr, out);
}

// Copies the state under the lock and converts outside it, so showing new frames does not wait for
// scaling and encoding. The copied layers share their frames through shared_ptr.
int soft_state::hd_snapshot(const std::string &path)
{
    std::vector<uint8_t> rgb;
    std::vector<hd_layer> layers;
    int W, H;
    {
        std::lock_guard<std::mutex> g(hd.lock);
        rgb = hd.rgb;
        layers = hd.layers;
        W = hd.width;
        H = hd.height;
    }
    if (rgb.empty())
        rgb.assign((size_t)W * H * 3, 0);
    SwsContext *sws = nullptr;
    std::vector<uint8_t> hue_planes;
    for (const hd_layer &l : layers)
        paint_layer(l, rgb.data(), W, &sws, &hue_planes);
    sws_freeContext(sws);
    // Gives up the frame references before the slower blending and PNG encoding.
    layers.clear();
    std::vector<uint32_t> plane;
    uint32_t pw = 0, ph = 0;
    if (fb_plane_read(&plane, &pw, &ph)) {
        // The plane covers the whole screen whatever its own size.
        for (int y = 0; y < H; y++) {
            // Nearest-neighbour choice of row: with a 720 line plane on 1080 output lines, y 540
            // reads row 360.
            const uint32_t *row = plane.data() + (size_t)((uint64_t)y * ph / H) * pw;
            uint8_t *d = rgb.data() + (size_t)y * W * 3;
            for (int x = 0; x < W; x++, d += 3) {
                uint32_t px = row[(uint64_t)x * pw / W];
                uint32_t a = px >> 24;
                if (!a)
                    continue;
                uint32_t c[3] = {(px >> 16) & 255, (px >> 8) & 255, px & 255};
                // Blend with rounding: 100 under 200 at alpha 128 gives (12700 + 25600 + 127) /
                // 255 = 150. The result cannot exceed 255.
                for (int i = 0; i < 3; i++)
                    d[i] = (uint8_t)((d[i] * (255 - a) + c[i] * a + 127) / 255);
            }
        }
    }
    return png_write(path, rgb.data(), W, H);
}

void soft_state::hd_release()
{
    // The picture stays on the screen; the decoder's frames go back to it.
    std::lock_guard<std::mutex> g(hd.lock);
    if (hd.layers.empty())
        return;
    // An empty base stands for black, so it needs real zeroed pixels before layers are painted on
    // it.
    if (hd.rgb.empty())
        hd.rgb.assign((size_t)hd.width * hd.height * 3, 0);
    SwsContext *sws = nullptr;
    std::vector<uint8_t> hue_planes;
    // Runs oldest to newest so that later pictures end on top. Unlike in hd_snapshot the lock is
    // held throughout, because the shared base itself is the canvas.
    for (const hd_layer &l : hd.layers)
        paint_layer(l, hd.rgb.data(), hd.width, &sws, &hue_planes);
    sws_freeContext(sws);
    hd.layers.clear();
}

} // namespace soc
