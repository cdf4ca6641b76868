#!/usr/bin/python3
"""A loopback HTTPS server that stands in for the capture endpoint in tests.

It makes a test CA and a server certificate for 127.0.0.1 and localhost with openssl
(in --dir, unless they are there already), listens on 127.0.0.1 (port 0 unless told),
writes the port to <dir>/port when it is ready (and prints it), and appends one JSON
line per request to <dir>/requests.jsonl:
{"method", "path", "headers": [[name, value], ...], "body"}.
The line is written before the answer goes out, so a client that got its answer finds
its request recorded.

--answer 200|404|500 gives the status of every answer; --answer hang records the
request and then never answers. A request to a path that starts with /redirect/
is answered "302 Found" with Location: /capture/ (recorded like the others).

Routes serve feeds, manifests and archives: <dir>/routes.json (read at every request,
so a test may replace it while the server runs) maps a path (the query left out) to
{"status": N, "body": "text" | "body_file": "/abs/file", "location": "url",
"hang": true, "content_type": "...", "framing": "length" | "chunked" | "close",
"piece": N}; every member is optional (status 200, empty body, framed by its length,
sent at once). "chunked" sends the body as chunks with no length announced; "close"
announces no length either and ends the body by closing the connection. With
"piece", the body goes out in writes of N bytes (one chunk each when chunked). A
routed path answers as its route says; other paths answer as --answer says.
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def run_openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates(directory):
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    if os.path.exists(ca_pem) and os.path.exists(pem) and os.path.exists(key):
        return pem, key
    run_openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                "-out", ca_pem, "-days", "2", "-subj", "/CN=Vantrel Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run_openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run_openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--answer", default="200", choices=["200", "404", "500", "hang"])
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()

    os.makedirs(options.dir, exist_ok=True)
    cert, key = make_certificates(options.dir)
    records = os.path.join(options.dir, "requests.jsonl")
    routes_file = os.path.join(options.dir, "routes.json")
    lock = threading.Lock()

    def load_route(path):
        try:
            with open(routes_file, encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            return None
        return routes.get(path.split("?", 1)[0])

    def answer_route(handler, route):
        if route.get("hang"):
            while True:
                time.sleep(3600)
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8", errors="surrogateescape")
        framing = route.get("framing", "length")
        piece = int(route.get("piece", 0)) or max(len(body), 1)
        handler.send_response(int(route.get("status", 200)))
        if "location" in route:
            handler.send_header("Location", route["location"])
        handler.send_header("Content-Type", route.get("content_type", "application/octet-stream"))
        if framing == "chunked":
            handler.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            handler.send_header("Connection", "close")
        else:
            handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if handler.command == "HEAD":
            return
        try:
            for start in range(0, len(body), piece):
                part = body[start:start + piece]
                if framing == "chunked":
                    part = b"%x\r\n" % len(part) + part + b"\r\n"
                handler.wfile.write(part)
            if framing == "chunked":
                handler.wfile.write(b"0\r\n\r\n")
        except OSError:
            # The client hung up before the body's end, as one that caps it does.
            handler.close_connection = True

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", errors="replace"),
            }
            with lock:
                with open(records, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")
                    f.flush()
            route = load_route(self.path)
            if route is not None:
                answer_route(self, route)
                return
            if self.path.startswith("/redirect/"):
                self.send_response(302)
                self.send_header("Location", "/capture/")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if options.answer == "hang":
                while True:
                    time.sleep(3600)
            answer = b'{"status": "Ok"}'
            self.send_response(int(options.answer))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        do_POST = handle_any
        do_GET = handle_any
        do_PUT = handle_any
        do_HEAD = handle_any

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        # The handshake runs on the connection's own thread, so a client that
        # stalls in it does not hold up the others.
        def finish_request(self, request, client_address):
            try:
                tls = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            self.RequestHandlerClass(tls, client_address, self)

    server = Server(("127.0.0.1", options.port), Handler)

    port_file = os.path.join(options.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
