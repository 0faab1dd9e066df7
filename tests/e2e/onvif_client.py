# onvif_client.py - a small ONVIF SOAP client (lxml, WS-Security UsernameToken digest) and a
# WS-Discovery prober, run as a peer in a device's lan:
#   onvif_client.py soap HOST            -> JSON results of a fixed run of actions
#   onvif_client.py probe HOST           -> JSON of what the responder answers to test datagrams
import base64
import hashlib
import json
import os
import socket
import sys
import time
import urllib.error
import urllib.request
import uuid
from datetime import datetime, timezone

from lxml import etree

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "d": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
    "dn": "http://www.onvif.org/ver10/network/wsdl",
}
DIGEST = ("http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-username-token-profile-1.0#PasswordDigest")


def q(prefix, name):
    return "{%s}%s" % (NS[prefix], name)


def usernametoken(user, password, created=None, nonce=None):
    nonce = nonce or os.urandom(16)
    created = created or datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest())
    sec = etree.Element(q("wsse", "Security"), nsmap={"wsse": NS["wsse"], "wsu": NS["wsu"]})
    tok = etree.SubElement(sec, q("wsse", "UsernameToken"))
    etree.SubElement(tok, q("wsse", "Username")).text = user
    pw = etree.SubElement(tok, q("wsse", "Password"), Type=DIGEST)
    pw.text = digest.decode()
    etree.SubElement(tok, q("wsse", "Nonce")).text = base64.b64encode(nonce).decode()
    etree.SubElement(tok, q("wsu", "Created")).text = created
    return sec


def envelope(body, security=None):
    env = etree.Element(q("s", "Envelope"), nsmap={k: NS[k] for k in ("s", "tds", "trt", "tt")})
    head = etree.SubElement(env, q("s", "Header"))
    if security is not None:
        head.append(security)
    etree.SubElement(env, q("s", "Body")).append(body)
    return etree.tostring(env, xml_declaration=True, encoding="UTF-8")


def post(url, data, content_type="application/soap+xml; charset=utf-8", headers=None):
    req = urllib.request.Request(url, data=data, headers=dict({"Content-Type": content_type},
                                                              **(headers or {})))
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def call(url, body, security=None):
    status, data = post(url, envelope(body, security))
    tree = None
    try:
        tree = etree.fromstring(data) if data else None
    except etree.XMLSyntaxError:
        pass
    return status, tree


def el(prefix, name, text=None, **children):
    e = etree.Element(q(prefix, name))
    if text is not None:
        e.text = text
    return e


def fault_of(tree):
    if tree is None:
        return None
    v = tree.findall(".//s:Fault//s:Subcode/s:Value", NS)
    return v[0].text if v else None


def soap(host, user="kestr", password="kestr"):
    dev = "http://%s/onvif/device_service" % host
    out = {}
    st, t = call(dev, el("tds", "GetSystemDateAndTime"))
    utc = t.find(".//tt:UTCDateTime", NS)
    out["time"] = {"status": st, "year": int(utc.find(".//tt:Year", NS).text)}
    st, t = call(dev, el("tds", "GetCapabilities"), usernametoken(user, password))
    media = t.find(".//tt:Media/tt:XAddr", NS).text
    out["media"] = media
    st, t = call(media, el("trt", "GetProfiles"), usernametoken(user, password))
    tokens = [p.get("token") for p in t.findall(".//trt:Profiles", NS)]
    out["profiles"] = {"status": st, "tokens": tokens}
    req = el("trt", "GetStreamUri")
    setup = etree.SubElement(req, q("trt", "StreamSetup"))
    etree.SubElement(setup, q("tt", "Stream")).text = "RTP-Unicast"
    etree.SubElement(etree.SubElement(setup, q("tt", "Transport")), q("tt", "Protocol")).text = "RTSP"
    etree.SubElement(req, q("trt", "ProfileToken")).text = tokens[0] if tokens else ""
    st, t = call(media, req, usernametoken(user, password))
    out["uri"] = {"status": st, "uri": t.find(".//tt:Uri", NS).text}
    req = el("trt", "GetSnapshotUri")
    etree.SubElement(req, q("trt", "ProfileToken")).text = tokens[0] if tokens else ""
    st, t = call(media, req)
    out["snapshot"] = {"status": st, "fault": fault_of(t)}

    def set_time(year, security=None):
        req = el("tds", "SetSystemDateAndTime")
        etree.SubElement(req, q("tds", "DateTimeType")).text = "Manual"
        etree.SubElement(req, q("tds", "DaylightSavings")).text = "false"
        u = etree.SubElement(req, q("tds", "UTCDateTime"))
        tm = etree.SubElement(u, q("tt", "Time"))
        for n, v in (("Hour", "10"), ("Minute", "20"), ("Second", "30")):
            etree.SubElement(tm, q("tt", n)).text = v
        dt = etree.SubElement(u, q("tt", "Date"))
        for n, v in (("Year", str(year)), ("Month", "11"), ("Day", "12")):
            etree.SubElement(dt, q("tt", n)).text = v
        return envelope(req, security)

    out["set_time_anonymous"] = post(dev, set_time(2031))[0]
    token = usernametoken(user, password)
    signed = set_time(2032, token)
    out["set_time_token"] = post(dev, signed)[0]
    out["set_time_replayed"] = post(dev, signed)[0]
    out["set_time_wrong_password"] = post(dev, set_time(2033, usernametoken(user, "wrong")))[0]
    out["set_time_basic"] = post(dev, set_time(2034), headers={
        "Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()})[0]
    reboot = envelope(el("tds", "SystemReboot"))
    out["reboot_anonymous"] = post(dev, reboot)[0]
    out["reboot_form"] = post(dev, b"xml=" + urllib.request.quote(reboot).encode(),
                              content_type="application/x-www-form-urlencoded")[0]
    out["set_user_anonymous"] = post(dev, envelope(el("tds", "SetUser")))[0]
    st, t = call(dev, el("tds", "GetGeoLocation"))
    out["unknown"] = {"status": st, "fault": fault_of(t)}
    for path in ("/onvif/services", "/onvif/Media", "/onvif/DeviceIO", "/onvif/imaging"):
        st, t = call("http://%s%s" % (host, path), el("tds", "GetServiceCapabilities"))
        out[path] = {"status": st, "soap": t is not None}
    return out


def probe_xml(mid, action="http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe",
              types="dn:NetworkVideoTransmitter"):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s" xmlns:a="%s" '
            'xmlns:d="%s" xmlns:dn="%s"><s:Header><a:Action>%s</a:Action><a:MessageID>%s'
            '</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>'
            '<s:Body><d:Probe><d:Types>%s</d:Types></d:Probe></s:Body></s:Envelope>' % (
                NS["s"], NS["a"], NS["d"], NS["dn"], action, mid, types)).encode()


def probe(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))

    def ask(datagrams, to=("239.255.255.250", 3702), wait=2.0):
        sent = time.time()
        for d in datagrams:
            s.sendto(d, to)
        got = []
        end = time.time() + wait
        while True:
            left = end - time.time()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data, addr = s.recvfrom(65536)
            except socket.timeout:
                break
            if addr[0] != host:
                continue
            t = etree.fromstring(data)
            got.append({"len": len(data), "id": t.find(".//a:MessageID", NS).text,
                        "relates": t.find(".//a:RelatesTo", NS).text,
                        "xaddrs": t.find(".//d:XAddrs", NS).text, "after_s": time.time() - sent})
        return got

    out = {}
    a = "urn:uuid:%s" % uuid.uuid4()
    out["probe"] = ask([probe_xml(a)])
    out["probe_id"] = a
    out["again"] = ask([probe_xml("urn:uuid:%s" % uuid.uuid4())], wait=1.5)
    out["hello"] = ask([probe_xml("urn:uuid:%s" % uuid.uuid4(),
                                  action="http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello")],
                       wait=1.0)
    out["printer"] = ask([probe_xml("urn:uuid:%s" % uuid.uuid4(), types="dn:Printer")], wait=1.0)
    out["junk"] = ask([b"uuid:1234</a>", b"\x00" * 100], wait=1.0)
    time.sleep(1.5)   # the sender's tokens come back
    flood = [probe_xml("urn:uuid:%s" % uuid.uuid4()) for _ in range(50)]
    out["flood_sent"] = sum(len(d) for d in flood)
    out["flood"] = ask(flood, to=(host, 3702), wait=2.0)
    return out


if __name__ == "__main__":
    what, host = sys.argv[1], sys.argv[2]
    print(json.dumps(soap(host) if what == "soap" else probe(host)))
