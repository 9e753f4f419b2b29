"""An HTTP/2 front for a simulated HTTPS peer, made with nghttpx (Debian's
nghttp2-proxy), on 127.0.0.1.

    front = H2Front(ca, workdir, target_port=google.port).start()
    ... config [PUSH] fcmUrl=front.base ...
    front.stop()

The front offers h2 and http/1.1 over TLS (ALPN) and passes every request on
to the peer over its own kept-alive HTTPS connections, so the peer sees and
records the requests as before, each with a "Via" header that names the
client's protocol ("2 nghttpx" for HTTP/2). The peer's certificate is not
checked (it is the test CA's, on loopback). nghttpx reads no configuration
file and writes its log into workdir. The process ends with the test
process that started it, however that ends.
"""

import os
import shutil
import socket
import subprocess
import time

LOOPBACK = "127.0.0.1"
NGHTTPX = shutil.which("nghttpx") or "/usr/sbin/nghttpx"
SETPRIV = shutil.which("setpriv")


def available():
    return os.path.exists(NGHTTPX)


def _free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((LOOPBACK, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class H2Front:
    def __init__(self, ca, workdir, target_port):
        self.workdir = str(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.cert_path, self.key_path = ca.issue(self.workdir)
        self.target_port = target_port
        self.port = None
        self.proc = None

    @property
    def base(self):
        return f"https://{LOOPBACK}:{self.port}"

    def start(self, timeout=10.0):
        for _ in range(5):
            self.port = _free_port()
            argv = [NGHTTPX, "--conf=/dev/null", "--single-thread", "--no-ocsp", "--insecure",
                    f"--frontend={LOOPBACK},{self.port}",
                    f"--backend={LOOPBACK},{self.target_port};;tls",
                    f"--errorlog-file={self.workdir}/nghttpx.log", "--log-level=WARN",
                    self.key_path, self.cert_path]
            if SETPRIV:
                argv = [SETPRIV, "--pdeathsig", "KILL", "--"] + argv
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection((LOOPBACK, self.port), timeout=0.5).close()
                    return self
                except OSError:
                    time.sleep(0.05)
            self.stop()   # the port was taken meanwhile, or nghttpx failed: try again
        raise RuntimeError(f"nghttpx did not start; see {self.workdir}/nghttpx.log")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
