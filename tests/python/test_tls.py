"""Client and Worker against "https://" servers: the fake service behind TLS.

The certificates come from the openssl command: a private CA with a server
certificate for 127.0.0.1 and localhost, a certificate from that CA for other
names, and a second CA nobody trusts with its own certificate for 127.0.0.1.
"""

import http.server
import inspect
import os
import pathlib
import select
import socket
import ssl
import subprocess
import threading

import pytest

import vesk
from service import Handler, Service
from test_client import get_bytes, post_bytes

CA_CONFIG = """\
[req]
distinguished_name = dn
x509_extensions = ca
prompt = no
[dn]
CN = {name}
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""

LEAF_EXTENSIONS = """\
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = {names}
"""


def openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)


def make_ca(directory, name):
    (directory / f"{name}.cnf").write_text(CA_CONFIG.format(name=name))
    openssl(directory, "req", "-x509", "-config", f"{name}.cnf", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-days", "3", "-keyout", f"{name}.key", "-out", f"{name}.pem")


def make_leaf(directory, ca, name, names, serial):
    (directory / f"{name}.cnf").write_text(CA_CONFIG.format(name=name))
    (directory / f"{name}.ext").write_text(LEAF_EXTENSIONS.format(names=names))
    openssl(directory, "req", "-new", "-config", f"{name}.cnf", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr")
    openssl(directory, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-set_serial", str(serial), "-days", "3", "-extfile", f"{name}.ext", "-out", f"{name}.pem")


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The directory of the certificates: NAME.pem and NAME.key for each."""
    directory = tmp_path_factory.mktemp("pki")
    make_ca(directory, "ca")
    make_leaf(directory, "ca", "server", "IP:127.0.0.1,DNS:localhost", 1)
    make_leaf(directory, "ca", "elsewhere", "IP:10.0.0.1,DNS:elsewhere.example", 2)
    make_ca(directory, "stranger_ca")
    make_leaf(directory, "stranger_ca", "stranger", "IP:127.0.0.1,DNS:localhost", 3)
    return directory


# -- a TLS front for the fake service -------------------------------------------


class TlsHandler(Handler):
    def send_raw(self, data):
        # A one-shot raw answer replaces whatever the fake would send.
        with self.server.service.lock:
            raw, self.server.raw_answer = self.server.raw_answer, None
        super().send_raw(data if raw is None else raw)


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family, context, service):
        self.address_family = family
        self.context = context
        self.service = service
        self.close_notify = False
        self.raw_answer = None
        super().__init__(address, TlsHandler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread.
        request.settimeout(10)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except OSError:  # ssl.SSLError is one: the client refused us, or we it
            request.close()
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
            if self.close_notify:
                conn.unwrap()
        except OSError:
            pass
        finally:
            conn.close()


class TlsService(Service):
    """The fake service of service.py, reached over TLS at `url`."""

    def __init__(self, context, host):
        super().__init__()
        self.context = context
        self.host = host

    def start(self):
        # Where a client resolving the host name connects: its first address.
        family, _, _, _, address = socket.getaddrinfo(self.host, 0, type=socket.SOCK_STREAM)[0]
        self.server = TlsServer(address[:2], family, self.context, self)
        self.authority = f"{self.host}:{self.server.server_address[1]}"
        self.url = f"https://{self.authority}"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        return self


@pytest.fixture
def serve(pki):
    """Starts TLS services: serve(cert="server", host="127.0.0.1")."""
    started = []

    def start(cert="server", host="127.0.0.1"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pki / f"{cert}.pem", pki / f"{cert}.key")
        started.append(TlsService(context, host).start())
        return started[-1]

    yield start
    for svc in started:
        svc.stop()


@pytest.fixture(autouse=True)
def no_ca_file_from_the_environment(monkeypatch):
    monkeypatch.delenv("VESK_CA_FILE", raising=False)


class Tap:
    """A TCP relay to a local port that keeps every byte clients send through it."""

    def __init__(self, port):
        self.port = port
        self.sent = bytearray()
        self.lock = threading.Lock()
        self.relays = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.authority = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.acceptor = threading.Thread(target=self.accept, daemon=True)
        self.acceptor.start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            relay = threading.Thread(target=self.relay, args=(client,), daemon=True)
            relay.start()
            self.relays.append(relay)

    def relay(self, client):
        with client, socket.create_connection(("127.0.0.1", self.port), timeout=10) as upstream:
            peers = {client: upstream, upstream: client}
            try:
                while peers:
                    ready, _, _ = select.select(list(peers), [], [], 10)
                    if not ready:
                        return
                    for source in ready:
                        data = source.recv(65536)
                        if source is client:
                            with self.lock:
                                self.sent += data
                        if data:
                            peers[source].sendall(data)
                        else:
                            peers.pop(source).shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        """Stops accepting and waits until every connection has ended."""
        if self.listener.fileno() >= 0:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes accept()
            self.listener.close()
        self.acceptor.join(10)
        for relay in self.relays:
            relay.join(10)


@pytest.fixture
def tap():
    taps = []

    def start(port):
        taps.append(Tap(port))
        return taps[-1]

    yield start
    for t in taps:
        t.close()


def port_of(svc):
    return int(svc.authority.rpartition(":")[2])


# -- talking to a trusted server ----------------------------------------------


@pytest.mark.parametrize(
    "how",
    ["ca_file str", "ca_file path", "environment", "ca_file over a broken environment", "localhost by name", "bundle"],
)
def test_client_requests_over_https(serve, pki, tmp_path, monkeypatch, how):
    svc = serve(host="localhost" if how == "localhost by name" else "127.0.0.1")
    ca = pki / "ca.pem"
    if how == "bundle":  # every certificate of the file is trusted, not only the first
        ca = tmp_path / "bundle.pem"
        ca.write_bytes((pki / "stranger_ca.pem").read_bytes() + (pki / "ca.pem").read_bytes())
    if how == "environment":
        monkeypatch.setenv("VESK_CA_FILE", str(ca))
        client = vesk.Client(svc.url, svc.token)
        monkeypatch.delenv("VESK_CA_FILE")  # read when the client was made
    else:
        if how == "ca_file over a broken environment":
            monkeypatch.setenv("VESK_CA_FILE", str(pki / "missing.pem"))
        client = vesk.Client(svc.url, svc.token, ca_file=ca if how == "ca_file path" else str(ca))
    assert client.list() == []
    assert client.schedule("t1", task="echo") == {"created": "t1"}
    assert client.status("t1")["task"] == "echo"
    body = (
        b'{"after":null,"at":null,"cron":null,"every":null,"max_attempts":3,'
        b'"name":"t1","payload":null,"task":"echo","timezone":"UTC"}'
    )
    # Inside TLS the bytes are exactly those of a plain connection.
    assert svc.requests == [
        get_bytes("/v1/timers", svc.authority, svc.token),
        post_bytes("/v1/timers", svc.authority, svc.token, body),
        get_bytes("/v1/timers/t1", svc.authority, svc.token),
    ]


@pytest.mark.parametrize("close_notify", [False, True])
def test_the_token_never_crosses_the_wire_in_clear(serve, pki, tap, close_notify):
    svc = serve()
    svc.server.close_notify = close_notify
    relay = tap(port_of(svc))
    client = vesk.Client(f"  https://{relay.authority}//  ", svc.token, ca_file=pki / "ca.pem")
    assert client.list() == []
    relay.close()
    assert svc.requests == [get_bytes("/v1/timers", relay.authority, svc.token)]
    assert relay.sent and svc.token.encode() not in relay.sent and b"/v1/timers" not in relay.sent


def test_worker_runs_a_task_over_https(serve, pki, monkeypatch):
    svc = serve()
    monkeypatch.setenv("VESK_CA_FILE", str(pki / "ca.pem"))
    worker = vesk.Worker(svc.url, svc.token, worker_id="w-tls")
    seen = []
    worker.task("echo")(seen.append)
    vesk.Client(svc.url, svc.token, ca_file=pki / "ca.pem").schedule("t", task="echo", payload={"n": 1})
    assert worker.run_once(5) is True
    assert seen == [{"n": 1}]
    assert [raw.split(b"\r\n", 1)[0] for raw in svc.requests[1:]] == [
        b"POST /v1/workers/register HTTP/1.1",
        b"POST /v1/workers/poll HTTP/1.1",
        b"POST /v1/runs/1/succeed HTTP/1.1",
    ]
    assert svc.history["t"] == [{"run_id": "1", "attempt": 1, "outcome": "succeed"}]


def test_threads_share_one_client(serve, pki):
    svc = serve()
    client = vesk.Client(svc.url, svc.token, ca_file=pki / "ca.pem")
    answers = []

    def ask():
        answers.extend(client.list() for _ in range(3))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == [[]] * 24
    assert len(svc.requests) == 24


# -- refusing a server ----------------------------------------------------------


@pytest.mark.parametrize(
    ("cert", "host", "trust", "finding"),
    [
        ("stranger", "127.0.0.1", "ca.pem", "unable to get local issuer certificate"),
        ("server", "127.0.0.1", None, "unable to get local issuer certificate"),  # the system store
        ("elsewhere", "127.0.0.1", "ca.pem", "IP address mismatch"),
        ("elsewhere", "localhost", "ca.pem", "hostname mismatch"),
    ],
)
def test_an_unverified_server_gets_nothing(serve, pki, tap, cert, host, trust, finding):
    svc = serve(cert=cert, host=host)
    ca_file = None if trust is None else pki / trust
    if host == "127.0.0.1":
        relay = tap(port_of(svc))
        authority = relay.authority
    else:
        relay, authority = None, svc.authority
    client = vesk.Client(f"https://{authority}", svc.token, ca_file=ca_file)
    worker = vesk.Worker(f"https://{authority}", svc.token, ca_file=ca_file)
    expected = f"TLS handshake with {authority} failed: certificate verify failed ({finding})"
    for call in (client.list, worker.register):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == expected
    if relay is not None:
        relay.close()
    assert svc.requests == []
    if relay is not None:
        assert relay.sent and svc.token.encode() not in relay.sent and b"Authorization" not in relay.sent


@pytest.mark.parametrize(
    ("name", "content", "reason"),
    [
        ("missing.pem", None, "No such file or directory (os error 2)"),
        ("empty.pem", b"", "it holds no PEM certificate"),
        ("text.pem", b"not a certificate\n", "it holds no PEM certificate"),
        ("key-only.pem", "server.key", "it holds no PEM certificate"),
        ("directory", "mkdir", "not a regular file"),
        ("fifo", "mkfifo", "not a regular file"),  # reading it would wait for a writer
        ("huge.pem", "truncate", "larger than 16 MiB"),
    ],
)
def test_a_ca_file_that_cannot_be_loaded_fails_at_construction(pki, tmp_path, monkeypatch, name, content, reason):
    path = tmp_path / name
    if content == "mkdir":
        path.mkdir()
    elif content == "mkfifo":
        os.mkfifo(path)
    elif content == "truncate":
        path.write_bytes((pki / "ca.pem").read_bytes())
        os.truncate(path, 17 << 20)
    elif content == "server.key":
        path.write_bytes((pki / "server.key").read_bytes())
    elif content is not None:
        path.write_bytes(content)
    for make in (lambda **kw: vesk.Client("https://127.0.0.1:1", "t", **kw),
                 lambda **kw: vesk.Worker("https://127.0.0.1:1", "t", **kw)):
        with pytest.raises(ValueError) as raised:
            make(ca_file=path)
        assert str(raised.value) == f"cannot load CA file {path}: {reason}"
        monkeypatch.setenv("VESK_CA_FILE", str(path))
        with pytest.raises(ValueError) as raised:
            make()
        assert str(raised.value) == f"VESK_CA_FILE: cannot load CA file {path}: {reason}"
        monkeypatch.delenv("VESK_CA_FILE")


def test_ca_file_is_keyword_only_and_a_path():
    assert str(inspect.signature(vesk.Client)) == "(server, token, *, ca_file=None)"
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        vesk.Client("https://127.0.0.1:1", "t", os.devnull)
    with pytest.raises(TypeError, match="takes from 2 to 3 positional arguments but 4 were given"):
        vesk.Worker("https://127.0.0.1:1", "t", None, os.devnull)
    with pytest.raises(TypeError):
        vesk.Client("https://127.0.0.1:1", "t", ca_file=3)
    with pytest.raises(ValueError, match="embedded null"):
        vesk.Client("https://127.0.0.1:1", "t", ca_file="a\0b")


def test_an_empty_environment_variable_means_the_system_store(serve, monkeypatch):
    svc = serve()
    monkeypatch.setenv("VESK_CA_FILE", "")
    with pytest.raises(RuntimeError, match=r"certificate verify failed \(unable to get local issuer certificate\)"):
        vesk.Client(svc.url, svc.token).list()


# -- how a response ends --------------------------------------------------------


def raw_answer(body, length):
    head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    if length is not None:
        head += f"Content-Length: {length}\r\n"
    return (head + "\r\n").encode() + body


@pytest.mark.parametrize(
    ("close_notify", "length", "accepted"),
    [
        (False, 9, True),  # many servers skip close_notify: the length vouches for the body
        (True, 9, True),
        (True, None, True),  # close_notify alone ends the response
        (False, None, False),
        (False, 20, False),  # cut short
        (False, 4, False),  # more than the head declared
        (False, "+9", False),
    ],
)
def test_a_close_without_close_notify_needs_a_matching_content_length(serve, pki, close_notify, length, accepted):
    svc = serve()
    svc.server.close_notify = close_notify
    svc.server.raw_answer = raw_answer(b'{"n":[1]}', length)
    client = vesk.Client(svc.url, svc.token, ca_file=pki / "ca.pem")
    if accepted:
        assert client.list() == {"n": [1]}
    else:
        with pytest.raises(RuntimeError) as raised:
            client.list()
        assert str(raised.value) == (
            f"truncated response from {svc.authority}: the connection closed without TLS close_notify"
            " and the body does not match its Content-Length"
        )


# -- servers that do not speak TLS ----------------------------------------------


@pytest.mark.parametrize("answer", [b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", b""])
def test_a_server_without_tls_fails_the_handshake(pki, answer):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        authority = f"127.0.0.1:{listener.getsockname()[1]}"
        received = bytearray()

        def plain_server():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                received.extend(conn.recv(65536))
                conn.sendall(answer)

        thread = threading.Thread(target=plain_server)
        thread.start()
        client = vesk.Client(f"https://{authority}", "secret-token", ca_file=pki / "ca.pem")
        with pytest.raises(RuntimeError) as raised:
            client.list()
        thread.join(10)
    assert str(raised.value).startswith(f"TLS handshake with {authority} failed: ")
    assert received.startswith(b"\x16\x03")  # a TLS handshake record: the ClientHello
    assert b"secret-token" not in received


def test_an_https_server_needs_a_port(pki):
    client = vesk.Client("https://localhost/", "t", ca_file=pathlib.Path(pki / "ca.pem"))
    with pytest.raises(RuntimeError, match="^invalid socket address$"):
        client.list()
