"""The installed package: cmake --install into a scratch prefix, then the
package found by its Python path alone, loading the library installed with
it (also after the prefix is moved), and the README's Python examples run
against it."""

import os
import re
import shutil
import subprocess
import sys

import pytest
from conftest import SOURCE

BUILD = os.environ.get("MORVANTE_BUILD_DIR", os.path.join(SOURCE, "build"))


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("install")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(root / "prefix")], check=True,
                   capture_output=True)
    # The installed tree works wherever it is moved.
    shutil.move(root / "prefix", root / "moved")
    prefix = root / "moved"
    inits = list(prefix.rglob("morvante/__init__.py"))
    assert len(inits) == 1, inits
    env = {k: v for k, v in os.environ.items() if k not in ("MORVANTE_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(inits[0].parent.parent)
    # "python3" in the examples is this interpreter; "morvante" the installed tool.
    shims = root / "bin"
    shims.mkdir()
    (shims / "python3").symlink_to(sys.executable)
    env["PATH"] = os.pathsep.join([str(shims), str(prefix / "bin"), env.get("PATH", "")])
    return prefix, env


def test_the_installed_package_loads_its_own_library(installed, tmp_path):
    prefix, env = installed
    r = subprocess.run([sys.executable, "-c", "import morvante; print(morvante.library_path(), morvante.library_version())"],
                       capture_output=True, text=True, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    path, version = r.stdout.split()
    assert os.path.realpath(path).startswith(os.path.realpath(prefix) + os.sep)
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)


def _examples():
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = text[text.index("\n## Python\n"):]
    section = section[: section.index("\n## ", 1)]
    return re.findall(r"```(python|sh)\n(.*?)```", section, re.S)


def test_readme_examples(installed, tmp_path):
    _, env = installed
    examples = _examples()
    assert {kind for kind, _ in examples} == {"python", "sh"}
    (tmp_path / "recordings" / "more").mkdir(parents=True)
    for name in ("a.wav", "recordings/one.wav", "recordings/more/two.wav"):
        subprocess.run(["morvante", "tone", name, "--seconds", "0.3", "--title", "T"], check=True,
                       cwd=tmp_path, env=env)
    for kind, code in examples:
        cmd = [sys.executable, "-c", code] if kind == "python" else ["bash", "-euo", "pipefail", "-c", code]
        r = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=tmp_path)
        assert r.returncode == 0, f"{code}\n{r.stdout}\n{r.stderr}"
    for made in ("a-adpcm.wav", "a-8bit.wav", "adpcm-tree/more/two.wav", "pcm-tree/one.wav",
                 "adpcm-glob/more/two.wav", "rows.jsonl", "tone.wav"):
        assert (tmp_path / made).exists(), made
