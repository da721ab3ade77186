#!/usr/bin/python3
"""An OAuth 1.0a provider with the PIN ("oob") flow, for tests over loopback.

It issues request tokens, shows an authorization page, accepts one PIN per
request token and issues the access token. Every signed request is checked
with oauthlib's own HMAC-SHA1 implementation (not ours), and so are the
callback, the consumer key, the timestamp and the nonce.

Run: oauth_provider.py --consumer-key K --consumer-secret S --pin P
                       --access-token T --access-secret X
It prints "port N" once it listens on 127.0.0.1, then reads commands, one a
line, on stdin and answers each with one line on stdout:
  mode request_token|access_token ok|refuse|stall|garbage  -> "ok"
  state                                                    -> one JSON line
  quit                                                     -> exits
It exits when stdin closes, so it never outlives the process that started it.
"""

import argparse
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from oauthlib.common import Request
from oauthlib.oauth1.rfc5849 import signature, utils

REQUEST_TOKEN_PATH = "/oauth/request_token"
AUTHORIZE_PATH = "/oauth/authorize"
ACCESS_TOKEN_PATH = "/oauth/access_token"
MODES = ("ok", "refuse", "stall", "garbage")
TIMESTAMP_WINDOW = 600


class Provider:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.modes = {"request_token": "ok", "access_token": "ok"}
        self.request_tokens = {}  # token -> secret, while it may still be exchanged
        self.nonces = set()
        self.state = {
            "request_token_calls": 0,
            "access_token_calls": 0,
            "signatures_ok": 0,
            "signatures_bad": 0,
            "rejections": [],
            "issued_request_tokens": [],
            "access_tokens_issued": 0,
            "last_callback": None,
            "last_verifier_ok": None,
        }

    def reject(self, why):
        self.state["rejections"].append(why)
        return 401, why

    def check(self, handler, body, token_secret_for):
        """Checks a signed request; returns (oauth params, None) or (None, (status, text))."""
        auth = handler.headers.get("Authorization", "")
        if not auth.startswith("OAuth "):
            return None, self.reject("no OAuth Authorization header")
        try:
            oauth = {k: utils.unescape(v) for k, v in utils.parse_authorization_header(auth)}
        except Exception as e:  # a malformed header is the client's fault
            return None, self.reject("malformed Authorization header: %s" % e)
        if oauth.get("oauth_signature_method") != "HMAC-SHA1":
            return None, self.reject("signature method is not HMAC-SHA1")
        if oauth.get("oauth_version", "1.0") != "1.0":
            return None, self.reject("oauth_version is not 1.0")
        if oauth.get("oauth_consumer_key") != self.args.consumer_key:
            return None, self.reject("unknown consumer key")
        try:
            stamp = int(oauth.get("oauth_timestamp", ""))
        except ValueError:
            return None, self.reject("no timestamp")
        if abs(stamp - time.time()) > TIMESTAMP_WINDOW:
            return None, self.reject("timestamp out of range")
        nonce = oauth.get("oauth_nonce", "")
        if not nonce or (nonce, stamp) in self.nonces:
            return None, self.reject("missing or reused nonce")
        self.nonces.add((nonce, stamp))

        host = handler.headers.get("Host") or "127.0.0.1:%d" % handler.server.server_address[1]
        uri = "http://%s%s" % (host, handler.path)
        headers = {k: v for k, v in handler.headers.items()}
        form = ""
        if "application/x-www-form-urlencoded" in headers.get("Content-Type", ""):
            form = body.decode("utf-8", "strict")
        query = urllib.parse.urlparse(handler.path).query
        request = Request(uri, handler.command, form, headers)
        request.params = signature.collect_parameters(
            uri_query=query, body=form, headers=headers, exclude_oauth_signature=True
        )
        request.signature = oauth.get("oauth_signature", "")
        token_secret = token_secret_for(oauth)
        if token_secret is None:
            return None, self.reject("unknown or used request token")
        if not signature.verify_hmac_sha1(request, self.args.consumer_secret, token_secret):
            self.state["signatures_bad"] += 1
            return None, self.reject("bad signature")
        self.state["signatures_ok"] += 1
        return oauth, None

    def request_token(self, handler, body):
        with self.lock:
            self.state["request_token_calls"] += 1
            oauth, error = self.check(handler, body, lambda o: "")
            if error:
                return error
            self.state["last_callback"] = oauth.get("oauth_callback")
            if oauth.get("oauth_callback") != "oob":
                return self.reject("oauth_callback is not oob")
            token = "rt" + secrets.token_hex(10)
            secret = "rs" + secrets.token_hex(16)
            self.request_tokens[token] = secret
            self.state["issued_request_tokens"].append(token)
            return 200, urllib.parse.urlencode(
                {"oauth_token": token, "oauth_token_secret": secret,
                 "oauth_callback_confirmed": "true"})

    def access_token(self, handler, body):
        with self.lock:
            self.state["access_token_calls"] += 1
            oauth, error = self.check(
                handler, body, lambda o: self.request_tokens.get(o.get("oauth_token", "")))
            if error:
                return error
            # A request token is exchanged once: a right or wrong PIN uses it up.
            self.request_tokens.pop(oauth["oauth_token"], None)
            if oauth.get("oauth_verifier") != self.args.pin:
                self.state["last_verifier_ok"] = False
                return self.reject("wrong verifier")
            self.state["last_verifier_ok"] = True
            self.state["access_tokens_issued"] += 1
            return 200, urllib.parse.urlencode(
                {"oauth_token": self.args.access_token,
                 "oauth_token_secret": self.args.access_secret,
                 "user_id": "1234", "screen_name": "zintar_user"})


def make_handler(provider):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # the test's output stays quiet
            pass

        def send(self, status, text, content_type="application/x-www-form-urlencoded"):
            data = text if isinstance(text, bytes) else text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length > 0 else b""

        def serve(self, name, work):
            body = self.read_body()
            mode = provider.modes[name]
            if mode == "stall":
                with provider.lock:
                    provider.state[name + "_calls"] += 1
                provider.stop.wait()
                return
            if mode == "refuse":
                with provider.lock:
                    provider.state[name + "_calls"] += 1
                self.send(503, "Over capacity", "text/plain")
                return
            if mode == "garbage":
                with provider.lock:
                    provider.state[name + "_calls"] += 1
                self.send(200, b"\x00\xff<html>not=a&token\xfe", "text/html")
                return
            status, text = work(self, body)
            self.send(status, text if status == 200 else "error=" + text,
                      "application/x-www-form-urlencoded" if status == 200 else "text/plain")

        def do_POST(self):
            path = urllib.parse.urlparse(self.path).path
            if path == REQUEST_TOKEN_PATH:
                self.serve("request_token", provider.request_token)
            elif path == ACCESS_TOKEN_PATH:
                self.serve("access_token", provider.access_token)
            else:
                self.send(404, "not found", "text/plain")

        def do_GET(self):
            parsed = urllib.parse.urlparse(self.path)
            if parsed.path == AUTHORIZE_PATH:
                token = urllib.parse.parse_qs(parsed.query).get("oauth_token", [""])[0]
                self.send(200, "<html><body>Authorize request token %s. Your PIN: %s"
                          "</body></html>" % (token, provider.args.pin), "text/html")
            else:
                self.send(404, "not found", "text/plain")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--consumer-key", required=True)
    parser.add_argument("--consumer-secret", required=True)
    parser.add_argument("--pin", required=True)
    parser.add_argument("--access-token", required=True)
    parser.add_argument("--access-secret", required=True)
    args = parser.parse_args()

    provider = Provider(args)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(provider))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "mode" and len(words) == 3 and words[1] in provider.modes \
                and words[2] in MODES:
            provider.modes[words[1]] = words[2]
            print("ok", flush=True)
        elif words[0] == "state":
            with provider.lock:
                print(json.dumps(provider.state), flush=True)
        elif words[0] == "quit":
            break
        else:
            print("error unknown command", flush=True)
    provider.stop.set()
    server.shutdown()


if __name__ == "__main__":
    main()
