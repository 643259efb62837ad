"""The Debian package as dpkg, lintian, systemd and logrotate see it, without
installing it: its control data, its files, the unit's verification and
exposure, and the logrotate snippet rotating the packaged daemon's log file
while it runs. tests/deploy/operator_e2e.sh installs it for real.

    debian_package_test.py DEB PROJECT_VERSION [NATIVE_DEB]

With NATIVE_DEB (the package built for this machine), DEB is the package of
another architecture and must hold what NATIVE_DEB holds.
"""
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

DEB = sys.argv[1] if len(sys.argv) > 1 else ""
VERSION = sys.argv[2] if len(sys.argv) > 2 else ""
NATIVE_DEB = sys.argv[3] if len(sys.argv) > 3 else ""
UNIT = "lib/systemd/system/quor-node-health.service"
CONFIG = "etc/quor-node-health/quor-node-health.yaml"
LOGROTATE = "etc/logrotate.d/quor-node-health"
MAX_EXPOSURE = 2.0


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def tar_listing(kind, deb=DEB):
    """Mode, owner and path of every member of the control or data archive."""
    option = "--ctrl-tarfile" if kind == "control" else "--fsys-tarfile"
    listing = subprocess.run(f"dpkg-deb {option} '{deb}' | tar -tvf -",
                             shell=True, check=True, capture_output=True, text=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split()
        path = fields[5].removeprefix("./").rstrip("/")
        entries[path] = (fields[0], fields[1])
    return entries


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        subprocess.run(["dpkg-deb", "-x", DEB, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def field(self, name):
        return run("dpkg-deb", "-f", DEB, name).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "quor-node-health")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(os.path.basename(DEB), f"quor-node-health_{VERSION}_{self.field('Architecture')}.deb")
        # Depends is what dpkg-shlibdeps found in the binaries.
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        self.assertIn("libc6", depends)
        self.assertIn("libstdc++6", depends)

    def test_conffiles_are_the_shipped_configuration(self):
        conffiles = run("sh", "-c", f"dpkg-deb --ctrl-tarfile '{DEB}' | tar -xOf - ./conffiles").stdout
        self.assertEqual(conffiles.split(), ["/" + CONFIG, "/" + LOGROTATE])
        for path in conffiles.split():
            self.assertTrue(os.path.isfile(self.root + path), path)

    def test_control_archive_permissions_are_strict(self):
        control = tar_listing("control")
        for script in ("postinst", "prerm", "postrm"):
            self.assertEqual(control[script], ("-rwxr-xr-x", "root/root"), script)
        for data in ("control", "conffiles", "md5sums"):
            self.assertEqual(control[data], ("-rw-r--r--", "root/root"), data)

    def test_files_owners_and_modes(self):
        data = tar_listing("data")
        expected = {
            "usr/sbin/quor-node-health": "-rwxr-xr-x",
            "usr/bin/qnh-report": "-rwxr-xr-x",
            CONFIG: "-rw-r--r--",
            "etc/quor-node-health/conf.d": "drwxr-xr-x",  # the unit's --config-dir, empty
            LOGROTATE: "-rw-r--r--",
            UNIT: "-rw-r--r--",
            "usr/share/doc/quor-node-health/copyright": "-rw-r--r--",
            "usr/share/doc/quor-node-health/examples/metrics.yaml": "-rw-r--r--",
            "usr/share/doc/quor-node-health/examples/mutual-tls.yaml": "-rw-r--r--",
            "usr/share/doc/quor-node-health/examples/tls-beside-plaintext.yaml": "-rw-r--r--",
            # The operator's pages, beside the README that links to them.
            "usr/share/doc/quor-node-health/README.md.gz": "-rw-r--r--",
            **{f"usr/share/doc/quor-node-health/docs/{page}.md.gz": "-rw-r--r--"
               for page in ("install", "configuration", "tls", "metrics", "operations")},
        }
        for path, mode in expected.items():
            self.assertEqual(data.get(path), (mode, "root/root"), path)
        self.assertEqual({owner for _, owner in data.values()}, {"root/root"})

    def test_lintian_is_clean(self):
        result = run("lintian", "--fail-on", "error,warning,info,pedantic", "--pedantic", "-I", DEB)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_unit_verifies_once_installed(self):
        # The package's files over the host's own units, so that the targets
        # the unit names exist; the manual page comes from the package.
        shutil.copytree("/lib/systemd/system", os.path.join(self.root, "lib/systemd/system"),
                        dirs_exist_ok=True, symlinks=True,
                        ignore=lambda _, names: [n for n in names if n == "quor-node-health.service"])
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        result = run("systemd-analyze", "verify", f"--root={self.root}", "/" + UNIT, env=env)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_unit_exposure(self):
        result = run("systemd-analyze", "security", "--offline=true", os.path.join(self.root, UNIT))
        match = re.search(r"Overall exposure level for \S+: ([0-9.]+)", result.stdout)
        self.assertIsNotNone(match, result.stdout + result.stderr)
        print(f"exposure level {match.group(1)}", file=sys.stderr)
        self.assertLessEqual(float(match.group(1)), MAX_EXPOSURE, result.stdout)

    def test_unit_readiness_watchdog_and_stop(self):
        with open(os.path.join(self.root, UNIT)) as file:
            unit = file.read()
        # Started once the daemon says so; only its main process may.
        self.assertRegex(unit, r"(?m)^Type=notify$")
        self.assertRegex(unit, r"(?m)^NotifyAccess=main$")
        self.assertRegex(unit, r"(?m)^Restart=on-failure$")
        # The daemon pings at half of it; the comment derives the figure.
        self.assertRegex(unit, r"(?m)^WatchdogSec=30s$")
        self.assertRegex(unit, r"(?m)^LimitCORE=0$")
        # SIGHUP reopens the log file; there is nothing to reload.
        self.assertNotRegex(unit, r"(?m)^ExecReload=")
        timeout = re.search(r"(?m)^TimeoutStopSec=(\d+)s?$", unit)
        self.assertGreater(int(timeout.group(1)), 30)

    def test_changelog_names_this_version(self):
        path = os.path.join(self.root, "usr/share/doc/quor-node-health/changelog.gz")
        with gzip.open(path, "rt") as changelog:
            self.assertTrue(changelog.readline().startswith(f"quor-node-health ({VERSION})"))


@unittest.skipUnless(NATIVE_DEB, "no native package to compare with")
class SameAsNativeTest(unittest.TestCase):
    """The package of another architecture against the native one: the same
    control data but for the architecture and what dpkg-shlibdeps found, the
    same files with the same modes and owners, and programs for its own
    architecture."""

    def control(self, deb):
        fields = run("dpkg-deb", "-f", deb).stdout
        return {line.split(":", 1)[0]: line for line in re.split(r"\n(?! )", fields.strip())}

    def test_control_data_but_architecture_and_depends(self):
        mine, native = self.control(DEB), self.control(NATIVE_DEB)
        self.assertNotEqual(mine.pop("Architecture"), native.pop("Architecture"))
        for field in ("Depends", "Installed-Size"):
            mine.pop(field, None)
            native.pop(field, None)
        self.assertEqual(mine, native)

    def test_control_archive_files(self):
        mine = tar_listing("control")
        native = tar_listing("control", NATIVE_DEB)
        self.assertEqual(mine, native)
        for member in ("conffiles", "postinst", "prerm", "postrm"):
            extract = "dpkg-deb --ctrl-tarfile '{}' | tar -xOf - ./" + member
            self.assertEqual(run("sh", "-c", extract.format(DEB)).stdout,
                             run("sh", "-c", extract.format(NATIVE_DEB)).stdout, member)

    def test_same_files_modes_and_owners(self):
        self.assertEqual(tar_listing("data"), tar_listing("data", NATIVE_DEB))

    def test_programs_are_for_the_package_architecture(self):
        machine = {"amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64"}[
            run("dpkg-deb", "-f", DEB, "Architecture").stdout.strip()]
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", DEB, root], check=True)
            for program in ("usr/sbin/quor-node-health", "usr/bin/qnh-report"):
                header = run("readelf", "-h", os.path.join(root, program), env=dict(os.environ, LC_ALL="C")).stdout
                self.assertRegex(header, rf"Machine:\s+{machine}\n", program)


class LogrotateTest(unittest.TestCase):
    """The snippet as logrotate reads it, and a forced rotation of the log
    file of the packaged daemon, running: the file moved away, a new one
    made with its mode, and the SIGHUP that has the daemon write there."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.root = os.path.join(self.dir, "pkg")
        subprocess.run(["dpkg-deb", "-x", DEB, self.root], check=True)
        with open(os.path.join(self.root, LOGROTATE)) as file:
            self.snippet = file.read()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def logrotate(self, *flags, snippet):
        conf = os.path.join(self.dir, "logrotate.conf")
        with open(conf, "w") as out:
            out.write(snippet)
        os.chmod(conf, 0o644)
        return run("logrotate", *flags, "--state", os.path.join(self.dir, "state"), conf)

    def test_debug_run_reads_the_snippet_without_errors(self):
        result = self.logrotate("-d", snippet=self.snippet)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("error", result.stdout + result.stderr)
        self.assertIn("rotating pattern: /var/log/quor-node-health/*.log", result.stdout + result.stderr)

    def test_snippet_creates_a_new_file_and_signals_the_unit(self):
        self.assertNotIn("copytruncate", self.snippet)
        self.assertRegex(self.snippet, r"(?m)^\s*create$")
        self.assertEqual(self.postrotate(self.snippet),
                         "systemctl kill --kill-whom=main --signal=HUP quor-node-health.service"
                         " >/dev/null 2>&1 || true")

    def postrotate(self, snippet):
        match = re.search(r"(?m)^\s*postrotate\n\s*(.*)\n\s*endscript$", snippet)
        self.assertIsNotNone(match, snippet)
        return match.group(1)

    @unittest.skipIf(NATIVE_DEB, "the package's daemon is not for this machine")
    def test_rotation_while_the_daemon_writes_loses_nothing(self):
        logs = os.path.join(self.dir, "logs")
        os.mkdir(logs, 0o750)
        path = os.path.join(logs, "quor-node-health.log")
        config = os.path.join(self.dir, "quor-node-health.yaml")
        with open(config, "w") as out:
            out.write(f"log:\n  file: {path}\nserver:\n  ip: 127.0.0.1\n  port: 0\n  protocol: tcp\n")
        daemon = subprocess.Popen([os.path.join(self.root, "usr/sbin/quor-node-health"), "--config", config],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=lambda: os.umask(0o077))
        try:
            self.wait_for_record(path, "starting GRPC-server at 127.0.0.1:0")
            snippet = self.snippet.replace("/var/log/quor-node-health/", logs + "/")
            snippet = snippet.replace(self.postrotate(snippet), f"kill -HUP {daemon.pid}")
            result = self.logrotate("-f", snippet=snippet)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.wait_for_record(path, "log file reopened")
            self.assertIsNone(daemon.poll(), "SIGHUP ended the daemon")
            with open(path + ".1") as rotated, open(path) as current:
                before, after = rotated.read(), current.read()
            self.assertIn('"msg":"starting GRPC-server at 127.0.0.1:0"', before)
            self.assertNotIn("log file reopened", before)
            self.assertIn(f'"msg":"log file reopened","file":"{path}"', after)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            daemon.send_signal(signal.SIGTERM)
            self.assertEqual(daemon.wait(timeout=30), 0)
        finally:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()

    def wait_for_record(self, path, message):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as log:
                    if f'"msg":"{message}"' in log.read():
                        return
            time.sleep(0.05)
        self.fail(f"no record {message!r} in {path}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
