import os
import stat
import tempfile
import unittest

from backend.app import settings_file


class SettingsFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "settings.json")

    def tearDown(self):
        self.dir.cleanup()

    def read(self):
        with open(self.path, encoding="utf-8") as f:
            return f.read()

    def test_merge_keeps_other_keys_and_writes_like_the_host(self):
        with open(self.path, "w", encoding="utf-8") as f:
            f.write('{"z_studio": {"b": 1, "a": [true, null]}, "locale": "en", "model_choice_source": "user"}')
        settings_file.merge(self.path, {"locale": "ja", "model_id": "medium"})
        self.assertEqual(self.read(), (
            '{\n  "locale": "ja",\n  "model_choice_source": "user",\n  "model_id": "medium",\n'
            '  "z_studio": {\n    "a": [\n      true,\n      null\n    ],\n    "b": 1\n  }\n}\n'))

    def test_file_is_owner_only_and_no_temporary_file_is_left(self):
        settings_file.merge(self.path, {"hf_token": "hf_x"})
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertEqual(os.listdir(self.dir.name), ["settings.json"])

    def test_damaged_or_non_object_files_read_as_empty(self):
        for text in ("{broken", "[1, 2]", "null", "\ufeff{}"):
            with open(self.path, "w", encoding="utf-8") as f:
                f.write(text)
            self.assertEqual(settings_file.load(self.path), {}, text)
        self.assertEqual(settings_file.load(os.path.join(self.dir.name, "absent.json")), {})
        settings_file.merge(self.path, {"locale": "en"})
        self.assertEqual(self.read(), '{\n  "locale": "en"\n}\n')

    def test_non_ascii_values_are_written_as_they_are(self):
        settings_file.merge(self.path, {"title": "曲"})
        self.assertIn('"曲"', self.read())


if __name__ == "__main__":
    unittest.main()
