"""Every Python snippet of the user guide runs as written.

Each ```python block of docs/*.md runs as its own script from the root of the
checkout, so a snippet must be complete. A block directly preceded by a line
`<!-- needs: FEATURE -->` runs only where the installed module has that
feature; the names are those of FEATURES, and an unknown one fails.
"""

import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

import velmo_engine

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
NEEDS = re.compile(r"<!--\s*needs:\s*(\w+)\s*-->")
EMPTY_DOC = '{"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": []}'


def _pickles() -> bool:
    try:
        pickle.dumps(velmo_engine.Model(EMPTY_DOC))
    except TypeError:
        return False
    return True


FEATURES = {"pickle": _pickles}


def snippets():
    """(id, needed feature or None, code) of every python block, in document order."""
    found = []
    for page in sorted(DOCS.glob("*.md")):
        lines = page.read_text(encoding="utf-8").splitlines()
        i = 0
        while i < len(lines):
            if lines[i].strip() == "```python":
                start = i + 1
                end = next(j for j in range(start, len(lines)) if lines[j].strip() == "```")
                before = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
                marker = NEEDS.fullmatch(before.strip())
                found.append((f"{page.name}:{start}", marker.group(1) if marker else None,
                              "\n".join(lines[start:end]) + "\n"))
                i = end
            i += 1
    return found


SNIPPETS = snippets()


def test_the_guide_has_snippets_on_every_page_that_shows_code():
    pages = {sid.split(":")[0] for sid, _, _ in SNIPPETS}
    assert {"model-documents.md", "model-class.md", "integration.md", "errors.md",
            "many-runs.md"} <= pages


@pytest.mark.parametrize("sid, needs, code", SNIPPETS, ids=[s[0] for s in SNIPPETS])
def test_snippet_runs(sid, needs, code, tmp_path):
    if needs is not None:
        assert needs in FEATURES, f"{sid}: unknown feature {needs!r}"
        if not FEATURES[needs]():
            pytest.skip(f"the installed module lacks {needs}")
    script = tmp_path / "snippet.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=ROOT, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, f"{sid}\n{code}\n{done.stdout}\n{done.stderr[-4000:]}"
