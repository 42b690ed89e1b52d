#!/usr/bin/env python3
"""An S3-compatible object store for tests, on loopback only.

It keeps objects in memory and refuses every request whose Signature
Version 4 does not verify against its one access key (403
SignatureDoesNotMatch / InvalidAccessKeyId), whose x-amz-content-sha256
does not match the body, or whose x-amz-date is more than 15 minutes off.
Buckets are addressed in the path or, for hosts ending in --host-suffix,
as the first label of the host name.

Unsigned control requests under /__ctl/ let tests inject failures:
  /__ctl/fail?count=N&status=S   the next N signed requests answer S
  /__ctl/stats                   JSON counters
  /__ctl/reset                   clears counters and failures

Prints "PORT <n>" on its first line once listening.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EMPTY_SHA = hashlib.sha256(b"").hexdigest()
MIN_PART = 5 * 1024 * 1024


def quote(s):
    return urllib.parse.quote(s, safe="-_.~")


def quote_path(s):
    return urllib.parse.quote(s, safe="/-_.~")


def xml_escape(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


class State:
    def __init__(self, buckets):
        self.lock = threading.Lock()
        self.buckets = {b: {} for b in buckets}
        self.uploads = {}
        self.next_upload = 1
        self.fail_count = 0
        self.fail_status = 503
        self.stats = {}

    def count(self, name):
        self.stats[name] = self.stats.get(name, 0) + 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tests3"

    def log_message(self, fmt, *args):
        pass

    # -- answers ---------------------------------------------------------
    def reply(self, status, body=b"", headers=None, ctype="application/xml"):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body or self.command != "HEAD":
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code, message):
        with S.lock:
            S.count("error:" + code)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>"
                % (code, xml_escape(message))).encode()
        self.reply(status, body)

    # -- signature -------------------------------------------------------
    def verify(self, body):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "AccessDenied", "missing or unsupported Authorization"
        fields = {}
        for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            k, _, v = part.strip().partition("=")
            fields[k] = v
        try:
            akid, date, region, service, term = fields["Credential"].split("/")
            signed = fields["SignedHeaders"].split(";")
            sig = fields["Signature"]
        except (KeyError, ValueError):
            return "AuthorizationHeaderMalformed", "bad Authorization fields"
        if akid != ARGS.access_key:
            return "InvalidAccessKeyId", "unknown access key"
        if region != ARGS.region or service != "s3" or term != "aws4_request":
            return "AuthorizationHeaderMalformed", "bad credential scope " + fields["Credential"]
        if "host" not in signed or "x-amz-date" not in signed or "x-amz-content-sha256" not in signed:
            return "AccessDenied", "host, x-amz-date and x-amz-content-sha256 must be signed"
        amz_date = self.headers.get("x-amz-date", "")
        try:
            t = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            return "AccessDenied", "bad x-amz-date"
        if abs((datetime.datetime.now(datetime.timezone.utc) - t).total_seconds()) > 900:
            return "RequestTimeTooSkewed", "clock skew"
        if amz_date[:8] != date:
            return "SignatureDoesNotMatch", "date of scope and x-amz-date differ"
        payload = self.headers.get("x-amz-content-sha256", "")
        if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(body).hexdigest():
            return "XAmzContentSHA256Mismatch", "payload hash does not match the body"
        raw_path, _, raw_query = self.path.partition("?")
        pairs = []
        if raw_query:
            for item in raw_query.split("&"):
                k, _, v = item.partition("=")
                pairs.append((quote(urllib.parse.unquote(k)), quote(urllib.parse.unquote(v))))
        pairs.sort()
        cquery = "&".join(k + "=" + v for k, v in pairs)
        hdrs = []
        for name in signed:
            vals = self.headers.get_all(name)
            if vals is None:
                return "SignatureDoesNotMatch", "signed header %s missing" % name
            vals = [" ".join(v.strip().split()) for v in vals]
            hdrs.append(name + ":" + ",".join(vals) + "\n")
        if sorted(signed) != signed:
            return "SignatureDoesNotMatch", "signed headers not sorted"
        creq = "\n".join([self.command, quote_path(urllib.parse.unquote(raw_path)), cquery, "".join(hdrs), ";".join(signed), payload])
        scope = "/".join([date, region, service, term])
        sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])
        key = ("AWS4" + ARGS.secret).encode()
        for part in (date, region, service, term):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        want = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, sig):
            return "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided."
        return None

    # -- dispatch --------------------------------------------------------
    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        raw_path, _, raw_query = self.path.partition("?")
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        if raw_path.startswith("/__ctl/"):
            return self.control(raw_path[len("/__ctl/"):], query)
        with S.lock:
            S.count("requests")
            S.count(self.command)
        bad = self.verify(body)
        if bad:
            code, msg = bad
            return self.error(403, code, msg)
        with S.lock:
            if S.fail_count > 0:
                S.fail_count -= 1
                status = S.fail_status
            else:
                status = 0
        if status:
            return self.error(status, "InternalError" if status != 503 else "SlowDown", "injected failure")
        host = self.headers.get("Host", "").split(":")[0]
        path = urllib.parse.unquote(raw_path)
        if ARGS.host_suffix and host.endswith("." + ARGS.host_suffix):
            bucket = host[: -len(ARGS.host_suffix) - 1]
            key = path[1:]
            with S.lock:
                S.count("virtual-host")
        else:
            bucket, _, key = path[1:].partition("/")
            with S.lock:
                S.count("path-style")
        with S.lock:
            objects = S.buckets.get(bucket)
        if objects is None:
            return self.error(404, "NoSuchBucket", "no bucket " + bucket)
        if key == "":
            if self.command == "GET" and query.get("list-type") == "2":
                return self.list_v2(objects, query)
            return self.error(400, "NotImplemented", "bucket operation")
        if "uploads" in query and self.command == "POST":
            with S.lock:
                uid = "upload-%d" % S.next_upload
                S.next_upload += 1
                S.uploads[uid] = {"bucket": bucket, "key": key, "parts": {}}
            return self.reply(200, ("<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key>"
                                    "<UploadId>%s</UploadId></InitiateMultipartUploadResult>"
                                    % (xml_escape(bucket), xml_escape(key), uid)).encode())
        if "uploadId" in query:
            return self.multipart(objects, bucket, key, query, body)
        if self.command == "PUT":
            etag = '"%s"' % hashlib.md5(body).hexdigest()
            with S.lock:
                objects[key] = (body, etag, datetime.datetime.now(datetime.timezone.utc))
            return self.reply(200, b"", {"ETag": etag})
        if self.command in ("GET", "HEAD"):
            with S.lock:
                obj = objects.get(key)
            if obj is None:
                return self.error(404, "NoSuchKey", "The specified key does not exist.")
            return self.reply(200, obj[0], {"ETag": obj[1]}, ctype="application/octet-stream")
        if self.command == "DELETE":
            with S.lock:
                objects.pop(key, None)
            return self.reply(204)
        return self.error(405, "MethodNotAllowed", self.command)

    def list_v2(self, objects, query):
        prefix = query.get("prefix", "")
        delim = query.get("delimiter", "")
        max_keys = int(query.get("max-keys", "1000"))
        after = query.get("start-after", "")
        token = query.get("continuation-token", "")
        if token:
            after = base64.urlsafe_b64decode(token.encode()).decode()
        with S.lock:
            keys = sorted(k for k in objects if k.startswith(prefix) and k > after)
            snapshot = {k: objects[k] for k in keys}
        contents, prefixes, last = [], [], None
        truncated = False
        for k in keys:
            if len(contents) + len(prefixes) >= max_keys:
                truncated = True
                break
            if delim:
                rest = k[len(prefix):]
                i = rest.find(delim)
                if i >= 0:
                    cp = prefix + rest[: i + len(delim)]
                    if cp not in prefixes:
                        prefixes.append(cp)
                    last = k
                    continue
            contents.append(k)
            last = k
        out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">",
               "<Prefix>%s</Prefix><KeyCount>%d</KeyCount><MaxKeys>%d</MaxKeys><IsTruncated>%s</IsTruncated>"
               % (xml_escape(prefix), len(contents), max_keys, "true" if truncated else "false")]
        if truncated:
            out.append("<NextContinuationToken>%s</NextContinuationToken>"
                       % base64.urlsafe_b64encode(last.encode()).decode())
        for k in contents:
            body, etag, when = snapshot[k]
            out.append("<Contents><Key>%s</Key><LastModified>%s</LastModified><ETag>%s</ETag><Size>%d</Size>"
                       "<StorageClass>STANDARD</StorageClass></Contents>"
                       % (xml_escape(k), when.strftime("%Y-%m-%dT%H:%M:%S.000Z"), xml_escape(etag), len(body)))
        for p in prefixes:
            out.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % xml_escape(p))
        out.append("</ListBucketResult>")
        self.reply(200, "".join(out).encode())

    def multipart(self, objects, bucket, key, query, body):
        uid = query["uploadId"]
        with S.lock:
            up = S.uploads.get(uid)
        if up is None or up["bucket"] != bucket or up["key"] != key:
            return self.error(404, "NoSuchUpload", "no such upload")
        if self.command == "PUT" and "partNumber" in query:
            n = int(query["partNumber"])
            etag = '"%s"' % hashlib.md5(body).hexdigest()
            with S.lock:
                up["parts"][n] = (body, etag)
            return self.reply(200, b"", {"ETag": etag})
        if self.command == "DELETE":
            with S.lock:
                S.uploads.pop(uid, None)
                S.count("aborted")
            return self.reply(204)
        if self.command == "POST":
            import re
            listed = re.findall(r"<Part><PartNumber>(\d+)</PartNumber><ETag>([^<]*)</ETag></Part>", body.decode())
            data = []
            for i, (num, etag) in enumerate(listed):
                part = up["parts"].get(int(num))
                etag = etag.replace("&quot;", '"')
                if part is None or part[1] != etag:
                    return self.error(400, "InvalidPart", "part %s" % num)
                if i + 1 < len(listed) and len(part[0]) < MIN_PART:
                    return self.error(400, "EntityTooSmall", "part %s is smaller than 5 MiB" % num)
                data.append(part[0])
            whole = b"".join(data)
            etag = '"%s-%d"' % (hashlib.md5(whole).hexdigest(), len(listed))
            with S.lock:
                objects[key] = (whole, etag, datetime.datetime.now(datetime.timezone.utc))
                S.uploads.pop(uid, None)
                S.count("completed")
            return self.reply(200, ("<CompleteMultipartUploadResult><Key>%s</Key><ETag>%s</ETag>"
                                    "</CompleteMultipartUploadResult>" % (xml_escape(key), xml_escape(etag))).encode())
        return self.error(405, "MethodNotAllowed", self.command)

    def control(self, what, query):
        with S.lock:
            if what == "fail":
                S.fail_count = int(query.get("count", "1"))
                S.fail_status = int(query.get("status", "503"))
            elif what == "reset":
                S.fail_count = 0
                S.stats = {}
            body = json.dumps({"stats": S.stats, "objects": {b: len(o) for b, o in S.buckets.items()},
                               "uploads": len(S.uploads)}).encode()
        self.reply(200, body, ctype="application/json")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    global ARGS, S
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--region", default="us-east-1")
    ap.add_argument("--bucket", action="append", required=True)
    ap.add_argument("--host-suffix", default="")
    ARGS = ap.parse_args()
    S = State(ARGS.bucket)
    srv = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    srv.daemon_threads = True
    print("PORT %d" % srv.server_address[1], flush=True)
    # Ends with the test that started it: a closed standard input stops it.
    threading.Thread(target=lambda: (sys.stdin.read(), srv.shutdown()), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
