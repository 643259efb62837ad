"""What the deployment tests share about the daemon's configuration: a base
file and drop-in files merged as the daemon merges them, the listeners the
merged configuration opens, and the daemon's own --check-config run on a
copy whose TLS files are test certificates made by openssl.
"""
import os
import re
import subprocess
import tempfile

import yaml

# Hosts that listen on every address, so that they overlap any other.
WILDCARD_HOSTS = {"", "0.0.0.0", "::", "[::]"}
# The TLS file settings, with the test file each one gets.
TLS_SECTIONS = (("server", "tls"), ("metrics", "tls"))
TLS_FIXTURES = {"cert_file": "server.crt", "key_file": "server.key", "client_ca_file": "ca.crt"}


def drop_in_names(names):
    """The names the daemon reads from a drop-in folder, in its order: byte
    order, only .yaml and .yml not starting with a dot (a ConfigMap volume's
    ..data entries and editors' backups are not read)."""
    return sorted((n for n in names if n.endswith((".yaml", ".yml")) and not n.startswith(".")),
                  key=lambda n: n.encode())


def merge(base, drop_in):
    """Mappings merge key by key; a scalar or a sequence replaces; a key
    without a value changes nothing."""
    if isinstance(base, dict) and isinstance(drop_in, dict):
        merged = dict(base)
        for key, value in drop_in.items():
            if value is not None:
                merged[key] = merge(base[key], value) if key in base else value
        return merged
    return drop_in


def merged_config(base_text, drop_ins):
    """The configuration from the base text and (name, text) drop-ins."""
    config = yaml.safe_load(base_text) or {}
    by_name = dict(drop_ins)
    for name in drop_in_names(by_name):
        config = merge(config, yaml.safe_load(by_name[name]) or {})
    return config


def leaf_keys(tree, prefix=""):
    """The dotted paths of the values a file sets (mappings are walked)."""
    if not isinstance(tree, dict):
        return {prefix}
    keys = set()
    for key, value in tree.items():
        keys |= leaf_keys(value, f"{prefix}.{key}" if prefix else str(key))
    return keys


def section(config, *path):
    for key in path:
        config = config.get(key) if isinstance(config, dict) else None
    return config if isinstance(config, dict) else {}


def split_address(address):
    host, _, port = address.rpartition(":")
    return host.strip("[]") if host not in WILDCARD_HOSTS else host, int(port)


def listeners(config):
    """(setting, host, port) of every TCP listener the configuration opens;
    port 0 (any port) included."""
    server = section(config, "server")
    host = str(server.get("ip") or "")
    found = []
    if server.get("protocol") != "unix":
        found.append(("server.port", host, int(server.get("port") or 0)))
    tls_port = section(config, "server", "tls").get("port")
    if tls_port:
        found.append(("server.tls.port", host, int(tls_port)))
    if server.get("health_port"):
        found.append(("server.health_port", host, int(server["health_port"])))
    metrics_address = section(config, "metrics").get("address") or ""
    if metrics_address:
        found.append(("metrics.address", *split_address(metrics_address)))
    return found


def port_collisions(config):
    """Texts naming each pair of listeners that would share a port."""
    found = listeners(config)
    collisions = []
    for i, (name_a, host_a, port_a) in enumerate(found):
        for name_b, host_b, port_b in found[i + 1:]:
            hosts_overlap = host_a == host_b or host_a in WILDCARD_HOSTS or host_b in WILDCARD_HOSTS
            if port_a and port_a == port_b and hosts_overlap:
                collisions.append(f"{name_a} and {name_b} both on port {port_a}")
    return collisions


def tls_files(config):
    """(setting, path) of every TLS file the configuration names."""
    found = []
    for path in TLS_SECTIONS:
        for key, value in section(config, *path).items():
            if key.endswith("_file") and value:
                found.append((".".join(path + (key,)), str(value)))
    return found


def alternatives_declared(text):
    """The names a file's comments declare it an alternative of ("An
    alternative to mutual-tls.yaml", "An alternative to components/tls")."""
    return set(re.findall(r"An alternative to (?:components/)?([\w.-]+?)(?:\.yaml)?[:,. ]", text))


class TestCertificates:
    """A CA and a server certificate it signed (EC P-256, valid for a day),
    made by openssl in a directory of their own."""

    def __init__(self, directory):
        self.dir = directory
        ca_key, self.ca = self.path("ca.key"), self.path("ca.crt")
        self.key, self.cert = self.path("server.key"), self.path("server.crt")
        csr, extensions = self.path("server.csr"), self.path("server.ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        self.openssl("req", "-x509", *new_key, "-keyout", ca_key, "-out", self.ca, "-subj", "/CN=test-ca", "-days", "1")
        self.openssl("req", *new_key, "-keyout", self.key, "-out", csr, "-subj", "/CN=node")
        self.openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
                     "-out", self.cert, "-days", "1", "-extfile", extensions)

    def path(self, name):
        return os.path.join(self.dir, name)

    @staticmethod
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)


def write_config_map_folder(directory, files):
    """A folder as the kubelet mounts a ConfigMap: each key a symlink through
    ..data to a timestamped directory."""
    data = os.path.join(directory, "..2026_01_01_00_00_00.000000000")
    os.makedirs(data)
    for name, text in files:
        with open(os.path.join(data, name), "w") as f:
            f.write(text)
        os.symlink(os.path.join("..data", name), os.path.join(directory, name))
    os.symlink(os.path.basename(data), os.path.join(directory, "..data"))


class Daemon:
    """The daemon's --check-config on a base file and a drop-in folder."""

    def __init__(self, path):
        self.path = path
        self._flags = None
        # A cross-built daemon runs under the emulator the build names.
        self._launch = [os.environ["QNH_EMULATOR"]] if os.environ.get("QNH_EMULATOR") else []

    def checks_drop_ins(self):
        """Whether this build has --check-config and --config-dir."""
        if not self.path or not os.access(self.path, os.X_OK):
            return False
        if self._flags is None:
            help_text = subprocess.run([*self._launch, self.path, "--help"], capture_output=True, text=True).stdout
            self._flags = "--check-config" in help_text and "--config-dir" in help_text
        return self._flags

    def check_config(self, base_text, drop_ins, certificates):
        """Runs --check-config on copies of the files whose TLS file paths
        name test files (each directory they name becomes one of its own)."""
        config = merged_config(base_text, drop_ins)
        with tempfile.TemporaryDirectory() as work:
            texts = [base_text] + [text for _, text in drop_ins]
            directories = {}
            for setting, path in tls_files(config):
                key = setting.rsplit(".", 1)[1]
                if key not in TLS_FIXTURES:
                    raise AssertionError(f"no test file for {setting}: add one to TLS_FIXTURES")
                directory = directories.setdefault(os.path.dirname(path),
                                                   os.path.join(work, f"files{len(directories)}"))
                os.makedirs(directory, exist_ok=True)
                with open(certificates.path(TLS_FIXTURES[key]), "rb") as src, \
                        open(os.path.join(directory, os.path.basename(path)), "wb") as dst:
                    dst.write(src.read())
            for original, copy in directories.items():
                texts = [text.replace(original + "/", copy + "/") for text in texts]
            base = os.path.join(work, "quor-node-health.yaml")
            with open(base, "w") as f:
                f.write(texts[0])
            conf_d = os.path.join(work, "conf.d")
            write_config_map_folder(conf_d, [(name, text) for (name, _), text in zip(drop_ins, texts[1:])])
            return subprocess.run([*self._launch, self.path, "--check-config", "--config", base,
                                   "--config-dir", conf_d], capture_output=True, text=True, timeout=30)
