"""The demo's inputs: a server's password never shown, every bad option or
source one line, run names checked by the ports package, a camera restarted
with other options refused, a stage that fails at start leaving nothing,
and relative paths taken from the user's folder."""
import importlib.util
import os
import signal
import socket
import subprocess
import sys
import time
import uuid

import pytest

from test_pipeline import EXAMPLES, server  # noqa: F401  (the fixture)

from pemu_ports import Run  # noqa: E402
from pipeline.__main__ import parse_args  # noqa: E402
from pipeline.options import Options  # noqa: E402
from pipeline.runs import changed_settings  # noqa: E402
from pipeline.server import PrivateRedis  # noqa: E402
from pipeline.urls import check_redis_url, scrub, shown  # noqa: E402

redis = pytest.importorskip("redis")

REPO = os.path.dirname(EXAMPLES)
PASSWORD, ALICE_PASSWORD = "Pa55-default-x9", "al1ce@secret:7"
SMALL = ["--size", "160x120", "--fps", "0", "--keep", "60"]


def demo(*args, cwd=EXAMPLES, env=None, timeout=120):
    """(status, stdout, stderr) of the demo run to its end."""
    proc = subprocess.run([sys.executable, "-m", "pipeline"] + list(args), cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def environ(**more):
    env = {k: v for k, v in os.environ.items() if k not in ("REDIS_URL", "PEMU_DEMO_FOLDER")}
    env.update(more)
    return env


def error_line(err):
    """The failure's one line: the last of stderr (after argparse's usage),
    with no traceback."""
    assert "Traceback" not in err and "[ WARN" not in err and "[ERROR" not in err, err
    lines = err.strip().splitlines()
    assert lines and lines[-1].startswith("demo: error: "), err
    if not lines[0].startswith("usage:"):
        assert len(lines) == 1, err
    return lines[-1]


def with_password(url, user=""):
    """``url`` (unix:///path) with the credentials of ``user`` (the default
    user when empty)."""
    secret = ALICE_PASSWORD if user else PASSWORD
    from urllib.parse import quote
    return "unix://%s:%s@%s" % (user, quote(secret, safe=""), url[len("unix://"):])


@pytest.fixture(scope="module")
def secured(server):  # noqa: F811  (redis-server is there)
    """A private server with a password and an ACL user."""
    with PrivateRedis(config=["--requirepass", PASSWORD, "--user", "alice", "on",
                              ">" + ALICE_PASSWORD, "~*", "&*", "+@all"]) as private:
        yield private


def assert_no_secret(*texts):
    for text in texts:
        for secret in (PASSWORD, ALICE_PASSWORD, "al1ce%40secret"):
            assert secret not in text, text


# ---- Passwords: masked wherever a server or a source is named ----

@pytest.mark.parametrize("url, masked, secret", [
    ("redis://:pw@host:6379/0", "redis://:***@host:6379/0", "pw"),
    ("redis://alice:p@ss:w@host/0", "redis://alice:***@host/0", "p@ss:w"),
    ("redis://alice:p%40ss@host/0", "redis://alice:***@host/0", "p@ss"),
    ("rediss://alice:pw@[::1]:6380", "rediss://alice:***@[::1]:6380", "pw"),
    ("unix://:pw@/run/redis.sock?db=2", "unix://:***@/run/redis.sock?db=2", "pw"),
    ("redis://host/0?password=pw&db=1", "redis://host/0?password=***&db=1", "pw"),
    ("rtsp://cam:pw@10.0.0.9/stream", "rtsp://cam:***@10.0.0.9/stream", "pw"),
    ("redis://alice@host/0", "redis://alice@host/0", None),
    ("unix:///run/redis.sock", "unix:///run/redis.sock", None),
    ("redis://:pw@host/0\nnext", "redis://:***@host/0\\nnext", "pw"),
    # a password not escaped as a URL needs, or no scheme: masked all the same
    ("redis://:pa/ss?x@host/0", "redis://:***@host/0", "pa/ss?x"),
    ("redis:alice:pw@host", "redis:alice:***@host", "pw"),
    ("alice:pw@host:6379", "alice:***@host:6379", "pw"),
    ("redis://host/0?password=p@w", "redis://host/0?password=***", "p@w"),
    # the nodes of a cluster: each address's password; a comma is one of
    # its characters unless a scheme follows it
    ("redis://:pw1@a:7000,redis://:pw2@b:7001?password=pw3",
     "redis://:***@a:7000,redis://:***@b:7001?password=***", "pw2"),
    ("redis://:p,w@a:7000,rediss://b:7001", "redis://:***@a:7000,rediss://b:7001", "p,w"),
])
def test_shown_masks_the_password_and_keeps_the_user(url, masked, secret):
    assert shown(url) == masked
    # a library's message quoting the URL, or the password alone (decoded)
    text = scrub("failed for %s (password %s)" % (url, secret), url)
    assert text.startswith("failed for " + masked)
    assert secret is None or secret not in text


@pytest.mark.parametrize("url, wrong", [
    ("redis://:pw@host:99999/0", "its port must be a number from 1 to 65535"),
    ("redis://:pw@host:٣٣/0", "its port must be a number from 1 to 65535"),
    ("redis://:pw@[::1/0", "it is not a URL"),
    ("http://:pw@host/0", "a Redis URL starts with"),
    ("redis://:pw@host/zero", "its database must be a number"),
    ("unix://:pw@", "unix:// needs the path of the socket"),
])
def test_bad_redis_urls_are_refused_in_words_without_the_password(url, wrong):
    assert check_redis_url(url).startswith(wrong)
    assert check_redis_url("redis://:pw@host:6379/0") is None
    status, out, err = demo("status", "--redis", url)
    assert status == 1 and error_line(err).startswith("demo: error: bad Redis URL ")
    assert "pw@" not in err and ":***@" in err


@pytest.mark.parametrize("user", ["", "alice"])
def test_no_output_of_a_run_status_or_failure_shows_the_password(secured, user):
    url = with_password(secured.url, user)
    name = "p" + uuid.uuid4().hex[:8]
    # a whole run against --redis, then against REDIS_URL (no --redis)
    for args, env in ((["--redis", url], environ()), ([], environ(REDIS_URL=url))):
        status, out, err = demo(*args + SMALL + ["--frames", "6"], env=env)
        assert status == 0, err
        assert_no_secret(out, err)
        assert "Redis at unix://%s:***@/" % user in out
    # status, of the server and of a server that is not there
    status, out, err = demo("status", "--redis", url, "--run", name)
    assert status == 1 and out.startswith("no run named %s" % name) and err == ""
    gone = url.replace("redis.sock", "gone.sock")
    for env, args in ((environ(), ["--redis", gone]), (environ(REDIS_URL=gone), [])):
        status, out, err = demo("status", *args, env=env)
        assert status == 1 and "cannot reach Redis at unix://%s:***@/" % user in error_line(err)
        assert_no_secret(out, err)
    # a wrong password, a stage alone
    wrong = "unix://%s:Wr0ng-pw@%s" % (user, secured.url[len("unix://"):])
    status, out, err = demo("camera", "--redis", wrong, "--run", name, *SMALL)
    assert status == 1 and "cannot reach Redis at unix://%s:***@" % user in error_line(err)
    assert "Wr0ng" not in out + err


def test_the_lost_connection_line_hides_the_password(server):  # noqa: F811
    with PrivateRedis(config=["--requirepass", PASSWORD]) as private:
        url = with_password(private.url)
        proc = subprocess.Popen([sys.executable, "-m", "pipeline", "--redis", url, "--frames",
                                 "100000", "--fps", "50", "--size", "160x120"], cwd=EXAMPLES,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True)
        try:
            assert proc.stdout.readline().startswith("frame     0")
        except BaseException:
            proc.kill()
            raise
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert error_line(err).startswith("demo: error: lost the connection to Redis at unix://:***@")
    assert_no_secret(out, err)


# ---- Every input: checked in full, one line when refused ----

@pytest.mark.parametrize("args, says", [
    (["--source", "²"], "--source: no such file"),
    (["--source", "٣"], "--source: no such file"),
    (["--source", "99999999999999999999"], "a capture device index goes from 0 to 99"),
    (["--source", "clip\n.avi"], "--source must be a name on one line"),
    (["--source", ""], "--source must be a name on one line"),
    (["--metrics-port", "65534"], "up to 65537: above 65535"),
    (["--metrics-port", "65533", "--detectors", "3"], "above 65535"),
    (["--metrics-port", "٨٠٨٠"], "--metrics-port must be PORT or HOST:PORT"),
    (["--metrics-port", "bad host:8080"], "--metrics-port must be PORT or HOST:PORT"),
    (["--view-port", "65536"], "--view-port must be PORT or HOST:PORT"),
    (["--view-port", "٨٠"], "--view-port must be PORT or HOST:PORT"),
    (["detector", "--redis", "unix:///x.sock", "--view-port", "8080"],
     "--view-port goes with a whole run or the sink"),
    (["--view-fps", "0"], "--view-fps must be between 0.1 and 60"),
    (["--run", "evil\n"], "--run must be 1 to 64 letters"),
    (["--run", ""], "--run must be 1 to 64 letters"),
    (["--run", "a{b}"], "--run must be 1 to 64 letters"),
    (["--frames", "٣"], "argument --frames: not a whole number"),
    (["--fps", "1_0"], "argument --fps: not a number"),
    (["--size", "٦٤٠x٤٨٠"], "--size must look like 640x480"),
    (["--size", " 640x480"], "--size must look like 640x480"),
])
def test_refused_inputs_are_one_line_and_status_2(args, says):
    status, out, err = demo(*args, env=environ())
    assert status == 2 and says in error_line(err), err
    assert out == ""


def test_the_last_port_of_a_whole_run_may_be_65535():
    args, opts = parse_args(["--metrics-port", "[::1]:65532"])
    assert opts.metrics == ("::1", 65532)
    args, opts = parse_args(["camera", "--redis", "unix:///x.sock", "--metrics-port", "65535"])
    assert opts.metrics == ("127.0.0.1", 65535)  # a stage alone takes one port


@pytest.mark.parametrize("source, says", [
    ("7", "cannot open the video source 7"),
    ("rtsp://cam:%s@127.0.0.1:9/x" % PASSWORD, "cannot open the video source rtsp://cam:***@"),
])
def test_a_source_that_cannot_open_is_one_line_and_leaves_nothing(server,  # noqa: F811
                                                                  source, says):
    name = "s" + uuid.uuid4().hex[:8]
    status, out, err = demo("camera", "--redis", server.url, "--run", name, "--source", source,
                            "--frames", "3")
    assert status == 1 and says in error_line(err)  # nothing from the video library
    assert_no_secret(err)
    assert redis.Redis.from_url(server.url).keys("pemu-demo:{%s}*" % name) == []


def test_the_ports_package_refuses_names_that_would_spread_a_run_over_slots():
    client = redis.Redis()  # never connected: naming keys sends nothing
    for bad in ("", "a{b", "b}", "{tag}"):
        with pytest.raises(ValueError, match="must not be empty nor hold"):
            Run(client, bad, ["p"])
    assert Run(client, "gate-1.a_b", ["p"]).ports == ["pemu-demo:{gate-1.a_b}:p"]


# ---- A camera restarted with other options ----

def test_settings_differences_are_named_and_a_source_keeps_its_own_size():
    published = {"frames": 90, "fps": 0.0, "width": 640, "height": 480, "encoder": "jpg",
                 "with_base64": False, "source": None, "overflow": "block"}
    same = Options(frames=90, fps=0, name="r")
    assert changed_settings(None, same) is None and changed_settings(published, same) is None
    other = Options(frames=90, fps=0, width=320, height=240, encoder="png", name="r")
    assert changed_settings(published, other).startswith(
        "the run r was started with size 640x480 and encoder jpg: its camera restarted with "
        "size 320x240 and encoder png ")
    assert "base85" in changed_settings(published, Options(frames=90, fps=0, with_base64=True))
    clip = dict(published, source="/videos/clip.avi", frames=None, overflow="block")
    assert changed_settings(clip, Options(frames=None, fps=0, width=320, height=240,
                                          source="/videos/clip.avi")) is None


def test_a_camera_restarted_with_other_options_is_refused_in_one_line(server):  # noqa: F811
    client = redis.Redis.from_url(server.url)
    name = "c" + uuid.uuid4().hex[:8]
    common = ["camera", "--redis", server.url, "--run", name, "--keep", "60", "--frames",
              "100000", "--fps", "20"]
    camera = subprocess.Popen([sys.executable, "-m", "pipeline"] + common + ["--size", "160x120"],
                              cwd=EXAMPLES, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        stream = "pemu-demo:{%s}:camera-1:out:0" % name
        while not client.exists(stream) or client.xlen(stream) < 3:
            assert time.monotonic() < deadline and camera.poll() is None
            time.sleep(0.05)
    finally:
        camera.kill()
        camera.wait()
    try:
        status, out, err = demo(*common + ["--size", "320x240", "--encoder", "png"])
        assert status == 1 and error_line(err) == (
            "demo: error: the run %s was started with size 160x120 and encoder jpg: its camera "
            "restarted with size 320x240 and encoder png would describe its frames wrongly; "
            "give the same options, or another name with --run" % name)
        settings = client.hgetall("pemu-demo:{%s}:settings" % name)
        assert settings[b"width"] == b"160" and settings[b"encoder"] == b"jpg"
    finally:
        client.delete(*client.keys("pemu-demo:{%s}*" % name))


# ---- A stage that fails before its run started ----

@pytest.mark.parametrize("stage", ["camera", "detector", "sink"])
def test_a_stage_whose_metrics_port_is_busy_leaves_no_key(server, stage):  # noqa: F811
    client = redis.Redis.from_url(server.url)
    name = "m" + uuid.uuid4().hex[:8]
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        status, out, err = demo(stage, "--redis", server.url, "--run", name,
                                "--metrics-port", str(port), *SMALL)
    assert status == 1 and "cannot serve metrics at 127.0.0.1:%d" % port in error_line(err)
    assert client.keys("pemu-demo:{%s}*" % name) == []


def test_a_failed_start_leaves_the_keys_of_stages_alive_and_an_interrupt_removes_its_own(
        server):  # noqa: F811
    client = redis.Redis.from_url(server.url)
    name = "i" + uuid.uuid4().hex[:8]
    key = "pemu-demo:{%s}:run" % name

    def stage(which, *more):
        return subprocess.Popen([sys.executable, "-m", "pipeline", which, "--redis", server.url,
                                 "--run", name] + SMALL + list(more), cwd=EXAMPLES,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True)

    def wait_for(test):
        deadline = time.monotonic() + 60
        while not test():
            assert time.monotonic() < deadline, "timed out"
            time.sleep(0.05)

    detector = stage("detector")
    try:
        wait_for(lambda: client.hlen("pemu-demo:{%s}:alive:detector" % name) == 1)
        with socket.socket() as busy:  # a sink failing at start: the detector is alive
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            status, out, err = demo("sink", "--redis", server.url, "--run", name,
                                    "--metrics-port", str(busy.getsockname()[1]), *SMALL)
        assert status == 1 and "cannot serve metrics" in error_line(err)
        assert client.exists(key)
        detector.send_signal(signal.SIGINT)  # the detector made the run, nothing ran
        out, err = detector.communicate(timeout=30)
        assert detector.returncode == 130 and err.strip() == "demo: interrupted", err
    finally:
        if detector.poll() is None:
            detector.kill()
            detector.communicate()
    assert client.keys("pemu-demo:{%s}*" % name) == []


# ---- Relative paths: the user's folder ----

def write_clip(path, frames=6):
    import cv2
    import numpy as np
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, (160, 120))
    for i in range(frames):
        image = np.zeros((120, 160, 3), np.uint8)
        cv2.rectangle(image, (10 + 10 * i, 30), (40 + 10 * i, 60), (255, 255, 255), -1)
        writer.write(image)
    writer.release()


# the picture needs matplotlib, pinned for the demo's interpreter only
needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                      reason="matplotlib is not installed for this interpreter")


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is not None,
                    reason="matplotlib is installed for this interpreter")
def test_report_without_matplotlib_is_refused_before_the_run(tmp_path):
    status, out, err = demo("--report", str(tmp_path), "--frames", "3", env=environ())
    assert status == 2 and out == "" and "Traceback" not in err
    assert "--report draws with matplotlib, which is not installed" in err.splitlines()[-1]


@needs_matplotlib
@pytest.mark.parametrize("how", ["from its folder", "as tools/demo.sh runs it"])
def test_relative_source_and_report_are_taken_from_the_users_folder(server, tmp_path,  # noqa: F811
                                                                     how):
    write_clip(tmp_path / "clip.avi")
    if how == "from its folder":
        cwd, env = str(tmp_path), environ(PYTHONPATH=EXAMPLES)
    else:  # from examples/, told the folder it was called from
        cwd, env = EXAMPLES, environ(PEMU_DEMO_FOLDER=str(tmp_path))
    common = ["--redis", server.url, "--quiet"]
    status, out, err = demo(*common + ["--source", "clip.avi"], cwd=cwd, env=env)
    assert status == 0 and "6 sent, 6 received, 0 lost" in out, err
    assert "%s, " % (tmp_path / "clip.avi") in out
    status, out, err = demo(*common + SMALL + ["--frames", "4", "--report", "out"], cwd=cwd,
                            env=env)
    assert status == 0, err
    assert (tmp_path / "out" / "pipeline.png").is_file()
    assert not os.path.exists(os.path.join(EXAMPLES, "out"))


def test_a_relative_unix_socket_is_the_users(server, tmp_path):  # noqa: F811
    os.symlink(server.url[len("unix://"):], str(tmp_path / "redis.sock"))
    for cwd, env in ((str(tmp_path), environ(PYTHONPATH=EXAMPLES)),
                     (EXAMPLES, environ(PEMU_DEMO_FOLDER=str(tmp_path)))):
        status, out, err = demo("status", "--redis", "unix:redis.sock", "--run", "none",
                                cwd=cwd, env=env)
        assert status == 1 and out.startswith("no run named none") and err == "", err


@needs_matplotlib
def test_demo_sh_passes_the_callers_folder(server, tmp_path):  # noqa: F811
    # demo.sh runs the environment tools/env.sh makes for this interpreter:
    # only where the suite runs in that very environment (not under the
    # sanitizers' build, say) is its module the one built here
    if os.path.realpath(sys.prefix) != os.path.realpath(
            os.path.join(REPO, ".venv-%d.%d" % sys.version_info[:2])):
        pytest.skip("the suite runs outside the environment demo.sh uses")
    proc = subprocess.run(["bash", os.path.join(REPO, "tools", "demo.sh"), "--redis", server.url,
                           "--quiet", "--frames", "4", "--report", "pictures"] + SMALL,
                          cwd=str(tmp_path), env=environ(PEMU_SKIP_BUILD="1"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "pictures" / "pipeline.png").is_file()
