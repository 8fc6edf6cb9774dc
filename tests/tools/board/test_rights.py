"""Users, rights and HTTPS of a board: a second one beside that of world.sh.

Usage: test_rights.py ORVEX-BOARD
"""

import contextlib
import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import unittest

BOARD = sys.argv[1]
PORT = 8096
HOST = f"127.0.0.1:{PORT}"
USERS = "/run/users"
WRITE = {"Origin": f"http://{HOST}", "X-Orvex-Board": "set", "Content-Type": "application/json"}


def until(condition, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with contextlib.suppress(OSError):
            if condition():
                return
        time.sleep(0.05)
    raise AssertionError("timed out")


def user(*words, password=""):
    return subprocess.run([BOARD, "user", words[0], "--users", USERS, *words[1:]], check=True, text=True,
                          input=password + "\n", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.strip()


def ask(path, body=None, source="127.0.0.1", **headers):
    """The status and the answer, with names of headers written with _."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20, source_address=(source, 0))
    given = {name.replace("_", "-"): value for name, value in headers.items()}
    connection.request("POST" if body is not None else "GET", path, json.dumps(body) if body is not None else None,
                       {**WRITE, **given} if body is not None else given)
    with contextlib.closing(connection):
        answer = connection.getresponse()
        ask.headers = answer.headers
        text = "" if answer.headers.get_content_type() == "text/event-stream" else answer.read().decode()
    return answer.status, json.loads(text) if text.startswith("{") else text


class RightsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reader = {"Authorization": "Bearer " + user("add", "--token", "reader", "read=studio1.door,1:3")}
        cls.setter = {"Authorization": "Bearer " + user("add", "--token", "setter", "set=studio1")}
        cls.whole = {"Authorization": "Bearer " + user("add", "--token", "whole", "read")}
        user("add", "ann", "read", "set=1:2:out5", "edit", password="correct horse")
        cls.log = open("/run/rights.log", "w+", encoding="utf-8")
        cls.board = subprocess.Popen([BOARD, "-i", "eth0", "--listen", HOST, "--names", "/run/names", "--users", USERS,
                                      "--token-file", "/run/token", "--allow-set", "--host", "board.test"],
                                     stdout=cls.log, stderr=cls.log)
        until(lambda: len(ask("/api/v1/pins", **cls.whole)[1]["pins"]) >= 20)

    @classmethod
    def tearDownClass(cls):
        cls.board.terminate()
        cls.board.wait()
        cls.log.close()

    def test_rights_choose_what_is_read(self):
        self.assertEqual(ask("/api/v1/pins")[0], 401)
        self.assertEqual(ask("/healthz")[1], {"healthy": True})
        self.assertEqual(ask("/")[0], 200)  # the page, which has nothing secret
        for path in ("devices", "channels", "../../metrics"):
            self.assertEqual((ask("/api/v1/" + path)[0], ask(f"/api/v1/{path}", **self.reader)[0]),
                             (404, 404) if ".." in path else (401, 403), path)
        self.assertEqual(ask("/metrics", **self.reader)[0], 403)
        self.assertEqual(ask("/metrics", **self.whole)[0], 200)
        for who, pins in ((self.reader, {"1:2:in1", *(f"1:3:{one}{i}" for one in ("in", "out") for i in range(1, 6))}),
                          (self.setter, {f"1:2:{one}{i}" for one in ("in", "out") for i in range(1, 6)})):
            self.assertEqual({one["pin"] for one in ask("/api/v1/pins", **who)[1]["pins"]}, pins)
            until(lambda: ask("/api/v1/history", **who)[1]["events"])
            events = ask("/api/v1/history", **who)[1]["events"]
            self.assertLessEqual({one["pin"] for one in events if "pin" in one}, pins)
        self.assertEqual(ask("/api/v1/history?pin=1:2:in2", **self.reader)[0], 400)

    def test_viewers_get_the_events_that_they_may_read(self):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
        connection.request("GET", "/api/v1/events", headers=self.reader)
        answer = connection.getresponse()
        pathlib.Path("/run/in").write_text("GPI 2 HLHHH\n", "ascii")
        until(lambda: any(one["level"] == "L" and one["pin"] == "1:2:in2"
                          for one in ask("/api/v1/pins", **self.whole)[1]["pins"]))
        pathlib.Path("/run/in").write_text("GPI 2 LHHHH\n", "ascii")
        got = ""
        while '"pin":"1:2:in1","name":"studio1.door","title":"Studio 1 door","group":"studio1","level":"L"' not in got:
            got += answer.readline().decode()
        self.assertNotIn("in2", got)
        connection.close()

    def test_who_sets_is_known_and_may(self):
        body = {"pin": "1:2:out5", "level": "H", "who": "Eve"}
        for who, pin, status in ((self.setter, "1:2:out5", 202), (self.setter, "1:3:out1", 403), (self.reader, "1:3:out1", 403),
                                 ({}, "1:2:out5", 401), ({"Authorization": "Bearer " + "x" * 43}, "1:2:out5", 401),
                                 ({"Authorization": "Bearer 0123456789abcdef0123"}, "1:3:out5", 202),
                                 ({**self.setter, "Origin": "http://evil.example"}, "1:2:out5", 403)):
            self.assertEqual(ask("/api/v1/set", {**body, "pin": pin}, **who)[0], status, (who, pin))
        asked = [(one.get("pin"), one["host"]) for one in ask("/api/v1/history?kind=set", **self.whole)[1]["events"]
                 if one["kind"] == "set" and not one.get("text")]
        self.assertEqual(asked[:2], [("1:3:out5", "Eve (127.0.0.1)"), ("1:2:out5", "setter (127.0.0.1)")])

    def log_in(self, name="ann", password="correct horse", **headers):
        """The status and the cookies."""
        status, _ = ask("/api/v1/login", {"user": name, "password": password}, **headers)
        return status, [line.split(";")[0] for line in ask.headers.get_all("Set-Cookie") or []]

    def test_a_session_is_the_users(self):
        self.assertEqual(self.log_in(Cookie=f"orvex-board-{PORT}=chosen", Origin="http://evil.example")[0], 403)
        status, (session, known) = self.log_in(Cookie=f"orvex-board-{PORT}=chosen")
        self.assertEqual(status, 200)
        self.assertNotIn("chosen", session)
        for line in ask.headers.get_all("Set-Cookie"):
            self.assertIn("; Path=/; ", line)
            self.assertIn("; HttpOnly; SameSite=Strict", line)
        ann = {"Cookie": f"{known}; {session}"}
        me = ask("/api/v1/pins", **ann)[1]["me"]
        self.assertEqual(me, {"name": "ann", "guest": False, "edit": True, "set": ["1:2:out5"]})
        self.assertEqual(ask("/api/v1/set", {"pin": "1:2:out5", "level": "H"}, **ann)[0], 202)
        for header in ("Origin", "X_Orvex_Board"):  # another site has the browser, and not this
            self.assertEqual(ask("/api/v1/set", {"pin": "1:2:out5", "level": "H"}, **ann, **{header: "x"})[0], 403)
        # Guesses of others, and her own under another address, keep nobody out who has logged in before.
        tries = [self.log_in(password="wrong", source=f"127.0.{i}.1")[0] for i in (2, 3, 4) for _ in range(11)]
        self.assertEqual((tries[:11], tries.count(401)), (10 * [401] + [429], 20))
        self.assertEqual(self.log_in(source="127.0.9.1")[0], 429)  # unknown browsers wait
        self.assertEqual(self.log_in(source="127.0.0.1", Cookie=known)[0], 200)
        stream = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
        stream.request("GET", "/api/v1/events", headers=ann)
        viewer = stream.getresponse()
        self.assertEqual(ask("/api/v1/logout", {}, **ann)[0], 200)
        self.assertEqual(ask("/api/v1/pins", **ann)[0], 401)
        self.assertIn(b"you are logged out", viewer.read())
        stream.close()

    def test_passwords(self):
        """Odd ones, and that nobody waits while many are checked."""
        for name, password in (("bob", "p\u00e4ssw\u00f6rd \U0001f511"), ("eve", "x" * 256)):
            user("add", name, password=password)
            self.hang_up("were read again")
            self.assertEqual(self.log_in(name, password)[0], 200)
            self.assertEqual(self.log_in(name, password + "\0")[0], 401)
        self.assertEqual(self.log_in("bob", "p\u00e4ssw\u00f6rd \U0001f511\0x", source="127.0.8.1")[0], 401)
        self.assertEqual(self.log_in("x" * 3000, "y", source="127.0.8.1")[0], 401)
        for body in ([], {"user": 1, "password": "x"}, {"user": "ann"}):
            self.assertEqual(ask("/api/v1/login", body)[0], 400)

    def hang_up(self, answer):
        self.log.flush()
        before = len(pathlib.Path(self.log.name).read_text("utf-8"))
        self.board.send_signal(signal.SIGHUP)
        until(lambda: answer in pathlib.Path(self.log.name).read_text("utf-8")[before:])

    def test_reload(self):
        user("add", "dan", "read", password="battery staple")
        self.hang_up("were read again")
        _, cookies = self.log_in("dan", "battery staple")
        dan = {"Cookie": "; ".join(cookies)}
        self.assertEqual(ask("/api/v1/pins", **dan)[0], 200)
        good = pathlib.Path(USERS).read_text("utf-8")
        pathlib.Path(USERS).write_text("nonsense\n" + good, "utf-8")
        self.hang_up(f"{USERS}:1: not user, token or guest: nonsense; what was read before stays")
        self.assertEqual(ask("/api/v1/pins", **dan)[0], 200)
        pathlib.Path(USERS).write_text(good.replace("dan $", "dan  $").replace(" read\n", " read=1:3\n"), "utf-8")
        self.hang_up("were read again")
        self.assertEqual({one["pin"][:3] for one in ask("/api/v1/pins", **dan)[1]["pins"]}, {"1:3"})
        pathlib.Path(USERS).write_text(good, "utf-8")
        user("remove", "dan")
        self.hang_up("were read again")
        self.assertEqual(ask("/api/v1/pins", **dan)[0], 401)


PROXIED = 8097
NGINX = """
daemon off; pid /run/nginx.pid; error_log /run/nginx.log;
events {} http { access_log off; client_body_temp_path /run/nginx; proxy_temp_path /run/nginx; fastcgi_temp_path /run/nginx;
uwsgi_temp_path /run/nginx; scgi_temp_path /run/nginx;
server { listen 127.0.0.1:8098 ssl; ssl_certificate /run/tls.crt; ssl_certificate_key /run/tls.key;
location /board/ { proxy_pass https://127.0.0.1:8097; proxy_bind 127.0.0.77; proxy_set_header Host $http_host;
proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; proxy_set_header X-Forwarded-Proto $scheme; } } }
"""


def make_certificate(name):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "9",
                    "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}", "-keyout", "/run/tls.key", "-out",
                    "/run/tls.crt"], check=True, stderr=subprocess.DEVNULL)


def ask_tls(path, port=PROXIED, body=None, source="127.0.0.1", **headers):
    context = ssl.create_default_context(cafile="/run/first.crt" if port == PROXIED else "/run/tls.crt")
    context.check_hostname = False
    context.verify_flags &= ~ssl.VERIFY_X509_STRICT
    connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=20, source_address=(source, 0), context=context)
    given = {name.replace("_", "-"): value for name, value in headers.items()}
    origin = {**WRITE, "Origin": f"https://127.0.0.1:{port}"} if body is not None else {}
    connection.request("POST" if body is not None else "GET", path, body and json.dumps(body), {**origin, **given})
    with contextlib.closing(connection):
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read().decode()


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_certificate("board.test")
        shutil.copy("/run/tls.crt", "/run/first.crt")
        pathlib.Path("/run/proxied").write_text("guest read\n", "ascii")
        os.chmod("/run/proxied", 0o600)
        subprocess.run([BOARD, "user", "add", "--users", "/run/proxied", "ann", "set"], check=True, text=True,
                       input="correct horse\n", stderr=subprocess.DEVNULL)
        cls.log = open("/run/proxied.log", "w+", encoding="utf-8")
        cls.board = subprocess.Popen([BOARD, "-i", "eth0", "--listen", f"127.0.0.1:{PROXIED}", "--users", "/run/proxied",
                                      "--allow-set", "--tls-certificate", "/run/tls.crt", "--tls-key", "/run/tls.key",
                                      "--base", "/board", "--proxy", "127.0.0.77", "--proxy", "127.0.0.78"],
                                     stdout=cls.log, stderr=cls.log)
        until(lambda: ask_tls("/board/")[0] == 200)

    @classmethod
    def tearDownClass(cls):
        cls.board.terminate()
        cls.board.wait()
        cls.log.close()

    def sender(self, source, port=PROXIED, **headers):
        """Whom the board takes for the sender of a request that it refuses."""
        self.assertEqual(ask_tls("/board/api/v1/set", port, {"pin": "1:2:out1", "level": "L"}, source, **headers)[0], 401)
        return json.loads(ask_tls("/board/api/v1/history?kind=set&limit=1")[2])["events"][0]["host"]

    def test_only_named_proxies_say_who_sends(self):
        for source, forwarded, client in [
                ("127.0.0.5", "10.0.0.1", "127.0.0.5"), ("127.0.0.77", "10.0.0.1", "10.0.0.1"), ("127.0.0.77", "", "127.0.0.77"),
                ("127.0.0.77", "10.0.0.9, 10.0.0.2", "10.0.0.2"), ("127.0.0.77", "10.0.0.3, 127.0.0.78", "10.0.0.3"),
                ("127.0.0.77", "10.0.0.4, evil", "127.0.0.77"), ("127.0.0.77", "::ffff:10.0.0.5", "10.0.0.5"),
                ("127.0.0.77", "10.0.0.6,", "127.0.0.77"), ("127.0.0.77", ", " * 500 + "2001:db8::1", "2001:db8::1")]:
            self.assertEqual(self.sender(source, X_Forwarded_For=forwarded), client, forwarded)

    def test_paths_stay_below_the_base(self):
        for path, status in [("/board/", 200), ("/board/lamp/1:2:in1", 200), ("/", 404), ("/metrics", 404), ("/boardmetrics", 404),
                             ("/board/../metrics", 404), ("/board/%2e%2e/metrics", 404), ("/board//metrics", 404),
                             ("//evil.example/board/", 404), ("/board", 308), ("/board?x=//evil.example", 308)]:
            answer = ask_tls(path)
            self.assertEqual(answer[0], status, path)
            self.assertEqual(answer[1]["Location"], "/board/" if status == 308 else None)

    @unittest.skipUnless(shutil.which("nginx"), "no nginx")
    def test_behind_nginx(self):
        pathlib.Path("/run/nginx.conf").write_text(NGINX, "ascii")
        os.makedirs("/run/nginx", exist_ok=True)
        proxy = subprocess.Popen(["nginx", "-c", "/run/nginx.conf"], stderr=subprocess.DEVNULL)
        self.addCleanup(proxy.wait)
        self.addCleanup(proxy.terminate)
        until(lambda: ask_tls("/board/", 8098)[0] == 200)
        self.assertEqual(self.sender("127.0.0.9", 8098, X_Forwarded_For="10.9.9.9"), "127.0.0.9")
        status, headers, _ = ask_tls("/board/api/v1/login", 8098, {"user": "ann", "password": "correct horse"})
        self.assertEqual(status, 200)
        for cookie in headers.get_all("Set-Cookie"):
            self.assertRegex(cookie, "; Path=/board/; .*; HttpOnly; SameSite=Strict; Secure$")
        session = headers.get_all("Set-Cookie")[0].split(";")[0]
        self.assertEqual(ask_tls("/board/api/v1/set", 8098, {"pin": "1:2:out1", "level": "H"}, Cookie=session)[0], 202)
        raw = ssl.create_default_context(cafile="/run/tls.crt")
        raw.check_hostname = False
        raw.verify_flags &= ~ssl.VERIFY_X509_STRICT
        with raw.wrap_socket(socket.create_connection(("127.0.0.1", 8098), timeout=20)) as viewer:
            viewer.sendall(b"GET /board/api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
            got = b""
            while b"event: beat" not in got:  # at once, although nginx buffers
                got += viewer.recv(4096)

    def test_z_handshakes(self):
        """Slow ones and many of them, then another certificate."""
        half = [socket.create_connection(("127.0.0.1", PROXIED), timeout=20) for _ in range(500)]
        for client in half:
            with contextlib.suppress(OSError):
                client.sendall(b"\x16\x03\x01")
        begin = time.monotonic()
        self.assertEqual(ask_tls("/board/")[0], 200)
        self.assertLess(len(os.listdir(f"/proc/{self.board.pid}/fd")), 450)
        half[-1].settimeout(20)
        self.assertEqual(half[-1].recv(1), b"")  # cut off for taking too long
        self.assertGreater(time.monotonic() - begin, 8)
        for client in half:
            client.close()
        with socket.create_connection(("127.0.0.1", PROXIED), timeout=20) as plain:  # that does not speak TLS
            plain.sendall(b"GET /board/ HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertNotIn(b"200", plain.recv(100))
        key = pathlib.Path("/run/tls.key").read_text("ascii")
        pathlib.Path("/run/tls.key").write_text("nonsense", "ascii")
        self.board.send_signal(signal.SIGHUP)
        until(lambda: "/run/tls.key: " in pathlib.Path(self.log.name).read_text("utf-8"))
        self.assertEqual(ask_tls("/board/")[0], 200)
        pathlib.Path("/run/tls.key").write_text(key, "ascii")
        make_certificate("other.test")
        self.board.send_signal(signal.SIGHUP)

        def certificate():
            return ssl.get_server_certificate(("127.0.0.1", PROXIED))

        until(lambda: certificate().split() == pathlib.Path("/run/tls.crt").read_text("ascii").split())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[1:])
