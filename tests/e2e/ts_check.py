# ts_check.py - a small MPEG-TS checker for captured streams: packet framing, PAT/PMT with their
# CRC, spacing and versions, continuity counters (packets without payload too), PCR spacing and
# order across time-base discontinuities, PTS/DTS order per stream.
import struct

PCR_HZ = 90000


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


class Report:
    def __init__(self):
        self.errors = []
        self.packets = 0
        self.pat_versions = set()
        self.pmt_versions = set()
        self.pmt_pid = None
        self.pcr_pid = None
        self.streams = {}       # pid -> stream_type
        self.pcr = []           # (packet index, base)
        self.pcr_pids = set()
        self.pcr_new_base = set()    # indexes into pcr of those with the discontinuity indicator
        self.pat_times = []     # base of the last PCR before each PAT
        self.pts = {}           # pid -> [(pts, dts)]

    def error(self, text):
        if len(self.errors) < 50:
            self.errors.append(text)


def _section(payload, pusi):
    """The section of a table packet that starts one (pointer field first), or None."""
    if not pusi:
        return None
    ptr = payload[0]
    sec = payload[1 + ptr:]
    if len(sec) < 3:
        return None
    length = ((sec[1] & 0x0F) << 8) | sec[2]
    return sec[:3 + length] if len(sec) >= 3 + length else None


def _timestamp(b):
    return ((b[0] & 0x0E) << 29) | (b[1] << 22) | ((b[2] >> 1) << 15) | (b[3] << 7) | (b[4] >> 1)


def check(data, tail_cut=True):
    """Checks the bytes; a capture cut short may end in a partial packet when tail_cut is set."""
    r = Report()
    whole = len(data) - len(data) % 188
    if whole != len(data) and not tail_cut:
        r.error("length %d is no multiple of 188" % len(data))
    cc = {}
    last_pcr = None
    for i in range(whole // 188):
        p = data[i * 188:(i + 1) * 188]
        r.packets += 1
        if p[0] != 0x47:
            r.error("packet %d: sync byte 0x%02x" % (i, p[0]))
            continue
        pid = ((p[1] & 0x1F) << 8) | p[2]
        pusi = bool(p[1] & 0x40)
        afc = (p[3] >> 4) & 3
        if afc == 0:
            r.error("packet %d: adaptation_field_control 0" % i)
            continue
        # the counter advances with each payload and stays put on a packet without one; a
        # discontinuity indicator allows any value
        discontinuity = afc & 2 and p[4] > 0 and p[5] & 0x80
        if pid in cc and (cc[pid] + (afc & 1)) & 15 != p[3] & 15 and not discontinuity:
            r.error("packet %d pid %d: continuity %d after %d" % (i, pid, p[3] & 15, cc[pid]))
        cc[pid] = p[3] & 15
        pos = 4
        if afc & 2:
            alen = p[4]
            if alen > 183 or (afc == 3 and alen > 182):
                r.error("packet %d: adaptation field length %d" % (i, alen))
                continue
            if alen > 0 and p[5] & 0x10:
                base = (p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7)
                r.pcr.append((i, base))
                r.pcr_pids.add(pid)
                if discontinuity:    # a new time base: no gap or order to its predecessor
                    r.pcr_new_base.add(len(r.pcr) - 1)
                elif last_pcr is not None and base <= last_pcr:
                    r.error("packet %d: PCR %d not after %d" % (i, base, last_pcr))
                last_pcr = base
            pos = 5 + alen
        payload = p[pos:]
        if not (afc & 1):
            continue
        if pid == 0 or pid == r.pmt_pid:
            sec = _section(payload, pusi)
            if sec is None:
                continue
            if crc32_mpeg(sec[:-4]) != struct.unpack(">I", sec[-4:])[0]:
                r.error("packet %d pid %d: section CRC" % (i, pid))
                continue
            version = (sec[5] >> 1) & 0x1F
            if pid == 0:
                r.pat_versions.add(version)
                r.pat_times.append(last_pcr)
                prog = sec[8:-4]
                for k in range(0, len(prog), 4):
                    if (prog[k] << 8 | prog[k + 1]) != 0:
                        r.pmt_pid = ((prog[k + 2] & 0x1F) << 8) | prog[k + 3]
            else:
                r.pmt_versions.add(version)
                r.pcr_pid = ((sec[8] & 0x1F) << 8) | sec[9]
                info = ((sec[10] & 0x0F) << 8) | sec[11]
                es = sec[12 + info:-4]
                k = 0
                while k + 5 <= len(es):
                    epid = ((es[k + 1] & 0x1F) << 8) | es[k + 2]
                    r.streams[epid] = es[k]
                    k += 5 + (((es[k + 3] & 0x0F) << 8) | es[k + 4])
            continue
        if pid in r.streams and pusi and payload[:3] == b"\x00\x00\x01" and len(payload) >= 14:
            flags = payload[7] >> 6
            pts = _timestamp(payload[9:14]) if flags & 2 else None
            dts = _timestamp(payload[14:19]) if flags == 3 else pts
            if pts is not None:
                r.pts.setdefault(pid, []).append((pts, dts))
    return r


def problems(r, pcr_max_ms=100, pat_max_ms=500):
    """Every rule the stream breaks, as text; empty when it is sound. The PAT bound is the
    broadcast monitoring rule (at most 0.5 s apart): the multiplexer emits tables once per gathered
    interval, about 200 ms of the PCR stream, longer when the encoder under load skips frames."""
    out = list(r.errors)
    if r.packets == 0:
        return out + ["no packets"]
    if len(r.pat_versions) != 1:
        out.append("PAT versions %s" % sorted(r.pat_versions))
    if len(r.pmt_versions) != 1:
        out.append("PMT versions %s" % sorted(r.pmt_versions))
    if r.pcr_pid is None:
        return out + ["no PMT"]
    if r.pcr_pids != {r.pcr_pid}:
        out.append("PCR on %s, the PMT names %d" % (sorted(r.pcr_pids), r.pcr_pid))
    gaps = [b - a for k, ((_, a), (_, b)) in enumerate(zip(r.pcr, r.pcr[1:])) if k + 1 not in r.pcr_new_base]
    if len(r.pcr) < 2:
        out.append("fewer than two PCRs")
    elif gaps and max(gaps) > pcr_max_ms * 90:
        out.append("PCR gap of %.1f ms" % (max(gaps) / 90.0))
    pats = [t for t in r.pat_times if t is not None]
    pat_gaps = [b - a for a, b in zip(pats, pats[1:])]
    if not pat_gaps:
        out.append("fewer than two PATs")
    elif max(pat_gaps) > pat_max_ms * 90:
        out.append("PAT gap of %.1f ms" % (max(pat_gaps) / 90.0))
    for pid in r.streams:
        ts = r.pts.get(pid, [])
        if not ts:
            out.append("no time stamps on pid %d" % pid)
        for (p0, d0), (p1, d1) in zip(ts, ts[1:]):
            if d1 <= d0 or p1 <= p0:
                out.append("pid %d: time %d after %d" % (pid, d1, d0))
                break
    return out


def first_key_frame(data):
    """The stream from its first key frame: the last PAT and PMT packets before the first video
    PES that carries a sequence parameter set (the key frames do), then everything from that PES
    on; None when there is none. Tables come once per interval, not before each key frame, so
    pictures between the tables and the key frame are left out."""
    last_pat = last_pmt = None
    video = {}    # pid -> stream type
    pmt_pid = None
    for i in range(len(data) // 188):
        p = data[i * 188:(i + 1) * 188]
        if p[0] != 0x47:
            continue
        pid = ((p[1] & 0x1F) << 8) | p[2]
        pusi = bool(p[1] & 0x40)
        afc = (p[3] >> 4) & 3
        pos = 5 + p[4] if afc & 2 else 4
        payload = p[pos:]
        if pid == 0 and pusi:
            last_pat = p
            sec = _section(payload, pusi)
            if sec:
                prog = sec[8:-4]
                for k in range(0, len(prog) - 3, 4):
                    if (prog[k] << 8 | prog[k + 1]) != 0:
                        pmt_pid = ((prog[k + 2] & 0x1F) << 8) | prog[k + 3]
        elif pid == pmt_pid and pusi:
            last_pmt = p
            sec = _section(payload, pusi)
            if sec:
                info = ((sec[10] & 0x0F) << 8) | sec[11]
                es = sec[12 + info:-4]
                k = 0
                while k + 5 <= len(es):
                    if es[k] in (0x1B, 0x24):
                        video[((es[k + 1] & 0x1F) << 8) | es[k + 2]] = es[k]
                    k += 5 + (((es[k + 3] & 0x0F) << 8) | es[k + 4])
        elif pid in video and pusi and last_pmt is not None and payload[:3] == b"\x00\x00\x01":
            body = payload[9 + payload[8]:]
            # H.264 SPS (NAL type 7) or H.265 VPS/SPS (32, 33) near the start of the unit
            for k in range(len(body) - 4):
                if body[k:k + 3] == b"\x00\x00\x01":
                    nal = body[k + 3]
                    if (nal & 0x1F == 7) if video[pid] == 0x1B else ((nal >> 1) & 0x3F in (32, 33)):
                        rest = data[i * 188:]
                        return last_pat + last_pmt + rest[:len(rest) - len(rest) % 188]
    return None
