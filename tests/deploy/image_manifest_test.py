"""The multi-architecture image as a registry or a node's runtime reads it
from the OCI archive that deploy/container/build-manifest.sh writes: one
tag, a manifest list naming one image per architecture, and each image's
own configuration naming that architecture.

    image_manifest_test.py ARCHIVE PROJECT_VERSION ARCH...
"""
import json
import sys
import tarfile
import unittest

ARCHIVE = sys.argv[1] if len(sys.argv) > 1 else ""
VERSION = sys.argv[2] if len(sys.argv) > 2 else ""
ARCHITECTURES = sys.argv[3:]
INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"


class ManifestListTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tar = tarfile.open(ARCHIVE)

    @classmethod
    def tearDownClass(cls):
        cls.tar.close()

    def read(self, name):
        return json.load(self.tar.extractfile(name))

    def blob(self, descriptor):
        algorithm, digest = descriptor["digest"].split(":")
        return self.read(f"blobs/{algorithm}/{digest}")

    def manifest_list(self):
        (entry,) = self.read("index.json")["manifests"]
        self.assertEqual(entry["mediaType"], INDEX)
        self.assertEqual(entry["annotations"]["org.opencontainers.image.ref.name"],
                         f"localhost/quor-node-health:{VERSION}")
        return self.blob(entry)

    def test_one_tag_names_an_image_per_architecture(self):
        platforms = [m["platform"] for m in self.manifest_list()["manifests"]]
        self.assertCountEqual([(p["os"], p["architecture"]) for p in platforms],
                              [("linux", arch) for arch in ARCHITECTURES])

    def test_each_image_configuration_names_its_architecture(self):
        for entry in self.manifest_list()["manifests"]:
            arch = entry["platform"]["architecture"]
            with self.subTest(arch=arch):
                self.assertEqual(entry["mediaType"], MANIFEST)
                config = self.blob(self.blob(entry)["config"])
                self.assertEqual((config["os"], config["architecture"]), ("linux", arch))
                self.assertEqual(config["config"]["Labels"]["org.opencontainers.image.version"], VERSION)
                self.assertEqual(config["config"]["Entrypoint"], ["/usr/sbin/quor-node-health"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
