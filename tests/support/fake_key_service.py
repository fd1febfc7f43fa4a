"""A loopback stand-in for the confidential-inference service's router list and chat endpoint,
for the key-check tests. Prints its port on the first line of standard output, then serves until
killed. Every request is appended to the --log file as one JSON line (method, path, auth).

    --routers JSON        the router list to answer ("SELF" becomes this server's host:port)
    --routers-status N    status of the router list (200)
    --chat-status N       status of the chat request (400)
"""

import argparse
import http.server
import json
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routers", default='["SELF"]')
    parser.add_argument("--routers-status", type=int, default=200)
    parser.add_argument("--chat-status", type=int, default=400)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def record(self):
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "auth": self.headers.get("Authorization")}) + "\n")

        def answer(self, status, body):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if 300 <= status < 400:
                self.send_header("Location", "http://127.0.0.1:9/elsewhere")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.record()
            if self.path == "/routers":
                self_host = "127.0.0.1:%d" % self.server.server_address[1]
                self.answer(args.routers_status, args.routers.replace("SELF", self_host))
            else:
                self.answer(404, "{}")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            self.record()
            self.answer(args.chat_status, '{"error": "stand-in"}')

    # The key check reads "401" anywhere in an error as a refused key, and the errors name the
    # router's address: a port holding those digits would turn other failures into that one.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    while "401" in str(server.server_address[1]):
        server.server_close()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
