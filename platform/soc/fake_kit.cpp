// fake_kit.cpp - call log, error injection and canned answers of the unit tests' media kit.
#include "fake_kit.h"

namespace soc {

// Every kit method passes through this function, which logs the name and arguments and returns the
// code injected for that name, or 0. Around it the methods add canned answers: attribute getters
// give back what a setter or a test stored, create calls hand out handles, and the buffer and
// stream calls carry real bytes. One mutex guards all of that state. It is not recursive, so a
// method that needs the lock takes it in a scope that ends before this call, or only after the
// call has returned.
uint32_t fake_kit::call(const std::string &name, std::vector<uint64_t> args, std::string text)
{
    std::lock_guard<std::mutex> g(lock);
    log.push_back({name, std::move(args), std::move(text)});
    // The lookup uses find() so that a name without an injected code adds no entry to the map.
    // Names match exactly and the arguments play no part, so one injected code hits that call for
    // all handles.
    auto it = failures.find(name);
    return it == failures.end() ? 0 : it->second;
}

// An injected code stays in force until it is replaced, set to 0 or dropped by clear(). A second
// code for the same name overwrites the first.
void fake_kit::fail(const std::string &name, uint32_t code)
{
    std::lock_guard<std::mutex> g(lock);
    if (code)
        failures[name] = code;
    else
        failures.erase(name);
}

// Returns a copy taken under the lock, so a test can walk it while other threads go on logging.
std::vector<fake_kit::record> fake_kit::calls()
{
    std::lock_guard<std::mutex> g(lock);
    return log;
}

std::vector<std::string> fake_kit::call_names()
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> names;
    for (auto &r : log)
        names.push_back(r.name);
    return names;
}

// Calls that returned an injected code are counted too, because logging comes before the code is
// looked up.
size_t fake_kit::count(const std::string &name)
{
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (auto &r : log)
        n += r.name == name;
    return n;
}

// Resets the log, the injected codes and both sets of stream units. Stored attributes, status
// answers, the HDMI callback, put buffers and the handle and stream counters keep their values.
void fake_kit::clear()
{
    std::lock_guard<std::mutex> g(lock);
    log.clear();
    failures.clear();
    streams.clear();
    // This frees the bytes of units still held, so data pointers from earlier venc_acquire calls
    // end here.
    held.clear();
}

uint32_t fake_kit::register_audio_lib(const char *file_name)
{
    // A null name is logged as an empty text, since a std::string cannot be built from a null
    // pointer.
    return call("register_audio_lib", {}, file_name ? file_name : "");
}

uint32_t fake_kit::snd_get_default_attr(uint32_t snd, snd_attr *attr)
{
    *attr = snd_attr();
    return call("snd_get_default_attr", {snd});
}

uint32_t fake_kit::snd_open(uint32_t snd, const snd_attr &attr)
{
    // Both port kinds are logged whatever port_count says, so the record has five arguments in all
    // cases.
    return call("snd_open", {snd, attr.port_count, attr.ports[0].kind, attr.ports[1].kind, attr.sample_rate});
}

uint32_t fake_kit::track_get_default_attr(uint32_t type, track_attr *attr)
{
    *attr = track_attr();
    attr->type = type;
    return call("track_get_default_attr", {type});
}

uint32_t fake_kit::track_create(uint32_t snd, const track_attr &attr, uint32_t *track)
{
    // The lock is taken only after call() has released it. A failed create sets the handle to 0
    // and uses up no number, so the next successful one follows on without a gap.
    uint32_t r = call("track_create", {snd, attr.type, attr.buffer_bytes});
    std::lock_guard<std::mutex> g(lock);
    *track = r ? 0 : next_handle_locked();
    return r;
}

uint32_t fake_kit::disp_attach_intf(uint32_t disp, const disp_intf *intf, uint32_t count)
{
    // Only the first interface is logged. With a count of 0 the array is not read and two zeros
    // stand in, so intf may then be null.
    return call("disp_attach_intf", {disp, count, count ? intf[0].type : 0u, count ? intf[0].id : 0u});
}

uint32_t fake_kit::win_create(const win_attr &attr, uint32_t *win)
{
    uint32_t r = call("win_create", {attr.disp, attr.is_virtual ? 1u : 0u});
    std::lock_guard<std::mutex> g(lock);
    *win = r ? 0 : next_handle_locked();
    return r;
}

uint32_t fake_kit::av_get_default_config(uint32_t stream_type, av_config *config)
{
    *config = av_config();
    config->stream_type = stream_type;
    return call("av_get_default_config", {stream_type});
}

uint32_t fake_kit::av_create(const av_config &config, uint32_t *avplay)
{
    uint32_t r = call("av_create", {config.stream_type});
    std::lock_guard<std::mutex> g(lock);
    *avplay = r ? 0 : next_handle_locked();
    return r;
}

uint32_t fake_kit::av_get_sync_attr(uint32_t avplay, av_sync_attr *attr)
{
    {
        // The inner block frees the mutex before call() locks it again; holding it across both
        // would deadlock. The attributes are copied out even when an error code is injected.
        std::lock_guard<std::mutex> g(lock);
        *attr = sync_given;
    }
    return call("av_get_sync_attr", {avplay});
}

uint32_t fake_kit::av_set_sync_attr(uint32_t avplay, const av_sync_attr &attr)
{
    {
        // The new value is stored before the injected code is known, so a set that reports failure
        // still changes what the getter and last_sync_attr() return.
        std::lock_guard<std::mutex> g(lock);
        sync_given = attr;
    }
    return call("av_set_sync_attr", {avplay, attr.ref, attr.quick_output ? 1u : 0u});
}

uint32_t fake_kit::av_get_adec_attr(uint32_t avplay, av_adec_attr *attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        *attr = adec_given;
    }
    return call("av_get_adec_attr", {avplay});
}

uint32_t fake_kit::av_set_adec_attr(uint32_t avplay, const av_adec_attr &attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        adec_given = attr;
    }
    return call("av_set_adec_attr", {avplay, attr.codec, attr.channels, attr.sample_rate});
}

uint32_t fake_kit::av_get_vdec_attr(uint32_t avplay, av_vdec_attr *attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        *attr = vdec_given;
    }
    return call("av_get_vdec_attr", {avplay});
}

uint32_t fake_kit::av_set_vdec_attr(uint32_t avplay, const av_vdec_attr &attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        vdec_given = attr;
    }
    return call("av_set_vdec_attr", {avplay, attr.type});
}

uint32_t fake_kit::av_set_frame_rate(uint32_t avplay, const av_frame_rate &rate)
{
    return call("av_set_frame_rate", {avplay, rate.type, rate.rate, rate.decimal});
}

uint32_t fake_kit::av_stop(uint32_t avplay, uint32_t chn, const av_stop_opt *opt)
{
    // The record shows whether options were given: four arguments with them, two for a null
    // pointer.
    if (opt)
        return call("av_stop", {avplay, chn, opt->timeout_ms, opt->mode});
    return call("av_stop", {avplay, chn});
}

// Lends the caller a zeroed buffer of len bytes. The pointer holds until the next av_get_buf for
// the same buf index; on an error *data is left untouched.
uint32_t fake_kit::av_get_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint8_t **data, uint32_t timeout_ms)
{
    uint32_t r = call("av_get_buf", {avplay, buf, len, timeout_ms});
    if (r)
        return r;
    std::lock_guard<std::mutex> g(lock);
    // There are two buffers, 0 and 1. A bad index is refused here but is already in the log.
    if (buf > 1)
        return err_invalid_param;
    scratch[buf].assign(len, 0);
    scratch_len[buf] = len;
    *data = scratch[buf].data();
    return 0;
}

uint32_t fake_kit::av_put_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint32_t pts_ms)
{
    uint32_t r = call("av_put_buf", {avplay, buf, len, pts_ms});
    if (r)
        return r;
    std::lock_guard<std::mutex> g(lock);
    // A put may be shorter than the buffer lent, but not longer: after a get of 1000 bytes, a put
    // of 600 is taken and one of 1001 is refused. Before the first get the length is 0, so only an
    // empty put passes.
    if (buf > 1 || len > scratch_len[buf])
        return err_invalid_param;
    // Copies just the bytes put, so last_put() does not show the unused tail and keeps its value
    // when the scratch buffer is lent again.
    put_bytes[buf].assign(scratch[buf].begin(), scratch[buf].begin() + len);
    put_pts[buf] = pts_ms;
    return 0;
}

uint32_t fake_kit::av_get_status(uint32_t avplay, av_status *status)
{
    {
        std::lock_guard<std::mutex> g(lock);
        *status = status_words;
    }
    return call("av_get_status", {avplay});
}

uint32_t fake_kit::venc_get_default_attr(venc_attr *attr)
{
    *attr = venc_attr();
    return call("venc_get_default_attr");
}

uint32_t fake_kit::venc_create(const venc_attr &attr, uint32_t *venc)
{
    uint32_t r = call("venc_create", {attr.codec, attr.width, attr.height});
    std::lock_guard<std::mutex> g(lock);
    // Stored even when the create fails, so a test can check the attributes of a refused call
    // through last_venc_attr().
    venc_given = attr;
    *venc = r ? 0 : next_handle_locked();
    return r;
}

uint32_t fake_kit::venc_get_attr(uint32_t venc, venc_attr *attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        *attr = venc_given;
    }
    return call("venc_get_attr", {venc});
}

uint32_t fake_kit::venc_set_attr(uint32_t venc, const venc_attr &attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        venc_given = attr;
    }
    return call("venc_set_attr", {venc, attr.input_fps, attr.target_fps});
}

uint32_t fake_kit::venc_acquire(uint32_t venc, venc_stream *stream, uint32_t timeout_ms)
{
    uint32_t r = call("venc_acquire", {venc, timeout_ms});
    // An injected error returns before the queue is touched, so the unit is still there for the
    // next try.
    if (r)
        return r;
    std::lock_guard<std::mutex> g(lock);
    if (streams.empty())
        return err_no_data;
    uint64_t id = ++stream_ids;
    // The unit moves from the queue into the held map under its new id. Map entries do not move
    // when others are added or erased, so stream->data stays valid until this id is released or
    // clear() runs.
    unit &u = held[id] = std::move(streams.front());
    streams.pop_front();
    stream->data = u.bytes.data();
    stream->len = (uint32_t)u.bytes.size();
    stream->pts_ms = u.pts_ms;
    stream->type = u.type;
    stream->id = id;
    return 0;
}

uint32_t fake_kit::venc_release(uint32_t venc, const venc_stream &stream)
{
    uint32_t r = call("venc_release", {venc, stream.id});
    std::lock_guard<std::mutex> g(lock);
    // The unit is dropped even when an error is injected. An id that is not held, such as one
    // released twice, erases nothing.
    held.erase(stream.id);
    return r;
}

uint32_t fake_kit::hdmi_get_status(uint32_t hdmi, hdmi_status *status)
{
    {
        std::lock_guard<std::mutex> g(lock);
        *status = hdmi_state;
    }
    return call("hdmi_get_status", {hdmi});
}

uint32_t fake_kit::hdmi_get_attr(uint32_t hdmi, hdmi_attr *attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        *attr = hdmi_given;
    }
    return call("hdmi_get_attr", {hdmi});
}

uint32_t fake_kit::hdmi_set_attr(uint32_t hdmi, const hdmi_attr &attr)
{
    {
        std::lock_guard<std::mutex> g(lock);
        hdmi_given = attr;
    }
    return call("hdmi_set_attr", {hdmi});
}

uint32_t fake_kit::hdmi_get_sink_cap(uint32_t hdmi, hdmi_sink_cap *cap)
{
    uint32_t r = call("hdmi_get_sink_cap", {hdmi});
    std::lock_guard<std::mutex> g(lock);
    *cap = sink_cap;
    // A code injected through fail() wins over the result given to set_hdmi(). The capabilities
    // are filled in either way.
    return r ? r : sink_cap_result;
}

uint32_t fake_kit::hdmi_reg_callback(uint32_t hdmi, const hdmi_callback &cb)
{
    uint32_t r = call("hdmi_reg_callback", {hdmi});
    std::lock_guard<std::mutex> g(lock);
    // There is one callback slot for all HDMI ids, so a later registration replaces the earlier
    // one; a failed one leaves it as it was.
    if (!r)
        hdmi_cb = cb;
    return r;
}

uint32_t fake_kit::hdmi_unreg_callback(uint32_t hdmi, const hdmi_callback &cb)
{
    uint32_t r = call("hdmi_unreg_callback", {hdmi});
    std::lock_guard<std::mutex> g(lock);
    // The slot is emptied only when handler and priv both match what was registered. A mismatch
    // keeps the callback, yet the call still returns 0.
    if (!r && cb.handler == hdmi_cb.handler && cb.priv == hdmi_cb.priv)
        hdmi_cb = hdmi_callback();
    return r;
}

void fake_kit::queue_stream(uint32_t type, const std::vector<uint8_t> &bytes, uint32_t pts_ms)
{
    std::lock_guard<std::mutex> g(lock);
    streams.push_back({type, bytes, pts_ms});
}

size_t fake_kit::streams_left()
{
    std::lock_guard<std::mutex> g(lock);
    return streams.size();
}

// Counts units acquired and not yet released; a test can expect 0 here after a clean shutdown.
size_t fake_kit::streams_held()
{
    std::lock_guard<std::mutex> g(lock);
    return held.size();
}

void fake_kit::set_status(const av_status &status)
{
    std::lock_guard<std::mutex> g(lock);
    status_words = status;
}

void fake_kit::set_hdmi(const hdmi_status &status, const hdmi_sink_cap &cap, uint32_t cap_result)
{
    std::lock_guard<std::mutex> g(lock);
    hdmi_state = status;
    sink_cap = cap;
    sink_cap_result = cap_result;
}

void fake_kit::fire_hdmi_event(uint32_t event)
{
    // The callback is copied under the lock and run without it, so the handler may call back into
    // the kit, whose methods take the same mutex. It runs on the caller's thread and is finished
    // when this returns.
    hdmi_callback cb;
    {
        std::lock_guard<std::mutex> g(lock);
        cb = hdmi_cb;
    }
    if (cb.handler)
        cb.handler(event, cb.priv);
}

hdmi_attr fake_kit::last_hdmi_attr()
{
    std::lock_guard<std::mutex> g(lock);
    return hdmi_given;
}

venc_attr fake_kit::last_venc_attr()
{
    std::lock_guard<std::mutex> g(lock);
    return venc_given;
}

av_vdec_attr fake_kit::last_vdec_attr()
{
    std::lock_guard<std::mutex> g(lock);
    return vdec_given;
}

av_sync_attr fake_kit::last_sync_attr()
{
    std::lock_guard<std::mutex> g(lock);
    return sync_given;
}

av_adec_attr fake_kit::last_adec_attr()
{
    std::lock_guard<std::mutex> g(lock);
    return adec_given;
}

std::vector<uint8_t> fake_kit::last_put(uint32_t buf)
{
    std::lock_guard<std::mutex> g(lock);
    // An index above 1 gives an empty vector, the same answer as a buffer that has had no put.
    return buf < 2 ? put_bytes[buf] : std::vector<uint8_t>();
}

uint32_t fake_kit::last_put_pts(uint32_t buf)
{
    std::lock_guard<std::mutex> g(lock);
    return buf < 2 ? put_pts[buf] : 0;
}

} // namespace soc
