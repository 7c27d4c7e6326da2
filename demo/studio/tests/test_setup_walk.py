import unittest

from backend.app.setup_walk import SetupWalk


def contains_outside_download(text, words):
    """The panel's rule: 'load' inside the word download does not count."""
    cleaned = text.lower().replace("download", " ")
    return any(w in cleaned for w in words)


def panel_view(status):
    """The panel's load-step tests for a setup status (label and detail words)."""
    label = status["setup_label"].lower()
    text = f"{label} {status['setup_detail']}".lower()
    downloading = "download" in label and not contains_outside_download(
        label, ("load", "finaliz", "memory", "warm", "text encoder", "t5"))
    graph = any(w in text for w in ("building diffusion", "diffusion transformer",
                                    "building audio autoencoder"))
    t5 = any(w in text for w in ("text encoder", "t5 gemma"))
    reading = any(w in text for w in ("reading audio weight", "moving weight",
                                      "applying audio weight", "tensors ·"))
    return {"downloading": downloading, "graph": graph, "t5": t5, "reading": reading}


class SetupWalkTest(unittest.TestCase):
    def walk_through(self, walk, start, seconds, step=0.05):
        phases = []
        t = start
        while t <= start + seconds:
            phase = walk.status(t)["setup_phase"]
            if not phases or phases[-1] != phase:
                phases.append(phase)
            t += step
        return phases

    def test_phases_follow_a_real_first_run_in_order(self):
        walk = SetupWalk(10, 100.0, "small-music", has_token=True)
        self.assertEqual(self.walk_through(walk, 100.0, 10.5),
                         ["runtime", "download", "graph", "t5", "weights", "ready"])
        self.assertTrue(walk.status(110.5)["model_ready"])
        self.assertFalse(walk.status(110.5)["setup_active"])

    def test_setup_waits_for_a_token_and_a_model(self):
        walk = SetupWalk(10, 0.0)
        self.assertEqual(walk.status(50.0)["setup_phase"], "token")
        self.assertFalse(walk.status(50.0)["has_token"])
        walk.set_token(50.0)
        status = walk.status(51.0)
        self.assertEqual((status["setup_phase"], status["setup_label"]),
                         ("token", "Waiting for a model choice"))
        walk.set_model("medium", 60.0)
        self.assertEqual(walk.status(60.0)["setup_phase"], "download")
        self.assertEqual(walk.status(60.0 + 10 * 0.85 + 0.01)["setup_phase"], "ready")

    def test_a_new_model_loads_again_and_the_same_one_does_not(self):
        walk = SetupWalk(10, 0.0, "small-music", has_token=True)
        self.assertEqual(walk.status(20.0)["setup_phase"], "ready")
        self.assertFalse(walk.set_model("small-music", 20.0))
        self.assertEqual(walk.status(20.0)["setup_phase"], "ready")
        self.assertTrue(walk.set_model("medium", 20.0))
        self.assertEqual(walk.status(20.0)["setup_phase"], "download")
        self.assertEqual(walk.status(20.0)["model_label"], "Medium")

    def test_each_phase_reads_as_its_own_step_on_the_panel(self):
        walk = SetupWalk(10, 0.0, "medium", has_token=True)
        expected = {
            "runtime": {},
            "download": {"downloading"},
            "graph": {"graph"},
            "t5": {"t5"},
            "weights": {"reading"},
            "ready": {},
        }
        seen = set()
        for tenth in range(0, 110):
            status = walk.status(tenth / 10)
            phase = status["setup_phase"]
            seen.add(phase)
            flags = {k for k, v in panel_view(status).items() if v}
            self.assertEqual(flags, set(expected[phase]), (phase, status["setup_label"]))
            if phase == "runtime":
                self.assertTrue(status["torch_installing"])
                self.assertFalse(status["torch_ready"])
            if phase == "download":
                self.assertTrue(status["setup_speed"].endswith("MB/s"))
                self.assertIn("GB of", status["setup_detail"])
        self.assertEqual(seen, set(expected))

    def test_download_percent_climbs_to_one_hundred(self):
        walk = SetupWalk(10, 0.0, "medium", has_token=True)
        percents = [walk.status(t / 100)["setup_percent"] for t in range(150, 550)
                    if walk.status(t / 100)["setup_phase"] == "download"]
        self.assertEqual(percents, sorted(percents))
        self.assertLessEqual(percents[0], 1)
        self.assertGreaterEqual(percents[-1], 99)

    def test_a_load_told_to_fail_stops_half_way_through_the_weights(self):
        reason = "CUDA out of memory while moving weights to the GPU (demo)"
        walk = SetupWalk(10, 0.0, "small-music", has_token=True, load_failure=reason)
        ok = SetupWalk(10, 0.0, "small-music", has_token=True)
        self.assertEqual(self.walk_through(walk, 0.0, 30.0),
                         ["runtime", "download", "graph", "t5", "weights", "failed"])
        weights_at = 10 * (0.15 + 0.40 + 0.15 + 0.12)
        before = weights_at + 10 * 0.18 * 0.4
        self.assertEqual(walk.status(before), ok.status(before))
        for t in (weights_at + 10 * 0.18 * 0.5, 30.0):
            status = walk.status(t)
            self.assertEqual(
                {k: status[k] for k in ("setup_label", "setup_detail", "setup_percent",
                                        "setup_active", "model_ready", "torch_ready",
                                        "torch_installing")},
                {"setup_label": "Model load failed", "setup_detail": reason,
                 "setup_percent": 50, "setup_active": False, "model_ready": False,
                 "torch_ready": True, "torch_installing": False})
        # Choosing the model again loads it again, and it fails again.
        walk.set_model("medium", 30.0)
        self.assertEqual(walk.status(30.0)["setup_phase"], "download")
        self.assertEqual(walk.status(40.0)["setup_phase"], "failed")


if __name__ == "__main__":
    unittest.main()
