#!/usr/bin/env python3
"""A scripted CardDAV responder for the cases a real server does not
produce on demand: a sync-collection or addressbook-query answer truncated
with 507, a sync token the server no longer knows (403
DAV:valid-sync-token), a server without one of the reports, an answer cut
off, and exact request sequences.

  responder.py PORTFILE LOGFILE

Serves the address book /book/ on 127.0.0.1 (a free port, written to
PORTFILE). Every request goes to LOGFILE, a line each: "PROPFIND /book/
depth=D", "REPORT /book/ token=T" (sync-collection), "REPORT /book/ query"
(addressbook-query), "REPORT /book/ multiget n=N", "REPORT /book/ refused".
Control: PUT /_control with a JSON body
  {"cards": {"a.vcf": "BEGIN:VCARD..."}, "truncate": N, "forget": true,
   "nosync": true, "noquery": true, "querylimit": N, "broken": true}
replaces the cards, makes sync answers carry at most N changes (then 507),
makes every token given so far unknown, makes the server answer
sync-collection with 501 (a server without it: PROPFIND Depth 1 lists the
ETags), makes it answer addressbook-query with 501, makes query answers
carry at most N cards (then 507 on the collection, as RFC 6352 lets a
server limit them), and makes every REPORT and PROPFIND Depth 1 answer stop
in the middle of the XML.
"""
import hashlib
import json
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = {"cards": {}, "etags": {}, "truncate": 0, "history": {}, "known": set(), "nosync": False,
         "noquery": False, "querylimit": 0, "broken": False}
LOG = None


def ms(responses, token=None):
    body = '<?xml version="1.0"?>\n<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
    body += "".join(responses)
    if token is not None:
        body += "<sync-token>%s</sync-token>" % token
    return body + "</multistatus>"


def resp(href, etag=None, data=None, status=None):
    if status:
        return "<response><href>%s</href><status>HTTP/1.1 %s</status></response>" % (href, status)
    prop = "<getetag>%s</getetag>" % etag
    if data is not None:
        prop += "<C:address-data>%s</C:address-data>" % data.replace("&", "&amp;").replace("<", "&lt;")
    return "<response><href>%s</href><propstat><prop>%s</prop><status>HTTP/1.1 200 OK</status></propstat></response>" % (href, prop)


class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def send(self, code, body="", ctype="application/xml; charset=utf-8"):
        data = body.encode()
        if code == 207 and STATE["broken"] and (self.command == "REPORT" or self.headers.get("Depth") == "1"):
            data = data[: len(data) // 2]
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length", 0))
        return self.rfile.read(n).decode()

    def note(self, extra=""):
        with open(LOG, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, extra))

    def do_PUT(self):
        b = self.body()
        if self.path == "/_control":
            c = json.loads(b)
            if "cards" in c:
                STATE["cards"] = c["cards"]
                STATE["etags"] = {k: '"%s"' % hashlib.sha1(v.encode()).hexdigest()[:16] for k, v in c["cards"].items()}
            for flag in ("nosync", "noquery", "querylimit", "broken"):
                if flag in c:
                    STATE[flag] = c[flag]
            if "truncate" in c:
                STATE["truncate"] = c["truncate"]
            if c.get("forget"):
                STATE["known"] = set()
            return self.send(204)
        self.note()
        self.send(403)

    def do_PROPFIND(self):
        self.body()
        self.note("depth=" + str(self.headers.get("Depth")))
        if self.path == "/book/":
            out = ['<response><href>/book/</href><propstat><prop><resourcetype><collection/>'
                   '<C:addressbook/></resourcetype></prop><status>HTTP/1.1 200 OK</status>'
                   '</propstat></response>']
            if self.headers.get("Depth") == "1":
                out += [resp("/book/" + h, STATE["etags"][h]) for h in sorted(STATE["cards"])]
            return self.send(207, ms(out))
        self.send(404)

    def do_REPORT(self):
        b = self.body()
        if "addressbook-query" in b:
            if STATE["noquery"]:
                self.note("refused")
                return self.send(501, "")
            self.note("query")
            names = sorted(STATE["cards"])
            limit = STATE["querylimit"]
            out = [resp("/book/" + h, STATE["etags"][h], STATE["cards"][h]) for h in names[:limit or None]]
            if limit and len(names) > limit:
                out.append(resp("/book/", status="507 Insufficient Storage"))
            return self.send(207, ms(out))
        if "sync-collection" in b and STATE["nosync"]:
            self.note("refused")
            return self.send(501, "")
        if "sync-collection" in b:
            m = re.search(r"<d:sync-token>(.*?)</d:sync-token>", b)
            token = m.group(1) if m else ""
            self.note("token=" + token)
            if token and token not in STATE["known"]:
                return self.send(403, '<?xml version="1.0"?><d:error xmlns:d="DAV:"><d:valid-sync-token/></d:error>')
            seen = STATE["history"].get(token, {}) if token else {}
            changed = [h for h in sorted(STATE["cards"]) if seen.get(h) != STATE["etags"][h]]
            removed = [h for h in sorted(seen) if h not in STATE["cards"]]
            out = [resp("/book/" + h, STATE["etags"][h]) for h in changed]
            out += [resp("/book/" + h, status="404 Not Found") for h in removed] if token else []
            snapshot = dict(seen)
            for h in removed:
                snapshot.pop(h, None)
            n = STATE["truncate"]
            if n and len(changed) > n:
                out = out[:n] + [resp("/book/", status="507 Insufficient Storage")]
                for h in changed[:n]:
                    snapshot[h] = STATE["etags"][h]
            else:
                for h in changed:
                    snapshot[h] = STATE["etags"][h]
            new = "tok-%d" % (len(STATE["history"]) + 1)
            STATE["history"][new] = snapshot
            STATE["known"].add(new)
            return self.send(207, ms(out, new))
        hrefs = re.findall(r"<d:href>(.*?)</d:href>", b)
        self.note("multiget n=%d" % len(hrefs))
        out = []
        for href in hrefs:
            h = href.rsplit("/", 1)[-1]
            if h in STATE["cards"]:
                out.append(resp(href, STATE["etags"][h], STATE["cards"][h]))
            else:
                out.append(resp(href, status="404 Not Found"))
        self.send(207, ms(out))


if __name__ == "__main__":
    LOG = sys.argv[2]
    srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    srv.serve_forever()
