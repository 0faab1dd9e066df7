# onvif_fake_camera.py - a camera's ONVIF device and media service that insists on a login, run as
# a lan peer to check libonvifc's side: under /wsse/ every action but GetSystemDateAndTime needs a
# valid UsernameToken digest (fresh, never replayed), under /digest/ HTTP Digest.
#   onvif_fake_camera.py PORT USER PASSWORD
import base64
import hashlib
import sys
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

from lxml import etree

PORT, USER, PASSWORD = int(sys.argv[1]), sys.argv[2], sys.argv[3]
NS = {"s": "http://www.w3.org/2003/05/soap-envelope",
      "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
      "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"}
REALM, NONCE = "fake", "5ca1ab1e"
seen = set()


def answer(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s" '
            'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" '
            'xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
            'xmlns:tt="http://www.onvif.org/ver10/schema"><s:Body>%s</s:Body></s:Envelope>'
            % (NS["s"], body)).encode()


def token_ok(tree):
    tok = tree.find(".//wsse:UsernameToken", NS)
    if tok is None:
        return False
    user = tok.findtext("wsse:Username", namespaces=NS)
    pw = tok.find("wsse:Password", NS)
    nonce = base64.b64decode(tok.findtext("wsse:Nonce", namespaces=NS) or "")
    created = tok.findtext("wsu:Created", namespaces=NS) or ""
    when = datetime.strptime(created, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    want = base64.b64encode(hashlib.sha1(nonce + created.encode() + PASSWORD.encode()).digest())
    fresh = abs((datetime.now(timezone.utc) - when).total_seconds()) < 300
    key = (nonce, created)
    ok = (user == USER and pw is not None and pw.get("Type", "").endswith("#PasswordDigest") and
          pw.text == want.decode() and fresh and key not in seen)
    seen.add(key)
    return ok


def digest_ok(header, uri):
    if not header.startswith("Digest "):
        return False
    parts = {}
    for item in header[7:].split(","):
        k, _, v = item.strip().partition("=")
        parts[k] = v.strip('"')
    md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
    ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
    ha2 = md5("POST:%s" % uri)
    want = md5(":".join([ha1, NONCE, parts.get("nc", ""), parts.get("cnonce", ""), "auth", ha2]))
    return parts.get("username") == USER and parts.get("uri") == uri and parts.get("response") == want


class Camera(BaseHTTPRequestHandler):
    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        tree = etree.fromstring(data)
        action = etree.QName(tree.find("s:Body", NS)[0]).localname
        mode = self.path.split("/")[1]
        if action != "GetSystemDateAndTime":
            if mode == "wsse" and not token_ok(tree):
                return self.reply(401, b"")
            if mode == "digest" and not digest_ok(self.headers.get("Authorization", ""), self.path):
                return self.reply(401, b"", 'Digest realm="%s", nonce="%s", qop="auth"' % (REALM, NONCE))
        now = datetime.now(timezone.utc)
        base = "http://%s:%d/%s" % (self.headers["Host"].split(":")[0], PORT, mode)
        bodies = {
            "GetSystemDateAndTime": "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime>"
            "<tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time>"
            "<tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>"
            "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>" % (
                now.hour, now.minute, now.second, now.year, now.month, now.day),
            "GetCapabilities": "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>%s/media"
            "</tt:XAddr></tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>" % base,
            "GetProfiles": '<trt:GetProfilesResponse><trt:Profiles token="main&amp;1"><tt:Name>m</tt:Name>'
            '</trt:Profiles></trt:GetProfilesResponse>',
            "GetStreamUri": "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://camera/%s?profile=%s</tt:Uri>"
            "</trt:MediaUri></trt:GetStreamUriResponse>" % (
                mode, escape(tree.findtext(".//{http://www.onvif.org/ver10/media/wsdl}ProfileToken") or "")),
        }
        if action not in bodies:
            return self.reply(500, b"")
        self.reply(200, answer(bodies[action]))

    def reply(self, code, body, challenge=None):
        self.send_response(code)
        if challenge:
            self.send_header("WWW-Authenticate", challenge)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("0.0.0.0", PORT), Camera).serve_forever()
