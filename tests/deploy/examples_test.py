"""The example fragments of configs/examples/ as an operator uses them: each
copied into the drop-in folder of the default configuration, alone and
beside every other that is not its alternative, opens no two listeners on
one port, and the daemon's --check-config accepts the result (with test
certificates for the TLS files).

    examples_test.py SOURCE_DIR [DAEMON]

Without a DAEMON that has --check-config and --config-dir, the merged files
are checked by this test alone.
"""
import itertools
import os
import sys
import tempfile
import unittest

import yaml

import drop_ins

SOURCE_DIR = sys.argv[1] if len(sys.argv) > 1 else "."
DAEMON = drop_ins.Daemon(sys.argv[2] if len(sys.argv) > 2 else "")
EXAMPLES_DIR = os.path.join(SOURCE_DIR, "configs/examples")


def read(path):
    with open(path) as f:
        return f.read()


def stem(name):
    return os.path.splitext(name)[0]


class ExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.default = read(os.path.join(SOURCE_DIR, "configs/quor-node-health.yaml"))
        names = sorted(n for n in os.listdir(EXAMPLES_DIR) if n.endswith(".yaml"))
        cls.fragments = {name: read(os.path.join(EXAMPLES_DIR, name)) for name in names}
        cls.alternatives = {stem(name): drop_ins.alternatives_declared(text) for name, text in cls.fragments.items()}
        cls.sets = []  # every fragment alone, and every pair that are not alternatives
        for name in names:
            cls.sets.append((name,))
        for a, b in itertools.combinations(names, 2):
            if stem(b) not in cls.alternatives[stem(a)]:
                cls.sets.append((a, b))
        cls.certificates_dir = tempfile.TemporaryDirectory()
        cls.certificates = drop_ins.TestCertificates(cls.certificates_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.certificates_dir.cleanup()

    def drop_ins(self, names):
        return [(name, self.fragments[name]) for name in names]

    def test_alternatives_name_each_other(self):
        for name, others in self.alternatives.items():
            for other in others:
                self.assertIn(other, self.alternatives, f"{name} names an alternative that does not exist")
                self.assertIn(name, self.alternatives[other], f"{other} does not name {name} as its alternative")

    def test_fragments_that_are_not_alternatives_set_different_keys(self):
        # A fragment sets only what it is about, so two that combine never
        # override each other's keys; two that must, say they are alternatives.
        for names in self.sets:
            if len(names) == 2:
                keys = [drop_ins.leaf_keys(yaml.safe_load(self.fragments[n])) for n in names]
                self.assertEqual(keys[0] & keys[1], set(), names)

    def test_fragments_leave_the_default_settings_alone(self):
        # The default's server address and probes stay as the package ships
        # them: a fragment copied as is must not move the report port.
        default_keys = drop_ins.leaf_keys(yaml.safe_load(self.default))
        for name, text in self.fragments.items():
            self.assertEqual(drop_ins.leaf_keys(yaml.safe_load(text)) & default_keys, set(), name)

    def test_no_two_listeners_share_a_port(self):
        for names in self.sets:
            with self.subTest(names=names):
                config = drop_ins.merged_config(self.default, self.drop_ins(names))
                self.assertEqual(drop_ins.port_collisions(config), [])

    @unittest.skipUnless(DAEMON.checks_drop_ins(), "the daemon has no --check-config with --config-dir")
    def test_check_config_accepts_each_fragment_and_pair(self):
        for names in self.sets:
            with self.subTest(names=names):
                result = DAEMON.check_config(self.default, self.drop_ins(names), self.certificates)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_collision_is_found(self):
        # The collision these examples once had: TLS beside plaintext on the
        # metrics example's port.
        colliding = [("metrics.yaml", self.fragments["metrics.yaml"]),
                     ("tls-port.yaml", "server:\n  tls:\n    port: 63205\n")]
        config = drop_ins.merged_config(self.default, colliding)
        self.assertEqual(drop_ins.port_collisions(config), ["server.tls.port and metrics.address both on port 63205"])
        if DAEMON.checks_drop_ins():
            colliding[1] = ("tls-port.yaml", self.fragments["tls-beside-plaintext.yaml"].replace("63206", "63205"))
            result = DAEMON.check_config(self.default, colliding, self.certificates)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("63205", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
