"""The release host of the update suites: a loopback HTTP server that serves a release's manifests
and archives from memory, and minisign keys and signatures made with the Debian tool."""
import http.server
import os
import subprocess
import threading


class ReleaseServer:
    """Serves `files` (path -> (bytes, whether to announce a Content-Length)) at `base`."""

    def __init__(self):
        self.files = {}
        files = self.files

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = 'HTTP/1.0'

            def do_GET(self):
                entry = files.get(self.path)
                if entry is None:
                    self.send_error(404)
                    return
                body, announce = entry
                self.send_response(200)
                self.send_header('Content-Type', 'application/octet-stream')
                if announce:
                    self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                # In pieces, so that progress arrives more than once.
                for i in range(0, len(body), 16384):
                    self.wfile.write(body[i:i + 16384])
                    self.wfile.flush()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f'http://127.0.0.1:{self.server.server_address[1]}'

    def shutdown(self):
        self.server.shutdown()


def minisign(*args):
    r = subprocess.run(['minisign', *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f'minisign {args}: {r.stderr}')


def keypair(folder, name):
    """A minisign key pair without a password: the files and the public key line."""
    pub, sec = os.path.join(folder, name + '.pub'), os.path.join(folder, name + '.key')
    minisign('-G', '-W', '-f', '-p', pub, '-s', sec)
    with open(pub) as f:
        return {'secret': sec, 'public': pub, 'line': f.read().splitlines()[1]}


def sign(folder, data, key, comment):
    """The .minisig text of data signed with key, with this trusted comment."""
    path = os.path.join(folder, 'to-sign.tar.gz')
    with open(path, 'wb') as f:
        f.write(data)
    minisign('-S', '-s', key['secret'], '-m', path, '-x', path + '.minisig', '-t', comment)
    with open(path + '.minisig') as f:
        return f.read()
