"""The Debian package as dpkg, lintian, systemd and logrotate see it, without
installing it: its control data, its files, the unit's verification and
exposure, and the logrotate snippet rotating a file that is still being
appended to. tests/deploy/operator_e2e.sh installs it for real.

    debian_package_test.py DEB PROJECT_VERSION [NATIVE_DEB]

With NATIVE_DEB (the package built for this machine), DEB is the package of
another architecture and must hold what NATIVE_DEB holds.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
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

    def test_unit_stops_after_the_forced_stop(self):
        with open(os.path.join(self.root, UNIT)) as file:
            unit = file.read()
        self.assertRegex(unit, r"(?m)^Type=exec$")
        self.assertRegex(unit, r"(?m)^Restart=on-failure$")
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
    """The snippet as logrotate reads it, and copytruncate on a file that the
    daemon keeps open in append mode."""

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

    def test_rotation_keeps_appends_of_the_open_file(self):
        logs = os.path.join(self.dir, "logs")
        os.mkdir(logs, 0o750)
        snippet = self.snippet.replace("/var/log/quor-node-health/", logs + "/")
        self.assertNotEqual(snippet, self.snippet)
        path = os.path.join(logs, "quor-node-health.log")
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, b'{"msg":"before"}\n')
            result = self.logrotate("-f", snippet=snippet)
            self.assertEqual(result.returncode, 0, result.stderr)
            os.write(fd, b'{"msg":"after"}\n')
        finally:
            os.close(fd)
        with open(path + ".1", "rb") as rotated, open(path, "rb") as current:
            self.assertEqual(rotated.read(), b'{"msg":"before"}\n')
            # Appending goes on at the start of the truncated file, no hole.
            self.assertEqual(current.read(), b'{"msg":"after"}\n')


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
